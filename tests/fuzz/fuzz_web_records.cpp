// Fuzzes the record numbers of personnel-web's change and delete pages. The
// pages run in-process on a small data file of real records: a GET of
// /KIND/N/edit or /KIND/N/delete, then the POST of the form it showed (with
// its fingerprint, or record 1's when it showed none). Whatever N is, the
// POST changes or removes record N whole and nothing else when N names a
// record of the file, and writes nothing at all otherwise.
//
// Input layout:
//   byte 0      the kind (value % 3), change or delete (value / 3 % 2), the
//               whole records in the file (value / 6 % 4), a part-record
//               behind them (value / 24 % 2), and where N comes from
//               (value / 48 % 4):
//                 0  byte 1, modulo the records plus 4 (0 and past the end
//                    included);
//                 1  bytes 1-8, little-endian, as any 64-bit number;
//                 2  a number whose record's offset, worked out in 64 bits,
//                    wraps past 2^64 onto byte (byte 1) of the file (rounded
//                    to the step such offsets can take), bytes 2-3 choosing
//                    among the many such numbers;
//                 3  bytes 1 on as the path segment itself, any text;
//   the rest    unused.
// A check that fails, or a sanitizer report, stops the run.

#include "web/files.h"
#include "web/routes.h"

#include "private_folder.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <span>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "fuzz_web_records: %s\n", what);
    std::abort();
}

void check(bool ok, const char* what) {
    if (!ok) fail(what);
}

[[noreturn]] void setupFailed(const char* what) {
    std::fprintf(stderr, "fuzz_web_records: %s: %s\n", what, std::strerror(errno));
    std::abort();
}

constexpr const char* workFile = "temp.dat";

std::string fileOf(RecordKind kind) { return std::string(kindName(kind)) + ".dat"; }

void writeFile(const std::string& name, const Bytes& bytes) {
    int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) setupFailed(name.c_str());
    if (write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) setupFailed("write");
    close(fd);
}

Bytes readFile(const std::string& name) {
    Bytes bytes;
    int fd = open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return bytes;
    unsigned char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) bytes.insert(bytes.end(), buf, buf + n);
    close(fd);
    return bytes;
}

bool exists(const char* name) {
    struct stat st;
    return lstat(name, &st) == 0;
}

// The inverse of an odd number modulo 2^64 (each Newton step doubles the
// bits that are right).
std::uint64_t inverseOf(std::uint64_t odd) {
    std::uint64_t x = odd;
    for (int i = 0; i < 6; ++i) x *= 2 - odd * x;
    return x;
}

// A record number whose record's offset, (N - 1) * size in 64 bits, is
// `target` rounded down to a multiple of size's power of two; `pick`
// chooses among the numbers that do so.
std::uint64_t wrappingNumber(std::size_t size, std::uint64_t target, std::uint64_t pick) {
    std::uint64_t step = size & (~size + 1); // the largest power of two that divides size
    int shift = std::countr_zero(step);
    std::uint64_t odd = size >> shift;
    std::uint64_t low = (target / step) * inverseOf(odd);
    if (shift > 0) low &= (std::uint64_t{1} << (64 - shift)) - 1;
    std::uint64_t high = shift > 0 ? (pick % step) << (64 - shift) : 0;
    return (low | high) + 1;
}

// The record a path names by the rule on its text alone: three parts
// between slashes (empty ones left out), the second ASCII digits with no
// leading zero, within the file. 0 when it names none.
std::size_t namedRecord(std::string_view path, std::size_t records) {
    std::vector<std::string_view> parts;
    for (std::size_t at = 0; at < path.size();) {
        std::size_t slash = std::min(path.find('/', at), path.size());
        if (slash > at) parts.push_back(path.substr(at, slash - at));
        at = slash + 1;
    }
    if (parts.size() != 3 || (parts[2] != "edit" && parts[2] != "delete")) return 0;
    std::string_view segment = parts[1];
    if (segment.empty() || segment[0] == '0' || segment.size() > 20) return 0;
    if (segment.find_first_not_of("0123456789") != std::string_view::npos) return 0;
    std::uint64_t n = 0;
    auto [end, error] = std::from_chars(segment.data(), segment.data() + segment.size(), n);
    if (error != std::errc() || end != segment.data() + segment.size()) return 0;
    return n <= records ? static_cast<std::size_t>(n) : 0;
}

std::string hiddenValue(const std::string& page, const std::string& name) {
    std::string start = "name=\"" + name + "\" value=\"";
    std::size_t at = page.find(start);
    if (at == std::string::npos) return {};
    at += start.size();
    return page.substr(at, page.find('"', at) - at);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    private_folder::enter("fuzz_web_records", "personnel-fuzz-web-", argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    auto byteAt = [&](std::size_t i) -> std::uint64_t { return i < size ? data[i] : 0u; };
    unsigned flags = data[0];
    auto kind = static_cast<RecordKind>(flags % 3);
    bool change = flags / 3 % 2 == 0;
    std::size_t records = flags / 6 % 4;
    bool partRecord = flags / 24 % 2;
    unsigned source = flags / 48 % 4;
    std::size_t recordSize = kindStore(kind).recordSize;

    // Records whose every byte differs from the same byte of the others.
    Bytes old;
    for (std::size_t i = 0; i < records * recordSize; ++i)
        old.push_back(static_cast<unsigned char>(i * 7 + 1));
    if (partRecord) old.insert(old.end(), {0xEE, 0xEE, 0xEE});
    writeFile(fileOf(kind), old);

    std::string segment;
    switch (source) {
    case 0: segment = std::to_string(byteAt(1) % (records + 4)); break;
    case 1: {
        std::uint64_t n = 0;
        for (std::size_t i = 0; i < 8; ++i) n |= byteAt(1 + i) << (8 * i);
        segment = std::to_string(n);
        break;
    }
    case 2:
        segment = std::to_string(wrappingNumber(recordSize, byteAt(1), byteAt(2) | byteAt(3) << 8));
        break;
    default: segment.assign(reinterpret_cast<const char*>(data) + 1, size - 1); break;
    }
    static Sessions sessions;
    static const std::string session = sessions.start();
    static const std::string csrf = *sessions.csrfOf(session);
    std::string path = "/" + std::string(kindName(kind)) + "/" + segment + (change ? "/edit" : "/delete");
    std::size_t named = namedRecord(path, records);
    PageResponse shown =
        respond({"GET", path, {}, {}, session, csrf, {"token", std::nullopt}, "127.0.0.1"}, sessions);
    check(shown.status != 200 || named != 0, "a GET shows a form for what is not a record");
    check(shown.status == 200 || named == 0, "a GET shows no form for a record");
    std::string print = hiddenValue(shown.body, "fingerprint");
    if (print.empty())
        print = fingerprint(std::span<const unsigned char>(old).first(std::min(old.size(), recordSize)));

    // Saved anyway: the warnings of a likely mistake (a code nobody has)
    // are not what is fuzzed here.
    FormFields form = {{"csrf", csrf}, {"fingerprint", print}, {"anyway", "1"}};
    for (const RecordField& field : recordFields(kind))
        form.emplace_back(std::string(field.name), field.type == FieldType::Number ? "7" : "z");
    PageResponse answer =
        respond({"POST", path, {}, form, session, csrf, {"token", std::nullopt}, "127.0.0.1"}, sessions);

    Bytes now = readFile(fileOf(kind));
    check(!exists(workFile), "\"temp.dat\" is left behind");
    if (named == 0) {
        check(answer.status != 303, "a POST for what is not a record answered as done");
        check(now == old, "a POST for what is not a record wrote");
        return 0;
    }
    check(answer.status == 303, "a POST of a record's own form was not done");
    Bytes expected = old;
    auto at = expected.begin() + static_cast<std::ptrdiff_t>((named - 1) * recordSize);
    if (change) {
        for (const RecordField& field : recordFields(kind)) {
            if (field.type == FieldType::Number) {
                std::int32_t seven = 7;
                std::memcpy(&*at + field.offset, &seven, sizeof seven);
            } else {
                at[static_cast<std::ptrdiff_t>(field.offset)] = 'z';
                at[static_cast<std::ptrdiff_t>(field.offset) + 1] = 0;
            }
        }
        check(now == expected, "a change wrote anything but its record's fields");
    } else {
        // The other whole records stay, in their order; a part-record behind
        // them is the store's to keep or drop, as a console delete does.
        expected.erase(at, at + static_cast<std::ptrdiff_t>(recordSize));
        Bytes whole(expected.begin(),
                    expected.begin() + static_cast<std::ptrdiff_t>((records - 1) * recordSize));
        check(now == expected || now == whole, "a delete removed anything but its record");
    }
    return 0;
}
