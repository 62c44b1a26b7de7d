// personnel-web as a server: its start and stop, who may come in (the Host,
// the token, the session, the CSRF token, in that order), the headers on
// every response, the limits, the token file and TLS.

#include "support/harness.h"
#include "support/web_run.h"
#include "support/web_wire.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <filesystem>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <tuple>

using namespace harness;

namespace {

// Compared with the body of a 401 answer. WithoutASessionEveryPathIs401 looks for it inside a
// paragraph element, so a change of wording or of that markup fails there.
const std::string notLoggedIn = "Open the link that personnel-web printed when it started.";
// Part of the 403 body when the CSRF token doesn't belong to the session that posts it.
const std::string expired = "This form has expired: reload the page and try again.";

// A throwaway self-signed certificate and its key, in `dir`.
std::pair<std::string, std::string> selfSigned(const TempDir& dir) {
    std::string cert = dir.file("cert.pem"), key = dir.file("key.pem");
    // -nodes leaves the key without a passphrase, so the server can load it with nobody there to
    // type one. EXPECT_EQ is used because the ASSERT macros return void, which a function with a
    // result can't do; after a failure the paths are still returned.
    EXPECT_EQ(shell("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost -keyout '" + key +
                    "' -out '" + cert + "' 2>/dev/null"),
              0);
    return {cert, key};
}

// A form that saves record 1 of persenel.dat, behind a CSRF token.
std::string goodRecord(const std::string& csrf) { return "csrf=" + csrf + "&code=1&name=a&family=b&semat=c"; }

// A POST of `body` as a form, with the session's cookie when it has one.
WireRequest formPost(const std::string& target, const std::string& host, const std::string& cookie,
                     const std::string& body, const std::string& type = "application/x-www-form-urlencoded") {
    WireRequest r{"POST", target, host, {{"Content-Type", type}}, body};
    // An empty cookie sends no Cookie header at all, rather than a header with an empty value:
    // that is how a caller asks for a POST without a session.
    if (!cookie.empty()) r.headers.emplace_back("Cookie", cookie);
    return r;
}

// Takes the result before its status is looked at, so one helper serves redirects, refusals and
// errors alike. A failed assertion here leaves this helper only; the test that called it goes on.
// `what` names the request in the failure message.
void expectSecurityHeaders(const HttpResult& r, const std::string& what) {
    ASSERT_TRUE(r) << what;
    EXPECT_EQ(r->get_header_value("Content-Security-Policy"), "default-src 'self'; frame-ancestors 'none'")
        << what;
    EXPECT_EQ(r->get_header_value("X-Content-Type-Options"), "nosniff") << what;
    EXPECT_EQ(r->get_header_value("Referrer-Policy"), "no-referrer") << what;
    EXPECT_EQ(r->get_header_value("Cache-Control"), "no-store") << what;
}

} // namespace

// ---- start and stop ----------------------------------------------------------------

TEST(WebStart, OneOpenLineWithTheBoundPortAndATokenAndAStopThatLeavesNothing) {
    TempDir dir;
    WebServer server(dir.path());
    EXPECT_GT(server.port(), 0);
    // The line is compared whole, its line end included, and the port in it is the one really
    // bound. Other tests rely on this form to find the port and the token.
    EXPECT_EQ(server.openLine(), "personnel-web: open http://127.0.0.1:" + std::to_string(server.port()) +
                                     "/?token=" + server.token() + "\n");
    // Started in the same folder while the first still runs. It stays up until the test ends, so
    // the check for an empty folder below also covers what a running server would keep there.
    WebServer other(dir.path());
    EXPECT_NE(other.token(), server.token()) << "each start makes its own token";
    Ending end = server.stop();
    EXPECT_TRUE(end.exited && end.status == 0) << describe(end);
    EXPECT_EQ(server.stderrText(), "");
    // A default-made directory_iterator is the end iterator, so a fresh one that equals it means
    // that the folder has no entries.
    EXPECT_EQ(std::filesystem::directory_iterator(dir.path()) == std::filesystem::directory_iterator(), true)
        << "the server left a file in the folder";
}

namespace {

// One command line that must be refused. The test passes `args` as they stand, adding nothing, and
// compares the exit status exactly but standard error by its beginning.
struct UsageCase {
    // Becomes the end of the test's name, so it must be unique in the table and hold only
    // characters that googletest takes in a name: letters and digits here.
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string err; // standard error starts with it
};

// googletest finds this by argument-dependent lookup, so it must stay in the namespace of
// UsageCase. Without it a failure would print the struct as raw bytes.
void PrintTo(const UsageCase& c, std::ostream* os) { *os << c.name; }

// The numeric cases stand just outside their ranges: 70000 is past 65535, the highest port, and
// 0.05 and 61 lie on either side of 0.1 to 60. "2s" shows that a number followed by other text is
// refused, not cut to 2. UnknownOption gives only the program's prefix, which leaves the rest of
// its message free to change.
const UsageCase usageCases[] = {
    {"BeyondLoopbackWithoutTls",
     {"--listen", "0.0.0.0:0"},
     2,
     "personnel-web: listening beyond loopback needs TLS: --cert FILE --key FILE\n"},
    {"CertWithoutKey", {"--cert", "c.pem"}, 2, "personnel-web: --cert and --key go together\n"},
    {"MalformedListen", {"--listen", "localhost"}, 2, "personnel-web: --listen localhost: not ADDR:PORT\n"},
    {"PortPastTheRange",
     {"--listen", "127.0.0.1:70000"},
     2,
     "personnel-web: --listen 127.0.0.1:70000: not ADDR:PORT\n"},
    {"DirThatIsNoFolder", {"--dir", "/etc/passwd"}, 2, "personnel-web: --dir /etc/passwd: not a folder\n"},
    {"UnknownOption", {"--frobnicate"}, 2, "personnel-web: "},
    {"LockWaitBelowATenth",
     {"--lock-wait", "0.05"},
     2,
     "personnel-web: --lock-wait 0.05: not a number of seconds from 0.1 to 60\n"},
    {"LockWaitPastAMinute",
     {"--lock-wait", "61"},
     2,
     "personnel-web: --lock-wait 61: not a number of seconds from 0.1 to 60\n"},
    {"LockWaitWithAUnit",
     {"--lock-wait", "2s"},
     2,
     "personnel-web: --lock-wait 2s: not a number of seconds from 0.1 to 60\n"},
};

} // namespace

// Empty, because each case needs no more than its parameter; the folder is made anew in the test
// body.
class WebUsage : public ::testing::TestWithParam<UsageCase> {};

TEST_P(WebUsage, IsRefusedBeforeListening) {
    const UsageCase& c = GetParam();
    TempDir dir;
    // The run's exit status is needed here, so a program that accepted the options and went on
    // serving would not satisfy this test.
    DataRun run = runApart(webProgramPath(), dir.path(), c.args, {});
    EXPECT_TRUE(run.ending.exited && run.ending.status == c.status) << describe(run.ending) << run.err;
    // An open line on standard output would mean that the server had got as far as listening.
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(run.err.starts_with(c.err)) << run.err;
}

// Names each case after its row, as in Cases/WebUsage.IsRefusedBeforeListening/CertWithoutKey, so
// one row can be run by a filter and rows can be moved without renaming the tests.
INSTANTIATE_TEST_SUITE_P(Cases, WebUsage, ::testing::ValuesIn(usageCases),
                         [](const auto& p) { return std::string(p.param.name); });

// The accepting half of the range check: both ends belong to the range, while usageCases holds the
// values just beyond them, 0.05 and 61.
TEST(WebStart, TheLockWaitsEndsAreTaken) {
    TempDir dir;
    for (const char* seconds : {"0.1", "60"}) {
        // Made inside the loop, so the server with one wait is gone before the next starts.
        WebServer server(dir.path(), {"--lock-wait", seconds});
        EXPECT_GT(server.port(), 0) << seconds;
    }
}

// Every option is in the help, in the manual page and in the README's
// section on personnel-web.
TEST(WebStart, EveryOptionIsDocumented) {
    std::string here = __FILE__;
    // Cuts the compiler's path of this source at its last "/tests/":
    // /src/tests/web_server_test.cpp gives /src. The build must therefore pass a path with a
    // folder before tests; a bare tests/web_server_test.cpp has no such part, and the whole path
    // would be taken as the root.
    std::string root = here.substr(0, here.rfind("/tests/"));
    TempDir dir;
    std::string help = runApart(webProgramPath(), dir.path(), {"--help"}, {}).out;
    std::string manual = text(readBytes(root + "/man/personnel-web.1"));
    std::string readme = text(readBytes(root + "/README.md"));
    // Without this heading find gives npos and substr throws, so renaming the section ends the
    // test with an exception.
    readme = readme.substr(readme.find("## personnel-web"));
    // Ends the section at the next heading of the same level. A "### " heading doesn't match, so
    // subsections stay in, and if no further section follows, npos keeps the rest of the text.
    readme = readme.substr(0, readme.find("\n## "));
    // An option added to personnel-web must be added to this list too, by its name without the
    // dashes; the list is written by hand and not taken from the help.
    expectDocumented(help, manual, readme,
                     {"dir", "listen", "token-file", "cert", "key", "lock-wait", "host-name", "threads",
                      "workers", "quiet"});
}

TEST(WebStart, APortInUseIsReportedWithoutAnOpenLine) {
    TempDir dir;
    // Holds the port until the test ends, so the second program meets a port that is surely in
    // use.
    WebServer first(dir.path());
    std::string address = "127.0.0.1:" + std::to_string(first.port());
    DataRun run = runApart(webProgramPath(), dir.path(), {"--listen", address}, {});
    // Status 1 tells a failure of the system from a wrong command line, which ends with status 2
    // in usageCases.
    EXPECT_TRUE(run.ending.exited && run.ending.status == 1) << describe(run.ending);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "personnel-web: can't listen on " + address + ": Address already in use\n");
}

// ---- who may come in -----------------------------------------------------------------

TEST(WebAccess, TheTokenGivesASessionCookieAndARedirectWithoutItself) {
    TempDir dir;
    WebServer server(dir.path());
    HttpClient client("127.0.0.1", server.port());
    client.set_url_encode(false); // the query goes as written
    // The token stands between two other parameters, so the redirect has to take it out of the
    // middle and join the rest: page=1&token=...&q=a%20b becomes page=1&q=a%20b, with %20 left as
    // it was written.
    HttpResult r = client.Get("/persenel?page=1&token=" + server.token() + "&q=a%20b");
    expectSecurityHeaders(r, "the redirect");
    EXPECT_EQ(r->status, 303);
    // The location as it goes over the wire (the client library decodes it).
    std::string raw = rawRequest(server.port(), "GET /persenel?page=1&token=" + server.token() +
                                                    "&q=a%20b HTTP/1.1\r\nHost: " + server.host() +
                                                    "\r\nConnection: close\r\n\r\n");
    // The line ends on both sides make this match the whole header line, so a token left at the
    // end of the location would fail.
    EXPECT_NE(raw.find("\r\nLocation: /persenel?page=1&q=a%20b\r\n"), std::string::npos) << raw;
    std::string cookie = r->get_header_value("Set-Cookie");
    // regex_match needs the whole value to fit, so this also shows that over plain HTTP the cookie
    // has no Secure attribute; the TLS tests expect it.
    EXPECT_TRUE(std::regex_match(
        cookie, std::regex("personnel-web-session=[0-9a-f]{32}; Path=/; HttpOnly; SameSite=Strict")))
        << cookie;
    EXPECT_EQ(r->get_header_value_count("Set-Cookie"), 1u);

    // Every GET with the token opens another session: the link works in any
    // number of browsers.
    HttpResult again = client.Get("/?token=" + server.token());
    ASSERT_TRUE(again);
    EXPECT_NE(again->get_header_value("Set-Cookie"), cookie);

    HttpResult wrong = client.Get("/?token=" + std::string(32, '0'));
    ASSERT_TRUE(wrong);
    EXPECT_EQ(wrong->status, 401);
    EXPECT_FALSE(wrong->has_header("Set-Cookie"));
}

TEST(WebAccess, WithoutASessionEveryPathIs401) {
    TempDir dir;
    WebServer server(dir.path());
    WebClient stranger(server);
    // Has the right name and form, 32 hex digits, but no login gave it out. A cookie that merely
    // looks like a session must not count as one.
    stranger.setCookie("personnel-web-session=" + std::string(32, 'a'));
    // Pages, a stylesheet, data files and a path that doesn't exist are all asked for. "/nothing"
    // gets 401 here, while a logged-in client gets 404 for an unknown path, so a stranger can't
    // tell which paths exist.
    for (std::string path : std::vector<std::string>{"/", "/persenel", "/style.css", "/persenel.csv",
                                                     "/vamp.json", "/people", "/nothing"}) {
        HttpResult r = stranger.get(path);
        expectSecurityHeaders(r, path);
        EXPECT_EQ(r->status, 401) << path;
        EXPECT_NE(r->body.find("<p>" + notLoggedIn + "</p>"), std::string::npos) << path;
    }
    HttpResult post = stranger.post("/persenel/new", "code=1");
    ASSERT_TRUE(post);
    EXPECT_EQ(post->status, 401);
    EXPECT_FALSE(exists(dir.file("persenel.dat")));
}

TEST(WebAccess, TheHostComesFirstAndOnlyTheListeningAddressOrLocalhostPasses) {
    TempDir dir;
    WebServer server(dir.path());
    std::string port = std::to_string(server.port());
    // Takes the whole Host line with its line end, so an empty string sends a request with no Host
    // header. The token is right in each request, which leaves the Host as the one thing that can
    // turn the 303 into a 400.
    auto ask = [&](const std::string& hostLine) {
        return rawRequest(server.port(), "GET /?token=" + server.token() + " HTTP/1.1\r\n" + hostLine +
                                             "Connection: close\r\n\r\n");
    };
    // The cases differ from the right Host in one part each: the name, the port, a port left out,
    // and the IPv6 loopback address in place of the IPv4 one.
    for (std::string host :
         std::vector<std::string>{"evil.example:" + port, "127.0.0.1:1", "127.0.0.1", "[::1]:" + port}) {
        std::string answer = ask("Host: " + host + "\r\n");
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 400")) << host << "\n" << answer;
        EXPECT_NE(answer.find("wrong Host"), std::string::npos) << host;
        // The request carried a valid token, so the absence of a cookie shows that the Host is
        // judged before the token opens a session.
        EXPECT_EQ(answer.find("Set-Cookie"), std::string::npos) << host;
        EXPECT_NE(answer.find("Content-Security-Policy: default-src 'self'; frame-ancestors 'none'"),
                  std::string::npos);
    }
    EXPECT_TRUE(ask("").starts_with("HTTP/1.1 400")) << "a request without a Host";
    // A host name is compared without regard to case, so "LocalHost" passes like "localhost".
    for (std::string host :
         std::vector<std::string>{"127.0.0.1:" + port, "localhost:" + port, "LocalHost:" + port})
        EXPECT_TRUE(ask("Host: " + host + "\r\n").starts_with("HTTP/1.1 303")) << host;
}

// Beyond loopback the name "localhost" is no longer this server's: under
// it the token is a wrong Host and gives no cookie; only the address and
// port of the open line pass. The server listens in a network namespace of
// the test's own, on an address there that is not loopback, under TLS.
TEST(WebAccess, BeyondLoopbackOnlyTheListeningAddressPassesAndLocalhostIsAWrongHost) {
    if (geteuid() != 0) GTEST_SKIP() << "a network namespace of the test's own needs root";
    const std::string address = "192.0.2.1";
    OwnNetwork net(address);
    // An empty reason means that the network was set up; otherwise the text says what failed, and
    // nothing below could work.
    ASSERT_EQ(net.why(), "");
    TempDir dir;
    auto [cert, key] = selfSigned(dir);
    // A pointer, because the server must be started inside the lambda, in the other network
    // namespace, and yet live on after the lambda has returned.
    std::unique_ptr<WebServer> server;
    net.inside([&] {
        server = std::make_unique<WebServer>(
            dir.path(), std::vector<std::string>{"--cert", cert, "--key", key}, std::nullopt, address + ":0");
    });
    ASSERT_GT(server->port(), 0);
    EXPECT_TRUE(server->openLine().starts_with("personnel-web: open https://" + address + ":"))
        << server->openLine();
    std::string port = std::to_string(server->port());
    // The same valid token goes with each Host, and a new connection is made for each. The last
    // pair is the control: the host of the open line gets 303, so the three refusals are due to
    // the name and not to TLS or the network.
    for (auto [host, status] : {std::pair{"localhost:" + port, 400}, std::pair{"LocalHost:" + port, 400},
                                std::pair{"127.0.0.1:" + port, 400}, std::pair{server->host(), 303}}) {
        int fd = -1;
        // Only the connect has to happen inside: the address exists in that namespace, and a
        // socket keeps the namespace it was made in, so the TLS exchange can run from outside.
        net.inside([&] { fd = connectTo(address, server->port()); });
        ASSERT_GE(fd, 0) << host;
        WireAnswer a = WireAnswer::parse(
            rawTlsRequest(fd, WireRequest{"GET", "/?token=" + server->token(), host}.bytes()));
        EXPECT_EQ(a.status, status) << host;
        if (status == 400) {
            EXPECT_NE(a.body.find("wrong Host"), std::string::npos) << host;
            EXPECT_FALSE(a.has("Set-Cookie")) << host;
        } else {
            // Over TLS the cookie ends with Secure, so a browser won't send it over plain HTTP.
            EXPECT_TRUE(a.header("Set-Cookie").ends_with("; Secure")) << a.header("Set-Cookie");
        }
    }
    Ending end = server->stop();
    EXPECT_TRUE(end.exited && end.status == 0) << describe(end);
}

// A POST that would pass every later check (its session's cookie, its CSRF
// token, a good record) is refused under another Host, and writes nothing.
TEST(WebAccess, AGoodPostUnderAWrongHostIs400AndWritesNothing) {
    TempDir dir;
    WebServer server(dir.path());
    WebClient clerk(server);
    clerk.logIn(server);
    HttpResult form = clerk.get("/persenel/new");
    ASSERT_TRUE(form);
    // One body with one CSRF token serves all three POSTs below, so they differ in nothing but
    // their Host.
    std::string body = goodRecord(WebClient::csrfOf(form->body));
    for (std::string host : {"evil.example:" + std::to_string(server.port()), std::string("127.0.0.1:1")}) {
        WireAnswer a = ask(server.port(), formPost("/persenel/new", host, clerk.cookie(), body));
        EXPECT_EQ(a.status, 400) << host;
        EXPECT_NE(a.body.find("wrong Host"), std::string::npos) << host;
        EXPECT_FALSE(a.has("Set-Cookie")) << host;
        EXPECT_FALSE(exists(dir.file("persenel.dat"))) << host;
    }
    // The control for the loop above: the cookie, the token and the record were good all along. It
    // also shows that the refused POSTs didn't use the CSRF token up.
    EXPECT_EQ(ask(server.port(), formPost("/persenel/new", server.host(), clerk.cookie(), body)).status, 303)
        << "the same POST under the right Host";
    EXPECT_EQ(readBytes(dir.file("persenel.dat")), persenel(1, "a", "b", "c"));
}

// The token opens a session on a GET only: a POST that carries it in its
// query, without a cookie, has no session.
TEST(WebAccess, APostWithTheTokenButNoCookieIs401AndGetsNoCookie) {
    TempDir dir;
    WebServer server(dir.path());
    // The body has no csrf field either, yet the answer is 401 and not 403: a missing session is
    // reported before a missing CSRF token.
    WireAnswer a = ask(server.port(), formPost("/persenel/new?token=" + server.token(), server.host(), "",
                                               "code=1&name=a&family=b&semat=c"));
    EXPECT_EQ(a.status, 401);
    EXPECT_NE(a.body.find(notLoggedIn), std::string::npos);
    EXPECT_FALSE(a.has("Set-Cookie"));
    EXPECT_FALSE(exists(dir.file("persenel.dat")));
}

TEST(WebAccess, ATokenThatIsEmptyOrOneDigitShortOrLongIs401WithoutACookie) {
    TempDir dir;
    WebServer server(dir.path());
    const std::string& token = server.token();
    // A token has 32 digits, so these are 0, 31 and 33 long. The last two share the true token's
    // digits, so a comparison that stopped at the shorter length would let them in.
    for (std::string sent : {std::string(), token.substr(0, 31), token + token.substr(0, 1)}) {
        WireAnswer a = ask(server.port(), WireRequest{"GET", "/?token=" + sent, server.host()});
        EXPECT_EQ(a.status, 401) << "token=" << sent;
        EXPECT_NE(a.body.find(notLoggedIn), std::string::npos) << sent;
        EXPECT_FALSE(a.has("Set-Cookie")) << sent;
    }
}

// The session's cookie is found among others in the Cookie header, and
// only under its own name.
TEST(WebAccess, TheSessionCookieIsFoundAmongOtherCookiesUnderItsNameOnly) {
    TempDir dir;
    WebServer server(dir.path());
    WebClient clerk(server);
    clerk.logIn(server);
    // cookie() gives name=value, as it goes into the Cookie header; the value alone is needed to
    // build the headers below.
    const std::string session = clerk.cookie().substr(clerk.cookie().find('=') + 1);
    ASSERT_EQ(session.size(), 32u);
    // The first three put the cookie last, first and in the middle without spaces. The last three
    // must fail: a name with a letter added at its end, one with a prefix, and another cookie
    // whose value holds the whole name=value text. A plain search for the name would accept some
    // of these.
    for (auto [cookies, status] : {std::pair{"other=1; personnel-web-session=" + session, 200},
                                   std::pair{"personnel-web-session=" + session + "; other=1", 200},
                                   std::pair{"a=1;personnel-web-session=" + session + ";b=2", 200},
                                   std::pair{"personnel-web-sessionx=" + session, 401},
                                   std::pair{"x-personnel-web-session=" + session, 401},
                                   std::pair{"other=personnel-web-session=" + session, 401}}) {
        WireAnswer a = ask(server.port(), WireRequest{"GET", "/", server.host(), {{"Cookie", cookies}}});
        EXPECT_EQ(a.status, status) << cookies;
    }
}

TEST(WebAccess, APostWithoutItsSessionsCsrfTokenIs403AndWritesNothing) {
    TempDir dir;
    WebServer server(dir.path());
    // Two clients with a session each, so that a real CSRF token can be tried under a session it
    // wasn't made for.
    WebClient alice(server), bob(server);
    alice.logIn(server);
    bob.logIn(server);
    HttpResult form = alice.get("/persenel/new");
    ASSERT_TRUE(form);
    std::string csrf = WebClient::csrfOf(form->body);
    ASSERT_EQ(csrf.size(), 32u);
    std::string record = "&code=1&name=a&family=b&semat=c";
    // Three ways to lack the token: substr(1) drops the leading "&" and leaves a body with no csrf
    // field, then the field is empty, then it has the right length but the wrong digits.
    for (std::string body : std::vector<std::string>{record.substr(1), "csrf=" + record,
                                                     "csrf=" + std::string(32, 'f') + record})
        EXPECT_EQ(alice.post("/persenel/new", body)->status, 403) << body;
    // Bob is logged in and the token is real, but it came from Alice's form. This fails only if
    // the token is tied to its session and not merely known to the server.
    HttpResult other = bob.post("/persenel/new", "csrf=" + csrf + record);
    EXPECT_EQ(other->status, 403) << "another session's token";
    EXPECT_NE(other->body.find(expired), std::string::npos);
    EXPECT_FALSE(exists(dir.file("persenel.dat")));
    // Shows that the record itself was good and that Alice's token still holds after her three
    // refusals and Bob's attempt.
    EXPECT_EQ(alice.post("/persenel/new", "csrf=" + csrf + record)->status, 303);
    EXPECT_EQ(readBytes(dir.file("persenel.dat")), persenel(1, "a", "b", "c"));
}

TEST(WebLimits, TheLibrarysOwnAnswersCarryTheHeadersAndABodyOver64KiBIs413) {
    TempDir dir;
    WebServer server(dir.path());
    WebClient client(server);
    client.logIn(server);
    // 64 KiB is 65536 bytes. The name alone is one byte longer, and with the 12 bytes before it
    // the body has 65549. The csrf value is wrong too, so 413 rather than 403 shows that the size
    // is judged first.
    HttpResult big = client.post("/persenel/new", "csrf=x&name=" + std::string(65537, 'a'));
    expectSecurityHeaders(big, "413");
    EXPECT_EQ(big->status, 413);
    // A header name of 9000 bytes, to draw an answer that doesn't come from a page. Its status is
    // left open; the test asks just for some answer that carries the nosniff header.
    std::string answer = rawRequest(server.port(), "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" +
                                                       std::string(9000, 'X') + ": y\r\n\r\n");
    EXPECT_FALSE(answer.empty());
    EXPECT_NE(answer.find("X-Content-Type-Options: nosniff"), std::string::npos) << answer.substr(0, 200);
    HttpResult notFound = client.get("/nothing/here");
    expectSecurityHeaders(notFound, "404");
    EXPECT_EQ(notFound->status, 404);
}

// The 64 KiB limit holds for a body of any type: beyond it a POST that would
// otherwise save a record (its session, its CSRF token, a good record
// first) is refused whole.
TEST(WebLimits, ABodyOver64KiBIs413WhateverItsTypeAndWritesNothing) {
    TempDir dir;
    WebServer server(dir.path());
    WebClient clerk(server);
    clerk.logIn(server);
    HttpResult form = clerk.get("/persenel/new");
    ASSERT_TRUE(form);
    std::string body = goodRecord(WebClient::csrfOf(form->body)) + "&pad=";
    // Fills the pad field with "x" up to 70000 bytes. The whole record stands before the padding,
    // so a server that cut the body at the limit and read the rest as a form would save it, and
    // the missing file below would give that away.
    body.resize(70000, 'x');
    for (std::string type : {"text/plain", "application/x-www-form-urlencoded"}) {
        WireAnswer a =
            ask(server.port(), formPost("/persenel/new", server.host(), clerk.cookie(), body, type));
        EXPECT_EQ(a.status, 413) << type;
        EXPECT_FALSE(exists(dir.file("persenel.dat"))) << type;
    }
}

// ---- the token file --------------------------------------------------------------------

namespace {

// The usual numbers of the unprivileged user and group on Linux, written as numbers so that no
// lookup in the user database is needed.
constexpr uid_t nobody = 65534;
constexpr gid_t nogroup = 65534;

// A folder of the test's own under `dir` (which every user may write), with
// this mode and owner: the token file's folder.
std::string ownFolder(const TempDir& dir, mode_t mode, uid_t owner = 0) {
    // The name is fixed, so this can be called once for each TempDir; a second mkdir would fail
    // because the folder exists.
    std::string folder = dir.file("keep");
    EXPECT_EQ(mkdir(folder.c_str(), 0700), 0);
    EXPECT_EQ(chown(folder.c_str(), owner, owner == 0 ? 0 : nogroup), 0);
    // mkdir's mode is cut by the umask but chmod's is not, so this sets exactly the mode asked
    // for, the sticky bit of 01777 included.
    EXPECT_EQ(chmod(folder.c_str(), mode), 0);
    return folder;
}

// The whole content of an acceptable token file: 32 lower-case hex digits and one line end.
std::string goodToken() {
    std::string token(32, 'a');
    token += '\n';
    return token;
}

// Giving a file to another user needs root, so the tests that do it must run as root. The mode is
// set last and doesn't depend on the umask.
void writeTokenFile(const std::string& path, const std::string& content, mode_t mode, uid_t owner = 0) {
    writeBytes(path, Bytes(content.begin(), content.end()));
    ASSERT_EQ(chown(path.c_str(), owner, owner == 0 ? 0 : nogroup), 0);
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
}

// A start with this token file that is refused before listening, and what
// it says.
std::string refusal(const std::string& dir, const std::string& file, std::optional<uid_t> user = {}) {
    DataOptions options;
    options.user = user;
    // The port is 0 and the folder exists, so the token file is the one thing left to refuse. With
    // `user` set the server runs as that user, from the program meant for that.
    DataRun run = runApart(user ? webProgramForAnyUser() : webProgramPath(), dir,
                           {"--listen", "127.0.0.1:0", "--dir", dir, "--token-file", file}, options);
    EXPECT_TRUE(run.ending.exited && run.ending.status == 2) << describe(run.ending) << run.err;
    EXPECT_EQ(run.out, "");
    // Keeps the first line without its line end, so a caller compares just the reason; if there is
    // no line end, all of the text is kept.
    return run.err.substr(0, run.err.find('\n'));
}

} // namespace

// The first server sits in a block of its own, so it has ended before the file is examined and
// before the second one reads the token back.
TEST(WebTokenFile, IsMadeWithMode0600AndKeepsTheTokenAcrossStarts) {
    TempDir dir;
    std::string file = ownFolder(dir, 0700) + "/token";
    std::string token;
    {
        WebServer server(dir.path(), {"--token-file", file});
        token = server.token();
    }
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    // The mask drops the file type and keeps the permissions with the setuid, setgid and sticky
    // bits, so none of those may be set either.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(text(readBytes(file)), token + "\n");
    WebServer again(dir.path(), {"--token-file", file});
    EXPECT_EQ(again.token(), token);
}

TEST(WebTokenFile, ThatHoldsAnythingElseOrThatOthersMayReadIsRefused) {
    TempDir dir;
    std::string file = ownFolder(dir, 0700) + "/token";
    const std::string notAToken = "not a token (32 hex digits and a line end)";
    const std::string mayRead = "the group or others may read it";
    // Each row breaks one rule. The first three have a good mode but miss the line end, a digit or
    // the lower case; the last two hold a good token that the group (0640) or others (0604) may
    // read.
    for (auto [content, mode, reason] :
         {std::tuple{std::string(32, 'a'), 0600, notAToken},
          std::tuple{std::string(31, 'a') + "\n", 0600, notAToken},
          std::tuple{std::string(32, 'A') + "\n", 0600, notAToken}, std::tuple{goodToken(), 0640, mayRead},
          std::tuple{goodToken(), 0604, mayRead}}) {
        writeTokenFile(file, content, static_cast<mode_t>(mode));
        EXPECT_EQ(refusal(dir.path(), file), "personnel-web: --token-file " + file + ": " + reason)
            << content;
    }
}

namespace {

// What stands under the name given to --token-file when the server starts.
enum class TokenName { File, LinkToAGoodFile, LinkToNothing, Missing };

// The folder belongs to the user that runs the server, so its mode is what a case varies.
// `fileMode` and `fileOwner` count for TokenName::File only: the target of a link is made by root
// with 0600, and the other two kinds make no file.
struct TokenFileCase {
    const char* name;
    mode_t folderMode;
    TokenName at;
    mode_t fileMode;
    uid_t fileOwner;
    std::optional<uid_t> user; // the server's, when not root
    std::string reason;
};

// Prints a failing case by its name; it must stay beside TokenFileCase to be found.
void PrintTo(const TokenFileCase& c, std::ostream* os) { *os << c.name; }

// These four reasons stand in the order in which they are reported when several hold. A file of
// another user with mode 0622 in a 0777 folder is "owned by another user"; root's own 0622 file
// there is "others may write it". An open folder in turn comes before a file that others may read:
// 0644 in a 0757 folder names the folder.
const std::string isLink = "it is a symbolic link";
const std::string ownedByAnother = "it is owned by another user";
const std::string othersMayWrite = "others may write it";
const std::string openFolder = "its folder may be written by others and is not sticky";

// Each file that another user could have put a token of their own into, or
// could swap for one: the first reason it breaks is the one given.
const TokenFileCase tokenFileCases[] = {
    {"LinkToAGoodFile", 0700, TokenName::LinkToAGoodFile, 0600, 0, {}, isLink},
    {"LinkToNothing", 0700, TokenName::LinkToNothing, 0600, 0, {}, isLink},
    {"LinkInAFolderOthersMayWrite", 0777, TokenName::LinkToAGoodFile, 0600, 0, {}, isLink},
    {"AnotherUsersUnderRoot", 0700, TokenName::File, 0600, nobody, {}, ownedByAnother},
    {"RootsUnderNobody", 0755, TokenName::File, 0644, 0, nobody, ownedByAnother},
    {"AnotherUsersThatOthersMayWrite", 0777, TokenName::File, 0622, nobody, {}, ownedByAnother},
    {"OthersMayWrite0602", 0700, TokenName::File, 0602, 0, {}, othersMayWrite},
    {"GroupMayWrite0620", 0700, TokenName::File, 0620, 0, {}, othersMayWrite},
    {"BothMayWrite0622InAFolderOthersMayWrite", 0777, TokenName::File, 0622, 0, {}, othersMayWrite},
    {"FolderOthersMayWrite", 0777, TokenName::File, 0600, 0, {}, openFolder},
    {"FolderGroupMayWrite", 0770, TokenName::File, 0600, 0, {}, openFolder},
    {"FolderOthersMayWriteAndOthersMayRead", 0757, TokenName::File, 0644, 0, {}, openFolder},
    {"MissingInAFolderOthersMayWrite", 0777, TokenName::Missing, 0600, 0, {}, openFolder},
    {"NobodysMissingInAFolderTheGroupMayWrite", 0770, TokenName::Missing, 0600, 0, nobody, openFolder},
};

} // namespace

// Needs no shared set-up: each case builds its own folder and file.
class WebTokenFileRefused : public ::testing::TestWithParam<TokenFileCase> {};

TEST_P(WebTokenFileRefused, WithTheFirstReasonItBreaksAndNothingIsMade) {
    const TokenFileCase& c = GetParam();
    TempDir dir;
    // Lets other users pass through the temporary folder, so that a server run as nobody can reach
    // the folder below it and is refused for the reason under test.
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    std::string folder = ownFolder(dir, c.folderMode, c.user.value_or(0));
    std::string file = folder + "/token", good = folder + "/good";
    // Sets up the name before the start. `good` exists in the case of the link to a good file and
    // in no other.
    switch (c.at) {
    case TokenName::File: writeTokenFile(file, goodToken(), c.fileMode, c.fileOwner); break;
    case TokenName::LinkToAGoodFile:
        // The target would be accepted under its own name, so the refusal can only be due to the
        // link.
        writeTokenFile(good, goodToken(), 0600);
        ASSERT_EQ(symlink(good.c_str(), file.c_str()), 0);
        break;
    // The target doesn't exist. Opening this name to create a file would follow the link and make
    // `good`, which is looked for below.
    case TokenName::LinkToNothing: ASSERT_EQ(symlink(good.c_str(), file.c_str()), 0); break;
    case TokenName::Missing: break;
    }
    EXPECT_EQ(refusal(folder, file, c.user), "personnel-web: --token-file " + file + ": " + c.reason);
    if (c.at == TokenName::LinkToNothing || c.at == TokenName::Missing) {
        EXPECT_FALSE(exists(good)) << "a token was written through the link";
        struct stat st;
        // lstat looks at the name itself, where stat would follow the dangling link and fail. The
        // link must still be there, and where nothing stood before, nothing may stand now.
        EXPECT_EQ(lstat(file.c_str(), &st) == 0, c.at == TokenName::LinkToNothing) << "a token file was made";
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, WebTokenFileRefused, ::testing::ValuesIn(tokenFileCases),
                         [](const auto& p) { return std::string(p.param.name); });

// A sticky folder that everyone may write (as /tmp) keeps another user from
// replacing the file; and the running user's own file is the one taken, not
// root's: nobody's server makes and keeps its token in its own folder.
TEST(WebTokenFile, IsTakenInAStickyFolderAndFromTheRunningUsersOwnFile) {
    TempDir dir;
    // The server run as nobody has to pass through this folder to reach its own.
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    std::string sticky = ownFolder(dir, 01777);
    writeTokenFile(sticky + "/token", goodToken(), 0600);
    {
        WebServer server(dir.path(), {"--token-file", sticky + "/token"});
        // The server takes the token that was already in the file instead of making a new one,
        // although the folder's mode is 01777. The same folder without the sticky bit is refused
        // in tokenFileCases.
        EXPECT_EQ(server.token() + "\n", goodToken());
    }
    std::string own = dir.file("nobodys");
    // Made by root and then handed over, because nobody may not create anything in the 0755 folder
    // above it.
    ASSERT_EQ(mkdir(own.c_str(), 0700), 0);
    ASSERT_EQ(chown(own.c_str(), nobody, nogroup), 0);
    std::string token;
    {
        WebServer server(own, {"--token-file", own + "/token"}, nobody);
        token = server.token();
    }
    struct stat st;
    ASSERT_EQ(stat((own + "/token").c_str(), &st), 0);
    // The file's owner shows that the server created it as nobody, not while it was still root.
    EXPECT_EQ(st.st_uid, nobody);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // The file now belongs to nobody, so this start also shows that ownership is compared with the
    // running user: root's file under nobody is refused in tokenFileCases.
    WebServer again(own, {"--token-file", own + "/token"}, nobody);
    EXPECT_EQ(again.token(), token);
}

// ---- TLS -------------------------------------------------------------------------------

TEST(WebTls, ServesHttpsWithASecureCookie) {
    TempDir dir;
    std::string cert = dir.file("cert.pem"), key = dir.file("key.pem");
    ASSERT_EQ(shell("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost -keyout '" + key +
                    "' -out '" + cert + "' 2>/dev/null"),
              0);
    int out[2];
    // O_CLOEXEC keeps the pipe's own descriptors from staying open in the started program; it
    // should hold the pipe through its standard output alone.
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    ChildStart start;
    start.program = webProgramPath();
    start.args = {"--listen", "127.0.0.1:0", "--cert", cert, "--key", key, "--dir", dir.path()};
    start.dir = dir.path();
    start.out = out[1];
    start.ownSession = false;
    pid_t pid = startChild(start);
    // The parent must drop its copy of the write end. Otherwise a server that died before printing
    // would leave the pipe open, and the read below would wait forever instead of seeing the end.
    close(out[1]);
    // Read byte by byte up to the line end, which is not kept, so the pattern below has none
    // either. At an early end of the pipe the text so far goes to the failure message.
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
    close(out[0]);
    // Holds iterators into `line`, so `line` must stay unchanged while m[1], the port, and m[2],
    // the token, are in use.
    std::smatch m;
    ASSERT_TRUE(std::regex_match(
        line, m, std::regex(R"(personnel-web: open https://127\.0\.0\.1:(\d+)/\?token=([0-9a-f]{32}))")))
        << line;
    HttpsClient client("127.0.0.1", std::stoi(m[1]));
    // The certificate is self-signed, so no authority vouches for it and verification would fail
    // before the request was sent.
    client.enable_server_certificate_verification(false);
    HttpResult r = client.Get("/?token=" + m[2].str());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 303);
    EXPECT_TRUE(r->get_header_value("Set-Cookie").ends_with("; Secure")) << r->get_header_value("Set-Cookie");
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    // WIFEXITED tells an orderly exit after SIGTERM from a death by the signal; waitpid also
    // collects the child, so no zombie is left.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// A stop closes the connections that wait for a request: one that never
// sent anything and one idle between two requests end at once, long before
// their 10 seconds, and the server ends with status 0. Each is read to its
// end: data still unread (the rest of an answer) would make it readable
// while it stayed open.
TEST(WebStop, EndsTheIdleConnectionsAndExitsWithStatus0) {
    TempDir dir;
    WebServer server(dir.path());
    int silent = connectTo("127.0.0.1", server.port());
    int between = connectTo("127.0.0.1", server.port());
    ASSERT_GE(silent, 0);
    ASSERT_GE(between, 0);
    // No Connection: close is sent, and HTTP/1.1 keeps a connection open by default, so after this
    // answer it waits for a next request.
    ASSERT_TRUE(sendAll(between, "GET /style.css HTTP/1.1\r\nHost: " + server.host() + "\r\n\r\n"));
    WireRead answer = readOneAnswer(between, Clock::now() + waitTimeout);
    ASSERT_TRUE(wholeAnswer(answer.bytes)) << answer.bytes;
    EXPECT_FALSE(answer.ended) << "the connection was to stay open between two requests";
    // Taken before the signal, so the time measured below includes the whole of the server's
    // reaction.
    Clock::time_point stopped = Clock::now();
    server.signal(SIGTERM);
    for (int fd : {silent, between}) {
        // Gives up after 5 seconds, well before an idle time of 10 seconds could end the
        // connection by itself; an end that comes between 2 and 5 seconds is reported as late
        // instead.
        WireRead rest = readToEnd(fd, stopped + std::chrono::seconds(5));
        EXPECT_TRUE(rest.ended) << "an idle connection stayed open 5 s after the stop";
        EXPECT_LT(rest.at - stopped, std::chrono::seconds(2)) << "an idle connection ended late";
        // The server closes without sending anything, not even an error answer, since no request
        // was pending.
        EXPECT_EQ(rest.bytes, "");
        close(fd);
    }
    Ending end = server.stop();
    EXPECT_TRUE(end.exited && end.status == 0) << describe(end);
}

// A request whose headers were read but whose body is still arriving at the
// stop is not handed to the pages: it gets 503 with Connection: close,
// nothing is saved, and then the connection ends and the server exits.
TEST(WebStop, ABodyStillArrivingGets503AndWritesNothing) {
    TempDir dir;
    WebServer server(dir.path());
    WebClient clerk(server);
    clerk.logIn(server);
    HttpResult form = clerk.get("/persenel/new");
    ASSERT_TRUE(form);
    // A complete, good form, so that if the server did hand it to the page, the record would be
    // saved and the missing file below would show it.
    std::string body = "csrf=" + WebClient::csrfOf(form->body) + "&code=7&name=a&family=b&semat=c";
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(server.port()));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Content-Length announces the whole body but only its first 10 bytes are sent: "csrf=" and
    // five digits of the token. The server has all the headers and must wait for the rest.
    std::string head = "POST /persenel/new HTTP/1.1\r\nHost: " + server.host() +
                       "\r\nCookie: " + clerk.cookie() +
                       "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                       std::to_string(body.size()) + "\r\n\r\n" + body.substr(0, 10);
    ASSERT_EQ(write(fd, head.data(), head.size()), static_cast<ssize_t>(head.size()));
    std::this_thread::sleep_for(std::chrono::milliseconds(300)); // the headers are read
    server.signal(SIGTERM);
    std::this_thread::sleep_for(std::chrono::milliseconds(300)); // the stop has passed the connections
    // The rest completes the announced length after the stop, so the 503 isn't caused by a body
    // that was cut short. The result of the write is ignored, because the server may have closed
    // its side by then; the answer is what counts.
    std::string rest = body.substr(10);
    (void)!write(fd, rest.data(), rest.size());
    std::string answer;
    char buf[4096];
    // Reads until the server closes the connection or an error comes. The loop has no time limit
    // of its own and relies on the server ending the connection after its answer.
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
    close(fd);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 503")) << answer;
    EXPECT_NE(answer.find("\r\nConnection: close\r\n"), std::string::npos) << answer;
    EXPECT_FALSE(exists(dir.file("persenel.dat")));
    Ending end = server.stop();
    EXPECT_TRUE(end.exited && end.status == 0) << describe(end);
}
