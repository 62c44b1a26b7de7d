// The wrapped file calls. The linker sends every reference to `open64` in
// the objects of a seam test to __wrap_open64, and __real_open64 to the C
// library's function; the same for each call below. The wrappers themselves
// call the C library only through __real_ names.

#include "support/seam.h"

#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/xattr.h>
#include <unistd.h>

extern "C" {
// Both names of a call are declared with the same struct stat and off_t, and the wrappers pass one
// on to the other; this relies on the two having the same layout in this build.
int __real_open(const char* path, int flags, ...);
int __real_open64(const char* path, int flags, ...);
int __real_openat(int dirfd, const char* path, int flags, ...);
int __real_openat64(int dirfd, const char* path, int flags, ...);
ssize_t __real_read(int fd, void* data, size_t size);
ssize_t __real_write(int fd, const void* data, size_t size);
ssize_t __real_pwrite(int fd, const void* data, size_t size, off_t offset);
ssize_t __real_pwrite64(int fd, const void* data, size_t size, off_t offset);
off_t __real_lseek(int fd, off_t offset, int whence);
off_t __real_lseek64(int fd, off_t offset, int whence);
int __real_ftruncate(int fd, off_t length);
int __real_ftruncate64(int fd, off_t length);
int __real_stat(const char* path, struct stat* st);
int __real_stat64(const char* path, struct stat* st);
int __real_lstat(const char* path, struct stat* st);
int __real_lstat64(const char* path, struct stat* st);
int __real_fstat(int fd, struct stat* st);
int __real_fstat64(int fd, struct stat* st);
int __real_fstatat(int dirfd, const char* path, struct stat* st, int flags);
int __real_fstatat64(int dirfd, const char* path, struct stat* st, int flags);
int __real_chmod(const char* path, mode_t mode);
int __real_fchmod(int fd, mode_t mode);
int __real_fchown(int fd, uid_t owner, gid_t group);
int __real_fdatasync(int fd);
int __real_fsync(int fd);
int __real_rename(const char* from, const char* to);
int __real_renameat(int fromDir, const char* from, int toDir, const char* to);
int __real_unlink(const char* path);
int __real_unlinkat(int dirfd, const char* path, int flags);
int __real_close(int fd);
int __real_flock(int fd, int operation);
int __real_fcntl(int fd, int command, ...);
int __real_fcntl64(int fd, int command, ...);
ssize_t __real_pread(int fd, void* data, size_t size, off_t offset);
ssize_t __real_pread64(int fd, void* data, size_t size, off_t offset);
int __real_linkat(int fromDir, const char* from, int toDir, const char* to, int flags);
ssize_t __real_flistxattr(int fd, char* list, size_t size);
ssize_t __real_fgetxattr(int fd, const char* name, void* value, size_t size);
int __real_fsetxattr(int fd, const char* name, const void* value, size_t size, int flags);
int __real_fremovexattr(int fd, const char* name);
}

namespace seam {

namespace {

// Indexed by the value of Call, so the order must follow that enumeration. The size also sets the
// number of counters in callsOfKind: a new kind of call needs its name and the count here raised
// together.
constexpr std::array<const char*, 25> callNames = {
    "open",  "read",   "write",  "pwrite",     "lseek",     "ftruncate", "stat",        "lstat", "fstat",
    "chmod", "fchmod", "fchown", "fdatasync",  "fsync",     "rename",    "unlink",      "close", "flock",
    "fcntl", "pread",  "linkat", "flistxattr", "fgetxattr", "fsetxattr", "fremovexattr"};

// The descriptors opened from the store's paths, and the file behind each.
struct Descriptor {
    // Set by track when a store path is opened and cleared by closeCall; the wrappers of calls on
    // descriptors look at nothing else to tell the store's from others.
    bool tracked = false;
    bool directory = false;
    // Read once at the open, and 0 if that failed. It still names the same file after a rename.
    std::uint64_t inode = 0;
    std::string path; // as opened
};
// Indexed by descriptor number. One of 1024 or above is not entered, so calls on it go straight to
// the C library, uncounted.
std::array<Descriptor, 1024> descriptors{};

std::optional<Fault> planned;
// Set when the planned call comes, so that a fault strikes once; faultMet reports it.
bool met = false;
bool errorDue = false; // the error after a short count comes with the next call of the kind
// Both counters run from the last reset, whether or not a fault is planned, so a first run without
// one can tell how many calls there are to fail.
std::size_t callsSeen = 0;
std::array<std::size_t, callNames.size()> callsOfKind{};
bool recording = false;
bool recordingData = false;
std::vector<Event> recorded;
// Not part of reset: it stays as unnamedFiles last set it.
bool unnamedAvailable = true;

// A relative path counts as the store's. An absolute one, or none, goes to the C library uncounted
// and unrecorded.
bool storePath(const char* path) { return path != nullptr && path[0] != '/'; }

bool storeFd(int fd) {
    return fd >= 0 && static_cast<std::size_t>(fd) < descriptors.size() &&
           descriptors[static_cast<std::size_t>(fd)].tracked;
}

// Whether a path relative to dirfd names a file of the store.
bool storeAt(int dirfd, const char* path) { return storePath(path) && (dirfd == AT_FDCWD || storeFd(dirfd)); }

// What a counted call is to do.
struct Decision {
    // The real call is then not made, except for close, where closeCall still gives up the
    // descriptor.
    bool fail = false;
    int error = 0;
    bool shortCount = false;
    // The real call is made first and the process ends behind it, in finish.
    bool crash = false;
};

// Counts the call and says what is to become of it, so it must run exactly once for each
// intercepted call. A fault with a call set counts that kind alone: Write with nth 3 strikes the
// third write however many opens came between. Without one, nth counts calls of all kinds
// together.
Decision decide(Call call) {
    Decision d;
    ++callsSeen;
    std::size_t ofKind = ++callsOfKind[static_cast<std::size_t>(call)];
    if (!planned) return d;
    const Fault& f = *planned;
    // Calls of other kinds leave before errorDue is looked at, so an error that is due waits for
    // the next call of the planned kind.
    if (f.call && *f.call != call) return d;
    // Comes before the test of met, which is already true by the time this error is due.
    if (errorDue) {
        errorDue = false;
        d.fail = true;
        d.error = f.error;
        return d;
    }
    // The counters were raised above, so nth starts at 1 for the first call.
    if ((f.call ? ofKind : callsSeen) != f.nth || met) return d;
    met = true;
    switch (f.failure) {
    case Failure::Error:
        d.fail = true;
        d.error = f.error;
        break;
    case Failure::ShortCount: d.shortCount = true; break;
    // A write of 100 bytes passes on 50 and succeeds; the next call the plan covers then fails
    // with the planned error, as when a disk fills up.
    case Failure::ShortThenError:
        d.shortCount = true;
        errorDue = true;
        break;
    case Failure::Crash: d.crash = true; break;
    }
    return d;
}

// 100 becomes 50 and 7 becomes 3, but 1 stays 1: a count of 0 would read as the end of the file
// rather than as a short transfer.
std::size_t shortened(std::size_t size, const Decision& d) {
    return d.shortCount && size > 1 ? size / 2 : size;
}

// Appends an event and returns it for the caller to complete. The reference holds only until the
// next note, since the vector may move. When not recording, the caller gets a scratch event, so it
// can fill in fields without asking.
Event& note(Call call, long long result, const Decision& d, int fd = -1) {
    static Event scratch;
    if (!recording) {
        scratch = Event{};
        return scratch;
    }
    Event e;
    e.call = call;
    e.result = result;
    // For a real failure this reads errno, so it must still be the call's own when note is
    // entered. Recording may change errno afterwards, which is why callers save and restore it.
    e.error = d.fail ? d.error : result < 0 ? errno : 0;
    e.fd = fd;
    e.injected = d.fail || d.shortCount || d.crash;
    // Copies what is known of the file, so the event keeps its path after the descriptor is
    // closed. The descriptor must still be tracked at this point.
    if (storeFd(fd)) {
        const Descriptor& desc = descriptors[static_cast<std::size_t>(fd)];
        e.inode = desc.inode;
        e.directory = desc.directory;
        e.path = desc.path;
    }
    recorded.push_back(e);
    return recorded.back();
}

// Called last, when the real call has taken effect. _exit runs no destructors or exit handlers and
// flushes no stdio buffers, so the files stay as the call left them.
void finish(const Decision& d) {
    if (d.crash) _exit(crashStatus);
}

// errno is set here, after the event is noted, so that nothing in between can overwrite it.
int failWith(const Decision& d) {
    errno = d.error;
    return -1;
}

void track(int fd, const char* path) {
    if (fd < 0 || static_cast<std::size_t>(fd) >= descriptors.size()) return;
    struct stat st;
    Descriptor& desc = descriptors[static_cast<std::size_t>(fd)];
    // Starts from a blank entry, because the system hands out descriptor numbers again.
    desc = Descriptor{};
    desc.tracked = true;
    desc.path = path;
    // Asks through the __real_ name, so that this look is neither counted nor recorded.
    if (__real_fstat64(fd, &st) == 0) {
        desc.inode = st.st_ino;
        desc.directory = S_ISDIR(st.st_mode);
    }
}

// Opens a store path and begins tracking its descriptor. The open is counted first, then the name
// is looked up, the file opened, tracked and noted; tracking before noting lets the event carry
// the inode.
template <class Real> int openCall(Real real, int dirfd, const char* path, int flags, mode_t mode) {
    Decision d = decide(Call::Open);
    if (d.fail) {
        note(Call::Open, -1, d).path = path;
        return failWith(d);
    }
    // A file without a name in the folder `path` is told apart from the folder.
    bool unnamed = (flags & O_TMPFILE) == O_TMPFILE;
    if (unnamed && !unnamedAvailable) {
        // Set twice: note reads it into the event, and building the path or recording may change
        // it before the caller sees it. The refused open has still been counted by decide.
        errno = EOPNOTSUPP;
        note(Call::Open, -1, d).path = std::string(path) + "/(unnamed)";
        errno = EOPNOTSUPP;
        finish(d);
        return -1;
    }
    struct stat before;
    // Looked up before the open, since afterwards the name exists either way. A symbolic link
    // counts as existing even if its target is missing. For an unnamed file `path` is the folder,
    // so the event does not say created.
    bool existed = __real_fstatat64(dirfd, path, &before, AT_SYMLINK_NOFOLLOW) == 0;
    int fd = real(dirfd, path, flags, mode);
    int saved = errno;
    if (fd >= 0) track(fd, unnamed ? (std::string(path) + "/(unnamed)").c_str() : path);
    // track may have changed errno, and note takes a failed open's error from it.
    errno = saved;
    Event& e = note(Call::Open, fd, d, fd);
    // An unnamed file keeps the path note took from its descriptor, with the suffix that sets it
    // apart from the folder.
    if (!unnamed) e.path = path;
    e.created = fd >= 0 && !existed;
    // Tells that truncation was asked for and the open succeeded, even if the file was empty or
    // new.
    e.truncated = fd >= 0 && (flags & O_TRUNC) != 0;
    errno = saved;
    finish(d);
    return fd;
}

// Reads the mode only when the flags say that the caller passed one. O_TMPFILE contains the
// O_DIRECTORY bit, so the whole mask is compared; testing for any bit would take a plain folder
// open for an unnamed file.
mode_t modeArgument(int flags, va_list args) {
    if ((flags & O_CREAT) == 0 && (flags & O_TMPFILE) != O_TMPFILE) return 0;
    return static_cast<mode_t>(va_arg(args, unsigned int));
}

// Gives openCall a function with a fixed signature in place of the variadic one. The open and
// openat wrappers all come through here for store paths, the former with AT_FDCWD.
int realOpenAt(int dirfd, const char* path, int flags, mode_t mode) {
    return __real_openat64(dirfd, path, flags, mode);
}

ssize_t readCall(int fd, void* data, size_t size) {
    Decision d = decide(Call::Read);
    if (d.fail) {
        note(Call::Read, -1, d, fd);
        return failWith(d);
    }
    ssize_t n = __real_read(fd, data, shortened(size, d));
    int saved = errno;
    note(Call::Read, n, d, fd);
    errno = saved;
    finish(d);
    return n;
}

template <class Real>
ssize_t writeCall(Call call, Real real, int fd, const void* data, size_t size, off_t offset) {
    Decision d = decide(call);
    if (d.fail) {
        note(call, -1, d, fd);
        return failWith(d);
    }
    ssize_t n = real(fd, data, shortened(size, d), offset);
    int saved = errno;
    Event& e = note(call, n, d, fd);
    if (recording && n > 0) {
        // A plain write reports no position, so it is worked out from where the descriptor stands
        // afterwards: at 100 after 40 bytes means it began at 60. That also holds for a descriptor
        // in append mode. Done only when recording, to spare the extra call.
        e.offset = call == Call::Write ? __real_lseek64(fd, 0, SEEK_CUR) - n : offset;
        // Keeps the n bytes that were taken, not the size asked for, so a short write is recorded
        // as it reached the file.
        if (recordingData) e.data.assign(static_cast<const char*>(data), static_cast<std::size_t>(n));
    }
    errno = saved;
    finish(d);
    return n;
}

// Unlike a failed write, a failed pread still records the offset it was asked for.
ssize_t preadCall(int fd, void* data, size_t size, off_t offset) {
    Decision d = decide(Call::Pread);
    if (d.fail) {
        note(Call::Pread, -1, d, fd).offset = offset;
        return failWith(d);
    }
    ssize_t n = __real_pread64(fd, data, shortened(size, d), offset);
    int saved = errno;
    note(Call::Pread, n, d, fd).offset = offset;
    errno = saved;
    finish(d);
    return n;
}

int linkCall(int fromDir, const char* from, int toDir, const char* to, int flags) {
    Decision d = decide(Call::Link);
    if (d.fail) {
        note(Call::Link, -1, d).path = to;
        return failWith(d);
    }
    int result = __real_linkat(fromDir, from, toDir, to, flags);
    int saved = errno;
    Event& e = note(Call::Link, result, d);
    e.path = to;
    struct stat st;
    // A link call has no descriptor to take the inode from, so the new name is looked up. The
    // inode ties this name to an earlier open of the same file, such as one without a name. Only
    // the new name is recorded, not `from`.
    if (result == 0 && __real_fstatat64(toDir, to, &st, AT_SYMLINK_NOFOLLOW) == 0) e.inode = st.st_ino;
    errno = saved;
    finish(d);
    return result;
}

// Drops the offset, so that write fits the signature writeCall expects.
ssize_t realWrite(int fd, const void* data, size_t size, off_t) { return __real_write(fd, data, size); }
ssize_t realPwrite(int fd, const void* data, size_t size, off_t offset) {
    return __real_pwrite64(fd, data, size, offset);
}

// A call on a descriptor that returns 0 or -1 (or an offset): `run` makes it.
template <class Run> auto fdCall(Call call, int fd, Run run, long long offset = -1) {
    Decision d = decide(call);
    if (d.fail) {
        note(call, -1, d, fd).offset = offset;
        return static_cast<decltype(run())>(failWith(d));
    }
    auto result = run();
    int saved = errno;
    note(call, static_cast<long long>(result), d, fd).offset = offset;
    errno = saved;
    finish(d);
    return result;
}

// For calls that name a file. The event gets the path as the caller wrote it, not resolved against
// a folder descriptor, and carries no descriptor; `target` is the second name of a rename, or
// null.
template <class Run> int pathCall(Call call, const char* path, const char* target, Run run) {
    Decision d = decide(call);
    if (d.fail) {
        Event& e = note(call, -1, d);
        e.path = path;
        if (target) e.target = target;
        return failWith(d);
    }
    int result = run();
    int saved = errno;
    Event& e = note(call, result, d);
    e.path = path;
    if (target) e.target = target;
    errno = saved;
    finish(d);
    return result;
}

// The caller must have checked that the descriptor is tracked, since it indexes the table. A
// planned error is reported only after the real close.
int closeCall(int fd) {
    Decision d = decide(Call::Close);
    // The descriptor is gone after close whatever it returns, as on Linux.
    Event& e = note(Call::Close, 0, d, fd);
    int result = __real_close(fd);
    int saved = errno;
    descriptors[static_cast<std::size_t>(fd)] = Descriptor{};
    if (d.fail) {
        result = -1;
        saved = d.error;
    }
    if (recording) {
        e.result = result;
        e.error = result < 0 ? saved : 0;
    }
    errno = saved;
    finish(d);
    return result;
}

// The argument travels as an unsigned long, which on Linux is as wide as a pointer, so it can
// carry a number or the address of a struct flock.
int fcntlCall(int fd, int command, unsigned long argument) {
    return fdCall(Call::Fcntl, fd, [&] { return __real_fcntl64(fd, command, argument); });
}

// Copies the bytes as they lie in memory, so a file of events is meant for a reader built with the
// same types.
void put(std::string& out, const void* data, std::size_t size) {
    out.append(static_cast<const char*>(data), size);
}
// The length goes first in 8 bytes, so the text may hold any byte, zero included: "ab" takes 10
// bytes.
void putString(std::string& out, const std::string& s) {
    std::uint64_t size = s.size();
    put(out, &size, sizeof size);
    out += s;
}

// `at` never passes the end of `in`, so the subtraction cannot wrap around. A value may start at
// any byte, hence memcpy. On failure `at` and `value` stay as they were.
template <class T> bool get(const std::string& in, std::size_t& at, T& value) {
    if (in.size() - at < sizeof value) return false;
    std::memcpy(&value, in.data() + at, sizeof value);
    at += sizeof value;
    return true;
}
bool getString(const std::string& in, std::size_t& at, std::string& s) {
    std::uint64_t size;
    // Compares the length with what is left instead of adding it to `at`, which a damaged length
    // could overflow.
    if (!get(in, at, size) || in.size() - at < size) return false;
    s.assign(in, at, size);
    at += size;
    return true;
}

} // namespace

const char* callName(Call call) { return callNames[static_cast<std::size_t>(call)]; }

// Leaves the descriptor table alone, so files that are open across a reset go on being counted and
// recorded.
void reset() {
    planned.reset();
    met = false;
    errorDue = false;
    callsSeen = 0;
    callsOfKind = {};
    recording = false;
    recordingData = false;
    recorded.clear();
}

void unnamedFiles(bool available) { unnamedAvailable = available; }

// The reset also stops recording and drops the events, so record must be called after plan, not
// before.
void plan(const Fault& fault) {
    reset();
    planned = fault;
}

// Adds to the events already there. Without `withData`, writes are recorded with offset and length
// but not their bytes.
void record(bool withData) {
    recording = true;
    recordingData = withData;
}

// For a short count followed by an error, this is true from the short count on, before the error
// has come.
bool faultMet() { return met; }

// The vector itself, not a copy: later store calls add to it while recording, and reset or plan
// empties it.
const std::vector<Event>& events() { return recorded; }

// Writes the fields in the order loadEvents reads them; a change to one needs the same change in
// the other.
bool saveEvents(const std::string& path) {
    std::string out;
    for (const Event& e : recorded) {
        put(out, &e.call, sizeof e.call);
        put(out, &e.result, sizeof e.result);
        put(out, &e.error, sizeof e.error);
        put(out, &e.fd, sizeof e.fd);
        putString(out, e.path);
        putString(out, e.target);
        put(out, &e.inode, sizeof e.inode);
        // One bit for each yes-or-no field: a file both created and truncated gives 2 + 4 = 6, a
        // folder with an injected fault 1 + 8 = 9.
        unsigned char flags =
            static_cast<unsigned char>(e.directory | e.created << 1 | e.truncated << 2 | e.injected << 3);
        put(out, &flags, sizeof flags);
        put(out, &e.offset, sizeof e.offset);
        putString(out, e.data);
    }
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    bool ok = std::fwrite(out.data(), 1, out.size(), f) == out.size();
    // fclose comes first in the condition so that the file is closed even after a failed write.
    // Its own result counts too, since buffered bytes may fail only then.
    return std::fclose(f) == 0 && ok;
}

// A file that cannot be opened gives no events, the same as an empty one.
std::vector<Event> loadEvents(const std::string& path) {
    std::vector<Event> loaded;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return loaded;
    std::string in;
    char chunk[65536];
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, f)) > 0;) in.append(chunk, n);
    std::fclose(f);
    std::size_t at = 0;
    while (at < in.size()) {
        Event e;
        unsigned char flags = 0;
        // An event that is cut off ends the loading; the complete ones before it are kept.
        if (!get(in, at, e.call) || !get(in, at, e.result) || !get(in, at, e.error) || !get(in, at, e.fd) ||
            !getString(in, at, e.path) || !getString(in, at, e.target) || !get(in, at, e.inode) ||
            !get(in, at, flags) || !get(in, at, e.offset) || !getString(in, at, e.data))
            break;
        e.directory = flags & 1;
        e.created = flags & 2;
        e.truncated = flags & 4;
        e.injected = flags & 8;
        loaded.push_back(std::move(e));
    }
    return loaded;
}

} // namespace seam

// ---- the wrappers ------------------------------------------------------------------

using seam::Call;

extern "C" {

// Both open names lead a store path to openCall, so they count as one kind of call.
int __wrap_open64(const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    mode_t mode = seam::modeArgument(flags, args);
    va_end(args);
    if (!seam::storePath(path)) return __real_open64(path, flags, mode);
    return seam::openCall(seam::realOpenAt, AT_FDCWD, path, flags, mode);
}

int __wrap_open(const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    mode_t mode = seam::modeArgument(flags, args);
    va_end(args);
    if (!seam::storePath(path)) return __real_open(path, flags, mode);
    return seam::openCall(seam::realOpenAt, AT_FDCWD, path, flags, mode);
}

int __wrap_openat64(int dirfd, const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    mode_t mode = seam::modeArgument(flags, args);
    va_end(args);
    // A relative path belongs to the store only if it starts from the working directory or from a
    // tracked folder.
    if (!seam::storeAt(dirfd, path)) return __real_openat64(dirfd, path, flags, mode);
    return seam::openCall(seam::realOpenAt, dirfd, path, flags, mode);
}

int __wrap_openat(int dirfd, const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    mode_t mode = seam::modeArgument(flags, args);
    va_end(args);
    if (!seam::storeAt(dirfd, path)) return __real_openat(dirfd, path, flags, mode);
    return seam::openCall(seam::realOpenAt, dirfd, path, flags, mode);
}

ssize_t __wrap_read(int fd, void* data, size_t size) {
    if (!seam::storeFd(fd)) return __real_read(fd, data, size);
    return seam::readCall(fd, data, size);
}

ssize_t __wrap_write(int fd, const void* data, size_t size) {
    if (!seam::storeFd(fd)) return __real_write(fd, data, size);
    // The 0 is a placeholder: realWrite drops it, and writeCall works out the real offset.
    return seam::writeCall(Call::Write, seam::realWrite, fd, data, size, 0);
}

ssize_t __wrap_pwrite64(int fd, const void* data, size_t size, off_t offset) {
    if (!seam::storeFd(fd)) return __real_pwrite64(fd, data, size, offset);
    return seam::writeCall(Call::Pwrite, seam::realPwrite, fd, data, size, offset);
}

ssize_t __wrap_pwrite(int fd, const void* data, size_t size, off_t offset) {
    if (!seam::storeFd(fd)) return __real_pwrite(fd, data, size, offset);
    return seam::writeCall(Call::Pwrite, seam::realPwrite, fd, data, size, offset);
}

off_t __wrap_lseek64(int fd, off_t offset, int whence) {
    if (!seam::storeFd(fd)) return __real_lseek64(fd, offset, whence);
    return seam::fdCall(Call::Lseek, fd, [&] { return __real_lseek64(fd, offset, whence); });
}

off_t __wrap_lseek(int fd, off_t offset, int whence) {
    if (!seam::storeFd(fd)) return __real_lseek(fd, offset, whence);
    return seam::fdCall(Call::Lseek, fd, [&] { return __real_lseek64(fd, offset, whence); });
}

int __wrap_ftruncate64(int fd, off_t length) {
    if (!seam::storeFd(fd)) return __real_ftruncate64(fd, length);
    // The new length goes in as the offset, so the event tells what size was asked for.
    return seam::fdCall(
        Call::Ftruncate, fd, [&] { return __real_ftruncate64(fd, length); }, length);
}

int __wrap_ftruncate(int fd, off_t length) {
    if (!seam::storeFd(fd)) return __real_ftruncate(fd, length);
    return seam::fdCall(
        Call::Ftruncate, fd, [&] { return __real_ftruncate64(fd, length); }, length);
}

int __wrap_stat64(const char* path, struct stat* st) {
    if (!seam::storePath(path)) return __real_stat64(path, st);
    return seam::pathCall(Call::Stat, path, nullptr, [&] { return __real_stat64(path, st); });
}

int __wrap_stat(const char* path, struct stat* st) {
    if (!seam::storePath(path)) return __real_stat(path, st);
    return seam::pathCall(Call::Stat, path, nullptr, [&] { return __real_stat64(path, st); });
}

int __wrap_lstat64(const char* path, struct stat* st) {
    if (!seam::storePath(path)) return __real_lstat64(path, st);
    return seam::pathCall(Call::Lstat, path, nullptr, [&] { return __real_lstat64(path, st); });
}

int __wrap_lstat(const char* path, struct stat* st) {
    if (!seam::storePath(path)) return __real_lstat(path, st);
    return seam::pathCall(Call::Lstat, path, nullptr, [&] { return __real_lstat64(path, st); });
}

int __wrap_fstat64(int fd, struct stat* st) {
    if (!seam::storeFd(fd)) return __real_fstat64(fd, st);
    return seam::fdCall(Call::Fstat, fd, [&] { return __real_fstat64(fd, st); });
}

int __wrap_fstat(int fd, struct stat* st) {
    if (!seam::storeFd(fd)) return __real_fstat(fd, st);
    return seam::fdCall(Call::Fstat, fd, [&] { return __real_fstat64(fd, st); });
}

int __wrap_fstatat64(int dirfd, const char* path, struct stat* st, int flags) {
    // An empty path with AT_EMPTY_PATH means the descriptor itself, so the descriptor decides
    // whether the call is the store's, and it counts as fstat. Otherwise the flag about links
    // decides between lstat and stat.
    bool empty = path && path[0] == 0 && (flags & AT_EMPTY_PATH);
    if (empty ? !seam::storeFd(dirfd) : !seam::storeAt(dirfd, path))
        return __real_fstatat64(dirfd, path, st, flags);
    Call call = (flags & AT_SYMLINK_NOFOLLOW) ? Call::Lstat : Call::Stat;
    if (empty) call = Call::Fstat;
    return seam::pathCall(call, path, nullptr, [&] { return __real_fstatat64(dirfd, path, st, flags); });
}

int __wrap_fstatat(int dirfd, const char* path, struct stat* st, int flags) {
    return __wrap_fstatat64(dirfd, path, st, flags);
}

int __wrap_chmod(const char* path, mode_t mode) {
    if (!seam::storePath(path)) return __real_chmod(path, mode);
    return seam::pathCall(Call::Chmod, path, nullptr, [&] { return __real_chmod(path, mode); });
}

int __wrap_fchmod(int fd, mode_t mode) {
    if (!seam::storeFd(fd)) return __real_fchmod(fd, mode);
    return seam::fdCall(Call::Fchmod, fd, [&] { return __real_fchmod(fd, mode); });
}

int __wrap_fchown(int fd, uid_t owner, gid_t group) {
    if (!seam::storeFd(fd)) return __real_fchown(fd, owner, group);
    return seam::fdCall(Call::Fchown, fd, [&] { return __real_fchown(fd, owner, group); });
}

int __wrap_fdatasync(int fd) {
    if (!seam::storeFd(fd)) return __real_fdatasync(fd);
    return seam::fdCall(Call::Fdatasync, fd, [&] { return __real_fdatasync(fd); });
}

int __wrap_fsync(int fd) {
    if (!seam::storeFd(fd)) return __real_fsync(fd);
    return seam::fdCall(Call::Fsync, fd, [&] { return __real_fsync(fd); });
}

int __wrap_rename(const char* from, const char* to) {
    // One store name is enough, so a file moved into the store or out of it is counted too.
    if (!seam::storePath(from) && !seam::storePath(to)) return __real_rename(from, to);
    return seam::pathCall(Call::Rename, from, to, [&] { return __real_rename(from, to); });
}

int __wrap_renameat(int fromDir, const char* from, int toDir, const char* to) {
    if (!seam::storeAt(fromDir, from) && !seam::storeAt(toDir, to))
        return __real_renameat(fromDir, from, toDir, to);
    return seam::pathCall(Call::Rename, from, to, [&] { return __real_renameat(fromDir, from, toDir, to); });
}

int __wrap_unlink(const char* path) {
    if (!seam::storePath(path)) return __real_unlink(path);
    return seam::pathCall(Call::Unlink, path, nullptr, [&] { return __real_unlink(path); });
}

int __wrap_unlinkat(int dirfd, const char* path, int flags) {
    if (!seam::storeAt(dirfd, path)) return __real_unlinkat(dirfd, path, flags);
    // Removing a folder with AT_REMOVEDIR counts as an unlink as well.
    return seam::pathCall(Call::Unlink, path, nullptr, [&] { return __real_unlinkat(dirfd, path, flags); });
}

int __wrap_close(int fd) {
    if (!seam::storeFd(fd)) return __real_close(fd);
    return seam::closeCall(fd);
}

int __wrap_flock(int fd, int operation) {
    if (!seam::storeFd(fd)) return __real_flock(fd, operation);
    // The event is added once the real call returns, so a wait for the lock shows up only when it
    // is over.
    return seam::fdCall(Call::Flock, fd, [&] { return __real_flock(fd, operation); });
}

ssize_t __wrap_pread64(int fd, void* data, size_t size, off_t offset) {
    if (!seam::storeFd(fd)) return __real_pread64(fd, data, size, offset);
    return seam::preadCall(fd, data, size, offset);
}

ssize_t __wrap_pread(int fd, void* data, size_t size, off_t offset) {
    if (!seam::storeFd(fd)) return __real_pread(fd, data, size, offset);
    return seam::preadCall(fd, data, size, offset);
}

int __wrap_linkat(int fromDir, const char* from, int toDir, const char* to, int flags) {
    // Only the new name decides; the source may be an absolute path.
    if (!seam::storeAt(toDir, to)) return __real_linkat(fromDir, from, toDir, to, flags);
    return seam::linkCall(fromDir, from, toDir, to, flags);
}

ssize_t __wrap_flistxattr(int fd, char* list, size_t size) {
    if (!seam::storeFd(fd)) return __real_flistxattr(fd, list, size);
    return seam::fdCall(Call::Listxattr, fd, [&] { return __real_flistxattr(fd, list, size); });
}

ssize_t __wrap_fgetxattr(int fd, const char* name, void* value, size_t size) {
    if (!seam::storeFd(fd)) return __real_fgetxattr(fd, name, value, size);
    return seam::fdCall(Call::Getxattr, fd, [&] { return __real_fgetxattr(fd, name, value, size); });
}

int __wrap_fsetxattr(int fd, const char* name, const void* value, size_t size, int flags) {
    if (!seam::storeFd(fd)) return __real_fsetxattr(fd, name, value, size, flags);
    return seam::fdCall(Call::Setxattr, fd, [&] { return __real_fsetxattr(fd, name, value, size, flags); });
}

int __wrap_fremovexattr(int fd, const char* name) {
    if (!seam::storeFd(fd)) return __real_fremovexattr(fd, name);
    return seam::fdCall(Call::Removexattr, fd, [&] { return __real_fremovexattr(fd, name); });
}

int __wrap_fcntl64(int fd, int command, ...) {
    va_list args;
    va_start(args, command);
    unsigned long argument = va_arg(args, unsigned long);
    va_end(args);
    if (!seam::storeFd(fd)) return __real_fcntl64(fd, command, argument);
    return seam::fcntlCall(fd, command, argument);
}

int __wrap_fcntl(int fd, int command, ...) {
    va_list args;
    va_start(args, command);
    unsigned long argument = va_arg(args, unsigned long);
    va_end(args);
    // Descriptors outside the store go to fcntl64 too, so either name ends in the same library
    // function.
    if (!seam::storeFd(fd)) return __real_fcntl64(fd, command, argument);
    return seam::fcntlCall(fd, command, argument);
}

} // extern "C"
