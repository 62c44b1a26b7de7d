// personnel-web's accounts mode: each role against each page and each write
// (and token mode's user against the same), in-process through
// handleRequest on a real accounts file; the sessions' idle time and age; the
// failure tables; the redirect rule; and logging in and out against the
// real server.

#include "support/account_files.h"
#include "support/harness.h"
#include "support/in_process.h"
#include "support/web_run.h"

#include "web/login.h"
#include "web/server.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <latch>
#include <regex>
#include <set>
#include <sodium.h>
#include <thread>

using namespace harness;

namespace {

// The checks and pages in-process on a folder of the test's, in accounts
// mode (or token mode), with a session for each account.
class Site {
  public:
    // The starting directory is kept by the initializer list, before the body moves the process
    // into the test's folder. The move is needed because the tests and the handlers name data
    // files such as persenel.dat without a path. In accounts mode the order is fixed: the file is
    // written, the book reads it, the logins are built on the book, and the sessions get the
    // logins. In token mode book and logins stay null.
    explicit Site(bool accounts) : before_(std::filesystem::current_path()) {
        std::filesystem::current_path(dir.path());
        // The accounts file gets a folder that no other user can enter. Mode 0700 has no group or
        // other bits for the umask to take away.
        mkdir(dir.file("private").c_str(), 0700);
        settings.token = std::string(32, '7');
        settings.host = "127.0.0.1:8080";
        settings.address = "127.0.0.1";
        settings.port = "8080";
        settings.loopback = true;
        if (accounts) {
            writeAccounts(file(), everyRole);
            book = std::make_unique<AccountBook>(file(), readAccounts(file()),
                                                 [this](const std::string& why) { notes.push_back(why); });
            logins = std::make_unique<Logins>(*book);
        }
        // A null logins pointer is what makes the sessions token mode's. Half an hour and twelve
        // hours are far beyond what a test takes, so no session on a Site ends by time.
        sessions = std::make_unique<Sessions>(std::chrono::minutes(30), std::chrono::hours(12), logins.get());
    }
    // This body runs before the members are destroyed, so the process has left the folder by the
    // time dir goes.
    ~Site() { std::filesystem::current_path(before_); }
    // The working directory belongs to the whole process, so two Sites from one copy would both
    // try to set it back.
    Site(const Site&) = delete;
    Site& operator=(const Site&) = delete;

    std::string file() const { return dir.file("private/accounts"); }
    // Starts a session without going through the login page, so no password is checked. In
    // accounts mode the session is tied to the name and the password hash it began with, which
    // lets a later change of the hash end it. In token mode the name is ignored.
    std::string start(const std::string& name) {
        return logins ? sessions->start(name, passwordHash()) : sessions->start();
    }
    // Builds the request by hand and gives it to the handler, with no socket between. An empty
    // session sends no cookie at all.
    PageResponse ask(const std::string& session, const std::string& method, const std::string& target,
                     std::string body = {}) {
        // The session's CSRF token is put in front, so a body that adds fields must start with
        // "&": "&code=5" becomes "csrf=...&code=5". Without a body the POST is a form with its
        // token and nothing else. A session that is not known sends an empty token.
        if (method == "POST") body = "csrf=" + sessions->csrfOf(session).value_or("") + body;
        WebRequest r{method, target, {{"Host", settings.host}}, body, "127.0.0.1"};
        if (!session.empty()) r.headers.emplace_back("Cookie", "personnel-web-session=" + session);
        return handleRequest(r, settings, *sessions);
    }

    // Declared first, so it is destroyed last, after the book and the sessions made on its files.
    TempDir dir;
    WebSettings settings;
    std::unique_ptr<AccountBook> book;
    std::unique_ptr<Logins> logins;
    std::unique_ptr<Sessions> sessions;
    std::vector<std::string> notes;

  private:
    std::filesystem::path before_;
};

constexpr std::string_view refused = "Your account may not do this.";

// Each page and each write, and which roles may ask it: v(iewer), c(lerk),
// p(ayroll), a(dmin). The records asked for are there.
const struct {
    const char* method;
    const char* target;
    // The letters that may ask; a "-" just keeps the columns in line, since no role starts with
    // it.
    const char* roles;
} rightCases[] = {
    {"GET", "/", "vcpa"},
    {"GET", "/persenel", "vcpa"},
    {"GET", "/persenel?code=1", "vcpa"},
    {"GET", "/persenel.csv", "vcpa"},
    {"GET", "/persenel.json", "vcpa"},
    {"GET", "/persenel/new", "c--a"},
    {"POST", "/persenel/new", "c--a"},
    {"GET", "/persenel/1/edit", "c--a"},
    {"POST", "/persenel/1/edit", "c--a"},
    {"GET", "/persenel/1/delete", "c--a"},
    {"POST", "/persenel/1/delete", "c--a"},
    {"GET", "/vamp", "cpa"},
    {"GET", "/vamp?q=x", "cpa"},
    {"GET", "/vamp.csv", "cpa"},
    {"POST", "/vamp/new", "cpa"},
    {"POST", "/vamp/1/edit", "cpa"},
    {"POST", "/vamp/1/delete", "cpa"},
    {"GET", "/hoghughi", "pa"},
    {"GET", "/hoghughi.json", "pa"},
    {"GET", "/hoghughi/new", "pa"},
    {"POST", "/hoghughi/1/edit", "pa"},
    {"POST", "/hoghughi/1/delete", "pa"},
    {"GET", "/hoghughi/99999999/edit", "pa"}, // no such record, which a clerk must not learn
    {"GET", "/people", "pa"},
    {"GET", "/journal", "a"},
};

void writeRecords() {
    writeBytes("persenel.dat", persenel(1, "Ali", "Ahmadi", "karmand"));
    writeBytes("hoghughi.dat", hoghughi(1, 100, 10, 1, "x"));
    writeBytes("vamp.dat", vamp(1, "Ali", "Ahmadi", 500));
}

// The three files as one run of bytes, so a single comparison catches a write to whichever of
// them.
Bytes readRecords() {
    return concat({readBytes("persenel.dat"), readBytes("hoghughi.dat"), readBytes("vamp.dat")});
}

// Looks for the role's first letter, which works because the four roles begin with different
// letters: "clerk" is found in "cpa" but not in "pa". A new role that shares a first letter would
// get the other's rights here.
bool allowed(const char* roles, const std::string& role) {
    return std::string(roles).find(role[0]) != std::string::npos;
}

} // namespace

TEST(WebRights, EachRoleAgainstEachPageAndEachWriteAndTokenModeMayDoAll) {
    for (bool accounts : {true, false}) {
        Site site(accounts);
        // Token mode has one user, and its name and role here serve the trace alone: start()
        // ignores the name, and the role is not looked at when accounts is false.
        std::vector<std::pair<std::string, std::string>> users = everyRole;
        if (!accounts) users = {{"token", "token"}};
        for (const auto& [name, role] : users) {
            for (const auto& c : rightCases) {
                // The records are put back for each case, so that record 1 is there whatever the
                // case before it did.
                writeRecords();
                Bytes before = readRecords();
                PageResponse r = site.ask(site.start(name), c.method, c.target);
                Bytes after = readRecords();
                bool may = !accounts || allowed(c.roles, role);
                SCOPED_TRACE(name + " " + c.method + " " + c.target);
                if (may) {
                    // Anything but 403 will do, because being allowed is not the same as
                    // succeeding: the POSTs carry the CSRF token and no fields, and one path asks
                    // for a record that does not exist.
                    EXPECT_NE(r.status, 403) << r.body;
                } else {
                    EXPECT_EQ(r.status, 403);
                    EXPECT_NE(r.body.find(refused), std::string::npos) << r.body;
                    // The comparison covers all three files, so a refused request may not have
                    // touched another kind's file either.
                    EXPECT_EQ(after, before) << "written though refused";
                }
                // This holds for the 403 page too, so a user without the right can still log out.
                // Redirects have no page to look at, and the downloads are passed over by their
                // content type.
                if (r.contentType.starts_with("text/html") && r.status != 303) {
                    EXPECT_NE(r.body.find("action=\"/logout\""), std::string::npos) << "no Log out button";
                }
            }
        }
    }
}

TEST(WebRights, PagesShowOnlyTheKindsTheRoleMayList) {
    Site site(true);
    const struct {
        const char* name;
        // Shown texts are mostly whole links, while hidden ones are bare paths, which is stricter:
        // "/vamp" must be missing from every link, "/vamp.csv" and "/vamp/new" included.
        std::vector<std::string> shown, hidden;
    } cases[] = {
        {"vera", {"href=\"/persenel\""}, {"/vamp", "/hoghughi", "/people", "/new", "/journal"}},
        {"carl",
         {"href=\"/persenel\"", "href=\"/vamp\"", "/persenel/new"},
         {"/hoghughi", "/people", "/journal"}},
        {"pat",
         {"href=\"/vamp\"", "href=\"/hoghughi\"", "/people", "/vamp/new"},
         {"/persenel/new", "/journal"}},
        {"ada",
         {"href=\"/persenel\"", "href=\"/vamp\"", "href=\"/hoghughi\"", "/people", "href=\"/journal\""},
         {}},
    };
    writeRecords();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string session = site.start(c.name);
        PageResponse first = site.ask(session, "GET", "/");
        for (const std::string& s : c.shown) EXPECT_NE(first.body.find(s), std::string::npos) << s;
        for (const std::string& s : c.hidden) EXPECT_EQ(first.body.find(s), std::string::npos) << s;
        PageResponse list = site.ask(session, "GET", "/persenel");
        bool writes = std::string(c.name) == "carl" || std::string(c.name) == "ada";
        // The list is open to all four accounts, so the difference between them is the Change
        // link, which must be there for the two who may edit and gone for the others.
        EXPECT_EQ(list.body.find("/persenel/1/edit") != std::string::npos, writes);
        EXPECT_NE(first.body.find(std::string(c.name) + " ("), std::string::npos) << "the name and role";
    }
}

TEST(WebSessions, ARemovedAccountAChangedRoleAndAChangedPasswordApplyAtTheNextRequest) {
    Site site(true);
    // These three sessions are used to the end of the test without a new login, so each later
    // difference comes from the accounts file and not from a fresh session.
    std::string carl = site.start("carl"), vera = site.start("vera"), pat = site.start("pat");
    EXPECT_EQ(site.ask(carl, "GET", "/vamp").status, 200);
    // carl becomes a viewer, vera is removed.
    writeAccounts(site.file(), {{"carl", "viewer"}, {"pat", "payroll"}, {"ada", "admin"}});
    // carl stays logged in with fewer rights: he gets 403 here and not the redirect to the login,
    // and the next line shows that his session still reads what a viewer may read.
    EXPECT_EQ(site.ask(carl, "GET", "/vamp").status, 403);
    EXPECT_EQ(site.ask(carl, "GET", "/persenel").status, 200);
    // vera's session has no account behind it any more, so she is treated as someone not logged
    // in, and the page she wanted travels along in the return value.
    PageResponse gone = site.ask(vera, "GET", "/persenel");
    EXPECT_EQ(gone.status, 303);
    EXPECT_EQ(header(gone, "Location"), "/login?return=%2Fpersenel");
    // A file that has become bad leaves the last good accounts, and says why.
    std::filesystem::permissions(site.file(), std::filesystem::perms::group_read,
                                 std::filesystem::perm_options::add);
    // Group read permission makes the file one the book refuses. pat's session still works because
    // the accounts read before it stay, and the note handed to the constructor's callback is the
    // only sign of trouble.
    EXPECT_EQ(site.ask(pat, "GET", "/hoghughi").status, 200);
    ASSERT_EQ(site.notes.size(), 1u);
    EXPECT_NE(site.notes[0].find("the last good accounts stay in force"), std::string::npos) << site.notes[0];
    std::filesystem::remove(site.file());
    EXPECT_EQ(site.ask(pat, "GET", "/hoghughi").status, 200);
    EXPECT_EQ(site.notes.size(), 2u);
    // A changed password ends the account's sessions.
    {
        std::ofstream out(site.file());
        // crypto_pwhash_str writes a string of at most crypto_pwhash_STRBYTES, the closing zero
        // included. 16 is the length of "another password".
        char other[crypto_pwhash_STRBYTES];
        ASSERT_EQ(crypto_pwhash_str(other, "another password", 16, crypto_pwhash_OPSLIMIT_INTERACTIVE,
                                    crypto_pwhash_MEMLIMIT_INTERACTIVE),
                  0);
        out << "pat:payroll:" << other << "\n";
    }
    // The file was removed above, so the stream made a new one with the mode the umask leaves,
    // which may let the group read it. It would then be refused as before, and pat's old hash
    // would stay in force. The block has closed the stream, so the line is on disk by now.
    chmod(site.file().c_str(), 0600);
    EXPECT_EQ(site.ask(pat, "GET", "/hoghughi").status, 303);
}

TEST(WebSessions, EndAfterTheirIdleTimeAndTheirAge) {
    Sessions idle(std::chrono::seconds(1), std::chrono::seconds(60));
    std::string a = idle.start();
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    EXPECT_TRUE(idle.seen(a)); // a request keeps it
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    EXPECT_TRUE(idle.seen(a));
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    EXPECT_FALSE(idle.seen(a));
    Sessions aged(std::chrono::seconds(1), std::chrono::seconds(2));
    std::string b = aged.start();
    for (int i = 0; i < 3; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
        EXPECT_TRUE(aged.seen(b)) << i;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    EXPECT_FALSE(aged.seen(b)) << "older than its most";
}

TEST(WebLockout, FiveFailuresLockForAMinuteAndEachFailureAfterALockDoublesTheNext) {
    // Five failures lock a key, and the table holds three keys.
    FailureTable table(5, 3);
    // The time is passed in and not read from a clock, so minutes of locking take no time here. An
    // hour past the epoch leaves room to go back a second further down.
    auto t = LoginClock::time_point{} + std::chrono::hours(1);
    for (int i = 0; i < 4; ++i) table.fail("ana", t);
    EXPECT_EQ(table.lockedFor("ana", t), 0);
    table.fail("ana", t);
    EXPECT_EQ(table.lockedFor("ana", t), 60);
    EXPECT_EQ(table.lockedFor("ana", t + std::chrono::milliseconds(59001)), 1); // rounded up
    t += std::chrono::seconds(60);
    EXPECT_EQ(table.lockedFor("ana", t), 0) << "the lock ends";
    // One failure after each lock is enough, since the count is kept: 60 doubles to 120, 240 and
    // 480, and the next would be 960 but stops at 900.
    long expected[] = {120, 240, 480, 900};
    for (long seconds : expected) {
        table.fail("ana", t);
        EXPECT_EQ(table.lockedFor("ana", t), seconds);
        t += std::chrono::seconds(seconds);
    }
    // Forgotten 15 minutes after the last failure: as a 900 s lock ends.
    table.fail("ana", t);
    // t is now exactly 900 s, or 15 minutes, after the failure before, so this one counts as the
    // first of a new five.
    EXPECT_EQ(table.lockedFor("ana", t), 0);
    // A success clears the count.
    for (int i = 0; i < 4; ++i) table.fail("bob", t);
    table.clear("bob");
    table.fail("bob", t);
    // This is the first failure after clear(). Had the four before it still counted, it would be
    // the fifth and lock for 60 s.
    EXPECT_EQ(table.lockedFor("bob", t), 0);
    // Bounded: a new key pushes out the oldest.
    for (int i = 0; i < 4; ++i) table.fail("old", t - std::chrono::seconds(1));
    // The table now holds ana, bob and old. old last failed a second before the others, so x takes
    // its place, and the later "old" starts again from one failure. With its four failures kept,
    // that one would have locked it.
    table.fail("x", t);
    table.fail("y", t);
    table.fail("old", t);
    EXPECT_EQ(table.lockedFor("old", t), 0) << "the oldest entry was kept";
    // A full table drops its forgotten entries first, the first in key order
    // among them, and keeps the ones it still counts.
    FailureTable small(2, 2);
    small.fail("a", t);
    small.fail("b", t + std::chrono::minutes(16));
    // a last failed 16 minutes before this moment and is past the 15 minutes, so it makes room for
    // c, while b keeps its one failure. The limit is two here, so b's next failure locks it for 60
    // s; if b had been dropped it would be at one.
    small.fail("c", t + std::chrono::minutes(16));
    EXPECT_EQ(small.lockedFor("b", t + std::chrono::minutes(16)), 0);
    small.fail("b", t + std::chrono::minutes(16));
    EXPECT_EQ(small.lockedFor("b", t + std::chrono::minutes(16)), 60) << "b's count was kept";
}

// The first four groups are the 64 bits that count, so two hosts of one network share a count, and
// a different fourth group is another key. An IPv4 address counts whole.
TEST(WebLockout, AnIpv6AddressCountsByItsSlash64) {
    EXPECT_EQ(addressKey("2001:db8:1:2:aaaa::1"), addressKey("2001:db8:1:2:bbbb::2"));
    EXPECT_NE(addressKey("2001:db8:1:2::1"), addressKey("2001:db8:1:3::1"));
    EXPECT_EQ(addressKey("192.0.2.7"), "192.0.2.7");
    EXPECT_NE(addressKey("192.0.2.7"), addressKey("192.0.2.8"));
}

// A target is kept if it starts with one slash and holds no backslash, space or control character,
// and otherwise becomes "/". Two slashes would name another host, and browsers read a backslash as
// a slash. 0x7F and bytes past ASCII are percent-encoded, not refused. The case with a zero byte
// gives its length of 4, as a plain literal would end at "/a" and be a good path.
TEST(WebRedirectRule, OnlyAPathOnThisServer) {
    const struct {
        std::string target, location;
    } cases[] = {
        {"/vamp?page=2", "/vamp?page=2"},
        {"/", "/"},
        {"", "/"},
        {"//evil.example/", "/"},
        {"/\\evil.example/", "/"},
        {"/a\\b", "/"},
        {"https://evil.example/", "/"},
        {"evil", "/"},
        {"/a b", "/"},
        {"/a\tb", "/"},
        {std::string("/a\0b", 4), "/"},
        {"/\x7f", "/%7F"},
        {"/\xd8\xb9", "/%D8%B9"},
    };
    for (const auto& c : cases) EXPECT_EQ(redirectTo(c.target), c.location) << c.target;
}

TEST(WebDurations, AWholeNumberAndAUnit) {
    EXPECT_EQ(parseDuration("30m"), std::chrono::minutes(30));
    EXPECT_EQ(parseDuration("12h"), std::chrono::hours(12));
    EXPECT_EQ(parseDuration("5s"), std::chrono::seconds(5));
    // Zero, a missing unit or number, a sign, a leading zero, a space, an unknown unit, a
    // fraction, a number too large and an empty text are each refused with an empty result, not
    // rounded or cut to something usable.
    for (const char* bad : {"0s", "5", "m", "-5s", "05s", "5 s", "5d", "1.5h", "99999999999h", ""})
        EXPECT_FALSE(parseDuration(bad)) << bad;
}

// ---- the real server --------------------------------------------------------

namespace {

struct AccountsServer {
    // The accounts file must exist before the server starts, because a missing one ends the
    // program with a usage error. Further arguments follow the accounts' own.
    explicit AccountsServer(std::vector<std::string> more = {}) {
        mkdir(dir.file("private").c_str(), 0700);
        writeAccounts(dir.file("private/accounts"), everyRole);
        std::vector<std::string> args = {"--accounts", dir.file("private/accounts")};
        args.insert(args.end(), more.begin(), more.end());
        server = std::make_unique<WebServer>(dir.path(), args);
    }
    // The server is declared after the folder, so it is destroyed first and never runs on a folder
    // that is gone.
    TempDir dir;
    std::unique_ptr<WebServer> server;
};

} // namespace

TEST(WebLogin, TheOpenLineHasNoTokenAndEveryPageButTheOpenOnesLeadsToTheLogin) {
    AccountsServer s;
    EXPECT_EQ(s.server->openLine(), "personnel-web: open http://" + s.server->host() + "/\n");
    WebClient client(*s.server);
    // The return value holds the whole target with its query, encoded so that "?" and "=" do not
    // end it: "?x=1" becomes "%3Fx%3D1". A path that no page has, and a record that is not there,
    // get the same redirect, so nothing about them shows before the login.
    for (const auto& [path, location] :
         {std::pair{"/", "/login?return=%2F"},
          std::pair{"/hoghughi/999/edit?x=1", "/login?return=%2Fhoghughi%2F999%2Fedit%3Fx%3D1"},
          std::pair{"/no-such-page", "/login?return=%2Fno-such-page"}}) {
        HttpResult r = client.get(path);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 303) << path;
        EXPECT_EQ(r->get_header_value("Location"), location);
    }
    HttpResult style = client.get("/style.css");
    ASSERT_TRUE(style);
    EXPECT_EQ(style->status, 200);
    HttpResult form = client.get("/login");
    ASSERT_TRUE(form);
    EXPECT_EQ(form->status, 200);
    for (const char* field :
         {"name=\"name\"", "name=\"password\"", "name=\"csrf\"", "name=\"return\"", ">Log in<"})
        EXPECT_NE(form->body.find(field), std::string::npos) << field;
    // A position of 0 means that the header starts with this cookie's name.
    EXPECT_EQ(form->get_header_value("Set-Cookie").find("personnel-web-login="), 0u);
    EXPECT_NE(form->get_header_value("Set-Cookie").find("HttpOnly; SameSite=Strict"), std::string::npos);
    // The ?token= of token mode opens nothing here.
    HttpResult token = client.get("/?token=" + std::string(32, '0'));
    ASSERT_TRUE(token);
    EXPECT_EQ(token->status, 303);
    // No cookie means that no session was opened.
    EXPECT_EQ(token->get_header_value("Set-Cookie"), "");
}

TEST(WebLogin, AWrongNameAndAWrongPasswordGetTheSameAnswerAndFiveLockTheName) {
    AccountsServer s;
    WebClient client(*s.server);
    HttpResult wrongPassword = client.logInAs("carl", "not-the-password");
    HttpResult wrongName = client.logInAs("nobody", "not-the-password");
    ASSERT_TRUE(wrongPassword && wrongName);
    EXPECT_EQ(wrongPassword->status, 401);
    EXPECT_EQ(wrongName->status, 401);
    EXPECT_NE(wrongName->body.find("The name or the password is wrong."), std::string::npos);
    // Takes out the two things that may differ between the answers, the name typed and the CSRF
    // token, so that any other difference would tell which names exist. If the name is not in the
    // form, replace() throws and the test fails.
    auto withoutName = [](std::string body, const std::string& name) {
        std::string from = "value=\"" + name + "\"";
        body.replace(body.find(from), from.size(), "value=\"\"");
        // The CSRF token is the pre-login cookie's, new for each form.
        std::regex csrf("name=\"csrf\" value=\"[0-9a-f]*\"");
        return std::regex_replace(body, csrf, "");
    };
    EXPECT_EQ(withoutName(wrongPassword->body, "carl"), withoutName(wrongName->body, "nobody"));
    // With the first wrong password above, these four make carl's five. The next login has the
    // right password and is refused all the same, since a lock holds whatever is typed.
    for (int i = 0; i < 4; ++i) client.logInAs("carl", "not-the-password");
    HttpResult locked = client.logInAs("carl", accountPassword);
    ASSERT_TRUE(locked);
    EXPECT_EQ(locked->status, 429);
    long left = std::stol(locked->get_header_value("Retry-After"));
    // The lock is 60 s, and up to five may pass before the answer is read.
    EXPECT_TRUE(left > 55 && left <= 60) << left;
    EXPECT_NE(locked->body.find("Too many failed logins. Try again in " + std::to_string(left) + " seconds."),
              std::string::npos);
    // Another name is not locked.
    HttpResult other = client.logInAs("ada", accountPassword);
    ASSERT_TRUE(other);
    EXPECT_EQ(other->status, 303);
}

// Logins sent all at once, each on its own connection, arrive while the
// first two password checks (some 70 ms each) still run: those beyond two are
// refused at once, with the name kept and the password not shown again.
TEST(WebLogin, MoreThanTwoPasswordChecksAtOnceAre503) {
    AccountsServer s;
    constexpr int logins = 8;
    struct Attempt {
        std::unique_ptr<HttpClient> client;
        HttpHeaders cookie;
        std::string body;
        HttpResult answer;
    };
    std::vector<Attempt> attempts(logins);
    // The forms are fetched one after another before the race, so that the threads send nothing
    // but the password checks. An assertion that fails here returns before any thread has been
    // started.
    for (Attempt& a : attempts) {
        a.client = std::make_unique<HttpClient>("127.0.0.1", s.server->port());
        a.client->set_keep_alive(false);
        HttpResult form = a.client->Get("/login");
        ASSERT_TRUE(form);
        std::string login = form->get_header_value("Set-Cookie");
        // The part before the first ";" is the cookie's name and value; the attributes behind it
        // are not sent back.
        a.cookie.emplace("Cookie", login.substr(0, login.find(';')));
        a.body = "csrf=" + WebClient::csrfOf(form->body) + "&return=/&name=ada&password=a+long+password";
    }
    std::latch go(logins);
    std::vector<std::thread> threads;
    for (Attempt& a : attempts)
        threads.emplace_back([&go, &a] {
            // The latch holds each thread until all eight are here, so the posts leave together.
            go.arrive_and_wait();
            a.answer = a.client->Post("/login", a.cookie, a.body, "application/x-www-form-urlencoded");
        });
    // The answers are read after the join, and each thread wrote to its own Attempt, so no lock is
    // needed.
    for (std::thread& t : threads) t.join();
    int refused = 0;
    for (const Attempt& a : attempts) {
        ASSERT_TRUE(a.answer);
        if (a.answer->status == 303) continue;
        ASSERT_EQ(a.answer->status, 503) << a.answer->body;
        ++refused;
        EXPECT_EQ(a.answer->get_header_value("Retry-After"), "2");
        EXPECT_NE(a.answer->body.find("Too many logins at once. Try again in a moment."), std::string::npos);
        EXPECT_NE(a.answer->body.find("value=\"ada\""), std::string::npos) << "the name is kept";
        EXPECT_EQ(a.answer->body.find(accountPassword), std::string::npos) << "the password is not shown";
    }
    EXPECT_GE(refused, 1);
    // At most 8 - 2 = 6 may be refused. More would mean that fewer than two checks ran at once.
    EXPECT_LE(refused, logins - 2) << "two checks at once are let through";
}

TEST(WebLogin, ANewSessionAtEachLoginReturnOnlyToThisServerAndLogOut) {
    AccountsServer s;
    WebClient client(*s.server);
    // The client comes with a session id of its own making. A login must replace it and not take
    // it over, which the count of 0 below checks.
    client.setCookie("personnel-web-session=" + std::string(32, 'a'));
    const struct {
        std::string back, location;
    } cases[] = {
        {"%2Fvamp%3Fpage%3D1", "/vamp?page=1"},
        {"%2F%2Fevil.example%2F", "/"},
        {"%2F%5Cevil.example", "/"},
        {"https%3A%2F%2Fevil.example%2F", "/"},
    };
    std::set<std::string> cookies;
    for (const auto& c : cases) {
        HttpResult r = client.logInAs("pat", accountPassword, c.back);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 303);
        EXPECT_EQ(r->get_header_value("Location"), c.location) << c.back;
        cookies.insert(client.cookie());
    }
    // The set drops duplicates, so four logins must leave four cookies.
    EXPECT_EQ(cookies.size(), std::size(cases)) << "a session id was used twice";
    EXPECT_EQ(cookies.count("personnel-web-session=" + std::string(32, 'a')), 0u);
    HttpResult page = client.get("/hoghughi");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_NE(page->body.find("pat (payroll)"), std::string::npos);
    HttpResult out = client.post("/logout", "csrf=" + WebClient::csrfOf(page->body));
    ASSERT_TRUE(out);
    EXPECT_EQ(out->status, 303);
    EXPECT_EQ(out->get_header_value("Location"), "/login");
    HttpResult after = client.get("/hoghughi");
    ASSERT_TRUE(after);
    EXPECT_EQ(after->status, 303) << "the session lives on";
}

TEST(WebLogin, TokenModeShowsItsUserAndLogsOutToThe401Page) {
    TempDir dir;
    WebServer server(dir.path());
    WebClient client(server);
    client.logIn(server);
    HttpResult page = client.get("/");
    ASSERT_TRUE(page);
    EXPECT_NE(page->body.find("<p>token <input type=\"hidden\""), std::string::npos) << page->body;
    HttpResult out = client.post("/logout", "csrf=" + WebClient::csrfOf(page->body));
    ASSERT_TRUE(out);
    EXPECT_EQ(out->status, 401);
    EXPECT_NE(out->body.find("Open the link that personnel-web printed when it started."), std::string::npos);
    HttpResult after = client.get("/");
    ASSERT_TRUE(after);
    EXPECT_EQ(after->status, 401);
    // Even the login's path gets the 401 page here, as there are no accounts to log in to.
    HttpResult login = client.get("/login");
    ASSERT_TRUE(login);
    EXPECT_EQ(login->status, 401) << "token mode has no login page";
}

TEST(WebLogin, UsageErrors) {
    TempDir dir;
    mkdir(dir.file("private").c_str(), 0700);
    writeAccounts(dir.file("private/accounts"), everyRole);
    // In turn: two ways to log in at once, a zero time, a time without a unit, an idle time longer
    // than the greatest age, and an accounts file that is not there.
    const std::vector<std::string> cases[] = {
        {"--accounts", dir.file("private/accounts"), "--token-file", dir.file("token")},
        {"--session-idle", "0s"},
        {"--session-max", "12"},
        {"--session-idle", "2h", "--session-max", "1h"},
        {"--accounts", dir.file("missing")},
    };
    for (const auto& args : cases) {
        // Port 0 lets the system choose a free port, so a server that wrongly started would not
        // clash with another one.
        std::vector<std::string> all = {"--listen", "127.0.0.1:0"};
        all.insert(all.end(), args.begin(), args.end());
        DataRun run = runApart(webProgramPath(), dir.path(), all, DataOptions{});
        EXPECT_TRUE(run.ending.exited && run.ending.status == 2) << args[0] << " " << args[1] << run.err;
        EXPECT_EQ(run.out, "");
    }
}
