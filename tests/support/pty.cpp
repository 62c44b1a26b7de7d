/*
 * Runs a child on a pseudo-terminal and lets a test type to it and wait for what it shows. Output
 * reaches output_ through pump, which the waits call again and again until their condition holds
 * or waitTimeout passes. waitFor and waitForMatch read on from seen_ and move it past what they
 * found, while waitForText counts in the whole output. A wait that fails reports a test failure
 * and returns, so the caller has to look at its result.
 */
#include "support/pty.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <poll.h>
#include <pty.h>
#include <regex>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace harness {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

Pty::Pty(const std::function<void()>& child, const PtyOptions& options) {
    // Set before the fork, because an ignored signal stays ignored in the child, even across exec.
    if (options.ignoreBrokenPipe) signal(SIGPIPE, SIG_IGN);
    struct winsize size = {options.rows, options.columns, 0, 0};
    // The child gets a session of its own with the new terminal as its controlling terminal and
    // standard descriptors.
    pid_ = forkpty(&master_, nullptr, options.settings ? &*options.settings : nullptr, &size);
    if (pid_ == 0) {
        child();
        // Reached when the child function returns, as after a failed exec. Without it the child
        // would go on as a second copy of the tests.
        _exit(127);
    }
    if (pid_ < 0) {
        ADD_FAILURE() << "forkpty failed: " << std::strerror(errno);
        return;
    }
    // An open descriptor on the child's side keeps the terminal from hanging up when the child
    // ends. O_NOCTTY keeps it from becoming the tests' own controlling terminal.
    char name[128];
    if (options.holdTerminal && ptsname_r(master_, name, sizeof name) == 0)
        terminal_ = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
}

Pty::~Pty() {
    // A reaped pid may already belong to another process, so it must not be signalled.
    if (pid_ > 0 && !reaped_) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (terminal_ >= 0) close(terminal_);
    if (master_ >= 0) close(master_);
}

std::function<void()> Pty::program(const std::string& dir) {
    // The directory is captured by value because the function runs after this call has returned.
    return [dir] {
        if (chdir(dir.c_str()) != 0) _exit(125);
        execl(programPath(), programPath(), static_cast<char*>(nullptr));
    };
}

pid_t Pty::foregroundGroup() { return tcgetpgrp(master_); }

struct termios Pty::settings() {
    struct termios t;
    std::memset(&t, 0, sizeof t);
    if (tcgetattr(terminal_ >= 0 ? terminal_ : master_, &t) != 0)
        ADD_FAILURE() << "tcgetattr: " << std::strerror(errno);
    return t;
}

bool Pty::canonical() { return (settings().c_lflag & ICANON) != 0; }

void Pty::type(const std::string& keys) {
    ssize_t n = write(master_, keys.data(), keys.size());
    if (n != static_cast<ssize_t>(keys.size())) ADD_FAILURE() << "could not type " << keys << ": " << n;
}

// Output is pumped before each check, so the condition sees all that has arrived. Once the
// terminal has closed pump returns at once, and the sleep keeps the loop from spinning.
bool Pty::waitUntil(const std::function<bool()>& ready, const std::string& what) {
    auto deadline = Clock::now() + waitTimeout;
    while (Clock::now() < deadline) {
        pump(0);
        if (ready()) return true;
        if (!pump(5)) std::this_thread::sleep_for(5ms);
    }
    ADD_FAILURE() << "timed out waiting for " << what << "; output so far:\n" << output_;
    return false;
}

bool Pty::waitForKeyWait() {
    return waitUntil([&] { return !canonical(); }, "a key wait");
}

bool Pty::waitForRead(bool key, pid_t who) {
    if (who == 0) who = pid_;
    auto deadline = Clock::now() + waitTimeout;
    while (Clock::now() < deadline) {
        pump(0);
        // The mode counts only if the process sat in read both before and after it was looked at;
        // otherwise it could belong to a moment between two reads. A key wait has canonical mode
        // off, a typed line has it on.
        if (waitsInRead(who) && !canonical() == key && waitsInRead(who)) return true;
        std::this_thread::sleep_for(2ms);
    }
    ADD_FAILURE() << "no wait for a " << (key ? "key" : "typed line") << "; output so far: " << output_;
    return false;
}

// Counts from the start of the output whatever seen_ is, so a question shown a second time needs
// nth = 2.
bool Pty::waitForText(const std::string& text, std::size_t nth, Overlaps overlaps) {
    return waitUntil([&] { return occurrences(output_, text, overlaps) >= nth; },
                     "\"" + text + "\" #" + std::to_string(nth));
}

std::string Pty::waitFor(const std::string& needle) {
    auto deadline = Clock::now() + waitTimeout;
    std::size_t at;
    while ((at = output_.find(needle, seen_)) == std::string::npos) {
        if (Clock::now() >= deadline || !pump(20)) {
            ADD_FAILURE() << "the terminal never showed \"" << needle
                          << "\"; it showed: " << output_.substr(seen_);
            return {};
        }
    }
    // The returned part includes the needle. With "Code: 7" unread and the needle ": ", it is
    // "Code: " and seen_ moves on by 6.
    std::string part = output_.substr(seen_, at + needle.size() - seen_);
    seen_ = at + needle.size();
    return part;
}

std::optional<std::vector<std::string>> Pty::waitForMatch(const std::string& pattern, const std::string& what,
                                                          std::string* before) {
    const std::regex expression(pattern);
    auto deadline = Clock::now() + waitTimeout;
    for (;;) {
        std::smatch m;
        // The match holds iterators into this copy, so it must live as long as m is used. The
        // pattern is tried on whatever has arrived: "[0-9]+" could match the 1 of a 12 still on
        // its way, so a pattern should end in something that follows the value.
        std::string rest = output_.substr(seen_);
        if (std::regex_search(rest, m, expression)) {
            if (before) *before = rest.substr(0, static_cast<std::size_t>(m.position(0)));
            seen_ += static_cast<std::size_t>(m.position(0) + m.length(0));
            // Element 0 is the whole match and the groups follow; a group that took no part is an
            // empty string.
            return std::vector<std::string>(m.begin(), m.end());
        }
        if (Clock::now() >= deadline || !pump(20)) {
            ADD_FAILURE() << "no " << what << "; the terminal showed: " << rest;
            return std::nullopt;
        }
    }
}

Ending Pty::waitForEnd(OnTimeOut onTimeOut) {
    if (pid_ <= 0) return {}; // no child: its start already failed the test
    auto deadline = Clock::now() + waitTimeout;
    while (Clock::now() < deadline) {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            reaped_ = true;
            // Collects what the child wrote just before it ended. The pumping further down also
            // matters, as a child blocked on a full terminal could not end.
            pump(0);
            return endingOf(status);
        }
        if (!pump(5)) std::this_thread::sleep_for(5ms);
    }
    if (onTimeOut == OnTimeOut::Fail) ADD_FAILURE() << "the child did not end";
    // A time-out gives an Ending with exited false and signal 0. The child is left running for the
    // destructor to kill.
    return {};
}

// Returns false only when the terminal can no longer be read and this call got nothing; a quiet
// terminal gives true. Only the first poll waits, later rounds just take what is already there.
bool Pty::pump(int timeoutMs) {
    bool got = false;
    for (;;) {
        struct pollfd p = {master_, POLLIN, 0};
        if (poll(&p, 1, timeoutMs) <= 0) return true;
        char buf[4096];
        ssize_t n = read(master_, buf, sizeof buf);
        // Once the child is gone the terminal reads as an error: what came
        // before it is still to be looked at.
        if (n <= 0) return got || (n < 0 && errno == EAGAIN);
        output_.append(buf, static_cast<std::size_t>(n));
        got = true;
        timeoutMs = 0;
    }
}

// Whether the process sleeps in read: blocked there, neither running nor
// stopped by a signal.
bool Pty::waitsInRead(pid_t who) {
    std::ifstream in("/proc/" + std::to_string(who) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The process name stands in parentheses and may itself contain some, so the state is looked
    // for behind the last one: "12 (a) b) S 1" still gives S.
    std::size_t close = stat.rfind(')');
    return close != std::string::npos && stat.compare(close, 4, ") S ") == 0 &&
           blockedInSyscall(who, SYS_read);
}

} // namespace harness
