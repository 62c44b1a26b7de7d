// Runs personnel-data as a child: arguments, standard input, the working
// directory and optional resource limits in; standard output, standard error
// and how it ended out, each kept apart.
#pragma once

#include "support/harness.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace harness {

inline const char* dataProgramPath() { return PERSONNEL_DATA_BINARY; }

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
};

// The parts of an input, handed out as chunks of at most 64 KiB.
class InputStream {
  public:
    explicit InputStream(const std::vector<InputPart>& parts) : parts_(parts) { skipEmpty(); }
    // The next bytes to write; empty at the end.
    std::string_view pending() {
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
    void fill() {
        chunk_.clear();
        taken_ = 0;
        while (!ended() && chunk_.size() < 65536) {
            chunk_ += parts_[part_].bytes;
            ++repeat_;
            skipEmpty();
        }
    }
    const std::vector<InputPart>& parts_;
    std::size_t part_ = 0;
    std::size_t repeat_ = 0;
    std::string chunk_;
    std::size_t taken_ = 0;
};

inline DataRun runData(const std::string& dir, const std::vector<std::string>& args,
                       const DataOptions& options) {
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(dataProgramPath()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        if (options.inputFile) {
            int fd = open(options.inputFile, O_RDONLY | O_CLOEXEC);
            if (fd < 0) _exit(124);
            dup2(fd, STDIN_FILENO);
        } else {
            dup2(in[0], STDIN_FILENO);
        }
        if (options.outputFile) {
            int fd = open(options.outputFile, O_WRONLY | O_CLOEXEC);
            if (fd < 0) _exit(124);
            dup2(fd, STDOUT_FILENO);
        } else {
            dup2(out[1], STDOUT_FILENO);
        }
        dup2(err[1], STDERR_FILENO);
        if (chdir(dir.c_str()) != 0) _exit(125);
        for (auto [resource, limit] : {std::pair{RLIMIT_FSIZE, options.fileSizeLimit},
                                       std::pair{RLIMIT_AS, options.addressSpaceLimit}}) {
            if (!limit) continue;
            struct rlimit rl = {*limit, *limit};
            if (setrlimit(resource, &rl) != 0) _exit(126);
        }
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    close(err[1]);
    signal(SIGPIPE, SIG_IGN);
    int inFd = in[1];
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
        struct pollfd fds[3] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}, {inFd, POLLOUT, 0}};
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            ADD_FAILURE() << "personnel-data did not end within the time-out";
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
    for (int fd : {inFd, outFd, errFd})
        if (fd >= 0) close(fd);
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    run.ending = endingOf(wstatus);
    return run;
}

// `input` goes to standard input, which is closed once it is written;
// `fileSizeLimit` is RLIMIT_FSIZE in bytes; `outputFile`, when given, takes
// standard output in place of the pipe.
inline DataRun runData(const std::string& dir, const std::vector<std::string>& args,
                       const std::string& input = {}, std::optional<rlim_t> fileSizeLimit = {},
                       const char* outputFile = nullptr) {
    DataOptions options;
    options.input = {{input}};
    options.fileSizeLimit = fileSizeLimit;
    options.outputFile = outputFile;
    return runData(dir, args, options);
}

} // namespace harness
