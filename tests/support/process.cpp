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
#include <sys/file.h>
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

std::string describe(const Ending& e) {
    return e.exited ? "exit status " + std::to_string(e.status) : "signal " + std::to_string(e.signal);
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

namespace {

// NAME=VALUE settings: the added ones, then each of the tests' own that they
// do not replace.
std::vector<std::string> environmentWith(const std::vector<std::string>& added) {
    auto named = [](const std::string& setting) { return setting.substr(0, setting.find('=') + 1); };
    std::vector<std::string> environment = added;
    for (char** e = environ; *e; ++e) {
        std::string setting = *e;
        bool replaced = std::any_of(environment.begin(), environment.end(),
                                    [&](const std::string& a) { return named(a) == named(setting); });
        if (!replaced) environment.push_back(setting);
    }
    return environment;
}

// In the child: makes `fd`, or `file` opened with `flags`, the standard
// descriptor `target`; with neither it stays the tests' own.
void place(int target, int fd, const std::string& file, int flags) {
    if (!file.empty()) {
        fd = open(file.c_str(), flags | O_CLOEXEC);
        if (fd < 0) _exit(124);
    }
    if (fd >= 0) dup2(fd, target);
}

} // namespace

pid_t startChild(const ChildStart& start) {
    // Everything the child uses is made before the fork.
    std::vector<std::string> environment = environmentWith(start.environment);
    std::vector<char*> envp;
    for (std::string& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = start.args;
    std::string program = start.program;
    std::vector<char*> argv = {program.data()};
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    pid_t pid = fork();
    if (pid != 0) return pid;
    if (start.ownSession) setsid();
    place(STDIN_FILENO, start.in, start.inFile, O_RDONLY);
    place(STDOUT_FILENO, start.out, start.outFile, O_WRONLY);
    place(STDERR_FILENO, start.err, start.errFile, O_WRONLY);
    if (chdir(start.dir.c_str()) != 0) _exit(125);
    for (auto [resource, limit] :
         {std::pair{RLIMIT_FSIZE, start.fileSizeLimit}, std::pair{RLIMIT_AS, start.addressSpaceLimit}}) {
        if (!limit) continue;
        struct rlimit rl = {*limit, *limit};
        if (setrlimit(resource, &rl) != 0 && start.limitsRequired) _exit(126);
    }
    if (start.user) {
        // Root's own supplementary groups must not stay with the child.
        if (setgroups(start.groups.size(), start.groups.data()) != 0 || setgid(*start.user) != 0 ||
            setuid(*start.user) != 0)
            _exit(126);
    }
    for (int fd : start.closed) close(fd);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
}

pid_t startProgram(const std::string& dir, const PipeOptions& options, int in, int out) {
    ChildStart start;
    start.program = options.user ? programForAnyUser() : programPath();
    start.dir = dir;
    start.in = in;
    start.out = out;
    start.err = out;
    start.fileSizeLimit = options.fileSizeLimit;
    start.user = options.user;
    start.groups = options.groups;
    start.closed = options.closed;
    start.environment = options.environment;
    return startChild(start);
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

LockHolder::LockHolder(const std::string& path, std::chrono::seconds longest) {
    int ready[2], go[2];
    if (pipe2(ready, O_CLOEXEC) != 0) return;
    if (pipe2(go, O_CLOEXEC) != 0) {
        close(ready[0]);
        close(ready[1]);
        return;
    }
    pid_ = fork();
    if (pid_ == 0) {
        // Only calls that are safe in the child of a process with threads.
        // Every other descriptor is closed, another holder's pipe among
        // them, which would keep that holder from letting go.
        int low = std::min(ready[1], go[0]), high = std::max(ready[1], go[0]);
        close_range(3, static_cast<unsigned>(low) - 1, 0);
        close_range(static_cast<unsigned>(low) + 1, static_cast<unsigned>(high) - 1, 0);
        close_range(static_cast<unsigned>(high) + 1, ~0U, 0);
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        char answer = fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0 ? 'y' : 'n';
        (void)!write(ready[1], &answer, 1);
        alarm(static_cast<unsigned>(longest.count()));
        (void)!read(go[0], &answer, 1); // the end of the pipe, or the alarm
        _exit(0);
    }
    close(ready[1]);
    close(go[0]);
    go_ = go[1];
    char answer = 'n';
    held_ = pid_ > 0 && read(ready[0], &answer, 1) == 1 && answer == 'y';
    close(ready[0]);
}

LockHolder::~LockHolder() { letGo(); }

void LockHolder::letGo() {
    if (go_ >= 0) close(go_);
    go_ = -1;
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
    pid_ = -1;
    held_ = false;
}

} // namespace harness
