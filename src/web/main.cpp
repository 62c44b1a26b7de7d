// personnel-web: the records of a folder in a browser, on the same files and
// locks as personnel and personnel-data.

#include "data/help.h"
#include "data/messages.h"
#include "records/records.h"
#include "web/files.h"
#include "web/server.h"
#include "web/sessions.h"

#include <CLI/CLI.hpp>

#include <arpa/inet.h>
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
#include <mutex>
#include <netinet/in.h>
#include <optional>
#include <set>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr int usageStatus = 2;
constexpr const char* usage = "usage: personnel-web [--dir DIR] [--listen ADDR:PORT] [--token-file FILE]\n"
                              "                     [--cert FILE --key FILE] [--lock-wait SECONDS]\n";
// The requests answered at once; a request waits for a free one.
constexpr std::size_t workers = 8;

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

// Why the folder `path` lies in would let another user replace or remove a
// file in it: the group or others may write it and it is not sticky. Empty
// when it would not, or cannot be looked at (the open then fails).
std::string folderProblem(const std::string& path) {
    std::string folder = std::filesystem::path(path).parent_path().string();
    struct stat st;
    if (stat(folder.empty() ? "." : folder.c_str(), &st) != 0) return {};
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0)
        return "its folder may be written by others and is not sticky";
    return {};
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
    std::string folder = folderProblem(path);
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
    if (o.st.st_uid != geteuid()) return refused("it is owned by another user");
    if ((o.st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return refused("others may write it");
    if (!folder.empty()) return refused(folder);
    if ((o.st.st_mode & (S_IRGRP | S_IROTH)) != 0) return refused("the group or others may read it");
    if (!content.ends_with("\n") || !isToken(content.substr(0, content.size() - 1)))
        return refused("not a token (32 hex digits and a line end)");
    return std::string(content.substr(0, 32));
}

// The port a socket is bound to; 0 for anything else.
int localPort(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) return 0;
    sockaddr_storage addr{};
    socklen_t length = sizeof addr;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) != 0) return 0;
    if (addr.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
    if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
    return 0;
}

// The connections whose request is being answered, by the client's address
// and port: marked once a request's headers are read (before its body is),
// cleared once its answer is written. A stop leaves them alone until then.
class Answering {
  public:
    static std::string key(const std::string& address, int port) {
        return address + " " + std::to_string(port);
    }
    void begin(const httplib::Request& request) {
        std::lock_guard lock(mutex_);
        busy_.insert(key(request.remote_addr, request.remote_port));
    }
    void end(const httplib::Request& request) {
        std::lock_guard lock(mutex_);
        busy_.erase(key(request.remote_addr, request.remote_port));
    }
    bool holds(const std::string& key) {
        std::lock_guard lock(mutex_);
        return busy_.contains(key);
    }

  private:
    std::mutex mutex_;
    std::set<std::string> busy_;
};

// The client's address and port of a connection, as the HTTP library
// gives them in a request; empty when there is none.
std::string peerOf(int fd) {
    sockaddr_storage addr{};
    socklen_t length = sizeof addr;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &length) != 0) return "";
    char text[INET6_ADDRSTRLEN] = "";
    if (addr.ss_family == AF_INET) {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&addr);
        if (inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text) == nullptr) return "";
        return Answering::key(text, ntohs(v4->sin_port));
    }
    if (addr.ss_family == AF_INET6) {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
        if (inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text) == nullptr) return "";
        return Answering::key(text, ntohs(v6->sin6_port));
    }
    return "";
}

// Ends the reading side of every connection the server holds that waits for
// a request (a client that is idle, or between two requests): its worker
// finds the connection's end at once. A connection whose request is being
// read or answered is left to finish; a later pass ends it.
void closeIdleConnections(int port, Answering& answering) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        int fd = std::atoi(entry.path().filename().c_str());
        if (fd > STDERR_FILENO && localPort(fd) == port && !answering.holds(peerOf(fd)))
            shutdown(fd, SHUT_RD);
    }
}

// SIGINT and SIGTERM are taken by a thread of their own, which stops the
// server: it stops accepting, ends the idle connections, answers the
// requests whose headers it has read, ends each of those connections in
// turn once it is idle, and listen_after_bind returns.
void stopOnSignals(httplib::Server& server, int port, Answering& answering) {
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    std::thread([stops, &server, port, &answering] {
        int sig = 0;
        sigwait(&stops, &sig);
        server.stop();
        for (;;) {
            closeIdleConnections(port, answering);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }).detach();
}

} // namespace

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    signal(SIGXFSZ, SIG_IGN);
    // Blocked in every thread; the stopping thread waits for them.
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);

    CLI::App app{
        "Serves the records of the data files persenel.dat, hoghughi.dat and vamp.dat of a folder to a "
        "browser, on the same files and locks as personnel and personnel-data.",
        "personnel-web"};
    app.set_version_flag("--version", "personnel-web " PERSONNEL_VERSION);
    std::string dir = ".", listen = "127.0.0.1:8080", tokenFile, cert, key, lockWait = "2";
    app.add_option("--dir", dir, "the folder whose data files are served (default: the current one)");
    app.add_option("--listen", listen,
                   "the address and port to listen on (default 127.0.0.1:8080; an IPv6 "
                   "address in brackets; port 0 takes a free one)");
    app.add_option("--token-file", tokenFile, "keep the token in FILE (mode 0600, made when missing)");
    app.add_option("--cert", cert, "the TLS certificate (PEM), needed to listen beyond loopback");
    app.add_option("--key", key, "the TLS private key (PEM), needed to listen beyond loopback");
    app.add_option(
        "--lock-wait", lockWait,
        "the longest a save or a delete waits for a lock another program holds, in SECONDS from 0.1 "
        "to 60 (default 2); it then answers 503, and the form keeps what was typed");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        if (error.get_exit_code() == 0) return writeHelpText(app, error, "personnel-web");
        return usageError(error.what());
    }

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
    std::string token = randomHex(16);
    if (!tokenFile.empty()) {
        std::string why;
        std::optional<std::string> kept = tokenFromFile(tokenFile, why);
        if (!kept) return usageError("--token-file " + why);
        token = *kept;
    }
    if (chdir(dir.c_str()) != 0) return usageError("--dir " + dir + ": " + std::strerror(errno));

    std::unique_ptr<httplib::Server> server;
    if (tls) {
        auto secure = std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str());
        if (!secure->is_valid())
            return usageError("--cert " + cert + " --key " + key + ": not a usable pair");
        server = std::move(secure);
    } else {
        server = std::make_unique<httplib::Server>();
    }
    server->new_task_queue = [] { return new httplib::ThreadPool(workers); };
    // At most half the workers wait for a lock at once: the rest answer the
    // pages that only read.
    setLockWait(*wait, workers);

    std::string shownAddress = where->v6 ? "[" + where->address + "]" : where->address;
    WebSettings settings{token, "", "", where->loopback, tls};
    Sessions sessions;
    setUpServer(*server, settings, sessions);
    int port = where->port;
    errno = 0;
    bool bound = port == 0 ? (port = server->bind_to_any_port(where->address)) > 0
                           : server->bind_to_port(where->address, port);
    if (!bound) {
        int error = errno;
        writeMessage({.command = "personnel-web",
                      .what = "can't listen on " + shownAddress + ":" + std::to_string(where->port),
                      .reason = error != 0 ? std::strerror(error) : "the address cannot be bound"});
        return 1;
    }
    // The handlers read the settings by reference: the bound port goes in
    // before the first request can come.
    settings.host = shownAddress + ":" + std::to_string(port);
    settings.port = std::to_string(port);
    std::string line = std::string("personnel-web: open ") + (tls ? "https" : "http") + "://" +
                       settings.host + "/?token=" + token + "\n";
    if (int failed = writeAll(STDOUT_FILENO, line)) {
        writeMessage({.command = "personnel-web", .what = "write error", .reason = std::strerror(failed)});
        return 1;
    }
    // Lives to the end of the process: the stopping thread is never joined.
    static Answering answering;
    server->set_pre_routing_handler([](const httplib::Request& request, httplib::Response&) {
        answering.begin(request);
        return httplib::Server::HandlerResponse::Unhandled;
    });
    server->set_logger(
        [](const httplib::Request& request, const httplib::Response&) { answering.end(request); });
    stopOnSignals(*server, port, answering);
    server->listen_after_bind();
    return 0;
}
