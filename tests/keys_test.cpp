// The key reader on a pseudo-terminal: one key press without Enter, taken
// whole, echoed only when it shows a character; the rest of a pasted text
// dropped, keys typed ahead of the question kept; and the terminal's settings
// put back after every read and when a signal strikes during the key wait.

#include "console/console.h"
#include "support/harness.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

using namespace harness;

namespace {

// A canonical terminal with a few settings off the usual defaults, so that a
// reader that restores some fixed state instead of the one it found is caught.
struct termios startSettings() {
    struct termios t;
    std::memset(&t, 0, sizeof t);
    t.c_iflag = ICRNL | IXON | IXANY | IUTF8;
    t.c_oflag = OPOST | ONLCR;
    t.c_cflag = CS8 | CREAD | HUPCL;
    t.c_lflag = ISIG | ICANON | ECHO | ECHOE | ECHOK | ECHOCTL | ECHOKE | IEXTEN;
    t.c_cc[VINTR] = 0x03;
    t.c_cc[VQUIT] = 0x1C;
    t.c_cc[VERASE] = 0x7F;
    t.c_cc[VKILL] = 0x15;
    t.c_cc[VEOF] = 0x04;
    t.c_cc[VSUSP] = 0x1A;
    t.c_cc[VSTART] = 0x11;
    t.c_cc[VSTOP] = 0x13;
    t.c_cc[VWERASE] = 0x17;
    t.c_cc[VLNEXT] = 0x16;
    t.c_cc[VMIN] = 3;
    t.c_cc[VTIME] = 2;
    cfsetispeed(&t, B38400);
    cfsetospeed(&t, B38400);
    return t;
}

void expectSameSettings(const struct termios& now, const struct termios& before, const char* when) {
    EXPECT_EQ(now.c_lflag, before.c_lflag) << when;
    EXPECT_EQ(now.c_iflag, before.c_iflag) << when;
    EXPECT_EQ(now.c_oflag, before.c_oflag) << when;
    EXPECT_EQ(std::vector<cc_t>(now.c_cc, now.c_cc + NCCS),
              std::vector<cc_t>(before.c_cc, before.c_cc + NCCS))
        << when;
}

struct Report {
    int key;
    int ended;
    bool operator==(const Report&) const = default;
};

void PrintTo(const Report& r, std::ostream* os) { *os << "key " << r.key << " ended " << r.ended; }

// Every probe starts on a terminal of 24 rows of 80 columns with these
// settings.
PtyOptions probeTerminal() {
    PtyOptions options;
    options.settings = startSettings();
    return options;
}

// The next report of the key probe, "key <code> ended <0|1>" on a line of
// its own; `before` receives what the terminal showed ahead of it.
std::optional<Report> nextReport(Pty& pty, std::string* before = nullptr) {
    std::optional<std::vector<std::string>> m =
        pty.waitForMatch("\r\nkey (\\d+) ended ([01])\r\n", "key report", before);
    if (!m) return std::nullopt;
    return Report{std::stoi((*m)[1]), std::stoi((*m)[2])};
}

void noCoreFiles() {
    // Below the smallest core file, and the limit at which a core pipe
    // declines too.
    struct rlimit limit = {1, 1};
    setrlimit(RLIMIT_CORE, &limit);
}

std::function<void()> keyProbe(const std::string& dir, bool echo) {
    return [dir, echo] {
        if (chdir(dir.c_str()) != 0) _exit(126);
        noCoreFiles();
        if (echo)
            execl(KEYPROBE_BINARY, KEYPROBE_BINARY, "echo", static_cast<char*>(nullptr));
        else
            execl(KEYPROBE_BINARY, KEYPROBE_BINARY, static_cast<char*>(nullptr));
    };
}

} // namespace

// ---- one key press ----------------------------------------------------------------

// What arrives once the key wait has begun, in one write: a key press, or a
// pasted text whose first byte is the key and whose rest is dropped unseen.
struct PressCase {
    const char* name;
    bool echo;         // readKeyEcho rather than readKey
    std::string typed; // what arrives, all at once
    int key;           // the key the reader returns
    std::string shown; // what appears on the screen for it
};

void PrintTo(const PressCase& c, std::ostream* os) { *os << c.name; }

class KeyPress : public ::testing::TestWithParam<PressCase> {};

TEST_P(KeyPress, IsTakenWholeWithoutEnterAndTheNextKeyIsTheNextPress) {
    const PressCase& c = GetParam();
    TempDir dir;
    Pty pty(keyProbe(dir.path(), c.echo), probeTerminal());
    const struct termios before = startSettings();

    ASSERT_TRUE(pty.waitForKeyWait());
    struct termios waiting = pty.settings();
    EXPECT_EQ(waiting.c_lflag & ECHO, 0u) << "the terminal echoes during the key wait";
    EXPECT_NE(waiting.c_lflag & ISIG, 0u) << "Ctrl-C would not interrupt the key wait";
    pty.waitFor("ready\r\n");
    ASSERT_TRUE(pty.waitForRead(true));
    pty.type(c.typed);
    std::string shown;
    EXPECT_EQ(nextReport(pty, &shown), (Report{c.key, 0}));
    EXPECT_EQ(shown, c.shown);

    ASSERT_TRUE(pty.waitForKeyWait());
    pty.type("q");
    EXPECT_EQ(nextReport(pty), (Report{'q', 0}))
        << "a byte that came with the first key was read as a second key";
    Ending end = pty.waitForEnd();
    EXPECT_TRUE(end.exited);
    EXPECT_EQ(end.status, 0);
    expectSameSettings(pty.settings(), before, "after the probe ended");
}

INSTANTIATE_TEST_SUITE_P(
    Presses, KeyPress,
    ::testing::Values(
        PressCase{"Letter", false, "x", 'x', ""}, PressCase{"LetterEchoed", true, "x", 'x', "x"},
        PressCase{"CapitalEchoed", true, "N", 'N', "N"}, PressCase{"ArrowUp", false, "\x1b[A", 27, ""},
        PressCase{"ArrowUpEchoed", true, "\x1b[A", 27, ""},
        PressCase{"ApplicationArrowEchoed", true, "\x1bOB", 27, ""},
        PressCase{"FunctionKeyF5Echoed", true, "\x1b[15~", 27, ""},
        PressCase{"ShiftedArrowEchoed", true, "\x1b[1;2C", 27, ""},
        PressCase{"TwoByteCharacter", false, "\xC3\xA9", 0xC3, ""},
        PressCase{"TwoByteCharacterEchoed", true, "\xC3\xA9", 0xC3, "\xC3\xA9"},
        PressCase{"ThreeByteCharacterEchoed", true, "\xE2\x82\xAC", 0xE2, "\xE2\x82\xAC"},
        PressCase{"EnterEchoed", true, "\r", '\n', ""}, PressCase{"BackspaceEchoed", true, "\x7f", 0x7F, ""},
        PressCase{"ControlAEchoed", true, "\x01", 0x01, ""},
        PressCase{"PastedNumber", false, "506\r", '5', ""},
        PressCase{"PastedNumberEchoed", true, "506\r", '5', "5"},
        PressCase{"PastedNoEchoed", true, "no\r", 'n', "n"},
        PressCase{"PastedCharactersEchoed", true, "\xC3\xA9\xC3\xA9\r", 0xC3, "\xC3\xA9"},
        PressCase{"ControlArrowEchoed", true, "\x1b[1;5A", 27, ""},
        PressCase{"BracketedPasteEchoed", true, "\x1b[200~506\r\x1b[201~", 27, ""},
        PressCase{"OverlongEscapeSequenceEchoed", true, "\x1b[" + std::string(60, '1') + "m", 27, ""}),
    [](const ::testing::TestParamInfo<PressCase>& p) { return std::string(p.param.name); });

TEST(KeyReader, LeavesTheTerminalAsItFoundItAfterEveryRead) {
    // The reader runs in a child of this test, so that the terminal can be
    // looked at while the child waits for a typed line between key reads.
    Pty pty(
        [] {
            startConsole();
            for (int i = 0; i < 2; ++i) {
                Key k = i == 0 ? readKey() : readKeyEcho();
                print("\nkey ");
                print(static_cast<std::int32_t>(k.ch));
                print(" ended 0\nline?\n");
                unsigned char field[8];
                if (!readLine(field)) exitImmediately(3);
            }
            exitImmediately(0);
        },
        probeTerminal());
    const struct termios before = startSettings();
    for (const char* key : {"a", "b"}) {
        ASSERT_TRUE(pty.waitForKeyWait());
        pty.type(key);
        EXPECT_EQ(nextReport(pty), (Report{key[0], 0}));
        pty.waitFor("line?\r\n");
        expectSameSettings(pty.settings(), before, key[0] == 'a' ? "after readKey" : "after readKeyEcho");
        pty.type("ok\n");
    }
    Ending end = pty.waitForEnd();
    EXPECT_TRUE(end.exited);
    EXPECT_EQ(end.status, 0);
}

// ---- keys typed ahead of the question ----------------------------------------------

// Keys typed in the same write as the line answer before them are queued
// before the key wait begins: each is a key of its own, none is dropped.
struct AheadCase {
    const char* name;
    bool echo;
    std::string keys;      // typed right behind the line answer
    std::vector<int> read; // the keys read, one key wait each
};

void PrintTo(const AheadCase& c, std::ostream* os) { *os << c.name; }

class TypedAhead : public ::testing::TestWithParam<AheadCase> {};

TEST_P(TypedAhead, EachQueuedKeyIsReadInTurn) {
    const AheadCase& c = GetParam();
    bool echo = c.echo;
    Pty pty(
        [echo] {
            startConsole();
            print("line?\n");
            unsigned char field[8];
            if (!readLine(field)) exitImmediately(3);
            for (;;) {
                Key k = echo ? readKeyEcho() : readKey();
                print("\nkey ");
                print(static_cast<std::int32_t>(k.ch));
                print(k.ended ? " ended 1\n" : " ended 0\n");
                if (k.ended || k.ch == 'q') exitImmediately(0);
            }
        },
        probeTerminal());
    pty.waitFor("line?\r\n");
    ASSERT_TRUE(pty.waitForRead(false));
    pty.type("ln\n" + c.keys);
    for (int key : c.read) EXPECT_EQ(nextReport(pty), (Report{key, 0}));
    Ending end = pty.waitForEnd();
    EXPECT_TRUE(end.exited);
    EXPECT_EQ(end.status, 0);
}

INSTANTIATE_TEST_SUITE_P(Keys, TypedAhead,
                         ::testing::Values(AheadCase{"Letters", false, "xyq", {'x', 'y', 'q'}},
                                           AheadCase{"DigitsEchoed", true, "506q", {'5', '0', '6', 'q'}},
                                           AheadCase{"ArrowEchoed", true, "\x1b[Aq", {27, 'q'}}),
                         [](const ::testing::TestParamInfo<AheadCase>& p) {
                             return std::string(p.param.name);
                         });

// ---- the program at its continue question -------------------------------------------

// One step of a data entry: once `prompt` is on the screen and the program
// waits for a key or a line, `typed` goes in with one write.
struct EntryStep {
    std::string prompt;
    bool key;
    std::string typed;
};

namespace {

// The first persenel record up to its last answer, from the main menu on.
std::vector<EntryStep> firstRecordThen(const std::string& nameTyped, std::vector<EntryStep> rest) {
    std::vector<EntryStep> steps = {{selectNumberPrompt, false, "1\n"},  {selectNumberPrompt, false, "1\n"},
                                    {"Enter Code=  ", false, "21\n"},    {"Enter Fmily=  ", false, "fam1\n"},
                                    {"Enter semat=  ", false, "sem1\n"}, {"Enter Name=  ", false, nameTyped}};
    steps.insert(steps.end(), rest.begin(), rest.end());
    return steps;
}

const EntryStep continueNo = {continueQuestion, true, "n"};
const EntryStep inputMenuExit = {selectNumberPrompt, false, "4\n"};

Bytes firstRecord() { return persenel(21, "nam1", "fam1", "sem1"); }
// The next record goes over the same buffer: behind each new text's zero
// byte the first record's bytes stay.
Bytes secondRecord(std::int32_t code) {
    Bytes r = firstRecord();
    putPersenel(r, code, "n2", "fam2", "sem2");
    return r;
}

} // namespace

struct EntryCase {
    const char* name;
    std::vector<EntryStep> steps;
    Bytes file; // persenel.dat at the end, from none
};

void PrintTo(const EntryCase& c, std::ostream* os) { *os << c.name; }

class ContinueQuestion : public ::testing::TestWithParam<EntryCase> {};

TEST_P(ContinueQuestion, TakesOneKeyAndNoUnseenText) {
    const EntryCase& c = GetParam();
    TempDir dir;
    std::string where = dir.path();
    Pty pty(
        [where] {
            if (chdir(where.c_str()) != 0) _exit(126);
            execl(programPath(), programPath(), static_cast<char*>(nullptr));
        },
        probeTerminal());
    for (const EntryStep& step : c.steps) {
        pty.waitFor(step.prompt);
        ASSERT_TRUE(pty.waitForRead(step.key)) << "at \"" << step.prompt << "\"";
        pty.type(step.typed);
    }
    Ending end = pty.waitForEnd();
    EXPECT_TRUE(end.exited);
    EXPECT_EQ(end.status, 1) << "the input menu's exit did not end the run";
    EXPECT_EQ(readBytes(dir.file("persenel.dat")), c.file);
}

INSTANTIATE_TEST_SUITE_P(
    Entries, ContinueQuestion,
    ::testing::Values(
        // '5' continues; "06" must not become the next code.
        EntryCase{"PastedNumber",
                  firstRecordThen("nam1\n", {{continueQuestion, true, "506\r"},
                                             {"Enter Code=  ", false, "22\n"},
                                             {"Enter Fmily=  ", false, "fam2\n"},
                                             {"Enter semat=  ", false, "sem2\n"},
                                             {"Enter Name=  ", false, "n2\n"},
                                             continueNo,
                                             inputMenuExit}),
                  concat({firstRecord(), secondRecord(22)})},
        // 'n' ends the entry; "o" must not become the input menu's choice.
        EntryCase{"PastedNo", firstRecordThen("nam1\n", {{continueQuestion, true, "no\r"}, inputMenuExit}),
                  firstRecord()},
        // Typed with the name: 'y' is the key and 7 the next record's code.
        EntryCase{"TypedAheadWithTheName",
                  firstRecordThen("nam1\ny7\n", {{"Enter Fmily=  ", false, "fam2\n"},
                                                 {"Enter semat=  ", false, "sem2\n"},
                                                 {"Enter Name=  ", false, "n2\n"},
                                                 continueNo,
                                                 inputMenuExit}),
                  concat({firstRecord(), secondRecord(7)})}),
    [](const ::testing::TestParamInfo<EntryCase>& p) { return std::string(p.param.name); });

// ---- signals during the key wait ----------------------------------------------------

struct SignalCase {
    std::string name;
    int signal;
    const char* typed; // the control key that raises it, or empty to send it with kill
};

void PrintTo(const SignalCase& c, std::ostream* os) { *os << c.name; }

class SignalDuringKeyWait : public ::testing::TestWithParam<SignalCase> {};

TEST_P(SignalDuringKeyWait, EndsTheProgramWithTheTerminalAsBefore) {
    const SignalCase& c = GetParam();
    TempDir dir;
    Pty pty(keyProbe(dir.path(), false), probeTerminal());
    const struct termios before = startSettings();
    ASSERT_TRUE(pty.waitForKeyWait());
    if (*c.typed)
        pty.type(c.typed);
    else
        kill(pty.pid(), c.signal);
    Ending end = pty.waitForEnd();
    EXPECT_FALSE(end.exited);
    EXPECT_EQ(end.signal, c.signal);
    expectSameSettings(pty.settings(), before, "after the signal");
}

// Every signal that a handler can catch and whose default action ends the
// process. The sanitizer build leaves the faults to the sanitizer.
std::vector<SignalCase> endingSignals() {
    std::vector<SignalCase> cases = {
        {"CtrlC", SIGINT, "\x03"},       {"CtrlBackslash", SIGQUIT, "\x1c"},
        {"Terminate", SIGTERM, ""},      {"HangUp", SIGHUP, ""},
        {"Alarm", SIGALRM, ""},          {"User1", SIGUSR1, ""},
        {"User2", SIGUSR2, ""},          {"Trap", SIGTRAP, ""},
        {"Abort", SIGABRT, ""},          {"BrokenPipe", SIGPIPE, ""},
        {"StackFault", SIGSTKFLT, ""},   {"CpuTimeLimit", SIGXCPU, ""},
        {"VirtualAlarm", SIGVTALRM, ""}, {"Profiling", SIGPROF, ""},
        {"InputOutput", SIGIO, ""},      {"PowerFailure", SIGPWR, ""},
        {"BadSystemCall", SIGSYS, ""},
#ifndef __SANITIZE_ADDRESS__
        {"Segfault", SIGSEGV, ""},       {"BusError", SIGBUS, ""},
        {"FloatingPoint", SIGFPE, ""},   {"IllegalInstruction", SIGILL, ""},
#endif
    };
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig)
        cases.push_back({"RealTime" + std::to_string(sig - SIGRTMIN), sig, ""});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalDuringKeyWait, ::testing::ValuesIn(endingSignals()),
                         [](const ::testing::TestParamInfo<SignalCase>& p) { return p.param.name; });

namespace {

// A stop signal is ignored in a process group without a parent in its
// session, so a job that is to stop runs under this small job-control shell
// on the terminal. It starts `job` in a process group of its own and gives it
// the terminal; whenever the job stops, it takes the terminal back, says
// "stopped", and waits for a command byte on the pipe `commands`: 'f' puts the job
// back in the foreground and continues it (fg), 'b' continues it in the
// background (bg). It never changes the terminal's settings, so those the
// test sees are the job's. It ends with the job's status, or 128 and the
// signal that ended the job.
std::function<void()> jobShell(std::function<void()> job, const int (&commands)[2]) {
    return [job, in = commands[0], out = commands[1]] {
        close(out); // the test's end: once the test closes it, a read for a command ends
        signal(SIGTTOU, SIG_IGN);
        pid_t child = fork();
        if (child == 0) {
            setpgid(0, 0);
            tcsetpgrp(STDIN_FILENO, getpid());
            signal(SIGTTOU, SIG_DFL);
            job();
            _exit(127);
        }
        setpgid(child, child);
        tcsetpgrp(STDIN_FILENO, child);
        for (;;) {
            int status = 0;
            if (waitpid(child, &status, WUNTRACED) != child) _exit(120);
            if (WIFSTOPPED(status)) {
                tcsetpgrp(STDIN_FILENO, getpgrp());
                (void)!write(STDOUT_FILENO, "stopped\n", 8);
                char command;
                if (read(in, &command, 1) != 1) _exit(121);
                if (command == 'f') tcsetpgrp(STDIN_FILENO, child);
                kill(-child, SIGCONT);
                continue;
            }
            _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
        }
    };
}

} // namespace

TEST(KeyReader, AfterCtrlZAndContinueTheKeyWaitGoesOn) {
    int resume[2];
    ASSERT_EQ(pipe2(resume, O_CLOEXEC), 0);
    TempDir dir;
    Pty pty(jobShell(keyProbe(dir.path(), false), resume), probeTerminal());
    close(resume[0]);
    const struct termios before = startSettings();

    ASSERT_TRUE(pty.waitForKeyWait());
    pty.type("\x1a");
    pty.waitFor("stopped\r\n");
    expectSameSettings(pty.settings(), before, "while the probe is stopped");

    ASSERT_EQ(write(resume[1], "f", 1), 1);
    close(resume[1]);
    ASSERT_TRUE(pty.waitForKeyWait());
    pty.type("q");
    EXPECT_EQ(nextReport(pty), (Report{'q', 0}));
    Ending end = pty.waitForEnd();
    EXPECT_TRUE(end.exited);
    EXPECT_EQ(end.status, 0);
    expectSameSettings(pty.settings(), before, "after the probe ended");
}

// ---- stops and continues during the key wait -------------------------------------------

// One step at the key wait of a probe under the job-control shell.
struct StopStep {
    enum Action : std::uint8_t {
        CtrlZ,      // typed: the terminal sends SIGTSTP
        Kill,       // `signal` sent to the probe with kill
        Background, // bg: it goes on, reads the terminal from the background and stops again
        Foreground  // fg
    } action;
    int signal = 0;
};

struct StopCase {
    const char* name;
    std::vector<StopStep> steps;
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class StopDuringKeyWait : public ::testing::TestWithParam<StopCase> {};

// Whenever the probe is stopped, in the foreground or the background, the
// terminal has the shell's settings; whenever it is in the foreground again,
// the key wait's; and the key is taken once it is there.
TEST_P(StopDuringKeyWait, GivesTheShellItsTerminalAndTakesTheKeyAfterFg) {
    int commands[2];
    ASSERT_EQ(pipe2(commands, O_CLOEXEC), 0);
    TempDir dir;
    Pty pty(jobShell(keyProbe(dir.path(), false), commands), probeTerminal());
    close(commands[0]);
    const struct termios before = startSettings();
    ASSERT_TRUE(pty.waitForKeyWait());
    const pid_t probe = pty.foregroundGroup(); // the job's leader: the probe itself

    for (const StopStep& step : GetParam().steps) {
        std::string when;
        switch (step.action) {
        case StopStep::CtrlZ:
            pty.type("\x1a");
            when = "stopped by Ctrl-Z";
            break;
        case StopStep::Kill:
            ASSERT_EQ(kill(probe, step.signal), 0);
            when = std::string("stopped by ") + sigabbrev_np(step.signal);
            break;
        case StopStep::Background:
            ASSERT_EQ(write(commands[1], "b", 1), 1);
            when = "stopped again after bg";
            break;
        case StopStep::Foreground:
            ASSERT_EQ(write(commands[1], "f", 1), 1);
            ASSERT_TRUE(pty.waitForRead(true, probe)) << "no key wait in key mode after fg";
            EXPECT_EQ(pty.settings().c_lflag & ECHO, 0u) << "the terminal echoes after fg";
            continue;
        }
        pty.waitFor("stopped\r\n");
        expectSameSettings(pty.settings(), before, when.c_str());
    }

    pty.type("q");
    EXPECT_EQ(nextReport(pty), (Report{'q', 0}));
    Ending end = pty.waitForEnd();
    EXPECT_TRUE(end.exited);
    EXPECT_EQ(end.status, 0);
    expectSameSettings(pty.settings(), before, "after the probe ended");
    close(commands[1]);
}

INSTANTIATE_TEST_SUITE_P(
    Stops, StopDuringKeyWait,
    ::testing::Values(StopCase{"CtrlZBackgroundForeground",
                               {{StopStep::CtrlZ}, {StopStep::Background}, {StopStep::Foreground}}},
                      StopCase{"TtinThenTtouByKill",
                               {{StopStep::Kill, SIGTTIN},
                                {StopStep::Foreground},
                                {StopStep::Kill, SIGTTOU},
                                {StopStep::Foreground}}},
                      StopCase{"TtouByKillBackgroundForeground",
                               {{StopStep::Kill, SIGTTOU}, {StopStep::Background}, {StopStep::Foreground}}}),
    [](const ::testing::TestParamInfo<StopCase>& p) { return std::string(p.param.name); });

TEST(KeyReader, InTheBackgroundASignalEndsTheProbeWithoutTouchingTheTerminal) {
    // From the background a change of the terminal's settings would raise
    // SIGTTOU and stop the probe again instead of letting it end.
    int commands[2];
    ASSERT_EQ(pipe2(commands, O_CLOEXEC), 0);
    TempDir dir;
    Pty pty(jobShell(keyProbe(dir.path(), false), commands), probeTerminal());
    close(commands[0]);
    const struct termios before = startSettings();
    ASSERT_TRUE(pty.waitForKeyWait());
    const pid_t probe = pty.foregroundGroup();

    pty.type("\x1a");
    pty.waitFor("stopped\r\n");
    ASSERT_EQ(write(commands[1], "b", 1), 1);
    pty.waitFor("stopped\r\n"); // at its read in the background
    ASSERT_EQ(kill(probe, SIGTERM), 0);
    ASSERT_EQ(write(commands[1], "b", 1), 1);
    close(commands[1]); // a shell asked for another command ends with 121
    Ending end = pty.waitForEnd();
    EXPECT_TRUE(end.exited);
    EXPECT_EQ(end.status, 128 + SIGTERM) << "the probe did not end of the signal";
    expectSameSettings(pty.settings(), before, "after the probe ended");
}
