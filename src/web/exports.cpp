// The downloads: the records exactly as personnel-data exports them, written
// by its own routine into a file in memory, which the answer then takes.

#include "data/commands.h"
#include "web/files.h"
#include "web/html.h"
#include "web/pages.h"

#include <cerrno>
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

} // namespace

PageResponse download(RecordKind kind, bool json) {
    const KindColumns& columns = allKinds()[static_cast<std::size_t>(kind)];
    ExportOptions options;
    options.format = json ? ExportFormat::Json : ExportFormat::Csv;
    auto [out, status] = written([&](int fd) {
        options.outputFd = fd;
        return exportRecords(columns, kindStore(kind).fileName, options);
    });
    std::string name(kindName(kind));
    if (status != 0) return failurePage(name, readError(kind), FileCall::Read);
    std::string file = name + (json ? ".json" : ".csv");
    return {200,
            out,
            json ? "application/jsonl" : "text/csv; charset=utf-8",
            {{"Content-Disposition", "attachment; filename=\"" + file + "\""}},
            {}};
}
