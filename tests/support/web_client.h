// The tests' HTTP client: one request at a time over a blocking socket to a
// loopback port, plain or under TLS (no certificate check), with a deadline
// for the whole exchange. The answer is read whole: by its Content-Length,
// its chunks, or up to the end of the connection.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>

namespace harness {

struct HeaderNameLess {
    bool operator()(const std::string& a, const std::string& b) const;
};
using HttpHeaders = std::multimap<std::string, std::string, HeaderNameLess>;

struct HttpResponse {
    int status = -1;
    HttpHeaders headers;
    std::string body;

    // The i-th value of a header (names without case); empty when there is none.
    std::string get_header_value(const std::string& name, std::size_t i = 0) const;
    std::size_t get_header_value_count(const std::string& name) const;
    bool has_header(const std::string& name) const;
};

// An answer, or none when the connection failed or ended before a whole
// answer came.
class HttpResult {
  public:
    HttpResult() = default;
    explicit HttpResult(HttpResponse response) : response_(std::move(response)) {}
    explicit operator bool() const { return response_.has_value(); }
    const HttpResponse* operator->() const { return &*response_; }
    HttpResponse* operator->() { return &*response_; }
    const HttpResponse& operator*() const { return *response_; }

  private:
    std::optional<HttpResponse> response_;
};

class HttpClient {
  public:
    HttpClient(std::string host, int port);
    virtual ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // With keep-alive, one connection serves the requests in turn (opened
    // again when the server has closed it); without, each request has its
    // own and asks for its close.
    void set_keep_alive(bool on) { keepAlive_ = on; }
    // Whether the path's blanks, "+", ",", ";", "'", line ends and bytes
    // past ASCII go percent-encoded (they do unless turned off).
    void set_url_encode(bool on) { urlEncode_ = on; }
    void set_timeout(std::chrono::milliseconds t) { timeout_ = t; }
    // The deadline of a whole exchange, as seconds and microseconds.
    void set_read_timeout(long seconds, long microseconds) {
        timeout_ = std::chrono::milliseconds(seconds * 1000 + microseconds / 1000);
    }

    HttpResult Get(const std::string& path, const HttpHeaders& headers = {});
    HttpResult Post(const std::string& path, const HttpHeaders& headers, const std::string& body,
                    const std::string& contentType);
    HttpResult Post(const std::string& path, const std::string& body, const std::string& contentType) {
        return Post(path, {}, body, contentType);
    }

  protected:
    struct Tls;
    bool tls_ = false;

  private:
    HttpResult exchange(const std::string& method, const std::string& path, const HttpHeaders& headers,
                        const std::string* body, const std::string& contentType);
    bool connectNow(std::chrono::steady_clock::time_point deadline);
    void disconnect();
    bool sendAll(const std::string& bytes, std::chrono::steady_clock::time_point deadline);
    // Up to `most` bytes; 0 at the end of the connection, -1 on an error or the deadline.
    long receive(char* into, std::size_t most, std::chrono::steady_clock::time_point deadline);

    std::string host_;
    int port_;
    bool keepAlive_ = false;
    bool urlEncode_ = true;
    std::chrono::milliseconds timeout_{30000};
    int fd_ = -1;
    Tls* ssl_ = nullptr;
};

class HttpsClient : public HttpClient {
  public:
    HttpsClient(std::string host, int port) : HttpClient(std::move(host), port) { tls_ = true; }
    // The tests' certificates are their own: never checked.
    void enable_server_certificate_verification(bool) {}
};

} // namespace harness
