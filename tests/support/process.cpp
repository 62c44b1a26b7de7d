#include "support/process.h"
#include "support/files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace harness {

namespace fs = std::filesystem;

const char* programPath() { return PERSONNEL_BINARY; }

Ending endingOf(int wstatus) {
    Ending e;
    if (WIFEXITED(wstatus)) {
        e.exited = true;
        e.status = WEXITSTATUS(wstatus);
    } else if (WIFSIGNALED(wstatus)) {
        e.signal = WTERMSIG(wstatus);
    }
    return e;
}

// The file holds "running", or the number of the call the process sleeps in
// followed by its arguments (-1 when it sleeps outside a call).
bool blockedInSyscall(pid_t pid, long number, IfUnreadable ifUnreadable) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
    std::string first;
    if (!(in >> first)) return ifUnreadable == IfUnreadable::Blocked;
    long now = -1;
    auto [end, error] = std::from_chars(first.data(), first.data() + first.size(), now);
    return error == std::errc() && now == number;
}

const char* programForAnyUser() {
    static const std::string copy = [] {
        static TempDir home; // removed when the tests end
        std::string path = home.file("personnel");
        fs::copy_file(programPath(), path, fs::copy_options::overwrite_existing);
        chmod(home.path().c_str(), 0755);
        chmod(path.c_str(), 0755);
        return path;
    }();
    return copy.c_str();
}

pid_t startProgram(const std::string& dir, const PipeOptions& options, int in, int out) {
    const char* program = options.user ? programForAnyUser() : programPath();
    // The added settings replace those of the same name.
    auto named = [](const std::string& setting) { return setting.substr(0, setting.find('=') + 1); };
    std::vector<std::string> environment = options.environment;
    for (char** e = environ; *e; ++e) {
        std::string setting = *e;
        bool replaced = std::any_of(environment.begin(), environment.end(),
                                    [&](const std::string& added) { return named(added) == named(setting); });
        if (!replaced) environment.push_back(setting);
    }
    std::vector<char*> envp;
    for (std::string& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = fork();
    if (pid != 0) return pid;
    setsid();
    dup2(in, STDIN_FILENO);
    dup2(out, STDOUT_FILENO);
    dup2(out, STDERR_FILENO);
    if (chdir(dir.c_str()) != 0) _exit(125);
    if (options.fileSizeLimit) {
        struct rlimit rl = {*options.fileSizeLimit, *options.fileSizeLimit};
        setrlimit(RLIMIT_FSIZE, &rl);
    }
    if (options.user) {
        // Root's own supplementary groups must not stay with the child.
        if (setgroups(options.groups.size(), options.groups.data()) != 0 || setgid(*options.user) != 0 ||
            setuid(*options.user) != 0)
            _exit(126);
    }
    for (int fd : options.closed) close(fd);
    execve(program, std::array<char*, 2>{const_cast<char*>(program), nullptr}.data(), envp.data());
    _exit(127);
}

Child startOnPipes(const std::string& dir, const PipeOptions& options) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    // A program that stops reading must not end the test with SIGPIPE.
    signal(SIGPIPE, SIG_IGN);
    Child child;
    child.pid = startProgram(dir, options, in[0], out[1]);
    close(in[0]);
    close(out[1]);
    child.in = in[1];
    child.out = out[0];
    return child;
}

PipeRun runPiped(const std::string& dir, const std::string& input, const PipeOptions& options) {
    Child child = startOnPipes(dir, options);
    pid_t pid = child.pid;

    PipeRun result;
    std::size_t sent = 0;
    int inFd = child.in;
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
        int r = poll(fds, inFd >= 0 ? 2 : 1, left);
        if (r < 0 && errno == EINTR) continue;
        if (fds[0].revents & (POLLIN | POLLHUP)) {
            char buf[65536];
            ssize_t n = read(child.out, buf, sizeof buf);
            if (n <= 0) break;
            result.output.append(buf, static_cast<std::size_t>(n));
        }
        if (inFd >= 0 && (fds[1].revents & (POLLOUT | POLLERR | POLLHUP))) {
            ssize_t n = write(inFd, input.data() + sent, input.size() - sent);
            if (n > 0) sent += static_cast<std::size_t>(n);
            if (n < 0 || sent == input.size()) {
                close(inFd);
                inFd = -1;
            }
        }
    }
    if (inFd >= 0) close(inFd);
    close(child.out);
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
    fcntl(out_, F_SETFL, O_NONBLOCK);
}

Session::~Session() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (in_ >= 0) close(in_);
    if (out_ >= 0) close(out_);
}

void Session::send(const std::string& text) {
    if (in_ < 0 || write(in_, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        ADD_FAILURE() << "could not send " << text;
}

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
        output.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EAGAIN) {
        close(fd);
        fd = -1;
    }
}

bool Session::waitFor(const std::string& text, std::size_t nth) {
    auto deadline = std::chrono::steady_clock::now() + timeout_;
    auto count = [&] {
        std::size_t n = 0;
        for (auto at = output_.find(text); at != std::string::npos; at = output_.find(text, at + 1)) ++n;
        return n;
    };
    while (std::chrono::steady_clock::now() < deadline) {
        if (count() >= nth) return true;
        collect(10);
    }
    ADD_FAILURE() << "the output never showed \"" << text << "\" #" << nth << "; it holds:\n" << output_;
    return false;
}

bool Session::waitStopped() {
    auto deadline = std::chrono::steady_clock::now() + timeout_;
    while (std::chrono::steady_clock::now() < deadline) {
        int wstatus = 0;
        pid_t r = waitpid(pid_, &wstatus, WUNTRACED | WNOHANG);
        if (r == pid_ && WIFSTOPPED(wstatus)) return true;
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

} // namespace harness
