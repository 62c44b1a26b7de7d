// The journal "journal.log" in the folder of the data files: one JSON line
// for each change that personnel-data or personnel-web makes to the three
// data files, and for each login, logout and account change, each line
// sealed by the SHA-256 of its bytes and holding the hash of the line
// before it. The console program writes none; its changes show as
// `outside` lines, written when a data file's state is not the one the last
// line holds for it.
//
// A journalled change, for every program:
//   1. openJournal: the journal locked (made when missing), a torn last
//      line cut back to its last LF, the last line read;
//   2. the caller takes temp.dat, when it needs it, and the data file's lock;
//   3. noteOutside: an `outside` line, synced, when the data file's state
//      differs from the last line's;
//   4. the caller writes and syncs the data (and the folder after a rename);
//   5-6. appendEntry: the data file's state looked at anew, the action's
//      line appended and synced;
//   7. closeJournal, then the change is reported.
// A login, logout or account line is openJournal, appendEntry, closeJournal.
//
// Lock order: the journal, then temp.dat, then the data file. The journal's
// lock is taken with lockExclusive, so a thread's LockDeadline (posix.h)
// bounds the wait; past it the journal is Busy.
//
// Errors are values: a failed call leaves `error` set (the REASON of
// "can't write journal.log: REASON") and the journal unusable; nothing here
// prints or ends the program.
#pragma once

#include "records/records.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

inline constexpr const char* journalFileName = "journal.log";

// A data file's state as a line records it.
struct FileState {
    std::uint64_t size = 0;
    std::uint64_t inode = 0;
    std::uint64_t mtimeNs = 0;
    std::uint64_t ctimeNs = 0;
    bool operator==(const FileState&) const = default;
};
// By kind, in RecordKind's order; nullopt: no such file.
using FilesState = std::array<std::optional<FileState>, 3>;

// What a line says beyond its seq, time, files, prev and hash. Members that
// are empty (strings) or nullopt are absent from the line.
struct JournalEntry {
    std::string who;
    std::string program; // "personnel-web" or "personnel-data"
    std::string address;
    std::string action; // enter, change, delete, import, replace, scrub, outside, login, ...
    std::optional<RecordKind> kind;
    std::optional<std::uint64_t> record; // from 1
    std::optional<std::int64_t> code;
    std::string before; // the record as export's JSON object, `{...}`
    std::string after;
    std::optional<std::uint64_t> records;
    std::optional<std::uint64_t> beforeRecords;
    std::optional<std::uint64_t> bytes;
    std::string name;   // account
    std::string change; // add, passwd, "role ROLE", remove
};

struct Journal {
    int fd = -1;
    std::string folder; // of the data files
    std::string path;   // FOLDER/journal.log
    bool busy = false;  // its lock was held past the thread's deadline
    std::string error;  // why it cannot be written; empty while it can
    std::uint64_t lastSeq = 0;
    std::string lastHash; // 64 zeros before the first line
    FilesState files;     // as the last line holds them
};

// Step 1. `create`: a missing journal is made (mode 0600 with hoghughi.dat's
// group read and write bits, in its group); otherwise a missing one leaves
// the journal unusable with an empty `error`. False when it cannot be used.
bool openJournal(Journal& journal, const std::string& folder, bool create = true);
// Step 3: an `outside` line, synced, when the kind's data file is not as the
// last line holds it. `createdHere`: the caller made the file empty just
// now, and it counts as missing. False when the line could not be written.
bool noteOutside(Journal& journal, RecordKind kind, bool createdHere = false);
// Steps 5 and 6: the entry's kind (if any) looked at anew, the line
// appended with one write and synced.
bool appendEntry(Journal& journal, const JournalEntry& entry);
// Step 7: unlocks and closes.
void closeJournal(Journal& journal);

// The state of the file at `path` now; nullopt when there is none.
std::optional<FileState> fileStateOf(const char* path);
// The data file's path of a kind in the folder.
std::string dataPathIn(const std::string& folder, RecordKind kind);

// The user name of the running uid, or its number when it has none.
std::string runningUserName();

// ---- reading ----

// One line's top-level members: each key and its value's raw JSON text.
struct JournalMember {
    std::string_view key;
    std::string_view value;
};
// Splits a line (without its LF) into its members; false when it is not
// one JSON object of members.
bool parseJournalLine(std::string_view line, std::vector<JournalMember>& members);
// The raw value of `key`, or nullopt.
std::optional<std::string_view> memberValue(const std::vector<JournalMember>& members, std::string_view key);
// A JSON string's text, its escapes undone; nullopt when it is no string.
std::optional<std::string> jsonString(std::string_view value);
// A JSON object's members, as for a line.
bool parseJsonObject(std::string_view object, std::vector<JournalMember>& members);

// A member's value as a listing shows it: a string's text, and anything
// else as it stands, by the "?" rule (shownText); null and a missing member
// as nothing.
std::string shownValue(std::optional<std::string_view> value);

// One field of a change's records: its name (as the line spells it), its
// raw values before and after (nullopt where that side has no record or no
// such field), and whether the two differ.
struct FieldChange {
    std::string_view name;
    std::optional<std::string_view> before;
    std::optional<std::string_view> after;
    bool differs = false;
};
// The fields of a line's `before` and `after` objects, in the after's order
// (the before's when there is no after); the views are into the line.
std::vector<FieldChange> fieldChanges(std::optional<std::string_view> before,
                                      std::optional<std::string_view> after);

// The hash a line must have: SHA-256, lower-case hex, of its bytes up to
// the last `,"hash":"` followed by `}`. nullopt when it has no such member.
std::optional<std::string> lineHash(std::string_view line);

// The journal's lines as they stand, each without its LF; `torn` when the
// last one had no LF (it is left out). False, with errno's text in
// `error`, when it cannot be read; `missing` when there is none.
struct JournalLines {
    std::vector<std::string> lines;
    bool torn = false;
    bool missing = false;
    std::string error;
};
JournalLines readJournal(const std::string& folder);

// What verify finds: the lines it prints, status 0 or 1.
struct Verdicts {
    std::vector<std::string> lines;
    int status = 0;
};
Verdicts verifyJournal(const std::string& folder);
