/*
 * Runs children on pipes and hands back what they wrote together with how they ended. runPiped and
 * runApart do a whole run in one call: a poll loop feeds the input and drains the output under one
 * deadline, past which the child is killed. A Session spreads a run over several calls: it keeps
 * the process id, the pipe ends and the output so far, and its waits check their condition in
 * short steps while collecting output. InputStream makes runApart's input chunk by chunk.
 * Throughout, -1 marks a descriptor that is closed or a child that is already reaped.
 */
#include "support/process.h"
#include "support/texts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdexcept>
#include <string_view>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace harness {

PipeRun runPiped(const std::string& dir, const std::string& input, const PipeOptions& options) {
    Child child = startOnPipes(dir, options);
    pid_t pid = child.pid;

    PipeRun result;
    std::size_t sent = 0;
    int inFd = child.in;
    // With nothing to send, the pipe is closed at once so that the program's first read finds the
    // end of its input.
    if (input.empty()) {
        close(inFd);
        inFd = -1;
    }
    auto deadline = std::chrono::steady_clock::now() + options.timeout;
    bool timedOut = false;
    for (;;) {
        struct pollfd fds[2] = {{child.out, POLLIN, 0}, {inFd, POLLOUT, 0}};
        int left = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                .count());
        if (left <= 0) {
            timedOut = true;
            break;
        }
        // Once the input is closed, only the output entry is polled; the input entry keeps its
        // zero revents.
        int r = poll(fds, inFd >= 0 ? 2 : 1, left);
        if (r < 0 && errno == EINTR) continue;
        // POLLHUP counts as readable: bytes may still lie in the pipe after the last writer has
        // gone, and read gives 0 only behind them.
        if (fds[0].revents & (POLLIN | POLLHUP)) {
            char buf[65536];
            ssize_t n = read(child.out, buf, sizeof buf);
            if (n <= 0) break;
            result.output.append(buf, static_cast<std::size_t>(n));
        }
        if (inFd >= 0 && (fds[1].revents & (POLLOUT | POLLERR | POLLHUP))) {
            ssize_t n = write(inFd, input.data() + sent, input.size() - sent);
            if (n > 0) sent += static_cast<std::size_t>(n);
            // A failed write, such as EPIPE from a program that no longer reads, ends the input
            // but not the run: its output is still collected.
            if (n < 0 || sent == input.size()) {
                close(inFd);
                inFd = -1;
            }
        }
    }
    if (inFd >= 0) close(inFd);
    close(child.out);
    // The kill comes before waitpid, which would otherwise wait without limit for a program that
    // is still running.
    if (timedOut) kill(pid, SIGKILL);
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    result.ending = endingOf(wstatus);
    if (timedOut) ADD_FAILURE() << "the program did not end within the time-out";
    return result;
}

Session::Session(const std::string& dir, const PipeOptions& options) : timeout_(options.timeout) {
    Child child = startOnPipes(dir, options);
    pid_ = child.pid;
    in_ = child.in;
    out_ = child.out;
    // Non-blocking, so that readOutput can tell an empty pipe (EAGAIN) from one at its end.
    fcntl(out_, F_SETFL, O_NONBLOCK);
}

// After finish, or a waitStopped that saw the program end, pid_ is -1 and nothing is killed here.
// SIGKILL also ends a program that is still stopped.
Session::~Session() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (in_ >= 0) close(in_);
    if (out_ >= 0) close(out_);
}

// A partial write fails the test just as an error does. SIGPIPE is ignored since startOnPipes, so
// a program that is gone shows up as a failed write.
void Session::send(const std::string& text) {
    if (in_ < 0 || write(in_, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        ADD_FAILURE() << "could not send " << text;
}

// One step of a wait. With the output closed it sleeps instead, so that the loops calling it do
// not spin.
void Session::collect(int milliseconds) {
    if (out_ < 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
        return;
    }
    struct pollfd p = {out_, POLLIN, 0};
    if (poll(&p, 1, milliseconds) <= 0) return;
    readOutput(out_, output_);
}

void readOutput(int& fd, std::string& output) {
    char buf[65536];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
        // EAGAIN alone leaves the descriptor open, as the program may yet write more.
        output.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EAGAIN) {
        close(fd);
        fd = -1;
    }
}

// Counts over the whole output since the start, not from the last wait: a question shown before
// needs `nth` 2 to wait for its second showing.
bool Session::waitFor(const std::string& text, std::size_t nth) {
    auto deadline = std::chrono::steady_clock::now() + timeout_;
    while (std::chrono::steady_clock::now() < deadline) {
        if (occurrences(output_, text) >= nth) return true;
        collect(10);
    }
    ADD_FAILURE() << "the output never showed \"" << text << "\" #" << nth << "; it holds:\n" << output_;
    return false;
}

bool Session::waitStopped() {
    auto deadline = std::chrono::steady_clock::now() + timeout_;
    while (std::chrono::steady_clock::now() < deadline) {
        int wstatus = 0;
        // WUNTRACED makes waitpid report a stop as well as an end; WNOHANG leaves time to collect
        // output in between.
        pid_t r = waitpid(pid_, &wstatus, WUNTRACED | WNOHANG);
        if (r == pid_ && WIFSTOPPED(wstatus)) return true;
        // This waitpid has reaped the program, so its number is forgotten before anything can
        // signal it again.
        if (r == pid_) {
            pid_ = -1;
            ADD_FAILURE() << "the program ended instead of stopping";
            return false;
        }
        collect(5);
    }
    ADD_FAILURE() << "the program did not stop";
    return false;
}

// A /proc entry that cannot be read counts as running here. Output written just before the program
// blocked may still be in the pipe when this returns true.
bool Session::waitBlockedIn(long syscallNumber) {
    auto deadline = std::chrono::steady_clock::now() + timeout_;
    while (std::chrono::steady_clock::now() < deadline) {
        if (blockedInSyscall(pid_, syscallNumber)) return true;
        collect(5);
    }
    ADD_FAILURE() << "the program never blocked in system call " << syscallNumber << "; output:\n" << output_;
    return false;
}

void Session::resume() { kill(pid_, SIGCONT); }

Ending Session::finish() {
    if (in_ >= 0) close(in_);
    in_ = -1;
    // The end of the output stands for the end of the program, so the wait also lasts while a
    // child of the program holds the pipe open.
    auto deadline = std::chrono::steady_clock::now() + timeout_;
    while (out_ >= 0 && std::chrono::steady_clock::now() < deadline) collect(20);
    if (out_ >= 0) {
        ADD_FAILURE() << "the program did not end; output:\n" << output_;
        kill(pid_, SIGKILL);
    }
    int wstatus = 0;
    waitpid(pid_, &wstatus, 0);
    pid_ = -1;
    return endingOf(wstatus);
}

namespace {

// The parts of an input, handed out as chunks of at most 64 KiB.
class InputStream {
  public:
    // Keeps a reference, so the parts must outlive the stream. skipEmpty runs here and after each
    // step of fill, so part_ is either at the end or at a part with bytes and repeats left.
    explicit InputStream(const std::vector<InputPart>& parts) : parts_(parts) { skipEmpty(); }
    // The next bytes to write; empty at the end.
    std::string_view pending() {
        // The view points into chunk_ and holds only until the next fill. Consuming more than its
        // length would put taken_ past the chunk.
        if (chunk_.size() == taken_) fill();
        return std::string_view(chunk_).substr(taken_);
    }
    void consume(std::size_t n) { taken_ += n; }
    bool done() { return pending().empty(); }

  private:
    bool ended() const { return part_ == parts_.size(); }
    void skipEmpty() {
        while (part_ < parts_.size() && (parts_[part_].bytes.empty() || repeat_ == parts_[part_].times)) {
            ++part_;
            repeat_ = 0;
        }
    }
    // A part repeated many times goes into a chunk as many times as fit at
    // once, so that even a part of one byte costs a few calls a chunk.
    void fill() {
        chunk_.clear();
        taken_ = 0;
        while (!ended() && chunk_.size() < chunkSize) {
            const std::string& bytes = parts_[part_].bytes;
            // Rounded up by one copy, so that a part longer than the room left still moves on. One
            // byte 200000 times gives min(200000, 65536 / 1 + 1) = 65537 copies in the first
            // chunk. The division relies on skipEmpty having passed empty parts.
            std::size_t copies =
                std::min(parts_[part_].times - repeat_, (chunkSize - chunk_.size()) / bytes.size() + 1);
            std::size_t from = chunk_.size();
            chunk_ += bytes;
            // Doubles what is already there: 5 copies grow as 1, 2, 4, 5, which takes three
            // appends.
            for (std::size_t done = 1; done < copies;) {
                std::size_t more = std::min(done, copies - done);
                chunk_.append(chunk_, from, more * bytes.size());
                done += more;
            }
            repeat_ += copies;
            skipEmpty();
        }
    }
    static constexpr std::size_t chunkSize = 65536;
    const std::vector<InputPart>& parts_;
    std::size_t part_ = 0;
    std::size_t repeat_ = 0;
    std::string chunk_;
    std::size_t taken_ = 0;
};

} // namespace

DataRun runApart(const std::string& program, const std::string& dir, const std::vector<std::string>& args,
                 const DataOptions& options) {
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    ChildStart start;
    start.program = program;
    start.args = args;
    start.dir = dir;
    start.ownSession = false;
    start.in = in[0];
    start.out = out[1];
    start.err = err[1];
    if (options.inputFile) start.inFile = options.inputFile;
    if (options.outputFile) start.outFile = options.outputFile;
    start.fileSizeLimit = options.fileSizeLimit;
    start.addressSpaceLimit = options.addressSpaceLimit;
    start.limitsRequired = true;
    start.user = options.user;
    pid_t pid = startChild(start);
    // The parent's copies of the child's ends must go, or the output pipes would never reach their
    // end.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    // Set after the fork, because an ignored signal stays ignored across exec.
    signal(SIGPIPE, SIG_IGN);
    int inFd = in[1];
    // A write then takes only what fits, and the loop goes back to draining the output. The flag
    // is on the write end alone; the child's end still blocks.
    fcntl(inFd, F_SETFL, O_NONBLOCK);
    InputStream input(options.input);
    if (input.done()) {
        close(inFd);
        inFd = -1;
    }
    DataRun run;
    int outFd = out[0], errFd = err[0];
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (outFd >= 0 || errFd >= 0) {
        // poll skips entries with a negative descriptor and leaves their revents at 0, so closed
        // ones can stay in the array.
        struct pollfd fds[3] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}, {inFd, POLLOUT, 0}};
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            // Without a slash rfind gives npos, and npos + 1 is 0: the whole name is shown.
            ADD_FAILURE() << program.substr(program.rfind('/') + 1) << " did not end within the time-out";
            kill(pid, SIGKILL);
            break;
        }
        if (poll(fds, 3, static_cast<int>(left.count())) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            int& fd = i == 0 ? outFd : errFd;
            if (fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[65536];
            ssize_t n = read(fd, buf, sizeof buf);
            if (n > 0) {
                (i == 0 ? run.out : run.err).append(buf, static_cast<std::size_t>(n));
            } else {
                close(fd);
                fd = -1;
            }
        }
        if (inFd >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
            std::string_view next = input.pending();
            ssize_t n = write(inFd, next.data(), next.size());
            if (n > 0) input.consume(static_cast<std::size_t>(n));
            if ((n < 0 && errno != EAGAIN) || input.done()) {
                close(inFd);
                inFd = -1;
            }
        }
    }
    // Closed before the wait, so that a child still reading its input finds the end of it.
    for (int fd : {inFd, outFd, errFd})
        if (fd >= 0) close(fd);
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    run.ending = endingOf(wstatus);
    return run;
}

} // namespace harness
