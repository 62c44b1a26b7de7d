// Test support: the children the tests run, the program above all: how each
// starts, the program run from pipes with no controlling terminal (whole or
// step by step), a run with standard output and error apart, and how a child
// ended.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <sys/resource.h>
#include <sys/types.h>
#include <vector>

namespace harness {

// The program under test, as built beside the tests.
const char* programPath();

// The program as a user other than root can run it: a copy in a directory
// of its own that every user may enter, since the build tree may lie in a
// private folder.
const char* programForAnyUser();

// How a run ended: the exit status, or the signal that ended it.
struct Ending {
    bool exited = false;
    int status = -1;
    int signal = 0;
};

// How a child ended, from the status waitpid gives.
Ending endingOf(int wstatus);
// "exit status 1", "signal 9": an ending for a failure's message.
std::string describe(const Ending& e);

// How long a wait for the program's screen, its terminal or its state may
// take before it fails the test.
inline constexpr std::chrono::seconds waitTimeout{10};

// What a process's /proc/PID/syscall counts as when it cannot be read (a
// process of another user under a strict ptrace policy, one that is gone).
enum class IfUnreadable : bool { Running, Blocked };

// Whether a process waits in the system call with this number (SYS_read,
// SYS_flock, ...), as /proc/PID/syscall tells; false while it runs.
bool blockedInSyscall(pid_t pid, long number, IfUnreadable ifUnreadable = IfUnreadable::Running);

// How a child of the tests starts. Each standard descriptor is one of the
// tests' descriptors, or a file the child opens before it enters `dir` (for
// reading, or for writing to an existing file), or with neither the tests'
// own.
struct ChildStart {
    std::string program;
    std::vector<std::string> args; // behind the program's name
    std::string dir;
    int in = -1, out = -1, err = -1;
    std::string inFile, outFile, errFile;    // in place of the descriptor
    bool ownSession = true;                  // setsid: no controlling terminal
    std::optional<rlim_t> fileSizeLimit;     // RLIMIT_FSIZE in bytes
    std::optional<rlim_t> addressSpaceLimit; // RLIMIT_AS in bytes, as `ulimit -v` sets it
    bool limitsRequired = false;             // a limit that cannot be set ends the child
    std::optional<uid_t> user;               // run as this user (and its group) when root
    std::vector<gid_t> groups;               // the user's supplementary groups (none when empty)
    std::vector<int> closed;                 // descriptors the program starts without
    std::vector<std::string> environment;    // NAME=VALUE added to the tests' environment
};

// Starts the child; the caller reaps it. A child that cannot be set up ends
// with a status of its own: 124 when it cannot open a file, 125 enter its
// directory, 126 take its user or a required limit, 127 run the program.
pid_t startChild(const ChildStart& start);

struct PipeRun {
    Ending ending;
    std::string output;
};

struct PipeOptions {
    std::chrono::milliseconds timeout{20000};
    std::optional<rlim_t> fileSizeLimit;  // RLIMIT_FSIZE in bytes
    std::optional<uid_t> user;            // run as this user (and its group) when root
    std::vector<gid_t> groups;            // the user's supplementary groups (none when empty)
    std::vector<int> closed;              // standard descriptors the program starts without
    std::vector<std::string> environment; // NAME=VALUE added to the program's environment
};

// Starts the program in `dir` with standard input from `in` and standard
// output and error to `out`, in a session of its own (no controlling
// terminal: keys come from the input lines), set up as `options` say (the
// time-out is the caller's to keep; a file-size limit that cannot be set is
// left unset). The caller reaps the child.
pid_t startProgram(const std::string& dir, const PipeOptions& options, int in, int out);

// The program started as startProgram does, on two pipes: `in` is the
// write end of its standard input, `out` the read end of its standard output
// and error. The caller closes both and reaps `pid`.
struct Child {
    pid_t pid = -1;
    int in = -1;
    int out = -1;
};
Child startOnPipes(const std::string& dir, const PipeOptions& options = {});

// Appends what can be read from a program's output pipe (non-blocking) to
// `output`; at its end or on an error the descriptor is closed and set to -1.
void readOutput(int& fd, std::string& output);

// The program run step by step on pipes, with no controlling terminal: the
// test sends each answer once the program's output shows its question.
class Session {
  public:
    explicit Session(const std::string& dir, const PipeOptions& options = {});
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    pid_t pid() const { return pid_; }
    const std::string& output() const { return output_; }

    void send(const std::string& text);
    // Waits until the output holds `text` `nth` times; fails the test on time-out.
    bool waitFor(const std::string& text, std::size_t nth = 1);
    // Waits until the program is stopped by a signal, or blocks in the system
    // call with this number.
    bool waitStopped();
    bool waitBlockedIn(long syscallNumber);
    void resume();
    // Closes standard input, collects the rest of the output and returns how
    // the program ended.
    Ending finish();

  private:
    void collect(int milliseconds);
    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    std::string output_;
    std::chrono::milliseconds timeout_;
};

// Runs the program in `dir` with `input` on standard input, standard output
// collected, and no controlling terminal: keys come from the input lines.
PipeRun runPiped(const std::string& dir, const std::string& input, const PipeOptions& options = {});

// A run with its standard output and error kept apart.
struct DataRun {
    Ending ending;
    std::string out;
    std::string err;
};

// One part of standard input: `bytes` written `times` times over.
struct InputPart {
    std::string bytes;
    std::size_t times = 1;
};

struct DataOptions {
    // Written to standard input as the child reads it, which is then closed;
    // a part repeated many times is made on the way, so an input of any size
    // costs the test no more memory than its parts.
    std::vector<InputPart> input;
    const char* inputFile = nullptr;  // opened as standard input in place of the pipe
    const char* outputFile = nullptr; // takes standard output in place of the pipe
    std::optional<rlim_t> fileSizeLimit;
    std::optional<rlim_t> addressSpaceLimit; // RLIMIT_AS, as `ulimit -v` sets it, in bytes
    std::optional<uid_t> user;               // run as this user (and its group) when root
};

// Runs `program` with `args` in `dir` as startChild starts it, in the tests'
// session, with standard output and error on pipes of their own, and every
// limit in `options` set or no run at all; fails the test when it has not
// ended after 20 seconds.
DataRun runApart(const std::string& program, const std::string& dir, const std::vector<std::string>& args,
                 const DataOptions& options);

// Another process that holds the exclusive flock lock of a file, opened for
// reading only (whoever may read a file may lock it), from its start until
// letGo or its end. It lets go by itself after `longest` whatever happens,
// so that a call that waits past its deadline fails the test instead of
// hanging it. held() is false when the file could not be opened or was
// locked already.
class LockHolder {
  public:
    explicit LockHolder(const std::string& path, std::chrono::seconds longest = std::chrono::seconds(30));
    ~LockHolder();
    LockHolder(const LockHolder&) = delete;
    LockHolder& operator=(const LockHolder&) = delete;

    bool held() const { return held_; }
    pid_t pid() const { return pid_; }
    // Drops the lock: the process ends and is reaped.
    void letGo();

  private:
    pid_t pid_ = -1;
    int go_ = -1; // its closing tells the process to let go
    bool held_ = false;
};

} // namespace harness
