// The pages' reads and writes of the data files, through the record store.

#include "web/files.h"

#include "data/formats.h"
#include "data/journal.h"
#include "records/text.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>
#include <openssl/evp.h>

namespace {

std::size_t recordSize(RecordKind kind) { return kindStore(kind).recordSize; }

void keep(FileError* error, const FileError& what) {
    if (error) *error = what;
}

// Copies the bytes out of the caller's read buffer, which the next readRecord overwrites. They
// must fit in r.bytes.
StoredRecord stored(std::size_t number, std::span<const unsigned char> bytes) {
    StoredRecord r;
    r.number = number;
    r.size = bytes.size();
    std::copy(bytes.begin(), bytes.end(), r.bytes.begin());
    return r;
}

} // namespace

std::size_t largestRecordNumber(RecordKind kind) {
    return static_cast<std::size_t>(std::numeric_limits<off_t>::max()) / recordSize(kind);
}

// An absent file counts as 0 records and is no error. Any other failed open gives nullopt, with
// the reason in `error` when the caller passed one.
std::optional<std::size_t> recordCount(RecordKind kind, FileError* error) {
    RecordFile file = openForReading(kind);
    if (!file.usable()) {
        if (file.absent()) return 0;
        if (error) *error = file.error();
        return std::nullopt;
    }
    off_t length = file.length();
    (void)closeFile(file); // only read: nothing to sync
    // The division drops a part-record at the end: 250 bytes of 100-byte records count as 2. A
    // length that could not be had counts as 0.
    return length < 0 ? 0 : static_cast<std::size_t>(length) / recordSize(kind);
}

std::string unreadableText(const FileError& error) {
    std::string text(englishWords(Text::CantReadFile));
    if (error.problem == FileProblem::ForeignLink || error.problem == FileProblem::LinkToLink)
        text += std::string(": ") + linkReason(error.problem);
    return text;
}

bool readRecords(RecordKind kind, std::size_t first, std::size_t count, std::vector<StoredRecord>& out,
                 FileError* error, std::size_t* total) {
    if (total) *total = 0;
    if (first == 0 || first > largestRecordNumber(kind)) return true;
    RecordFile file = openForReading(kind);
    if (!file.usable()) {
        if (!file.absent()) keep(error, file.error());
        return file.absent();
    }
    if (total) {
        off_t length = file.length();
        *total = length < 0 ? 0 : static_cast<std::size_t>(length) / recordSize(kind);
    }
    // The page's records in reads of a few at their place: a page never
    // reads the records around it.
    constexpr std::size_t perRead = 64;
    std::size_t size = recordSize(kind);
    std::vector<unsigned char> bytes(std::min(count, perRead) * size);
    bool ok = true;
    for (std::size_t n = first; ok && n < first + count;) {
        std::size_t wanted = std::min(first + count - n, perRead), got = 0;
        ok = readRecordsAt(file, n - 1, {bytes.data(), wanted * size}, got);
        for (std::size_t i = 0; ok && i < got; ++i, ++n)
            out.push_back(stored(n, {bytes.data() + i * size, size}));
        if (got < wanted) break; // the end of the file
    }
    if (!ok) keep(error, file.error());
    (void)closeFile(file);
    return ok;
}

namespace {

// Reads the kind's file once, from one open, handing each whole record of
// the code (of any code without one) and its number to `visit` until it
// says to stop. False when the file exists but cannot be read to its end.
template <class Visit>
bool scanRecords(RecordKind kind, std::optional<std::int32_t> code, Visit visit, FileError* error) {
    RecordFile file = openForReading(kind);
    if (!file.usable()) {
        if (!file.absent()) keep(error, file.error());
        return file.absent();
    }
    std::array<unsigned char, largestRecord> buffer{};
    RecordBytes bytes{buffer.data(), recordSize(kind)};
    for (std::size_t n = 1; readRecord(file, bytes); ++n) {
        if (code && recordCode(bytes) != *code) continue;
        if (!visit(n, bytes)) break;
    }
    bool ok = !file.readFailed();
    if (!ok) keep(error, file.error());
    (void)closeFile(file);
    return ok;
}

} // namespace

bool findRecords(RecordKind kind, std::optional<std::int32_t> code, std::optional<std::string> text,
                 std::size_t skip, std::size_t count, std::vector<StoredRecord>& out, std::size_t& total,
                 FileError* error) {
    total = 0;
    // The text is folded once for the whole scan.
    std::optional<std::string> folded;
    if (text) folded = foldedText(*text);
    return scanRecords(
        kind, code,
        [&](std::size_t n, RecordBytes bytes) {
            if (folded && !recordHoldsFolded(bytes, recordFields(kind), *folded)) return true;
            if (total++ >= skip && total - skip <= count) out.push_back(stored(n, bytes));
            return true;
        },
        error);
}

bool eachRecord(RecordKind kind, std::optional<std::int32_t> code,
                const std::function<bool(const StoredRecord& record)>& visit, FileError* error) {
    return scanRecords(
        kind, code, [&](std::size_t n, RecordBytes bytes) { return visit(stored(n, bytes)); }, error);
}

// SHA-256 over all the record's bytes, including those the page does not show, as 64 hex digits. A
// byte 0x3c becomes "3c", high half first.
std::string fingerprint(std::span<const unsigned char> record) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(record.data(), record.size(), digest, &length, EVP_sha256(), nullptr);
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 15];
    }
    return out;
}

// ---- the writes' waits for locks ---------------------------------------------------------

namespace {

using Clock = LockDeadline::Clock;

// How long a write may wait for its locks, and how many requests may wait
// at once for a lock that another program holds: set at start-up, read by
// every write.
std::atomic<std::int64_t> lockWaitMilliseconds{defaultLockWait.count()};
std::atomic<std::size_t> waitingLimit{4};
std::atomic<std::size_t> waiting{0};

// What a write may wait for a lock before it counts as waiting: another
// program's single write, or its delete of a small file with the syncs
// that end it, is over by then.
constexpr std::chrono::milliseconds moment{100};

// A place among the requests that wait for a lock, held to the end of the
// write once taken; there is none when every place is taken.
class WaitingPlace {
  public:
    WaitingPlace() noexcept = default;
    ~WaitingPlace() {
        if (taken_) waiting.fetch_sub(1);
    }
    WaitingPlace(const WaitingPlace&) = delete;
    WaitingPlace& operator=(const WaitingPlace&) = delete;
    bool taken() const noexcept { return taken_; }
    // False when every place is taken; true at once for a write in a place.
    bool take() noexcept {
        std::size_t now = waiting.load();
        while (!taken_) {
            if (now >= waitingLimit.load()) return false;
            taken_ = waiting.compare_exchange_weak(now, now + 1);
        }
        return true;
    }

  private:
    bool taken_ = false;
};

// This server's writes to one file take turns, so that they never wait in
// flock for one another (where each would see the lock free only at its
// next try, after a pause): only a write that has the turn waits for the
// flock lock, and then only while another program holds it. A write
// waiting for its turn behind one that is writing does not count as
// waiting; behind one that waits in a place for another program's lock it
// waits for that lock too, and needs a place of its own. A delete takes the
// work file's turn, then its data file's, in the store's lock order.
struct Turn {
    std::mutex mutex;
    std::condition_variable changed; // let go, or its holder took a place
    bool taken = false;
    bool holderWaits = false; // its holder is in a place
};

Turn journalTurn;
Turn workFileTurn;
std::array<Turn, 3> dataFileTurns; // by RecordKind

// A write's wait for its locks: its turns once taken, and its place once
// it counts as waiting; until `end`, the end of the lock wait.
struct LockWait {
    Clock::time_point end;
    Clock::time_point soon; // the end of the moment, from when the turns were had
    WaitingPlace place;
    std::array<Turn*, 3> turns{}; // the journal's, the work file's (a delete's), the data file's
    std::array<bool, 3> held{};
    LockWait() = default;
    LockWait(const LockWait&) = delete;
    LockWait& operator=(const LockWait&) = delete;
    ~LockWait() {
        for (std::size_t i = 0; i < turns.size(); ++i) {
            if (!held[i]) continue;
            std::lock_guard lock(turns[i]->mutex);
            turns[i]->taken = turns[i]->holderWaits = false;
            turns[i]->changed.notify_all();
        }
    }
};

// The write counts as waiting from now on: false when every place is taken.
// The writes waiting for its turns then count as waiting too.
bool takePlace(LockWait& wait) {
    if (!wait.place.take()) return false;
    for (std::size_t i = 0; i < wait.turns.size(); ++i) {
        if (!wait.held[i]) continue;
        std::lock_guard lock(wait.turns[i]->mutex);
        wait.turns[i]->holderWaits = true;
        wait.turns[i]->changed.notify_all();
    }
    return true;
}

bool takeTurn(Turn& turn, LockWait& wait) {
    std::unique_lock lock(turn.mutex);
    while (turn.taken) {
        if (turn.holderWaits && !wait.place.taken()) {
            lock.unlock(); // a turn's mutex is never held while another one is taken
            if (!takePlace(wait)) return false;
            lock.lock();
            continue;
        }
        if (turn.changed.wait_until(lock, wait.end) == std::cv_status::timeout && turn.taken) return false;
    }
    turn.taken = true;
    turn.holderWaits = wait.place.taken();
    return true;
}

// Takes the write's turns, right before its first lock (and after what it
// checks without one). False when the write is busy.
bool takeTurns(LockWait& wait) {
    for (std::size_t i = 0; i < wait.turns.size(); ++i) {
        if (!wait.turns[i] || wait.held[i]) continue;
        if (!takeTurn(*wait.turns[i], wait)) return false;
        wait.held[i] = true;
        wait.soon = std::min(Clock::now() + moment, wait.end);
    }
    return true;
}

// The deadline of the store's lock calls: a moment for a write not yet in
// a place, the end of the lock wait for one in a place.
Clock::time_point lockDeadlineOf(const LockWait& wait) { return wait.place.taken() ? wait.end : wait.soon; }

bool busy(const FileError& error) { return error.problem == FileProblem::Busy; }

// Makes a write that may wait for a lock, within the lock wait from its
// start. When a lock is still held at the end of the moment, the write
// takes a place among the requests that wait and is made once more, or is
// Busy at once when every place is taken. A write that was Busy wrote
// nothing, so it is made again whole.
template <class Call> Write withinLockWait(Turn* workFile, Turn* dataFile, Call call) {
    LockWait wait;
    wait.end = Clock::now() + std::chrono::milliseconds(lockWaitMilliseconds.load());
    wait.turns = {&journalTurn, workFile, dataFile};
    Write outcome = call(wait);
    if (outcome != Write::Busy || wait.place.taken() || !takePlace(wait)) return outcome;
    return call(wait);
}

// The journal of a write, held from the write's first lock to its end.
struct WriteJournal {
    Journal journal;
    Signature* signature;
    WriteJournal(const WriteJournal&) = delete;
    WriteJournal& operator=(const WriteJournal&) = delete;
    explicit WriteJournal(Signature* s) : signature(s) {
        if (signature) signature->journalError.clear(); // from a try that was busy
    }
    ~WriteJournal() {
        closeJournal(journal);
        if (signature && !journal.busy) signature->journalError = journal.error;
    }
};

// Locks the journal under the write's deadline: Done when it is had, Busy
// when its lock was held past the deadline, Refused (the signature tells
// why) when it cannot be opened or locked.
Write takeJournal(WriteJournal& held) {
    if (openJournal(held.journal, ".")) return Write::Done;
    return held.journal.busy ? Write::Busy : Write::Refused;
}

// Under the data file's lock, before the write: a change nobody signed is
// noted. A data file the write made just now, empty, counts as missing.
void noteUnsigned(WriteJournal& held, RecordKind kind) {
    std::optional<FileState> now = fileStateOf(kindStore(kind).fileName);
    bool fresh = now && now->size == 0 && !held.journal.files[static_cast<std::size_t>(kind)];
    (void)noteOutside(held.journal, kind, fresh);
}

// The write's line, once the data is written and synced.
void noteWrite(WriteJournal& held, const char* action, RecordKind kind, std::size_t number,
               std::span<const unsigned char> before, std::span<const unsigned char> after) {
    JournalEntry entry;
    entry.who = held.signature ? held.signature->who : std::string();
    entry.program = "personnel-web";
    entry.address = held.signature ? held.signature->address : std::string();
    entry.action = action;
    entry.kind = kind;
    entry.record = number;
    entry.code = recordCode(after.empty() ? before : after);
    if (!before.empty()) entry.before = jsonRecordObject(kind, before);
    if (!after.empty()) entry.after = jsonRecordObject(kind, after);
    (void)appendEntry(held.journal, entry);
}

Write appendOnce(RecordKind kind, std::span<const unsigned char> record, LockWait& wait, FileError* error,
                 Signature* signature) {
    if (!takeTurns(wait)) return Write::Busy;
    LockDeadline deadline(lockDeadlineOf(wait));
    WriteJournal journal(signature);
    if (Write taken = takeJournal(journal); taken != Write::Done) return taken;
    RecordFile file = openForAppend(kind);
    if (!file.usable()) {
        if (busy(file.error())) return Write::Busy;
        keep(error, file.error());
        return Write::Refused;
    }
    std::array<unsigned char, largestRecord> buffer{};
    std::copy(record.begin(), record.end(), buffer.begin());
    UnderLock steps;
    steps.locked = [&] { noteUnsigned(journal, kind); };
    steps.written = [&] {
        // The record just appended is the file's last whole one.
        std::optional<FileState> now = fileStateOf(kindStore(kind).fileName);
        std::size_t number = now ? now->size / recordSize(kind) : 0;
        noteWrite(journal, "enter", kind, number, {}, record);
    };
    bool written = writeRecord(file, {buffer.data(), record.size()}, steps);
    FileError why = file.error();
    bool closed = closeFile(file);
    if (!written && busy(why)) return Write::Busy;
    if (written && closed) return Write::Done;
    keep(error, written ? file.error() : why);
    return Write::Refused;
}

Write changeOnce(RecordKind kind, std::size_t number, std::string_view expected,
                 const std::function<Applied(std::span<unsigned char> record)>& apply, StoredRecord& current,
                 bool& formBad, LockWait& wait, FileError* error, Signature* signature) {
    formBad = false;
    RecordFile file = openForUpdate(kind);
    if (!file.usable()) {
        if (file.absent()) return Write::Gone;
        keep(error, file.error());
        return Write::Refused;
    }
    std::array<unsigned char, largestRecord> buffer{};
    RecordBytes bytes{buffer.data(), recordSize(kind)};
    if (!seekRecord(file, number - 1) || !readRecord(file, bytes)) {
        (void)closeFile(file);
        return Write::Gone;
    }
    current = stored(number, bytes);
    // The form is checked before any lock is waited for: a bad field is
    // told at once, whoever holds the file.
    if (apply(bytes) == Applied::Bad) {
        formBad = true;
        (void)closeFile(file);
        return Write::Changed;
    }
    if (fingerprint(current.view()) != expected) {
        (void)closeFile(file);
        return Write::Changed;
    }
    if (!takeTurns(wait)) {
        (void)closeFile(file);
        return Write::Busy;
    }
    LockDeadline deadline(lockDeadlineOf(wait));
    WriteJournal journal(signature);
    if (Write taken = takeJournal(journal); taken != Write::Done) {
        (void)closeFile(file);
        return taken;
    }
    UnderLock steps;
    steps.locked = [&] { noteUnsigned(journal, kind); };
    steps.written = [&] { noteWrite(journal, "change", kind, number, current.view(), bytes); };
    // The rewrite itself checks, under the lock, that the file still holds
    // the record as it was read.
    bool rewritten = rewriteLastRead(file, bytes, steps);
    FileError why = file.error();
    bool closed = closeFile(file);
    if (rewritten) {
        if (closed) return Write::Done;
        keep(error, file.error());
        return Write::Refused;
    }
    if (busy(why)) return Write::Busy;
    if (why.problem == FileProblem::RecordChanged || why.problem == FileProblem::Replaced) {
        // Show the record as it is now, if there still is one.
        std::vector<StoredRecord> now;
        if (readRecords(kind, number, 1, now) && !now.empty()) {
            current = now.front();
            return Write::Changed;
        }
        return Write::Gone;
    }
    keep(error, why);
    return Write::Refused;
}

// A delete through the work file, under the write's turns and the
// journal: `choose` picks the records, and `lines` writes their journal
// lines after the replacement, under the locks still. Done when the
// store's delete ran (`deleted` tells how it ended); Busy or Refused when
// it could not start.
Write journalledDelete(RecordKind kind, const std::function<Verdict(std::span<const unsigned char>)>& choose,
                       const std::function<void(WriteJournal&)>& lines, LockWait& wait, Signature* signature,
                       DeleteOutcome& deleted) {
    if (!takeTurns(wait)) return Write::Busy;
    LockDeadline deadline(lockDeadlineOf(wait));
    WriteJournal journal(signature);
    if (Write taken = takeJournal(journal); taken != Write::Done) return taken;
    std::array<unsigned char, largestRecord> buffer{};
    UnderLock steps;
    steps.locked = [&] { noteUnsigned(journal, kind); };
    steps.written = [&] { lines(journal); };
    deleted = deleteRecords(kind, {buffer.data(), recordSize(kind)}, choose, steps);
    return Write::Done;
}

// A delete whose read failed part-way or that was refused: nothing went.
Write failedDelete(const DeleteOutcome& deleted, FileError* error) {
    if (busy(deleted.error)) return Write::Busy; // another program's lock or work file
    keep(error, deleted.error);
    return Write::Refused;
}

Write deleteOnce(RecordKind kind, std::size_t number, std::string_view expected, LockWait& wait,
                 FileError* error, Signature* signature) {
    std::array<unsigned char, largestRecord> dropped{};
    // Only record `number` goes, and only while it holds the bytes the page
    // was made from; otherwise nothing is written, and the scan need not go on.
    std::size_t n = 0;
    DeleteOutcome deleted;
    Write ran = journalledDelete(
        kind,
        [&](std::span<const unsigned char> record) {
            if (++n != number) return Verdict::Keep;
            if (fingerprint(record) != expected) return Verdict::Stop;
            std::copy(record.begin(), record.end(), dropped.begin());
            return Verdict::Drop;
        },
        [&](WriteJournal& journal) {
            noteWrite(journal, "delete", kind, number, {dropped.data(), recordSize(kind)}, {});
        },
        wait, signature, deleted);
    if (ran != Write::Done) return ran;
    switch (deleted.end) {
    case DeleteOutcome::End::Deleted: return Write::Done;
    case DeleteOutcome::End::Stopped: return Write::Changed;
    case DeleteOutcome::End::NoneDropped: // no such record, nor a file that can be opened to hold one
    case DeleteOutcome::End::CannotOpen: return Write::Gone;
    case DeleteOutcome::End::ReadFailed:
    case DeleteOutcome::End::Refused: break;
    }
    return failedDelete(deleted, error);
}

Write deleteByCodeOnce(RecordKind kind, std::int32_t code, std::vector<std::string>& fingerprints,
                       std::vector<std::size_t>& deleted, std::vector<std::size_t>& kept, LockWait& wait,
                       FileError* error, Signature* signature) {
    // Each try starts from the fingerprints as they came: a try that was
    // busy dropped nothing.
    std::vector<std::string> unused = fingerprints;
    std::vector<StoredRecord> dropped;
    deleted.clear();
    kept.clear();
    std::size_t n = 0, staying = 0;
    DeleteOutcome outcome;
    Write ran = journalledDelete(
        kind,
        [&](std::span<const unsigned char> record) {
            ++n;
            if (recordCode(record) == code) {
                auto at = std::find(unused.begin(), unused.end(), fingerprint(record));
                if (at != unused.end()) {
                    unused.erase(at);
                    dropped.push_back(stored(n, record));
                    return Verdict::Drop;
                }
                kept.push_back(staying + 1);
            }
            ++staying;
            return Verdict::Keep;
        },
        [&](WriteJournal& journal) {
            // Every line holds the files as the replacement left them.
            for (const StoredRecord& r : dropped) noteWrite(journal, "delete", kind, r.number, r.view(), {});
        },
        wait, signature, outcome);
    if (ran != Write::Done) return ran;
    switch (outcome.end) {
    case DeleteOutcome::End::Deleted:
    case DeleteOutcome::End::NoneDropped: // nothing confirmed is there, or no file
        for (const StoredRecord& r : dropped) deleted.push_back(r.number);
        fingerprints = std::move(unused);
        return Write::Done;
    case DeleteOutcome::End::CannotOpen: keep(error, outcome.error); return Write::Refused;
    case DeleteOutcome::End::Stopped: // never asked for
    case DeleteOutcome::End::ReadFailed:
    case DeleteOutcome::End::Refused: break;
    }
    kept.clear();
    return failedDelete(outcome, error);
}

} // namespace

std::string journalAccess(std::string_view action, const Signature& by) {
    std::string reason;
    Write outcome = withinLockWait(nullptr, nullptr, [&](LockWait& wait) {
        if (!takeTurns(wait)) return Write::Busy;
        LockDeadline deadline(lockDeadlineOf(wait));
        Journal journal;
        if (!openJournal(journal, ".")) {
            reason = journal.error;
            return journal.busy ? Write::Busy : Write::Refused;
        }
        JournalEntry entry;
        entry.who = by.who;
        entry.program = "personnel-web";
        entry.address = by.address;
        entry.action = action;
        (void)appendEntry(journal, entry);
        closeJournal(journal);
        reason = journal.error;
        return Write::Done;
    });
    return outcome == Write::Busy ? "its lock is busy" : reason;
}

void setLockWait(std::chrono::milliseconds wait, std::size_t workers) {
    lockWaitMilliseconds = wait.count();
    waitingLimit = std::max<std::size_t>(1, workers / 2);
}

std::string lockWaitText() {
    std::string text = std::to_string(lockWaitMilliseconds.load() / 1000);
    std::int64_t rest = lockWaitMilliseconds.load() % 1000;
    if (rest == 0) return text;
    char fraction[8];
    std::snprintf(fraction, sizeof fraction, ".%03lld", static_cast<long long>(rest));
    std::string f = fraction;
    while (f.back() == '0') f.pop_back();
    return text + f;
}

Write appendRecord(RecordKind kind, std::span<const unsigned char> record, FileError* error,
                   Signature* signature) {
    return withinLockWait(nullptr, &dataFileTurns[static_cast<std::size_t>(kind)],
                          [&](LockWait& wait) { return appendOnce(kind, record, wait, error, signature); });
}

Write changeRecord(RecordKind kind, std::size_t number, std::string_view expected,
                   const std::function<Applied(std::span<unsigned char> record)>& apply,
                   StoredRecord& current, bool& formBad, FileError* error, Signature* signature) {
    formBad = false;
    if (number == 0 || number > largestRecordNumber(kind)) return Write::Gone;
    return withinLockWait(nullptr, &dataFileTurns[static_cast<std::size_t>(kind)], [&](LockWait& wait) {
        return changeOnce(kind, number, expected, apply, current, formBad, wait, error, signature);
    });
}

Write deleteRecord(RecordKind kind, std::size_t number, std::string_view expected, FileError* error,
                   Signature* signature) {
    return withinLockWait(&workFileTurn, &dataFileTurns[static_cast<std::size_t>(kind)], [&](LockWait& wait) {
        return deleteOnce(kind, number, expected, wait, error, signature);
    });
}

Write deleteByCode(RecordKind kind, std::int32_t code, std::vector<std::string>& fingerprints,
                   std::vector<std::size_t>& deleted, std::vector<std::size_t>& kept, FileError* error,
                   Signature* signature) {
    return withinLockWait(&workFileTurn, &dataFileTurns[static_cast<std::size_t>(kind)], [&](LockWait& wait) {
        return deleteByCodeOnce(kind, code, fingerprints, deleted, kept, wait, error, signature);
    });
}

Text callText(const FileError& error, FileCall otherwise) {
    switch (error.call == FileCall::None ? otherwise : error.call) {
    case FileCall::None: break;
    case FileCall::Open: return Text::CallOpen;
    case FileCall::Stat: return Text::CallStat;
    case FileCall::Read: return Text::CallRead;
    case FileCall::Write: return Text::CallWrite;
    case FileCall::Truncate: return Text::CallTruncate;
    case FileCall::Sync: return Text::CallSync;
    case FileCall::Lock: return Text::CallLock;
    case FileCall::Link: return Text::CallLink;
    case FileCall::Rename: return Text::CallRename;
    case FileCall::Unlink: return Text::CallUnlink;
    case FileCall::Owner: return Text::CallOwner;
    case FileCall::Mode: return Text::CallMode;
    case FileCall::Attributes: return Text::CallAttributes;
    case FileCall::Memory: return Text::CallMemory;
    }
    return Text::CallRead;
}

std::string_view callWords(const FileError& error, FileCall otherwise) {
    return englishWords(callText(error, otherwise));
}

std::string errorReason(const FileError& error) {
    switch (error.problem) {
    case FileProblem::None: break;
    case FileProblem::NotRegular: return "it is not a regular file";
    case FileProblem::SymbolicLink: return "it is a symbolic link, which the new file would replace";
    case FileProblem::OtherLinks: return "it has other hard links, which would keep the old records";
    case FileProblem::WorkFileInUse: return std::string(workFileName) + " in its folder is not a work file";
    case FileProblem::Replaced: return "another program replaced it meanwhile";
    case FileProblem::RecordChanged: return "the record changed meanwhile";
    case FileProblem::NotOpen: return std::string(workFileName) + " could not be made";
    case FileProblem::Busy: return "busy after " + lockWaitText() + " s";
    case FileProblem::ForeignLink:
    case FileProblem::LinkToLink: return linkReason(error.problem);
    }
    return std::strerror(error.code != 0 ? error.code : EIO);
}

std::string failureReason(const FileError& error, FileCall otherwise) {
    return std::string(callWords(error, otherwise)) + ": " + errorReason(error);
}

FileError readError(RecordKind kind) {
    FileError error;
    if (recordCount(kind, &error) || !error.failed()) error = {FileCall::Read, EIO, FileProblem::None};
    return error;
}
