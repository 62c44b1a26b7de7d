// Test support: the program as a child process of the tests, run from pipes
// with no controlling terminal, whole or step by step, and how it ended.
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

// How long a wait for the program's screen, its terminal or its state may
// take before it fails the test.
inline constexpr std::chrono::seconds waitTimeout{10};

// What a process's /proc/PID/syscall counts as when it cannot be read (a
// process of another user under a strict ptrace policy, one that is gone).
enum class IfUnreadable : bool { Running, Blocked };

// Whether a process waits in the system call with this number (SYS_read,
// SYS_flock, ...), as /proc/PID/syscall tells; false while it runs.
bool blockedInSyscall(pid_t pid, long number, IfUnreadable ifUnreadable = IfUnreadable::Running);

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
// time-out is the caller's to keep). The caller reaps the child.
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

} // namespace harness
