// personnel-web's start options and the token's way in: --host-name, the
// certificate and key read from the folder it was started in, the reasons
// it does not start, and the login's redirect, which stays on this server.

#include "support/harness.h"
#include "support/web_run.h"
#include "support/web_sockets.h"

#include <gtest/gtest.h>

#include <cstring>
#include <tuple>

using namespace harness;
using namespace std::chrono_literals;

namespace {

// The case that runs the server as this user needs one who is not root: root reads a file whatever
// its mode bits say, so the refusal would not come about.
constexpr uid_t nobody = 65534;

// Sends the bytes as they stand over a plain socket, so that no HTTP client tidies the target or
// the Host on the way. A failed send is not reported here: it shows in the caller's check, as an
// answer without the expected status line. The requests passed in ask for "Connection: close", so
// the answer ends with the connection.
std::string rawAnswer(int port, const std::string& bytes) {
    int fd = connectFrom(port);
    (void)sendAll(fd, bytes);
    std::string answer = receiveAll(fd, 3s).bytes;
    close(fd);
    return answer;
}

// A login that differs from the next one only in its Host: 303 means that the Host was taken, 400
// that it was refused.
std::string tokenRequest(const WebServer& server, const std::string& host) {
    return "GET /?token=" + server.token() + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
}

// A self-signed certificate and its key in `folder`, as cert.pem and key.pem.
void makeCertificate(const std::string& folder) {
    // -nodes leaves the key without a passphrase, so nothing has to be typed. The folder stands in
    // single quotes in the command, so its path must hold none itself. A failed ASSERT returns
    // from this helper only: the test is marked as failed, but its caller goes on.
    ASSERT_EQ(shell("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost -keyout '" +
                    folder + "/key.pem' -out '" + folder + "/cert.pem' 2>/dev/null"),
              0);
}

} // namespace

// ---- --host-name ---------------------------------------------------------------------------------

TEST(WebHostName, AddsNamesThatTheHostCheckTakesWithThePortAndWithoutCase) {
    TempDir dir;
    WebServer server(dir.path(), {"--host-name", "Records.Example", "--host-name", "second.example"});
    std::string port = std::to_string(server.port());
    // The names given are added to the server's own: localhost and server.host() still pass. Here
    // the port is not the default one, so a name without a port or with port 1 gets 400. So does a
    // name with a dot at its end, which counts as another name.
    for (auto [host, status] :
         {std::tuple{"records.example:" + port, 303}, std::tuple{"RECORDS.example:" + port, 303},
          std::tuple{"second.example:" + port, 303}, std::tuple{"localhost:" + port, 303},
          std::tuple{server.host(), 303}, std::tuple{std::string("records.example"), 400},
          std::tuple{std::string("records.example:1"), 400}, std::tuple{"other.example:" + port, 400},
          std::tuple{"records.example.:" + port, 400}}) {
        std::string answer = rawAnswer(server.port(), tokenRequest(server, host));
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 " + std::to_string(status))) << host << "\n" << answer;
    }
}

// On the scheme's default port a browser leaves the port out: the bare
// name is taken too.
TEST(WebHostName, OnTheDefaultPortTheBareNameIsTakenToo) {
    TempDir dir;
    {
        // Port 80 may need rights that this run lacks, or may be in use. Binding it first tells
        // that apart from a fault of the server, and the test is skipped. The probe is closed
        // before the server starts, or it would hold the port itself.
        int probe = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(80);
        inet_pton(AF_INET, "127.88.0.1", &addr.sin_addr);
        int yes = 1; // as the server binds: a connection of an earlier run may linger
        setsockopt(probe, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        bool free = bind(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        // Kept before close, which may set errno anew.
        int error = errno;
        close(probe);
        if (!free) GTEST_SKIP() << "port 80 of 127.88.0.1 cannot be had: " << std::strerror(error);
    }
    WebServer server(dir.path(), {"--host-name", "records.example"}, std::nullopt, "127.88.0.1:80");
    int fd = -1;
    // With and without ":80" are the same host here, for the added name and for the address alike.
    // Another port is still refused, and so is a name that was not given.
    for (auto [host, status] :
         {std::tuple{"records.example", 303}, std::tuple{"Records.Example:80", 303},
          std::tuple{"127.88.0.1", 303}, std::tuple{"127.88.0.1:80", 303}, std::tuple{"localhost", 303},
          std::tuple{"records.example:8080", 400}, std::tuple{"evil.example", 400}}) {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(80);
        inet_pton(AF_INET, "127.88.0.1", &addr.sin_addr);
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ASSERT_TRUE(sendAll(fd, tokenRequest(server, host)));
        std::string answer = receiveAll(fd, 3s).bytes;
        close(fd);
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 " + std::to_string(status))) << host << "\n" << answer;
    }
}

// ---- certificate and key ------------------------------------------------------------------------

// Relative --cert and --key are taken from the folder personnel-web was
// started in, not from --dir.
TEST(WebCertificate, RelativePathsAreTakenFromTheStartingFolder) {
    // The certificate is made in `start` only. A server that looked for cert.pem in --dir would
    // find none there and would not start.
    TempDir start, data;
    makeCertificate(start.path());
    WebServer server(start.path(), {"--dir", data.path(), "--cert", "cert.pem", "--key", "key.pem"});
    ASSERT_TRUE(server.openLine().starts_with("personnel-web: open https://127.0.0.1:")) << server.openLine();
    HttpsClient client("127.0.0.1", server.port());
    // The certificate is self-signed, so a client that verified it would refuse the connection
    // before any request.
    client.enable_server_certificate_verification(false);
    HttpResult r = client.Get("/?token=" + server.token());
    ASSERT_TRUE(r);
    // The redirect itself is the answer wanted, so the client must not follow it.
    EXPECT_EQ(r->status, 303);
}

namespace {

// One wrong pair of files and the reason given for it. The message names the paths as they were
// typed, relative ones included.
struct CertificateCase {
    const char* name;
    std::string cert, key;     // relative to the test's folder
    std::optional<uid_t> user; // the server's, when not root
    std::string message;       // the first line of standard error
};

// GoogleTest finds this by the argument's type, so it must stay in the same namespace as the
// struct. With it a failure shows the case's name instead of the struct's bytes.
void PrintTo(const CertificateCase& c, std::ostream* os) { *os << c.name; }

// Each case has one thing wrong, so that the message can only be about that. The first three are
// files that can't be read, with the system's reason; the last two are files that can be read but
// don't make a pair.
const CertificateCase certificateCases[] = {
    {"MissingCertificate",
     "missing.pem",
     "key.pem",
     {},
     "personnel-web: can't read the certificate missing.pem: No such file or directory"},
    {"KeyThatIsAFolder",
     "cert.pem",
     "folder",
     {},
     "personnel-web: can't read the key folder: Is a directory"},
    {"CertificateThatTheUserMayNotRead", "private/cert.pem", "key.pem", nobody,
     "personnel-web: can't read the certificate private/cert.pem: Permission denied"},
    {"KeyOfAnotherCertificate",
     "cert.pem",
     "other/key.pem",
     {},
     "personnel-web: --cert cert.pem --key other/key.pem: not a usable pair"},
    {"TextThatIsNoCertificate",
     "notes.txt",
     "key.pem",
     {},
     "personnel-web: --cert notes.txt --key key.pem: not a usable pair"},
};

} // namespace

class WebCertificateRefused : public ::testing::TestWithParam<CertificateCase> {};

// Every case gets the same folder with all the files in it, good and bad, and differs only in the
// two paths and the user.
TEST_P(WebCertificateRefused, WithStatus2AndItsReason) {
    const CertificateCase& c = GetParam();
    TempDir dir;
    // The other user must be able to enter the folder and to read key.pem and cert.pem, or the
    // server would stop at something other than the file meant.
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    makeCertificate(dir.path());
    ASSERT_EQ(chmod(dir.file("key.pem").c_str(), 0644), 0);
    ASSERT_EQ(chmod(dir.file("cert.pem").c_str(), 0644), 0);
    ASSERT_EQ(mkdir(dir.file("folder").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(dir.file("other").c_str(), 0755), 0);
    // Each call makes a new key, so other/key.pem is a sound key that does not belong to cert.pem.
    makeCertificate(dir.file("other"));
    ASSERT_EQ(mkdir(dir.file("private").c_str(), 0755), 0);
    makeCertificate(dir.file("private"));
    // Only the owner may read the file, while its folder stays open to all: the refusal comes from
    // the certificate, not from the way to it.
    ASSERT_EQ(chmod(dir.file("private/cert.pem").c_str(), 0600), 0);
    // Readable, so the server gets past reading it and fails on what it holds.
    writeBytes(dir.file("notes.txt"), Bytes{'n', 'o', '\n'});
    DataOptions options;
    options.user = c.user;
    DataRun run = runApart(c.user ? webProgramForAnyUser() : webProgramPath(), dir.path(),
                           {"--listen", "127.0.0.1:0", "--cert", c.cert, "--key", c.key}, options);
    EXPECT_TRUE(run.ending.exited && run.ending.status == 2) << describe(run.ending) << run.err;
    // The line with the address to open goes to standard output, so an empty one shows that the
    // server did not announce itself.
    EXPECT_EQ(run.out, "");
    // Only the first line counts. Without a line break find gives npos, and substr then takes the
    // whole text.
    EXPECT_EQ(run.err.substr(0, run.err.find('\n')), c.message);
}

// The case's name becomes part of the test's name, so it must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, WebCertificateRefused, ::testing::ValuesIn(certificateCases),
                         [](const auto& p) { return std::string(p.param.name); });

// ---- the login's redirect ------------------------------------------------------------------------

namespace {

struct RedirectCase {
    const char* name;
    std::string target;   // TOKEN and HOST stand for the server's
    std::string location; // empty: 400, wrong Host
};

void PrintTo(const RedirectCase& c, std::ostream* os) { *os << c.name; }

// A target that is not a path on this server ("//host", "/\host", a "\"
// anywhere) leads to "/", so that the redirect never names another server;
// an absolute-form target must name this one.
const RedirectCase redirectCases[] = {
    {"TwoSlashes", "//evil.example/?token=TOKEN", "/"},
    {"BackslashAndQuery", "/\\/\\evil.example/a?x=1&token=TOKEN&y=2", "/"},
    {"BackslashInside", "/a\\b?token=TOKEN", "/"},
    {"KeptQuery", "/vamp?x=1&token=TOKEN&y=2", "/vamp?x=1&y=2"},
    {"EncodedSlashesStayEncoded", "/%2F%2Fevil.example/?token=TOKEN", "/%2F%2Fevil.example/"},
    {"AbsoluteForm", "http://HOST//evil.example/list?token=TOKEN", "/"},
    {"AbsoluteFormOfAPath", "http://HOST/vamp?token=TOKEN", "/vamp"},
    {"AbsoluteFormWithoutAPath", "http://HOST?token=TOKEN&page=2", "/?page=2"},
    {"AbsoluteFormOfAnotherHost", "http://evil.example/?token=TOKEN", ""},
    {"AbsoluteFormOfAnotherPort", "http://127.0.0.1:1/?token=TOKEN", ""},
};

std::string filled(std::string text, const WebServer& server) {
    for (auto [name, value] : {std::pair{"TOKEN", server.token()}, std::pair{"HOST", server.host()}})
        for (std::size_t at; (at = text.find(name)) != std::string::npos;)
            text.replace(at, std::strlen(name), value);
    return text;
}

} // namespace

class WebRedirect : public ::testing::TestWithParam<RedirectCase> {};

TEST_P(WebRedirect, StaysOnThisServer) {
    const RedirectCase& c = GetParam();
    TempDir dir;
    WebServer server(dir.path());
    std::string answer =
        rawAnswer(server.port(), "GET " + filled(c.target, server) + " HTTP/1.1\r\nHost: " + server.host() +
                                     "\r\nConnection: close\r\n\r\n");
    // A refused target must not log anyone in either, so the answer may carry no cookie.
    if (c.location.empty()) {
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 400")) << answer;
        EXPECT_NE(answer.find("wrong Host"), std::string::npos);
        EXPECT_EQ(answer.find("Set-Cookie"), std::string::npos);
        return;
    }
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 303")) << answer;
    // The line breaks on both sides pin the whole value: without the last one, an expected "/"
    // would also match "/vamp" or "//evil.example/".
    EXPECT_NE(answer.find("\r\nLocation: " + c.location + "\r\n"), std::string::npos) << answer;
}

INSTANTIATE_TEST_SUITE_P(Cases, WebRedirect, ::testing::ValuesIn(redirectCases),
                         [](const auto& p) { return std::string(p.param.name); });
