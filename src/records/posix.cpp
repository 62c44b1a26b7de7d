// The POSIX layer of the record store: errors as values, whole transfers,
// the regular-file open, the syncs and the locks.

#include "records/posix.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <sys/file.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>
#include <vector>

// ---- what failed ---------------------------------------------------------------

FileError failure(FileCall call) noexcept { return {call, errno, FileProblem::None}; }

// ---- whole writes and reads ----------------------------------------------------------

Transfer writeFully(int fd, std::span<const unsigned char> bytes) noexcept {
    Transfer t;
    while (t.done < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + t.done, bytes.size() - t.done);
        if (n < 0 && errno == EINTR) continue; // interrupted before anything was written
        if (n < 0) {
            t.error = failure(FileCall::Write);
            break;
        }
        t.done += static_cast<std::size_t>(n);
    }
    return t;
}

Transfer pwriteFully(int fd, std::span<const unsigned char> bytes, off_t offset) noexcept {
    Transfer t;
    while (t.done < bytes.size()) {
        ssize_t n =
            pwrite(fd, bytes.data() + t.done, bytes.size() - t.done, offset + static_cast<off_t>(t.done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            t.error = failure(FileCall::Write);
            break;
        }
        t.done += static_cast<std::size_t>(n);
    }
    return t;
}

Transfer preadFully(int fd, std::span<unsigned char> bytes, off_t offset) noexcept {
    Transfer t;
    while (t.done < bytes.size()) {
        ssize_t n =
            pread(fd, bytes.data() + t.done, bytes.size() - t.done, offset + static_cast<off_t>(t.done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) t.error = failure(FileCall::Read);
        if (n <= 0) break;
        t.done += static_cast<std::size_t>(n);
    }
    return t;
}

// ---- opens -----------------------------------------------------------------------

int openDescriptorAt(int dir, const char* path, int flags, mode_t mode, FileError& error) noexcept {
    int fd;
    do {
        fd = openat(dir, path, flags | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) error = failure(FileCall::Open);
    if (fd < 0 || fd > STDERR_FILENO) return fd;
    // A standard descriptor was closed: the file takes another number, and
    // the low one stays free. Only then does this cost a call.
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (moved < 0) error = failure(FileCall::Open);
    close(fd);
    return moved;
}

int openDescriptor(const char* path, int flags, mode_t mode, FileError& error) noexcept {
    return openDescriptorAt(AT_FDCWD, path, flags, mode, error);
}

namespace {

// Where a data file's name leads: the folder to look from (AT_FDCWD for a
// bare name, else a descriptor of the name's folder) and the name there of
// the file itself, which is the name's last component or, when that is a
// symbolic link that may be followed, the link's target.
struct DataName {
    int folder = AT_FDCWD;
    std::string name;
    bool followed = false; // `name` is a link's target
    bool exists = false;   // and `st` is the status of the file under `name`, not followed
    struct stat st {};
    DataName() = default;
    DataName(const DataName&) = delete;
    DataName& operator=(const DataName&) = delete;
    ~DataName() {
        if (folder >= 0) close(folder);
    }
};

// A link may be followed when it is the running user's or the folder's
// owner's: nobody else can have put it there.
FileError mayFollow(int folder, const struct stat& link) noexcept {
    if (link.st_uid == geteuid()) return {};
    struct stat owner;
    int got = folder == AT_FDCWD ? fstatat(AT_FDCWD, ".", &owner, 0) : fstat(folder, &owner);
    if (got != 0) return failure(FileCall::Stat);
    if (link.st_uid == owner.st_uid) return {};
    return problem(FileCall::Open, FileProblem::ForeignLink);
}

// Looks at `name` in the folder without following it.
FileError look(DataName& where) noexcept {
    where.exists = fstatat(where.folder, where.name.c_str(), &where.st, AT_SYMLINK_NOFOLLOW) == 0;
    if (where.exists || errno == ENOENT) return {}; // missing: the caller's matter
    return failure(FileCall::Open);
}

// Follows a link under the name, when it may be followed: the link is held
// open without following it, so that the link whose owner is checked is the
// one whose target is read.
FileError follow(DataName& where) noexcept {
    FileError error;
    int named = openDescriptorAt(where.folder, where.name.c_str(), O_PATH | O_NOFOLLOW, 0, error);
    if (named < 0) return error.code == ENOENT ? look(where) : error; // gone meanwhile
    struct stat st;
    if (fstat(named, &st) != 0) error = failure(FileCall::Stat);
    if (!error.failed() && !S_ISLNK(st.st_mode)) {
        where.st = st; // another file came under the name meanwhile
    } else if (!error.failed()) {
        error = mayFollow(where.folder, st);
        char target[PATH_MAX];
        ssize_t length = error.failed() ? 0 : readlinkat(named, "", target, sizeof target);
        if (length < 0) error = failure(FileCall::Open);
        if (!error.failed() && static_cast<std::size_t>(length) >= sizeof target)
            error = {FileCall::Open, ENAMETOOLONG, FileProblem::None};
        if (!error.failed()) {
            where.name.assign(target, static_cast<std::size_t>(length));
            where.followed = true;
            error = look(where);
        }
    }
    close(named);
    return error;
}

// The folder and the name a data file's path leads to, with the status of
// the file there when there is one. A plain file costs one look; a link is
// followed from its own folder.
FileError resolveName(const char* path, DataName& where) noexcept {
    std::string_view whole(path);
    std::size_t slash = whole.rfind('/');
    std::string_view last = slash == std::string_view::npos ? whole : whole.substr(slash + 1);
    if (last.empty()) last = "."; // a path ending in "/" names a folder
    FileError error;
    if (slash != std::string_view::npos) {
        std::string folder(slash == 0 ? std::string_view("/") : whole.substr(0, slash));
        where.folder = openDescriptor(folder.c_str(), O_PATH | O_DIRECTORY, 0, error);
        if (where.folder < 0) return error;
    }
    where.name.assign(last);
    error = look(where);
    if (error.failed() || !where.exists || !S_ISLNK(where.st.st_mode)) return error;
    return follow(where);
}

// Each time round means the name changed between two looks at it; this
// many changes in a row are not a file that anyone is still writing.
constexpr int nameTries = 100;

} // namespace

FileError statRegular(const char* path, struct stat& st) noexcept {
    DataName where;
    FileError error = resolveName(path, where);
    if (error.failed()) return error;
    if (!where.exists) return {FileCall::Stat, ENOENT, FileProblem::None};
    if (S_ISLNK(where.st.st_mode))
        return where.followed ? problem(FileCall::Open, FileProblem::LinkToLink)
                              : problem(FileCall::Open, FileProblem::Replaced);
    st = where.st;
    return {};
}

Opened openRegular(const char* path, int flags, mode_t mode) noexcept {
    Opened o;
    for (int tries = 0; tries < nameTries; ++tries) {
        DataName where;
        o.error = resolveName(path, where);
        if (o.error.failed()) return o;
        const char* name = where.name.c_str();
        const struct stat& named = where.st;
        bool exists = where.exists;
        if (!exists && (flags & O_CREAT) == 0) {
            o.error = {FileCall::Open, ENOENT, FileProblem::None};
            return o;
        }
        if (exists && S_ISLNK(named.st_mode)) {
            if (where.followed) {
                o.error = problem(FileCall::Open, FileProblem::LinkToLink);
                return o;
            }
            continue; // became a link after the first look: look again
        }
        if (exists && !S_ISREG(named.st_mode)) {
            o.error = problem(FileCall::Open, FileProblem::NotRegular);
            return o;
        }
        int openFlags = (exists ? flags & ~O_CREAT : flags) | O_NOFOLLOW;
        int fd = openDescriptorAt(where.folder, name, openFlags, mode, o.error);
        if (fd < 0) {
            // A link or a file put there, or the file removed, since the look.
            if (o.error.code == ELOOP || (exists && o.error.code == ENOENT) || o.error.code == EEXIST)
                continue;
            return o;
        }
        if (fstat(fd, &o.st) != 0) {
            o.error = failure(FileCall::Stat);
            close(fd);
            return o;
        }
        if (exists && !sameFile(o.st, named.st_dev, named.st_ino)) {
            close(fd);
            continue; // another file came under the name meanwhile
        }
        if (!S_ISREG(o.st.st_mode)) {
            o.error = problem(FileCall::Open, FileProblem::NotRegular);
            close(fd);
            return o;
        }
        o.error = {};
        o.fd = fd;
        return o;
    }
    o.error = {FileCall::Open, EAGAIN, FileProblem::None};
    return o;
}

Opened openOrCreate(const char* path, int flags, bool& created) noexcept {
    created = false;
    Opened o = openRegular(path, flags & ~O_CREAT);
    if (o.fd >= 0 || o.error.code != ENOENT) return o;
    o = openRegular(path, flags | O_CREAT, 0666);
    created = o.fd >= 0;
    return o;
}

// ---- syncs -----------------------------------------------------------------------

FileError syncData(int fd) noexcept {
    // fdatasync skips the file's times but syncs its length with its bytes,
    // which is all that reading it back needs.
    while (fdatasync(fd) != 0) {
        if (errno != EINTR) return failure(FileCall::Sync); // EIO, ENOSPC, EDQUOT: maybe not on disk
    }
    return {};
}

FileError syncAll(int fd) noexcept {
    while (fsync(fd) != 0) {
        if (errno != EINTR) return failure(FileCall::Sync);
    }
    return {};
}

FileError syncFolder(const char* path) noexcept {
    FileError error;
    int dir = openDescriptor(path, O_RDONLY | O_DIRECTORY, 0, error);
    if (dir < 0) return error;
    error = syncAll(dir);
    close(dir);
    return error;
}

// ---- locks -----------------------------------------------------------------------

namespace {

using Clock = LockDeadline::Clock;

// The thread's lock deadline; none unless a LockDeadline set one.
thread_local std::optional<Clock::time_point> lockDeadline;

// The pauses between two tries under a deadline: short at first, so that a
// lock held for one write is had almost as soon as it is free, and never
// longer than a moment, so that a lock let go is seen soon enough.
constexpr auto firstPause = std::chrono::milliseconds(1);
constexpr auto longestPause = std::chrono::milliseconds(50);

void pause(Clock::duration length) noexcept {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(length).count();
    struct timespec wait = {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    (void)nanosleep(&wait, nullptr); // a signal only cuts the pause short
}

// The lock tried without waiting until it is had or the deadline passes.
Lock lockBefore(int fd, Clock::time_point deadline, FileError& error) noexcept {
    Clock::duration next = firstPause;
    for (;;) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) return Lock::Held;
        if (errno == EINTR) continue;
        if (errno == ENOLCK || errno == EOPNOTSUPP) return Lock::Unsupported;
        if (errno != EWOULDBLOCK) {
            error = failure(FileCall::Lock);
            return Lock::None;
        }
        Clock::time_point now = Clock::now();
        if (now >= deadline) {
            error = problem(FileCall::Lock, FileProblem::Busy);
            return Lock::None;
        }
        pause(std::min(next, deadline - now));
        next = std::min<Clock::duration>(next * 2, longestPause);
    }
}

} // namespace

LockDeadline::LockDeadline(Clock::time_point until) noexcept : outer_(lockDeadline) { lockDeadline = until; }

LockDeadline::~LockDeadline() { lockDeadline = outer_; }

Lock lockExclusive(int fd, FileError& error) noexcept {
    if (lockDeadline) return lockBefore(fd, *lockDeadline, error);
    while (flock(fd, LOCK_EX) != 0) {
        if (errno == EINTR) continue;
        if (errno == ENOLCK || errno == EOPNOTSUPP) return Lock::Unsupported;
        error = failure(FileCall::Lock);
        return Lock::None;
    }
    return Lock::Held;
}

void unlockFile(int fd, Lock& lock) noexcept {
    // Dropping a lock fails only on a bad descriptor; closing drops it anyway.
    if (lock == Lock::Held) (void)flock(fd, LOCK_UN);
    lock = Lock::None;
}

// ---- owners and attributes ---------------------------------------------------------

namespace {

constexpr const char* aclAttribute = "system.posix_acl_access";
constexpr int attributeTries = 100;

// Whether the extended attribute goes with the records to a new data file:
// the access control list, and the attributes the file's users set. Other
// namespaces (security labels and the like) are the system's, which gives
// the new file its own.
bool keptAttribute(std::string_view name) { return name == aclAttribute || name.starts_with("user."); }

// Reads a list of attribute names, or one value, into `out`, asking again
// when it grew between the size and the read.
template <class Get> bool readGrowing(std::vector<char>& out, Get get, FileError& error) {
    for (int tries = 0; tries < attributeTries; ++tries) {
        ssize_t size = get(nullptr, 0);
        if (size >= 0) {
            out.resize(static_cast<std::size_t>(size));
            ssize_t got = size == 0 ? 0 : get(out.data(), out.size());
            if (got >= 0) {
                out.resize(static_cast<std::size_t>(got));
                return true;
            }
        }
        error = failure(FileCall::Attributes);
        if (error.code != ERANGE) return false;
    }
    return false;
}

} // namespace

FileError copyAttributes(int data, int work) noexcept {
    std::vector<char> names, value;
    FileError error;
    if (!readGrowing(
            names, [data](char* out, std::size_t size) { return flistxattr(data, out, size); }, error))
        return error.code == ENOTSUP ? FileError{} : error;
    bool dataHasAcl = false;
    for (std::size_t at = 0; at < names.size(); at += std::strlen(names.data() + at) + 1) {
        const char* name = names.data() + at;
        if (!keptAttribute(name)) continue;
        dataHasAcl |= std::strcmp(name, aclAttribute) == 0;
        auto get = [data, name](char* out, std::size_t size) { return fgetxattr(data, name, out, size); };
        if (!readGrowing(value, get, error)) return error;
        if (fsetxattr(work, name, value.data(), value.size(), 0) != 0) return failure(FileCall::Attributes);
    }
    if (dataHasAcl || fremovexattr(work, aclAttribute) == 0) return {};
    error = failure(FileCall::Attributes);
    return error.code == ENODATA || error.code == ENOTSUP ? FileError{} : error;
}

FileError giveOwnership(int fd, const struct stat& work, const struct stat& data) noexcept {
    if (work.st_uid != data.st_uid) {
        if (fchown(fd, data.st_uid, data.st_gid) == 0) return {};
        FileError error = failure(FileCall::Owner);
        if (error.code != EPERM) return error;
        // The file stays the running user's; the group keeps the others' access.
    }
    if (work.st_gid == data.st_gid || fchown(fd, static_cast<uid_t>(-1), data.st_gid) == 0) return {};
    return failure(FileCall::Owner);
}

bool sameFile(const struct stat& a, dev_t device, ino_t inode) noexcept {
    return a.st_dev == device && a.st_ino == inode;
}
