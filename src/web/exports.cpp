// The downloads and the people page: the records exactly as personnel-data
// exports them, and its report, each made by personnel-data's own routine.
// A download is sent as its export makes it, a piece at a time; the report
// is written into a file in memory, which the page then takes.

#include "web/exports.h"

#include "data/commands.h"
#include "data/export.h"
#include "web/files.h"

#include <cerrno>
#include <memory>
#include <sys/mman.h>
#include <unistd.h>

namespace {

// Runs `write` with a descriptor of a file in memory and returns what it
// wrote and its status.
template <class Write> std::pair<std::string, int> written(Write write) {
    int fd = memfd_create("personnel-web", MFD_CLOEXEC);
    if (fd < 0) return {{}, -1};
    int status = write(fd);
    std::string out;
    off_t size = lseek(fd, 0, SEEK_END);
    if (size > 0) {
        out.resize(static_cast<std::size_t>(size));
        std::size_t done = 0;
        while (done < out.size()) {
            ssize_t n = pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(done));
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        out.resize(done);
    }
    close(fd);
    return {out, status};
}

// The rows of report's CSV: quoted fields with doubled quotes, which may
// hold line ends; rows end in CRLF outside quotes.
std::vector<std::vector<std::string>> csvRows(std::string_view csv) {
    std::vector<std::vector<std::string>> rows;
    std::vector<std::string> row(1);
    bool quoted = false;
    for (std::size_t i = 0; i < csv.size(); ++i) {
        char c = csv[i];
        if (quoted) {
            if (c == '"' && i + 1 < csv.size() && csv[i + 1] == '"') {
                row.back() += '"';
                ++i;
            } else if (c == '"') {
                quoted = false;
            } else {
                row.back() += c;
            }
        } else if (c == '"') {
            quoted = true;
        } else if (c == ',') {
            row.emplace_back();
        } else if (c == '\r' && i + 1 < csv.size() && csv[i + 1] == '\n') {
            rows.push_back(std::move(row));
            row.assign(1, {});
            ++i;
        } else {
            row.back() += c;
        }
    }
    return rows;
}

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
PageResponse download(RecordKind kind, bool json) {
    const KindColumns& columns = allKinds()[static_cast<std::size_t>(kind)];
    ExportOptions options;
    options.format = json ? ExportFormat::Json : ExportFormat::Csv;
    std::string name(kindName(kind));
    auto run = std::make_shared<ExportRun>();
    if (!startExport(*run, columns, kindStore(kind).fileName, options))
        return failurePage(name, exportError(*run, kind), FileCall::Read);
    std::string first;
    ExportStep step = exportPiece(*run, first);
    if (step == ExportStep::Failed) {
        FileError error = exportError(*run, kind);
        (void)finishExport(*run);
        return failurePage(name, error, FileCall::Read);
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

PageResponse peoplePage() {
    auto [out, status] = written([](int fd) { return reportCodes(ListFormat::Csv, fd); });
    if (status != 0) {
        // The report names no file: the first one that cannot be read is the one shown.
        FileError error{FileCall::Read, EIO, FileProblem::None};
        for (RecordKind kind : {RecordKind::Persenel, RecordKind::Hoghughi, RecordKind::Vamp})
            if (FileError e; !recordCount(kind, &e)) {
                error = e;
                break;
            }
        return failurePage("people", error, FileCall::Read);
    }
    Html body("<div class=\"scroll\"><table>\n<thead><tr>");
    for (std::string_view head : {"code", "name", "family", "semat (job title)", "pay", "loans", "notes"})
        body += "<th scope=\"col\">" + escapeHtml(head) + "</th>";
    body += "</tr></thead>\n<tbody>\n";
    std::vector<std::vector<std::string>> rows = csvRows(out);
    for (std::size_t r = 1; r < rows.size(); ++r) { // behind the header row
        body += "<tr>";
        for (std::size_t i = 0; i < rows[r].size(); ++i) {
            bool number = i == 0 || i == 4 || i == 5;
            body += number ? Literal("<td class=\"number\">") : Literal("<td dir=\"auto\">");
            body += shownHtml(rows[r][i]) + "</td>";
        }
        body += "</tr>\n";
    }
    body += "</tbody>\n</table></div>\n";
    return {200, page("people", "", body), "text/html; charset=utf-8", {}, {}};
}
