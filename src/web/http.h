// The connections: HTTP/1.1, plain or under TLS, read and written
// asynchronously on a pool of I/O threads, each request checked there and
// its page built on the workers. Deadlines, limits and the stop are kept
// here; what a request means is server.h's and the pages'.
//
// The only file that includes Boost.Beast and Asio: keep it so, since each
// file that includes them takes a minute to compile.
#pragma once

#include "web/log.h"
#include "web/server.h"
#include "web/sessions.h"

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

struct ServerOptions {
    std::size_t ioThreads = 2;
    std::size_t workers = 8;
    // From an accept to a request's first byte (a TLS handshake included),
    // from its first byte to the end of its headers, for its body, and for
    // a kept-alive connection between two requests; also for an answer to
    // be taken.
    std::chrono::milliseconds deadline{10000};
    // After a refusal that closes the connection, input is read and
    // dropped for this long, or up to lingerBytes, so that the client
    // reads the answer rather than a reset.
    std::chrono::milliseconds linger{1000};
    std::size_t lingerBytes = 1024 * 1024;
    std::size_t mostConnections = 256;
    std::size_t mostPerAddress = 32; // beyond loopback
};

class HttpServer {
  public:
    // `settings`, `sessions` and `log` must outlive the server.
    HttpServer(const WebSettings& settings, Sessions& sessions, AccessLog& log, ServerOptions options);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Serves TLS with this certificate chain and private key (PEM texts);
    // false when they are no usable pair.
    bool useTls(const std::string& certificate, const std::string& key);
    // Binds and listens (SO_REUSEADDR only); the port bound, or 0 with the
    // reason in `why`.
    int listen(const std::string& address, int port, std::string& why);
    // Starts the workers and the I/O threads, which accept and serve.
    void start();
    // The stop: no more accepts; idle connections and those whose headers
    // are not read are closed, a body still arriving gets 503, a request
    // in a handler is answered; each closes once answered.
    void beginStop();
    // Waits until no connection is left or `until` comes; true when none is.
    bool waitForConnections(std::chrono::steady_clock::time_point until);
    // Closes every connection left, ends the I/O threads, and waits for each
    // worker to finish the call it is in (its answer is dropped).
    void finish();

    // What the server holds: http.cpp's alone.
    struct Parts;

  private:
    std::unique_ptr<Parts> parts_;
};
