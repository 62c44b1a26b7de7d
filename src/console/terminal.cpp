// The terminal: its settings saved and restored around every key wait, the
// signals that must not leave it raw, and the start and the two ends of the
// program.

#include "console/console.h"
#include "console/console_internal.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

namespace console_detail {

struct termios savedTermios;
struct termios rawTermios;
volatile sig_atomic_t rawActive = 0;

} // namespace console_detail

using namespace console_detail;

namespace {

constexpr int unknownKeyboard = -2;
int keyboardFd = unknownKeyboard;

// Set by the program: what must go before the program dies of a signal.
void (*cleanupOnSignal)() noexcept = nullptr;

void unblock(int sig) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

void setHandler(int sig, void (*handler)(int)) {
    struct sigaction sa = {};
    sa.sa_handler = handler;
    sa.sa_flags = SA_RESTART;
    sigaction(sig, &sa, nullptr);
}

// Whether the program's process group is the terminal's foreground group.
// Only then are the terminal's settings the program's to change: from the
// background, tcsetattr would itself raise SIGTTOU and stop the program
// again. The program goes to the background only while it is stopped, and
// a stop at a key wait has put the terminal back already.
bool ownsTerminal() { return tcgetpgrp(keyboardFd) == getpgrp(); }

void onTerminatingSignal(int sig) {
    // Put the terminal back, clean up, then die of the signal as if unhandled.
    if (rawActive && ownsTerminal()) tcsetattr(keyboardFd, TCSANOW, &savedTermios);
    if (cleanupOnSignal) cleanupOnSignal();
    setHandler(sig, SIG_DFL);
    unblock(sig);
    raise(sig);
}

// SIGTSTP (Ctrl-Z), and SIGTTIN and SIGTTOU: those the terminal sends a
// background job that reads it or changes its settings, or anyone sends
// with kill.
constexpr int stopSignals[] = {SIGTSTP, SIGTTIN, SIGTTOU};

void onStop(int sig) {
    // Stopped during a key wait in the foreground: the shell gets its
    // terminal back as it was. Stopped in the background: the terminal is
    // not the program's, and stays as it is. The key wait's mode is set
    // again once the program is continued in the foreground; continued in
    // the background, it reads the terminal and so stops again, and gets
    // its mode back at the next continue that finds it in the foreground.
    int savedErrno = errno;
    if (rawActive && ownsTerminal()) tcsetattr(keyboardFd, TCSANOW, &savedTermios);
    setHandler(sig, SIG_DFL);
    unblock(sig);
    raise(sig);
    // Continued.
    setHandler(sig, onStop);
    if (rawActive && ownsTerminal()) tcsetattr(keyboardFd, TCSANOW, &rawTermios);
    errno = savedErrno;
}

// Standard descriptors the program was started without are opened on
// /dev/null, so that no data file or work file can get one of their numbers
// and take screen text. False when /dev/null cannot be opened.
bool openMissingStandardDescriptors() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        int null = open("/dev/null", O_RDWR); // the lowest free number: this one
        if (null < 0) return false;
        if (null != fd) {
            dup2(null, fd);
            close(null);
        }
    }
    return true;
}

// Every signal whose default action ends the process and that a handler can
// catch. The faults come last: under AddressSanitizer they stay the
// sanitizer's, which reports them.
constexpr int endingSignals[] = {
    SIGHUP,  SIGINT,    SIGQUIT, SIGTRAP,   SIGABRT, SIGUSR1, SIGUSR2, SIGPIPE, SIGALRM,
    SIGTERM, SIGSTKFLT, SIGXCPU, SIGVTALRM, SIGPROF, SIGIO,   SIGPWR,  SIGSYS,
#ifndef __SANITIZE_ADDRESS__
    SIGSEGV, SIGBUS,    SIGFPE,  SIGILL,
#endif
};

} // namespace

namespace console_detail {

int keyboard() {
    if (keyboardFd == unknownKeyboard) {
        keyboardFd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (keyboardFd < 0) keyboardFd = isatty(STDIN_FILENO) ? STDIN_FILENO : noKeyboard;
    }
    return keyboardFd;
}

// The key wait's settings, from those saved just before.
void enterKeyWait() {
    rawTermios = savedTermios;
    rawTermios.c_lflag &= ~(ICANON | ECHO); // one key, no Enter, nothing shown by the terminal
    // ISIG stays on: Ctrl-C still interrupts, Ctrl-Z still suspends.
    rawTermios.c_cc[VMIN] = 1;  // a read returns as soon as one byte is there
    rawTermios.c_cc[VTIME] = 0; // and waits for it as long as it takes
    rawActive = 1;
    // TCSANOW keeps a key typed ahead of the question.
    tcsetattr(keyboardFd, TCSANOW, &rawTermios);
}

void restoreTerminal() {
    if (rawActive) {
        tcsetattr(keyboardFd, TCSANOW, &savedTermios);
        rawActive = 0;
    }
}

} // namespace console_detail

void startConsole(void (*cleanup)() noexcept) {
    if (!openMissingStandardDescriptors()) _exit(startFailedStatus);
    cleanupOnSignal = cleanup;
    // A write past the file-size limit must fail with EFBIG, not kill the
    // program in the middle of its file work.
    setHandler(SIGXFSZ, SIG_IGN);
    for (int sig : endingSignals) setHandler(sig, onTerminatingSignal);
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) setHandler(sig, onTerminatingSignal);
    for (int sig : stopSignals) setHandler(sig, onStop);
}

void endProgram(int status) {
    settleWrap();
    flushOutput();
    restoreTerminal();
    std::exit(status);
}

void exitImmediately(int status) {
    flushOutput();
    restoreTerminal();
    _exit(status);
}

void useKeyboard(int fd) { keyboardFd = fd < 0 ? noKeyboard : fd; }
