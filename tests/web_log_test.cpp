// personnel-web's log on standard error: the line each kind of request
// writes once it is answered, with the reason of each refusal; --quiet;
// and the token, which never shows.

#include "support/harness.h"
#include "support/web_run.h"
#include "support/web_sockets.h"

#include "web/forms.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <sys/file.h>
#include <sys/mount.h>
#include <thread>

using namespace harness;
using namespace std::chrono_literals;

namespace {

// Site hands this to its server, so that the slow client is given up within the 3 s the test
// listens.
const std::string shortDeadlines = "PERSONNEL_WEB_TEST_DEADLINE_MS=1000";
// Goes straight in front of the rest of a line's regex, hence the space at its end. It has no
// capture group, so a test that adds its own can count them from 1.
const std::string linePrefix = R"(personnel-web: \d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ 127\.0\.0\.1 )";

// A running server with a client already logged in. The members' order matters: they are destroyed
// from the last to the first, so the server goes before the folder it works in.
struct Site {
    TempDir dir;
    std::unique_ptr<WebServer> server;
    std::unique_ptr<WebClient> client;
    // Without a folder the server works in dir; the full-disk test passes its own. The client logs
    // in here, so a test's log may already have had requests before its first one.
    explicit Site(std::vector<std::string> args = {}, const std::string& folder = "") {
        server =
            std::make_unique<WebServer>(folder.empty() ? dir.path() : folder, std::move(args), std::nullopt,
                                        "127.0.0.1:0", std::vector<std::string>{shortDeadlines});
        client = std::make_unique<WebClient>(*server);
        client->logIn(*server);
    }
    // Sends the bytes just as given on a connection of its own, without the client's session, for
    // requests a proper client would not make. What sendAll returns is ignored, since the server
    // may refuse and close before it has read everything; the answer is awaited for at most the
    // given time.
    std::string raw(const std::string& bytes, std::chrono::milliseconds wait = 3s) const {
        int fd = connectFrom(server->port());
        (void)sendAll(fd, bytes);
        std::string answer = receiveAll(fd, wait).bytes;
        close(fd);
        return answer;
    }
    // The log once the server has stopped.
    std::string log() {
        // Nothing starts the server again, so a test sends all its requests before it asks for the
        // log.
        server->stop();
        return server->stderrText();
    }
};

struct LogCase {
    const char* name;
    // Gets the whole Site, so a case can use the logged-in client, a new one without a session, or
    // raw bytes.
    std::function<void(Site&)> request;
    std::string line; // the line's regex after its time and address
};

void PrintTo(const LogCase& c, std::ostream* os) { *os << c.name; }

// Milliseconds with one decimal. It must stay above logCases, which is built from it: within a
// file such objects are initialised from top to bottom.
const std::string ms = R"(\d+\.\d)";

// A refusal's line ends in " -- " and its reason, a good answer's line in the time. The two size
// cases also send the Host x, which elsewhere gives "wrong Host": the size must be what is
// reported. In the path case the percent escapes stay as they were sent, while the raw bytes FF
// and FE each become a question mark.
const LogCase logCases[] = {
    {"APage", [](Site& s) { s.client->get("/persenel?page=1&q=x"); }, "GET /persenel 200 \\d+ " + ms},
    {"ARefusedHost",
     [](Site& s) { s.raw("GET /vamp HTTP/1.1\r\nHost: evil.example\r\nConnection: close\r\n\r\n"); },
     "GET /vamp 400 \\d+ " + ms + " -- wrong Host"},
    {"NoSession", [](Site& s) { WebClient(*s.server).get("/hoghughi"); },
     "GET /hoghughi 401 \\d+ " + ms + " -- no session"},
    {"ABadToken", [](Site& s) { WebClient(*s.server).get("/?token=" + std::string(32, '0')); },
     "GET / 401 \\d+ " + ms + " -- bad token"},
    {"ABadCsrfToken", [](Site& s) { s.client->post("/persenel/new", "csrf=" + std::string(32, 'f')); },
     "POST /persenel/new 403 \\d+ " + ms + " -- bad CSRF token"},
    {"AChangedRecord",
     [](Site& s) {
         // The record has to exist, or the edit would end as 404. The CSRF token comes from a real
         // form, so that the request gets as far as the fingerprint.
         writeBytes(s.dir.file("persenel.dat"), persenel(1, "a", "b", "c"));
         std::string csrf = WebClient::csrfOf(s.client->get("/persenel/new")->body);
         s.client->post("/persenel/1/edit", form({{"csrf", csrf},
                                                  {"fingerprint", std::string(64, '0')},
                                                  {"code", "2"},
                                                  {"name", "a"},
                                                  {"family", "b"},
                                                  {"semat", "c"}}));
     },
     "POST /persenel/1/edit 409 \\d+ " + ms + " -- changed meanwhile"},
    {"NoSuchRecord", [](Site& s) { s.client->get("/vamp/7/edit"); },
     "GET /vamp/7/edit 404 \\d+ " + ms + " -- no such record"},
    {"APathShownWithTheQuestionMarkRule",
     [](Site& s) { s.raw("GET /caf%C3%A9/\xFF\xFE HTTP/1.1\r\nHost: x\r\n\r\n"); },
     "GET /caf%C3%A9/\\?\\? 400 \\d+ " + ms + " -- wrong Host"},
    {"ASlowClient",
     [](Site& s) {
         // The request line is whole but the headers never end, so the log has dashes for method,
         // path and status, and 0 bytes.
         int fd = connectFrom(s.server->port());
         (void)sendAll(fd, "GET /persenel HTTP/1.1\r\nHo");
         // Keeps the connection open until the server gives up; closing at once would make this a
         // client that left, not a slow one.
         receiveAll(fd, 3s);
         close(fd);
     },
     "- - - 0 " + ms + " -- too slow"},
    {"ABodyTooLarge",
     [](Site& s) { s.raw("POST /vamp/new HTTP/1.1\r\nHost: x\r\nContent-Length: 70000\r\n\r\n"); },
     "POST /vamp/new 413 \\d+ " + ms + " -- too large"},
    {"HeadersTooLarge",
     [](Site& s) { s.raw("GET /people HTTP/1.1\r\nHost: x\r\nX: " + std::string(9000, 'x') + "\r\n\r\n"); },
     "GET /people 431 \\d+ " + ms + " -- headers too large"},
};

} // namespace

class WebLogLine : public ::testing::TestWithParam<LogCase> {};

TEST_P(WebLogLine, IsWrittenOnceTheAnswerIsSent) {
    const LogCase& c = GetParam();
    Site site;
    c.request(site);
    std::string log = site.log();
    // The line must start the log or follow a line end, and must end right after the pattern: a
    // reason added to a good answer's line would fail.
    EXPECT_TRUE(std::regex_search(log, std::regex("(^|\n)" + linePrefix + c.line + "\n"))) << log;
}

INSTANTIATE_TEST_SUITE_P(Cases, WebLogLine, ::testing::ValuesIn(logCases),
                         [](const auto& p) { return std::string(p.param.name); });

// BYTES is the answer's body, MS the time it took: a page's line gives the
// length the client read.
TEST(WebLog, TheBytesAreTheBodysLength) {
    Site site;
    writeBytes(site.dir.file("vamp.dat"), vamp(1, "a", "b", 1));
    HttpResult page = site.client->get("/vamp");
    ASSERT_TRUE(page);
    std::string log = site.log();
    std::smatch m;
    // The first group is the body's length, the second the milliseconds.
    ASSERT_TRUE(std::regex_search(log, m, std::regex(linePrefix + "GET /vamp 200 (\\d+) (\\d+\\.\\d)\n")))
        << log;
    EXPECT_EQ(std::stoul(m[1]), page->body.size());
    EXPECT_LT(std::stod(m[2]), 5000.0);
}

// A full disk: the data file's folder is a small tmpfs that is filled up.
// The 500 page names the failing call and its reason, and so does the log.
TEST(WebLog, AFullDiskIsAWriteThatFailedWithItsReason) {
    // Declared before the Site, so it is destroyed after the server that uses it. Where the disk
    // cannot be set up, why says so and the test is skipped.
    SmallDisk disk("256k");
    if (!disk.why.empty()) GTEST_SKIP() << disk.why;
    std::string folder = disk.path();
    // 512 records fill exactly 9 pages: the next one needs a page of its own.
    Bytes records;
    for (int i = 1; i <= 512; ++i) records = concat({records, persenel(i, "a", "b", "c")});
    writeBytes(folder + "/persenel.dat", records);
    writeBytes(folder + "/journal.log", {}); // the journal opens; the record cannot go in
    // Only after both files are in place, since they need room themselves, and before the server
    // starts.
    disk.fill();
    Site site({}, folder);
    std::string csrf = WebClient::csrfOf(site.client->get("/persenel/new")->body);
    HttpResult r = site.client->post("/persenel/new", form({{"csrf", csrf},
                                                            {"code", "9"},
                                                            {"name", "n"},
                                                            {"family", "f"},
                                                            {"semat", "s"},
                                                            {"anyway", "1"}}));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 500);
    EXPECT_NE(r->body.find("The server could not write the file: No space left on device"), std::string::npos)
        << r->body;
    std::string log = site.log();
    EXPECT_TRUE(std::regex_search(log, std::regex(linePrefix + "POST /persenel/new 500 \\d+ " + ms +
                                                  " -- write: No space left on device\n")))
        << log;
    // The whole file is compared, so a record written in part would show as well as a lost one.
    EXPECT_EQ(readBytes(folder + "/persenel.dat"), records);
}

TEST(WebLog, QuietLeavesOutTheAnswersThatWentWell) {
    Site site({"--quiet"});
    site.client->get("/persenel");
    site.client->get("/style.css");
    WebClient(*site.server).get("/vamp");
    std::string log = site.log();
    // regex_match takes the whole log, so this one refusal must be all there is: neither the
    // login, the page nor the style sheet may leave a line.
    EXPECT_TRUE(
        std::regex_match(log, std::regex(linePrefix + "GET /vamp 401 \\d+ " + ms + " -- no session\n")))
        << log;
}

// The token opens a session from the query, which the log leaves out; a
// path that holds it (a mistyped link) is shown without it.
TEST(WebLog, TheTokenNeverAppears) {
    Site site;
    const std::string& token = site.server->token();
    // The token stands in q as well, so leaving out just the token parameter would not be enough.
    WebClient(*site.server).get("/persenel?q=" + token + "&token=" + token);
    site.raw("GET /?token=" + token + " HTTP/1.1\r\nHost: evil.example\r\n\r\n");
    // Here the token is in the path, which the log does keep; it becomes a dash, giving /-/x.
    site.raw("GET /" + token + "/x HTTP/1.1\r\nHost: " + site.server->host() + "\r\n\r\n");
    // The absolute form of a request's target, with the host in front of the path, carries a query
    // too.
    site.raw("GET http://" + site.server->host() + "/?token=" + token +
             " HTTP/1.1\r\nHost: " + site.server->host() + "\r\n\r\n");
    std::string log = site.log();
    EXPECT_EQ(log.find(token), std::string::npos) << log;
    // Shows that the line was written with the token replaced; the check above would also pass on
    // an empty log.
    EXPECT_NE(log.find("GET /-/x 401 "), std::string::npos) << log;
}

// A client that speaks plain HTTP to the TLS port is closed, and the log
// says why.
TEST(WebLog, AFailedTlsHandshakeIsARefusal) {
    TempDir dir;
    // A throwaway self-signed certificate, with its key left unencrypted so that no passphrase is
    // asked for.
    ASSERT_EQ(shell("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost -keyout '" +
                    dir.file("key.pem") + "' -out '" + dir.file("cert.pem") + "' 2>/dev/null"),
              0);
    // Built without Site, whose constructor would log in first.
    WebServer server(dir.path(), {"--cert", "cert.pem", "--key", "key.pem"});
    int fd = connectFrom(server.port());
    ASSERT_TRUE(sendAll(fd, "GET / HTTP/1.1\r\nHost: " + server.host() + "\r\n\r\n"));
    // The server itself must end the connection; running out of the 3 s does not count.
    EXPECT_TRUE(receiveAll(fd, 3s).ended);
    close(fd);
    server.stop();
    EXPECT_TRUE(std::regex_search(server.stderrText(),
                                  std::regex(linePrefix + "- - - 0 " + ms + " -- TLS handshake failed\n")))
        << server.stderrText();
}

// An IPv6 client's address is shown without brackets and without its port.
TEST(WebLog, AnIpv6AddressHasNoBrackets) {
    TempDir dir;
    WebServer server(dir.path(), {}, std::nullopt, "[::1]:0");
    // The port is picked by the system, so only the six characters before it are fixed.
    ASSERT_EQ(server.host().substr(0, 6), "[::1]:");
    int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The braces zero the fields not set below, among them the scope, which loopback does not
    // need.
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_port = htons(static_cast<std::uint16_t>(server.port()));
    addr.sin6_addr = in6addr_loopback;
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // No session is needed, as a 401 is logged with its address too. Connection: close lets the
    // server end the connection after its answer, so receiveAll need not wait out its 3 s.
    ASSERT_TRUE(
        sendAll(fd, "GET /people HTTP/1.1\r\nHost: " + server.host() + "\r\nConnection: close\r\n\r\n"));
    EXPECT_TRUE(receiveAll(fd, 3s).bytes.starts_with("HTTP/1.1 401"));
    close(fd);
    server.stop();
    EXPECT_TRUE(std::regex_search(
        server.stderrText(),
        std::regex(R"(personnel-web: \d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ ::1 GET /people 401 \d+ )" + ms +
                   " -- no session\n")))
        << server.stderrText();
}

// A write that another program's lock keeps past the lock wait is 503, and
// the log gives the wait as it was given.
TEST(WebLog, ABusyWriteGivesTheLockWait) {
    Site site({"--lock-wait", "0.5"});
    // Must come before the open below, which does not create the file.
    writeBytes(site.dir.file("persenel.dat"), persenel(1, "a", "b", "c"));
    int held = open(site.dir.file("persenel.dat").c_str(), O_RDWR | O_CLOEXEC);
    // A flock belongs to this opening of the file, so the server's own opening is kept out until
    // held is closed.
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    // The form is fetched while the lock is held; only the write that follows is to end as busy.
    std::string csrf = WebClient::csrfOf(site.client->get("/persenel/new")->body);
    HttpResult r = site.client->post(
        "/persenel/new",
        form({{"csrf", csrf}, {"code", "2"}, {"name", "n"}, {"family", "f"}, {"semat", "s"}}));
    // Not before the answer is in: letting go earlier could let the write through within its half
    // second.
    close(held);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 503);
    std::string log = site.log();
    EXPECT_TRUE(std::regex_search(
        log, std::regex(linePrefix + "POST /persenel/new 503 \\d+ " + ms + " -- lock: busy after 0\\.5 s\n")))
        << log;
}
