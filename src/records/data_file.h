// Data files: the shared record buffers, and a data file opened to append,
// to read or to update, as a RecordFile.
//
// Calling sequence, per operation
//
//   data entry   openForAppend; writeRecord per record; closeFile
//   show list    openForReading; readRecord until false; closeFile
//   search       openForReading; readRecordWithCode until false; closeFile
//   change       openForUpdate; readRecordWithCode until false, with
//                rewriteLastRead after a record that is changed; closeFile
//   delete       with its work file: see work_file.h
//
// The caller closes every file it opened before it hands over; a file that
// never opened may be closed too, and nothing happens. A RecordFile dropped
// without closeFile is closed by its destructor, with its lock, unsynced:
// that is a safety net, not a way to finish a file.
//
// Sharing between instances
//
//   Instances meet through flock locks, never held while an operator types:
//   an append or a rewrite locks the data file for that one write; a delete
//   or an import locks it from lockForReplacing until the replacement. After
//   taking a lock the holder checks that its descriptor still names the file
//   at the path (another instance's delete may have replaced it); a rewrite
//   also checks that the record it replaces still stands there as it was
//   read. On a file system without locks (ENOLCK, EOPNOTSUPP) the work goes
//   on unlocked; any other failure of a lock call counts as a refused write.
//   Under a thread's lock deadline (LockDeadline, posix.h) each of these
//   waits, every retry after a reopen included, ends at the deadline: the
//   call is refused with FileProblem::Busy and writes nothing. Without one
//   a lock is waited for as long as its holder keeps it.
//
// Threads
//
//   Calls on different RecordFiles may run in different threads at once. The
//   record buffers are for the console program only; other programs pass
//   buffers of their own.
//
// Errors
//
//   Nothing here prints or ends the program. A failed open is a RecordFile
//   that is not usable, whose error() tells why (absent() when there is no
//   such file). A read returns false at the end of the file, at a
//   part-record and on a read error (readFailed()). A refused append leaves
//   no part of itself in the file and the file usable, so the next record is
//   tried afresh; a refused rewrite ends the scan. closeFile returns false
//   when the file's bytes may not have reached the disk. A misuse (a write
//   to a file opened for reading) is a programming error: asserted in debug
//   builds, a write that does nothing and returns false in release builds.
//
// States of a RecordFile (State), with the descriptor and the lock
//
//   Unopened  no descriptor: never opened, or the open failed (error() says
//             why). Reads return false, writes do nothing. -> Closed by
//             closeFile.
//   Open      a descriptor; reads deliver records, writes go to the file.
//             The lock is held only inside writeRecord and rewriteLastRead,
//             or from lockForReplacing until the replacement. -> Spent by a
//             read that returns false or a rewrite (or an append that could
//             not be cut back) that is refused; -> Unopened when
//             lockForReplacing finds the file gone; -> Closed by closeFile.
//   Spent     a descriptor, no lock; reads return false, writes do nothing.
//             -> Closed by closeFile.
//   Closed    no descriptor; nothing more is done with it.
//
//   Beside the state: the access fixed at open (Append, Read, Update),
//   whether written bytes await the sync at close, and, for a file this run
//   created, whether its folder still awaits its sync (it is synced with the
//   first record, before that record counts as stored).
#pragma once

#include "records/layouts.h"
#include "records/posix.h"

#include <cerrno>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <sys/types.h>

// The shared record buffers: zero at start, alive for the whole run and
// never cleared. Answers are read straight into them and records go to and
// from the files through them. They are the console program's alone:
// personnel-data and personnel-web never touch them and pass buffers of
// their own, since what the console writes depends on what a buffer still
// holds from the record before (the bytes behind a text's zero byte).
extern PersenelRecord persenelBuffer;
extern HoghughiRecord hoghughiBuffer;
extern VampRecord vampBuffer;

// What belongs to a kind in the store: its data file and its buffer.
struct KindStore {
    const char* fileName;
    std::size_t recordSize;
    RecordBytes buffer;
};

KindStore kindStore(RecordKind kind);

enum class Access : std::uint8_t { Append, Read, Update };

// Frees a file's block buffer.
struct BlockRelease {
    void operator()(unsigned char* block) const noexcept;
};
using Block = std::unique_ptr<unsigned char, BlockRelease>;
// Gives a scan's read-ahead block back to its thread, which keeps one for
// the next scan: a block of this size is mapped and unmapped by the memory
// allocator each time otherwise, which costs a server that reads a page of
// records per request more than the read itself.
struct ReadBlockRelease {
    void operator()(unsigned char* block) const noexcept;
};
using ReadBlock = std::unique_ptr<unsigned char, ReadBlockRelease>;

class RecordFile;

namespace records_detail {

// A RecordFile's parts, for the store's own functions.
struct DataFile {
    enum class State : std::uint8_t { Unopened, Open, Spent, Closed };
    State state = State::Unopened;
    Access access = Access::Read;
    Lock lock = Lock::None;
    bool pendingSync = false;   // bytes written: synced at close
    bool folderPending = false; // created by this run, its folder not yet synced
    bool createdHere = false;   // created by this run (an import removes it again when refused)
    int fd = -1;
    std::string path; // the name it was opened under
    std::size_t recordSize = 0;
    dev_t device = 0; // the file the name held at the open
    ino_t inode = 0;
    off_t position = 0; // offset of the next record a read delivers
    std::size_t lastReadSize = 0;
    // Read-ahead block, had at the first read; its unread bytes are
    // [blockStart, blockEnd), empty whenever the file is not Open, so that a
    // whole record there means a record can be delivered.
    ReadBlock block;
    std::size_t blockStart = 0;
    std::size_t blockEnd = 0;
    FileError error;
};

DataFile& parts(RecordFile& file) noexcept;

// The RecordFile of an open that succeeded or failed.
RecordFile openedFile(Opened opened, Access access, const char* path, std::size_t recordSize);
// Whether the descriptor's file is still the one at the path.
bool namesPath(const DataFile& file) noexcept;
// Closes the descriptor without syncing; its lock goes with it.
void release(DataFile& file) noexcept;
// The folder a path's file lies in, as a path to open.
std::string folderOf(const std::string& path);
// The file stops taking reads and writes, and keeps its descriptor until
// closeFile.
void spend(DataFile& file) noexcept;

// Locks the file now at the path: when another instance replaced the file
// since it was opened, the descriptor moves to the file now there (opened
// with `flags`, created when `create` says so and it is missing) and is
// locked again. Each time round means another instance finished a
// replacement meanwhile.
enum class Locked : std::uint8_t {
    Yes,    // locked (or the file system has no locks), and it is the file at the path
    Failed, // a lock call failed
    Gone    // the file now at the path cannot be opened
};
Locked lockFileAtPath(DataFile& file, int flags, bool create);

} // namespace records_detail

// A data file opened to read, update or append, in the states listed above.
class RecordFile {
  public:
    RecordFile() noexcept = default; // a file that never opened
    RecordFile(RecordFile&& other) noexcept;
    RecordFile& operator=(RecordFile&& other) noexcept;
    RecordFile(const RecordFile&) = delete;
    RecordFile& operator=(const RecordFile&) = delete;
    ~RecordFile();

    bool usable() const noexcept { return d_.state == records_detail::DataFile::State::Open; }
    bool isOpen() const noexcept { return d_.fd >= 0; }
    // The open failed; absent(): because there is no such file.
    bool openFailed() const noexcept {
        return d_.state == records_detail::DataFile::State::Unopened && d_.error.failed();
    }
    bool absent() const noexcept { return openFailed() && d_.error.code == ENOENT; }
    bool readFailed() const noexcept { return d_.error.call == FileCall::Read; }
    bool lockFailed() const noexcept { return d_.error.call == FileCall::Lock; }
    const FileError& error() const noexcept { return d_.error; }
    Access access() const noexcept { return d_.access; }
    // The offset just past the last whole record a read delivered.
    off_t position() const noexcept { return d_.position; }
    // The file's length now; -1 when it is not open or cannot be told.
    off_t length() const noexcept;
    // The open file's status now, as fstat gives it; false when it is not
    // open or cannot be told.
    bool status(struct stat& st) const noexcept;

  private:
    friend records_detail::DataFile& records_detail::parts(RecordFile& file) noexcept;
    friend bool readRecord(RecordFile& file, RecordBytes buffer);
    records_detail::DataFile d_;
};

// Opens the kind's data file to append records; creates it when absent. A
// part-record at its end is padded with zero bytes to a whole record first,
// so that new records start on a record boundary; a file that cannot take
// the padding cannot be opened.
[[nodiscard]] RecordFile openForAppend(RecordKind kind);
// Opens the kind's data file, or any file by name, to read it from its first
// record. Nothing is created.
[[nodiscard]] RecordFile openForReading(RecordKind kind);
[[nodiscard]] RecordFile openForReading(const char* path);
// Opens the kind's data file to read and rewrite records in place; never
// created, emptied or lengthened. A delete opens its data file so too: only
// a user who may write a file may replace it.
[[nodiscard]] RecordFile openForUpdate(RecordKind kind);

// Reads the next record into the buffer: true when a whole record was read.
// The usual case, a record that lies whole in the block already read, is
// inlined into the scans; the rest goes to readRecordFromFile.
[[nodiscard]] bool readRecordFromFile(RecordFile& file, RecordBytes buffer);

namespace records_detail {
// Copies a record of a size known here in 16-byte moves and the rest. A
// memcpy of the whole size would do the same, but in a scan whose record
// sizes the compiler cannot tell apart it takes the cases for rare ones and
// copies with `rep movs`, which costs more than the moves for so few bytes.
// Moves of 8 bytes take twice the instructions, and a scan that copies
// every record of a large file pays for them: a search of 1,000,000 records
// that copied each one took about a tenth longer than with these.
template <std::size_t Size> inline void copyRecord(unsigned char* to, const unsigned char* from) {
#pragma GCC unroll 16
    for (std::size_t at = 0; at + 16 <= Size; at += 16) std::memcpy(to + at, from + at, 16);
    if constexpr (Size % 16 >= 8) std::memcpy(to + Size / 16 * 16, from + Size / 16 * 16, 8);
    if constexpr (Size % 8 != 0) std::memcpy(to + Size / 8 * 8, from + Size / 8 * 8, Size % 8);
}

// Copies a record of any size, each kind's size with moves of a size known
// here: a scan that reads every record of a large file takes about two
// thirds of the time a copy of unknown size needs, and a delete's copy into
// its work file less than with the `rep movs` a copy of unknown size gets.
inline void copyRecordBytes(unsigned char* to, const unsigned char* from, std::size_t size) {
    switch (size) {
    case sizeof(PersenelRecord): copyRecord<sizeof(PersenelRecord)>(to, from); break;
    case sizeof(HoghughiRecord): copyRecord<sizeof(HoghughiRecord)>(to, from); break;
    case sizeof(VampRecord): copyRecord<sizeof(VampRecord)>(to, from); break;
    default: std::memcpy(to, from, size); break;
    }
}
} // namespace records_detail

[[nodiscard]] inline bool readRecord(RecordFile& file, RecordBytes buffer) {
    records_detail::DataFile& d = file.d_;
    std::size_t size = buffer.size();
    if (d.blockEnd - d.blockStart < size) return readRecordFromFile(file, buffer);
    records_detail::copyRecordBytes(buffer.data(), d.block.get() + d.blockStart, size);
    d.blockStart += size;
    d.position += static_cast<off_t>(size);
    d.lastReadSize = size;
    return true;
}

// Reads on to the next record whose code is `code` and delivers it as
// readRecord does: true when one was read into the buffer. The records
// passed over are looked at where they lie in the read-ahead block and not
// copied, but the buffer is left as readRecord would leave it after each of
// them (it holds the last record passed over, and at the end of the file
// the bytes of a part-record at its front), and the file is read in the same
// reads. False at the end of the file, at a part-record, on a read error
// (readFailed()), and for a buffer too short to hold a code.
[[nodiscard]] bool readRecordWithCode(RecordFile& file, RecordBytes buffer, std::int32_t code);

// Reads the whole records that lie from the record with this index (from
// 0) in one read at their place, as many as `out` holds or the file has,
// without the read-ahead block: for a page of records out of a large file.
// `got` tells how many; a part-record is not counted. False on a file that
// is not usable, an index whose records would end past the largest file
// offset, and a read error (readFailed() then tells). The scan's position
// is left as it was.
bool readRecordsAt(RecordFile& file, std::size_t index, std::span<unsigned char> out, std::size_t& got);

// Moves a file opened to read or update to the record with this index
// (from 0): the next readRecord delivers it, and the scan goes on from
// there. False on a file that is not usable, and for an index whose record
// would end past the largest file offset (the file is then spent, as after
// a failed read); a record past the end reads as the end of the file.
bool seekRecord(RecordFile& file, std::size_t index);

// Appends the record under an exclusive lock on the data file, to the file
// now at the path (another instance's delete may have replaced the one
// opened), and syncs it (and the folder of a file this run created) before
// returning. A refused write or sync leaves the file as it was, and the
// next record is tried afresh.
bool writeRecord(RecordFile& file, RecordBytes buffer);
// What a journalled write does under the data file's lock: `locked` once
// the lock is held on the file now at the path, before anything is written;
// `written` once the write is made and synced, before the lock goes. A
// journal notes there a change nobody signed, and then the write.
struct UnderLock {
    std::function<void()> locked;
    std::function<void()> written;
};
bool writeRecord(RecordFile& file, RecordBytes buffer, const UnderLock& steps);
// Writes the buffer over the record that the last readRecord delivered, in
// its place, under an exclusive lock; the next read delivers the record
// after it. Refused (false, and the scan ends) when another instance
// replaced the file meanwhile, when that record no longer stands whole in
// the file with the bytes it was read with (the file was cut short, copied
// over or the record changed by another instance), or when the file system
// refuses the write; a rewrite refused part-way is undone, so the record
// keeps its old bytes. Only right after a readRecord that returned true.
bool rewriteLastRead(RecordFile& file, RecordBytes buffer);
// The same, with the steps under the lock; the record is synced before
// `written`, not at closeFile.
bool rewriteLastRead(RecordFile& file, RecordBytes buffer, const UnderLock& steps);
// Syncs a written file and closes it.
[[nodiscard]] bool closeFile(RecordFile& file);

// Takes the exclusive lock a delete (or an import) holds on its data file
// from the start of its scan until its replacement; when another instance
// replaced the file meanwhile, the descriptor moves to the file now at the
// path (or, when that cannot be opened, the file is closed with that
// error). Call it right after the open, before the first read. False when
// the lock cannot be had; replaceWithTemp then refuses.
[[nodiscard]] bool lockForReplacing(RecordFile& data);
