// libFuzzer target for the CSV reader and the record rows of personnel-data.
//
// Input layout:
//   byte 0      the record kind (value % 3), how the input arrives
//               (value / 3 % 5: 0 all in memory, otherwise in reads of at
//               most that many bytes through a sequenced socket) and the
//               limits of a row (value / 15 % 3: none, those of import's
//               rows of the kind, those of its header);
//   the rest    the CSV bytes.
//
// Every run checks that:
//   - the reader gives the same rows, lines and error from memory and from
//     the descriptor, whatever the size of its reads;
//   - under limits it gives the rows it gives without them up to the first
//     row that passes them, and refuses that row at its line and at the
//     first field too many or the first field over its size;
//   - rows start on lines that never go back;
//   - a row written back with writeCsvField reads back as the same fields;
//   - a row that import takes gives a record whose exported row gives the
//     same record again, byte for byte;
//   - every field read as a number gets the value or the reason of the rule
//     worked out on its text: empty, one sign and digits compared with the
//     range's ends as text, or anything else.
// A difference, a hang or a sanitizer report stops the run.

#include "data/columns.h"
#include "data/csv.h"
#include "data/rows.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "fuzz_csv: %s\n", what);
    __builtin_trap();
}

struct Reading {
    std::vector<std::vector<std::string>> rows;
    std::vector<std::size_t> lines;
    RowStatus stop = RowStatus::End; // End, Error, TooManyFields or FieldTooLong
    std::size_t stopLine = 0;        // the line of the broken or refused row
    std::string reason;
    std::size_t field = 0;

    bool operator==(const Reading&) const = default;
};

Reading readAll(CsvReader reader, RowLimits limits) {
    Reading r;
    std::vector<std::string> fields;
    for (;;) {
        RowResult row = readCsvRow(reader, fields, limits);
        if (row.status != RowStatus::Row) {
            r.stop = row.status;
            if (row.status != RowStatus::End) r.stopLine = row.line;
            r.reason = row.reason;
            r.field = row.field;
            return r;
        }
        r.rows.push_back(fields);
        r.lines.push_back(row.line);
    }
}

// Where a row passes the limits: the first field too many or the first field
// over its size, as the reader meets them; none when it keeps within them.
std::optional<std::pair<RowStatus, std::size_t>> firstOver(const std::vector<std::string>& fields,
                                                           RowLimits limits) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i == limits.fields) return std::pair{RowStatus::TooManyFields, i};
        if (i < limits.sizes.size() && fields[i].size() > limits.sizes[i])
            return std::pair{RowStatus::FieldTooLong, i};
    }
    return std::nullopt;
}

// The reading under limits against the reading without them.
void compareLimited(const Reading& limited, const Reading& unlimited, RowLimits limits) {
    std::size_t r = limited.rows.size();
    if (r > unlimited.rows.size()) fail("limits give more rows");
    for (std::size_t i = 0; i < r; ++i) {
        if (limited.rows[i] != unlimited.rows[i] || limited.lines[i] != unlimited.lines[i])
            fail("limits change a row");
        if (firstOver(limited.rows[i], limits)) fail("a row past the limits is taken");
    }
    if (limited.stop == RowStatus::End || limited.stop == RowStatus::Error) {
        if (!(limited == unlimited)) fail("limits change an input within them");
        return;
    }
    if (r < unlimited.rows.size()) {
        auto over = firstOver(unlimited.rows[r], limits);
        if (!over) fail("a row within the limits is refused");
        if (over->first != limited.stop || over->second != limited.field)
            fail("a row is refused at another field than its first over the limits");
        if (limited.stopLine != unlimited.lines[r]) fail("a refused row has another line");
    } else {
        // Without limits this row is broken; the limits stop it first.
        if (unlimited.stop != RowStatus::Error) fail("a row that does not exist is refused");
        if (limited.stopLine != unlimited.stopLine) fail("a refused row has another line");
    }
}

// Reads the input through a sequenced socket, one packet of at most `chunk`
// bytes a read, written by a thread of its own (many small packets do not
// fit the socket's buffer).
Reading readChunked(const std::string& input, std::size_t chunk, RowLimits limits) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) fail("socketpair");
    std::thread writer([&] {
        for (std::size_t at = 0; at < input.size(); at += chunk)
            if (write(fds[1], input.data() + at, std::min(chunk, input.size() - at)) < 0) break;
        close(fds[1]);
    });
    Reading reading = readAll(csvFromFd(fds[0]), limits);
    // The reader stops at an error: the rest is drained so the writer ends.
    char sink[4096];
    while (read(fds[0], sink, sizeof sink) > 0) {
    }
    writer.join();
    close(fds[0]);
    return reading;
}

// Reads a written row back, behind a first row of its own, as import reads
// rows after the header (a byte-order mark counts only before the first).
std::vector<std::string> readBack(const std::string& row) {
    CsvReader reader = csvFromText("first\r\n" + row);
    std::vector<std::string> fields;
    if (readCsvRow(reader, fields, noRowLimits).status != RowStatus::Row) fail("the first row does not read");
    if (readCsvRow(reader, fields, noRowLimits).status != RowStatus::Row)
        fail("a written row does not read back");
    if (readCsvRow(reader, fields, noRowLimits).status != RowStatus::End)
        fail("a written row reads as more than one");
    return fields;
}

// The number rule on the text alone: the reason import gives, or none and
// the value.
std::optional<std::string> numberByText(const std::string& text, std::int32_t& value) {
    if (text.empty()) return "a number is required";
    bool negative = text[0] == '-';
    std::string digits = text.substr(text[0] == '+' || negative ? 1 : 0);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos)
        return "not a decimal number";
    digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size() - 1));
    std::string limit = negative ? "2147483648" : "2147483647";
    if (digits.size() > limit.size() || (digits.size() == limit.size() && digits > limit))
        return "outside the signed 32-bit range";
    std::int64_t magnitude = std::stoll(digits);
    value = static_cast<std::int32_t>(negative ? -magnitude : magnitude);
    return std::nullopt;
}

void checkNumbers(const std::vector<std::string>& fields) {
    for (const std::string& field : fields) {
        std::int32_t parsed = 12345, expected = 12345;
        if (parseNumber(field, parsed) != numberByText(field, expected) || parsed != expected)
            fail("a number gets another value or reason than its text gives");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1 || size > 4096) return 0;
    const KindColumns& kind = allKinds()[data[0] % 3];
    std::size_t chunk = data[0] / 3 % 5;
    std::size_t limitChoice = data[0] / 15 % 3;
    std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::vector<std::size_t> sizes = limitChoice == 1 ? rowFieldSizes(kind) : headerFieldSizes(kind);
    RowLimits limits = limitChoice == 0 ? noRowLimits : RowLimits{kind.columns.size(), sizes};

    Reading fromMemory = readAll(csvFromText(input), noRowLimits);
    Reading limited = limitChoice == 0 ? fromMemory : readAll(csvFromText(input), limits);
    if (limitChoice != 0) compareLimited(limited, fromMemory, limits);
    if (chunk > 0) {
        if (!(readChunked(input, chunk, limits) == limited)) fail("reads of another size give other rows");
    }
    if (!std::is_sorted(fromMemory.lines.begin(), fromMemory.lines.end())) fail("rows go back in lines");
    if (fromMemory.stopLine != 0 && !fromMemory.lines.empty() &&
        fromMemory.stopLine < fromMemory.lines.back())
        fail("the error is on a line before the last row");

    for (const auto& fields : fromMemory.rows) {
        // A single empty field is written as an empty line, which no reader takes.
        if (fields.size() == 1 && fields[0].empty()) continue;
        std::string row;
        for (const std::string& field : fields) {
            std::string out(2 * field.size() + 2, '\0');
            out.resize(static_cast<std::size_t>(writeCsvField(out.data(), field) - out.data()));
            row += out + ",";
        }
        row.back() = '\r';
        row += '\n';
        if (readBack(row) != fields) fail("a written row reads back as other fields");
        checkNumbers(fields);

        if (fields.size() != kind.columns.size()) continue;
        unsigned char record[72] = {};
        if (buildRecord(kind, fields, record)) continue;
        char exported[maxRowSize];
        std::string again(exported, writeRecordRow(exported, kind, record));
        unsigned char rebuilt[72] = {};
        if (buildRecord(kind, readBack(again), rebuilt)) fail("an exported row is refused by import");
        if (!std::equal(record, record + 72, rebuilt)) fail("an exported row gives another record");
    }
    return 0;
}
