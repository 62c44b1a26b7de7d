// export: the records of a data file as CSV on standard output, in file
// order, each whole record once.

#include "data/commands.h"

#include "console/console.h"
#include "data/messages.h"
#include "data/output.h"
#include "data/rows.h"
#include "records/records.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <unistd.h>

int exportRecords(const KindColumns& kind, const char* path) {
    KindStore store = kindStore(kind.kind);
    Output out{STDOUT_FILENO, {}};
    out.pending.reserve(outputChunk + 4096);
    appendHeaderRow(out.pending, kind);
    if (absent(path)) {
        flush(out);
        if (out.error == 0) return 0;
        writeMessage(
            {.command = "export", .what = "can't write the output", .reason = std::strerror(out.error)});
        return 1;
    }
    RecordFile file = openForReading(path);
    if (!file.usable()) {
        writeMessage({.command = "export",
                      .path = path,
                      .what = "can't read the file",
                      .reason = unreadableReason(file.error())});
        return 1;
    }
    unsigned char record[largestRecord];
    RecordBytes buffer{record, store.recordSize};
    // Rows are written straight into the output buffer, which always has room
    // for one more.
    std::size_t used = out.pending.size();
    out.pending.resize(outputChunk + maxRowSize);
    while (out.error == 0 && readRecord(file, buffer)) {
        used = static_cast<std::size_t>(writeRecordRow(out.pending.data() + used, kind, record) -
                                        out.pending.data());
        if (used >= outputChunk) {
            out.pending.resize(used);
            flush(out);
            out.pending.resize(outputChunk + maxRowSize);
            used = 0;
        }
    }
    out.pending.resize(used);
    bool readFailed = file.readFailed();
    flush(out);
    std::size_t trailing = readFailed ? 0 : trailingBytes(file);
    (void)closeFile(file); // only read: nothing to sync
    if (out.error != 0) {
        writeMessage(
            {.command = "export", .what = "can't write the output", .reason = std::strerror(out.error)});
        return 1;
    }
    if (readFailed) {
        writeMessage({.command = "export",
                      .path = path,
                      .what = "can't read the file",
                      .reason = std::strerror(file.error().code)});
        return 1;
    }
    if (trailing > 0)
        writeMessage({.command = "export",
                      .path = path,
                      .what = std::to_string(trailing) + " trailing bytes are not a whole record"});
    return 0;
}
