/*
 * Builds record images and runs the program under test, either on pipes or in a tmux terminal.
 * startProgram forks the child and startOnPipes gives it two pipes; on these runPiped sends one
 * fixed input and collects the output to its end, while Session lets a test send, wait, stop and
 * resume step by step. Tmux types into a pane and decides from the terminal's mode and /proc when
 * the program is ready for a line or a key. The waits are bounded, and one that runs out adds a
 * test failure and returns instead of throwing.
 */
#include "support/harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <ostream>
#include <poll.h>
#include <signal.h>
#include <sstream>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace harness {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const char* programPath() { return PERSONNEL_BINARY; }

TempDir::TempDir() {
    char pattern[] = "/tmp/personnel-test-XXXXXX";
    // mkdtemp replaces the X's in place, so the pattern must be a writable array. It makes the
    // directory with mode 0700, which is why the mode is widened below.
    const char* made = mkdtemp(pattern);
    if (!made) throw std::runtime_error("mkdtemp failed");
    path_ = made;
    // Open to every user, so that a child that dropped its privileges can
    // still be placed in it by the tests that need one.
    chmod(path_.c_str(), 0777);
}

TempDir::~TempDir() {
    std::error_code ignored;
    // Directories made read-only by a test must be writable to be removed.
    for (auto it = fs::recursive_directory_iterator(path_, ignored); it != fs::recursive_directory_iterator();
         it.increment(ignored)) {
        if (it->is_directory(ignored) && !it->is_symlink(ignored))
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
    // The iterator above gives only what lies below path_, so the directory itself needs its own
    // call. The error_code forms keep a failure from throwing out of the destructor.
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(path_, ignored);
}

// Turns a waitpid status into an Ending: exit(3) gives exited with status 3, a death by SIGKILL
// gives signal 9. A status that is neither leaves the Ending as it was made.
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

// The first field of /proc/<pid>/syscall is the number of the call the process sleeps in. A
// process that is running shows a word there instead, which does not parse as a number, so the
// answer is false, as it is when the file cannot be read.
bool blockedInSyscall(pid_t pid, long number) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
    long now = -1;
    return static_cast<bool>(in >> now) && now == number;
}

// lstat does not follow links, so a symbolic link counts as existing even when its target is gone.
bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// The whole file in one read(2) of the size fstat gives; a last read that
// finds the end confirms it. A file that gives more than its size said (one
// that grows, or one of /proc) is read on to its end.
Bytes readBytes(const std::string& path) {
    Bytes bytes;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return bytes;
    struct stat st;
    std::size_t size = fstat(fd, &st) == 0 && st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : 0;
    // The extra byte leaves room for the read that finds the end: a 72-byte file gets a 73-byte
    // buffer, the first read takes 72 bytes and the next returns 0 without the buffer having to
    // grow.
    bytes.resize(size + 1);
    std::size_t got = 0;
    for (;;) {
        if (got == bytes.size()) bytes.resize(2 * bytes.size() + 65536);
        ssize_t n = read(fd, bytes.data() + got, bytes.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    bytes.resize(got);
    close(fd);
    return bytes;
}

void writeBytes(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

std::string text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Writes the text and its zero byte, and leaves what follows untouched. The caller must make sure
// that offset + value.size() + 1 does not pass the end of the record.
void putText(Bytes& record, std::size_t offset, const std::string& value) {
    std::memcpy(record.data() + offset, value.data(), value.size());
    record[offset + value.size()] = 0;
}

// Lowest byte first: 1000 is 0x3E8 and is stored as E8 03 00 00. The cast to unsigned keeps the
// shifts free of sign extension.
void putInt(Bytes& record, std::size_t offset, std::int32_t value) {
    auto u = static_cast<std::uint32_t>(value);
    for (int i = 0; i < 4; ++i)
        record[offset + static_cast<std::size_t>(i)] = static_cast<unsigned char>(u >> (8 * i));
}

void putPersenel(Bytes& r, std::int32_t code, const std::string& name, const std::string& family,
                 const std::string& semat) {
    putInt(r, 0, code);
    putText(r, 4, name);
    putText(r, 24, family);
    putText(r, 49, semat);
}

void putHoghughi(Bytes& r, std::int32_t code, std::int32_t paie, std::int32_t ezafeh, std::int32_t padash,
                 const std::string& name) {
    putInt(r, 0, code);
    putInt(r, 4, paie);
    putInt(r, 8, ezafeh);
    putInt(r, 12, padash);
    putText(r, 16, name);
}

void putVamp(Bytes& r, std::int32_t code, const std::string& name, const std::string& family,
             std::int32_t mablagh) {
    putInt(r, 0, code);
    putText(r, 4, name);
    putText(r, 24, family);
    putInt(r, 52, mablagh);
}

Bytes persenel(std::int32_t code, const std::string& name, const std::string& family,
               const std::string& semat) {
    Bytes r(72, 0);
    putPersenel(r, code, name, family, semat);
    return r;
}

Bytes hoghughi(std::int32_t code, std::int32_t paie, std::int32_t ezafeh, std::int32_t padash,
               const std::string& name) {
    Bytes r(36, 0);
    putHoghughi(r, code, paie, ezafeh, padash, name);
    return r;
}

Bytes vamp(std::int32_t code, const std::string& name, const std::string& family, std::int32_t mablagh) {
    Bytes r(56, 0);
    putVamp(r, code, name, family, mablagh);
    return r;
}

// Looks a field up by its name. An unknown name throws, so a misspelt one stops the test instead
// of picking a wrong offset. The reference points into this object and lives as long as it does.
const RecordField& RecordKindInfo::field(const std::string& fieldName) const {
    for (const RecordField& f : fields)
        if (fieldName == f.name) return f;
    throw std::invalid_argument(name + " has no field " + fieldName);
}

const std::vector<RecordKindInfo>& recordKinds() {
    // Built once, on the first call, and kept to the end of the run, so references into it stay
    // valid. The order matters: persenelKind, hoghughiKind and vampKind pick their entries by
    // index.
    static const std::vector<RecordKindInfo> kinds = {
        {"Persenel",
         "1",
         "persenel.dat",
         72,
         {{"code", 0, 4, false}, {"name", 4, 20, true}, {"family", 24, 25, true}, {"semat", 49, 23, true}},
         4,
         [](Bytes& r, const RecordValues& v) { putPersenel(r, v.code, v.name, v.family, v.semat); },
         [](const RecordValues& v) { return persenel(v.code, v.name, v.family, v.semat); },
         [](std::int32_t code) { return persenel(code, "Ali", "Karimi", "modir"); },
         {"Enter Code=  ", "Enter Fmily=  ", "Enter semat=  ", "Enter Name=  "},
         [](const RecordValues& v) {
             // Follows the prompts listed just above, which ask for the name last although the
             // record holds it second. The list further down follows the labels instead, so the
             // two must not be exchanged.
             return std::vector<std::string>{std::to_string(v.code), v.family, v.semat, v.name};
         },
         {"code:", "name:", "family= ", "semat= "},
         [](const RecordValues& v) {
             return std::vector<std::string>{std::to_string(v.code), v.name, v.family, v.semat};
         }},
        {"Hoghughi",
         "2",
         "hoghughi.dat",
         36,
         {{"code", 0, 4, false},
          {"paie", 4, 4, false},
          {"ezafeh", 8, 4, false},
          {"padash", 12, 4, false},
          {"name", 16, 20, true}},
         16,
         [](Bytes& r, const RecordValues& v) { putHoghughi(r, v.code, v.paie, v.ezafeh, v.padash, v.name); },
         [](const RecordValues& v) { return hoghughi(v.code, v.paie, v.ezafeh, v.padash, v.name); },
         [](std::int32_t code) { return hoghughi(code, 1000, 200, 30, "Ali"); },
         {"Enter Code=  ", "Enter hoghugh paie=  ", "Enter padash=  ", "Enter ezafeh kari=  ",
          "Enter name=  "},
         [](const RecordValues& v) {
             // The prompts ask for padash before ezafeh, while the record holds ezafeh at 8 and
             // padash at 12. Answers given in record order would land in each other's fields.
             return std::vector<std::string>{std::to_string(v.code), std::to_string(v.paie),
                                             std::to_string(v.padash), std::to_string(v.ezafeh), v.name};
         },
         {"code:", "hoghugh paie= ", "ezafeh kar= ", "padash= ", "name:"},
         [](const RecordValues& v) {
             return std::vector<std::string>{std::to_string(v.code), std::to_string(v.paie),
                                             std::to_string(v.ezafeh), std::to_string(v.padash), v.name};
         }},
        {"Vamp",
         "3",
         "vamp.dat",
         56,
         {{"code", 0, 4, false}, {"name", 4, 20, true}, {"family", 24, 28, true}, {"mablagh", 52, 4, false}},
         4,
         [](Bytes& r, const RecordValues& v) { putVamp(r, v.code, v.name, v.family, v.mablagh); },
         [](const RecordValues& v) { return vamp(v.code, v.name, v.family, v.mablagh); },
         [](std::int32_t code) { return vamp(code, "Ali", "Karimi", 5000); },
         {"Enter Code=  ", "Enter Name=  ", "Enter Fmily=  ", "Enter mablagh vam=  "},
         [](const RecordValues& v) {
             // Here prompts, labels and record share one order, so both lists of this kind are
             // alike.
             return std::vector<std::string>{std::to_string(v.code), v.name, v.family,
                                             std::to_string(v.mablagh)};
         },
         {"code:", "name:", "family= ", "mablagh vam= "},
         [](const RecordValues& v) {
             return std::vector<std::string>{std::to_string(v.code), v.name, v.family,
                                             std::to_string(v.mablagh)};
         }},
    };
    return kinds;
}

const RecordKindInfo& persenelKind() { return recordKinds()[0]; }
const RecordKindInfo& hoghughiKind() { return recordKinds()[1]; }
const RecordKindInfo& vampKind() { return recordKinds()[2]; }

const RecordKindInfo& kindOfFile(const std::string& file) {
    for (const RecordKindInfo& kind : recordKinds())
        if (kind.file == file) return kind;
    throw std::invalid_argument("no record kind is kept in " + file);
}

// GoogleTest finds this by its name and the argument's namespace, and prints a kind by its name in
// test messages rather than as raw bytes.
void PrintTo(const RecordKindInfo& kind, std::ostream* os) { *os << kind.name; }

// Ends each answer with a newline, the last one too, so that a program reading by line gets it
// complete: 7 and Ali become "7\nAli\n".
std::string answerLines(const std::vector<std::string>& answers) {
    std::string all;
    for (const std::string& a : answers) all += a + "\n";
    return all;
}

// Puts one sample record per code back to back, in the order given. Codes 1 and 2 of the Hoghughi
// kind give 72 bytes, with the second record at offset 36.
Bytes samples(const RecordKindInfo& kind, std::initializer_list<std::int32_t> codes) {
    Bytes all;
    for (std::int32_t code : codes) {
        Bytes r = kind.sample(code);
        all.insert(all.end(), r.begin(), r.end());
    }
    return all;
}

namespace {

// Nothing can be escaped inside single quotes, so a quote closes the string, adds an escaped quote
// and opens it again: a'b becomes 'a'\''b'.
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

} // namespace

// Another user may have no way into the directory the program was built in, so a copy is put under
// /tmp. It is made on the first call only, and later calls return the same path.
const char* programForAnyUser() {
    static const std::string copy = [] {
        static TempDir home; // removed when the tests end
        std::string path = home.file("personnel");
        fs::copy_file(programPath(), path, fs::copy_options::overwrite_existing);
        // TempDir leaves its directory open for writing to all. With 0755 other users can still
        // enter it and run the copy, but not replace it.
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
        // An added LANG=C has the name "LANG=" and so keeps an inherited LANG out of the list. A
        // setting without '=' gets an empty name, because npos + 1 wraps to 0.
        bool replaced = std::any_of(environment.begin(), environment.end(),
                                    [&](const std::string& added) { return named(added) == named(setting); });
        if (!replaced) environment.push_back(setting);
    }
    std::vector<char*> envp;
    // These pointers lead into the strings of environment, so nothing may be added to it from here
    // on: a vector that grows can move its strings.
    for (std::string& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    // The program path and the environment are made ready before the fork. If another thread held
    // the allocator's lock at that moment, an allocation in the child could wait for ever.
    pid_t pid = fork();
    if (pid != 0) return pid;
    // A session of its own leaves the child without a controlling terminal, so it cannot reach the
    // terminal the tests run in, nor get a Ctrl-C typed there.
    setsid();
    // The pipe ends are close-on-exec, but the copies dup2 makes are not, so the program keeps
    // just 0, 1 and 2 of them. Standard output and standard error share one pipe and arrive in the
    // order written.
    dup2(in, STDIN_FILENO);
    dup2(out, STDOUT_FILENO);
    dup2(out, STDERR_FILENO);
    // The codes tell the set-up steps apart: 125 for the directory, 126 for the change of user,
    // 127 for the exec. _exit skips the static destructors, which would otherwise remove the
    // parent's temporary directories from within the child.
    if (chdir(dir.c_str()) != 0) _exit(125);
    if (options.fileSizeLimit) {
        // Soft and hard limit are set alike, so an unprivileged program cannot raise the soft one
        // again.
        struct rlimit rl = {*options.fileSizeLimit, *options.fileSizeLimit};
        setrlimit(RLIMIT_FSIZE, &rl);
    }
    // The order counts: groups first, then the group id, and the user id last, because once setuid
    // has given up root the other two calls are no longer permitted.
    if (options.user) {
        // Root's own supplementary groups must not stay with the child.
        if (setgroups(options.groups.size(), options.groups.data()) != 0 || setgid(*options.user) != 0 ||
            setuid(*options.user) != 0)
            _exit(126);
    }
    // Comes after the dup2 calls, which would open 0, 1 or 2 again. With one of these in the list
    // the program starts without that stream.
    for (int fd : options.closed) close(fd);
    execve(program, std::array<char*, 2>{const_cast<char*>(program), nullptr}.data(), envp.data());
    _exit(127);
}

Child startOnPipes(const std::string& dir, const PipeOptions& options) {
    int in[2], out[2];
    // Close-on-exec keeps these ends out of other children started meanwhile. A stray copy of
    // in[1] would keep this child from ever seeing the end of its input.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    // A program that stops reading must not end the test with SIGPIPE.
    signal(SIGPIPE, SIG_IGN);
    Child child;
    child.pid = startProgram(dir, options, in[0], out[1]);
    // The parent must let go of the child's ends: while it held out[1] itself, reading the output
    // would never reach an end.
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
    // With nothing to send, the pipe is closed at once, so the program's first read finds the end
    // of input.
    if (input.empty()) {
        close(inFd);
        inFd = -1;
    }
    auto deadline = std::chrono::steady_clock::now() + options.timeout;
    bool timedOut = false;
    for (;;) {
        struct pollfd fds[2] = {{child.out, POLLIN, 0}, {inFd, POLLOUT, 0}};
        // Worked out afresh on each turn from one fixed deadline, so neither a steady flow of
        // output nor an interrupted poll stretches the time-out.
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
            // A hang-up can come with output still in the pipe, so reading goes on until read
            // returns 0. That happens once the last holder of the write end has closed it.
            if (n <= 0) break;
            result.output.append(buf, static_cast<std::size_t>(n));
        }
        if (inFd >= 0 && (fds[1].revents & (POLLOUT | POLLERR | POLLHUP))) {
            ssize_t n = write(inFd, input.data() + sent, input.size() - sent);
            if (n > 0) sent += static_cast<std::size_t>(n);
            // A failed write, such as EPIPE after the program closed its input, only ends the
            // sending; the output is still collected to its end.
            if (n < 0 || sent == input.size()) {
                close(inFd);
                inFd = -1;
            }
        }
    }
    if (inFd >= 0) close(inFd);
    close(child.out);
    // The kill must come before waitpid, which would otherwise wait for a program that does not
    // end. The output gathered so far is still returned.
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
    // Lets readOutput return with EAGAIN instead of blocking. The flag belongs to this end of the
    // pipe, so the program's own writes are not affected.
    fcntl(out_, F_SETFL, O_NONBLOCK);
}

Session::~Session() {
    // waitStopped and finish set pid_ to -1 once the child has been reaped. Without this test,
    // kill(-1, SIGKILL) would reach each process the user may signal.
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
    // With the output closed there is nothing to poll, so the time is slept instead; the loops
    // that call this would otherwise spin until their deadline.
    if (out_ < 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
        return;
    }
    struct pollfd p = {out_, POLLIN, 0};
    if (poll(&p, 1, milliseconds) <= 0) return;
    readOutput(out_, output_);
}

// Makes one read and appends what it gives. EAGAIN means that nothing is there yet; the end or
// another error closes the descriptor and sets the caller's variable to -1, which is how finish
// learns that the output is over.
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

// Counts matches in the whole output since the start, not since the last call, so a prompt shown a
// second time needs nth = 2. Overlapping matches count: "aa" occurs twice in "aaa".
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
        // WNOHANG lets the loop go on draining the output, so the program cannot hang on a full
        // pipe before it stops. waitpid reports a stop once, so a later call waits for a new one.
        pid_t r = waitpid(pid_, &wstatus, WUNTRACED | WNOHANG);
        if (r == pid_ && WIFSTOPPED(wstatus)) return true;
        if (r == pid_) {
            // This waitpid has already reaped the child, and its process id may be given to
            // another process, so it must not be signalled again.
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
    std::string path = "/proc/" + std::to_string(pid_) + "/syscall";
    while (std::chrono::steady_clock::now() < deadline) {
        std::ifstream in(path);
        long number = -1;
        if (in >> number && number == syscallNumber) return true;
        collect(5);
    }
    ADD_FAILURE() << "the program never blocked in system call " << syscallNumber << "; output:\n" << output_;
    return false;
}

void Session::resume() { kill(pid_, SIGCONT); }

// Closing the input tells the program that no more comes; the end of its output is then taken as
// its end. After the deadline it is killed, so that waitpid returns in either case.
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

// Cuts the output at each clear sequence, which belongs to no part. The first part is what came
// before the first clear and may be empty; n sequences give n + 1 parts.
std::vector<std::string> splitScreens(const std::string& output) {
    std::vector<std::string> parts;
    std::size_t from = 0;
    for (std::size_t at = output.find(clearSequence); at != std::string::npos;
         at = output.find(clearSequence, from)) {
        parts.push_back(output.substr(from, at - from));
        from = at + clearSequence.size();
    }
    parts.push_back(output.substr(from));
    return parts;
}

// ---- tmux ----------------------------------------------------------------------

namespace {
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
    // Process id and counter together give each object a tmux server of its own, so that
    // kill-server in the destructor ends no other test's terminal.
    socket_ = "personnel-test-" + std::to_string(getpid()) + "-" + std::to_string(sessionCounter++);
    statusFile_ = dir + "/.status";
    std::string program = command.empty() ? shellQuote(programPath()) : command;
    // The status file appears when the program has ended and is what ended() looks for. The sleep
    // keeps the pane alive afterwards, so the last screen can still be read. A given command goes
    // in as shell text, unquoted.
    std::string script = "cd " + shellQuote(dir) + " && " + program + "; echo $? > " +
                         shellQuote(statusFile_) + "; exec sleep 600";
    run("-f /dev/null new-session -d -x " + std::to_string(width) + " -y " + std::to_string(height) + " " +
        shellQuote(script));
    run("set-option -g status off");
    ttyPath_ = run("display -p '#{pane_tty}'");
    while (!ttyPath_.empty() && ttyPath_.back() == '\n') ttyPath_.pop_back();
    // Opened to read the terminal's mode. O_NOCTTY keeps the pane's terminal from becoming the
    // controlling terminal of the tests.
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

// tmux counts from 0 and the result from 1, column first: "0,4" becomes {1, 5}. A reply that
// cannot be parsed gives {1, 1}.
std::pair<int, int> Tmux::cursor() {
    std::string s = run("display -p '#{cursor_x},#{cursor_y}'");
    int x = 0, y = 0;
    std::sscanf(s.c_str(), "%d,%d", &x, &y);
    return {x + 1, y + 1};
}

// With -l tmux takes the text as it stands, so "Enter" is typed as five letters, whereas key sends
// the key of that name. The -- allows text that begins with a dash.
void Tmux::type(const std::string& literal) { run("send-keys -l -- " + shellQuote(literal)); }
void Tmux::key(const std::string& name) { run("send-keys " + name); }

void Tmux::answer(const std::string& line) {
    waitForLine();
    if (!line.empty()) type(line);
    key("Enter");
}

// Line mode means that a typed answer is awaited, its absence that a single key is. When the mode
// cannot be read the result is true, which waitForLine can pass and waitForKey cannot.
bool Tmux::canonical() {
    struct termios t;
    if (ttyFd_ < 0 || tcgetattr(ttyFd_, &t) != 0) return true;
    return (t.c_lflag & ICANON) != 0;
}

bool Tmux::ended() { return exists(statusFile_); }

// Whether the program is blocked in read(2): the pane runs a shell whose
// child is the program; /proc tells the system call it sleeps in.
bool Tmux::blockedInRead() {
    // Asked for once and kept: the pane's shell keeps its process id, even when it turns into the
    // sleep by exec.
    if (panePid_ <= 0) {
        std::string s = run("display -p '#{pane_pid}'");
        panePid_ = std::atoi(s.c_str());
    }
    std::ifstream children("/proc/" + std::to_string(panePid_) + "/task/" + std::to_string(panePid_) +
                           "/children");
    int child = 0;
    if (!(children >> child)) return false;
    std::ifstream syscall("/proc/" + std::to_string(child) + "/syscall");
    // Read as text, because a process that is running shows a word here, which then simply differs
    // from "0".
    std::string number;
    if (!(syscall >> number)) return true; // not readable here: rely on the terminal's mode alone
    return number == "0";                  // read
}

// Waits until the screen has not changed for a while.
void Tmux::settle() {
    // Returns after 120 ms without a change, and each change starts that time again. A screen that
    // keeps changing ends the wait after 10 seconds without a failure.
    auto deadline = std::chrono::steady_clock::now() + 10s;
    std::vector<std::string> last = screen();
    auto stableSince = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
        auto now = screen();
        if (now != last) {
            last = now;
            stableSince = std::chrono::steady_clock::now();
        } else if (std::chrono::steady_clock::now() - stableSince > 120ms) {
            return;
        }
    }
}

void Tmux::waitForLine() {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (ended()) {
            ADD_FAILURE() << "the program ended while an answer was to be typed";
            return;
        }
        if (canonical() && blockedInRead()) {
            settle();
            // Asked again because the program may have moved on while the screen settled; typing
            // on the first answer alone could feed the wrong prompt.
            if (canonical() && blockedInRead()) return;
        }
        std::this_thread::sleep_for(20ms);
    }
    ADD_FAILURE() << "no prompt for a typed answer";
}

void Tmux::waitForKey() {
    auto deadline = std::chrono::steady_clock::now() + 10s;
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

// The text must lie within one row. screen() strips blanks at the end of a row, so a needle that
// ends in blanks is not found when nothing follows it there.
void Tmux::waitForText(const std::string& needle) {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
        for (const std::string& row : screen())
            if (row.find(needle) != std::string::npos) return;
        std::this_thread::sleep_for(20ms);
    }
    ADD_FAILURE() << "the screen never showed: " << needle;
}

Ending Tmux::waitForEnd() {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (ended()) {
            // The shell creates the file before echo writes to it, so the pause gives the number
            // time to arrive.
            std::this_thread::sleep_for(30ms);
            std::ifstream in(statusFile_);
            int status = -1;
            in >> status;
            Ending e;
            // The shell reports a death by signal n as 128 + n: 137 becomes signal 9. An exit
            // status of 128 or more that the program chose itself reads the same way.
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

} // namespace harness
