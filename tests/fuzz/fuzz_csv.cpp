// libFuzzer target for the CSV reader and the record rows of personnel-data.
//
// Input layout:
//   byte 0      the record kind (value % 3), how the input arrives
//               (value / 3 % 5: 0 all in memory, otherwise in reads of at
//               most that many bytes through a sequenced socket) and the
//               limits of a row (value / 15 % 3: none, the first bytes
//               import keeps of the kind's fields, or a byte a field);
//   byte 1      the delimiter (value % 3: comma, semicolon, tab) and the
//               character set (value / 3 % 3: UTF-8 as it is, windows-1256,
//               UTF-16);
//   the rest    the CSV bytes.
//
// Every run checks that:
//   - the reader gives the same rows, lines, field counts and error from
//     memory and from the descriptor, whatever the size of its reads, also
//     through a conversion (a character cut by a read waits for the next);
//     converted input gives the rows of its text converted at once, up to
//     the first byte that is not valid, on the same line;
//   - under limits it gives each row's first fields cut to their sizes,
//     with the same count of fields, the same lines and the same error;
//   - a plain row taken whole where it lies reads as field by field;
//   - rows start on lines that never go back;
//   - a row written back with writeCsvField reads back as the same fields;
//   - a row that import takes gives a record whose exported row gives the
//     same record again, byte for byte, with or without the text check, and
//     a text the check takes is one personnel shows without a "?";
//   - every field read as a number gets the value or the reason of the rule
//     worked out on its text: empty, one sign and digits compared with the
//     range's ends as text, or anything else.
// A difference, a hang or a sanitizer report stops the run.

#include "console/console.h"
#include "data/columns.h"
#include "data/csv.h"
#include "data/encoding.h"
#include "data/rows.h"

#include <algorithm>
#include <array>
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
    std::vector<std::size_t> counts;
    RowStatus stop = RowStatus::End; // End or Error
    std::size_t stopLine = 0;        // the line of the broken row
    std::string reason;
    bool invalidText = false;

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
            r.invalidText = reader.invalidText;
            return r;
        }
        r.rows.push_back(fields);
        r.lines.push_back(row.line);
        r.counts.push_back(row.count);
    }
}

// The reading import does: a plain row of `columns` fields taken whole
// where it lies, any other row field by field.
Reading readPlainFirst(CsvReader reader, std::size_t columns) {
    Reading r;
    std::vector<std::string_view> plain(columns);
    for (;;) {
        RowBegin begin = beginCsvRow(reader);
        if (begin.status != RowStart::Row) {
            r.stop = begin.status == RowStart::End ? RowStatus::End : RowStatus::Error;
            if (r.stop != RowStatus::End) r.stopLine = begin.line;
            r.reason = std::string(begin.reason);
            r.invalidText = reader.invalidText;
            return r;
        }
        if (takePlainRow(reader, plain)) {
            r.rows.emplace_back(plain.begin(), plain.end());
            r.lines.push_back(begin.line);
            r.counts.push_back(columns);
            continue;
        }
        std::vector<std::string> fields;
        FieldRead read{FieldEnd::Delimiter, 0, false, {}};
        while (read.end == FieldEnd::Delimiter) read = readCsvField(reader, fields.emplace_back(), SIZE_MAX);
        if (read.end == FieldEnd::Broken) {
            r.stop = RowStatus::Error;
            r.stopLine = begin.line;
            r.reason = std::string(read.reason);
            r.invalidText = reader.invalidText;
            return r;
        }
        r.rows.push_back(fields);
        r.lines.push_back(begin.line);
        r.counts.push_back(fields.size());
    }
}

// The reading without limits as the limits keep it: each row's first
// fields, each cut to its size.
Reading keptOf(Reading reading, RowLimits limits) {
    for (auto& fields : reading.rows) {
        if (fields.size() > limits.fields) fields.resize(limits.fields);
        for (std::size_t i = 0; i < fields.size() && i < limits.sizes.size(); ++i)
            if (fields[i].size() > limits.sizes[i]) fields[i].resize(limits.sizes[i]);
    }
    return reading;
}

// Reads the input through a sequenced socket, one packet of at most `chunk`
// bytes a read, written by a thread of its own (many small packets do not
// fit the socket's buffer), converted from `encoding` when there is one.
Reading readChunked(const std::string& input, std::size_t chunk, RowLimits limits, char delimiter,
                    const char* encoding, std::size_t* lineEnds = nullptr) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) fail("socketpair");
    std::thread writer([&] {
        for (std::size_t at = 0; at < input.size(); at += chunk)
            if (write(fds[1], input.data() + at, std::min(chunk, input.size() - at)) < 0) break;
        close(fds[1]);
    });
    Decoder decoder;
    if (encoding && !openDecoder(decoder, encoding)) fail("a character set is not known");
    Reading reading = readAll(csvFromFd(fds[0], delimiter, encoding ? &decoder : nullptr), limits);
    if (lineEnds) *lineEnds = decoder.lineEnds;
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
    if (size < 2 || size > 4096) return 0;
    const KindColumns& kind = allKinds()[data[0] % 3];
    std::size_t chunk = data[0] / 3 % 5;
    std::size_t limitChoice = data[0] / 15 % 3;
    char delimiter = ",;\t"[data[1] % 3];
    const char* encoding = std::array<const char*, 3>{nullptr, "windows-1256", "utf-16"}[data[1] / 3 % 3];
    std::string input(reinterpret_cast<const char*>(data) + 2, size - 2);
    std::vector<std::size_t> sizes = limitChoice == 1
                                         ? std::vector<std::size_t>(kind.columns.size(), keptFieldSize)
                                         : std::vector<std::size_t>(kind.columns.size(), 1);
    RowLimits limits = limitChoice == 0 ? noRowLimits : RowLimits{kind.columns.size(), sizes};

    // The text the reader sees: the input, or all of it converted at once.
    std::string text = input;
    std::size_t lineEnds = 0;
    bool valid = true;
    if (encoding) {
        Decoder decoder;
        if (!openDecoder(decoder, encoding)) fail("a character set is not known");
        text.clear();
        valid = decode(decoder, input, true, text);
        lineEnds = decoder.lineEnds;
    }
    Reading fromMemory = readAll(csvFromText(text, delimiter), noRowLimits);
    Reading limited = limitChoice == 0 ? fromMemory : readAll(csvFromText(text, delimiter), limits);
    Reading plainFirst = readPlainFirst(csvFromText(text, delimiter), kind.columns.size());
    if (!(plainFirst == fromMemory)) fail("a plain row taken whole reads otherwise than field by field");
    if (!(limited == keptOf(fromMemory, limits)))
        fail("limits change what a row keeps, its count or its end");
    if (encoding || chunk > 0) {
        std::size_t chunkedLineEnds = 0;
        Reading chunked =
            readChunked(input, chunk > 0 ? chunk : 4096, limits, delimiter, encoding, &chunkedLineEnds);
        // A conversion that fails ends the input, at the same line as at once;
        // otherwise the reading stops at the same end, and where it read all
        // of the input it has counted all of its line ends.
        bool invalid = chunked.invalidText;
        chunked.invalidText = false;
        if (!(chunked == limited)) fail("reads of another size give other rows");
        if (invalid && valid) fail("a conversion in pieces fails where one at once does not");
        if ((invalid || chunked.stop == RowStatus::End) && chunkedLineEnds != lineEnds)
            fail("a conversion in pieces finds another line");
        if (!invalid && chunked.stop == RowStatus::End && !valid)
            fail("a conversion in pieces takes invalid input");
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
        for (bool checkText : {true, false}) {
            unsigned char record[72] = {};
            if (buildRecord(kind, fields, record, checkText)) continue;
            char exported[maxRowSize];
            std::string again(exported, writeRecordRow(exported, kind, record));
            unsigned char rebuilt[72] = {};
            if (buildRecord(kind, readBack(again), rebuilt, checkText))
                fail("an exported row is refused by import");
            if (!std::equal(record, record + 72, rebuilt)) fail("an exported row gives another record");
            if (!checkText) continue;
            for (const Column& column : kind.columns)
                if (column.type == ColumnType::Text &&
                    showsQuestionMark({record + column.offset, column.width}))
                    fail("a text the check takes shows a ?");
        }
    }
    return 0;
}
