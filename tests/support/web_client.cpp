// The tests' HTTP client over POSIX sockets and OpenSSL.

#include "support/web_client.h"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

namespace harness {

using Clock = std::chrono::steady_clock;

// Defined here so that the header needs no OpenSSL types; deleting one therefore has to happen in
// this file, where the type is complete. Either pointer may still be null when connectNow gives up
// halfway. The socket is not owned: SSL_set_fd leaves closing it to disconnect.
struct HttpClient::Tls {
    SSL_CTX* context = nullptr;
    SSL* ssl = nullptr;
    ~Tls() {
        if (ssl) SSL_free(ssl);
        if (context) SSL_CTX_free(context);
    }
};

// As the multimap's order, this makes "content-length" and "Content-Length" the same key, so
// lookups, counts and equal_range all ignore case.
bool HeaderNameLess::operator()(const std::string& a, const std::string& b) const {
    return strcasecmp(a.c_str(), b.c_str()) < 0;
}

// A multimap keeps equal keys in the order they were inserted, so index i follows the order in
// which the server sent the headers. Here i counts down to 0 along the range.
std::string HttpResponse::get_header_value(const std::string& name, std::size_t i) const {
    auto [from, to] = headers.equal_range(name);
    for (auto it = from; it != to; ++it, --i)
        if (i == 0) return it->second;
    return {};
}

std::size_t HttpResponse::get_header_value_count(const std::string& name) const {
    return headers.count(name);
}

bool HttpResponse::has_header(const std::string& name) const { return headers.count(name) > 0; }

namespace {

// Clamped at 0 because poll takes a negative time-out as "wait forever"; a deadline already past
// then becomes a single check without waiting.
int remainingMs(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(left);
}

// The remaining time is worked out anew after each interrupting signal, so signals can't stretch
// the deadline. True also covers an error or hang-up on the socket, which the caller's next call
// on it then reports.
bool waitFor(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        struct pollfd p = {fd, events, 0};
        int n = poll(&p, 1, remainingMs(deadline));
        if (n < 0 && errno == EINTR) continue;
        return n > 0;
    }
}

// "%", "/", "?", "&" and "=" pass unchanged, so a query or a path that is already encoded keeps
// its meaning. "a b" becomes "a%20b". The bytes are read as unsigned, or those from 0x80 up would
// be negative and index outside the digits.
std::string encodedPath(const std::string& path) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : path) {
        if (c == ' ' || c == '+' || c == '\r' || c == '\n' || c == '\'' || c == ',' || c == ';' ||
            c >= 0x80) {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

} // namespace

HttpClient::HttpClient(std::string host, int port) : host_(std::move(host)), port_(port) {}

HttpClient::~HttpClient() { disconnect(); }

// May be called in any state, also twice or after a connection that was only half made. The TLS
// object goes before the descriptor it uses. An fd_ of -1 is the mark by which exchange knows that
// it has to connect.
void HttpClient::disconnect() {
    delete ssl_;
    ssl_ = nullptr;
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
}

// On failure the half-made socket and TLS state stay in the members, and the caller has to call
// disconnect. The socket is non-blocking so that each wait goes through waitFor and its deadline.
bool HttpClient::connectNow(Clock::time_point deadline) {
    disconnect();
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd_ < 0) return false;
    int yes = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port_));
    if (inet_pton(AF_INET, host_.c_str(), &addr.sin_addr) != 1) return false;
    if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        if (errno != EINPROGRESS || !waitFor(fd_, POLLOUT, deadline)) return false;
        // A socket also turns writable when its connection attempt failed, so the outcome has to
        // be read from SO_ERROR.
        int error = 0;
        socklen_t length = sizeof error;
        getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &length);
        if (error != 0) return false;
    }
    if (!tls_) return true;
    ssl_ = new Tls;
    ssl_->context = SSL_CTX_new(TLS_client_method());
    if (!ssl_->context) return false;
    SSL_CTX_set_verify(ssl_->context, SSL_VERIFY_NONE, nullptr);
    ssl_->ssl = SSL_new(ssl_->context);
    SSL_set_fd(ssl_->ssl, fd_);
    // Either direction may hold up the handshake, so the wait follows what OpenSSL asks for, and
    // the call is then repeated.
    for (;;) {
        int r = SSL_connect(ssl_->ssl);
        if (r == 1) return true;
        int e = SSL_get_error(ssl_->ssl, r);
        if (e == SSL_ERROR_WANT_READ && waitFor(fd_, POLLIN, deadline)) continue;
        if (e == SSL_ERROR_WANT_WRITE && waitFor(fd_, POLLOUT, deadline)) continue;
        return false;
    }
}

bool HttpClient::sendAll(const std::string& bytes, Clock::time_point deadline) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        // After a WANT result OpenSSL expects the same write again. As done moves only on success,
        // the repeated call passes the same pointer and length.
        if (ssl_) {
            int n = SSL_write(ssl_->ssl, bytes.data() + done, static_cast<int>(bytes.size() - done));
            if (n > 0) {
                done += static_cast<std::size_t>(n);
                continue;
            }
            int e = SSL_get_error(ssl_->ssl, n);
            if (e == SSL_ERROR_WANT_READ && waitFor(fd_, POLLIN, deadline)) continue;
            if (e == SSL_ERROR_WANT_WRITE && waitFor(fd_, POLLOUT, deadline)) continue;
            return false;
        }
        // Without MSG_NOSIGNAL, writing to a connection the server has closed would raise SIGPIPE
        // and end the test program.
        ssize_t n = send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR) && waitFor(fd_, POLLOUT, deadline)) continue;
        return false;
    }
    return true;
}

long HttpClient::receive(char* into, std::size_t most, Clock::time_point deadline) {
    for (;;) {
        if (ssl_) {
            int n = SSL_read(ssl_->ssl, into, static_cast<int>(most));
            if (n > 0) return n;
            int e = SSL_get_error(ssl_->ssl, n);
            if (e == SSL_ERROR_WANT_READ && waitFor(fd_, POLLIN, deadline)) continue;
            if (e == SSL_ERROR_WANT_WRITE && waitFor(fd_, POLLOUT, deadline)) continue;
            if (e == SSL_ERROR_ZERO_RETURN) return 0;
            // A close without TLS's closing message ends the connection too.
            if (e == SSL_ERROR_SYSCALL || e == SSL_ERROR_SSL) {
                // SSL_get_error also looks at the thread's error queue, so an entry left here
                // could spoil the verdict on a later TLS call.
                ERR_clear_error();
                return 0;
            }
            return -1;
        }
        ssize_t n = recv(fd_, into, most, 0);
        if (n >= 0) return n;
        if ((errno == EAGAIN || errno == EINTR) && waitFor(fd_, POLLIN, deadline)) continue;
        return -1;
    }
}

HttpResult HttpClient::Get(const std::string& path, const HttpHeaders& headers) {
    return exchange("GET", path, headers, nullptr, "");
}

HttpResult HttpClient::Post(const std::string& path, const HttpHeaders& headers, const std::string& body,
                            const std::string& contentType) {
    return exchange("POST", path, headers, &body, contentType);
}

// One deadline covers connecting, sending, reading and the second attempt. The request is built
// once, ahead of the loop, so that it can be sent again unchanged. A null body leaves out the
// content headers, while an empty one sends "Content-Length: 0".
HttpResult HttpClient::exchange(const std::string& method, const std::string& path,
                                const HttpHeaders& headers, const std::string* body,
                                const std::string& contentType) {
    Clock::time_point deadline = Clock::now() + timeout_;
    std::string request = method + " " + (urlEncode_ ? encodedPath(path) : path) + " HTTP/1.1\r\n";
    request += "Host: " + host_ + ":" + std::to_string(port_) + "\r\n";
    request += "Accept: */*\r\n";
    // HTTP/1.1 keeps connections open by default, so a close has to be asked for.
    if (!keepAlive_) request += "Connection: close\r\n";
    // The caller's headers are added to those above and don't replace them.
    for (const auto& [name, value] : headers) request += name + ": " + value + "\r\n";
    if (body) {
        request += "Content-Type: " + contentType + "\r\n";
        request += "Content-Length: " + std::to_string(body->size()) + "\r\n";
    }
    request += "\r\n";
    if (body) request += *body;

    // A kept connection that the server has closed meanwhile is opened
    // again once.
    for (int attempt = 0; attempt < 2; ++attempt) {
        bool fresh = fd_ < 0;
        if (fresh && !connectNow(deadline)) {
            disconnect();
            return {};
        }
        // A refusal may come before the whole request is taken: what the
        // server answered is read all the same.
        bool sent = sendAll(request, deadline);
        std::string in;
        char buf[16384];
        HttpResponse response;
        std::size_t headerEnd = std::string::npos;
        auto more = [&]() {
            long n = receive(buf, sizeof buf, deadline);
            if (n > 0) in.append(buf, static_cast<std::size_t>(n));
            return n;
        };
        long n = 1;
        while ((headerEnd = in.find("\r\n\r\n")) == std::string::npos && (n = more()) > 0) {
        }
        if (headerEnd == std::string::npos) {
            disconnect();
            // Tries again only when a kept connection ended without giving a single byte. The
            // disconnect above makes the second attempt a fresh one, so it can't come back here.
            if (!fresh && in.empty() && attempt == 0) continue;
            (void)sent;
            return {};
        }
        std::string head = in.substr(0, headerEnd);
        // What was read past the blank line is already the start of the body and stays in the
        // buffer.
        in.erase(0, headerEnd + 4);
        std::size_t lineEnd = head.find("\r\n");
        std::string statusLine = head.substr(0, lineEnd);
        // "HTTP/1.1 200" is 12 characters long, with the status at offset 9.
        if (statusLine.size() < 12 || !statusLine.starts_with("HTTP/1.")) {
            disconnect();
            return {};
        }
        response.status = std::stoi(statusLine.substr(9, 3));
        // Here at stands on the line end before each header, hence the + 2. With "HTTP/1.1 200 OK"
        // it starts at 15 and the first header at 17. Without headers lineEnd is npos and the loop
        // is skipped.
        for (std::size_t at = lineEnd; at != std::string::npos && at < head.size();) {
            std::size_t next = head.find("\r\n", at + 2);
            std::string line =
                head.substr(at + 2, next == std::string::npos ? std::string::npos : next - at - 2);
            at = next;
            std::size_t colon = line.find(':');
            if (colon == std::string::npos) continue;
            std::string value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.erase(0, 1);
            response.headers.emplace(line.substr(0, colon), value);
        }
        bool chunked = strcasecmp(response.get_header_value("Transfer-Encoding").c_str(), "chunked") == 0;
        bool closing = strcasecmp(response.get_header_value("Connection").c_str(), "close") == 0;
        // These answers have no body whatever their headers say; waiting for one on an open
        // connection would last until the deadline.
        if (method == "HEAD" || response.status == 204 || response.status == 304) {
        } else if (chunked) {
            for (;;) {
                std::size_t eol;
                while ((eol = in.find("\r\n")) == std::string::npos && more() > 0) {
                }
                if (eol == std::string::npos) return disconnect(), HttpResult{};
                // The size is hexadecimal, and the conversion stops at the first other character,
                // such as the ";" before a chunk extension. In "5\r\nhello\r\n" the size is 5, and
                // 7 bytes are awaited and removed, of which 5 go to the body. The closing chunk of
                // size 0 still takes its own line end.
                std::size_t size = std::stoul(in.substr(0, eol), nullptr, 16);
                in.erase(0, eol + 2);
                while (in.size() < size + 2 && more() > 0) {
                }
                if (in.size() < size + 2) return disconnect(), HttpResult{};
                response.body += in.substr(0, size);
                in.erase(0, size + 2);
                if (size == 0) break;
            }
        } else if (response.has_header("Content-Length")) {
            std::size_t length = std::stoul(response.get_header_value("Content-Length"));
            while (in.size() < length && more() > 0) {
            }
            // A body cut short gives no result at all, and the connection is dropped, since its
            // place in the stream is lost.
            if (in.size() < length) return disconnect(), HttpResult{};
            response.body = in.substr(0, length);
        } else {
            while (more() > 0) {
            }
            response.body = in;
            // Only the end of the connection marks the end of such a body, so it can't serve
            // another request.
            closing = true;
        }
        if (closing || !keepAlive_) disconnect();
        return HttpResult(std::move(response));
    }
    return {};
}

} // namespace harness
