// Buffered output, and the reasons and sizes the commands report.

#include "data/output.h"

#include "data/messages.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>

// Pending bytes are dropped even when the write fails or an earlier one did, so a caller that goes
// on appending after an error doesn't pile up memory. The first error is kept, as no later write
// is tried.
void flush(Output& out) {
    if (out.error == 0) {
        const auto* bytes = reinterpret_cast<const unsigned char*>(out.pending.data());
        out.error = writeFully(out.fd, {bytes, out.pending.size()}).error.code;
    }
    out.pending.clear();
}

// Text below outputChunk stays in pending, so the end of the output needs a plain flush.
void flushWhenFull(Output& out) {
    if (out.pending.size() >= outputChunk) flush(out);
}

std::string unreadableReason(const FileError& error) {
    if (error.problem == FileProblem::ForeignLink || error.problem == FileProblem::LinkToLink)
        return linkReason(error.problem);
    int code = error.code;
    // These codes come from an open that failed on a folder, socket or device, before its type
    // could be looked at.
    if (error.problem == FileProblem::NotRegular || code == EISDIR || code == ENXIO || code == ENODEV)
        return "not a regular file";
    if (code != 0) return std::strerror(code);
    return "can't be opened";
}

std::string refusalReason(const FileError& error) {
    switch (error.problem) {
    case FileProblem::SymbolicLink: return "it is a symbolic link, which the new file would replace";
    case FileProblem::OtherLinks: return "it has other hard links, which would keep the old records";
    case FileProblem::WorkFileInUse:
        return std::string(workFileName) + " in its folder is not a work file of yours";
    case FileProblem::ForeignLink:
    case FileProblem::LinkToLink: return linkReason(error.problem);
    default: break;
    }
    // EIO stands in for a missing code, as strerror(0) would describe a success.
    return std::strerror(error.code != 0 ? error.code : EIO);
}

bool absent(const char* path) {
    struct stat st;
    // Any other failure, such as EACCES, counts as present.
    return lstat(path, &st) != 0 && errno == ENOENT;
}

std::size_t fileSize(const RecordFile& file) {
    off_t length = file.length();
    // A negative length would turn into a huge size in the cast.
    return length > 0 ? static_cast<std::size_t>(length) : 0;
}

std::size_t trailingBytes(const RecordFile& file) {
    auto end = static_cast<std::size_t>(file.position());
    std::size_t size = fileSize(file);
    // With 250 bytes and a position of 200 this gives 50; if the file shrank to 150, the unsigned
    // subtraction would wrap.
    return size > end ? size - end : 0;
}

void warnUnreadable(std::string_view command, const char* path, std::string_view reason) {
    writeMessage({.command = command, .path = path, .what = "can't read the file", .reason = reason});
}

void warnPartRecord(std::string_view command, const char* path, std::size_t trailing) {
    writeMessage({.command = command,
                  .path = path,
                  .what = std::to_string(trailing) + " trailing bytes are not a whole record"});
}
