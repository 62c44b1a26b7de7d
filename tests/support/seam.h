// A seam between the record store and the C library, for tests only: every
// file call the store may make is wrapped at link time (-Wl,--wrap=...), so a
// test can watch the calls, make the N-th call of a kind fail with any errno
// or a short count, or end the process right after it.
//
// Only calls on the store's own files count: a relative path in the working
// directory ("." included) and the descriptors opened from one. The console's
// pipes, the test's own files under absolute paths and GoogleTest's output
// pass through unseen.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace seam {

enum class Call : std::uint8_t {
    Open, // open, openat (any variant)
    Read,
    Write,
    Pwrite,
    Lseek,
    Ftruncate,
    Stat,
    Lstat,
    Fstat, // fstat, fstatat
    Chmod,
    Fchmod,
    Fchown,
    Fdatasync,
    Fsync,
    Rename,
    Unlink,
    Close,
    Flock,
    Fcntl,
    Pread,
    Link, // linkat: path is the new name
    Listxattr,
    Getxattr,
    Setxattr,
    Removexattr,
};

const char* callName(Call call);

enum class Failure : std::uint8_t {
    Error,          // the call does nothing and fails with `error`
    ShortCount,     // read, write, pwrite: half the bytes asked for (at least one)
    ShortThenError, // a short count, and the next call of the kind fails with `error`
    Crash,          // the call is made, then the process ends with crashStatus
};

inline constexpr int crashStatus = 86;

struct Fault {
    std::optional<Call> call; // none: the N-th call of any kind
    std::size_t nth = 1;      // 1 for the first call
    Failure failure = Failure::Error;
    int error = 0;
};

// What one call did, as the store saw it.
struct Event {
    Call call = Call::Open;
    long long result = 0;
    int error = 0;           // errno when the call failed
    int fd = -1;             // the descriptor acted on, or the one opened
    std::string path;        // the path named, or the one the descriptor was opened from
    std::string target;      // rename's new name
    std::uint64_t inode = 0; // the file behind fd (and of an open)
    bool directory = false;  // fd is a directory
    bool created = false;    // an open that made the file
    bool truncated = false;  // an open with O_TRUNC
    long long offset =
        -1;           // write, pwrite, pread: where the bytes went or came from; ftruncate: the new length
    std::string data; // write, pwrite: the bytes that went in
    bool injected = false; // the planned fault
};

// Starts watching afresh: counts from zero, no fault planned, nothing recorded.
void reset();
// Whether the file system holds files without a name: with false, every
// open with O_TMPFILE is counted and fails with EOPNOTSUPP, as such a file
// system answers, while a fault may still be planned on any other call.
// It is true at the start, and reset and plan leave it as it is.
void unnamedFiles(bool available);
// Plans one fault; counting starts from zero.
void plan(const Fault& fault);
// Records every counted call from now on; `withData` keeps written bytes.
void record(bool withData);
// Whether the planned fault has been met.
bool faultMet();
const std::vector<Event>& events();

// The events written to and read back from a file, to hand them from a
// child process to its parent.
bool saveEvents(const std::string& path);
std::vector<Event> loadEvents(const std::string& path);

} // namespace seam
