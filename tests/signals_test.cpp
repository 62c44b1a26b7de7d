// A delete ended by a signal: its own work file goes with it and the data
// file stays whole, while a "temp.dat" of another instance is left alone.

#include "support/harness.h"

#include <gtest/gtest.h>

#include <charconv>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace harness;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Each record is 72 bytes here: the code in the first four, lowest byte first, and the name from
// byte 4 on.
constexpr std::size_t recordSize = 72;
constexpr std::size_t bigRecords = 1000000;
constexpr std::int32_t wantedCode = 7;
const std::string deleteAnswers = "3\n1\n" + std::to_string(wantedCode) + "\n";

// True for records 0, 100000, 200000 and so on up to 900000, so ten of the million carry the
// wanted code, the very first among them.
bool matches(std::size_t i) { return i % 100000 == 0; }

// 72 MB of persenel records, each with its number as its name: the delete
// writes its work file for a good while, so it can be caught in the middle.
const Bytes& bigFile() {
    // Built on the first call and then shared by the parameterised cases, which each write it to a
    // directory of their own.
    static const Bytes file = [] {
        const Bytes image = persenel(0, "", "family", "semat");
        Bytes all(bigRecords * recordSize);
        for (std::size_t i = 0; i < bigRecords; ++i) {
            unsigned char* record = all.data() + i * recordSize;
            std::memcpy(record, image.data(), recordSize);
            // The other codes run from 100 to 999 and so can't equal 7: record 901 gets 101, while
            // record 100000 gets 7.
            auto code = matches(i) ? wantedCode : static_cast<std::int32_t>(100 + i % 900);
            for (std::size_t b = 0; b < 4; ++b)
                record[b] = static_cast<unsigned char>(static_cast<std::uint32_t>(code) >> (8 * b));
            char* name = reinterpret_cast<char*>(record + 4);
            // The number has at most six digits, so it fits the 19 bytes given and the result
            // needs no check. Codes repeat every 900 records; the differing names let a comparison
            // notice a lost or swapped record.
            std::to_chars(name, name + 19, i);
        }
        return all;
    }();
    return file;
}

// Whether `now` is `old` without its records of the wanted code.
bool isOldWithoutMatches(const Bytes& now, const Bytes& old) {
    // `at` walks through `now` while `i` walks through `old`. Record 0 is skipped, so the first
    // comparison sets offset 0 of `now` against offset 72 of `old`.
    std::size_t at = 0;
    for (std::size_t i = 0; i < bigRecords; ++i) {
        if (matches(i)) continue;
        // The length is tested first, so a file cut short gives false instead of a read past its
        // end.
        if (at + recordSize > now.size() ||
            std::memcmp(now.data() + at, old.data() + i * recordSize, recordSize))
            return false;
        at += recordSize;
    }
    // Bytes left over also count as damage: the only length accepted is 999990 * 72 = 71999280.
    return at == now.size();
}

// The program with its answers on a pipe that stays open, its output
// discarded, and no controlling terminal.
class PipedRun {
  public:
    PipedRun(const std::string& dir, const std::string& answers) {
        // Without this, writing to a program that has already died would kill the test process;
        // now the write fails and is reported below. The setting holds for the whole process.
        signal(SIGPIPE, SIG_IGN);
        int in[2];
        if (pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        pid_ = startProgram(dir, {}, in[0], null);
        close(null);
        // With this copy closed, the test itself no longer counts as a reader of the pipe.
        close(in[0]);
        in_ = in[1];
        if (write(in_, answers.data(), answers.size()) != static_cast<ssize_t>(answers.size()))
            ADD_FAILURE() << "the answers did not go in";
    }
    ~PipedRun() {
        // `pid_` is -1 once the program has been reaped. The check matters because kill with -1
        // would signal every process the test may signal. SIGKILL also ends a program that is
        // still stopped.
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        close(in_);
    }
    // A copy would kill the same process and close the same descriptor a second time.
    PipedRun(const PipedRun&) = delete;
    PipedRun& operator=(const PipedRun&) = delete;

    pid_t pid() const { return pid_; }

    // Waits, polling closely, until `ready` holds while the program runs.
    bool waitUntil(const std::function<bool()>& ready, const char* what) {
        auto deadline = Clock::now() + waitTimeout;
        while (Clock::now() < deadline) {
            // The condition is tested before the program's end, so one that already holds counts
            // even if the program has just finished.
            if (ready()) return true;
            if (waitpid(pid_, &status_, WNOHANG) == pid_) {
                pid_ = -1;
                ADD_FAILURE() << "the program ended before " << what;
                return false;
            }
            std::this_thread::sleep_for(50us);
        }
        ADD_FAILURE() << "timed out waiting for " << what;
        return false;
    }

    // Returns only after the kernel has reported a change of state, because the stop isn't
    // complete when kill returns. WUNTRACED makes waitpid report a stop as well as an end.
    bool stop() {
        int status = 0;
        return kill(pid_, SIGSTOP) == 0 && waitpid(pid_, &status, WUNTRACED) == pid_ && WIFSTOPPED(status);
    }

    // Polls up to a deadline, so a program that survives its signal fails the test instead of
    // hanging it. `pid_` is then kept, and the destructor kills the program.
    Ending waitForEnd() {
        auto deadline = Clock::now() + waitTimeout;
        while (Clock::now() < deadline) {
            if (waitpid(pid_, &status_, WNOHANG) == pid_) {
                pid_ = -1;
                return endingOf(status_);
            }
            std::this_thread::sleep_for(2ms);
        }
        ADD_FAILURE() << "the program did not end";
        return {};
    }

  private:
    pid_t pid_ = -1;
    int in_ = -1;
    int status_ = 0;
};

off_t sizeOf(const std::string& path) {
    struct stat st;
    // A missing file gives -1, so a test for `> 0` rejects both a missing and an empty file.
    return lstat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

struct SignalCase {
    const char* name;
    int signal;
};

// GoogleTest finds this by its name and the argument's type, and prints the case's name instead of
// its raw bytes.
void PrintTo(const SignalCase& c, std::ostream* os) { *os << c.name; }

} // namespace

class SignalDuringDelete : public ::testing::TestWithParam<SignalCase> {};

TEST_P(SignalDuringDelete, RemovesItsWorkFileAndLeavesTheDataFileWhole) {
    const int sig = GetParam().signal;
    const Bytes& old = bigFile();
    TempDir dir;
    const std::string data = dir.file("persenel.dat"), work = dir.file("temp.dat");
    writeBytes(data, old);

    PipedRun run(dir.path(), deleteAnswers);
    // Stopped once the work file holds its first records, and the signal
    // comes as it goes on.
    ASSERT_TRUE(run.waitUntil([&] { return sizeOf(work) > 0; }, "the work file's first records"));
    ASSERT_TRUE(run.stop());
    // Read while the program is stopped, so it can't create, rename or remove the file between
    // this look and the signal.
    const bool scanning = exists(work);
    ASSERT_EQ(kill(run.pid(), sig), 0);
    // The signal sent above stays pending while the program is stopped and takes effect when this
    // resumes it.
    ASSERT_EQ(kill(run.pid(), SIGCONT), 0);
    Ending end = run.waitForEnd();
    // The program has to die of the signal itself; catching it and exiting with a status would not
    // pass.
    EXPECT_FALSE(end.exited);
    EXPECT_EQ(end.signal, sig);

    EXPECT_FALSE(exists(work)) << "the work file was left behind";
    Bytes now = readBytes(data);
    if (scanning)
        EXPECT_TRUE(now == old) << "a delete ended in its scan changed the data file: " << now.size()
                                << " bytes";
    else // the rename came before the stop
        EXPECT_TRUE(now == old || isOldWithoutMatches(now, old)) << "the data file is not whole";
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalDuringDelete,
                         ::testing::Values(SignalCase{"Terminate", SIGTERM}, SignalCase{"Interrupt", SIGINT},
                                           SignalCase{"HangUp", SIGHUP}, SignalCase{"CpuTimeLimit", SIGXCPU},
                                           SignalCase{"RealTime", SIGRTMIN}),
                         [](const ::testing::TestParamInfo<SignalCase>& p) {
                             return std::string(p.param.name);
                         });

TEST(SignalDuringDelete, LeavesAnotherInstancesWorkFileAlone) {
    TempDir dir;
    const std::string data = dir.file("persenel.dat"), work = dir.file("temp.dat");
    const Bytes records =
        concat({persenel(wantedCode, "Ali", "Karimi", "modir"), persenel(8, "Sara", "", "")});
    // The same bytes as the second of the two records, so it looks like the output of a delete of
    // code 7.
    const Bytes theirs = persenel(8, "Sara", "", "");
    writeBytes(data, records);
    writeBytes(work, theirs);
    ASSERT_EQ(chmod(work.c_str(), 0600), 0);
    // The other instance's delete is live: it holds its work file's lock.
    int held = open(work.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX), 0);

    {
        PipedRun run(dir.path(), deleteAnswers);
        // Being blocked in flock shows that the program has reached the lock, so the signal lands
        // during that wait and not earlier.
        if (run.waitUntil([&] { return blockedInSyscall(run.pid(), SYS_flock); }, "the wait for that lock")) {
            EXPECT_EQ(kill(run.pid(), SIGTERM), 0);
            Ending end = run.waitForEnd();
            EXPECT_FALSE(end.exited);
            EXPECT_EQ(end.signal, SIGTERM);
        }
    }
    // The lock is let go only after `run` has been destroyed and its program is gone, so that
    // program can't obtain it and carry on with the delete.
    close(held);
    EXPECT_EQ(readBytes(work), theirs) << "another instance's work file was touched";
    EXPECT_EQ(readBytes(data), records);
}
