// personnel-web's journal lines through the real server: each write, login
// and logout byte for byte, the refusals of a journal that cannot be had or
// written, the account subcommands' lines, and two servers and
// personnel-data writing at once into one chain.

#include "support/account_files.h"
#include "support/data_run.h"
#include "support/harness.h"
#include "support/journal_lines.h"
#include "support/web_run.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace harness;

namespace {

struct JournalledServer {
    JournalledServer() {
        mkdir(dir.file("private").c_str(), 0700);
        writeAccounts(dir.file("private/accounts"), everyRole);
        server = std::make_unique<WebServer>(
            dir.path(), std::vector<std::string>{"--accounts", dir.file("private/accounts")});
    }
    std::vector<std::string> lines() const { return linesOf(textOf(dir.file("journal.log"))); }
    TempDir dir;
    std::unique_ptr<WebServer> server;
};

std::string signedBy(const std::string& who, const std::string& action, const std::string& rest = {}) {
    return "\"who\":\"" + who + "\",\"program\":\"personnel-web\",\"address\":\"127.0.0.1\",\"action\":\"" +
           action + "\"" + (rest.empty() ? "" : "," + rest);
}

const std::string record5 = R"({"code":5,"name":"Ali","family":"Bahrami","semat":"clerk"})";
const std::string record5Changed = R"({"code":5,"name":"Ali","family":"Bahrami","semat":"head"})";

} // namespace

// One folder, each step in turn: every line seals the one before, and holds
// the files as they stand after it. A data file that another program made
// is a change nobody signed.
TEST(WebJournal, EachWriteLoginAndLogoutByteForByte) {
    FixedClock clock;
    JournalledServer s; // started under the fixed clock
    WebClient client(*s.server);
    std::string fingerprint;
    struct Step {
        const char* name;
        std::function<void()> act;
        std::vector<std::string> middles; // the lines it adds, between "time" and "files"
    };
    const Step steps[] = {
        {"an unknown name",
         [&] { EXPECT_EQ(client.logInAs("nobody", "not-the-password")->status, 401); },
         {signedBy("", "login-failed")}},
        {"a wrong password",
         [&] { EXPECT_EQ(client.logInAs("carl", "not-the-password")->status, 401); },
         {signedBy("carl", "login-failed")}},
        {"a login",
         [&] { EXPECT_EQ(client.logInAs("ada", accountPassword)->status, 303); },
         {signedBy("ada", "login")}},
        {"data entry",
         [&] {
             // A data file made meanwhile by another program.
             writeBytes(s.dir.file("persenel.dat"), persenel(1, "a", "b", "c"));
             std::string csrf = WebClient::csrfOf(client.get("/persenel/new")->body);
             HttpResult r = client.post("/persenel/new", form({{"csrf", csrf},
                                                               {"code", "5"},
                                                               {"name", "Ali"},
                                                               {"family", "Bahrami"},
                                                               {"semat", "clerk"}}));
             EXPECT_EQ(r->status, 303) << r->body;
         },
         {"\"who\":\"\",\"program\":\"\",\"address\":\"\",\"action\":\"outside\",\"kind\":\"persenel\","
          "\"records\":1,\"before_records\":0",
          signedBy("ada", "enter", "\"kind\":\"persenel\",\"record\":2,\"code\":5,\"after\":" + record5)}},
        {"a change",
         [&] {
             std::string page = client.get("/persenel/2/edit")->body;
             HttpResult r = client.post("/persenel/2/edit",
                                        form({{"csrf", WebClient::csrfOf(page)},
                                              {"fingerprint", WebClient::hiddenValue(page, "fingerprint")},
                                              {"code", "5"},
                                              {"name", "Ali"},
                                              {"family", "Bahrami"},
                                              {"semat", "head"}}));
             EXPECT_EQ(r->status, 303) << r->body;
         },
         {signedBy("ada", "change",
                   "\"kind\":\"persenel\",\"record\":2,\"code\":5,\"before\":" + record5 +
                       ",\"after\":" + record5Changed)}},
        {"a delete",
         [&] {
             std::string page = client.get("/persenel/2/delete")->body;
             HttpResult r = client.post("/persenel/2/delete",
                                        form({{"csrf", WebClient::csrfOf(page)},
                                              {"fingerprint", WebClient::hiddenValue(page, "fingerprint")}}));
             EXPECT_EQ(r->status, 303) << r->body;
         },
         {signedBy("ada", "delete",
                   "\"kind\":\"persenel\",\"record\":2,\"code\":5,\"before\":" + record5Changed)}},
        {"a logout",
         [&] {
             std::string page = client.get("/")->body;
             EXPECT_EQ(client.post("/logout", "csrf=" + WebClient::csrfOf(page))->status, 303);
         },
         {signedBy("ada", "logout")}},
    };
    std::string prev = zeroHash;
    std::size_t seq = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        step.act();
        std::vector<std::string> lines = s.lines();
        ASSERT_EQ(lines.size(), seq + step.middles.size());
        for (const std::string& middle : step.middles) {
            ++seq;
            // Only the last line of a step holds the files as they are now.
            if (&middle == &step.middles.back()) {
                EXPECT_EQ(lines[seq - 1], sealedLine(seq, middle, s.dir, prev));
            }
            prev = hashOf(lines[seq - 1]);
        }
    }
    DataRun verify = runData(s.dir.path(), {"journal", "verify"});
    EXPECT_EQ(verify.out,
              "journal: " + std::to_string(seq) + " entries, chain intact, last hash " + prev + "\n")
        << verify.err;
    // personnel-data's listing shows what each write changed.
    DataRun listed = runData(s.dir.path(), {"journal", "--code", "5"});
    std::vector<std::string> rows = linesOf(listed.out);
    ASSERT_EQ(rows.size(), 4u) << listed.out; // the head, enter, change, delete
    EXPECT_NE(rows[1].find("code:  -> 5, name:  -> Ali, family:  -> Bahrami, semat:  -> clerk"),
              std::string::npos)
        << rows[1];
    EXPECT_NE(rows[2].find("semat: clerk -> head"), std::string::npos) << rows[2];
    EXPECT_EQ(rows[2].find("name:"), std::string::npos) << rows[2];
    EXPECT_NE(rows[3].find("code: 5 -> , name: Ali -> "), std::string::npos) << rows[3];
}

// A journal that cannot be opened refuses the write, and nothing is
// written. A journal whose line cannot be written after the data was (a
// full disk) is told, and the next write notes the file's change first.
TEST(WebJournal, AJournalThatCannotBeHadOrWrittenIsTold) {
    {
        TempDir dir;
        ASSERT_EQ(mkdir(dir.file("journal.log").c_str(), 0700), 0);
        WebServer server(dir.path());
        WebClient client(server);
        client.logIn(server);
        std::string csrf = WebClient::csrfOf(client.get("/persenel/new")->body);
        HttpResult r = client.post(
            "/persenel/new",
            form({{"csrf", csrf}, {"code", "9"}, {"name", "n"}, {"family", "f"}, {"semat", "s"}}));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 500);
        EXPECT_NE(r->body.find("Not saved: can&#39;t write journal.log: Is a directory"), std::string::npos)
            << r->body;
        struct stat st;
        EXPECT_NE(stat(dir.file("persenel.dat").c_str(), &st), 0) << "a record was written";
    }
    SmallDisk disk("64k");
    if (!disk.why.empty()) GTEST_SKIP() << disk.why;
    std::string folder = disk.path();
    // One record in a page of its own: the next ones fit in that page, and
    // the journal's first line needs a page that the filler took.
    writeBytes(folder + "/persenel.dat", persenel(1, "a", "b", "c"));
    writeBytes(folder + "/journal.log", {});
    disk.fill();
    WebServer server(folder);
    WebClient client(server);
    client.logIn(server);
    auto enter = [&](const char* code) {
        std::string csrf = WebClient::csrfOf(client.get("/persenel/new")->body);
        return client.post(
            "/persenel/new",
            form({{"csrf", csrf}, {"code", code}, {"name", "n"}, {"family", "f"}, {"semat", "s"}}));
    };
    HttpResult full = enter("2");
    ASSERT_TRUE(full);
    EXPECT_EQ(full->status, 500);
    EXPECT_NE(full->body.find("Saved, but the journal could not be written: No space left on device"),
              std::string::npos)
        << full->body;
    EXPECT_EQ(readBytes(folder + "/persenel.dat"),
              concat({persenel(1, "a", "b", "c"), persenel(2, "n", "f", "s")}));
    EXPECT_EQ(textOf(folder + "/journal.log"), "");
    disk.free();
    HttpResult next = enter("3");
    ASSERT_TRUE(next);
    EXPECT_EQ(next->status, 303);
    std::vector<std::string> lines = linesOf(textOf(folder + "/journal.log"));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(
        lines[0].find("\"action\":\"outside\",\"kind\":\"persenel\",\"records\":2,\"before_records\":0"),
        std::string::npos)
        << lines[0];
    EXPECT_NE(lines[1].find("\"action\":\"enter\",\"kind\":\"persenel\",\"record\":3,\"code\":3"),
              std::string::npos)
        << lines[1];
    EXPECT_EQ(runData(folder, {"journal", "verify"}).ending.status, 0);
    server.stop();
    EXPECT_NE(server.stderrText().find("500 "), std::string::npos);
    EXPECT_NE(server.stderrText().find("journal: can't write journal.log: No space left on device"),
              std::string::npos)
        << server.stderrText();
}

// A journal whose lock another program holds is waited for as a data
// file's lock is: past the lock wait the save is busy, and nothing is
// written.
TEST(WebJournal, AJournalHeldByAnotherProgramIsBusyAfterTheLockWait) {
    TempDir dir;
    writeBytes(dir.file("journal.log"), {});
    int held = open(dir.file("journal.log").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    WebServer server(dir.path(), {"--lock-wait", "0.5"});
    WebClient client(server);
    client.logIn(server);
    std::string csrf = WebClient::csrfOf(client.get("/persenel/new")->body);
    std::string sent = form({{"csrf", csrf}, {"code", "9"}, {"name", "n"}, {"family", "f"}, {"semat", "s"}});
    HttpResult r = client.post("/persenel/new", sent);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 503);
    EXPECT_EQ(r->get_header_value("Retry-After"), "2");
    struct stat st;
    EXPECT_NE(stat(dir.file("persenel.dat").c_str(), &st), 0) << "a record was written";
    close(held);
    r = client.post("/persenel/new", sent);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 303);
}

// The account subcommands write a line into --dir's journal when it has
// one, and never make one.
TEST(WebJournal, AccountChangesAreJournalledWhereAJournalIs) {
    FixedClock clock;
    TempDir dir;
    chmod(dir.path().c_str(), 0700);
    std::string accounts = dir.file("accounts");
    auto account = [&](std::vector<std::string> args, const std::string& folder) {
        args.insert(args.begin(), "account");
        args.insert(args.end(), {"--accounts", accounts, "--dir", folder});
        DataOptions options;
        options.input = {{accountPassword}};
        return runApart(webProgramPath(), dir.path(), args, options);
    };
    ASSERT_EQ(mkdir(dir.file("none").c_str(), 0700), 0);
    EXPECT_EQ(account({"add", "ada", "--role", "admin"}, dir.file("none")).ending.status, 0);
    struct stat st;
    EXPECT_NE(stat(dir.file("none/journal.log").c_str(), &st), 0) << "a journal was made";
    ASSERT_EQ(mkdir(dir.file("kept").c_str(), 0700), 0);
    writeBytes(dir.file("kept/journal.log"), {});
    const std::pair<std::vector<std::string>, std::string> steps[] = {
        {{"add", "carl", "--role", "clerk"}, "add"},
        {{"passwd", "carl"}, "passwd"},
        {{"role", "carl", "payroll"}, "role payroll"},
        {{"role", "carl", "payroll"}, ""}, // unchanged: no line
        {{"remove", "carl"}, "remove"},
    };
    TempDir noFiles; // the kept folder has no data files either
    std::string prev = zeroHash;
    std::size_t seq = 0;
    for (const auto& [args, change] : steps) {
        SCOPED_TRACE(args[0] + " " + change);
        DataRun run = account(args, dir.file("kept"));
        ASSERT_EQ(run.ending.status, 0) << run.err;
        std::vector<std::string> lines = linesOf(textOf(dir.file("kept/journal.log")));
        if (change.empty()) {
            EXPECT_EQ(lines.size(), seq);
            continue;
        }
        ASSERT_EQ(lines.size(), ++seq);
        EXPECT_EQ(lines.back(), sealedLine(seq,
                                           "\"who\":\"" + userName() +
                                               "\",\"program\":\"personnel-web\",\"address\":\"\",\"action\":"
                                               "\"account\",\"name\":\"carl\",\"change\":\"" +
                                               change + "\"",
                                           noFiles, prev));
        prev = hashOf(lines.back());
    }
}

// Two servers and personnel-data on one folder, all writing at once: one
// chain, a line for every write, and no change unsigned.
TEST(WebJournal, TwoServersAndPersonnelDataKeepOneChain) {
    TempDir dir;
    // Long enough a lock wait that no write is busy, however slow the machine.
    WebServer first(dir.path(), {"--lock-wait", "30"});
    WebServer second(dir.path(), {"--lock-wait", "30"});
    constexpr int perClient = 8;
    constexpr int imports = 6;
    std::vector<std::thread> writers;
    std::atomic<int> saved{0};
    for (WebServer* server : {&first, &second})
        for (int c = 0; c < 2; ++c)
            writers.emplace_back([&, server, c] {
                WebClient client(*server);
                client.logIn(*server);
                std::string csrf = WebClient::csrfOf(client.get("/vamp/new")->body);
                for (int i = 0; i < perClient; ++i) {
                    HttpResult r = client.post("/vamp/new", form({{"csrf", csrf},
                                                                  {"code", std::to_string(c * 100 + i)},
                                                                  {"name", "n"},
                                                                  {"family", "f"},
                                                                  {"mablaghVam", "1"},
                                                                  {"anyway", "1"}}));
                    if (r && r->status == 303) ++saved;
                }
            });
    writers.emplace_back([&] {
        for (int i = 0; i < imports; ++i)
            EXPECT_EQ(runData(dir.path(), {"import", "vamp"}, "code,name,family,mablaghVam\r\n7,a,b,2\r\n")
                          .ending.status,
                      0);
    });
    for (std::thread& t : writers) t.join();
    EXPECT_EQ(saved.load(), 4 * perClient) << "a write was busy";
    std::vector<std::string> lines = linesOf(textOf(dir.file("journal.log")));
    EXPECT_EQ(lines.size(), static_cast<std::size_t>(saved.load() + imports));
    for (const std::string& line : lines) EXPECT_EQ(line.find("\"outside\""), std::string::npos) << line;
    DataRun verify = runData(dir.path(), {"journal", "verify"});
    EXPECT_EQ(verify.ending.status, 0) << verify.out << verify.err;
    EXPECT_EQ(readBytes(dir.file("vamp.dat")).size(), (saved.load() + imports) * sizeof(VampRecord));
}
