// personnel-web's delete of a person through the real server: every record
// of a code in the three kinds listed and deleted kind by kind, a record
// changed or added meanwhile kept, equal records each going once, the
// journal's line for each record, the roles that may not, the codes a path
// may name, and a kind whose lock is held while the kinds before it go.

#include "support/account_files.h"
#include "support/data_run.h"
#include "support/harness.h"
#include "support/journal_lines.h"
#include "support/web_run.h"

#include "data/journal.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <regex>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace harness;

namespace {

// Code 5 has two equal loans and one more, a salary record and a personnel
// record; codes 4, 6 and 7 have one record each.
struct Person {
    Person() {
        writeBytes(dir.file("vamp.dat"), concat({loan, vamp(6, "Sara", "Moradi", 200), loan, otherLoan}));
        writeBytes(dir.file("hoghughi.dat"), concat({salary, hoghughi(7, 900, 0, 0, "Reza")}));
        writeBytes(dir.file("persenel.dat"), concat({persenel(4, "Mina", "Karimi", "head"), personnel}));
    }
    TempDir dir;
    Bytes loan = vamp(5, "Ali", "Bahrami", 100);
    Bytes otherLoan = vamp(5, "Ali", "Bahrami", 300);
    Bytes salary = hoghughi(5, 1000, 10, 1, "Ali");
    Bytes personnel = persenel(5, "Ali", "Bahrami", "clerk");
};

std::vector<std::string> fingerprintsOf(const std::string& page) {
    std::vector<std::string> prints;
    std::regex field("name=\"fingerprint\" value=\"([^\"]*)\"");
    for (std::sregex_iterator it(page.begin(), page.end(), field), end; it != end; ++it)
        prints.push_back((*it)[1].str());
    return prints;
}

// The POST of a confirmation page as it was shown.
std::string confirmation(const std::string& page) {
    std::string body = "csrf=" + WebClient::csrfOf(page);
    for (const std::string& print : fingerprintsOf(page)) body += "&fingerprint=" + print;
    return body;
}

std::string member(const std::string& line, const std::string& key) {
    std::vector<JournalMember> members;
    if (!parseJournalLine(line, members)) return "(no line)";
    return std::string(memberValue(members, key).value_or("(none)"));
}

} // namespace

// The page lists the five records of code 5; meanwhile a loan changes, and
// a third loan equal to the two and a salary record of code 5 come. These
// stay, and the answer names them by their numbers now; the two equal
// loans that were confirmed go.
TEST(WebPersonDelete, DeletesWhatWasConfirmedAndKeepsWhatChangedOrCameMeanwhile) {
    FixedClock clock;
    Person p;
    WebServer server(p.dir.path());
    WebClient client(server);
    client.logIn(server);
    HttpResult shown = client.get("/person/5/delete");
    ASSERT_TRUE(shown);
    ASSERT_EQ(shown->status, 200) << shown->body;
    EXPECT_EQ(fingerprintsOf(shown->body).size(), 5u);
    Bytes changed = vamp(5, "Ali", "Bahrami", 350);
    Bytes added = hoghughi(5, 2000, 0, 0, "Ali");
    writeBytes(p.dir.file("vamp.dat"),
               concat({p.loan, vamp(6, "Sara", "Moradi", 200), p.loan, changed, p.loan}));
    writeBytes(p.dir.file("hoghughi.dat"), concat({p.salary, hoghughi(7, 900, 0, 0, "Reza"), added}));

    HttpResult answer = client.post("/person/5/delete", confirmation(shown->body));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200) << answer->body;
    EXPECT_NE(answer->body.find("Deleted: 2 loans, 1 salary record, 1 personnel record. Left, changed "
                                "meanwhile: loans records 2, 3; salary record 2."),
              std::string::npos)
        << answer->body;
    EXPECT_EQ(readBytes(p.dir.file("vamp.dat")), concat({vamp(6, "Sara", "Moradi", 200), changed, p.loan}));
    EXPECT_EQ(readBytes(p.dir.file("hoghughi.dat")), concat({hoghughi(7, 900, 0, 0, "Reza"), added}));
    EXPECT_EQ(readBytes(p.dir.file("persenel.dat")), persenel(4, "Mina", "Karimi", "head"));

    // One line for each record, by its number before its kind's pass, each
    // holding its kind's file as the pass left it; the changes nobody
    // signed are noted before.
    std::vector<std::string> lines = linesOf(textOf(p.dir.file("journal.log")));
    std::vector<std::string> deletes;
    for (const std::string& line : lines)
        if (member(line, "action") == "\"delete\"") deletes.push_back(line);
    const struct {
        std::string kind, record;
    } expected[] = {{"vamp", "1"}, {"vamp", "3"}, {"hoghughi", "1"}, {"persenel", "2"}};
    ASSERT_EQ(deletes.size(), std::size(expected));
    for (std::size_t i = 0; i < deletes.size(); ++i) {
        SCOPED_TRACE(deletes[i]);
        EXPECT_EQ(member(deletes[i], "kind"), "\"" + expected[i].kind + "\"");
        EXPECT_EQ(member(deletes[i], "record"), expected[i].record);
        EXPECT_EQ(member(deletes[i], "code"), "5");
        std::vector<JournalMember> files;
        std::string state = member(deletes[i], "files");
        ASSERT_TRUE(parseJsonObject(state, files));
        EXPECT_EQ(memberValue(files, expected[i].kind).value_or(""),
                  stateOf(p.dir.file(expected[i].kind + ".dat")));
    }
    EXPECT_EQ(member(deletes[0], "files"), member(deletes[1], "files"));
    EXPECT_EQ(member(deletes[0], "before"), R"({"code":5,"name":"Ali","family":"Bahrami","mablaghVam":100})");
    ASSERT_EQ(lines.back(), deletes.back());
    EXPECT_EQ(lines.back(),
              sealedLine(lines.size(),
                         "\"who\":\"token\",\"program\":\"personnel-web\",\"address\":\"127.0.0.1\","
                         "\"action\":\"delete\",\"kind\":\"persenel\",\"record\":2,\"code\":5,\"before\":"
                         R"({"code":5,"name":"Ali","family":"Bahrami","semat":"clerk"})",
                         p.dir, hashOf(lines[lines.size() - 2])));
    DataRun verify = runData(p.dir.path(), {"journal", "verify"});
    EXPECT_EQ(verify.ending.status, 0) << verify.out << verify.err;

    // A POST without a fingerprint is no confirmation.
    EXPECT_EQ(client.post("/person/5/delete", "csrf=" + WebClient::csrfOf(shown->body))->status, 422);
}

// Only a role that may write all three kinds may see the page or send it.
TEST(WebPersonDelete, OnlyARoleThatMayWriteEveryKindMayDeleteAPerson) {
    Person p;
    chmod(p.dir.path().c_str(), 0700);
    writeAccounts(p.dir.file("accounts"), everyRole);
    WebServer server(p.dir.path(), {"--accounts", p.dir.file("accounts")});
    Bytes files[] = {readBytes(p.dir.file("vamp.dat")), readBytes(p.dir.file("hoghughi.dat")),
                     readBytes(p.dir.file("persenel.dat"))};
    const struct {
        std::string name;
        int status;
    } roles[] = {{"vera", 403}, {"carl", 403}, {"pat", 403}, {"ada", 200}};
    for (const auto& role : roles) {
        SCOPED_TRACE(role.name);
        WebClient client(server);
        ASSERT_EQ(client.logInAs(role.name, accountPassword)->status, 303);
        HttpResult shown = client.get("/person/5/delete");
        ASSERT_TRUE(shown);
        EXPECT_EQ(shown->status, role.status);
        EXPECT_EQ(shown->body.find("Bahrami") != std::string::npos, role.status == 200);
        if (role.status != 403) continue;
        // Even with the fingerprints of the records, nothing goes.
        std::string csrf = WebClient::csrfOf(client.get("/")->body);
        std::string body = "csrf=" + csrf;
        for (const Bytes& record : {p.loan, p.salary, p.personnel})
            body += "&fingerprint=" + sha256Hex(std::string(record.begin(), record.end()));
        HttpResult sent = client.post("/person/5/delete", body);
        ASSERT_TRUE(sent);
        EXPECT_EQ(sent->status, 403);
        EXPECT_NE(sent->body.find("Your account may not do this."), std::string::npos);
    }
    EXPECT_EQ(readBytes(p.dir.file("vamp.dat")), files[0]);
    EXPECT_EQ(readBytes(p.dir.file("hoghughi.dat")), files[1]);
    EXPECT_EQ(readBytes(p.dir.file("persenel.dat")), files[2]);
}

// A code is "0" or digits without a leading zero after an optional minus,
// within a record's code; any other segment is no page. A code no record
// has is told so.
TEST(WebPersonDelete, APathNamesACodeOnceAndACodeWithoutRecordsIsTold) {
    TempDir dir;
    writeBytes(dir.file("persenel.dat"),
               concat({persenel(0, "Zero", "Zand", "x"), persenel(-2147483647 - 1, "Min", "M", "y")}));
    WebServer server(dir.path());
    WebClient client(server);
    client.logIn(server);
    const struct {
        std::string code;
        int status;
        std::string says;
    } cases[] = {
        {"0", 200, "Zero"},
        {"-2147483648", 200, "Min"},
        {"2147483647", 404, "No records have code 2147483647."},
        {"7", 404, "No records have code 7."},
        {"00", 404, "no such page"},
        {"07", 404, "no such page"},
        {"-0", 404, "no such page"},
        {"+7", 404, "no such page"},
        {"-", 404, "no such page"},
        {"7a", 404, "no such page"},
        {"2147483648", 404, "no such page"},
        {"-2147483649", 404, "no such page"},
        {"99999999999", 404, "no such page"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        HttpResult r = client.get("/person/" + c.code + "/delete");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status);
        EXPECT_NE(r->body.find(c.says), std::string::npos) << r->body;
    }
}

// While another program holds the salary file's lock, the loans go (their
// locks let go before the salary file's are waited for), the answer is busy
// and names them, and its form sends the rest, which go once the lock is
// free.
TEST(WebPersonDelete, AKindHeldByAnotherProgramIsBusyAfterTheKindsBeforeItWent) {
    Person p;
    WebServer server(p.dir.path(), {"--lock-wait", "0.1"});
    WebClient client(server);
    client.logIn(server);
    HttpResult shown = client.get("/person/5/delete");
    ASSERT_TRUE(shown);
    int held = open(p.dir.file("hoghughi.dat").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    HttpResult busy = client.post("/person/5/delete", confirmation(shown->body));
    close(held);
    ASSERT_TRUE(busy);
    EXPECT_EQ(busy->status, 503);
    EXPECT_NE(busy->body.find("Deleted: 3 loans."), std::string::npos) << busy->body;
    EXPECT_EQ(readBytes(p.dir.file("vamp.dat")), vamp(6, "Sara", "Moradi", 200));
    EXPECT_EQ(fingerprintsOf(busy->body).size(), 2u);
    HttpResult rest = client.post("/person/5/delete", confirmation(busy->body));
    ASSERT_TRUE(rest);
    EXPECT_EQ(rest->status, 200);
    EXPECT_NE(rest->body.find("Deleted: 1 salary record, 1 personnel record."), std::string::npos)
        << rest->body;
    EXPECT_EQ(readBytes(p.dir.file("hoghughi.dat")), hoghughi(7, 900, 0, 0, "Reza"));
    EXPECT_EQ(readBytes(p.dir.file("persenel.dat")), persenel(4, "Mina", "Karimi", "head"));
}
