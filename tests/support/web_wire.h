// HTTP as bytes on the wire, for the requests a browser's client would not
// send as the tests need them (a wrong Host, a Cookie header of the test's
// own, a body of any type and size): a connection to a port, the bytes
// written as they are, the answer read with a deadline, plain or over TLS,
// and the parts of the answer; and a network namespace of the test's own,
// for a server that listens beyond loopback.
#pragma once

#include "support/harness.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace harness {

using Clock = std::chrono::steady_clock;

// A TCP connection to `address` (IPv4, or IPv6 without brackets) and
// `port`; -1 when it cannot be made.
inline int connectTo(const std::string& address, int port) {
    sockaddr_storage addr{};
    socklen_t length = 0;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&addr);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
    if (inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<std::uint16_t>(port));
        length = sizeof *v4;
    } else if (inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<std::uint16_t>(port));
        length = sizeof *v6;
    } else {
        return -1;
    }
    int fd = socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), length) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Writes all of `bytes`; false when the server ended the connection first.
inline bool sendAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// What came on a connection until the server ended it or a deadline passed.
struct WireRead {
    std::string bytes;
    bool ended = false;   // the server closed (or reset) the connection
    Clock::time_point at; // when it ended, or when the deadline passed
};

// Whether `bytes` begin with one whole HTTP answer: its headers and the body
// its Content-Length or chunked encoding gives (an answer with neither ends
// with the connection).
inline bool wholeAnswer(const std::string& bytes) {
    std::size_t end = bytes.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    std::string head = bytes.substr(0, end + 2);
    std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
    std::size_t length = head.find("\r\ncontent-length:");
    if (length != std::string::npos) {
        std::size_t from = length + 17, to = head.find("\r\n", from);
        return bytes.size() >= end + 4 + std::stoul(head.substr(from, to - from));
    }
    if (head.find("\r\ntransfer-encoding: chunked\r\n") != std::string::npos)
        return bytes.find("\r\n0\r\n\r\n", end) != std::string::npos;
    return false;
}

// Reads until the server ends the connection, or (when `oneAnswer`) a whole
// answer has come, or the deadline passes.
template <class Receive>
WireRead readUntil(int fd, Clock::time_point deadline, bool oneAnswer, Receive receive) {
    WireRead out;
    for (;;) {
        if (oneAnswer && wholeAnswer(out.bytes)) break;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) break;
        struct pollfd p = {fd, POLLIN, 0};
        int ready = poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;
        char buf[16384];
        ssize_t n = receive(buf, sizeof buf);
        if (n == -2) continue; // nothing yet (a TLS record not whole)
        if (n <= 0) {
            out.ended = true;
            break;
        }
        out.bytes.append(buf, static_cast<std::size_t>(n));
    }
    out.at = Clock::now();
    return out;
}

inline WireRead readToEnd(int fd, Clock::time_point deadline) {
    return readUntil(fd, deadline, false, [fd](char* buf, std::size_t size) { return read(fd, buf, size); });
}

inline WireRead readOneAnswer(int fd, Clock::time_point deadline) {
    return readUntil(fd, deadline, true, [fd](char* buf, std::size_t size) { return read(fd, buf, size); });
}

// Sends bytes as they are to 127.0.0.1:port on a connection of their own and
// returns what came back until the server ended it (or the time ran out).
inline std::string rawRequest(int port, const std::string& bytes,
                              std::chrono::milliseconds timeout = waitTimeout) {
    int fd = connectTo("127.0.0.1", port);
    if (fd < 0) return {};
    sendAll(fd, bytes);
    std::string answer = readToEnd(fd, Clock::now() + timeout).bytes;
    close(fd);
    return answer;
}

// The same over TLS on a connection already made (which it closes), taking
// any certificate: the tests make their own.
inline std::string rawTlsRequest(int fd, const std::string& bytes,
                                 std::chrono::milliseconds timeout = waitTimeout) {
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    std::unique_ptr<SSL, decltype(&SSL_free)> tls(context ? SSL_new(context.get()) : nullptr, SSL_free);
    std::string answer;
    if (tls && SSL_set_fd(tls.get(), fd) == 1) {
        // The handshake and the writes block, for at most the time-out.
        timeval limit{static_cast<time_t>(timeout.count() / 1000),
                      static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        if (SSL_connect(tls.get()) == 1 &&
            SSL_write(tls.get(), bytes.data(), static_cast<int>(bytes.size())) ==
                static_cast<int>(bytes.size())) {
            SSL* session = tls.get();
            answer = readUntil(fd, Clock::now() + timeout, false, [session](char* buf, std::size_t size) {
                         int n = SSL_read(session, buf, static_cast<int>(size));
                         if (n > 0) return static_cast<ssize_t>(n);
                         int error = SSL_get_error(session, n);
                         return static_cast<ssize_t>(error == SSL_ERROR_WANT_READ ? -2 : 0);
                     }).bytes;
        }
    }
    ERR_clear_error();
    close(fd);
    return answer;
}

// A request as its bytes: the Host line first (none when `host` is empty),
// then `headers`, a Content-Length when there is a body, and
// "Connection: close", so that the server ends the connection once it has
// answered.
struct WireRequest {
    using Headers = std::vector<std::pair<std::string, std::string>>;
    WireRequest(std::string method_, std::string target_, std::string host_, Headers headers_ = {},
                std::string body_ = {})
        : method(std::move(method_)), target(std::move(target_)), host(std::move(host_)),
          headers(std::move(headers_)), body(std::move(body_)) {}

    std::string method, target, host;
    Headers headers;
    std::string body;

    std::string bytes() const {
        std::string out = method + " " + target + " HTTP/1.1\r\n";
        if (!host.empty()) out += "Host: " + host + "\r\n";
        for (const auto& [name, value] : headers) out += name + ": " + value + "\r\n";
        if (!body.empty() || method == "POST")
            out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
        return out + "Connection: close\r\n\r\n" + body;
    }
};

// An HTTP answer read off the wire.
struct WireAnswer {
    int status = 0; // 0 when the bytes are no HTTP answer
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    static bool sameName(std::string_view a, std::string_view b) {
        return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
                   return std::tolower(static_cast<unsigned char>(x)) ==
                          std::tolower(static_cast<unsigned char>(y));
               });
    }
    std::size_t count(std::string_view name) const {
        return static_cast<std::size_t>(std::count_if(
            headers.begin(), headers.end(), [&](const auto& h) { return sameName(h.first, name); }));
    }
    bool has(std::string_view name) const { return count(name) > 0; }
    // The first value of the header; empty when there is none.
    std::string header(std::string_view name) const {
        for (const auto& [key, value] : headers)
            if (sameName(key, name)) return value;
        return {};
    }

    // The first answer in `bytes`, its chunked body joined.
    static WireAnswer parse(const std::string& bytes) {
        WireAnswer a;
        std::size_t end = bytes.find("\r\n\r\n");
        if (!bytes.starts_with("HTTP/1.") || end == std::string::npos || bytes.size() < 12) return a;
        a.status = std::atoi(bytes.c_str() + 9);
        std::size_t at = bytes.find("\r\n") + 2;
        while (at < end + 2) {
            std::size_t eol = bytes.find("\r\n", at);
            std::string line = bytes.substr(at, eol - at);
            std::size_t colon = line.find(':');
            std::size_t value = line.find_first_not_of(' ', colon + 1);
            if (colon != std::string::npos)
                a.headers.emplace_back(line.substr(0, colon),
                                       value == std::string::npos ? "" : line.substr(value));
            at = eol + 2;
        }
        std::string rest = bytes.substr(end + 4);
        if (a.has("Content-Length")) {
            a.body = rest.substr(0, std::stoul(a.header("Content-Length")));
        } else if (sameName(a.header("Transfer-Encoding"), "chunked")) {
            for (std::size_t pos = 0;;) {
                std::size_t eol = rest.find("\r\n", pos);
                if (eol == std::string::npos) break;
                std::size_t size = std::stoul(rest.substr(pos, eol - pos), nullptr, 16);
                if (size == 0) break;
                a.body += rest.substr(eol + 2, size);
                pos = eol + 2 + size + 2;
            }
        } else {
            a.body = rest;
        }
        return a;
    }
};

// A request to 127.0.0.1:port, and its answer.
inline WireAnswer ask(int port, const WireRequest& request) {
    return WireAnswer::parse(rawRequest(port, request.bytes()));
}

// A network namespace of the test's own, with loopback up and `address`
// (not a loopback one) on it: a server there listens beyond loopback while
// nothing it sends can leave the machine. It goes when the last process and
// the last socket in it do. Making one needs CAP_SYS_ADMIN (root).
class OwnNetwork {
  public:
    explicit OwnNetwork(const std::string& address) {
        home_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        if (home_ < 0 || unshare(CLONE_NEWNET) != 0) {
            why_ = std::string("no network namespace of the test's own: ") + std::strerror(errno);
            return;
        }
        own_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        // The commands run in the namespace of the thread that starts them.
        int made = shell("ip link set lo up && ip address add " + address + "/32 dev lo");
        if (setns(home_, CLONE_NEWNET) != 0) std::abort(); // the test would go on in the wrong network
        if (own_ < 0 || made != 0) why_ = "ip could not put " + address + " on the namespace's loopback";
    }
    ~OwnNetwork() {
        if (own_ >= 0) close(own_);
        if (home_ >= 0) close(home_);
    }
    OwnNetwork(const OwnNetwork&) = delete;
    OwnNetwork& operator=(const OwnNetwork&) = delete;

    // Empty when the namespace is there.
    const std::string& why() const { return why_; }

    // Runs `what` on this thread inside the namespace: a child it starts and
    // a socket it makes stay there.
    template <class What> void inside(What&& what) {
        if (!why_.empty() || setns(own_, CLONE_NEWNET) != 0) {
            ADD_FAILURE() << "cannot enter the namespace " << why_;
            return;
        }
        what();
        if (setns(home_, CLONE_NEWNET) != 0) std::abort();
    }

  private:
    int home_ = -1, own_ = -1;
    std::string why_;
};

} // namespace harness
