// The work file: made without a name and linked once locked, written in
// blocks, and put in the data file's place with its owner, group, access
// control list, user attributes and mode; or removed. Also the signal-time
// cleanup, and import's rebuild of a data file through a work file.

#include "records/work_file.h"

#include <array>
#include <atomic>
#include <cassert>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

using records_detail::DataFile;
using records_detail::Work;
using State = Work::State;
using records_detail::atItsName;
using records_detail::drop;
using records_detail::flush;
using records_detail::withdraw;

namespace {

using records_detail::workBlockSize;
constexpr std::size_t blockAlignment = 4096;

// ---- the signal-time cleanup -------------------------------------------------------

// The live work files of this process, for the handler that removes them.
// A slot is claimed (Filling), written, then marked Live before its file
// can be found under its name; the handler reads only Live slots.
enum SlotState : int { Free, Filling, Live };

struct Slot {
    std::atomic<int> state{Free};
    dev_t device = 0;
    ino_t inode = 0;
    char path[PATH_MAX] = {};
};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler reads the slots");

constexpr std::size_t slotCount = 16;
std::array<Slot, slotCount> slots;

// Announces the work file to the handler; -1 when every slot is taken.
int announce(const Work& work) {
    for (std::size_t i = 0; i < slots.size(); ++i) {
        int expected = Free;
        if (!slots[i].state.compare_exchange_strong(expected, Filling)) continue;
        slots[i].device = work.device;
        slots[i].inode = work.inode;
        std::snprintf(slots[i].path, sizeof slots[i].path, "%s", work.path.c_str());
        slots[i].state.store(Live);
        return static_cast<int>(i);
    }
    return -1;
}

// ---- the work file's name ------------------------------------------------------------

// Deals with an existing work file name before this run's work file takes
// it: waits while a live delete (or import) of another instance holds it,
// and removes it when it is the leftover of a killed one. True when the
// name should be tried again; false, with the reason, when it holds
// anything else, which is left as it is, or a call failed.
bool clearName(const std::string& path, FileError& error) {
    struct stat seen;
    if (lstat(path.c_str(), &seen) != 0) {
        error = failure(FileCall::Stat);
        return error.code == ENOENT; // gone meanwhile
    }
    // A link, a FIFO, a directory or another user's file is nobody's work
    // file: it is never opened, emptied or removed.
    if (!S_ISREG(seen.st_mode) || seen.st_uid != geteuid()) {
        error = problem(FileCall::Open, FileProblem::WorkFileInUse);
        return false;
    }
    // Opened only to learn whether a live delete holds it; never written.
    int fd = openDescriptor(path.c_str(), O_RDONLY | O_NOFOLLOW, 0, error);
    if (fd < 0) return error.code == ENOENT;
    struct stat held;
    if (fstat(fd, &held) != 0 || !sameFile(held, seen.st_dev, seen.st_ino)) {
        close(fd);
        return true; // replaced meanwhile: look again
    }
    // A live delete holds its work file's lock for its whole life, from
    // before the file has its name; a killed one holds nothing, and the lock
    // comes at once. A locked file is waited for whatever its links.
    FileError lockError;
    (void)lockExclusive(fd, lockError);
    if (lockError.failed()) {
        error = lockError;
        close(fd);
        return false;
    }
    struct stat now;
    bool same = lstat(path.c_str(), &now) == 0 && sameFile(now, held.st_dev, held.st_ino);
    bool cleared = true;
    if (same && now.st_nlink != 1) {
        // A second name for some other file (a data file among them): left alone.
        error = problem(FileCall::Open, FileProblem::WorkFileInUse);
        cleared = false;
    } else if (same && unlink(path.c_str()) != 0) { // a leftover
        error = failure(FileCall::Unlink);
        cleared = false;
    }
    close(fd);
    return cleared;
}

// A work file made and locked, announced to the handler before it can be
// found under its name.
bool take(Work& work, int fd, Lock lock, const struct stat& st) {
    work.fd = fd;
    work.lock = lock;
    work.device = st.st_dev;
    work.inode = st.st_ino;
    work.owner = getpid();
    work.slot = announce(work);
    if (work.slot < 0) work.error = {FileCall::Memory, ENOMEM, FileProblem::None};
    return work.slot >= 0;
}

bool named(Work& work) {
    work.block.reset(static_cast<unsigned char*>(std::aligned_alloc(blockAlignment, workBlockSize)));
    if (!work.block) {
        if (atItsName(work)) (void)unlink(work.path.c_str());
        drop(work);
        work.error = {FileCall::Memory, ENOMEM, FileProblem::None};
        return false;
    }
    work.state = State::Open;
    return true;
}

// Where the folder cannot hold a file without a name: the work file is
// created under its name, locked at once, and then checked to be still
// there. In the moment before the lock another delete may take it for a
// leftover and remove it; the name is then tried again.
bool createNamed(Work& work) {
    for (;;) {
        // A signal in the middle would leave a file the handler does not know.
        sigset_t all, before;
        sigfillset(&all);
        sigprocmask(SIG_BLOCK, &all, &before);
        // O_EXCL never opens an existing file and O_NOFOLLOW never follows a
        // link, so no other file can be emptied or written through this name.
        int fd =
            openDescriptor(work.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600, work.error);
        struct stat st;
        bool made = fd >= 0 && fstat(fd, &st) == 0 && take(work, fd, Lock::None, st);
        sigprocmask(SIG_SETMASK, &before, nullptr);
        if (fd < 0) {
            if (work.error.code == EEXIST && clearName(work.path, work.error)) continue;
            return false;
        }
        if (!made) {
            close(fd); // a leftover for the next delete to remove
            work.fd = -1;
            withdraw(work);
            return false;
        }
        FileError error;
        work.lock = lockExclusive(fd, error);
        bool still = atItsName(work);
        if (error.failed()) {
            if (still) (void)unlink(work.path.c_str());
            drop(work);
            work.error = error;
            return false;
        }
        if (!still) {
            drop(work);
            continue;
        }
        return named(work);
    }
}

// The work file is made without a name, locked, and only then linked under
// its name: no other instance can ever find it there unlocked, and a kill
// before the link leaves nothing behind.
bool linkUnnamed(Work& work, int fd) {
    FileError error;
    Lock lock = lockExclusive(fd, error); // nobody else can reach the file yet
    struct stat st;
    if (!error.failed() && fstat(fd, &st) != 0) error = failure(FileCall::Stat);
    if (error.failed() || !take(work, fd, lock, st)) {
        if (error.failed()) work.error = error;
        close(fd);
        work.fd = -1;
        return false;
    }
    char self[64];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    for (;;) {
        if (linkat(AT_FDCWD, self, AT_FDCWD, work.path.c_str(), AT_SYMLINK_FOLLOW) == 0) return named(work);
        work.error = failure(FileCall::Link);
        if (work.error.code != EEXIST || !clearName(work.path, work.error)) break;
    }
    drop(work); // the file had no name: it is gone
    // Without /proc the file cannot be given a name: it is made under its name.
    if (work.error.call == FileCall::Link && work.error.code == ENOENT) return createNamed(work);
    return false;
}

} // namespace

// ---- the type --------------------------------------------------------------------------

namespace records_detail {

Work& parts(WorkFile& file) noexcept { return file.w_; }

void withdraw(Work& work) noexcept {
    if (work.slot >= 0) slots[static_cast<std::size_t>(work.slot)].state.store(Free);
    work.slot = -1;
}

bool atItsName(const Work& work) noexcept {
    struct stat st;
    return lstat(work.path.c_str(), &st) == 0 && sameFile(st, work.device, work.inode);
}

void drop(Work& work) noexcept {
    withdraw(work);
    if (work.fd >= 0) close(work.fd);
    work.fd = -1;
    work.lock = Lock::None;
}

// Hands the buffered records to the kernel.
bool flush(Work& work) noexcept {
    if (work.fill == 0) return true;
    Transfer t = writeFully(work.fd, {work.block.get(), work.fill});
    work.fill = 0;
    if (t.error.failed()) work.error = t.error;
    return !t.error.failed();
}

} // namespace records_detail

WorkFile::WorkFile(WorkFile&& other) noexcept : w_(std::move(other.w_)) {
    other.w_.fd = -1;
    other.w_.slot = -1;
    other.w_.state = State::Unopened;
}

namespace {

// What a WorkFile dropped without replaceWithTemp or discardTemp leaves:
// nothing of this process. The file goes only while it is still this
// process's: the same file under its name, made by this process (not by a
// parent before a fork). Never syncs, never retries.
void abandon(Work& work) noexcept {
    bool live = work.state == State::Open || work.state == State::Unsound || work.state == State::Closed;
    if (live && work.owner == getpid() && atItsName(work)) (void)unlink(work.path.c_str());
    drop(work);
}

} // namespace

WorkFile& WorkFile::operator=(WorkFile&& other) noexcept {
    if (this != &other) {
        abandon(w_);
        w_ = std::move(other.w_);
        other.w_.fd = -1;
        other.w_.slot = -1;
        other.w_.state = State::Unopened;
    }
    return *this;
}

WorkFile::~WorkFile() { abandon(w_); }

// ---- the operations ------------------------------------------------------------------

namespace {

std::string workFileIn(const char* folder) {
    return std::strcmp(folder, ".") == 0 ? std::string(workFileName)
                                         : std::string(folder) + "/" + workFileName;
}

} // namespace

std::string workFilePathFor(const char* dataPath) {
    return workFileIn(records_detail::folderOf(dataPath).c_str());
}

WorkFile openTemp(const char* folder) {
    WorkFile file;
    Work& work = records_detail::parts(file);
    work.path = workFileIn(folder);
    // Mode 0600 keeps the records from other users while they are written.
    int fd = openDescriptor(folder, O_TMPFILE | O_WRONLY, 0600, work.error);
    if (fd >= 0) {
        (void)linkUnnamed(work, fd);
        return file;
    }
    // A file system without files that have no name (EOPNOTSUPP; EISDIR
    // from a kernel that predates them).
    int code = work.error.code;
    if (code == EOPNOTSUPP || code == EISDIR || code == EINVAL) (void)createNamed(work);
    return file;
}

bool writeRecord(WorkFile& file, RecordBytes buffer) {
    Work& work = records_detail::parts(file);
    if (work.state == State::Open && work.fill + buffer.size() > workBlockSize && !flush(work))
        work.state = State::Unsound;
    if (work.state != State::Open) {
        if (work.state == State::Unopened) work.error = problem(FileCall::Write, FileProblem::NotOpen);
        return false;
    }
    records_detail::copyRecordBytes(work.block.get() + work.fill, buffer.data(), buffer.size());
    work.fill += buffer.size();
    return true;
}

bool closeFile(WorkFile& file) {
    Work& work = records_detail::parts(file);
    if (work.fd < 0) return true; // never opened: nothing to do
    bool ok = flush(work);
    FileError synced = syncData(work.fd);
    if (synced.failed()) work.error = synced;
    ok = ok && !synced.failed();
    if (close(work.fd) != 0 && errno != EINTR) ok = false;
    work.fd = -1;
    work.lock = Lock::None;
    work.block.reset();
    work.state = State::Closed; // still this run's under its name, for discardTemp
    return ok;
}

void discardTemp(WorkFile& file) {
    Work& work = records_detail::parts(file);
    // Only the work file this run made is removed, never another file that
    // has come to stand under its name.
    bool live = work.state == State::Open || work.state == State::Unsound || work.state == State::Closed;
    if (live && atItsName(work)) (void)unlink(work.path.c_str());
    if (work.state != State::Unopened) work.state = State::Finished;
    drop(work);
    work.block.reset();
}

void removeWorkFileOnSignal() noexcept {
    for (Slot& slot : slots) {
        if (slot.state.load() != Live) continue;
        struct stat st;
        if (lstat(slot.path, &st) == 0 && sameFile(st, slot.device, slot.inode)) unlink(slot.path);
    }
}
