// An export made piece by piece: personnel-data's export writes each piece
// to its output as it is made, and personnel-web's download sends each one
// to its client, so that neither holds more than a piece, whatever the size
// of the file. Both make the same bytes, with the same warnings on standard
// error.
//
//   startExport once; exportPiece until it is not More, writing each piece
//   out before the next call; finishExport once the last piece is written.
//
// The file is opened once, at the start, and read from that one descriptor
// to its end: an export reads the file that stood under the name when it
// began, even when a delete renames another over it meanwhile, and takes no
// lock.
#pragma once

#include "data/columns.h"
#include "data/commands.h"
#include "data/formats.h"
#include "records/records.h"

#include <cstddef>
#include <cstdint>
#include <string>

struct ExportRun {
    const KindColumns* kind = nullptr;
    std::string path; // as the warnings name it
    ExportOptions options;
    RecordFile file;
    bool missing = false; // no file under the name: the start and the end alone
    bool started = false; // the start (a byte-order mark, the header row, the script's start) is made
    bool readFailed = false;
    std::size_t inStatement = 0; // rows of the open INSERT statement
    std::size_t number = 0;      // of the record just read, from 1
    // A record whose texts had bytes written as U+FFFD: its warning follows
    // the piece it ends, once that piece is written.
    std::size_t warnRecord = 0;
    ReplacedFields warnFields = 0;
};

// Opens the file at `path`, which the warnings name `shown`, or else `path`.
// False when it exists but cannot be opened: the warning is on standard
// error then, and the run's file tells why.
bool startExport(ExportRun& run, const KindColumns& kind, const char* path, const ExportOptions& options,
                 const char* shown = nullptr);

enum class ExportStep : std::uint8_t {
    More,  // write the piece, then ask for the next
    Done,  // the piece is the last
    Failed // a read failed: the piece holds the records before it, and no end
};
// Appends the next piece to `out`: rows until it holds at least outputChunk
// bytes, fewer at the end and after a record with a warning.
ExportStep exportPiece(ExportRun& run, std::string& out);

// Closes the file and gives the warnings of the end (a read that failed, a
// part-record left out); the status of the export: 1 when a read failed.
int finishExport(ExportRun& run);
