// The subcommands. Each returns the exit status.
#pragma once

#include "data/columns.h"
#include "records/records.h"

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <unistd.h>

// ---- export ----

enum class ExportFormat : std::uint8_t { Csv, Json, Sql };

struct ExportOptions {
    ExportFormat format = ExportFormat::Csv;
    bool byteOrderMark = false; // CSV: a UTF-8 byte-order mark first
    std::string table;          // SQL: the table to load into
    int outputFd = 1;           // where the records go: standard output, or another program's file
};

// Writes the records of the file at `path` to `options.outputFd`. The
// messages name it `shown` (as typed on the command line), or else `path`.
int exportRecords(const KindColumns& kind, const char* path, const ExportOptions& options,
                  const char* shown = nullptr);

// How an import reads its CSV and what it does with the records.
struct ImportSettings {
    const char* csv = nullptr;  // the CSV's file; none or "-": inputFd
    int inputFd = STDIN_FILENO; //
    const char* into = nullptr; // the data file
    // The names the messages give the CSV and the data file, as typed on the
    // command line; none: their paths.
    const char* csvShown = nullptr;
    const char* intoShown = nullptr;
    std::string encoding;   // the input's character set as typed; empty: UTF-8
    char delimiter = ',';   // ',', ';' or '\t'
    bool keepBytes = false; // texts as the bytes given, with no text check
    bool dryRun = false;    // check and count, write nothing
    bool replace = false;   // the data file becomes exactly the CSV's records
};

// Reads the CSV, checks every row, and then appends its records to the data
// file or replaces the file's records with them: all of them or none.
int importRecords(const KindColumns& kind, const ImportSettings& settings);

// Reports the records and problems of each kind's data file that exists.
int checkFiles(std::span<const KindColumns> kinds);

// ---- report ----

enum class ListFormat : std::uint8_t { Table, Csv, Json };

// Writes one row per code of the three data files in the current folder:
// the first personnel record's texts, the pay and the loans summed, and notes.
int reportCodes(ListFormat format, int outputFd = 1);

// ---- find ----

// Writes every record of the kinds' data files (in the order given) in which
// a text field holds `text` by the store's match (holdsFolded): status 0
// when one was found, 1 when none was, 2 when a file could not be read.
int findRecords(std::string_view text, std::span<const KindColumns> kinds, ListFormat format);

// ---- scrub ----

// Makes the data file at `path` anew with every byte behind each text's zero
// byte set to zero. The messages name it `shown`, or else `path`.
int scrubRecords(const KindColumns& kind, const char* path, const char* shown = nullptr);

// ---- the journal ----

struct JournalEntry;

// Whether `path` is the kind's data file of the current folder, the one the
// folder's journal covers (the file itself need not exist).
bool isFolderDataFile(RecordKind kind, const char* path);

// A rebuild of a data file (rebuildDataFile), journalled when it is one of
// the current folder's three: the journal locked first, an `outside` line
// when the file changed unsigned, and the action's line with `records`
// (whole records after), `before_records` and what `complete` adds, before
// the locks go.
struct JournalledRebuild {
    AppendOutcome outcome;
    bool journalled = false;
    bool refused = false;     // the journal could not be had: nothing was done, and it was told
    std::string journalError; // the journal could not take the lines
};
JournalledRebuild rebuildJournalled(RecordKind kind, const char* path, std::span<const unsigned char> added,
                                    RebuildPlan plan, const std::string& action,
                                    const std::function<void(JournalEntry&)>& complete = {});
// After a rebuild that was written: tells "journal: can't write
// journal.log: REASON" when its lines could not be; true when it told so.
bool toldJournalUnwritable(const JournalledRebuild& rebuild);

// Lists the journal of the current folder, filtered.
struct JournalFilter {
    bool json = false;
    std::string kind, who, code, since;
};
int listJournal(const JournalFilter& filter);
// Checks the chain and the data files against it.
int verifyJournalCommand();
