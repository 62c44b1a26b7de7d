// The listener and the connections on Boost.Beast and Asio.
//
// Each connection lives on a strand of its own, and at any time waits for
// at most one thing of its own: a TLS handshake, a request's first byte, the
// rest of its headers, its body, its page from a worker, the write of its
// answer (or of one piece of a download, and then the next piece from a
// worker), or the end of the client's input after a refusal. One timer keeps
// the deadline of whichever it is; when the deadline or the stop comes, the
// socket's operations are cancelled and the handler that sees the
// cancellation decides: close without an answer, or answer 408 or 503.
// Requests on one connection are read one at a time, so that pipelined
// requests are answered in order; what follows a request waits in the
// buffer.

#include "web/http.h"

#include "web/limits.h"
#include "web/workers.h"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using ErrorCode = boost::system::error_code;

namespace {

constexpr std::size_t readChunk = 16 * 1024;
constexpr std::string_view continueLine = "HTTP/1.1 100 Continue\r\n\r\n";

class Connection;

} // namespace

struct HttpServer::Parts {
    Parts(const WebSettings& s, Sessions& sessions_, AccessLog& l, ServerOptions o)
        : settings(s), sessions(sessions_), log(l), options(o), table(o.mostConnections, o.mostPerAddress),
          contexts(makeContexts(std::max<std::size_t>(1, o.ioThreads))),
          acceptor(asio::make_strand(*contexts[0])) {
        for (auto& io : contexts) busy.push_back(asio::make_work_guard(*io));
    }

    // One I/O context per I/O thread, each run by its own thread alone: a
    // connection stays on the context it was accepted onto, so that its
    // handlers never contend with other threads for one scheduler, and a
    // worker's answer wakes that one thread.
    static std::vector<std::unique_ptr<asio::io_context>> makeContexts(std::size_t count) {
        std::vector<std::unique_ptr<asio::io_context>> made;
        for (std::size_t i = 0; i < count; ++i) made.push_back(std::make_unique<asio::io_context>(1));
        return made;
    }
    asio::io_context& nextContext() { return *contexts[nextContextIndex++ % contexts.size()]; }

    const WebSettings& settings;
    Sessions& sessions;
    AccessLog& log;
    ServerOptions options;
    ConnectionTable table;

    std::vector<std::unique_ptr<asio::io_context>> contexts;
    std::atomic<std::size_t> nextContextIndex{0};
    // Keep the I/O threads running when nothing waits on a socket or a
    // timer: while a worker builds a page after the accepts have stopped.
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> busy;
    std::optional<ssl::context> tls;
    tcp::acceptor acceptor; // on a strand of its own
    std::unique_ptr<Workers> workers;
    std::vector<std::thread> threads;

    std::mutex mutex;
    std::condition_variable closed; // a connection left `live`
    std::map<std::uint64_t, std::weak_ptr<Connection>> live;
    std::uint64_t nextId = 0;
    std::atomic<bool> stopping{false};

    void accept();
    void onAccept(const ErrorCode& ec, tcp::socket socket);
    void forget(std::uint64_t id) {
        table.remove(id);
        std::lock_guard lock(mutex);
        live.erase(id);
        closed.notify_all();
    }
    std::shared_ptr<Connection> find(std::uint64_t id) {
        std::lock_guard lock(mutex);
        auto it = live.find(id);
        return it == live.end() ? nullptr : it->second.lock();
    }
};

namespace {

// The client's address as the log shows it: no port, no brackets, an
// IPv4-mapped address as IPv4.
asio::ip::address plainAddress(const asio::ip::address& address) {
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    return address;
}

bool isLoopback(const asio::ip::address& address) {
    if (address.is_v4()) return (address.to_v4().to_uint() >> 24) == 127;
    return address.to_v6().is_loopback();
}

double millisecondsSince(Clock::time_point from) {
    return std::chrono::duration<double, std::milli>(Clock::now() - from).count();
}

void logUnanswered(HttpServer::Parts& parts, const std::string& address, Clock::time_point since,
                   std::string reason) {
    parts.log.add({std::chrono::system_clock::now(),
                   address,
                   {},
                   {},
                   0,
                   0,
                   millisecondsSince(since),
                   std::move(reason)});
}

class Connection : public std::enable_shared_from_this<Connection> {
  public:
    Connection(HttpServer::Parts& parts, tcp::socket socket, std::uint64_t id, std::string address)
        : parts_(parts), socket_(std::move(socket)), timer_(socket_.get_executor()), id_(id),
          address_(std::move(address)), accepted_(Clock::now()), requestStart_(accepted_) {
        if (parts_.tls) tls_.emplace(socket_, *parts_.tls);
    }

    void start() {
        asio::dispatch(socket_.get_executor(), [self = shared_from_this()] { self->begin(); });
    }

    // From the stop; see beginStop.
    void stop() {
        asio::post(socket_.get_executor(), [self = shared_from_this()] { self->onStop(); });
    }

    // Closed to make room for a new connection.
    void evict() {
        asio::post(socket_.get_executor(), [self = shared_from_this()] {
            if (self->phase_ == Phase::Closed) return;
            self->unanswered("too many connections");
            self->close();
        });
    }

    // After the I/O threads have ended: from the stopping thread alone.
    void closeAtTheEnd() {
        if (phase_ == Phase::Closed) return;
        if (phase_ != Phase::Closing) unanswered("stopping");
        close();
    }

  private:
    enum class Phase : std::uint8_t { Handshake, Waiting, Headers, Body, Handler, Writing, Closing, Closed };

    // Runs f with the stream the connection reads and writes: the socket, or
    // the TLS stream over it.
    template <class F> void withStream(F&& f) {
        if (tls_)
            f(*tls_);
        else
            f(socket_);
    }

    void arm(std::chrono::milliseconds after) {
        timedOut_ = false;
        timer_.expires_after(after);
        timer_.async_wait([self = shared_from_this(), generation = ++timerGeneration_](const ErrorCode& ec) {
            if (!ec && generation == self->timerGeneration_) self->onDeadline();
        });
    }

    void disarm() {
        ++timerGeneration_;
        timer_.cancel();
    }

    void cancelIo() {
        ErrorCode ignored;
        socket_.cancel(ignored);
    }

    void onDeadline() {
        timedOut_ = true;
        if (phase_ == Phase::Closing) return close();
        cancelIo();
    }

    void onStop() {
        stopRequested_ = true;
        switch (phase_) {
        case Phase::Handshake:
        case Phase::Waiting:
        case Phase::Headers:
        case Phase::Body: cancelIo(); break;
        case Phase::Handler:
        case Phase::Writing: // answered, then closed
        case Phase::Closing:
        case Phase::Closed: break;
        }
    }

    void begin() {
        // Accepted just as the stop began, after it passed the connections.
        if (parts_.stopping) return close();
        arm(parts_.options.deadline); // the handshake and the first byte together
        if (!tls_) return waitForRequest();
        phase_ = Phase::Handshake;
        tls_->async_handshake(ssl::stream_base::server, [self = shared_from_this()](const ErrorCode& ec) {
            if (self->phase_ == Phase::Closed) return;
            if (ec) {
                // A client that leaves without a word needs no line; one that
                // speaks no TLS, or another TLS than ours, does.
                if (self->timedOut_)
                    self->unanswered("too slow");
                else if (ec.category() == asio::error::get_ssl_category())
                    self->unanswered("TLS handshake failed");
                return self->close();
            }
            self->waitForRequest();
        });
    }

    // Waits for a request's first byte (unless it is in the buffer already),
    // under the deadline armed before.
    void waitForRequest() {
        if (stopRequested_) return close();
        phase_ = Phase::Waiting;
        if (buffer_.size() > 0) return readHeaders();
        withStream([this](auto& stream) {
            stream.async_read_some(buffer_.prepare(readChunk),
                                   [self = shared_from_this()](const ErrorCode& ec, std::size_t n) {
                                       self->buffer_.commit(n);
                                       self->onFirstBytes(ec);
                                   });
        });
    }

    void onFirstBytes(const ErrorCode& ec) {
        if (phase_ == Phase::Closed) return;
        if (ec && buffer_.size() == 0) {
            // A connection that never asked anything and outstays its
            // deadline is a refusal; one that is done, or kept alive and
            // idle, just closes.
            if (timedOut_ && !answeredAny_) unanswered("too slow");
            return close();
        }
        readHeaders();
    }

    void readHeaders() {
        phase_ = Phase::Headers;
        requestStart_ = Clock::now();
        arm(parts_.options.deadline);
        parser_.emplace();
        parser_->header_limit(static_cast<std::uint32_t>(headerLimit));
        parser_->body_limit(boost::none); // the body is read below, under its own limit
        headerBytes_ = 0;
        parseHeaders();
    }

    // Feeds the buffer to the parser, and reads more while the headers are
    // not complete. Beast keeps its limit for the request line and for the
    // fields apart: the limit of the two together is kept here.
    void parseHeaders() {
        ErrorCode ec;
        if (buffer_.size() > 0) {
            std::size_t used = parser_->put(buffer_.data(), ec);
            buffer_.consume(used);
            headerBytes_ += used;
            if (ec == http::error::need_more) ec = {};
        }
        if (ec) return onHeaders(ec);
        if (parser_->is_header_done())
            return onHeaders(headerBytes_ > headerLimit ? http::error::header_limit : ErrorCode{});
        if (headerBytes_ + buffer_.size() > headerLimit) return onHeaders(http::error::header_limit);
        withStream([this](auto& stream) {
            stream.async_read_some(buffer_.prepare(readChunk),
                                   [self = shared_from_this()](const ErrorCode& e, std::size_t n) {
                                       self->buffer_.commit(n);
                                       if (e || self->timedOut_ || self->stopRequested_)
                                           return self->onHeaders(e ? e : asio::error::operation_aborted);
                                       self->parseHeaders();
                                   });
        });
    }

    void onHeaders(const ErrorCode& ec) {
        if (phase_ == Phase::Closed) return;
        if (ec == http::error::header_limit) return refuse(431, "headers too large");
        // Too slow, stopped, or gone before its headers ended: no answer.
        if (ec && timedOut_)
            unanswered("too slow");
        else if (ec && stopRequested_)
            unanswered("stopping");
        bool gone = ec == http::error::end_of_stream || ec == http::error::partial_message ||
                    (ec && ec.category() != make_error_code(http::error::end_of_stream).category());
        if (ec && (timedOut_ || stopRequested_ || gone)) {
            unanswered("");
            return close();
        }
        if (ec) return refuse(400, "bad request");
        parts_.table.headersRead(id_);
        const auto& head = parser_->get();
        request_ =
            WebRequest{std::string(head.method_string()), std::string(head.target()), {}, {}, address_};
        for (const auto& field : head)
            request_.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
        head_ = true;
        keepAlive_ = head.keep_alive();
        if (head.count(http::field::transfer_encoding) > 0 && !head.chunked())
            return refuse(400, "bad request");
        if (head.chunked())
            body_ = BodyReader::chunked();
        else
            body_ = BodyReader::ofLength(parser_->content_length().value_or(0));
        if (body_->state() == BodyReader::State::TooLarge) return refuse(413, "too large");
        phase_ = Phase::Body;
        arm(parts_.options.deadline);
        bool wantsContinue = beast::iequals(head[http::field::expect], "100-continue");
        if (wantsContinue && body_->state() == BodyReader::State::Reading) {
            withStream([this](auto& stream) {
                asio::async_write(stream, asio::buffer(continueLine.data(), continueLine.size()),
                                  [self = shared_from_this()](const ErrorCode& e, std::size_t) {
                                      if (e) return self->onBody(e);
                                      self->takeBody();
                                  });
            });
            return;
        }
        takeBody();
    }

    // Feeds the buffer to the body reader, and reads more while it wants more.
    void takeBody() {
        auto data = buffer_.data();
        std::string_view bytes(static_cast<const char*>(data.data()), data.size());
        buffer_.consume(body_->take(bytes));
        switch (body_->state()) {
        case BodyReader::State::Done: return onRequest();
        case BodyReader::State::TooLarge: return refuse(413, "too large");
        case BodyReader::State::BadChunk: return refuse(400, "bad chunk");
        case BodyReader::State::Reading: break;
        }
        withStream([this](auto& stream) {
            stream.async_read_some(buffer_.prepare(readChunk),
                                   [self = shared_from_this()](const ErrorCode& ec, std::size_t n) {
                                       self->buffer_.commit(n);
                                       if (ec || self->stopRequested_ || self->timedOut_)
                                           return self->onBody(ec);
                                       self->takeBody();
                                   });
        });
    }

    void onBody(const ErrorCode& ec) {
        if (phase_ == Phase::Closed) return;
        if (stopRequested_) return refuse(503, "stopping");
        if (timedOut_) return refuse(408, "too slow");
        (void)ec; // the client went away with its body unsent
        unanswered("");
        close();
    }

    void onRequest() {
        request_.body = std::move(body_->body());
        body_.reset();
        phase_ = Phase::Handler;
        disarm();
        Checked checked = checkRequest(request_, parts_.settings, parts_.sessions);
        if (PageResponse* answer = std::get_if<PageResponse>(&checked)) return onAnswer(std::move(*answer));
        // The pages touch the data files: a worker builds them.
        parts_.workers->post([self = shared_from_this(), page = std::get<PageRequest>(std::move(checked))] {
            PageResponse answer = respond(page, self->parts_.sessions);
            asio::post(self->socket_.get_executor(),
                       [self, answer = std::move(answer)]() mutable { self->onAnswer(std::move(answer)); });
        });
    }

    // Writes the answer; the connection is kept for the next request unless
    // the client or the stop ends it.
    void onAnswer(PageResponse page) {
        if (phase_ == Phase::Closed) return;
        write(std::move(page), !keepAlive_ || stopRequested_);
    }

    // A refusal of the request being read: its answer, and the connection
    // closed after it, its input drained.
    void refuse(int status, std::string reason) {
        if (!head_) requestLine();
        write(statusPage(status, std::move(reason), head_ ? &request_ : nullptr), true);
    }

    // The method and target of a request refused before its headers were
    // read, for the log: as the parser read them, or from the request line
    // in the buffer when it is there whole.
    void requestLine() {
        if (parser_ && !parser_->get().target().empty()) {
            request_.method = std::string(parser_->get().method_string());
            request_.target = std::string(parser_->get().target());
            logRequest_ = true;
            return;
        }
        auto data = buffer_.data();
        std::string_view text(static_cast<const char*>(data.data()), data.size());
        std::string_view line = text.substr(0, text.find("\r\n"));
        std::size_t space = line.find(' ');
        std::size_t second = space == std::string_view::npos ? space : line.find(' ', space + 1);
        if (line.size() == text.size() || second == std::string_view::npos) return;
        request_.method = std::string(line.substr(0, space));
        request_.target = std::string(line.substr(space + 1, second - space - 1));
        logRequest_ = true;
    }

    // The fields of an answer's head apart from its length: the security
    // headers, the page's, its type, and how the connection goes on.
    template <class Head> void putFields(Head& res, const PageResponse& page) const {
        for (const auto& [name, value] : securityHeaders()) res.insert(name, value);
        for (const auto& [name, value] : page.headers) res.insert(name, value);
        res.set(http::field::content_type, page.contentType);
        if (closing_)
            res.set(http::field::connection, "close");
        else if (parser_ && parser_->get().version() == 10)
            res.set(http::field::connection, "keep-alive");
    }

    void write(PageResponse page, bool closing) {
        phase_ = Phase::Writing;
        arm(parts_.options.deadline);
        closing_ = closing;
        bool head = head_ && request_.method == "HEAD";
        if (page.more) return writeStreamed(std::move(page), head);
        response_.emplace(static_cast<http::status>(page.status), 11);
        auto& res = *response_;
        putFields(res, page);
        res.content_length(page.body.size());
        answered_ = {page.status, head ? 0 : page.body.size(), std::move(page.reason)};
        if (!head) res.body() = std::move(page.body);
        withStream([this](auto& stream) {
            http::async_write(
                stream, *response_,
                [self = shared_from_this()](const ErrorCode& ec, std::size_t) { self->onWritten(ec); });
        });
    }

    // An answer whose body is made as it is sent (PageResponse::more): its
    // head, then each piece as a chunk, each made on a worker once the one
    // before is sent, then the last chunk. No worker waits while a piece is
    // sent, and no deadline runs while one is made; each piece's write has
    // the deadline of a whole answer, so a client that stops reading is
    // closed by it, and the pieces' maker let go with it. An HTTP/1.0
    // client, which knows no chunks, gets the bytes as they are and the
    // connection's end after them.
    void writeStreamed(PageResponse page, bool head) {
        chunked_ = !parser_ || parser_->get().version() != 10;
        if (!chunked_) closing_ = true;
        streamHead_.emplace(static_cast<http::status>(page.status), 11);
        putFields(*streamHead_, page);
        if (chunked_) streamHead_->chunked(true);
        answered_ = {page.status, 0, std::move(page.reason)};
        piece_ = std::move(page.body);
        more_ = std::move(page.more);
        lastPiece_ = false;
        if (head) dropStream();
        serializer_.emplace(*streamHead_);
        withStream([this](auto& stream) {
            http::async_write_header(
                stream, *serializer_,
                [self = shared_from_this()](const ErrorCode& ec, std::size_t) { self->onHeadSent(ec); });
        });
    }

    void onHeadSent(const ErrorCode& ec) {
        if (phase_ == Phase::Closed) return;
        serializer_.reset();
        streamHead_.reset();
        if (ec) return onWritten(ec); // as an answer whose write failed
        streaming_ = true;
        if (!more_) return onWritten(ec); // a HEAD's answer is its head
        sendPiece();
    }

    void sendPiece() {
        if (piece_.empty()) return onPieceSent({}, 0); // an empty chunk would be the last
        arm(parts_.options.deadline);
        withStream([this](auto& stream) {
            auto sent = [self = shared_from_this()](const ErrorCode& ec, std::size_t n) {
                self->onPieceSent(ec, n);
            };
            if (chunked_)
                asio::async_write(stream, http::make_chunk(asio::buffer(piece_)), std::move(sent));
            else
                asio::async_write(stream, asio::buffer(piece_), std::move(sent));
        });
    }

    // `n` counts the chunk's framing too: the log counts the body's bytes
    // that went out, of a piece cut short as well.
    void onPieceSent(const ErrorCode& ec, std::size_t n) {
        if (phase_ == Phase::Closed) return;
        std::size_t sizeLine = 0;
        if (chunked_)
            for (std::size_t size = piece_.size(); size > 0; size >>= 4) ++sizeLine;
        sizeLine += chunked_ ? 2 : 0; // its CRLF
        answered_.bytes += std::min(piece_.size(), n > sizeLine ? n - sizeLine : 0);
        if (ec) return onWritten(ec);
        if (lastPiece_) {
            if (!chunked_) return onWritten(ec);
            arm(parts_.options.deadline);
            withStream([this](auto& stream) {
                asio::async_write(
                    stream, http::make_chunk_last(),
                    [self = shared_from_this()](const ErrorCode& e, std::size_t) { self->onWritten(e); });
            });
            return;
        }
        disarm();
        // The maker and the piece's buffer go to the worker and come back
        // with the next piece.
        parts_.workers->post([self = shared_from_this(), more = std::move(more_),
                              piece = std::move(piece_)]() mutable {
            piece.clear();
            BodyPiece got = more(piece);
            asio::post(self->socket_.get_executor(), [self, more = std::move(more), piece = std::move(piece),
                                                      got = std::move(got)]() mutable {
                self->onPiece(std::move(more), std::move(piece), std::move(got));
            });
        });
        more_ = nullptr;
    }

    void onPiece(BodyStream more, std::string piece, BodyPiece got) {
        more_ = std::move(more);
        piece_ = std::move(piece);
        if (phase_ == Phase::Closed) return dropStream();
        if (!got.failure.empty()) {
            // The client must not take what it has for the whole body: the
            // connection ends without the last chunk.
            unanswered(std::move(got.failure));
            dropStream();
            return linger();
        }
        lastPiece_ = got.last;
        sendPiece();
    }

    // What makes a streamed body holds its open data file: it is let go on a
    // worker, since no I/O thread touches a data file.
    void dropStream() {
        piece_ = std::string();
        if (!more_) return;
        parts_.workers->post([more = std::move(more_)] {});
        more_ = nullptr;
    }

    void onWritten(const ErrorCode& ec) {
        if (phase_ == Phase::Closed) return;
        response_.reset();
        if (ec) {
            unanswered(timedOut_ ? "too slow" : "");
            return close();
        }
        streaming_ = false;
        dropStream();
        AccessEntry entry{std::chrono::system_clock::now(),
                          address_,
                          head_ || logRequest_ ? request_.method : std::string(),
                          head_ || logRequest_ ? std::string(rawTarget()) : std::string(),
                          answered_.status,
                          answered_.bytes,
                          millisecondsSince(requestStart_),
                          std::move(answered_.reason)};
        parts_.log.add(entry);
        answeredAny_ = true;
        head_ = logRequest_ = false;
        loggedClose_ = false;
        parser_.reset();
        if (closing_ || stopRequested_) return linger();
        parts_.table.waiting(id_, Clock::now());
        arm(parts_.options.deadline); // the kept-alive connection's idle time
        waitForRequest();
    }

    // The target without its query, as it came.
    std::string_view rawTarget() const {
        std::string_view target = request_.target;
        return target.substr(0, target.find('?'));
    }

    // The sending side is shut, and what the client still sends is read and
    // dropped for a while, so that a close with unread input does not reset
    // the connection before the client has read the answer.
    void linger() {
        phase_ = Phase::Closing;
        ErrorCode ignored;
        socket_.shutdown(tcp::socket::shutdown_send, ignored);
        arm(parts_.options.linger);
        drained_ = 0;
        drain();
    }

    void drain() {
        socket_.async_read_some(asio::buffer(scratch_), [self = shared_from_this()](const ErrorCode& ec,
                                                                                    std::size_t n) {
            self->drained_ += n;
            if (ec || self->phase_ != Phase::Closing || self->drained_ >= self->parts_.options.lingerBytes)
                return self->close();
            self->drain();
        });
    }

    // A '-' line for a connection closed without an answer to the request it
    // had begun, or to any when the server closes it.
    // A streamed answer cut short after its head has its line with its
    // status and the bytes sent, and why it was cut.
    void unanswered(std::string reason) {
        if (phase_ == Phase::Closed || loggedClose_) return;
        loggedClose_ = true;
        if (streaming_) {
            parts_.log.add({std::chrono::system_clock::now(), address_, request_.method,
                            std::string(rawTarget()), answered_.status, answered_.bytes,
                            millisecondsSince(requestStart_),
                            reason.empty() ? std::string("closed by the client") : std::move(reason)});
            return;
        }
        bool begun = phase_ == Phase::Headers || phase_ == Phase::Body || phase_ == Phase::Handler ||
                     phase_ == Phase::Writing;
        if (!begun && reason.empty()) return; // a client that asked nothing and left
        logUnanswered(parts_, address_, begun ? requestStart_ : accepted_, std::move(reason));
    }

    void close() {
        if (phase_ == Phase::Closed) return;
        phase_ = Phase::Closed;
        disarm();
        dropStream();
        ErrorCode ignored;
        socket_.close(ignored);
        parts_.forget(id_);
    }

    HttpServer::Parts& parts_;
    tcp::socket socket_;
    std::optional<ssl::stream<tcp::socket&>> tls_;
    asio::steady_timer timer_;
    std::uint64_t timerGeneration_ = 0;
    std::uint64_t id_;
    std::string address_;
    Clock::time_point accepted_, requestStart_;

    Phase phase_ = Phase::Waiting;
    bool timedOut_ = false;
    bool stopRequested_ = false;
    bool answeredAny_ = false;
    bool loggedClose_ = false;
    bool keepAlive_ = true;
    bool closing_ = false;
    bool head_ = false;       // request_ holds a request whose headers were read
    bool logRequest_ = false; // or the request line of one refused before

    beast::flat_buffer buffer_{2 * readChunk};
    std::optional<http::request_parser<http::empty_body>> parser_;
    std::optional<BodyReader> body_;
    WebRequest request_;
    std::optional<http::response<http::string_body>> response_;
    // A streamed answer: its head while it is sent, the piece being sent,
    // and what makes the next (away on a worker while it makes one).
    std::optional<http::response<http::empty_body>> streamHead_;
    std::optional<http::response_serializer<http::empty_body>> serializer_;
    BodyStream more_;
    std::string piece_;
    bool chunked_ = false;
    bool lastPiece_ = false;
    bool streaming_ = false; // its head is sent: a cut is logged with its status
    struct Answered {
        int status = 0;
        std::size_t bytes = 0;
        std::string reason;
    } answered_;
    std::size_t headerBytes_ = 0; // of the request line and fields, taken by the parser
    std::size_t drained_ = 0;
    std::array<char, readChunk> scratch_{};
};

} // namespace

void HttpServer::Parts::accept() {
    acceptor.async_accept(asio::make_strand(nextContext()), [this](const ErrorCode& ec, tcp::socket socket) {
        onAccept(ec, std::move(socket));
    });
}

void HttpServer::Parts::onAccept(const ErrorCode& ec, tcp::socket socket) {
    if (stopping || !acceptor.is_open()) return;
    if (ec) {
        // Out of descriptors, or a connection gone before its accept: a
        // short pause, so that a lasting failure does not spin.
        auto pause =
            std::make_shared<asio::steady_timer>(acceptor.get_executor(), std::chrono::milliseconds(50));
        pause->async_wait([this, pause](const ErrorCode&) {
            if (!stopping) accept();
        });
        return;
    }
    ErrorCode error;
    tcp::endpoint peer = socket.remote_endpoint(error);
    if (error) return accept();
    asio::ip::address address = plainAddress(peer.address());
    std::string shown = address.to_string();
    socket.set_option(tcp::no_delay(true), error);
    std::uint64_t id;
    {
        std::lock_guard lock(mutex);
        id = ++nextId;
    }
    ConnectionTable::Admission admission = table.admit(id, shown, !isLoopback(address), Clock::now());
    if (!admission.admitted) {
        logUnanswered(*this, shown, Clock::now(), "too many connections");
        socket.close(error);
        return accept();
    }
    if (admission.closed)
        if (std::shared_ptr<Connection> old = find(*admission.closed)) old->evict();
    auto connection = std::make_shared<Connection>(*this, std::move(socket), id, shown);
    {
        std::lock_guard lock(mutex);
        live[id] = connection;
    }
    connection->start();
    accept();
}

HttpServer::HttpServer(const WebSettings& settings, Sessions& sessions, AccessLog& log, ServerOptions options)
    : parts_(std::make_unique<Parts>(settings, sessions, log, options)) {}

HttpServer::~HttpServer() {
    if (parts_->workers) parts_->workers->stop();
    for (std::thread& t : parts_->threads)
        if (t.joinable()) t.join();
}

bool HttpServer::useTls(const std::string& certificate, const std::string& key) {
    try {
        ssl::context context(ssl::context::tls_server);
        context.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                            ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 |
                            ssl::context::no_compression);
        context.use_certificate_chain(asio::buffer(certificate));
        context.use_private_key(asio::buffer(key), ssl::context::pem);
        if (SSL_CTX_check_private_key(context.native_handle()) != 1) return false;
        parts_->tls.emplace(std::move(context));
        return true;
    } catch (const boost::system::system_error&) {
        return false;
    }
}

int HttpServer::listen(const std::string& address, int port, std::string& why) {
    ErrorCode ec;
    asio::ip::address ip = asio::ip::make_address(address, ec);
    if (ec) {
        why = "not an address";
        return 0;
    }
    tcp::endpoint endpoint(ip, static_cast<unsigned short>(port));
    tcp::acceptor& acceptor = parts_->acceptor;
    // SO_REUSEADDR only, never SO_REUSEPORT: a port another server holds
    // must refuse the bind, not be shared with it.
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) {
        tcp::endpoint bound = acceptor.local_endpoint(ec);
        if (!ec) return bound.port();
    }
    why = ec.category() == boost::system::system_category() ? std::strerror(ec.value()) : ec.message();
    return 0;
}

void HttpServer::start() {
    Parts& p = *parts_;
    p.workers = std::make_unique<Workers>(p.options.workers);
    p.accept();
    for (auto& io : p.contexts) p.threads.emplace_back([&io] { io->run(); });
}

void HttpServer::beginStop() {
    Parts& p = *parts_;
    p.stopping = true;
    asio::post(p.acceptor.get_executor(), [&p] {
        ErrorCode ignored;
        p.acceptor.close(ignored);
    });
    std::vector<std::shared_ptr<Connection>> all;
    {
        std::lock_guard lock(p.mutex);
        for (auto& [id, weak] : p.live)
            if (auto c = weak.lock()) all.push_back(c);
    }
    for (auto& c : all) c->stop();
}

bool HttpServer::waitForConnections(std::chrono::steady_clock::time_point until) {
    Parts& p = *parts_;
    std::unique_lock lock(p.mutex);
    return p.closed.wait_until(lock, until, [&p] { return p.live.empty(); });
}

void HttpServer::finish() {
    Parts& p = *parts_;
    for (auto& io : p.contexts) io->stop();
    for (std::thread& t : p.threads)
        if (t.joinable()) t.join();
    std::vector<std::shared_ptr<Connection>> left;
    {
        std::lock_guard lock(p.mutex);
        for (auto& [id, weak] : p.live)
            if (auto c = weak.lock()) left.push_back(c);
    }
    // No I/O thread runs now: the connections are closed from here.
    for (auto& c : left) c->closeAtTheEnd();
    left.clear();
    if (p.workers) p.workers->stop();
}
