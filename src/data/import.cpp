// import: CSV read (converted from another character set when asked),
// every row checked before anything is written, then added to the data
// file, or put in place of its records, through the store's rebuild.

#include "data/commands.h"

#include "data/csv.h"
#include "data/encoding.h"
#include "data/messages.h"
#include "data/output.h"
#include "data/problems.h"
#include "data/rows.h"
#include "records/records.h"
#include "records/text.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr const char* command = "import";

// The most bytes kept of a header field: every name of a column is far
// shorter, and the one field of a header written with another delimiter
// shows it within them.
constexpr std::size_t headerFieldKept = 1024;

std::string lineOf(std::size_t line) { return "line " + std::to_string(line); }

// Bytes that grow at the end, in one block from malloc. A large block is
// mapped memory, which realloc moves to its new size by remapping its pages:
// nothing is copied, and no page is touched twice, where a vector copies
// all it holds at each doubling.
class GrowingBytes {
  public:
    GrowingBytes() = default;
    GrowingBytes(const GrowingBytes&) = delete;
    GrowingBytes& operator=(const GrowingBytes&) = delete;
    ~GrowingBytes() { std::free(data_); }

    void append(const unsigned char* bytes, std::size_t size) {
        if (capacity_ - size_ < size) {
            std::size_t capacity = std::max({capacity_ * 2, size_ + size, std::size_t{64 * 1024}});
            void* grown = std::realloc(data_, capacity);
            if (grown == nullptr) throw std::bad_alloc();
            data_ = static_cast<unsigned char*>(grown);
            capacity_ = capacity;
        }
        std::memcpy(data_ + size_, bytes, size);
        size_ += size;
    }
    // Gives the memory back.
    void release() {
        std::free(data_);
        data_ = nullptr;
        size_ = capacity_ = 0;
    }
    std::span<const unsigned char> bytes() const { return {data_, size_}; }

  private:
    unsigned char* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

// What the reading of the whole input leaves.
struct Reading {
    GrowingBytes records;  // the good rows' records, while every row so far is good
    std::size_t count = 0; // records
    Problems problems;
    bool wrongBytes = false; // some text is not valid UTF-8
};

// The delimiter as --delimiter takes it.
std::string delimiterWord(char delimiter) {
    return delimiter == '\t' ? "tab" : std::string{'\'', delimiter, '\''};
}

// Reads the header and matches its names with the kind's columns: true, with
// `order` holding the kind's column of each field, when each column is named
// exactly once and nothing else is. Otherwise its problems are added: unknown
// and repeated names in the header's order, then the missing columns in the
// kind's; a header of one field that holds another delimiter gets one line
// saying so instead.
bool readHeader(CsvReader& reader, const KindColumns& kind, std::vector<std::size_t>& order,
                Reading& reading) {
    Problems& problems = reading.problems;
    RowBegin begin = beginCsvRow(reader);
    if (begin.status == RowStart::End) {
        if (reader.readError == 0 && !reader.invalidText) addProblem(problems, lineOf(1) + ": no header");
        return false;
    }
    if (begin.status != RowStart::Row) {
        addProblem(problems, lineOf(begin.line) + ": " + std::string(begin.reason));
        return false;
    }
    std::size_t before = problems.count;
    std::vector<bool> named(kind.columns.size()), twice(kind.columns.size());
    std::string field, firstField;
    std::optional<std::string> firstProblem; // held until a second field shows it is not the only one
    for (std::size_t index = 0;; ++index) {
        FieldRead read = readCsvField(reader, field, headerFieldKept);
        if (index == 1 && firstProblem) addProblem(problems, *firstProblem);
        if (read.end == FieldEnd::Broken) {
            addProblem(problems, lineOf(begin.line) + ": " + std::string(read.reason));
            return false;
        }
        bool whole = read.length == field.size();
        std::optional<std::string> problem;
        std::size_t column = 0;
        while (column < kind.columns.size() && !(whole && field == kind.columns[column].name)) ++column;
        if (column == kind.columns.size()) {
            problem = lineOf(begin.line) + ": unknown column " + shownName(field, !whole);
        } else if (named[column]) {
            if (!twice[column]) problem = lineOf(begin.line) + ": column " + field + " twice";
            twice[column] = true;
        } else {
            named[column] = true;
            order.push_back(column);
        }
        if (index == 0) {
            firstField = field;
            firstProblem = problem;
        } else if (problem) {
            addProblem(problems, *problem);
        }
        if (read.end == FieldEnd::Delimiter) continue;
        if (index == 0) {
            for (char other : {',', ';', '\t'}) {
                if (other == reader.delimiter || firstField.find(other) == std::string::npos) continue;
                addProblem(problems, lineOf(begin.line) + ": the header is one column; use --delimiter " +
                                         delimiterWord(other));
                return false;
            }
            if (firstProblem) addProblem(problems, *firstProblem);
        }
        break;
    }
    for (std::size_t column = 0; column < kind.columns.size(); ++column)
        if (!named[column])
            addProblem(problems,
                       lineOf(begin.line) + ": no column " + std::string(kind.columns[column].name));
    return problems.count == before;
}

// Checks each row after the header and keeps the records of the good ones,
// each on zeroed bytes, while no row has a problem. A row keeps no more than
// its columns' fields, and a field no more than keptFieldSize bytes: only
// the records held grow with the input.
void readRows(CsvReader& reader, const KindColumns& kind, const std::vector<std::size_t>& order,
              bool checkText, Reading& reading) {
    std::size_t columns = kind.columns.size();
    std::size_t recordSize = kindStore(kind.kind).recordSize;
    std::vector<std::string> fields(columns);     // a row read field by field
    std::vector<std::string_view> plain(columns); // a plain row's fields, in the reader's buffer
    std::vector<ReadField> given(columns);        // the row's fields, either way
    unsigned char record[largestRecord];
    for (;;) {
        RowBegin begin = beginCsvRow(reader);
        if (begin.status == RowStart::End) return;
        auto where = [&begin] { return lineOf(begin.line); };
        if (begin.status != RowStart::Row) {
            // An empty line is passed; a CR that is no line end is broken
            // quoting, which ends the check.
            addProblem(reading.problems, where() + ": " + std::string(begin.reason));
            if (begin.status == RowStart::Empty) continue;
            return;
        }
        // Most rows are plain and lie whole in the bytes read: their fields
        // are taken where they are. Any other row is read field by field.
        if (takePlainRow(reader, plain)) {
            for (std::size_t i = 0; i < columns; ++i) {
                std::string_view whole = plain[i];
                std::string_view kept = whole.substr(0, keptFieldSize);
                bool zeroPassed =
                    whole.size() > kept.size() &&
                    std::memchr(whole.data() + kept.size(), 0, whole.size() - kept.size()) != nullptr;
                given[i] = ReadField{kept, whole.size(), zeroPassed};
            }
        } else {
            std::size_t count = 0;
            FieldRead read{FieldEnd::Delimiter, 0, false, {}};
            while (read.end == FieldEnd::Delimiter && count < columns) {
                read = readCsvField(reader, fields[count], keptFieldSize);
                given[count] = ReadField{fields[count], read.length, read.zeroPassed};
                ++count;
            }
            if (read.end == FieldEnd::Delimiter) read = skipCsvFields(reader, count); // counted, never kept
            if (read.end == FieldEnd::Broken) {
                addProblem(reading.problems, where() + ": " + std::string(read.reason)); // ends the check
                return;
            }
            if (count != columns) {
                addProblem(reading.problems, where() + ": expected " + std::to_string(columns) +
                                                 " fields, found " + std::to_string(count));
                continue;
            }
        }
        std::memset(record, 0, recordSize);
        bool good = true;
        for (std::size_t i = 0; i < columns; ++i) {
            const Column& column = kind.columns[order[i]];
            const ReadField& field = given[i];
            auto reason = storeField(column, field, checkText, record);
            if (!reason) continue;
            good = false;
            if (*reason == "not valid UTF-8 text") reading.wrongBytes = true;
            addProblem(reading.problems, where() + ", column " + std::string(column.name) + ": " + *reason +
                                             ": " +
                                             quotedValue(field.kept, field.length > field.kept.size()));
        }
        if (!good) continue;
        ++reading.count;
        // Nothing is written once a row is bad: its records need no room.
        if (reading.problems.count == 0) reading.records.append(record, recordSize);
    }
}

// The records of the data file before a replacement, from its length; a
// part-record at its end is told, as export tells it, and left out.
std::size_t recordsBefore(const char* name, off_t length, std::size_t recordSize) {
    auto bytes = static_cast<std::size_t>(length > 0 ? length : 0);
    if (std::size_t trailing = bytes % recordSize)
        writeMessage({.command = command,
                      .path = name,
                      .what = std::to_string(trailing) + " trailing bytes are not a whole record"});
    return bytes / recordSize;
}

// The names the messages give the CSV and the data file.
const char* csvName(const ImportSettings& settings) {
    return settings.csvShown != nullptr ? settings.csvShown : settings.csv;
}
const char* intoName(const ImportSettings& settings) {
    return settings.intoShown != nullptr ? settings.intoShown : settings.into;
}

// A dry run's look at the data file a replacement would find: its length,
// 0 when it is missing; nullopt, with the message, when it cannot be read.
std::optional<off_t> lengthToReplace(const char* path, const char* name) {
    if (absent(path)) return 0;
    RecordFile file = openForReading(path);
    if (!file.usable()) {
        warnUnreadable(command, name, unreadableReason(file.error()));
        return std::nullopt;
    }
    off_t length = file.length();
    (void)closeFile(file); // only read: nothing to sync
    return length;
}

// Writes the records as the settings ask, and the line that tells it.
int writeRecords(const KindColumns& kind, const ImportSettings& settings, const Reading& reading) {
    std::size_t recordSize = kindStore(kind.kind).recordSize;
    const char* path = settings.into;
    const char* name = intoName(settings);
    std::string count = std::to_string(reading.count) + " records";
    if (settings.dryRun) {
        if (!settings.replace) {
            writeMessage({.what = "would import " + count});
            return 0;
        }
        std::optional<off_t> length = lengthToReplace(path, name);
        if (!length) return 1;
        std::size_t before = recordsBefore(name, *length, recordSize);
        writeMessage({.what = "would replace " + shownText(name) + ": " + count + " (" +
                              std::to_string(before) + " before)"});
        return 0;
    }
    // A header alone adds nothing, and a replacement by it leaves an empty file.
    if (reading.count == 0 && !settings.replace) {
        writeMessage({.what = "imported " + count});
        return 0;
    }
    RebuildPlan plan;
    if (settings.replace) plan.old = RebuildPlan::Old::Drop;
    JournalledRebuild rebuild = rebuildJournalled(kind.kind, path, reading.records.bytes(), plan,
                                                  settings.replace ? "replace" : "import");
    if (rebuild.refused) return 1;
    const AppendOutcome& outcome = rebuild.outcome;
    if (!outcome.opened) {
        writeMessage({.command = command,
                      .path = name,
                      .what = "can't open the file",
                      .reason = unreadableReason(outcome.error)});
        return 1;
    }
    if (!outcome.written) {
        writeMessage({.command = command,
                      .path = name,
                      .what = "can't write the file",
                      .reason = refusalReason(outcome.error)});
        return 1;
    }
    if (!settings.replace) {
        writeMessage({.what = "imported " + count});
    } else {
        std::size_t before = recordsBefore(name, outcome.oldLength, recordSize);
        writeMessage({.what = "replaced " + shownText(name) + ": " + count + " (" + std::to_string(before) +
                              " before)"});
    }
    return toldJournalUnwritable(rebuild) ? 1 : 0;
}

} // namespace

int importRecords(const KindColumns& kind, const ImportSettings& settings) {
    bool named = settings.csv != nullptr && std::strcmp(settings.csv, "-") != 0;
    int fd = settings.inputFd;
    if (named) {
        // Any file that can be read, a pipe included: it is only read.
        fd = open(settings.csv, O_RDONLY | O_CLOEXEC | O_NOCTTY);
        if (fd < 0) {
            warnUnreadable(command, csvName(settings), std::strerror(errno));
            return 1;
        }
    }
    Decoder decoder;
    bool converted = !settings.encoding.empty() && !namesUtf8(settings.encoding);
    if (converted && !openDecoder(decoder, settings.encoding)) {
        // The command line has let only known names through.
        writeMessage({.command = command, .what = "unknown character set " + shownText(settings.encoding)});
        if (named) close(fd);
        return 2;
    }
    CsvReader reader = csvFromFd(fd, settings.delimiter, converted ? &decoder : nullptr);
    Reading reading;
    try {
        std::vector<std::size_t> order;
        if (readHeader(reader, kind, order, reading))
            readRows(reader, kind, order, !settings.keepBytes, reading);
    } catch (const std::bad_alloc&) {
        // Nothing is written; the records' memory goes back before the message.
        reading.records.release();
        if (named) close(fd);
        writeMessage({.command = command, .what = "not enough memory"});
        return 1;
    }
    if (named) close(fd);
    // A failed read or conversion leaves the rest of the input unknown: it
    // is the one line told.
    if (reader.readError != 0) {
        if (named)
            warnUnreadable(command, csvName(settings), std::strerror(reader.readError));
        else
            writeMessage({.command = command,
                          .what = "can't read the input",
                          .reason = std::strerror(reader.readError)});
        return 1;
    }
    if (reader.invalidText) {
        writeMessage({.command = command,
                      .what = lineOf(decoder.lineEnds + 1),
                      .reason = "not valid " + shownText(settings.encoding) + " text"});
        return 1;
    }
    if (reading.problems.count > 0) {
        writeProblems(reading.problems, command);
        if (reading.wrongBytes && settings.encoding.empty())
            writeMessage({.command = command,
                          .what = "for a file saved in another character set, use --encoding, for example "
                                  "--encoding windows-1256"});
        return 1;
    }
    return writeRecords(kind, settings, reading);
}
