// personnel-web's journal page, in-process through handleRequest on a real
// folder whose journal.log the journal's own writer makes: newest first, 50
// lines a page, the code and who filters (kept by the paging links), a
// change's records before and after with the fields that differ marked,
// every text escaped, and the journal missing, unreadable or damaged.
// Which roles may see it is in web_login_test.cpp's table of rights.

#include "support/harness.h"
#include "support/in_process.h"
#include "support/journal_lines.h"

#include "data/journal.h"
#include "web/server.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sys/stat.h>

using namespace harness;

namespace {

// The folder as the working one, in token mode, whose user has every right,
// and every line of the journal with the same time.
class Site : public InProcess {
  public:
    PageResponse ask(const std::string& target) { return InProcess::ask("GET", target); }

    // Lines through the journal's writer, sealed as any program's.
    void journal(const std::vector<JournalEntry>& entries) {
        Journal journal;
        ASSERT_TRUE(openJournal(journal, dir.path())) << journal.error;
        for (const JournalEntry& entry : entries) ASSERT_TRUE(appendEntry(journal, entry)) << journal.error;
        closeJournal(journal);
    }
    void appendRaw(const std::string& bytes) {
        std::ofstream(dir.file("journal.log"), std::ios::binary | std::ios::app) << bytes;
    }

    FixedClock clock;
};

JournalEntry entry(const std::string& who, const std::string& action, std::optional<std::int64_t> code = {}) {
    JournalEntry e;
    e.who = who;
    e.program = "personnel-web";
    e.address = "127.0.0.1";
    e.action = action;
    e.code = code;
    return e;
}

// The seq cell of each of the page's journal rows, in the page's order.
std::vector<int> seqsOf(const std::string& body) {
    static const std::regex row("<tr><td dir=\"auto\">([0-9]+)</td>");
    std::vector<int> seqs;
    for (std::sregex_iterator it(body.begin(), body.end(), row), end; it != end; ++it)
        seqs.push_back(std::stoi((*it)[1]));
    return seqs;
}

bool has(const std::string& body, const std::string& part) { return body.find(part) != std::string::npos; }

} // namespace

// 150 lines, each by "ali" (odd seq) or "alice" (even), of code 7 (but each
// third, of code 1000+seq): each query's pages hold the lines that match,
// newest first, 50 a page, and every link to another page carries the
// filters.
TEST(WebJournal, LinesNewestFirstFiftyAPageFilteredByCodeAndWho) {
    Site site;
    std::vector<JournalEntry> entries;
    for (int seq = 1; seq <= 150; ++seq)
        entries.push_back(entry(seq % 2 ? "ali" : "alice", "change", seq % 3 ? 7 : 1000 + seq));
    site.journal(entries);
    const struct {
        std::string query;
        std::function<bool(int)> matches;
        std::string carried; // behind each paging link's page, as the page writes it
    } cases[] = {
        {"", [](int) { return true; }, ""},
        {"who=ali", [](int seq) { return seq % 2 == 1; }, "&amp;who=ali"},
        {"code=7", [](int seq) { return seq % 3 != 0; }, "&amp;code=7"},
        {"code=7&who=ali", [](int seq) { return seq % 2 == 1 && seq % 3 != 0; }, "&amp;code=7&amp;who=ali"},
        // Persian digits are the number, as in any other field.
        {"code=%DB%B7", [](int seq) { return seq % 3 != 0; }, "&amp;code=%DB%B7"},
        {"code=1003", [](int seq) { return seq == 3; }, "&amp;code=1003"},
        {"who=al", [](int) { return false; }, "&amp;who=al"},
    };
    static const std::regex link("href=\"/journal\\?page=[0-9]+([^\"]*)\"");
    for (const auto& c : cases) {
        std::vector<int> matching;
        for (int seq = 150; seq >= 1; --seq)
            if (c.matches(seq)) matching.push_back(seq);
        std::size_t pages = matching.empty() ? 1 : (matching.size() + 49) / 50;
        for (std::size_t page = 1; page <= pages; ++page) {
            std::string target =
                "/journal?page=" + std::to_string(page) + (c.query.empty() ? "" : "&" + c.query);
            SCOPED_TRACE(target);
            PageResponse r = site.ask(target);
            ASSERT_EQ(r.status, 200) << r.body;
            auto from = matching.begin() + static_cast<std::ptrdiff_t>((page - 1) * 50);
            auto to = matching.begin() + static_cast<std::ptrdiff_t>(std::min(page * 50, matching.size()));
            EXPECT_EQ(seqsOf(r.body), std::vector<int>(from, to));
            EXPECT_EQ(has(r.body, "no matching lines"), matching.empty());
            std::size_t links = 0;
            for (std::sregex_iterator it(r.body.begin(), r.body.end(), link), end; it != end; ++it, ++links)
                EXPECT_EQ((*it)[1], c.carried);
            EXPECT_EQ(links > 0, pages > 1);
        }
        PageResponse past = site.ask("/journal?page=" + std::to_string(pages + 1) + "&" + c.query);
        EXPECT_EQ(past.status, 404) << c.query;
    }
    EXPECT_EQ(seqsOf(site.ask("/journal").body).front(), 150);
    for (std::string bad : {"0", "01", "x", "-1"})
        EXPECT_EQ(site.ask("/journal?page=" + bad).status, 404) << bad;
}

// A code that is no whole number is the search form's answer: the form
// again, the field marked, and no lines.
TEST(WebJournal, ABadCodeIsToldOnTheForm) {
    Site site;
    site.journal({entry("ali", "login")});
    for (std::string code : {"abc", "1.5", "99999999999"}) {
        SCOPED_TRACE(code);
        PageResponse r = site.ask("/journal?code=" + code + "&who=ali");
        EXPECT_EQ(r.status, 422);
        EXPECT_TRUE(has(r.body, "aria-invalid=\"true\"")) << r.body;
        EXPECT_TRUE(has(r.body, "not a whole number"));
        EXPECT_TRUE(has(r.body, "value=\"ali\""));
        EXPECT_TRUE(seqsOf(r.body).empty());
    }
}

// Each action's change column: a change's records side by side with the
// differing field marked and the same one not, an entry's after alone, a
// delete's before alone, a rebuild's counts and an account's change; every
// text escaped and shown by the "?" rule.
TEST(WebJournal, ChangesShowTheirRecordsBeforeAndAfterWithTheChangedFieldsMarked) {
    Site site;
    const std::string script = "<script>alert(1)</script>";
    const std::string before =
        R"({"code":5,"name":"Ali","family":"<script>alert(1)</script>","semat":"a\u0001b"})";
    const std::string after =
        R"({"code":5,"name":"Reza","family":"<script>alert(1)</script>","semat":"a\u0001b"})";
    JournalEntry change = entry("<b>ada</b>", "change", 5);
    change.kind = RecordKind::Persenel;
    change.record = 3;
    change.before = before;
    change.after = after;
    JournalEntry enter = entry("ada", "enter", 5);
    enter.after = after;
    JournalEntry remove = entry("ada", "delete", 5);
    remove.before = before;
    JournalEntry import = entry("ada", "import");
    import.records = 3;
    import.beforeRecords = 2;
    JournalEntry account = entry("ada", "account");
    account.name = "bob";
    account.change = "role admin";
    site.journal({change, enter, remove, import, account});

    std::string body = site.ask("/journal").body;
    EXPECT_FALSE(has(body, script)) << "a stored text unescaped";
    EXPECT_FALSE(has(body, "<b>ada"));
    EXPECT_TRUE(has(body, "&lt;b&gt;ada&lt;/b&gt;"));
    EXPECT_TRUE(has(body, "a?b")) << "the \"?\" rule";

    // The rows in the page's order: account, import, delete, enter, change.
    std::vector<std::string> rows;
    for (std::size_t at = body.find("<tr><td dir=\"auto\">"); at != std::string::npos;) {
        std::size_t next = body.find("<tr><td dir=\"auto\">", at + 1);
        rows.push_back(body.substr(at, next == std::string::npos ? std::string::npos : next - at));
        at = next;
    }
    ASSERT_EQ(rows.size(), 5u) << body;
    EXPECT_TRUE(has(rows[0], "name: bob, change: role admin")) << rows[0];
    EXPECT_TRUE(has(rows[1], "records: 3, before_records: 2")) << rows[1];
    const struct {
        std::size_t row;
        bool before, after;
    } sides[] = {{2, true, false}, {3, false, true}, {4, true, true}};
    for (const auto& s : sides) {
        SCOPED_TRACE(s.row);
        EXPECT_EQ(has(rows[s.row], ">before</th>"), s.before);
        EXPECT_EQ(has(rows[s.row], ">after</th>"), s.after);
        EXPECT_TRUE(has(rows[s.row], "&lt;script&gt;alert(1)&lt;/script&gt;"));
        // Only a change marks fields: an entry or a delete has no other side.
        EXPECT_EQ(has(rows[s.row], "class=\"changed\""), s.before && s.after);
    }
    const std::string& changed = rows[4];
    EXPECT_TRUE(has(changed,
                    "<tr class=\"changed\"><th scope=\"row\">name</th><td><mark>Ali</mark></td><td><mark>"
                    "Reza</mark></td></tr>"))
        << changed;
    EXPECT_TRUE(has(changed, "<tr><th scope=\"row\">family</th><td>&lt;script&gt;"));
    EXPECT_TRUE(has(changed, "<tr><th scope=\"row\">code</th><td>5</td><td>5</td></tr>"));
    EXPECT_TRUE(has(changed, "<td dir=\"auto\">persenel</td><td dir=\"auto\">3</td><td dir=\"auto\">5</td>"));
    EXPECT_TRUE(has(site.ask("/style.css").body, "tr.changed"));
}

// A line that does not parse is a row that says so, under any filter, and
// the lines around it are shown; a torn last line is left out.
TEST(WebJournal, ALineThatDoesNotParseIsARowThatSaysSoAndATornOneIsLeftOut) {
    Site site;
    site.journal({entry("ali", "login"), entry("ali", "logout")});
    std::string lines = text(readBytes(site.dir.file("journal.log")));
    std::size_t second = lines.find('\n') + 1;
    std::filesystem::remove(site.dir.file("journal.log"));
    site.appendRaw(lines.substr(0, second) + "{\"seq\":2,\"who\":\"ali\n" + lines.substr(second) +
                   "{\"seq\":4,\"who\":\"torn\"");
    for (std::string target : {"/journal", "/journal?who=nobody"}) {
        SCOPED_TRACE(target);
        PageResponse r = site.ask(target);
        EXPECT_EQ(r.status, 200);
        EXPECT_TRUE(has(r.body, "line 2 of journal.log cannot be read")) << r.body;
        EXPECT_FALSE(has(r.body, "torn"));
    }
    EXPECT_EQ(seqsOf(site.ask("/journal").body), (std::vector<int>{2, 1}));
}

TEST(WebJournal, NoJournalYetAndAnUnreadableOne) {
    Site site;
    PageResponse none = site.ask("/journal");
    EXPECT_EQ(none.status, 200);
    EXPECT_TRUE(has(none.body, "No journal yet.")) << none.body;
    // A folder in its place opens, and its read fails.
    ASSERT_EQ(mkdir(site.dir.file("journal.log").c_str(), 0700), 0);
    PageResponse unreadable = site.ask("/journal");
    EXPECT_EQ(unreadable.status, 500);
    EXPECT_TRUE(has(unreadable.body, "The server could not read the file: Is a directory"))
        << unreadable.body;
    EXPECT_EQ(unreadable.reason, "read: Is a directory");
}
