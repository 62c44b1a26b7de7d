// The record store's POSIX layer: what failed and why, as one value; whole
// writes and reads at an offset; the open of a regular file that can never
// block or take a controlling terminal; the syncs; the locks.
//
// Purpose. Every file call of the store goes through these few functions, so
// that each failure is caught where it happens and travels as a FileError
// (the call, its errno or a reason without one) instead of errno, which the
// next call would overwrite.
//
// Calling sequence. The data files and the work file make every file call
// through these functions, except reads in blocks, renames and unlinks,
// which they make themselves and turn into a FileError on the spot.
//
// Sharing and threads. The functions keep no state but a thread's lock
// deadline: calls on different descriptors may run in different threads at
// once. The locks are flock locks, which belong to an open file
// description: no other close in the process drops them, and two
// descriptors of one process exclude each other as two processes do.
//
// States: none; a descriptor belongs to the file that opened it, and a lock
// deadline to the thread that set it.
//
// Errors. A function that fails returns its FileError; nothing here prints,
// retries a refusal or ends the program. EINTR is retried where the call
// did nothing; a lock held elsewhere is tried again until the thread's
// lock deadline, when there is one.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <sys/stat.h>
#include <sys/types.h>

// ---- what failed ---------------------------------------------------------------

// The call that failed.
enum class FileCall : std::uint8_t {
    None,
    Open,
    Stat,
    Read,
    Write,
    Truncate,
    Sync,
    Lock,
    Link,
    Rename,
    Unlink,
    Owner,      // fchown
    Mode,       // fchmod
    Attributes, // the extended attributes (access control list, user attributes)
    Memory,     // a buffer could not be had
};

// A reason that has no errno, or that says more than one.
enum class FileProblem : std::uint8_t {
    None,
    NotRegular,    // a FIFO, a device, a directory, ... under a data file's name
    SymbolicLink,  // the data file's name is a symbolic link, which a rename would break
    OtherLinks,    // the data file has other hard links, which would keep the old records
    WorkFileInUse, // something else than a work file of this user stands under its name
    Replaced,      // the file at the path is another file than the one opened
    RecordChanged, // the record to rewrite no longer stands in the file as it was read
    NotOpen,       // the work file is not open (never opened, or refused before)
    ForeignLink,   // a symbolic link under a data file's name that neither we nor the folder's owner own
    LinkToLink,    // a symbolic link under a data file's name that points at another link
    Busy,          // another holder kept the lock past the thread's lock deadline
};

// The words that tell why a symbolic link under a data file's name was not
// followed.
inline const char* linkReason(FileProblem why) noexcept {
    return why == FileProblem::LinkToLink ? "it is a link to a link"
                                          : "it is a symbolic link owned by another user";
}

// The failure that put a file in its present state: the call and its errno,
// and where there is no errno (or it would mislead) a problem. A later
// success clears it.
struct FileError {
    FileCall call = FileCall::None;
    int code = 0; // errno; 0 when `problem` tells why
    FileProblem problem = FileProblem::None;

    bool failed() const noexcept { return call != FileCall::None || problem != FileProblem::None; }
};

// The FileError of `call` that just failed, with the errno it set.
FileError failure(FileCall call) noexcept;
inline FileError problem(FileCall call, FileProblem why) noexcept { return {call, 0, why}; }

// ---- whole writes and reads ----------------------------------------------------------

// How far a transfer got: `done` bytes, and the error that stopped it (none
// when all went through, or a read met the end of the file).
struct Transfer {
    std::size_t done = 0;
    FileError error;
};

// Writes all bytes, or as many as the file system takes (a refusal such as
// ENOSPC, EFBIG or EIO may come after part of them went in).
Transfer writeFully(int fd, std::span<const unsigned char> bytes) noexcept;
// The same at an absolute offset, leaving the file position alone.
Transfer pwriteFully(int fd, std::span<const unsigned char> bytes, off_t offset) noexcept;
// Reads up to bytes.size() bytes at an absolute offset; fewer at the end of
// the file.
Transfer preadFully(int fd, std::span<unsigned char> bytes, off_t offset) noexcept;

// ---- opens -----------------------------------------------------------------------

// An open descriptor (-1 when the open failed) and the file's status.
struct Opened {
    int fd = -1;
    struct stat st {};
    FileError error;
};

// Opens without ever blocking (O_NONBLOCK: a FIFO or a device would hang the
// open or the reads), never making a terminal the controlling one
// (O_NOCTTY), closed on exec, and never below descriptor 3: a program
// started without standard input, output or error must not write its
// screen text into a data file. -1 and `error` when it fails.
int openDescriptor(const char* path, int flags, mode_t mode, FileError& error) noexcept;

// The same, from the folder `dir` (AT_FDCWD: the working directory).
int openDescriptorAt(int dir, const char* path, int flags, mode_t mode, FileError& error) noexcept;

// Opens a regular file. The name is looked at first, so that a device is
// never opened at all (opening one can act on it); the check after the open
// catches a name that changed in between. Anything but a regular file is
// FileProblem::NotRegular.
//
// A symbolic link under the name is followed only when it is the running
// user's or the folder's owner's (the kernel's protected_symlinks, applied
// in every folder), and only to a file that is not a link itself:
// otherwise FileProblem::ForeignLink or FileProblem::LinkToLink, as for a
// file that exists and cannot be opened. The link is read from the link
// itself, held open, and its target opened from the link's own folder with
// O_NOFOLLOW, so that nothing can change between the check and the open.
// With O_CREAT a missing file is made, at the target of an allowed link
// that points nowhere.
Opened openRegular(const char* path, int flags, mode_t mode = 0) noexcept;

// The status of the file a data file's name leads to, by the same rule for
// symbolic links: for the checks that a name still names the file open.
FileError statRegular(const char* path, struct stat& st) noexcept;

// Opens a data file that may be absent, creating it with the mode data
// entry gives a new file (0666 less the umask). It is tried without O_CREAT
// first, so that `created` tells when this open made the file. (Another
// program creating it in between costs only one more folder sync.)
Opened openOrCreate(const char* path, int flags, bool& created) noexcept;

// ---- syncs -----------------------------------------------------------------------

// Puts a file's bytes and length on the disk (fdatasync).
FileError syncData(int fd) noexcept;
// Its bytes and its status (owner, group, mode); for a directory, its entries.
FileError syncAll(int fd) noexcept;
// Syncs the folder at `path`: a name made, renamed or removed there is then
// on the disk.
FileError syncFolder(const char* path) noexcept;

// ---- locks -----------------------------------------------------------------------

enum class Lock : std::uint8_t {
    None,
    Held,
    Unsupported, // the file system has no locks (ENOLCK, EOPNOTSUPP): the work goes on unlocked
};

// Takes an exclusive flock lock, waiting while another holder has it: with
// no deadline in the thread (see LockDeadline) for as long as it takes, as
// one flock call; under a deadline it tries without waiting, then again
// after pauses that grow from 1 ms to 50 ms, and once the deadline has
// passed with the lock still held elsewhere it is FileProblem::Busy (call
// FileCall::Lock). Any failure but missing support is an error.
Lock lockExclusive(int fd, FileError& error) noexcept;
// Drops a lock; closing the descriptor drops it too.
void unlockFile(int fd, Lock& lock) noexcept;

// A lock deadline for the thread that makes it, from its construction to
// its end: every exclusive lock the store waits for in that thread (a data
// file's, the reopen's after another instance's replacement, and a live
// work file's that another delete holds) is waited for until `until` at
// most. A program that never makes one waits as long as a holder holds a
// lock. Made inside another one, it stands in for that one until it ends.
//
// The deadline belongs to the thread, so that a server's store calls can
// run under one while another thread's calls, and other programs, wait as
// they always have.
class LockDeadline {
  public:
    using Clock = std::chrono::steady_clock;
    explicit LockDeadline(Clock::time_point until) noexcept;
    ~LockDeadline();
    LockDeadline(const LockDeadline&) = delete;
    LockDeadline& operator=(const LockDeadline&) = delete;

  private:
    std::optional<Clock::time_point> outer_;
};

// ---- owners and attributes ---------------------------------------------------------

// Gives the file `fd` (whose status is `work`) the owner of the file whose
// status is `data` where the running user can (root can), and its group,
// which the running user's membership allows.
FileError giveOwnership(int fd, const struct stat& work, const struct stat& data) noexcept;
// Gives the file `to` the access control list and user attributes of the
// file `from`, and takes from it an access control list `from` does not
// have (a folder's default list gives a new file one). Other namespaces
// (security labels and the like) are the system's. A file system without
// extended attributes has none to copy.
FileError copyAttributes(int from, int to) noexcept;

bool sameFile(const struct stat& a, dev_t device, ino_t inode) noexcept;
