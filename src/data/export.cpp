// export: the records of a data file on standard output, in file order, each
// whole record once: as CSV, as JSON Lines or as an SQL script.

#include "data/commands.h"

#include "data/formats.h"
#include "data/messages.h"
#include "data/output.h"
#include "data/rows.h"
#include "records/records.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

constexpr std::string_view byteOrderMark = "\xEF\xBB\xBF";

// What comes before the first record, and after the last.
// The table an SQL script loads into: the one named, or the kind's.
std::string_view tableOf(const KindColumns& kind, const ExportOptions& options) {
    return options.table.empty() ? kind.word : std::string_view(options.table);
}

void appendStart(std::string& out, const KindColumns& kind, const ExportOptions& options) {
    switch (options.format) {
    case ExportFormat::Csv:
        if (options.byteOrderMark) out += byteOrderMark;
        appendHeaderRow(out, kind);
        break;
    case ExportFormat::Json: break;
    case ExportFormat::Sql: out += sqlScriptStart(kind, tableOf(kind, options)); break;
    }
}

void appendEnd(std::string& out, const ExportOptions& options) {
    if (options.format == ExportFormat::Sql) out += sqlScriptEnd;
}

int outputFailed(const Output& out) {
    writeMessage({.command = "export", .what = "can't write the output", .reason = std::strerror(out.error)});
    return 1;
}

} // namespace

int exportRecords(const KindColumns& kind, const char* path, const ExportOptions& options) {
    KindStore store = kindStore(kind.kind);
    Output out{options.outputFd, {}};
    out.pending.reserve(outputChunk + maxFormattedRowSize);
    appendStart(out.pending, kind, options);
    if (absent(path)) {
        appendEnd(out.pending, options);
        flush(out);
        return out.error == 0 ? 0 : outputFailed(out);
    }
    RecordFile file = openForReading(path);
    if (!file.usable()) {
        warnUnreadable("export", path, unreadableReason(file.error()));
        return 1;
    }
    unsigned char record[largestRecord];
    RecordBytes buffer{record, store.recordSize};
    const std::string insertStart = sqlInsertStart(tableOf(kind, options));
    std::size_t inStatement = 0; // rows of the open INSERT statement
    std::size_t number = 0;      // of the record just read, from 1
    // Rows are written straight into the output buffer, which always has room
    // for one more.
    std::size_t used = out.pending.size();
    out.pending.resize(outputChunk + maxFormattedRowSize);
    while (out.error == 0 && readRecord(file, buffer)) {
        ++number;
        char* at = out.pending.data() + used;
        ReplacedFields replaced = 0;
        switch (options.format) {
        case ExportFormat::Csv: at = writeRecordRow(at, kind, record); break;
        case ExportFormat::Json: at = writeJsonRecord(at, kind, record, replaced); break;
        case ExportFormat::Sql:
            if (inStatement == 0) {
                at = std::copy(insertStart.begin(), insertStart.end(), at);
            } else {
                *at++ = ',';
            }
            at = writeSqlRow(at, kind, record, replaced);
            if (++inStatement == sqlRowsPerInsert) {
                at = std::copy_n(";\n", 2, at);
                inStatement = 0;
            }
            break;
        }
        used = static_cast<std::size_t>(at - out.pending.data());
        if (replaced != 0 || used >= outputChunk) {
            // A warning follows what was written before it.
            out.pending.resize(used);
            flush(out);
            out.pending.resize(outputChunk + maxFormattedRowSize);
            used = 0;
            if (out.error == 0) warnReplacedFields("export", path, number, kind, replaced);
        }
    }
    out.pending.resize(used);
    bool readFailed = file.readFailed();
    // A script cut short by a failed read ends without its COMMIT, so that
    // a database loads none of it.
    if (!readFailed) {
        if (inStatement > 0) out.pending += ";\n";
        appendEnd(out.pending, options);
    }
    flush(out);
    std::size_t trailing = readFailed ? 0 : trailingBytes(file);
    (void)closeFile(file); // only read: nothing to sync
    if (out.error != 0) return outputFailed(out);
    if (readFailed) {
        warnUnreadable("export", path, std::strerror(file.error().code));
        return 1;
    }
    if (trailing > 0) warnPartRecord("export", path, trailing);
    return 0;
}
