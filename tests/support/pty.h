// Test support: a child on a pseudo-terminal of its own, typed at and read
// through the terminal's master end.
#pragma once

#include "support/process.h"
#include "support/texts.h"

#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>
#include <termios.h>
#include <vector>

namespace harness {

struct PtyOptions {
    unsigned short rows = 24;
    unsigned short columns = 80;
    // The terminal's settings as the child starts; the system's defaults
    // when empty.
    std::optional<struct termios> settings;
    // The test holds the terminal's own end open too, so that the terminal
    // and its settings stay after the child and its children are gone.
    bool holdTerminal = false;
    // SIGPIPE is ignored in the tests from the start on, and so in the child.
    bool ignoreBrokenPipe = false;
};

// What a wait that runs out of time does besides returning.
enum class OnTimeOut : bool { Fail, Quiet };

// A child on a pseudo-terminal: the terminal's session leader and its
// foreground process group. The waits collect what it writes and fail the
// test after waitTimeout.
class Pty {
  public:
    // Runs `child` in the child process, which ends with 127 when it returns.
    explicit Pty(const std::function<void()>& child, const PtyOptions& options = {});
    ~Pty();
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;

    // A child that runs the program in `dir` (125 when it cannot enter it).
    static std::function<void()> program(const std::string& dir);

    pid_t pid() const { return pid_; }
    // Everything the child wrote so far.
    const std::string& output() const { return output_; }
    // The terminal's foreground process group.
    pid_t foregroundGroup();
    // The terminal's settings now, and whether it is in canonical mode.
    struct termios settings();
    bool canonical();

    // Writes keys to the terminal as typed, all in one write.
    void type(const std::string& keys);

    // Waits until `ready` holds; `what` names it in the failure.
    bool waitUntil(const std::function<bool()>& ready, const std::string& what);
    // Waits until the terminal is out of canonical mode: a key wait.
    bool waitForKeyWait();
    // Waits until the child (or `who`, a process under it) is blocked reading
    // the terminal, not stopped: for a key (non-canonical mode) or for a
    // typed line. Everything it showed before is written by then.
    bool waitForRead(bool key, pid_t who = 0);
    // Waits until the output holds `text` `nth` times, counted as `overlaps` says.
    bool waitForText(const std::string& text, std::size_t nth = 1, Overlaps overlaps = Overlaps::Counted);

    // The output from where the last of these two waits left off, up to and
    // including `needle`; empty on time-out.
    std::string waitFor(const std::string& needle);
    // The next match of the regular expression `pattern` from there: the
    // whole match, then its groups; `before` receives the output ahead of it.
    // Nothing on time-out; `what` names the match in the failure.
    std::optional<std::vector<std::string>> waitForMatch(const std::string& pattern, const std::string& what,
                                                         std::string* before = nullptr);

    // Waits for the child to end and reaps it; on time-out Ending{} is
    // returned and, unless Quiet, the test fails.
    Ending waitForEnd(OnTimeOut onTimeOut = OnTimeOut::Fail);
    bool ended() const { return reaped_; }

  private:
    // Collects what the child wrote, waiting up to `timeoutMs` for the first
    // of it; false once the terminal has no writer and nothing new came.
    bool pump(int timeoutMs);
    static bool waitsInRead(pid_t who);

    pid_t pid_ = -1;
    int master_ = -1;
    int terminal_ = -1; // the terminal's own end, when held
    bool reaped_ = false;
    std::string output_;
    std::size_t seen_ = 0;
};

} // namespace harness
