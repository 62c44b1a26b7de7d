// personnel-web: the records of a folder in a browser, on the same files and
// locks as personnel and personnel-data.

#include "data/messages.h"
#include "records/records.h"
#include "web/server.h"
#include "web/sessions.h"

#include <CLI/CLI.hpp>

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <iostream>
#include <memory>
#include <netinet/in.h>
#include <optional>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr int usageStatus = 2;
constexpr const char* usage = "usage: personnel-web [--dir DIR] [--listen ADDR:PORT] [--token-file FILE]\n"
                              "                     [--cert FILE --key FILE]\n";

int writeAll(int fd, std::string_view text) {
    return writeFully(fd, {reinterpret_cast<const unsigned char*>(text.data()), text.size()}).error.code;
}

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

bool isToken(std::string_view text) {
    return text.size() == 32 && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// The token kept in `path`: made (mode 0600) when the file is missing. A file
// with anything but 32 hex digits and a line end, or that the group or
// others may read, is refused.
std::optional<std::string> tokenFromFile(const std::string& path, std::string& why) {
    FileError error;
    int fd = openDescriptor(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600, error);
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
    Opened o = openRegular(path.c_str(), O_RDONLY);
    if (o.fd < 0) {
        why = path + ": can't read the file";
        return std::nullopt;
    }
    char text[64];
    ssize_t n = read(o.fd, text, sizeof text);
    close(o.fd);
    std::string_view content(text, n > 0 ? static_cast<std::size_t>(n) : 0);
    if ((o.st.st_mode & (S_IRGRP | S_IROTH)) != 0) {
        why = path + ": the group or others may read it";
        return std::nullopt;
    }
    if (!content.ends_with("\n") || !isToken(content.substr(0, content.size() - 1))) {
        why = path + ": not a token (32 hex digits and a line end)";
        return std::nullopt;
    }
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

// Ends the reading side of every connection the server holds: a worker that
// waits for a request (a client that is idle, or between two requests)
// finds the connection's end at once, while one that answers a request can
// still write its answer.
void closeIdleConnections(int port) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        int fd = std::atoi(entry.path().filename().c_str());
        if (fd > STDERR_FILENO && localPort(fd) == port) shutdown(fd, SHUT_RD);
    }
}

// SIGINT and SIGTERM are taken by a thread of their own, which stops the
// server: it stops accepting, ends the idle connections, answers the
// requests it has begun, and listen_after_bind returns.
void stopOnSignals(httplib::Server& server, int port) {
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    std::thread([stops, &server, port] {
        int sig = 0;
        sigwait(&stops, &sig);
        server.stop();
        closeIdleConnections(port);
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
    std::string dir = ".", listen = "127.0.0.1:8080", tokenFile, cert, key;
    app.add_option("--dir", dir, "the folder whose data files are served (default: the current one)");
    app.add_option("--listen", listen,
                   "the address and port to listen on (default 127.0.0.1:8080; an IPv6 "
                   "address in brackets; port 0 takes a free one)");
    app.add_option("--token-file", tokenFile, "keep the token in FILE (mode 0600, made when missing)");
    app.add_option("--cert", cert, "the TLS certificate (PEM), needed to listen beyond loopback");
    app.add_option("--key", key, "the TLS private key (PEM), needed to listen beyond loopback");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        if (error.get_exit_code() == 0) {
            std::ostringstream text;
            app.exit(error, text);
            if (int failed = writeAll(STDOUT_FILENO, text.str())) {
                writeMessage(
                    {.command = "personnel-web", .what = "write error", .reason = std::strerror(failed)});
                return 1;
            }
            return 0;
        }
        return usageError(error.what());
    }

    std::optional<Listen> where = parseListen(listen);
    if (!where) return usageError("--listen " + listen + ": not ADDR:PORT");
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
    // A bounded number of workers; a request waits for a free one.
    server->new_task_queue = [] { return new httplib::ThreadPool(8); };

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
    stopOnSignals(*server, port);
    server->listen_after_bind();
    return 0;
}
