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

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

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

// How often an attribute list or value that keeps growing between its size
// and its read is asked for again. (A lock taken again after finding the
// file replaced, and the work file's name tried again, are not bounded: each
// time means another instance finished a delete meanwhile, and with many
// instances deleting at once one of them may find that many times over.)
constexpr int retryLimit = 100;

constexpr std::size_t largestRecord =
    std::max({sizeof(PersenelRecord), sizeof(HoghughiRecord), sizeof(VampRecord)});

// The work file's name: "temp.dat" in the working directory, or in the
// folder of the data file an import rebuilds. A process has one work file at
// a time.
char workPath[PATH_MAX] = "temp.dat";

// The work file in progress, for the signal handler that removes it. Its
// identity is written before the flag is set, and before it has a name.
volatile sig_atomic_t workFileLive = 0;
dev_t liveWorkDevice = 0;
ino_t liveWorkInode = 0;

constexpr const char* aclAttribute = "system.posix_acl_access";

// The folder a path's file lies in, as a path to open.
std::string folderOf(const char* path) {
    const char* slash = std::strrchr(path, '/');
    if (!slash) return ".";
    if (slash == path) return "/";
    return std::string(path, slash);
}

// Names the work file of the folder. False when the name does not fit.
bool setWorkPath(const char* folder) {
    int n = std::strcmp(folder, ".") == 0
                ? std::snprintf(workPath, sizeof workPath, "%s", workFileName)
                : std::snprintf(workPath, sizeof workPath, "%s/%s", folder, workFileName);
    return n > 0 && static_cast<std::size_t>(n) < sizeof workPath;
}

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
// regular file, and O_NOCTTY keeps a terminal from becoming the program's
// controlling one, where the program has none.
int openRetrying(const char* path, int flags, mode_t mode = 0) {
    int fd;
    do {
        fd = open(path, flags | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// Opens a regular file; anything else under the name counts as a file that
// cannot be opened (errno EINVAL). The name is looked at first, so that a
// device is never opened at all: opening one can act on it. The check after
// the open catches a name that changed in between. `st` receives the file's
// status.
int openRegular(const char* path, int flags, mode_t mode, struct stat& st) {
    struct stat named;
    if (stat(path, &named) == 0) {
        if (!S_ISREG(named.st_mode)) {
            errno = EINVAL;
            return -1;
        }
    } else if (errno != ENOENT || (flags & O_CREAT) == 0) {
        return -1;
    }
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

// Opens a data file that may be absent, creating it with the mode data
// entry gives a new file (0666 less the umask). It is tried without O_CREAT
// first, so that `created` tells when this open made the file: its folder
// must then be synced before a record in it counts as stored. (Another
// program creating the file in between only costs one more folder sync.)
int openOrCreate(const char* path, int flags, struct stat& st, bool& created) {
    created = false;
    int fd = openRegular(path, flags & ~O_CREAT, 0, st);
    if (fd >= 0 || errno != ENOENT) return fd;
    fd = openRegular(path, flags | O_CREAT, 0666, st);
    created = fd >= 0;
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

// The RecordFile of a descriptor just opened, or of a failed open (fd -1),
// whose errno it keeps.
RecordFile opened(int fd, Access access, const char* path, std::size_t recordSize, const struct stat& st) {
    RecordFile file;
    file.fd = fd;
    file.access = access;
    file.path = path;
    file.recordSize = recordSize;
    file.usable = fd >= 0;
    file.readable = access == Access::Read || access == Access::Update;
    if (fd < 0) {
        file.openError = errno;
        return file;
    }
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

RecordFile unopened(Access access, const char* path, std::size_t recordSize, int error = 0) {
    struct stat none = {};
    RecordFile file = opened(-1, access, path, recordSize, none);
    file.openError = error;
    return file;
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
    for (;;) {
        Lock lock = lockExclusive(file.fd);
        if (lock == Lock::Failed) return Locked::Failed;
        file.locked = lock == Lock::Held;
        if (namesPath(file)) return Locked::Yes;
        unlock(file);
        struct stat st;
        bool created = false;
        int fd = openOrCreate(file.path, flags, st, created);
        if (fd < 0) return Locked::Gone;
        close(file.fd);
        file.fd = fd;
        file.folderPending |= created;
        identify(file, st);
    }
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

// Syncs the folder of a file this run created, once: until then a power
// loss may take the file's name, and the records in it with it.
bool syncFolderOfNewFile(RecordFile& file) {
    if (!file.folderPending) return true;
    int dir = openRetrying(folderOf(file.path).c_str(), O_RDONLY | O_DIRECTORY);
    if (dir < 0) return false;
    bool ok = syncAll(dir);
    close(dir);
    if (ok) file.folderPending = false;
    return ok;
}

// Appends whole records under the lock, all or nothing: padding, records and
// their sync (with the folder's, for a file this run created), and on any
// failure the file is cut back to its length before the call. A record on
// the disk before the next one is written can never be followed by one that
// reached the disk while it did not. `cutBack` tells whether a refusal left
// the file as it was; errno keeps the failing call's reason.
bool appendSynced(RecordFile& file, std::span<const unsigned char> records, bool& cutBack) {
    cutBack = true;
    struct stat st;
    if (fstat(file.fd, &st) != 0) return false; // nothing written
    off_t before = st.st_size;
    file.written = true;
    if (padPartRecord(file) && appendWhole(file.fd, records.data(), records.size()) && syncData(file.fd) &&
        syncFolderOfNewFile(file))
        return true;
    int refusal = errno;
    cutBack = ftruncate(file.fd, before) == 0 && syncData(file.fd);
    errno = refusal;
    return false;
}

// Reads up to `size` bytes at an absolute offset; returns how many (fewer at
// the end of the file or on an error).
std::size_t preadSome(int fd, unsigned char* data, std::size_t size, off_t offset) {
    std::size_t done = 0;
    while (done < size) {
        ssize_t n = pread(fd, data + done, size - done, offset + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

// Whether the file still holds, whole, the record a scan read at `offset`:
// a file cut short or copied over since holds another record there or none,
// and a change of another instance may have rewritten it.
bool recordStillThere(int fd, const unsigned char* read, std::size_t size, off_t offset) {
    unsigned char now[largestRecord];
    assert(size <= sizeof now);
    if (size > sizeof now) return false;
    return preadSome(fd, now, size, offset) == size && std::memcmp(now, read, size) == 0;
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

// Whether the extended attribute goes with the records to a new data file:
// the access control list, and the attributes the file's users set. Other
// namespaces (security labels and the like) are the system's, which gives
// the new file its own.
bool keptAttribute(std::string_view name) { return name == aclAttribute || name.starts_with("user."); }

// Reads a file's list of extended attribute names, or one attribute's value,
// into `out`, asking again when it grew between the size and the read.
template <class Get> bool readGrowing(std::vector<char>& out, Get get) {
    for (int tries = 0; tries < retryLimit; ++tries) {
        ssize_t size = get(nullptr, 0);
        if (size < 0) return false;
        out.resize(static_cast<std::size_t>(size));
        if (size == 0) return true;
        ssize_t got = get(out.data(), out.size());
        if (got >= 0) {
            out.resize(static_cast<std::size_t>(got));
            return true;
        }
        if (errno != ERANGE) return false;
    }
    errno = ERANGE;
    return false;
}

// Gives the work file the data file's access control list and user
// attributes, and takes from it an access control list the data file does
// not have (a folder's default list gives a new file one). A file system
// without extended attributes has none to copy.
bool copyAttributes(int data, int work) {
    std::vector<char> names, value;
    if (!readGrowing(names, [data](char* out, std::size_t size) { return flistxattr(data, out, size); }))
        return errno == ENOTSUP;
    bool dataHasAcl = false;
    for (std::size_t at = 0; at < names.size(); at += std::strlen(names.data() + at) + 1) {
        const char* name = names.data() + at;
        if (!keptAttribute(name)) continue;
        dataHasAcl |= std::strcmp(name, aclAttribute) == 0;
        bool read = readGrowing(
            value, [data, name](char* out, std::size_t size) { return fgetxattr(data, name, out, size); });
        if (!read || fsetxattr(work, name, value.data(), value.size(), 0) != 0) return false;
    }
    if (dataHasAcl || fremovexattr(work, aclAttribute) == 0) return true;
    return errno == ENODATA || errno == ENOTSUP;
}

// Whether the work file's name still names the work file this run created.
bool workFileAtItsName(const RecordFile& work) {
    struct stat st;
    return work.created && lstat(workPath, &st) == 0 && sameFile(st, work.device, work.inode);
}

// Deals with an existing work file name before this run's work file takes
// it: waits while a live delete (or import) of another instance holds it,
// and removes it when it is the leftover of a killed one. True when the
// name should be tried again; false when it holds anything else, which is
// left as it is (errno EEXIST), or a call failed.
bool clearWorkFileName() {
    struct stat seen;
    if (lstat(workPath, &seen) != 0) return errno == ENOENT; // gone meanwhile
    // A link, a FIFO, a directory or another user's file is nobody's work
    // file: it is never opened, emptied or removed.
    if (!S_ISREG(seen.st_mode) || seen.st_uid != geteuid()) {
        errno = EEXIST;
        return false;
    }
    // Opened only to learn whether a live delete holds it; never written.
    int fd = openRetrying(workPath, O_RDONLY | O_NOFOLLOW);
    if (fd < 0) return errno == ENOENT;
    struct stat held;
    if (fstat(fd, &held) != 0 || !sameFile(held, seen.st_dev, seen.st_ino)) {
        close(fd);
        return true; // replaced meanwhile: look again
    }
    // A live delete holds its work file's lock for its whole life, from
    // before the file has its name; a killed one holds nothing, and the lock
    // comes at once. A locked file is waited for whatever its links.
    if (lockExclusive(fd) == Lock::Failed) {
        close(fd);
        return false;
    }
    struct stat now;
    bool ours = lstat(workPath, &now) == 0 && sameFile(now, held.st_dev, held.st_ino);
    if (ours && now.st_nlink != 1) {
        // A second name for some other file (a data file among them): left alone.
        close(fd);
        errno = EEXIST;
        return false;
    }
    bool cleared = !ours || unlink(workPath) == 0; // a leftover, or gone: try again
    close(fd);
    return cleared;
}

// Tells the signal handler which file is this run's work file, before the
// file can be found under the work file's name.
void announceWorkFile(const struct stat& st) {
    liveWorkDevice = st.st_dev;
    liveWorkInode = st.st_ino;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    workFileLive = 1;
}

// The RecordFile of a locked work file that now has its name.
RecordFile namedWorkFile(int fd, Lock lock, const struct stat& st) {
    RecordFile file = opened(fd, Access::Work, workPath, 0, st);
    file.locked = lock == Lock::Held;
    file.created = true; // from here on, it may be renamed or removed as this run's
    file.sound = file.usable;
    if (!file.usable) { // its block could not be had
        discardTemp(file);
        return unopened(Access::Work, workPath, 0, ENOMEM);
    }
    return file;
}

// Where the folder cannot hold a file without a name: the work file is
// created under its name, locked at once, and then checked to be still
// there. In the moment before the lock another delete may take it for a
// leftover and remove it; the name is then tried again.
RecordFile createNamedWorkFile() {
    for (;;) {
        // A signal in the middle would leave a file the handler does not know.
        sigset_t all, before;
        sigfillset(&all);
        sigprocmask(SIG_BLOCK, &all, &before);
        // O_EXCL never opens an existing file and O_NOFOLLOW never follows a
        // link, so no other file can be emptied or written through this name.
        int fd = openRetrying(workPath, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
        struct stat st;
        bool made = fd >= 0 && fstat(fd, &st) == 0;
        if (made) announceWorkFile(st);
        int error = errno;
        sigprocmask(SIG_SETMASK, &before, nullptr);
        if (fd < 0) {
            if (error == EEXIST && clearWorkFileName()) continue;
            return unopened(Access::Work, workPath, 0, error == EEXIST ? EEXIST : error);
        }
        if (!made) {
            close(fd); // a leftover for the next delete to remove
            return unopened(Access::Work, workPath, 0, error);
        }
        Lock lock = lockExclusive(fd);
        struct stat atName;
        bool still = lstat(workPath, &atName) == 0 && sameFile(atName, st.st_dev, st.st_ino);
        if (lock == Lock::Failed) {
            error = errno;
            if (still) (void)unlink(workPath);
            workFileLive = 0;
            close(fd);
            return unopened(Access::Work, workPath, 0, error);
        }
        if (!still) {
            workFileLive = 0;
            close(fd);
            continue;
        }
        return namedWorkFile(fd, lock, st);
    }
}

// The work file is made without a name, locked, and only then linked under
// the work file's name: no other instance can ever find it there unlocked,
// and a kill before the link leaves nothing behind.
RecordFile linkUnnamedWorkFile(int fd) {
    Lock lock = lockExclusive(fd); // nobody else can reach the file yet
    struct stat st;
    if (lock == Lock::Failed || fstat(fd, &st) != 0) {
        int error = errno;
        close(fd);
        return unopened(Access::Work, workPath, 0, error);
    }
    announceWorkFile(st);
    char self[64];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    int error;
    for (;;) {
        if (linkat(AT_FDCWD, self, AT_FDCWD, workPath, AT_SYMLINK_FOLLOW) == 0)
            return namedWorkFile(fd, lock, st);
        error = errno;
        if (error != EEXIST) break;
        if (!clearWorkFileName()) {
            error = errno;
            break;
        }
    }
    workFileLive = 0;
    close(fd); // the file had no name: it is gone
    // Without /proc the file cannot be given a name: it is made under its name.
    if (error == ENOENT) return createNamedWorkFile();
    return unopened(Access::Work, workPath, 0, error);
}

// Makes the folder's data file anew, as a delete does: the scan is over and
// the work file holds every record that stays. See replaceWithTemp. A data
// file this run created for the purpose (an import into a missing file) is
// removed again when the replacement is refused, if it is still empty.
bool replaceFile(const char* dataPath, RecordFile& data, RecordFile& work, Refusal& why) {
    why = Refusal::Failed;
    struct stat dataNow, atName, workNow;
    bool ok = work.fd >= 0 && work.sound && !data.lockFailed && data.fd >= 0 && flushBlock(work);
    // The data file must be the file that was scanned, under the lock, and
    // one that a rename can replace: a symbolic link would be broken, and
    // another hard link would keep the old records.
    ok = ok && fstat(data.fd, &dataNow) == 0 && lstat(dataPath, &atName) == 0;
    if (ok && S_ISLNK(atName.st_mode)) {
        why = Refusal::SymbolicLink;
        ok = false;
    } else if (ok && (!S_ISREG(atName.st_mode) || !sameFile(atName, dataNow.st_dev, dataNow.st_ino))) {
        errno = ESTALE;
        ok = false;
    } else if (ok && dataNow.st_nlink != 1) {
        why = Refusal::OtherLinks;
        ok = false;
    }
    // Owner before the attributes and the mode: a change of owner clears the
    // set-id bits, and the mode set last agrees with the access control list.
    ok = ok && fstat(work.fd, &workNow) == 0 && giveOwnership(work.fd, workNow, dataNow) &&
         copyAttributes(data.fd, work.fd) && fchmod(work.fd, dataNow.st_mode & 07777) == 0 &&
         syncAll(work.fd);
    if (ok && !workFileAtItsName(work)) {
        errno = ESTALE;
        ok = false;
    }
    // rename replaces the data file atomically: at every moment the kind has
    // either its old data file or the new one, never none.
    ok = ok && rename(workPath, dataPath) == 0;
    if (!ok) {
        int error = errno;
        discardTemp(work);
        if (data.createdHere && data.fd >= 0 && fstat(data.fd, &dataNow) == 0 && dataNow.st_size == 0 &&
            namesPath(data))
            (void)unlink(dataPath); // under the lock: nothing was added to it meanwhile
        (void)closeFile(data);      // only read: nothing to sync
        errno = error;
        return false;
    }
    workFileLive = 0;
    work.created = false;
    work.sound = false;
    // Make the rename itself durable. If this sync fails the rename has still
    // taken place and the new file is complete, so the replacement stands.
    int dir = openRetrying(folderOf(dataPath).c_str(), O_RDONLY | O_DIRECTORY);
    if (dir >= 0) {
        (void)syncAll(dir);
        close(dir);
    }
    // The locks go last: an instance waiting for either finds the new file.
    (void)closeFile(data); // only read: nothing to sync
    release(work);
    why = Refusal::None;
    return true;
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
    bool created = false;
    int fd = openOrCreate(store.fileName, O_WRONLY | O_APPEND, st, created);
    RecordFile file = opened(fd, Access::Append, store.fileName, store.recordSize, st);
    if (fd < 0) return file; // EACCES, EISDIR, EROFS, ENOSPC, not a regular file ...
    file.folderPending = created;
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

RecordFile openTemp(const char* folder) {
    if (!setWorkPath(folder)) return unopened(Access::Work, workPath, 0, ENAMETOOLONG);
    // Mode 0600 keeps the records from other users while they are written.
    int fd = openRetrying(folder, O_TMPFILE | O_WRONLY, 0600);
    if (fd >= 0) return linkUnnamedWorkFile(fd);
    // A file system without files that have no name (EOPNOTSUPP; EISDIR
    // from a kernel that predates them).
    if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) return createNamedWorkFile();
    return unopened(Access::Work, workPath, 0, errno);
}

bool lockForReplacing(RecordFile& data) {
    if (data.fd < 0) return true; // no data file: nothing will be replaced
    // When another delete replaced the file meanwhile, the scan reads the new one.
    switch (lockFileAtPath(data, data.access == Access::Update ? O_RDWR : O_RDONLY)) {
    case Locked::Yes: return true;
    case Locked::Gone: // gone: a file without records, or one that cannot be opened
        data.openError = errno;
        release(data);
        return true;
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
    bool cutBack = true;
    bool ok = lockAppendTarget(file) && appendSynced(file, buffer, cutBack);
    unlock(file);
    // A refusal that left the file as it was costs this record only: the
    // next one is tried afresh, as space may be free again by then.
    if (!ok && !cutBack) file.usable = false;
    return ok;
}

bool rewriteLastRead(RecordFile& file, RecordBytes buffer) {
    assert((file.fd < 0 || file.access == Access::Update) && "a rewrite needs a file opened for updating");
    if (!file.usable || file.access != Access::Update || file.lastReadSize != buffer.size()) return false;
    file.lastReadSize = 0;
    Lock lock = lockExclusive(file.fd);
    file.locked = lock == Lock::Held;
    // Nothing is ever written to a file that another instance replaced: the
    // record now lives in the new file, and this one is gone. Nor over any
    // record but the one shown, as it was read: the record just read still
    // lies whole in the read block.
    off_t offset = file.position - static_cast<off_t>(buffer.size());
    const unsigned char* shown = file.block.get() + file.blockStart - buffer.size();
    bool ok =
        lock != Lock::Failed && namesPath(file) && recordStillThere(file.fd, shown, buffer.size(), offset);
    if (ok) {
        file.written = true;
        // pwrite goes to an absolute offset and leaves the read position alone,
        // so the next read continues with the record after this one.
        std::size_t done = pwriteSome(file.fd, buffer.data(), buffer.size(), offset);
        ok = done == buffer.size();
        // Refused part-way: the bytes that went in are put back as they were,
        // so the record holds its old bytes, not a mix.
        if (!ok) (void)pwriteSome(file.fd, shown, done, offset);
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
    Refusal why;
    return replaceFile(kindStore(kind).fileName, data, work, why);
}

void discardTemp(RecordFile& work) {
    // Only the work file this run created is removed, never another file
    // that has come to stand under its name.
    if (workFileAtItsName(work)) (void)unlink(workPath);
    workFileLive = 0;
    work.created = false;
    work.sound = false;
    release(work);
}

void removeWorkFileOnSignal() noexcept {
    if (!workFileLive) return;
    struct stat st;
    if (lstat(workPath, &st) == 0 && sameFile(st, liveWorkDevice, liveWorkInode)) unlink(workPath);
}

namespace {

// Copies the data file's bytes, from its first, into the work file; a
// part-record at its end is padded with zero bytes, as data entry pads it.
bool copyInto(RecordFile& work, const RecordFile& data) {
    off_t at = 0;
    for (;;) {
        ssize_t n = pread(data.fd, work.block.get(), blockSize, at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        if (!writeAll(work.fd, work.block.get(), static_cast<std::size_t>(n))) return false;
        at += n;
    }
    auto part = static_cast<std::size_t>(at % static_cast<off_t>(data.recordSize));
    if (part == 0) return true;
    unsigned char zeros[largestRecord] = {};
    return writeAll(work.fd, zeros, data.recordSize - part);
}

} // namespace

AppendOutcome appendRecords(const char* path, std::size_t recordSize,
                            std::span<const unsigned char> records) {
    AppendOutcome outcome;
    auto refuse = [&outcome](Refusal why, int error) {
        outcome.refusal = why;
        outcome.error = error;
        return outcome;
    };
    // A name that a rename cannot replace is refused before anything is made.
    struct stat named;
    if (lstat(path, &named) == 0) {
        outcome.opened = true;
        if (S_ISLNK(named.st_mode)) return refuse(Refusal::SymbolicLink, 0);
        if (S_ISREG(named.st_mode) && named.st_nlink != 1) return refuse(Refusal::OtherLinks, 0);
    }
    struct stat st;
    bool created = false;
    int fd = openOrCreate(path, O_RDWR, st, created);
    if (fd < 0) {
        outcome.opened = false;
        outcome.error = errno;
        return outcome;
    }
    outcome.opened = true;
    RecordFile data = opened(fd, Access::Update, path, recordSize, st);
    data.createdHere = created;
    RecordFile work = openTemp(folderOf(path).c_str());
    bool ok = lockForReplacing(data) && data.fd >= 0 && work.usable;
    if (!work.usable) {
        Refusal why;
        (void)replaceFile(path, data, work, why); // refused: removes what this run created
        return refuse(work.openError == EEXIST ? Refusal::WorkFileInUse : Refusal::Failed, work.openError);
    }
    int error = errno;
    // The work file holds the old bytes and then the new records, written
    // straight from the caller's memory.
    if (ok) {
        ok = copyInto(work, data) && writeAll(work.fd, records.data(), records.size());
        error = errno;
        if (!ok) work.sound = false;
    }
    Refusal why = Refusal::Failed;
    if (!ok) {
        (void)replaceFile(path, data, work, why); // refused: removes the work file
        return refuse(Refusal::Failed, error != 0 ? error : EIO);
    }
    if (!replaceFile(path, data, work, why)) return refuse(why, why == Refusal::Failed ? errno : 0);
    outcome.written = true;
    return outcome;
}
