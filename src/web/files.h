// The data files as the pages use them: counts, pages of records read at
// their place, searches, and the three writes (append, change in place,
// delete through the work file) with data entry's, change's and delete's
// locks and checks. Every function opens and closes its own files, with
// buffers of its own: calls may run in several threads at once.
//
// A write never waits long for a lock that another program holds: it waits
// for the lock wait at most (setLockWait), and only while fewer requests
// than the limit wait at once, so that the server's other workers stay free
// for the pages that only read. Beyond either it is Write::Busy, and
// nothing is written.
#pragma once

#include "records/records.h"
#include "web/texts.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

struct StoredRecord {
    std::size_t number = 0; // in file order, from 1
    std::array<unsigned char, largestRecord> bytes{};
    std::size_t size = 0;
    std::span<const unsigned char> view() const { return {bytes.data(), size}; }
};

// The largest number a record of this kind can have: the one whose record
// ends at the largest offset a file can have (the largest off_t). A larger
// number names no record of any file, and its offset cannot be worked out.
std::size_t largestRecordNumber(RecordKind kind);

// Each call that can fail below takes an optional `error`, which gets the
// store's FileError (the failing call and its errno or reason) when it does.

// The file's whole records; 0 for a missing file. nullopt when it exists but
// cannot be read (the error says why).
std::optional<std::size_t> recordCount(RecordKind kind, FileError* error = nullptr);
// What the first page says of a data file that recordCount could not read:
// "can't read the file", with the reason when the name is a symbolic link
// the store does not follow, which the one who runs the folder can mend.
std::string unreadableText(const FileError& error);
// The records with numbers first..first+count-1 that the file holds, read
// from their place: a page never reads the records before it. A `first` of
// 0 or past largestRecordNumber reads none. `total`, when given, gets the
// file's whole records from the same open, as recordCount tells them.
bool readRecords(RecordKind kind, std::size_t first, std::size_t count, std::vector<StoredRecord>& out,
                 FileError* error = nullptr, std::size_t* total = nullptr);
// The records whose code is `code` (when given) and one of whose texts
// holds `text` (when given; by the store's match, holdsFolded, over each
// text up to its zero byte): `total` gets how many match
// in the whole file, and `out` the matches after the first `skip`, at most
// `count` of them. The others are counted and not kept, so that a search's
// memory is its page's, however many records match.
bool findRecords(RecordKind kind, std::optional<std::int32_t> code, std::optional<std::string> text,
                 std::size_t skip, std::size_t count, std::vector<StoredRecord>& out, std::size_t& total,
                 FileError* error = nullptr);
// Walks the records whose code is `code` (every record when none is
// given) in file order, from one open, and hands each to `visit`, which
// tells whether to go on: the caller keeps what it needs of them (a page's
// rows, a sum, a few codes), so that a walk's memory is one record's.
bool eachRecord(RecordKind kind, std::optional<std::int32_t> code,
                const std::function<bool(const StoredRecord& record)>& visit, FileError* error = nullptr);

// The lower-case hex SHA-256 of a record's bytes.
std::string fingerprint(std::span<const unsigned char> record);

enum class Write : std::uint8_t {
    Done,
    Changed, // the record no longer holds the bytes the form was made from
    Gone,    // there is no record with that number any more
    Refused, // the file system or a lock refused; nothing was written
    Busy     // another program held a lock past the lock wait, or too many waited; nothing was written
};

// The longest a write waits for a lock, from its start, and the number of
// the server's workers, of which at most half (and at least one) wait for
// a lock at once; set once at start-up, before the first request. Until
// then 2 seconds and 8 workers.
inline constexpr std::chrono::milliseconds defaultLockWait{2000};
void setLockWait(std::chrono::milliseconds wait, std::size_t workers);

// How the lock wait was given, in seconds ("2", "0.5"), for the log.
std::string lockWaitText();

// Who asks for a write, for its line in the journal, and what became of
// that line. Every write is journalled in the folder's journal.log (made
// when missing): the journal is locked first, under the lock wait, then the
// work file and the data file; a change nobody signed is noted before the
// write, and the write's line follows it under the data file's lock.
struct Signature {
    std::string who;     // the account, or "token"
    std::string address; // the client's
    // Why the journal could not be written (the REASON of "can't write
    // journal.log: REASON"): with Refused nothing was written; with Done
    // the write is made and its line is not.
    std::string journalError;
};

// A line that changes no data file (a login, a failed login, a logout),
// under the journal's lock alone, within the lock wait: the REASON when it
// could not be written, empty when it was.
std::string journalAccess(std::string_view action, const Signature& by);

Write appendRecord(RecordKind kind, std::span<const unsigned char> record, FileError* error = nullptr,
                   Signature* signature = nullptr);
// Reads record `number`; `apply` checks the form against it and, when the
// form is good, changes the copy it is given: before any lock is waited
// for, so that a bad form is told at once (and again for each time the
// write is made: once more after a moment's wait). The copy is written
// over the record only if the record still holds the bytes of
// `fingerprint`, under change's lock, by the same check as change's
// rewrite. `current` gets the record as it is when the answer is not Done.
// A number of 0 or past largestRecordNumber is Gone, and nothing is read.
enum class Applied : std::uint8_t { Good, Bad };
Write changeRecord(RecordKind kind, std::size_t number, std::string_view fingerprint,
                   const std::function<Applied(std::span<unsigned char> record)>& apply,
                   StoredRecord& current, bool& formBad, FileError* error = nullptr,
                   Signature* signature = nullptr);
// Removes record `number` through the work file, with delete's locks, only
// if it still holds the bytes of `fingerprint`.
Write deleteRecord(RecordKind kind, std::size_t number, std::string_view fingerprint,
                   FileError* error = nullptr, Signature* signature = nullptr);
// Removes, in one pass through the work file with delete's locks, each
// record of `code` whose fingerprint is among `fingerprints`, each of them
// used once (so that two equal records both go when both were confirmed):
// those used are taken out of `fingerprints` when the pass is Done. A
// record of the code whose fingerprint is not there (changed or added
// since the page was made) stays. `deleted` gets the numbers the dropped
// records had before the pass, `kept` the numbers the records of the code
// that stay have after it. Each dropped record has its journal line, all
// written after the replacement; a file with no such record is Done with
// nothing written. The call takes its locks and lets them go before it
// returns.
Write deleteByCode(RecordKind kind, std::int32_t code, std::vector<std::string>& fingerprints,
                   std::vector<std::size_t>& deleted, std::vector<std::size_t>& kept,
                   FileError* error = nullptr, Signature* signature = nullptr);

// A store error in words: the failing call as the server names it ("write",
// "rename", "open"), and its reason ("No space left on device", "it is a
// symbolic link owned by another user"). `otherwise` names the call when
// the error names none. callText is the call's text in the table, for the
// pages in either language; callWords its English, for the log.
Text callText(const FileError& error, FileCall otherwise);
std::string_view callWords(const FileError& error, FileCall otherwise);
std::string errorReason(const FileError& error);
// The two as the log gives them: "write: No space left on device".
std::string failureReason(const FileError& error, FileCall otherwise);
// Looks at the kind's data file again to tell why it could not be read,
// when the call that failed kept no error of its own (an export, the
// report): the open's error, or an input/output error of a read when the
// file opens.
FileError readError(RecordKind kind);
