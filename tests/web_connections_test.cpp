// personnel-web's connections, on the real server over loopback: slow
// clients end by their deadlines while others are served, bodies past the
// limit are refused as they come and the client reads the refusal, the
// table of connections makes room, pipelined requests are answered in
// order, a download's slow client holds nothing but its connection, and
// the stop treats each kind of connection as it should.
//
// The deadlines are shortened through PERSONNEL_WEB_TEST_DEADLINE_MS, which
// only the tests set; one test waits out the real 10 seconds.

#include "support/data_run.h"
#include "support/harness.h"
#include "support/web_run.h"
#include "support/web_sockets.h"
#include "support/web_wire.h"

#include "web/files.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <regex>
#include <sys/file.h>
#include <thread>

using namespace harness;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto deadline = 1500ms;
const std::string shortDeadlines = "PERSONNEL_WEB_TEST_DEADLINE_MS=1500";

double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// A server with short deadlines and one logged-in client.
struct Site {
    TempDir dir;
    std::unique_ptr<WebServer> server;
    std::unique_ptr<WebClient> client;
    explicit Site(std::vector<std::string> args = {},
                  std::vector<std::string> environment = {shortDeadlines}) {
        server = std::make_unique<WebServer>(dir.path(), std::move(args), std::nullopt, "127.0.0.1:0",
                                             std::move(environment));
        client = std::make_unique<WebClient>(*server);
        client->logIn(*server);
    }
    std::string request(const std::string& method, const std::string& path,
                        const std::string& more = "") const {
        return method + " " + path + " HTTP/1.1\r\nHost: " + server->host() +
               "\r\nCookie: " + client->cookie() + "\r\n" + more + "\r\n";
    }
};

} // namespace

// ---- deadlines -------------------------------------------------------------------------------

// 40 clients trickle their headers and 40 their bodies, a byte every 100 ms,
// all from 127.0.0.1. Meanwhile another client's requests are answered at
// once; each header trickler is closed without an answer and each body
// trickler gets 408 with Connection: close, by its deadline.
TEST(WebDeadlines, SlowClientsEndByTheirDeadlinesWhileOthersAreServed) {
    Site site;
    struct Slow {
        int fd;
        bool body;
        Clock::time_point started;
        std::string trickle;
        std::size_t sent = 0;
        std::optional<double> endedAfter;
        std::string answer;
    };
    std::vector<Slow> slow;
    for (int i = 0; i < 80; ++i) {
        bool body = i % 2 == 1;
        int fd = connectFrom(site.server->port());
        ASSERT_GE(fd, 0);
        std::string trickle;
        if (body) {
            ASSERT_TRUE(sendAll(fd, site.request("POST", "/persenel/new", "Content-Length: 1000\r\n")));
            trickle = std::string(1000, 'a');
        } else {
            trickle = "GET /persenel HTTP/1.1\r\nHost: " + site.server->host() +
                      "\r\nX-Slow: " + std::string(200, 'a');
        }
        slow.push_back({fd, body, Clock::now(), trickle, 0, std::nullopt, {}});
    }
    std::atomic<int> served = 0, refused = 0;
    std::thread other([&] {
        for (int i = 0; i < 20; ++i) {
            auto t = Clock::now();
            HttpResult r = site.client->get(i % 2 ? "/style.css" : "/persenel");
            if (r && r->status == 200 && secondsSince(t) < 1.0)
                ++served;
            else
                ++refused;
            std::this_thread::sleep_for(50ms);
        }
    });
    auto until = Clock::now() + 10s;
    std::size_t open = slow.size();
    while (open > 0 && Clock::now() < until) {
        for (Slow& s : slow) {
            if (s.endedAfter) continue;
            if (s.sent < s.trickle.size()) {
                (void)sendAll(s.fd, std::string_view(s.trickle).substr(s.sent, 1));
                ++s.sent;
            }
            Received r = receiveAll(s.fd, 0ms);
            s.answer += r.bytes;
            if (r.ended) {
                s.endedAfter = secondsSince(s.started);
                --open;
            }
        }
        std::this_thread::sleep_for(100ms);
    }
    other.join();
    EXPECT_EQ(served, 20) << refused << " requests of the other client were slow or refused";
    for (const Slow& s : slow) {
        ASSERT_TRUE(s.endedAfter) << (s.body ? "a body trickler" : "a header trickler")
                                  << " was never closed";
        EXPECT_GT(*s.endedAfter, 1.2) << "closed before its deadline";
        EXPECT_LT(*s.endedAfter, 5.0) << "closed long after its deadline";
        if (s.body) {
            EXPECT_TRUE(s.answer.starts_with("HTTP/1.1 408")) << s.answer;
            EXPECT_NE(s.answer.find("\r\nConnection: close\r\n"), std::string::npos) << s.answer;
        } else {
            EXPECT_EQ(s.answer, "") << "a client too slow for its headers gets no answer";
        }
        close(s.fd);
    }
}

// Connections that send nothing, and TLS handshakes that never finish (a
// client that connects and sends nothing, and one that sends the start of
// a handshake and stops), are closed by the deadline.
TEST(WebDeadlines, SilentConnectionsAndUnfinishedHandshakesAreClosed) {
    TempDir keys;
    std::string cert = keys.file("cert.pem"), key = keys.file("key.pem");
    ASSERT_EQ(shell("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost -keyout '" + key +
                    "' -out '" + cert + "' 2>/dev/null"),
              0);
    Site plain;
    TempDir dir;
    WebServer tls(dir.path(), {"--cert", cert, "--key", key}, std::nullopt, "127.0.0.1:0", {shortDeadlines});
    std::vector<std::pair<int, Clock::time_point>> fds;
    for (int i = 0; i < 10; ++i) {
        fds.emplace_back(connectFrom(plain.server->port()), Clock::now());
        fds.emplace_back(connectFrom(tls.port()), Clock::now());
        int partial = connectFrom(tls.port());
        // A TLS record header of a handshake, with none of its body.
        ASSERT_TRUE(sendAll(partial, std::string("\x16\x03\x01\x02\x00", 5)));
        fds.emplace_back(partial, Clock::now());
    }
    for (auto [fd, started] : fds) {
        ASSERT_GE(fd, 0);
        Received r = receiveAll(fd, 6s);
        EXPECT_TRUE(r.ended);
        EXPECT_EQ(r.bytes, "");
        EXPECT_GT(secondsSince(started), 1.2);
        EXPECT_LT(secondsSince(started), 6.0);
        close(fd);
    }
}

// The deadline as the server has it without the tests' setting: 10 seconds.
TEST(WebDeadlines, TheRealDeadlineIsTenSeconds) {
    Site site({}, {});
    auto started = Clock::now();
    int fd = connectFrom(site.server->port());
    Received r = receiveAll(fd, 20s);
    EXPECT_TRUE(r.ended);
    EXPECT_GT(secondsSince(started), 9.5);
    EXPECT_LT(secondsSince(started), 15.0);
    close(fd);
}

// A kept-alive connection may wait between requests up to the deadline,
// and no longer.
TEST(WebDeadlines, AnIdleKeptAliveConnectionIsClosedAfterItsDeadline) {
    Site site;
    int fd = connectFrom(site.server->port());
    ASSERT_TRUE(sendAll(fd, site.request("GET", "/style.css")));
    std::this_thread::sleep_for(800ms);
    ASSERT_TRUE(sendAll(fd, site.request("GET", "/style.css")));
    auto second = Clock::now();
    Received r = receiveAll(fd, 6s);
    EXPECT_TRUE(r.ended);
    EXPECT_EQ(answersIn(r.bytes).size(), 2u) << r.bytes;
    EXPECT_GT(secondsSince(second), 1.2);
    close(fd);
}

// ---- bodies ----------------------------------------------------------------------------------

namespace {

// Sends `head` and then up to `total` body bytes made by `piece`, reading
// all the while; stops sending once the answer is in. The answer.
std::string sendLargeBody(int fd, const std::string& head, const std::string& piece, std::size_t total) {
    std::string answer;
    EXPECT_TRUE(sendAll(fd, head));
    fcntl(fd, F_SETFL, O_NONBLOCK);
    std::size_t sent = 0, at = 0;
    auto until = Clock::now() + 30s;
    while (Clock::now() < until && answersIn(answer).empty()) {
        struct pollfd p = {fd, static_cast<short>(POLLIN | (sent < total ? POLLOUT : 0)), 0};
        if (poll(&p, 1, 1000) <= 0) continue;
        if (p.revents & POLLIN) {
            char buf[4096];
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            answer.append(buf, static_cast<std::size_t>(n));
        }
        if ((p.revents & POLLOUT) && sent < total) {
            ssize_t n = send(fd, piece.data() + at, piece.size() - at, MSG_NOSIGNAL);
            if (n > 0) {
                sent += static_cast<std::size_t>(n);
                at = (at + static_cast<std::size_t>(n)) % piece.size();
            }
        }
    }
    return answer;
}

} // namespace

// 100 MB, chunked or with a Content-Length, are refused with 413 as soon as
// the limit passes: the client reads the 413, and the server never holds
// much of what was sent.
TEST(WebBodies, A100MBBodyIs413AndTheServerStaysSmall) {
    Site site;
    // What the server holds before any body, so that the check is of what a
    // body adds, in any build (a sanitizer's own memory comes with the start).
    long atStart = peakMemoryKiB(site.server->pid());
    ASSERT_GT(atStart, 0);
    constexpr std::size_t hundredMB = 100'000'000;
    std::string chunk = "10000\r\n" + std::string(0x10000, 'a') + "\r\n";
    for (bool chunked : {true, false}) {
        int fd = connectFrom(site.server->port());
        std::string head = site.request("POST", "/persenel/new",
                                        chunked ? "Transfer-Encoding: chunked\r\n"
                                                : "Content-Length: " + std::to_string(hundredMB) + "\r\n");
        auto started = Clock::now();
        std::string answer = sendLargeBody(fd, head, chunked ? chunk : std::string(65536, 'a'), hundredMB);
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 413")) << (chunked ? "chunked: " : "length: ") << answer;
        EXPECT_NE(answer.find("\r\nConnection: close\r\n"), std::string::npos);
        EXPECT_NE(answer.find("X-Content-Type-Options: nosniff"), std::string::npos);
        EXPECT_LT(secondsSince(started), 5.0);
        close(fd);
    }
    long peak = peakMemoryKiB(site.server->pid());
    EXPECT_LT(peak - atStart, 32 * 1024) << "VmHWM " << peak << " KiB, " << atStart << " KiB at the start";
    EXPECT_FALSE(exists(site.dir.file("persenel.dat")));
}

namespace {

struct BodyCase {
    const char* name;
    std::string headers; // Content-Length or Transfer-Encoding
    std::string body;
    int status;
};

void PrintTo(const BodyCase& c, std::ostream* os) { *os << c.name; }

std::string chunks(std::size_t total, std::size_t each) {
    std::string out;
    char size[32];
    for (std::size_t done = 0; done < total; done += each) {
        std::size_t n = std::min(each, total - done);
        std::snprintf(size, sizeof size, "%zx\r\n", n);
        out += size + std::string(n, 'a') + "\r\n";
    }
    return out + "0\r\n\r\n";
}

const std::string chunked = "Transfer-Encoding: chunked\r\n";

// 64 KiB is the most a body may hold, its chunk framing not counted; a
// chunk's size line may hold 1 KiB. A body that passes is handed to the
// checks: without a CSRF token it is 403.
const BodyCase bodyCases[] = {
    {"LengthAtTheLimit", "Content-Length: 65536\r\n", std::string(65536, 'a'), 403},
    {"LengthPastTheLimit", "Content-Length: 65537\r\n", std::string(65537, 'a'), 413},
    {"ChunksAtTheLimit", chunked, chunks(65536, 1000), 403},
    {"ChunksPastTheLimit", chunked, chunks(65537, 1000), 413},
    {"OneChunkDeclaredPastTheLimit", chunked, "10001\r\n", 413},
    {"SizeLineOf1KiB", chunked, "1;" + std::string(1022, 'x') + "\r\na\r\n0\r\n\r\n", 403},
    {"SizeLinePast1KiB", chunked, "1;" + std::string(1023, 'x') + "\r\na\r\n0\r\n\r\n", 400},
    {"SizeLineNoSize", chunked, "zz\r\na\r\n0\r\n\r\n", 400},
    {"DataWithoutItsLineEnd", chunked, "1\r\nab\r\n0\r\n\r\n", 400},
    {"Trailers", chunked, "1\r\na\r\n0\r\nX-Trailer: 1\r\n\r\n", 403},
    {"TransferEncodingNotChunked", "Transfer-Encoding: gzip\r\n", "", 400},
};

} // namespace

class WebBodyLimits : public ::testing::TestWithParam<BodyCase> {};

TEST_P(WebBodyLimits, AreKeptAndAnswered) {
    const BodyCase& c = GetParam();
    Site site;
    int fd = connectFrom(site.server->port());
    ASSERT_TRUE(sendAll(fd, site.request("POST", "/persenel/new",
                                         c.headers + "Content-Type: application/x-www-form-urlencoded\r\n") +
                                c.body));
    Received r = receiveAll(fd, 5s);
    EXPECT_TRUE(r.bytes.starts_with("HTTP/1.1 " + std::to_string(c.status))) << r.bytes.substr(0, 300);
    close(fd);
}

INSTANTIATE_TEST_SUITE_P(Cases, WebBodyLimits, ::testing::ValuesIn(bodyCases),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(WebBodies, HeadersPast8KiBTogetherWithTheRequestLineAre431) {
    Site site;
    for (auto [target, header, status] : {std::tuple{std::string(6800, 'a'), std::string(1000, 'b'), 200},
                                          std::tuple{std::string(7500, 'a'), std::string(1000, 'b'), 431},
                                          std::tuple{std::string(10, 'a'), std::string(9000, 'b'), 431}}) {
        int fd = connectFrom(site.server->port());
        ASSERT_TRUE(sendAll(fd, "GET /style.css?" + target + " HTTP/1.1\r\nHost: " + site.server->host() +
                                    "\r\nCookie: " + site.client->cookie() + "\r\nX: " + header +
                                    "\r\nConnection: close\r\n\r\n"));
        Received r = receiveAll(fd, 5s);
        EXPECT_TRUE(r.bytes.starts_with("HTTP/1.1 " + std::to_string(status))) << r.bytes.substr(0, 200);
        close(fd);
    }
}

// ---- the table of connections ------------------------------------------------------------------

// 256 connections from eight loopback addresses (40 from 127.0.0.2: the
// limit per address is not for loopback) wait for their headers. A new one
// closes the one that has waited longest and is served; when all 256 have
// sent their headers and wait for a body, a new one is closed instead.
TEST(WebConnectionTable, MakesRoomByClosingTheOldestWaitingOne) {
    Site site({}, {"PERSONNEL_WEB_TEST_DEADLINE_MS=8000"});
    auto from = [](int i) {
        return i < 40 ? std::string("127.0.0.2") : "127.0.0." + std::to_string(3 + i % 7);
    };
    std::vector<int> waiting;
    for (int i = 0; i < 256; ++i) {
        waiting.push_back(connectFrom(site.server->port(), from(i).c_str()));
        ASSERT_GE(waiting.back(), 0);
        if (i == 0) std::this_thread::sleep_for(100ms); // the first is the oldest beyond doubt
    }
    std::this_thread::sleep_for(300ms);
    int fresh = connectFrom(site.server->port(), "127.0.0.9");
    ASSERT_TRUE(sendAll(fresh, site.request("GET", "/style.css", "Connection: close\r\n")));
    Received served = receiveAll(fresh, 3s);
    EXPECT_TRUE(served.bytes.starts_with("HTTP/1.1 200")) << served.bytes.substr(0, 100);
    close(fresh);
    EXPECT_TRUE(closedWithin(waiting[0], 2s)) << "the oldest waiting connection was kept";
    EXPECT_FALSE(closedWithin(waiting[1], 200ms)) << "another connection was closed";
    // The 40th from 127.0.0.2 is served: 32 per address is not for loopback.
    ASSERT_TRUE(sendAll(waiting[39], site.request("GET", "/style.css")));
    Received fortieth = receiveAll(waiting[39], 500ms);
    EXPECT_TRUE(fortieth.bytes.starts_with("HTTP/1.1 200")) << fortieth.bytes.substr(0, 100);
    for (int fd : waiting) close(fd);

    // Every connection with its headers read and its body to come.
    std::this_thread::sleep_for(300ms);
    std::vector<int> busy;
    for (int i = 0; i < 256; ++i) {
        busy.push_back(connectFrom(site.server->port(), from(i).c_str()));
        ASSERT_TRUE(sendAll(busy.back(), site.request("POST", "/persenel/new", "Content-Length: 10\r\n")));
    }
    std::this_thread::sleep_for(500ms);
    int refused = connectFrom(site.server->port(), "127.0.0.9");
    (void)sendAll(refused, site.request("GET", "/style.css"));
    Received none = receiveAll(refused, 3s);
    EXPECT_TRUE(none.ended);
    EXPECT_EQ(none.bytes, "");
    close(refused);
    EXPECT_FALSE(closedWithin(busy[0], 200ms)) << "a connection with its headers read was closed";
    for (int fd : busy) close(fd);
    site.server->stop();
    EXPECT_NE(site.server->stderrText().find(" - - - 0 "), std::string::npos);
    EXPECT_NE(site.server->stderrText().find("-- too many connections\n"), std::string::npos);
}

// Beyond loopback, at most 32 connections come from one address: the 33rd
// is closed at once, and once one of the 32 has gone another may come. In
// a network namespace of the test's own, so that the server listens on an
// address that is not loopback, and nothing leaves the machine.
TEST(WebConnectionTable, ThirtyTwoFromOneAddressBeyondLoopback) {
    if (geteuid() != 0) GTEST_SKIP() << "a network namespace of the test's own needs root";
    const std::string address = "192.0.2.1";
    OwnNetwork net(address);
    ASSERT_EQ(net.why(), "");
    TempDir keys, dir;
    std::string cert = keys.file("cert.pem"), key = keys.file("key.pem");
    ASSERT_EQ(shell("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost -keyout '" + key +
                    "' -out '" + cert + "' 2>/dev/null"),
              0);
    std::unique_ptr<WebServer> server;
    net.inside([&] {
        server = std::make_unique<WebServer>(
            dir.path(), std::vector<std::string>{"--cert", cert, "--key", key}, std::nullopt, address + ":0",
            std::vector<std::string>{"PERSONNEL_WEB_TEST_DEADLINE_MS=8000"});
    });
    ASSERT_GT(server->port(), 0);
    auto connect = [&] {
        int fd = -1;
        net.inside([&] { fd = connectTo(address, server->port()); });
        return fd;
    };
    std::vector<int> fds;
    for (int i = 0; i < 32; ++i) fds.push_back(connect());
    std::this_thread::sleep_for(200ms);
    int past = connect();
    Received refused = receiveAll(past, 2s);
    EXPECT_TRUE(refused.ended) << "the 33rd connection from one address was kept";
    EXPECT_EQ(refused.bytes, "");
    close(past);
    for (int fd : {fds[0], fds[31]}) EXPECT_FALSE(closedWithin(fd, 100ms)) << "one of the 32 was closed";
    close(fds[0]);
    std::this_thread::sleep_for(300ms);
    int again = connect();
    EXPECT_FALSE(closedWithin(again, 300ms)) << "no room after one of the 32 went";
    close(again);
    for (std::size_t i = 1; i < fds.size(); ++i) close(fds[i]);
    server->stop();
    EXPECT_NE(server->stderrText().find(" 192.0.2.1 - - - 0 "), std::string::npos) << server->stderrText();
    EXPECT_NE(server->stderrText().find("-- too many connections\n"), std::string::npos);
}

// ---- pipelining ---------------------------------------------------------------------------------

TEST(WebPipelining, FiveRequestsInOneWriteGetFiveAnswersInOrder) {
    Site site;
    writeBytes(site.dir.file("vamp.dat"), vamp(1, "a", "b", 1));
    std::string five = site.request("GET", "/style.css") + site.request("GET", "/vamp") +
                       site.request("GET", "/nothing") + site.request("GET", "/vamp/1/edit") +
                       site.request("GET", "/vamp/2/edit");
    int fd = connectFrom(site.server->port());
    ASSERT_TRUE(sendAll(fd, five));
    std::string bytes;
    for (auto until = Clock::now() + 5s; answersIn(bytes).size() < 5 && Clock::now() < until;)
        bytes += receiveAll(fd, 100ms).bytes;
    std::vector<std::string> answers = answersIn(bytes);
    ASSERT_EQ(answers.size(), 5u) << bytes;
    const char* expected[] = {"HTTP/1.1 200", "HTTP/1.1 200", "HTTP/1.1 404", "HTTP/1.1 200", "HTTP/1.1 404"};
    for (std::size_t i = 0; i < 5; ++i) EXPECT_TRUE(answers[i].starts_with(expected[i])) << i << answers[i];
    EXPECT_NE(answers[0].find("text/css"), std::string::npos);
    EXPECT_NE(answers[1].find("dariaft vam"), std::string::npos);
    EXPECT_NE(answers[3].find("CHANGE: dariaft vam, record 1"), std::string::npos);
    EXPECT_NE(answers[4].find("no such record"), std::string::npos);
    EXPECT_FALSE(closedWithin(fd, 200ms)) << "the connection is kept alive";
    close(fd);
}

// ---- downloads -----------------------------------------------------------------------------------

namespace {

// `count` personnel records, about 44 bytes of CSV each.
Bytes personnelRecords(std::size_t count) {
    Bytes all;
    all.reserve(count * 72);
    for (std::size_t i = 1; i <= count; ++i) {
        std::string n = std::to_string(i);
        Bytes record = persenel(static_cast<std::int32_t>(i), "Name-" + n, "Family-" + n, "semat-" + n);
        all.insert(all.end(), record.begin(), record.end());
    }
    return all;
}

// The body of a chunked answer as far as it came, and whether its last
// chunk came.
struct Chunked {
    std::string body;
    bool whole = false;
};
Chunked dechunked(std::string_view answer) {
    Chunked c;
    std::size_t head = answer.find("\r\n\r\n");
    if (head == std::string_view::npos) return c;
    answer.remove_prefix(head + 4);
    for (;;) {
        std::size_t eol = answer.find("\r\n");
        if (eol == std::string_view::npos) return c;
        std::size_t size = std::stoul(std::string(answer.substr(0, eol)), nullptr, 16);
        std::string_view data = answer.substr(eol + 2);
        if (data.size() < size + 2) {
            c.body += data.substr(0, size);
            return c;
        }
        if (size == 0) {
            c.whole = true;
            return c;
        }
        c.body += data.substr(0, size);
        answer = data.substr(size + 2);
    }
}

// A connection with a small receive buffer: the server's writes wait for
// its reads.
int slowReader(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int size = 4096;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Reads a little at a time until the bytes hold `text`, or `most` passes:
// no more than the reader needs is taken off the connection.
bool receiveUntil(int fd, std::string& bytes, std::string_view text, std::chrono::milliseconds most) {
    char buf[256];
    for (auto until = Clock::now() + most; bytes.find(text) == std::string::npos && Clock::now() < until;) {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        bytes.append(buf, static_cast<std::size_t>(n));
    }
    return bytes.find(text) != std::string::npos;
}

// Where the process's descriptors open on a file of this name point, as
// /proc shows them: "PATH (deleted)" for a file renamed over.
std::vector<std::string> openOn(pid_t pid, const std::string& name) {
    std::vector<std::string> found;
    std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    for (const auto& entry : std::filesystem::directory_iterator(fds)) {
        std::error_code error;
        std::string target = std::filesystem::read_symlink(entry.path(), error).string();
        if (!error && target.find("/" + name) != std::string::npos) found.push_back(target);
    }
    return found;
}

// Whether the server has let go of every descriptor on the file `name`
// within `wait`.
bool letGo(pid_t pid, const std::string& name, std::chrono::milliseconds wait) {
    for (auto until = Clock::now() + wait; !openOn(pid, name).empty(); std::this_thread::sleep_for(10ms))
        if (Clock::now() >= until) return false;
    return true;
}

} // namespace

// A download whose client reads slowly holds no worker and no lock: with
// one worker, a page, a delete and a save are answered while it waits,
// holding the file it opened, which the delete has renamed another over.
// Its client then reads on and gets that file's export whole, and the
// server lets the file go.
TEST(WebDownloads, ASlowReaderHoldsNoWorkerAndGetsTheFileAsItWasWhenItBegan) {
    Site site({"--workers", "1"}, {"PERSONNEL_WEB_TEST_DEADLINE_MS=8000"});
    const std::size_t count = 300000; // far more than the socket buffers hold
    writeBytes(site.dir.file("persenel.dat"), personnelRecords(count));
    const std::string exported = runData(site.dir.path(), {"export", "persenel"}).out;
    int fd = slowReader(site.server->port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendAll(fd, site.request("GET", "/persenel.csv", "Connection: close\r\n")));
    std::string bytes;
    ASSERT_TRUE(receiveUntil(fd, bytes, "\r\n\r\n", 5s)) << site.server->stderrText();
    EXPECT_NE(bytes.find("\r\nTransfer-Encoding: chunked\r\n"), std::string::npos) << bytes;

    EXPECT_EQ(site.client->get("/persenel?page=2")->status, 200);
    std::string csrf = WebClient::csrfOf(site.client->get("/persenel/new")->body);
    HttpResult deleted = site.client->post(
        "/persenel/1/delete", "csrf=" + csrf + "&fingerprint=" + fingerprint(personnelRecords(1)));
    ASSERT_TRUE(deleted);
    EXPECT_EQ(deleted->status, 303);
    HttpResult saved =
        site.client->post("/persenel/new", "csrf=" + csrf + "&code=0&name=new&family=new&semat=new");
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->status, 303);
    EXPECT_EQ(readBytes(site.dir.file("persenel.dat")).size(), count * 72);
    std::vector<std::string> held = openOn(site.server->pid(), "persenel.dat");
    ASSERT_EQ(held.size(), 1u) << "the download keeps its file open";
    EXPECT_TRUE(held[0].ends_with(" (deleted)")) << held[0];

    Received rest = receiveAll(fd, 30s);
    close(fd);
    EXPECT_TRUE(rest.ended);
    Chunked got = dechunked(bytes + rest.bytes);
    EXPECT_TRUE(got.whole) << "the last chunk came";
    EXPECT_EQ(got.body.size(), exported.size());
    EXPECT_TRUE(got.body == exported) << "the export of the file as it was when the download began";
    EXPECT_TRUE(letGo(site.server->pid(), "persenel.dat", 5s)) << "the download let its file go";
    site.server->stop();
    EXPECT_NE(
        site.server->stderrText().find("GET /persenel.csv 200 " + std::to_string(exported.size()) + " "),
        std::string::npos)
        << site.server->stderrText();
}

// A download whose client stops reading, or leaves, is cut short: the
// deadline closes the first, whose download then ends without the last
// chunk, so that it cannot pass for whole; the failed write ends the
// second. Each has its log line with the status, the bytes sent and why,
// and the file is let go.
TEST(WebDownloads, AClientThatStopsReadingOrLeavesCutsItsDownloadShort) {
    Site site;
    writeBytes(site.dir.file("persenel.dat"), personnelRecords(300000));
    const std::string exported = runData(site.dir.path(), {"export", "persenel"}).out;
    struct CutCase {
        const char* name;
        bool leaves;
        std::string reason;
    };
    const CutCase cases[] = {{"stops reading", false, "too slow"}, {"leaves", true, "closed by the client"}};
    for (const CutCase& c : cases) {
        int fd = slowReader(site.server->port());
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(sendAll(fd, site.request("GET", "/persenel.csv")));
        std::string bytes;
        ASSERT_TRUE(receiveUntil(fd, bytes, "\r\n\r\n", 5s)) << c.name;
        if (c.leaves) close(fd);
        auto cut = Clock::now();
        EXPECT_TRUE(letGo(site.server->pid(), "persenel.dat", 10s)) << c.name << ": the file is let go";
        if (c.leaves) continue;
        EXPECT_GT(secondsSince(cut), 1.2) << "not before the deadline";
        Received rest = receiveAll(fd, 30s);
        close(fd);
        EXPECT_TRUE(rest.ended);
        Chunked got = dechunked(bytes + rest.bytes);
        EXPECT_FALSE(got.whole) << "no last chunk";
        EXPECT_LT(got.body.size(), exported.size());
        EXPECT_TRUE(got.body == exported.substr(0, got.body.size())) << "what came is the export's start";
    }
    EXPECT_EQ(site.client->get("/persenel")->status, 200);
    site.server->stop();
    std::string log = site.server->stderrText();
    for (const CutCase& c : cases) {
        std::smatch m;
        ASSERT_TRUE(std::regex_search(
            log, m, std::regex("GET /persenel.csv 200 (\\d+) [0-9.]+ -- " + c.reason + "\n")))
            << c.name << "\n"
            << log;
        std::size_t sent = std::stoul(m[1].str());
        EXPECT_GT(sent, 0u) << c.name;
        EXPECT_LT(sent, exported.size()) << c.name;
    }
}

// An HTTP/1.0 client, which knows no chunks, gets a large download's bytes
// as they are, and the connection's end after them.
TEST(WebDownloads, AnHttp10ClientGetsTheBytesAsTheyAreAndTheEndOfTheConnection) {
    Site site;
    writeBytes(site.dir.file("persenel.dat"), personnelRecords(50000));
    const std::string exported = runData(site.dir.path(), {"export", "persenel"}).out;
    int fd = connectFrom(site.server->port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendAll(fd, "GET /persenel.csv HTTP/1.0\r\nHost: " + site.server->host() +
                                "\r\nCookie: " + site.client->cookie() + "\r\n\r\n"));
    Received r = receiveAll(fd, 30s);
    close(fd);
    EXPECT_TRUE(r.ended);
    std::size_t end = r.bytes.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos);
    std::string head = r.bytes.substr(0, end + 2);
    EXPECT_TRUE(head.starts_with("HTTP/1.1 200")) << head;
    EXPECT_NE(head.find("\r\nConnection: close\r\n"), std::string::npos) << head;
    EXPECT_EQ(head.find("Transfer-Encoding"), std::string::npos) << head;
    EXPECT_EQ(head.find("Content-Length"), std::string::npos) << head;
    EXPECT_GT(exported.size(), 4u * 256 * 1024) << "several pieces";
    EXPECT_TRUE(r.bytes.substr(end + 4) == exported);
}

// ---- the stop ------------------------------------------------------------------------------------

namespace {

// A delete that waits for the data file's lock, which the test holds: the
// server's worker is inside the store call, its work file made.
struct HeldDelete {
    Site& site;
    int lockFd = -1;
    int fd = -1;
    explicit HeldDelete(Site& s) : site(s) {
        writeBytes(site.dir.file("vamp.dat"), concat({vamp(1, "a", "b", 1), vamp(2, "c", "d", 2)}));
        lockFd = open(site.dir.file("vamp.dat").c_str(), O_RDWR | O_CLOEXEC);
        EXPECT_EQ(flock(lockFd, LOCK_EX), 0);
        std::string csrf = WebClient::csrfOf(site.client->get("/vamp/new")->body);
        Bytes record = vamp(1, "a", "b", 1);
        std::string body = "csrf=" + csrf + "&fingerprint=" + fingerprint(record);
        fd = connectFrom(site.server->port());
        EXPECT_TRUE(sendAll(fd, site.request("POST", "/vamp/1/delete",
                                             "Content-Type: application/x-www-form-urlencoded\r\n"
                                             "Content-Length: " +
                                                 std::to_string(body.size()) + "\r\n") +
                                    body));
        for (auto until = Clock::now() + 5s; !exists(site.dir.file("temp.dat")) && Clock::now() < until;)
            std::this_thread::sleep_for(10ms);
        EXPECT_TRUE(exists(site.dir.file("temp.dat"))) << "the delete never started";
    }
    void release() {
        if (lockFd >= 0) close(lockFd);
        lockFd = -1;
    }
    ~HeldDelete() {
        release();
        close(fd);
    }
};

} // namespace

TEST(WebStop, ARequestInAHandlerIsAnsweredBeforeTheEnd) {
    Site site({"--lock-wait", "60"}); // the lock is held longer than the default wait
    HeldDelete held(site);
    site.server->signal(SIGTERM);
    std::this_thread::sleep_for(500ms);
    held.release();
    Received r = receiveAll(held.fd, 5s);
    EXPECT_TRUE(r.bytes.starts_with("HTTP/1.1 303")) << r.bytes << site.server->stderrText();
    EXPECT_NE(r.bytes.find("\r\nConnection: close\r\n"), std::string::npos);
    EXPECT_TRUE(r.ended);
    Ending end = site.server->stop();
    EXPECT_TRUE(end.exited && end.status == 0) << describe(end);
    EXPECT_EQ(readBytes(site.dir.file("vamp.dat")), vamp(2, "c", "d", 2));
    EXPECT_FALSE(exists(site.dir.file("temp.dat")));
}

// After 5 seconds the connection of a handler still at work is closed
// without an answer; the worker finishes its store call, and the server
// exits with status 0, no work file left.
TEST(WebStop, AfterFiveSecondsTheRestIsClosedAndTheExitIsStill0) {
    Site site({"--lock-wait", "60"}); // the lock is held longer than the default wait
    HeldDelete held(site);
    auto signalled = Clock::now();
    site.server->signal(SIGTERM);
    Received r = receiveAll(held.fd, 8s);
    EXPECT_TRUE(r.ended);
    EXPECT_EQ(r.bytes, "");
    EXPECT_GT(secondsSince(signalled), 4.5);
    EXPECT_LT(secondsSince(signalled), 7.0);
    held.release();
    Ending end = site.server->stop();
    EXPECT_TRUE(end.exited && end.status == 0) << describe(end);
    EXPECT_EQ(readBytes(site.dir.file("vamp.dat")), vamp(2, "c", "d", 2)) << "the store call was finished";
    EXPECT_FALSE(exists(site.dir.file("temp.dat")));
}

TEST(WebStop, ASecondSignalEndsItAtOnceWithStatus1AndNoWorkFile) {
    Site site({"--lock-wait", "60"}); // the lock is held longer than the default wait
    HeldDelete held(site);
    site.server->signal(SIGTERM);
    std::this_thread::sleep_for(200ms);
    site.server->signal(SIGINT);
    auto signalled = Clock::now();
    Ending end = site.server->stop();
    EXPECT_LT(secondsSince(signalled), 2.0);
    EXPECT_TRUE(end.exited && end.status == 1) << describe(end);
    EXPECT_FALSE(exists(site.dir.file("temp.dat")));
    held.release();
    EXPECT_EQ(readBytes(site.dir.file("vamp.dat")), concat({vamp(1, "a", "b", 1), vamp(2, "c", "d", 2)}));
}

class WebStopSignal : public ::testing::TestWithParam<int> {};

// Each stop signal closes an idle connection and one whose headers are
// not complete at once, without an answer, and ends with status 0.
TEST_P(WebStopSignal, ClosesWaitingConnectionsAndExitsWith0) {
    Site site;
    int idle = connectFrom(site.server->port());
    int partial = connectFrom(site.server->port());
    ASSERT_TRUE(sendAll(partial, "GET /persenel HTTP/1.1\r\nHost: "));
    std::this_thread::sleep_for(100ms);
    auto signalled = Clock::now();
    site.server->signal(GetParam());
    for (int fd : {idle, partial}) {
        Received r = receiveAll(fd, 1s);
        EXPECT_TRUE(r.ended);
        EXPECT_EQ(r.bytes, "");
        close(fd);
    }
    EXPECT_LT(secondsSince(signalled), 1.0);
    Ending end = site.server->stop();
    EXPECT_TRUE(end.exited && end.status == 0) << describe(end);
}

INSTANTIATE_TEST_SUITE_P(Signals, WebStopSignal, ::testing::Values(SIGINT, SIGTERM, SIGHUP, SIGQUIT),
                         [](const auto& p) { return std::string(sigabbrev_np(p.param)); });
