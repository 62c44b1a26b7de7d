// personnel-web: the records of a folder in a browser, on the same files and
// locks as personnel and personnel-data.

#include "data/help.h"
#include "data/messages.h"
#include "records/records.h"
#include "web/account_command.h"
#include "web/accounts.h"
#include "web/files.h"
#include "web/http.h"
#include "web/log.h"
#include "web/login.h"
#include "web/server.h"
#include "web/sessions.h"

#include <CLI/CLI.hpp>
#include <sodium.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <iostream>
#include <memory>
#include <netinet/in.h>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <tuple>
#include <unistd.h>

namespace {

constexpr int usageStatus = 2;
constexpr const char* usage =
    "usage: personnel-web [--dir DIR] [--listen ADDR:PORT] [--token-file FILE | --accounts FILE]\n"
    "                     [--session-idle DURATION] [--session-max DURATION]\n"
    "                     [--cert FILE --key FILE] [--host-name NAME]...\n"
    "                     [--threads N] [--workers N] [--lock-wait SECONDS] [--quiet]\n";

int usageError(const std::string& what) {
    writeMessage({.command = "personnel-web", .what = what, .after = usage});
    return usageStatus;
}

struct Listen {
    std::string address; // as inet_pton takes it
    int port = 0;
    bool v6 = false;
    bool loopback = false;
};

// "ADDR:PORT", with an IPv6 address in brackets.
std::optional<Listen> parseListen(const std::string& text) {
    Listen l;
    std::string portText;
    if (text.starts_with("[")) {
        std::size_t close = text.find("]:");
        if (close == std::string::npos) return std::nullopt;
        l.address = text.substr(1, close - 1);
        portText = text.substr(close + 2);
        l.v6 = true;
    } else {
        std::size_t colon = text.rfind(':');
        if (colon == std::string::npos) return std::nullopt;
        l.address = text.substr(0, colon);
        portText = text.substr(colon + 1);
    }
    if (portText.empty() || portText.size() > 5 ||
        portText.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    l.port = std::stoi(portText);
    if (l.port > 65535) return std::nullopt;
    if (l.v6) {
        in6_addr a;
        if (inet_pton(AF_INET6, l.address.c_str(), &a) != 1) return std::nullopt;
        l.loopback = IN6_IS_ADDR_LOOPBACK(&a);
    } else {
        in_addr a;
        if (inet_pton(AF_INET, l.address.c_str(), &a) != 1) return std::nullopt;
        l.loopback = (ntohl(a.s_addr) >> 24) == 127; // 127.0.0.0/8
    }
    return l;
}

// The longest a write waits for a lock another program holds: SECONDS from
// 0.1 to 60, in plain decimal, as milliseconds.
std::optional<std::chrono::milliseconds> parseLockWait(const std::string& text) {
    double seconds = 0;
    const char* end = text.data() + text.size();
    auto [stop, error] = std::from_chars(text.data(), end, seconds, std::chars_format::fixed);
    if (error != std::errc() || stop != end || !(seconds >= 0.1 && seconds <= 60)) return std::nullopt;
    return std::chrono::milliseconds(std::llround(seconds * 1000));
}

bool isToken(std::string_view text) {
    return text.size() == 32 && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// The token kept in `path`: made (mode 0600, O_EXCL) when the file is
// missing. Whoever may put another token into the file could come in with
// it, so a file is refused, in this order, that is a symbolic link (never
// followed), that another user owns, that the group or others may write, or
// whose folder others may write and is not sticky; and then one with
// anything but 32 hex digits and a line end, or that the group or others
// may read. A missing file is made only in a folder that passes.
std::optional<std::string> tokenFromFile(const std::string& path, std::string& why) {
    auto refused = [&](std::string_view reason) {
        why = path + ": " + std::string(reason);
        return std::nullopt;
    };
    std::string folder = secretFolderProblem(path);
    struct stat named;
    bool there = lstat(path.c_str(), &named) == 0;
    if (!there && errno == ENOENT) {
        if (!folder.empty()) return refused(folder);
        FileError error;
        int fd = openDescriptor(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600, error);
        if (fd >= 0) {
            std::string token = randomHex(16);
            int failed = writeAll(fd, token + "\n");
            bool synced = !syncData(fd).failed();
            close(fd);
            if (failed || !synced) {
                why = std::string("can't write ") + path + ": " + std::strerror(failed ? failed : EIO);
                return std::nullopt;
            }
            return token;
        }
        if (error.code != EEXIST) {
            why = std::string("can't write ") + path + ": " + std::strerror(error.code);
            return std::nullopt;
        }
        // Made by another program meanwhile: looked at as any file that is there.
        there = lstat(path.c_str(), &named) == 0;
    }
    if (there && S_ISLNK(named.st_mode)) return refused("it is a symbolic link");
    // O_NOFOLLOW: a link put under the name since is refused too.
    Opened o = openRegular(path.c_str(), O_RDONLY | O_NOFOLLOW);
    if (o.fd < 0) return refused(o.error.code == ELOOP ? "it is a symbolic link" : "can't read the file");
    char text[64];
    ssize_t n = read(o.fd, text, sizeof text);
    close(o.fd);
    std::string_view content(text, n > 0 ? static_cast<std::size_t>(n) : 0);
    if (std::string problem = secretFileProblem(path, o.st); !problem.empty()) return refused(problem);
    if (!content.ends_with("\n") || !isToken(content.substr(0, content.size() - 1)))
        return refused("not a token (32 hex digits and a line end)");
    return std::string(content.substr(0, 32));
}

// The whole of a certificate or key file, read before the server changes
// to --dir: a relative path is taken from the folder it was started in.
std::optional<std::string> readPem(const std::string& path, std::string& why) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        why = std::strerror(errno);
        return std::nullopt;
    }
    std::string text;
    char buffer[4096];
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            why = std::strerror(errno);
            close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
        if (text.size() > 1024 * 1024) {
            close(fd);
            why = "it is larger than 1 MiB";
            return std::nullopt;
        }
    }
    close(fd);
    return text;
}

// The deadlines of the connections: 10 seconds each. The tests shorten them
// through the environment so as not to wait that long.
std::chrono::milliseconds connectionDeadline() {
    const char* text = std::getenv("PERSONNEL_WEB_TEST_DEADLINE_MS");
    if (text == nullptr) return std::chrono::seconds(10);
    long ms = std::strtol(text, nullptr, 10);
    return std::chrono::milliseconds(ms > 0 && ms < 10000 ? ms : 10000);
}

sigset_t stopSignals() {
    sigset_t stops;
    sigemptyset(&stops);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&stops, sig);
    return stops;
}

// A signal within `wait`, if one comes.
bool signalled(const sigset_t& stops, std::chrono::milliseconds wait) {
    timespec t{static_cast<time_t>(wait.count() / 1000), static_cast<long>(wait.count() % 1000) * 1000000};
    return sigtimedwait(&stops, nullptr, &t) > 0;
}

// A second stop signal: the work file of a delete in progress goes, and the
// process ends at once.
[[noreturn]] void endAtOnce() {
    removeWorkFileOnSignal();
    _exit(1);
}

} // namespace

int main(int argc, char** argv) {
    // Before any thread: libsodium picks its implementations and its source
    // of random bytes once.
    if (sodium_init() < 0) {
        writeMessage({.command = "personnel-web", .what = "can't start libsodium"});
        return 1;
    }
    signal(SIGPIPE, SIG_IGN);
    signal(SIGXFSZ, SIG_IGN);
    // Blocked in every thread; the main thread waits for them.
    sigset_t stops = stopSignals();
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);

    CLI::App app{
        "Serves the records of the data files persenel.dat, hoghughi.dat and vamp.dat of a folder to a "
        "browser, on the same files and locks as personnel and personnel-data.",
        "personnel-web"};
    app.set_version_flag("--version", "personnel-web " PERSONNEL_VERSION);
    std::string dir = ".", listen = "127.0.0.1:8080", tokenFile, cert, key, lockWait = "2", accountsFile;
    std::string sessionIdle = "30m", sessionMax = "12h";
    std::vector<std::string> hostNames;
    std::size_t ioThreads = std::max(2u, std::thread::hardware_concurrency()), workers = 8;
    bool quiet = false;
    app.add_option("--dir", dir, "the folder whose data files are served (default: the current one)");
    app.add_option("--listen", listen,
                   "the address and port to listen on (default 127.0.0.1:8080; an IPv6 "
                   "address in brackets; port 0 takes a free one)");
    app.add_option("--token-file", tokenFile, "keep the token in FILE (mode 0600, made when missing)");
    app.add_option(
        "--accounts", accountsFile,
        "named logins with roles from FILE (NAME:ROLE:HASH lines, see `personnel-web account`); no "
        "token is made");
    app.add_option(
        "--session-idle", sessionIdle,
        "a session ends after DURATION without a request (a whole number and s, m or h; default 30m)");
    app.add_option("--session-max", sessionMax,
                   "a session ends DURATION after its login (a whole number and s, m or h; default 12h)");
    app.add_option("--cert", cert, "the TLS certificate (PEM), needed to listen beyond loopback");
    app.add_option("--key", key, "the TLS private key (PEM), needed to listen beyond loopback");
    app.add_option("--host-name", hostNames,
                   "another name the Host header may give with the port (repeatable; the bare name on "
                   "port 443 with TLS, 80 without)");
    app.add_option("--threads", ioThreads,
                   "the I/O threads that read and write the connections (default: one per core, at least 2)")
        ->check(CLI::Range(1, 256));
    app.add_option("--workers", workers,
                   "the workers that build the pages and read and write the files (default 8)")
        ->check(CLI::Range(1, 256));
    app.add_option(
        "--lock-wait", lockWait,
        "the longest a save or a delete waits for a lock another program holds, in SECONDS from 0.1 "
        "to 60 (default 2); it then answers 503, and the form keeps what was typed");
    app.add_flag("--quiet", quiet, "log only the refusals and errors, not the 2xx and 3xx answers");
    AccountCommand accountCommand;
    addAccountCommand(app, accountCommand);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        if (error.get_exit_code() == 0) return writeHelpText(app, error, "personnel-web");
        if (accountCommandGiven(accountCommand)) return accountUsageError(error.what());
        return usageError(error.what());
    }
    if (accountCommandGiven(accountCommand)) return runAccountCommand(app, accountCommand);

    std::optional<Listen> where = parseListen(listen);
    if (!where) return usageError("--listen " + listen + ": not ADDR:PORT");
    std::optional<std::chrono::milliseconds> wait = parseLockWait(lockWait);
    if (!wait) return usageError("--lock-wait " + lockWait + ": not a number of seconds from 0.1 to 60");
    bool tls = !cert.empty() || !key.empty();
    if (tls && (cert.empty() || key.empty())) return usageError("--cert and --key go together");
    if (!where->loopback && !tls)
        return usageError("listening beyond loopback needs TLS: --cert FILE --key FILE");
    struct stat st;
    if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return usageError("--dir " + dir + ": not a folder");
    std::optional<std::chrono::seconds> idle = parseDuration(sessionIdle), most = parseDuration(sessionMax);
    if (!idle)
        return usageError("--session-idle " + sessionIdle +
                          ": not a duration (a whole number and s, m or h)");
    if (!most)
        return usageError("--session-max " + sessionMax + ": not a duration (a whole number and s, m or h)");
    if (*idle > *most)
        return usageError("--session-idle " + sessionIdle + " is longer than --session-max " + sessionMax);
    if (!accountsFile.empty() && !tokenFile.empty())
        return usageError("--token-file and --accounts exclude each other");
    // In accounts mode no token is made: the logins open the sessions.
    std::optional<AccountsRead> accounts;
    if (!accountsFile.empty()) {
        // Read again at requests after the change to --dir: a relative path
        // is taken from the folder it was started in.
        std::string given = accountsFile;
        accountsFile = std::filesystem::absolute(accountsFile).lexically_normal().string();
        accounts = readAccounts(accountsFile);
        if (!accounts->problem.empty()) {
            writeMessage(
                {.command = "personnel-web", .what = "--accounts " + given, .reason = accounts->problem});
            return usageStatus;
        }
    }
    std::string token = accounts ? std::string() : randomHex(16);
    if (!tokenFile.empty()) {
        std::string why;
        std::optional<std::string> kept = tokenFromFile(tokenFile, why);
        if (!kept) return usageError("--token-file " + why);
        token = *kept;
    }
    std::string certText, keyText;
    if (tls) {
        for (auto [path, text, what] :
             {std::tuple{&cert, &certText, "certificate"}, std::tuple{&key, &keyText, "key"}}) {
            std::string why;
            std::optional<std::string> read = readPem(*path, why);
            if (!read) return usageError(std::string("can't read the ") + what + " " + *path + ": " + why);
            *text = std::move(*read);
        }
    }
    if (chdir(dir.c_str()) != 0) return usageError("--dir " + dir + ": " + std::strerror(errno));

    std::string shownAddress = where->v6 ? "[" + where->address + "]" : where->address;
    // The settings, the sessions and the log are read by every thread to
    // the end of the process.
    static WebSettings settings{token, "", shownAddress, "", where->loopback, tls, {}};
    for (const std::string& name : hostNames) {
        std::string lower = name;
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        settings.hostNames.push_back(lower);
    }
    static AccessLog* log = new AccessLog(token, quiet);
    static std::unique_ptr<AccountBook> book;
    static std::unique_ptr<Logins> logins;
    if (accounts) {
        book = std::make_unique<AccountBook>(accountsFile, std::move(*accounts),
                                             [](const std::string& why) { log->note(why); });
        logins = std::make_unique<Logins>(*book);
        logins->tls = tls;
    }
    static Sessions sessions(*idle, *most, logins.get());
    // At most half the workers wait for a lock at once: the rest answer the
    // pages that only read.
    setLockWait(*wait, workers);
    ServerOptions options;
    options.ioThreads = ioThreads;
    options.workers = workers;
    options.deadline = connectionDeadline();
    HttpServer server(settings, sessions, *log, options);
    if (tls && !server.useTls(certText, keyText))
        return usageError("--cert " + cert + " --key " + key + ": not a usable pair");
    std::string why;
    int port = server.listen(where->address, where->port, why);
    if (port == 0) {
        writeMessage({.command = "personnel-web",
                      .what = "can't listen on " + shownAddress + ":" + std::to_string(where->port),
                      .reason = why});
        return 1;
    }
    settings.host = shownAddress + ":" + std::to_string(port);
    settings.port = std::to_string(port);
    std::string line = std::string("personnel-web: open ") + (tls ? "https" : "http") + "://" +
                       settings.host + "/" + (accounts ? "" : "?token=" + token) + "\n";
    if (int failed = writeAll(STDOUT_FILENO, line)) {
        writeMessage({.command = "personnel-web", .what = "write error", .reason = std::strerror(failed)});
        return 1;
    }
    server.start();

    // The stop: the first signal stops the accepts and lets the connections
    // finish for up to 5 seconds; then every one left is closed, and each
    // worker finishes the store call it is in. A second signal ends it all.
    int sig = 0;
    while (sigwait(&stops, &sig) != 0) {
    }
    server.beginStop();
    auto cut = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!server.waitForConnections(
        std::min(cut, std::chrono::steady_clock::now() + std::chrono::milliseconds(20)))) {
        if (signalled(stops, std::chrono::milliseconds(0))) endAtOnce();
        if (std::chrono::steady_clock::now() >= cut) break;
    }
    std::atomic<bool> finished = false;
    std::thread finishing([&] {
        server.finish();
        finished = true;
    });
    while (!finished)
        if (signalled(stops, std::chrono::milliseconds(20))) endAtOnce();
    finishing.join();
    removeWorkFileOnSignal();
    log->flush(std::chrono::seconds(1));
    return 0;
}
