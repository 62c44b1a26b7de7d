// What the commands share: buffered output to a descriptor, and the reasons
// and sizes they report of a data file.
#pragma once

#include "records/records.h"

#include <cstddef>
#include <string>
#include <string_view>

inline constexpr std::size_t outputChunk = 256 * 1024;

// Buffered output to a descriptor; after a refused write nothing more is
// written and `error` holds the reason.
struct Output {
    int fd;
    std::string pending;
    int error = 0;
};

void flush(Output& out);
void flushWhenFull(Output& out);

// Why a file could not be opened or read, from the store's error: anything
// but a regular file is "not a regular file", otherwise the errno's text.
std::string unreadableReason(const FileError& error);
// Why an import could not replace its data file.
std::string refusalReason(const FileError& error);
// Whether there is no file at all under the name (a dangling symbolic link
// is a file that cannot be read).
bool absent(const char* path);
// The file's length now, 0 when it cannot be told.
std::size_t fileSize(const RecordFile& file);
// The bytes behind the last whole record a scan delivered, by the file's
// length now (none when it shrank meanwhile).
std::size_t trailingBytes(const RecordFile& file);

// Warns on standard error that the file ends in a part-record, which the
// command left out (or kept as it is): "COMMAND: FILE: N trailing bytes are
// not a whole record".
void warnPartRecord(std::string_view command, const char* path, std::size_t trailing);
// Tells on standard error that a file cannot be read: "COMMAND: FILE: can't
// read the file: REASON".
void warnUnreadable(std::string_view command, const char* path, std::string_view reason);
