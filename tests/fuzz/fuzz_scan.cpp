// libFuzzer target for the scans of the record operations over arbitrary
// data-file bytes.
//
// Input layout:
//   byte 0      record kind (value % 3); where the wanted code comes from
//               (value / 3 % 4: the first whole record, the last whole
//               record, bytes 2-5, the first bytes of a part-record at the
//               end); no data file at all when the file bytes are empty
//               (value / 12 % 2);
//   byte 1      the number of operations n (value % 8; 0 runs show list,
//               search, change, delete and data entry once each);
//   bytes 2-5   a code, little-endian;
//   n bytes     one per operation: which (value % 5) and a variant (value / 5);
//   the rest    the bytes of the data file, part-records included.
//
// Each operation runs in-process with scripted answers (the wanted code, a
// full set of new values for every match, records to enter and then N). A
// model of the data file and of the kind's record buffer predicts what they
// hold afterwards, and the screen output must show one block per record
// scanned, found or offered for change. A difference, a "temp.dat" left
// behind, another kind's data file, a wrong successor or a sanitizer report
// stops the run.

#include "console/console.h"
#include "console/menus/menus.h"
#include "operations/operations.h"
#include "records/records.h"

#include "private_folder.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;
using View = std::span<const unsigned char>;

// ---- failures -----------------------------------------------------------------

std::string context; // the operation being checked, for the message

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "fuzz_scan: %s: %s\n", context.c_str(), what.c_str());
    __builtin_trap();
}

void check(bool ok, const char* what) {
    if (!ok) fail(what);
}

[[noreturn]] void setupFailed(const char* what) {
    std::fprintf(stderr, "fuzz_scan: %s: %s\n", what, std::strerror(errno));
    std::abort();
}

// ---- files --------------------------------------------------------------------

constexpr const char* dataFiles[3] = {"persenel.dat", "hoghughi.dat", "vamp.dat"};
constexpr std::size_t recordSizes[3] = {72, 36, 56};
constexpr const char* workFile = "temp.dat";

bool exists(const char* name) {
    struct stat st;
    return lstat(name, &st) == 0;
}

Bytes readFile(const char* name) {
    Bytes bytes;
    int fd = open(name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) setupFailed(name);
    unsigned char block[65536];
    for (;;) {
        ssize_t n = read(fd, block, sizeof block);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) setupFailed(name);
        if (n == 0) break;
        bytes.insert(bytes.end(), block, block + n);
    }
    close(fd);
    return bytes;
}

void writeFile(const char* name, View bytes) {
    int fd = open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) setupFailed(name);
    for (std::size_t at = 0; at < bytes.size();) {
        ssize_t n = write(fd, bytes.data() + at, bytes.size() - at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) setupFailed(name);
        at += static_cast<std::size_t>(n);
    }
    close(fd);
}

void removeAll() {
    for (const char* name : dataFiles) unlink(name);
    unlink(workFile);
}

// A memory file whose whole content is replaced each time.
void fill(int fd, std::string_view text) {
    if (ftruncate(fd, 0) != 0) setupFailed("ftruncate");
    for (std::size_t at = 0; at < text.size();) {
        ssize_t n = pwrite(fd, text.data() + at, text.size() - at, static_cast<off_t>(at));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) setupFailed("pwrite");
        at += static_cast<std::size_t>(n);
    }
    if (lseek(fd, 0, SEEK_SET) != 0) setupFailed("lseek");
}

std::string contents(int fd) {
    std::string text;
    char block[65536];
    for (off_t at = 0;;) {
        ssize_t n = pread(fd, block, sizeof block, at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) setupFailed("pread");
        if (n == 0) break;
        text.append(block, static_cast<std::size_t>(n));
        at += n;
    }
    return text;
}

// Every block that an operation shows ends in a line of its own (a
// separator or the new-data line), which no record's text can produce.
void expectBlocks(std::string_view output, std::string_view closingLine, std::size_t want, const char* what) {
    std::size_t count = 0;
    for (std::size_t at = output.find(closingLine); at != std::string_view::npos;
         at = output.find(closingLine, at + closingLine.size()))
        ++count;
    if (count != want) fail(std::to_string(want) + " " + what + ", but " + std::to_string(count) + " blocks");
}

// ---- records and scripted answers -------------------------------------------------

std::int32_t codeAt(View bytes, std::size_t offset) {
    std::uint32_t u = 0;
    for (std::size_t i = 0; i < 4; ++i) u |= static_cast<std::uint32_t>(bytes[offset + i]) << (8 * i);
    return static_cast<std::int32_t>(u);
}

void putNumber(std::span<unsigned char> record, std::size_t offset, std::int32_t value) {
    auto u = static_cast<std::uint32_t>(value);
    for (std::size_t i = 0; i < 4; ++i) record[offset + i] = static_cast<unsigned char>(u >> (8 * i));
}

// One answer line and what it leaves in the record: a number, or a text
// followed by its zero byte (the bytes behind that stay as they were).
struct Answer {
    std::string line;
    std::size_t offset;
    std::optional<std::int32_t> number;
    std::string stored;
};

Answer number(std::size_t offset, std::int32_t value, std::string line = "") {
    return {line.empty() ? std::to_string(value) : line, offset, value, {}};
}

Answer text(std::size_t offset, std::string line, std::string stored) {
    return {std::move(line), offset, std::nullopt, std::move(stored)};
}

void applyAnswers(std::span<unsigned char> record, const std::vector<Answer>& answers) {
    for (const Answer& answer : answers) {
        if (answer.number) {
            putNumber(record, answer.offset, *answer.number);
        } else {
            std::memcpy(record.data() + answer.offset, answer.stored.data(), answer.stored.size());
            record[answer.offset + answer.stored.size()] = 0;
        }
    }
}

std::string script(const std::vector<Answer>& answers) {
    std::string lines;
    for (const Answer& answer : answers) lines += answer.line + "\n";
    return lines;
}

// New values for a matching record, in the order change asks for them; the
// word answers carry more words, and some texts are longer than their field.
std::vector<Answer> changeAnswers(int kind, std::int32_t code) {
    switch (kind) {
    case 0:
        return {number(0, code), text(4, "Ali Reza", "Ali Reza"), text(24, "Ahmadi Tehrani", "Ahmadi"),
                text(49, "  mohandes-e-arshad-e-barnameh  x", "mohandes-e-arshad-e-ba")};
    case 1:
        return {number(0, code), number(4, 1500, "  +1500"), number(8, -20, "-20 saat"), number(12, 0, "000"),
                text(16, "  Sara Mohammadi  ", "  Sara Mohammadi  ")};
    default:
        return {number(0, code), text(4, "", ""),
                text(24, "Karimi-Esfahani-Nejad-Tabatabaei", "Karimi-Esfahani-Nejad-Tabat"),
                number(52, 2147483647)};
    }
}

// Values for a new record, in the order data entry asks for them.
std::vector<Answer> entryAnswers(int kind, std::int32_t code) {
    switch (kind) {
    case 0:
        return {number(0, code), text(24, "Hosseini Far", "Hosseini Far"), text(49, "", ""),
                text(4, "Maryam with a very long given name", "Maryam with a very ")};
    case 1:
        return {number(0, code), number(4, INT32_MIN), number(12, 300), number(8, 200),
                text(16, "Nima", "Nima")};
    default:
        return {number(0, code), text(4, "Reza", "Reza"), text(24, "Rezaei Moghaddam", "Rezaei Moghaddam"),
                number(52, -75000)};
    }
}

RecordBytes bufferOf(int kind) {
    switch (kind) {
    case 0: return recordBytes(persenelBuffer);
    case 1: return recordBytes(hoghughiBuffer);
    default: return recordBytes(vampBuffer);
    }
}

// ---- the model of the data file ----------------------------------------------------

struct DataFile {
    bool present = false;
    Bytes bytes;
};

struct Scan {
    std::size_t records = 0;          // whole records
    std::vector<std::size_t> matches; // their indexes, where the code is the wanted one
};

Scan scan(const DataFile& file, std::size_t recordSize, std::int32_t wanted) {
    Scan s;
    s.records = file.bytes.size() / recordSize;
    for (std::size_t i = 0; i < s.records; ++i)
        if (codeAt(file.bytes, i * recordSize) == wanted) s.matches.push_back(i);
    return s;
}

// ---- running one operation ------------------------------------------------------

int answers = -1; // memory file: the scripted answers
int screen = -1;  // memory file: everything the operation wrote

bool sameSuccessor(const Successor& a, const Successor& b) {
    return a.step == b.step && (a.step != Successor::Step::Menu || a.menu == b.menu);
}

struct Run {
    Successor next;
    std::string output;
};

// Runs `action` as the menus do, and names its successor as they do.
Run run(Action action, RecordKind kind, const std::string& input) {
    fill(answers, input);
    fill(screen, "");
    useConsoleInput(answers);
    useConsoleOutput(screen);
    Successor next = successorOf(action, runAction(action, kind));
    flushOutput();
    return {next, contents(screen)};
}

constexpr std::string_view listSeparator = "\n-----------------------next user-------------------\n";
constexpr std::string_view searchSeparator = "\n-----------------------------\n";
constexpr std::string_view newDataLine = "\n----------new data--------------\n";

// One run over a data file: the operations one after the other, each
// checked against the model of the data file and of the kind's record
// buffer.
class Session {
  public:
    Session(int kind, std::int32_t wanted, DataFile file)
        : kind_(kind), recordKind_(static_cast<RecordKind>(kind)), size_(recordSizes[kind]), wanted_(wanted),
          model_(std::move(file)), buffer_(bufferOf(kind).begin(), bufferOf(kind).end()) {}

    void showList() {
        context = "showList";
        Scan s = scan(model_, size_, wanted_);
        Run r = run(Action::ShowList, recordKind_, "");
        check(sameSuccessor(r.next, normalEnd), "the successor is not the normal end");
        expectBlocks(r.output, listSeparator, s.records, "whole records listed");
        scanned(model_.bytes);
        expectState();
    }

    void searchByCode() {
        context = "searchByCode";
        Scan s = scan(model_, size_, wanted_);
        Run r = run(Action::SearchByCode, recordKind_, std::to_string(wanted_) + "\nk\n");
        check(sameSuccessor(r.next, normalEnd), "the successor is not the normal end");
        if (!model_.present)
            check(r.output.find("can't open") != std::string::npos, "a missing file is not reported");
        else
            expectBlocks(r.output, searchSeparator, s.matches.size(), "matching records shown");
        scanned(model_.bytes);
        expectState();
    }

    void changeByCode(unsigned variant) {
        context = "changeByCode";
        Scan s = scan(model_, size_, wanted_);
        // The new code keeps the record matching, or moves it off the code.
        std::int32_t newCode = variant % 2 ? wanted_ : shifted(wanted_);
        std::vector<Answer> values = changeAnswers(kind_, newCode);
        std::string input = std::to_string(wanted_) + "\n";
        for (std::size_t i = 0; i < s.matches.size(); ++i) input += script(values);
        std::size_t length = model_.bytes.size();
        // Each match is answered in the buffer over the record just read,
        // so the bytes behind the new texts' zero bytes are the record's own.
        for (std::size_t i : s.matches)
            applyAnswers(std::span(model_.bytes).subspan(i * size_, size_), values);
        Run r = run(Action::ChangeByCode, recordKind_, input);
        check(sameSuccessor(r.next, normalEnd), "the successor is not the normal end");
        expectBlocks(r.output, newDataLine, s.matches.size(), "matching records offered for change");
        if (model_.present)
            check(exists(dataFiles[kind_]) && readFile(dataFiles[kind_]).size() == length,
                  "the data file's length changed");
        scanned(model_.bytes);
        expectState();
    }

    void deleteByCode(unsigned variant) {
        context = "deleteByCode";
        Scan s = scan(model_, size_, wanted_);
        // A work file left from before loses its content in every case.
        if (variant % 2)
            writeFile(workFile, View(reinterpret_cast<const unsigned char*>("stale work file"), 15));
        Bytes before = model_.bytes;
        if (!s.matches.empty()) {
            Bytes kept;
            std::size_t next = 0;
            for (std::size_t i = 0; i < s.records; ++i) {
                if (next < s.matches.size() && s.matches[next] == i) {
                    ++next;
                    continue;
                }
                auto first = before.begin() + static_cast<std::ptrdiff_t>(i * size_);
                kept.insert(kept.end(), first, first + static_cast<std::ptrdiff_t>(size_));
            }
            model_.bytes = std::move(kept);
        }
        Run r = run(Action::DeleteByCode, recordKind_, std::to_string(wanted_) + "\n");
        check(sameSuccessor(r.next, toMenu(Screen::DeleteMenu)), "the successor is not the delete menu");
        scanned(before);
        expectState();
    }

    void enterRecords(unsigned variant) {
        context = "enterRecords";
        std::size_t count = 1 + variant % 3;
        constexpr const char* goOn[3] = {"y", "Y", ""}; // "" is Enter alone
        std::vector<Answer> values = entryAnswers(kind_, variant / 3 % 2 ? wanted_ : shifted(wanted_));
        std::string input;
        for (std::size_t i = 0; i < count; ++i) {
            input += script(values);
            input += i + 1 < count ? goOn[(variant / 6 + i) % 3] : (variant / 6 % 2 ? "n" : "N");
            input += "\n";
        }
        // A part-record at the end is made whole with zero bytes; each new
        // record is the buffer as the answers leave it, leftovers included.
        if (model_.bytes.size() % size_ != 0)
            model_.bytes.resize(model_.bytes.size() + size_ - model_.bytes.size() % size_, 0);
        for (std::size_t i = 0; i < count; ++i) {
            applyAnswers(buffer_, values);
            model_.bytes.insert(model_.bytes.end(), buffer_.begin(), buffer_.end());
        }
        model_.present = true;
        Run r = run(Action::EnterRecords, recordKind_, input);
        check(sameSuccessor(r.next, toMenu(Screen::InputMenu)), "the successor is not the input menu");
        expectState();
    }

  private:
    static std::int32_t shifted(std::int32_t code) {
        return static_cast<std::int32_t>(static_cast<std::uint32_t>(code) + 1u);
    }

    // A scan over `bytes` leaves the last whole record in the buffer, and
    // over its front the bytes of a part-record at the end.
    void scanned(const Bytes& bytes) {
        std::size_t records = bytes.size() / size_;
        auto at = [&](std::size_t offset) { return bytes.begin() + static_cast<std::ptrdiff_t>(offset); };
        if (records > 0) std::copy(at((records - 1) * size_), at(records * size_), buffer_.begin());
        std::copy(at(records * size_), bytes.end(), buffer_.begin());
    }

    // The data file and the record buffer match the model, no work file is
    // left and no other kind's data file has appeared.
    void expectState() const {
        check(!exists(workFile), "\"temp.dat\" is left behind");
        for (int k = 0; k < 3; ++k)
            if (k != kind_ && exists(dataFiles[k]))
                fail(std::string("another kind's data file appeared: ") + dataFiles[k]);
        RecordBytes buffer = bufferOf(kind_);
        if (!std::equal(buffer.begin(), buffer.end(), buffer_.begin(), buffer_.end()))
            fail("the record buffer holds " + describeDifference(View(buffer), buffer_));
        if (!model_.present) {
            check(!exists(dataFiles[kind_]), "a missing data file was created");
            return;
        }
        check(exists(dataFiles[kind_]), "the data file is gone");
        Bytes actual = readFile(dataFiles[kind_]);
        if (actual != model_.bytes) fail("the data file holds " + describeDifference(actual, model_.bytes));
    }

    std::string describeDifference(View actual, View expected) const {
        std::size_t at = 0;
        while (at < actual.size() && at < expected.size() && actual[at] == expected[at]) ++at;
        char message[160];
        std::snprintf(message, sizeof message,
                      "%zu bytes, expected %zu; first difference at byte %zu (record %zu, offset %zu)",
                      actual.size(), expected.size(), at, at / size_, at % size_);
        return message;
    }

    int kind_;
    RecordKind recordKind_;
    std::size_t size_;
    std::int32_t wanted_;
    DataFile model_;
    Bytes buffer_;
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    private_folder::enter("fuzz_scan", "personnel-fuzz-", argc, argv);
    answers = memfd_create("answers", MFD_CLOEXEC);
    screen = memfd_create("screen", MFD_CLOEXEC);
    if (answers < 0 || screen < 0) setupFailed("memfd_create");
    useKeyboard(-1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    View input(data, size);
    auto headerByte = [&](std::size_t i) -> unsigned { return i < input.size() ? input[i] : 0u; };
    unsigned flags = headerByte(0);
    int kind = static_cast<int>(flags % 3);
    unsigned codeSource = flags / 3 % 4;
    bool absentWhenEmpty = flags / 12 % 2;
    std::size_t operationCount = headerByte(1) % 8;
    Bytes given(4);
    for (std::size_t i = 0; i < 4; ++i) given[i] = static_cast<unsigned char>(headerByte(2 + i));
    std::int32_t headerCode = codeAt(given, 0);
    std::size_t headerSize = std::min(input.size(), 6 + operationCount);
    std::vector<unsigned> operations;
    for (std::size_t i = 0; i < operationCount; ++i) operations.push_back(headerByte(6 + i));
    if (operations.empty()) operations = {0, 1, 2, 3, 4}; // show, search, change, delete, enter

    DataFile file;
    file.bytes.assign(input.begin() + static_cast<std::ptrdiff_t>(headerSize), input.end());
    file.present = !(file.bytes.empty() && absentWhenEmpty);

    std::size_t recordSize = recordSizes[kind];
    std::size_t records = file.bytes.size() / recordSize;
    std::size_t part = file.bytes.size() % recordSize;
    std::int32_t wanted = headerCode;
    if (codeSource == 0 && records > 0) wanted = codeAt(file.bytes, 0);
    if (codeSource == 1 && records > 0) wanted = codeAt(file.bytes, (records - 1) * recordSize);
    if (codeSource == 3 && part >= 4) wanted = codeAt(file.bytes, records * recordSize);

    removeAll();
    if (file.present) writeFile(dataFiles[kind], file.bytes);

    Session session(kind, wanted, std::move(file));
    for (unsigned operation : operations) {
        unsigned variant = operation / 5;
        switch (operation % 5) {
        case 0: session.showList(); break;
        case 1: session.searchByCode(); break;
        case 2: session.changeByCode(variant); break;
        case 3: session.deleteByCode(variant); break;
        default: session.enterRecords(variant); break;
        }
    }
    return 0;
}
