// export: the records of a data file on the descriptor it is given (standard
// output, or a file another program reads), in file order, each whole record
// once: as CSV, as JSON Lines or as an SQL script. The output is made a piece
// at a time (export.h), so that personnel-web's downloads send
// the very same bytes as they are made.

#include "data/export.h"

#include "data/messages.h"
#include "data/output.h"
#include "data/rows.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

constexpr std::string_view byteOrderMark = "\xEF\xBB\xBF";

// The table an SQL script loads into: the one named, or the kind's.
std::string_view tableOf(const KindColumns& kind, const ExportOptions& options) {
    return options.table.empty() ? kind.word : std::string_view(options.table);
}

// What comes before the first record, and after the last.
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

bool startExport(ExportRun& run, const KindColumns& kind, const char* path, const ExportOptions& options,
                 const char* shown) {
    run.kind = &kind;
    run.path = shown != nullptr ? shown : path;
    run.options = options;
    if (absent(path)) {
        run.missing = true;
        return true;
    }
    run.file = openForReading(path);
    if (run.file.usable()) return true;
    warnUnreadable("export", run.path.c_str(), unreadableReason(run.file.error()));
    return false;
}

ExportStep exportPiece(ExportRun& run, std::string& out) {
    const KindColumns& kind = *run.kind;
    const ExportOptions& options = run.options;
    // The warning of the record that ended the piece before, which is
    // written by now.
    if (run.warnRecord != 0) {
        warnReplacedFields("export", run.path.c_str(), run.warnRecord, kind, run.warnFields);
        run.warnRecord = 0;
    }
    if (!run.started) {
        appendStart(out, kind, options);
        run.started = true;
    }
    if (run.missing) {
        appendEnd(out, options);
        return ExportStep::Done;
    }
    unsigned char record[largestRecord];
    RecordBytes buffer{record, kindStore(kind.kind).recordSize};
    const std::string insertStart =
        options.format == ExportFormat::Sql ? sqlInsertStart(tableOf(kind, options)) : std::string();
    // Rows are written straight into the piece, which always has room for
    // one more.
    std::size_t used = out.size();
    out.resize(std::max(used, outputChunk) + maxFormattedRowSize);
    bool more = true;
    while (used < outputChunk && (more = readRecord(run.file, buffer))) {
        ++run.number;
        char* at = out.data() + used;
        ReplacedFields replaced = 0;
        switch (options.format) {
        case ExportFormat::Csv: at = writeRecordRow(at, kind, record); break;
        case ExportFormat::Json: at = writeJsonRecord(at, kind, record, replaced); break;
        case ExportFormat::Sql:
            if (run.inStatement == 0) {
                at = std::copy(insertStart.begin(), insertStart.end(), at);
            } else {
                *at++ = ',';
            }
            at = writeSqlRow(at, kind, record, replaced);
            if (++run.inStatement == sqlRowsPerInsert) {
                at = std::copy_n(";\n", 2, at);
                run.inStatement = 0;
            }
            break;
        }
        used = static_cast<std::size_t>(at - out.data());
        if (replaced != 0) {
            // A warning follows what was written before it.
            run.warnRecord = run.number;
            run.warnFields = replaced;
            break;
        }
    }
    out.resize(used);
    if (more) return ExportStep::More;
    // A script cut short by a failed read ends without its COMMIT, so that
    // a database loads none of it.
    run.readFailed = run.file.readFailed();
    if (run.readFailed) return ExportStep::Failed;
    if (run.inStatement > 0) out += ";\n";
    appendEnd(out, options);
    return ExportStep::Done;
}

int finishExport(ExportRun& run) {
    if (run.missing) return 0;
    std::size_t trailing = run.readFailed ? 0 : trailingBytes(run.file);
    (void)closeFile(run.file); // only read: nothing to sync
    if (run.readFailed) {
        warnUnreadable("export", run.path.c_str(), std::strerror(run.file.error().code));
        return 1;
    }
    if (trailing > 0) warnPartRecord("export", run.path.c_str(), trailing);
    return 0;
}

int exportRecords(const KindColumns& kind, const char* path, const ExportOptions& options,
                  const char* shown) {
    ExportRun run;
    if (!startExport(run, kind, path, options, shown)) return 1;
    Output out{options.outputFd, {}};
    out.pending.reserve(outputChunk + maxFormattedRowSize);
    for (;;) {
        ExportStep step = exportPiece(run, out.pending);
        flush(out);
        if (out.error != 0) {
            (void)closeFile(run.file);
            return outputFailed(out);
        }
        if (step != ExportStep::More) break;
    }
    return finishExport(run);
}
