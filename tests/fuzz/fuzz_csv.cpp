// libFuzzer target for the CSV reader and the record rows of personnel-data.
//
// Input layout:
//   byte 0      the record kind (value % 3) and how the input arrives
//               (value / 3 % 5: 0 all in memory, otherwise in reads of at
//               most that many bytes through a sequenced socket);
//   the rest    the CSV bytes.
//
// Every run checks that:
//   - the reader gives the same rows, lines and error from memory and from
//     the descriptor, whatever the size of its reads;
//   - rows start on lines that never go back;
//   - a row written back with writeCsvField reads back as the same fields;
//   - a row that import takes gives a record whose exported row gives the
//     same record again, byte for byte.
// A difference, a hang or a sanitizer report stops the run.

#include "data/columns.h"
#include "data/csv.h"
#include "data/rows.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "fuzz_csv: %s\n", what);
    __builtin_trap();
}

struct Reading {
    std::vector<std::vector<std::string>> rows;
    std::vector<std::size_t> lines;
    std::size_t errorLine = 0;
    std::string reason;

    bool operator==(const Reading&) const = default;
};

Reading readAll(CsvReader reader) {
    Reading r;
    std::vector<std::string> fields;
    for (;;) {
        RowResult row = readCsvRow(reader, fields);
        if (row.status == RowStatus::End) return r;
        if (row.status == RowStatus::Error) {
            r.errorLine = row.line;
            r.reason = row.reason;
            return r;
        }
        r.rows.push_back(fields);
        r.lines.push_back(row.line);
    }
}

// Reads the input through a sequenced socket, one packet of at most `chunk`
// bytes a read, written by a thread of its own (many small packets do not
// fit the socket's buffer).
Reading readChunked(const std::string& input, std::size_t chunk) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) fail("socketpair");
    std::thread writer([&] {
        for (std::size_t at = 0; at < input.size(); at += chunk)
            if (write(fds[1], input.data() + at, std::min(chunk, input.size() - at)) < 0) break;
        close(fds[1]);
    });
    Reading reading = readAll(csvFromFd(fds[0]));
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
    if (readCsvRow(reader, fields).status != RowStatus::Row) fail("the first row does not read");
    if (readCsvRow(reader, fields).status != RowStatus::Row) fail("a written row does not read back");
    if (readCsvRow(reader, fields).status != RowStatus::End) fail("a written row reads as more than one");
    return fields;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1 || size > 4096) return 0;
    const KindColumns& kind = allKinds()[data[0] % 3];
    std::size_t chunk = data[0] / 3 % 5;
    std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);

    Reading fromMemory = readAll(csvFromText(input));
    if (chunk > 0) {
        if (!(readChunked(input, chunk) == fromMemory)) fail("reads of another size give other rows");
    }
    if (!std::is_sorted(fromMemory.lines.begin(), fromMemory.lines.end())) fail("rows go back in lines");
    if (fromMemory.errorLine != 0 && !fromMemory.lines.empty() &&
        fromMemory.errorLine < fromMemory.lines.back())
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
