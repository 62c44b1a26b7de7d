// The downloads: the records exactly as personnel-data exports them, made by
// its own routine and sent as the export makes them, a piece at a time.

#include "web/exports.h"

#include "data/commands.h"
#include "data/export.h"
#include "web/files.h"

#include <memory>

namespace {

// Why an export could not go on: its file's own error, or what a second
// look at the file tells when the file kept none.
FileError exportError(const ExportRun& run, RecordKind kind) {
    return run.file.error().failed() ? run.file.error() : readError(kind);
}

} // namespace

// The first piece is made here, on the worker that took the request: a file
// that cannot be opened, or whose first read fails, gets the error page, and
// an export that fits in one piece is answered whole. A larger one goes out
// piece by piece, each made on a worker once the one before is sent, from
// the descriptor opened here: it is the file that stood under the name when
// the download began, whatever a delete renames over it meanwhile.
PageResponse download(RecordKind kind, bool json, Language lang) {
    const KindColumns& columns = allKinds()[static_cast<std::size_t>(kind)];
    ExportOptions options;
    options.format = json ? ExportFormat::Json : ExportFormat::Csv;
    std::string name(kindName(kind));
    auto run = std::make_shared<ExportRun>();
    if (!startExport(*run, columns, kindStore(kind).fileName, options))
        return failurePage(lang, name, exportError(*run, kind), FileCall::Read);
    std::string first;
    ExportStep step = exportPiece(*run, first);
    if (step == ExportStep::Failed) {
        FileError error = exportError(*run, kind);
        (void)finishExport(*run);
        return failurePage(lang, name, error, FileCall::Read);
    }
    std::string file = name + (json ? ".json" : ".csv");
    PageResponse answer{200,
                        std::move(first),
                        json ? "application/jsonl" : "text/csv; charset=utf-8",
                        {{"Content-Disposition", "attachment; filename=\"" + file + "\""}},
                        {}};
    if (step == ExportStep::Done) {
        (void)finishExport(*run); // its warnings; a read that failed came as Failed
        return answer;
    }
    answer.more = [run, kind](std::string& piece) -> BodyPiece {
        ExportStep next = exportPiece(*run, piece);
        if (next == ExportStep::More) return {};
        FileError error = exportError(*run, kind);
        (void)finishExport(*run);
        if (next == ExportStep::Failed) return {true, failureReason(error, FileCall::Read)};
        return {true, {}};
    };
    return answer;
}
