/*
 * Drives a program inside a private tmux server as an operator at a terminal would, and reads back
 * its screen, cursor and exit status. The constructor starts a detached session whose shell runs
 * the program, writes its status to a file and then sleeps, so the last screen stays readable.
 * Input should follow a wait that has seen the program reading; answer does this itself, type and
 * key do not. The waits poll until a deadline, and one that runs out records a test failure and
 * returns, so the test goes on.
 */
#include "support/tmux.h"
#include "support/files.h"
#include "support/texts.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/syscall.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace harness {

using namespace std::chrono_literals;

namespace {

// Within single quotes only the quote itself is special, so it's becomes 'it'\''s'. The
// constructor quotes its paths and then the whole script again, because two shells read it in
// turn.
std::string shellQuote(const std::string& s) {
    std::string q = "'";
    for (char c : s) {
        if (c == '\'')
            q += "'\\''";
        else
            q += c;
    }
    return q + "'";
}

// The process id keeps test processes apart, this counter the sessions within one.
std::atomic<int> sessionCounter{0};

std::string capture(const std::string& command) {
    std::string output;
    FILE* p = popen(command.c_str(), "r");
    if (!p) return output;
    char buf[4096];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) output.append(buf, n);
    pclose(p);
    return output;
}
} // namespace

Tmux::Tmux(const std::string& dir, int width, int height, const std::string& command) : dir_(dir) {
    socket_ = "personnel-test-" + std::to_string(getpid()) + "-" + std::to_string(sessionCounter++);
    statusFile_ = dir + "/.status";
    std::string program = command.empty() ? shellQuote(programPath()) : command;
    // The semicolon has the status written however the program ends; if cd fails, its status is
    // written instead.
    std::string script = "cd " + shellQuote(dir) + " && " + program + "; echo $? > " +
                         shellQuote(statusFile_) + "; exec sleep 600";
    // An empty configuration keeps the user's own tmux settings out of the test.
    run("-f /dev/null new-session -d -x " + std::to_string(width) + " -y " + std::to_string(height) + " " +
        shellQuote(script));
    run("set-option -g status off");
    ttyPath_ = run("display -p '#{pane_tty}'");
    while (!ttyPath_.empty() && ttyPath_.back() == '\n') ttyPath_.pop_back();
    // O_NOCTTY keeps the test from taking the pane as its controlling terminal; the descriptor
    // serves to read the terminal's mode.
    ttyFd_ = open(ttyPath_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
}

Tmux::~Tmux() {
    if (ttyFd_ >= 0) close(ttyFd_);
    run("kill-server");
}

std::string Tmux::run(const std::string& args) {
    return capture("tmux -L " + socket_ + " " + args + " 2>/dev/null");
}

std::vector<std::string> Tmux::screen() {
    std::istringstream in(run("capture-pane -p"));
    std::vector<std::string> rows;
    for (std::string line; std::getline(in, line);) {
        while (!line.empty() && line.back() == ' ') line.pop_back();
        rows.push_back(line);
    }
    return rows;
}

// tmux counts from 0 and the result from 1, so "0,0" gives {1, 1}.
std::pair<int, int> Tmux::cursor() {
    std::string s = run("display -p '#{cursor_x},#{cursor_y}'");
    int x = 0, y = 0;
    std::sscanf(s.c_str(), "%d,%d", &x, &y);
    return {x + 1, y + 1};
}

// With -l the text "Enter" is typed as five letters, and -- lets it begin with a dash; key sends
// names as keys.
void Tmux::type(const std::string& literal) { run("send-keys -l -- " + shellQuote(literal)); }
void Tmux::key(const std::string& name) { run("send-keys " + name); }

void Tmux::answer(const std::string& line) {
    waitForLine();
    if (!line.empty()) type(line);
    key("Enter");
}

// A terminal that cannot be read counts as line mode, so waitForKey cannot succeed on it.
bool Tmux::canonical() {
    struct termios t;
    if (ttyFd_ < 0 || tcgetattr(ttyFd_, &t) != 0) return true;
    return (t.c_lflag & ICANON) != 0;
}

bool Tmux::ended() { return exists(statusFile_); }

// Whether the program is blocked in read(2): the pane runs a shell whose
// child is the program; /proc tells the system call it sleeps in.
bool Tmux::blockedInRead() {
    if (panePid_ <= 0) {
        std::string s = run("display -p '#{pane_pid}'");
        panePid_ = std::atoi(s.c_str());
    }
    std::ifstream children("/proc/" + std::to_string(panePid_) + "/task/" + std::to_string(panePid_) +
                           "/children");
    int child = 0;
    // The shell has no child before the program starts or after it ends.
    if (!(children >> child)) return false;
    // Where its system call cannot be read, the terminal's mode alone tells.
    return blockedInSyscall(child, SYS_read, IfUnreadable::Blocked);
}

// Waits until the screen has not changed for a while.
void Tmux::settle() {
    auto deadline = std::chrono::steady_clock::now() + waitTimeout;
    std::vector<std::string> last = screen();
    auto stableSince = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
        auto now = screen();
        if (now != last) {
            last = now;
            stableSince = std::chrono::steady_clock::now();
        } else if (std::chrono::steady_clock::now() - stableSince > 120ms) {
            // Each change restarts the 120 ms of quiet. Running into the deadline returns without
            // a failure.
            return;
        }
    }
}

void Tmux::waitForLine() {
    auto deadline = std::chrono::steady_clock::now() + waitTimeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (ended()) {
            ADD_FAILURE() << "the program ended while an answer was to be typed";
            return;
        }
        if (canonical() && blockedInRead()) {
            settle();
            // Looks again because the program may have moved on while the screen settled.
            if (canonical() && blockedInRead()) return;
        }
        std::this_thread::sleep_for(20ms);
    }
    ADD_FAILURE() << "no prompt for a typed answer";
}

void Tmux::waitForKey() {
    auto deadline = std::chrono::steady_clock::now() + waitTimeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (!canonical() && blockedInRead()) {
            settle();
            if (!canonical()) return;
        }
        if (ended()) {
            ADD_FAILURE() << "the program ended while a key was awaited";
            return;
        }
        std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "no key wait";
}

// Matches within single rows, so text wrapped onto a second row is not found.
void Tmux::waitForText(const std::string& needle) {
    auto deadline = std::chrono::steady_clock::now() + waitTimeout;
    while (std::chrono::steady_clock::now() < deadline) {
        for (const std::string& row : screen())
            if (row.find(needle) != std::string::npos) return;
        std::this_thread::sleep_for(20ms);
    }
    ADD_FAILURE() << "the screen never showed: " << needle;
}

Ending Tmux::waitForEnd() {
    auto deadline = std::chrono::steady_clock::now() + waitTimeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (ended()) {
            // The shell creates the file before echo fills it, so the status gets a moment to
            // arrive.
            std::this_thread::sleep_for(30ms);
            std::ifstream in(statusFile_);
            int status = -1;
            in >> status;
            Ending e;
            // The shell reports death by a signal as 128 plus its number: 139 becomes signal 11,
            // while 3 stays an exit status.
            if (status >= 128) {
                e.signal = status - 128;
            } else {
                e.exited = true;
                e.status = status;
            }
            settle();
            return e;
        }
        std::this_thread::sleep_for(20ms);
    }
    ADD_FAILURE() << "the program did not end";
    return {};
}

// Takes one capture without waiting, so the caller must first wait for the screen to be drawn.
void expectScreen(Tmux& t, const std::vector<std::string>& rows) {
    std::vector<std::string> screen = t.screen();
    EXPECT_EQ(top(screen, rows.size()), rows);
    for (std::size_t i = rows.size(); i < screen.size(); ++i)
        EXPECT_EQ(screen[i], "") << "row " << i + 1 << " should be blank";
}

} // namespace harness
