// Record store: the three record kinds, their byte images, the shared record
// buffers and every operation on the data files and the work file.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <sys/types.h>

static_assert(std::endian::native == std::endian::little,
              "records are stored as the in-memory image of little-endian integers");

enum class RecordKind : std::uint8_t { Persenel, Hoghughi, Vamp };

inline constexpr int recordKindCount = 3;

// Personnel details, 72 bytes.
struct PersenelRecord {
    std::int32_t code;
    char name[20];
    char family[25];
    char semat[23];
};

// Salary information, 36 bytes.
struct HoghughiRecord {
    std::int32_t code;
    std::int32_t hoghughPaie;
    std::int32_t ezafehKari;
    std::int32_t padash;
    char name[20];
};

// Loan received, 56 bytes.
struct VampRecord {
    std::int32_t code;
    char name[20];
    char family[28];
    std::int32_t mablaghVam;
};

static_assert(sizeof(PersenelRecord) == 72);
static_assert(offsetof(PersenelRecord, code) == 0);
static_assert(offsetof(PersenelRecord, name) == 4);
static_assert(offsetof(PersenelRecord, family) == 24);
static_assert(offsetof(PersenelRecord, semat) == 49);

static_assert(sizeof(HoghughiRecord) == 36);
static_assert(offsetof(HoghughiRecord, code) == 0);
static_assert(offsetof(HoghughiRecord, hoghughPaie) == 4);
static_assert(offsetof(HoghughiRecord, ezafehKari) == 8);
static_assert(offsetof(HoghughiRecord, padash) == 12);
static_assert(offsetof(HoghughiRecord, name) == 16);

static_assert(sizeof(VampRecord) == 56);
static_assert(offsetof(VampRecord, code) == 0);
static_assert(offsetof(VampRecord, name) == 4);
static_assert(offsetof(VampRecord, family) == 24);
static_assert(offsetof(VampRecord, mablaghVam) == 52);

// The shared record buffers: zero at start, alive for the whole run and
// never cleared. Answers are read straight into them and records go to and
// from the files through them.
extern PersenelRecord persenelBuffer;
extern HoghughiRecord hoghughiBuffer;
extern VampRecord vampBuffer;

// A record buffer seen as the bytes that go to and from a file.
using RecordBytes = std::span<unsigned char>;

template <class Record> RecordBytes recordBytes(Record& record) {
    return {reinterpret_cast<unsigned char*>(&record), sizeof(Record)};
}

// What belongs to a kind in the store: its data file and its buffer.
struct KindStore {
    const char* fileName;
    std::size_t recordSize;
    RecordBytes buffer;
};

KindStore kindStore(RecordKind kind);

inline constexpr const char* workFileName = "temp.dat";

// Reads a record's code, the integer at offset 0 of every kind.
inline std::int32_t recordCode(RecordBytes record) {
    std::int32_t code;
    std::memcpy(&code, record.data(), sizeof code);
    return code;
}

enum class Access : std::uint8_t { Append, Read, Update, Work };

// Frees a file's block buffer.
struct BlockRelease {
    void operator()(unsigned char* block) const;
};

// An open data file or the work file, and what became of it. Usable after a
// successful open; not usable after a failed open, a read that returned
// false or a refused write, and from then on reads return false and writes
// do nothing. Only regular files open: a FIFO, a device or a directory under
// a data file's name is a file that cannot be opened, and no open or read
// can block.
struct RecordFile {
    int fd = -1;
    Access access = Access::Read;
    bool usable = false;
    bool readable = false;   // opened for reading or updating
    int openError = 0;       // errno of a failed open: ENOENT when there is no such file
    bool readFailed = false; // a read error, not the end of the file, ended the scan
    bool written = false;    // something went to the file and must be synced at close
    // This run created the data file: its folder is synced before the first
    // record in it counts as stored (folderPending until then), and an
    // import that is refused removes it again while it is empty.
    bool folderPending = false;
    bool createdHere = false;
    // The name the file was opened under (it must outlive the RecordFile),
    // and the file it named then: a descriptor that no longer names the
    // file at the path was replaced by another instance's delete.
    const char* path = nullptr;
    std::size_t recordSize = 0; // the kind's, for padding a part-record
    dev_t device = 0;
    ino_t inode = 0;
    // The exclusive lock a delete holds on its data file for the scan and the
    // replacement, and on the work file for its whole life.
    bool locked = false;
    bool lockFailed = false; // a lock call failed for another reason than missing support
    // The work file was created by this run (its device and inode above),
    // so it may be renamed or removed as this run's own; and it has taken
    // every record handed to it.
    bool created = false;
    bool sound = false;
    off_t position = 0; // offset of the next record a read delivers
    std::size_t lastReadSize = 0;
    // Block buffer: read-ahead for scans, write-behind for the work file.
    std::unique_ptr<unsigned char, BlockRelease> block;
    // Unread bytes of a read block; empty whenever the file is not usable, so
    // that a whole record there means a record can be delivered.
    std::size_t blockStart = 0;
    std::size_t blockEnd = 0;
    std::size_t workFill = 0; // bytes of the work file's block not yet written
};

// Calling sequence, per operation
//
//   data entry   openForAppend; writeRecord per record; closeFile
//   show list,   openForReading; readRecord until false; closeFile
//   search
//   delete       openTemp; openForUpdate (a delete needs the right to
//                write the data file it replaces); lockForReplacing;
//                readRecord until false, with writeRecord to the work file
//                for each record that stays; then replaceWithTemp, which
//                closes both files, or discardTemp and closeFile
//   change       openForUpdate; readRecord until false, with
//                rewriteLastRead after a record that is changed; closeFile
//
// Every open returns a RecordFile whose `usable` tells whether it opened,
// and whose `openError` tells why not: ENOENT when there is no such file.
// The caller closes every file it opened before it hands over to the next
// screen; a file that never opened may be closed too, and nothing happens.
//
// Several instances in one directory
//
//   The instances meet through flock locks, never held while an operator
//   types: an append or a rewrite locks the data file for that one write;
//   a delete locks its work file for its whole life, from before the file
//   has its name, and its data file from lockForReplacing until the
//   replacement. After taking a lock, the holder checks that its descriptor
//   still names the file at the path, since another instance's delete may
//   have replaced it; a rewrite also checks that the record it replaces
//   still stands there as it was read. On a file system
//   without locks (ENOLCK, EOPNOTSUPP) the work goes on unlocked; any other
//   failure of a lock call counts as a refused write.
//
// Error handling
//
//   Nothing here prints or ends the program. A failed open shows as a
//   RecordFile that is not usable. A read returns false at the end of the
//   file, at a part-record and on a read error; `readFailed` tells the last
//   from the others. A write that the file system refuses returns false,
//   leaves no part of itself in the file, and makes the file not usable.
//   closeFile returns false when the file's bytes may not have reached the
//   disk. A misuse (a write to a file opened for reading, a rewrite of a
//   file not opened for updating) is a programming error: asserted in debug
//   builds, a write that does nothing and returns false in release builds.

// Opens the kind's data file to append records; creates it when absent
// (its folder is then synced with the first record). A part-record at its
// end is padded with zero bytes to a whole record first, so that new
// records start on a record boundary; a file that cannot take the padding
// cannot be opened.
[[nodiscard]] RecordFile openForAppend(RecordKind kind);
// Opens the kind's data file, or any file by name, to read it from its first
// record. Nothing is created.
[[nodiscard]] RecordFile openForReading(RecordKind kind);
[[nodiscard]] RecordFile openForReading(const char* path);
// Opens the kind's data file to read and rewrite records in place; never
// created, emptied or lengthened.
[[nodiscard]] RecordFile openForUpdate(RecordKind kind);

// Creates the work file "temp.dat" in the folder (the working directory
// unless an import names another), a new file of this run (mode 0600 while
// it is written), locked for its whole life from before it has its name. An
// existing "temp.dat" that a live delete of another instance holds is waited
// for, whatever its links; one that a killed delete left behind (a regular
// file of one link, owned by the running user, that no delete holds) is
// removed first; anything else under that name is left exactly as it is,
// and the work file is then not usable (openError EEXIST).
[[nodiscard]] RecordFile openTemp(const char* folder = ".");

// Takes the exclusive lock a delete holds on its data file from the start of
// its scan until its replacement; when another instance replaced the file
// meanwhile, the descriptor moves to the file now at the path (or, when
// that cannot be opened, the file is closed with its openError). Call it
// right after openForUpdate, before the first read. False when the lock
// cannot be had; replaceWithTemp then refuses.
[[nodiscard]] bool lockForReplacing(RecordFile& data);

// Reads the next record into the buffer: true when a whole record was read.
// The usual case, a record that lies whole in the block already read, is
// inlined into the scans; the rest goes to readRecordFromFile.
[[nodiscard]] bool readRecordFromFile(RecordFile& file, RecordBytes buffer);

[[nodiscard]] inline bool readRecord(RecordFile& file, RecordBytes buffer) {
    std::size_t size = buffer.size();
    if (file.blockEnd - file.blockStart < size) return readRecordFromFile(file, buffer);
    const unsigned char* record = file.block.get() + file.blockStart;
    // Each record size copied with moves of a size known here: a search of
    // a large file takes about two thirds of the time a copy of unknown size
    // needs (the benchmark's search rows).
    switch (size) {
    case sizeof(PersenelRecord): std::memcpy(buffer.data(), record, sizeof(PersenelRecord)); break;
    case sizeof(HoghughiRecord): std::memcpy(buffer.data(), record, sizeof(HoghughiRecord)); break;
    case sizeof(VampRecord): std::memcpy(buffer.data(), record, sizeof(VampRecord)); break;
    default: std::memcpy(buffer.data(), record, size); break;
    }
    file.blockStart += size;
    file.position += static_cast<off_t>(size);
    file.lastReadSize = size;
    return true;
}

// Data entry: appends the record under an exclusive lock on the data file,
// to the file now at the path (another instance's delete may have replaced
// the one opened), and syncs it before returning; a refused write or sync
// leaves the file as it was, and the next record is tried afresh. Delete: adds
// the record to the work file, whose records go to the kernel in blocks;
// a refusal there makes the work file unsound, which refuses its
// replacement.
bool writeRecord(RecordFile& file, RecordBytes buffer);
// Writes the buffer over the record that the last readRecord delivered, in
// its place, under an exclusive lock; the next read delivers the record
// after it. Refused (false, and the scan ends) when another instance
// replaced the file meanwhile, when that record no longer stands whole in
// the file with the bytes it was read with (the file was cut short, copied
// over or the record changed by another instance), or when the file system
// refuses the write; a rewrite refused part-way is undone, so the record
// keeps its old bytes.
// Only right after a readRecord that returned true.
bool rewriteLastRead(RecordFile& file, RecordBytes buffer);
// Writes out what is pending, syncs a written file and closes it.
[[nodiscard]] bool closeFile(RecordFile& file);

// Puts the work file in the data file's place: the work file is given the
// data file's owner (where that can be given, as root can), group, access
// control list, user attributes and permission bits, synced, and renamed
// over the data file, and the directory is synced; then both files are
// closed, which releases their locks. Refused, with the data file untouched
// and the work file removed, when the work file did not take every record,
// the data file's lock failed, the data file is a symbolic link or has other
// hard links, or its group or one of its attributes cannot be given.
[[nodiscard]] bool replaceWithTemp(RecordKind kind, RecordFile& data, RecordFile& work);
// Removes the work file this run created (checked by device and inode, so
// that no other file under its name is touched) and closes it.
void discardTemp(RecordFile& work);

// For a signal that ends the program: removes the work file of a delete or
// an import in progress, if its name still holds this run's. Safe in a
// signal handler.
void removeWorkFileOnSignal() noexcept;

// Why a replacement of a data file was refused.
enum class Refusal : std::uint8_t {
    None,
    Failed,        // a file call failed: the errno is given beside
    SymbolicLink,  // the data file's name is a symbolic link, which a rename would break
    OtherLinks,    // the data file has other hard links, which would keep the old records
    WorkFileInUse, // something else than a work file stands under the work file's name
};

// Adds records to the data file at `path` all at once, as a delete makes a
// file anew: a work file in the data file's folder takes the old file's
// bytes (a part-record padded with zero bytes) and then the records, and
// replaces the data file under the delete's locks. At every moment, and
// after a power loss, the file holds its old records or all the new ones; a
// signal removes the work file. The cost is one copy of the old file. A data
// file that does not exist is created with the mode data entry gives one.
struct AppendOutcome {
    bool opened = false;  // the file could be opened (or created) as a regular file
    bool written = false; // every record is in the file and synced
    int error = 0;        // errno of the call that failed
    Refusal refusal = Refusal::None;
};
[[nodiscard]] AppendOutcome appendRecords(const char* path, std::size_t recordSize,
                                          std::span<const unsigned char> records);
