// TEMPORARY stand-ins for three operations that the record store and the
// console layer are about to provide. Delete this file and pending.cpp once
// records.h and console.h declare them, and include those headers instead.
#pragma once

#include "records/records.h"

#include <cstddef>
#include <span>

// Opens a data file by path for reading, without blocking; a path that is
// not a regular file gives a RecordFile that is not usable.
RecordFile openForReading(const char* path);

struct AppendOutcome {
    bool opened;  // false: the file could not be opened or is not a regular file
    bool written; // every record is in the file and synced
    int error;    // errno of the failing call
};

// Appends whole records to the file at `path` under the data entry's lock,
// after padding a part-record at its end; a refused write or failed sync cuts
// the file back to its length before the call.
AppendOutcome appendRecords(const char* path, std::size_t recordSize, std::span<const unsigned char> records);

// Whether personnel would show at least one "?" for this stored text: the
// bytes up to the first zero byte, or the whole area when it holds none.
bool showsQuestionMark(std::span<const unsigned char> text);
