// Data files and the work file on POSIX file descriptors.
//
// Every failure of a file call is handled where it happens and turned into a
// state of the RecordFile or a result; nothing here prints or exits. The
// rules that keep records safe:
//   - an appended record is on the disk (written and synced) before the
//     call returns, and a rewritten one handed to the kernel, so neither a
//     killed program nor a power loss takes a record reported as stored;
//   - a refused append never leaves a part-record behind;
//   - the work file replaces a data file only after it was written, flushed
//     and synced without any failure, and then in a single rename;
//   - only regular files are opened, and never in a way that can block.
//
// Several instances may work in one directory. They meet through flock
// locks, which belong to an open file description and so survive any other
// close in the process:
//   - an append or a rewrite holds an exclusive lock on the data file for
//     that one write;
//   - a delete holds an exclusive lock on the data file from the start of its
//     scan until the work file has replaced it, and on its work file for the
//     work file's whole life;
//   - after taking a lock, the holder checks that its descriptor still names
//     the file at the path: a delete of another instance may have replaced it.
// No lock is held while an operator types, so a lock wait is only ever for
// another instance's scan, rename or single write. Scans that only read take
// no lock: they see the old file or the new one.

#include "records/records.h"

#include <atomic>
#include <cassert>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

PersenelRecord persenelBuffer{};
HoghughiRecord hoghughiBuffer{};
VampRecord vampBuffer{};

namespace {

// Scans read and the work file writes in blocks of this size; it bounds the
// memory of every operation whatever the size of the file. A read block has
// room in front for the unread rest of the block before, so that a record
// always lies whole in the block while reads still go to an aligned address.
constexpr std::size_t blockSize = 256 * 1024;
constexpr std::size_t blockAlignment = 4096;
constexpr std::size_t readFront = blockAlignment;

// How often a lock is taken again after finding the file replaced, and how
// often the work file's name is tried, before giving up: each retry means
// another instance finished a delete meanwhile, so this bound is never
// reached in practice.
constexpr int retryLimit = 100;

// The work file of a delete in progress, for the signal handler that removes
// it. The identity is written before the flag is set.
volatile sig_atomic_t workFileLive = 0;
dev_t liveWorkDevice = 0;
ino_t liveWorkInode = 0;

// Writes all bytes, or as many as the file system takes: returns how many
// were written (size when all were). A refusal (ENOSPC, EFBIG, EIO, ...) may
// come after part of the bytes went in; errno then tells it.
std::size_t writeSome(int fd, const unsigned char* data, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        ssize_t n = write(fd, data + done, size - done);
        if (n < 0) {
            if (errno == EINTR) continue; // interrupted before anything was written
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    return done;
}

bool writeAll(int fd, const unsigned char* data, std::size_t size) {
    return writeSome(fd, data, size) == size;
}

// The same at an absolute offset, leaving the file position alone.
std::size_t pwriteSome(int fd, const unsigned char* data, std::size_t size, off_t offset) {
    std::size_t done = 0;
    while (done < size) {
        ssize_t n = pwrite(fd, data + done, size - done, offset + static_cast<off_t>(done));
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    return done;
}

// Appends bytes whole or not at all: bytes of a refused append that went in
// are cut off again, so the file keeps whole records only. With O_APPEND the
// position after a write is the end of what it wrote. errno keeps the
// write's refusal.
bool appendWhole(int fd, const unsigned char* data, std::size_t size) {
    std::size_t done = writeSome(fd, data, size);
    if (done == size) return true;
    int refusal = errno;
    if (done > 0) {
        off_t end = lseek(fd, 0, SEEK_CUR);
        if (end >= static_cast<off_t>(done)) (void)ftruncate(fd, end - static_cast<off_t>(done));
    }
    errno = refusal;
    return false;
}

// Opens without ever blocking: a FIFO or a device under a data file's name
// would otherwise hang the open or the reads. O_NONBLOCK does nothing to a
// regular file.
int openRetrying(const char* path, int flags, mode_t mode = 0) {
    int fd;
    do {
        fd = open(path, flags | O_CLOEXEC | O_NONBLOCK, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// Opens a regular file; anything else under the name counts as a file that
// cannot be opened (errno EINVAL). `st` receives the file's status.
int openRegular(const char* path, int flags, mode_t mode, struct stat& st) {
    int fd = openRetrying(path, flags, mode);
    if (fd < 0) return -1;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        int error = S_ISREG(st.st_mode) ? errno : EINVAL;
        close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

bool sameFile(const struct stat& a, dev_t device, ino_t inode) {
    return a.st_dev == device && a.st_ino == inode;
}

// Whether the descriptor's file is still the one at the path.
bool namesPath(const RecordFile& file) {
    struct stat now;
    return stat(file.path, &now) == 0 && sameFile(now, file.device, file.inode);
}

enum class Lock : std::uint8_t {
    Held,
    Unsupported, // the file system has no locks: the work goes on unlocked
    Failed
};

// Takes an exclusive lock, waiting while another instance holds one.
Lock lockExclusive(int fd) {
    while (flock(fd, LOCK_EX) != 0) {
        if (errno == EINTR) continue;
        if (errno == ENOLCK || errno == EOPNOTSUPP) return Lock::Unsupported;
        return Lock::Failed;
    }
    return Lock::Held;
}

void unlock(RecordFile& file) {
    // Dropping a lock fails only on a bad descriptor; closing drops it anyway.
    if (file.locked) (void)flock(file.fd, LOCK_UN);
    file.locked = false;
}

void identify(RecordFile& file, const struct stat& st) {
    file.device = st.st_dev;
    file.inode = st.st_ino;
}

RecordFile opened(int fd, Access access, const char* path, std::size_t recordSize, const struct stat& st) {
    RecordFile file;
    file.fd = fd;
    file.access = access;
    file.path = path;
    file.recordSize = recordSize;
    file.usable = fd >= 0;
    file.readable = access == Access::Read || access == Access::Update;
    if (fd < 0) return file;
    identify(file, st);
    if (access != Access::Append) {
        // Page-aligned: the kernel copies into an aligned buffer markedly
        // faster than into one at malloc's usual offset.
        file.block.reset(
            static_cast<unsigned char*>(std::aligned_alloc(blockAlignment, readFront + blockSize)));
        if (!file.block) {
            close(fd);
            file.fd = -1;
            file.usable = false;
        }
        if (file.readable) file.blockStart = file.blockEnd = readFront;
    }
    return file;
}

RecordFile unopened(Access access, const char* path, std::size_t recordSize) {
    struct stat none = {};
    return opened(-1, access, path, recordSize, none);
}

// Closes the descriptor without syncing; a lock goes with it.
void release(RecordFile& file) {
    if (file.fd >= 0) close(file.fd); // close is not retried: on Linux the descriptor is gone anyway
    file.fd = -1;
    file.usable = false;
    file.locked = false;
    file.block.reset();
    file.blockStart = file.blockEnd = file.workFill = 0;
}

// Locks the file now at the path: when another instance replaced the file
// since it was opened, the descriptor moves to the file now there (opened
// with `flags`) and is locked again.
enum class Locked : std::uint8_t {
    Yes,    // locked (or the file system has no locks), and it is the file at the path
    Failed, // a lock call failed; errno tells why
    Gone    // the file now at the path cannot be opened; errno tells why
};

Locked lockFileAtPath(RecordFile& file, int flags) {
    for (int tries = 0; tries < retryLimit; ++tries) {
        Lock lock = lockExclusive(file.fd);
        if (lock == Lock::Failed) return Locked::Failed;
        file.locked = lock == Lock::Held;
        if (namesPath(file)) return Locked::Yes;
        unlock(file);
        struct stat st;
        int fd = openRegular(file.path, flags, 0666, st);
        if (fd < 0) return Locked::Gone;
        close(file.fd);
        file.fd = fd;
        identify(file, st);
    }
    errno = EAGAIN;
    return Locked::Failed;
}

// Locks the data file that an append goes to. Whatever went to an old file
// that another instance replaced was copied by the delete that replaced it,
// which held the lock while it read. False when the lock fails or the file
// now at the path cannot be opened.
bool lockAppendTarget(RecordFile& file) {
    return lockFileAtPath(file, O_WRONLY | O_CREAT | O_APPEND) == Locked::Yes;
}

// Pads a part-record at the file's end with zero bytes, so that new records
// start on a record boundary and no byte of the file is lost. Under the lock.
bool padPartRecord(RecordFile& file) {
    struct stat st;
    if (fstat(file.fd, &st) != 0) return false;
    auto part = static_cast<std::size_t>(st.st_size % static_cast<off_t>(file.recordSize));
    if (part == 0) return true;
    unsigned char zeros[sizeof(PersenelRecord)] = {};
    file.written = true;
    return appendWhole(file.fd, zeros, file.recordSize - part);
}

// Refills the read-ahead block: the unread rest moves to just in front of
// the aligned read area, and the next bytes of the file follow it. False at
// the end of the file and on a read error; an error is remembered so that a
// caller can tell a cut-short scan from a complete one.
bool fillBlock(RecordFile& file) {
    std::size_t rest = file.blockEnd - file.blockStart;
    std::memmove(file.block.get() + readFront - rest, file.block.get() + file.blockStart, rest);
    file.blockStart = readFront - rest;
    file.blockEnd = readFront;
    for (;;) {
        ssize_t n = read(file.fd, file.block.get() + readFront, blockSize);
        if (n > 0) {
            file.blockEnd = readFront + static_cast<std::size_t>(n);
            return true;
        }
        if (n == 0) return false;
        if (errno == EINTR) continue;
        file.readFailed = true; // EIO, ...
        return false;
    }
}

// Hands the buffered work-file records to the kernel.
bool flushBlock(RecordFile& file) {
    if (file.workFill == 0) return true;
    bool ok = writeAll(file.fd, file.block.get(), file.workFill);
    file.workFill = 0;
    return ok;
}

// Puts a file's bytes on the disk. fdatasync skips the times of the file but
// syncs its length with its bytes, which is all that reading it back needs.
bool syncData(int fd) {
    while (fdatasync(fd) != 0) {
        if (errno != EINTR) return false; // EIO, ENOSPC, EDQUOT: the bytes may not be on disk
    }
    return true;
}

// Puts a file's bytes and its status (owner, group, mode) on the disk; for a
// directory, its entries, a rename among them.
bool syncAll(int fd) {
    while (fsync(fd) != 0) {
        if (errno != EINTR) return false;
    }
    return true;
}

// Appends whole records under the lock, all or nothing: padding, records and
// their sync, and on any failure the file is cut back to its length before
// the call. A record on the disk before the next one is written can never be
// followed by one that reached the disk while it did not. errno keeps the
// failing call's reason.
bool appendSynced(RecordFile& file, std::span<const unsigned char> records) {
    struct stat st;
    if (fstat(file.fd, &st) != 0) return false;
    off_t before = st.st_size;
    file.written = true;
    if (padPartRecord(file) && appendWhole(file.fd, records.data(), records.size()) && syncData(file.fd))
        return true;
    int refusal = errno;
    if (ftruncate(file.fd, before) == 0) (void)syncData(file.fd);
    errno = refusal;
    return false;
}

// Gives the work file the data file's owner where the running user can
// (root can), and its group, which the running user's membership allows.
bool giveOwnership(int fd, const struct stat& work, const struct stat& data) {
    if (work.st_uid != data.st_uid) {
        if (fchown(fd, data.st_uid, data.st_gid) == 0) return true;
        if (errno != EPERM) return false;
        // The file stays the running user's; the group keeps the others' access.
    }
    if (work.st_gid == data.st_gid) return true;
    return fchown(fd, static_cast<uid_t>(-1), data.st_gid) == 0;
}

// Whether "temp.dat" still names the work file this run created.
bool workFileAtItsName(const RecordFile& work) {
    struct stat st;
    return work.created && lstat(workFileName, &st) == 0 && sameFile(st, work.device, work.inode);
}

// Deals with an existing "temp.dat" before a new work file is made: waits
// while a live delete of another instance holds it, and removes it when it
// is the leftover of a killed delete. True when the name should be tried
// again; false when it holds anything else, which is left as it is.
bool clearWorkFileName() {
    struct stat seen;
    if (lstat(workFileName, &seen) != 0) return errno == ENOENT; // gone meanwhile
    // A link, a FIFO, a hard link to some other file or another user's file
    // is nobody's work file: it is never opened, emptied or removed.
    if (!S_ISREG(seen.st_mode) || seen.st_nlink != 1 || seen.st_uid != geteuid()) return false;
    int fd = openRetrying(workFileName, O_RDONLY | O_NOFOLLOW);
    if (fd < 0) return errno == ENOENT;
    struct stat held;
    if (fstat(fd, &held) != 0 || !sameFile(held, seen.st_dev, seen.st_ino)) {
        close(fd);
        return true; // replaced meanwhile: look again
    }
    // A live delete holds its work file's lock for a scan and a rename; a
    // killed one holds nothing, and the lock comes at once.
    if (lockExclusive(fd) == Lock::Failed) {
        close(fd);
        return false;
    }
    struct stat now;
    bool leftover =
        lstat(workFileName, &now) == 0 && sameFile(now, held.st_dev, held.st_ino) && now.st_nlink == 1;
    bool cleared = !leftover || unlink(workFileName) == 0;
    close(fd);
    return cleared;
}

} // namespace

void BlockRelease::operator()(unsigned char* block) const { std::free(block); }

KindStore kindStore(RecordKind kind) {
    switch (kind) {
    case RecordKind::Persenel: return {"persenel.dat", sizeof(PersenelRecord), recordBytes(persenelBuffer)};
    case RecordKind::Hoghughi: return {"hoghughi.dat", sizeof(HoghughiRecord), recordBytes(hoghughiBuffer)};
    case RecordKind::Vamp: return {"vamp.dat", sizeof(VampRecord), recordBytes(vampBuffer)};
    }
    return {"persenel.dat", sizeof(PersenelRecord), recordBytes(persenelBuffer)};
}

RecordFile openForAppend(RecordKind kind) {
    KindStore store = kindStore(kind);
    // O_APPEND: every record goes to the file's end as it is then, even when
    // another program appended to the file meanwhile.
    struct stat st;
    int fd = openRegular(store.fileName, O_WRONLY | O_CREAT | O_APPEND, 0666, st);
    RecordFile file = opened(fd, Access::Append, store.fileName, store.recordSize, st);
    if (fd < 0) return file; // EACCES, EISDIR, EROFS, ENOSPC, not a regular file ...
    // A part-record is padded now, under the lock, so that a file that
    // cannot take the padding cannot be opened.
    bool ready = lockAppendTarget(file) && padPartRecord(file);
    unlock(file);
    if (!ready) {
        (void)closeFile(file); // nothing of this run went in: the padding was cut off again
        file.usable = false;
    }
    return file;
}

RecordFile openForReading(const char* path) {
    struct stat st;
    int fd = openRegular(path, O_RDONLY, 0, st); // ENOENT, EACCES, ...: nothing is created
    return opened(fd, Access::Read, path, 0, st);
}

RecordFile openForReading(RecordKind kind) {
    KindStore store = kindStore(kind);
    RecordFile file = openForReading(store.fileName);
    file.recordSize = store.recordSize;
    return file;
}

RecordFile openForUpdate(RecordKind kind) {
    // No O_CREAT and no O_TRUNC: an absent file stays absent, a present one
    // keeps its length.
    KindStore store = kindStore(kind);
    struct stat st;
    int fd = openRegular(store.fileName, O_RDWR, 0, st);
    return opened(fd, Access::Update, store.fileName, store.recordSize, st);
}

RecordFile openTemp() {
    RecordFile file = unopened(Access::Work, workFileName, 0);
    for (int tries = 0; tries < retryLimit; ++tries) {
        // Always a new file of this run: O_EXCL never opens an existing file
        // and O_NOFOLLOW never follows a link, so no other file can be
        // emptied or written through this name. Mode 0600 keeps the records
        // from other users while it is written.
        int fd = openRetrying(workFileName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
        if (fd < 0) {
            if (errno != EEXIST || !clearWorkFileName()) return file;
            continue;
        }
        // Locked before anything else: from here on no other instance can
        // take it for a leftover, so the name is this run's for sure.
        Lock lock = lockExclusive(fd);
        struct stat st;
        if (fstat(fd, &st) != 0) {
            if (lock == Lock::Held) (void)unlink(workFileName);
            close(fd);
            return file;
        }
        if (lock == Lock::Failed) {
            // A lock failure counts as a refused write: no work file. The
            // file goes if the name still holds it.
            struct stat atName;
            if (lstat(workFileName, &atName) == 0 && sameFile(atName, st.st_dev, st.st_ino))
                (void)unlink(workFileName);
            close(fd);
            return file;
        }
        file = opened(fd, Access::Work, workFileName, 0, st);
        file.locked = lock == Lock::Held;
        file.created = true; // from here on, it may be renamed or removed as this run's
        file.sound = file.usable;
        liveWorkDevice = st.st_dev;
        liveWorkInode = st.st_ino;
        std::atomic_signal_fence(std::memory_order_seq_cst);
        workFileLive = 1;
        if (!file.usable) { // its block could not be had
            discardTemp(file);
            return unopened(Access::Work, workFileName, 0);
        }
        return file;
    }
    return file;
}

bool lockForReplacing(RecordFile& data) {
    if (data.fd < 0) return true; // no data file: nothing will be replaced
    // When another delete replaced the file meanwhile, the scan reads the new one.
    switch (lockFileAtPath(data, O_RDONLY)) {
    case Locked::Yes: return true;
    case Locked::Gone: release(data); return true; // gone: a file without records
    case Locked::Failed: break;
    }
    data.lockFailed = true;
    return false;
}

bool readRecordFromFile(RecordFile& file, RecordBytes buffer) {
    if (!file.usable || !file.readable) return false;
    std::size_t size = buffer.size();
    while (file.blockEnd - file.blockStart < size && fillBlock(file)) {
    }
    std::size_t available = file.blockEnd - file.blockStart;
    if (available < size) {
        // The file ended (or failed) inside or right at the end of a record:
        // its bytes go to the buffer's front, the rest of the buffer is untouched.
        std::memcpy(buffer.data(), file.block.get() + file.blockStart, available);
        file.blockStart = file.blockEnd;
        file.usable = false;
        file.lastReadSize = 0;
        return false;
    }
    std::memcpy(buffer.data(), file.block.get() + file.blockStart, size);
    file.blockStart += size;
    file.position += static_cast<off_t>(size);
    file.lastReadSize = size;
    return true;
}

bool writeRecord(RecordFile& file, RecordBytes buffer) {
    if (!file.usable) {
        if (file.access == Access::Work) file.sound = false;
        return false;
    }
    if (file.access == Access::Work) {
        if (file.workFill + buffer.size() > blockSize && !flushBlock(file)) {
            file.usable = false;
            file.sound = false;
            return false;
        }
        std::memcpy(file.block.get() + file.workFill, buffer.data(), buffer.size());
        file.workFill += buffer.size();
        file.written = true;
        return true;
    }
    assert(file.access == Access::Append && "a record is written to a file opened for writing");
    if (file.access != Access::Append) return false;
    bool ok = lockAppendTarget(file) && appendSynced(file, buffer);
    unlock(file);
    if (!ok) file.usable = false;
    return ok;
}

bool rewriteLastRead(RecordFile& file, RecordBytes buffer) {
    assert((file.fd < 0 || file.access == Access::Update) && "a rewrite needs a file opened for updating");
    if (!file.usable || file.access != Access::Update || file.lastReadSize != buffer.size()) return false;
    file.lastReadSize = 0;
    Lock lock = lockExclusive(file.fd);
    file.locked = lock == Lock::Held;
    // Nothing is ever written to a file that another instance replaced: the
    // record now lives in the new file, and this one is gone.
    bool ok = lock != Lock::Failed && namesPath(file);
    if (ok) {
        file.written = true;
        // pwrite goes to an absolute offset and leaves the read position alone,
        // so the next read continues with the record after this one.
        off_t offset = file.position - static_cast<off_t>(buffer.size());
        std::size_t done = pwriteSome(file.fd, buffer.data(), buffer.size(), offset);
        ok = done == buffer.size();
        // Refused part-way: the bytes that went in are put back as they were,
        // so the record holds its old bytes, not a mix. The record just read
        // still lies whole in the read block.
        if (!ok) (void)pwriteSome(file.fd, file.block.get() + file.blockStart - buffer.size(), done, offset);
    }
    unlock(file);
    if (!ok) {
        file.usable = false;
        file.blockStart = file.blockEnd; // and reads return false from now on
    }
    return ok;
}

bool closeFile(RecordFile& file) {
    if (file.fd < 0) return true; // never opened: nothing to do
    bool ok = true;
    if (file.access == Access::Work) {
        ok = flushBlock(file) && syncData(file.fd);
    } else if (file.written) {
        ok = syncData(file.fd);
    }
    if (close(file.fd) != 0 && errno != EINTR) ok = false;
    if (file.access == Access::Work && !ok) file.sound = false;
    file.fd = -1;
    release(file);
    return ok;
}

bool replaceWithTemp(RecordKind kind, RecordFile& data, RecordFile& work) {
    const char* dataFile = kindStore(kind).fileName;
    struct stat dataNow, atName, workNow;
    bool ok = work.fd >= 0 && work.sound && !data.lockFailed && data.fd >= 0 && flushBlock(work);
    // The data file must be the file that was scanned, under the lock, and
    // one that a rename can replace: a symbolic link would be broken, and
    // another hard link would keep the old records.
    ok = ok && fstat(data.fd, &dataNow) == 0 && lstat(dataFile, &atName) == 0 && S_ISREG(atName.st_mode) &&
         sameFile(atName, dataNow.st_dev, dataNow.st_ino) && dataNow.st_nlink == 1;
    // Owner before mode: a change of owner clears the set-id bits.
    ok = ok && fstat(work.fd, &workNow) == 0 && giveOwnership(work.fd, workNow, dataNow) &&
         fchmod(work.fd, dataNow.st_mode & 07777) == 0 && syncAll(work.fd);
    // rename replaces the data file atomically: at every moment the kind has
    // either its old data file or the new one, never none.
    ok = ok && workFileAtItsName(work) && rename(workFileName, dataFile) == 0;
    if (!ok) {
        discardTemp(work);
        (void)closeFile(data); // only read: nothing to sync
        return false;
    }
    workFileLive = 0;
    work.created = false;
    work.sound = false;
    // Make the rename itself durable. If this sync fails the rename has still
    // taken place and the new file is complete, so the replacement stands.
    int dir = openRetrying(".", O_RDONLY | O_DIRECTORY);
    if (dir >= 0) {
        (void)syncAll(dir);
        close(dir);
    }
    // The locks go last: an instance waiting for either finds the new file.
    (void)closeFile(data); // only read: nothing to sync
    release(work);
    return true;
}

void discardTemp(RecordFile& work) {
    // Only the work file this run created is removed, never another file
    // that has come to stand under its name.
    if (workFileAtItsName(work)) (void)unlink(workFileName);
    workFileLive = 0;
    work.created = false;
    work.sound = false;
    release(work);
}

void removeWorkFileOnSignal() noexcept {
    if (!workFileLive) return;
    struct stat st;
    if (lstat(workFileName, &st) == 0 && sameFile(st, liveWorkDevice, liveWorkInode)) unlink(workFileName);
}

AppendOutcome appendRecords(const char* path, std::size_t recordSize,
                            std::span<const unsigned char> records) {
    AppendOutcome outcome;
    struct stat st;
    int fd = openRegular(path, O_WRONLY | O_CREAT | O_APPEND, 0666, st);
    if (fd < 0) {
        outcome.error = errno;
        return outcome;
    }
    outcome.opened = true;
    RecordFile file = opened(fd, Access::Append, path, recordSize, st);
    bool ok = lockAppendTarget(file) && appendSynced(file, records);
    if (!ok) outcome.error = errno;
    outcome.written = ok;
    unlock(file);
    release(file);
    return outcome;
}
