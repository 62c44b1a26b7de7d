// personnel-web's pages on real data files: data entry with its messages,
// change and delete against a fingerprint (and a console delete in
// between), the lists with their paging, search and sums, stored texts that
// can do nothing, the downloads (a large one chunked), the people page with
// its paging and its kept table, and the writes while another program holds
// a lock.

#include "support/data_run.h"
#include "support/harness.h"
#include "support/web_run.h"

#include "web/files.h"
#include "web/forms.h"
#include "web/numbers.h"

#include "records/data_file.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <limits>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace harness;

namespace {

// Names and values are both encoded, so an "&" or "=" inside a value cannot end it. The pairs keep
// their order, and a name given twice is sent twice.
std::string body(std::initializer_list<std::pair<std::string, std::string>> fields) {
    std::string out;
    for (const auto& [name, value] : fields) {
        if (!out.empty()) out += '&';
        out += urlEncode(name) + "=" + urlEncode(value);
    }
    return out;
}

std::size_t count(const std::string& haystack, const std::string& needle) {
    return occurrences(haystack, needle);
}

// A server on a folder, with one logged-in client.
struct Site {
    // The members are destroyed in reverse order: the client, then the server, and the folder
    // last, when nothing serves it any more.
    TempDir dir;
    std::unique_ptr<WebServer> server;
    std::unique_ptr<WebClient> client;
    // The server has to be up before the client is made on it, and the login needs both.
    explicit Site(std::vector<std::string> args = {}) {
        server = std::make_unique<WebServer>(dir.path(), std::move(args));
        client = std::make_unique<WebClient>(*server);
        client->logIn(*server);
    }
    // Any form page will do for the token, since it belongs to the session and not to one form.
    // The tests take it here and send it with posts to other pages and kinds.
    std::string csrf() { return WebClient::csrfOf(client->get("/persenel/new")->body); }
};

// The text of the first status message, or an empty string when the page has none, so comparing
// with "" checks that nothing is said.
std::string statusOf(const std::string& page) {
    std::smatch m;
    return std::regex_search(page, m, std::regex("<p role=\"status\">([^<]*)</p>")) ? m[1].str() : "";
}

} // namespace

// ---- data entry ----------------------------------------------------------------------

TEST(WebEntry, AGoodSaveAppendsTheRecordAndShowsSavedOnceOnTheLastPage) {
    Site site;
    // Two whole records and four stray bytes: the new record must not start in the middle of a
    // slot.
    writeBytes(site.dir.file("persenel.dat"),
               concat({samples(persenelKind(), {1, 2}), Bytes{'p', 'a', 'r', 't'}}));
    std::string csrf = site.csrf();
    HttpResult r = site.client->post("/persenel/new", body({{"csrf", csrf},
                                                            {"code", "\xDB\xB1\xDB\xB2"},
                                                            {"name", "\xD8\xB9\xD9\x84\xDB\x8C"},
                                                            {"family", "Rezaei"},
                                                            {"semat", "modir"}}));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 303);
    // The padded part takes a slot of its own, so the new record is number 4 and on page 1.
    EXPECT_EQ(r->get_header_value("Location"), "/persenel?page=1");
    Bytes padded = {'p', 'a', 'r', 't'};
    // 72 bytes is a personnel record's size, so the four stray bytes are filled up with 68 zeros.
    // The code was typed in Persian digits and is stored as the number 12.
    padded.resize(72, 0);
    EXPECT_EQ(readBytes(site.dir.file("persenel.dat")),
              concat({samples(persenelKind(), {1, 2}), padded,
                      persenel(12, "\xD8\xB9\xD9\x84\xDB\x8C", "Rezaei", "modir")}))
        << "a part-record is padded first, and the texts are stored byte for byte";
    std::string page = site.client->get("/persenel?page=1")->body;
    EXPECT_EQ(statusOf(page), "saved");
    EXPECT_EQ(count(page, "role=\"status\""), 1u);
    // The first read of the page used the message up, so loading the same address again must not
    // say that something was saved.
    EXPECT_EQ(statusOf(site.client->get("/persenel?page=1")->body), "") << "saved is shown once";
}

namespace {

struct BadFormCase {
    const char* name;
    std::string field, value, message;
    std::string shown = {}; // the value attribute as the page holds it, when it must be escaped
};

// GoogleTest finds this when it prints a parameter. Without it a failure would show the struct's
// raw bytes.
void PrintTo(const BadFormCase& c, std::ostream* os) { *os << c.name; }

// One field is bad in each case. A text field of 20 bytes keeps one for the closing zero, so 19
// Latin letters fit, and 9 Persian ones of two bytes each. The cases with several faults fix the
// order of the messages: text that is not UTF-8 is told first, then the length, then a control
// character. 25 bytes of 0x01 are therefore too long, and with 0xFF behind them they are not
// UTF-8.
const BadFormCase badFormCases[] = {
    {"Letter", "code", "1O5", "not a whole number"},
    {"Empty", "code", "", "not a whole number"},
    {"PastTheRange", "code", "99999999999", "out of range (-2147483648 to 2147483647)"},
    {"TooLong", "name", std::string(20, 'n'), "too long: 20 letters, at most 19 fit"},
    {"PersianTooLong", "name",
     std::string(10 * 2, 'x')
         .replace(0, 20, "\xD8\xB9\xD8\xB9\xD8\xB9\xD8\xB9\xD8\xB9\xD8\xB9\xD8\xB9\xD8\xB9\xD8\xB9\xD8\xB9"),
     "too long: 10 letters, at most 9 fit"},
    {"ControlCharacter", "family", "ab\x01", "holds a control character"},
    // A browser reads a bare CR in an attribute as a line end, and drops it
    // from a one-line input: sent back, the text would have changed.
    {"CarriageReturn", "name", "a\rb", "holds a control character", "a&#13;b"},
    {"RightToLeftOverride", "semat", "\xE2\x80\xAEx", "holds a control character"},
    {"TooLongAndControl", "name", std::string(25, '\x01'), "too long: 25 letters, at most 19 fit"},
    {"OverlongSlash", "name", "a\xC0\xAF", "is not valid UTF-8 text"},
    {"Surrogate", "family", "\xED\xA0\x80", "is not valid UTF-8 text"},
    {"LoneByte", "semat", "x\xFF", "is not valid UTF-8 text"},
    {"PastU10FFFF", "name", "\xF4\x90\x80\x80", "is not valid UTF-8 text"},
    {"NotUtf8AndTooLongAndControl", "name", std::string(25, '\x01') + "\xFF", "is not valid UTF-8 text"},
};

} // namespace

// Has no members of its own; it gives TEST_P a type that carries the case.
class WebEntryRefused : public ::testing::TestWithParam<BadFormCase> {};

// A bad field is marked and described, every input keeps what was sent, and
// nothing is written.
TEST_P(WebEntryRefused, MarksTheFieldKeepsTheValuesAndWritesNothing) {
    const BadFormCase& c = GetParam();
    Site site;
    std::vector<std::pair<std::string, std::string>> fields = {
        {"code", "5"}, {"name", "Ali"}, {"family", "Rezaei"}, {"semat", "modir"}};
    // The other three fields stay good, so the page must count exactly one field to mend.
    for (auto& [name, value] : fields)
        if (name == c.field) value = c.value;
    std::string sent = "csrf=" + site.csrf();
    for (const auto& [name, value] : fields) sent += "&" + urlEncode(name) + "=" + urlEncode(value);
    HttpResult r = site.client->post("/persenel/new", sent);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 422);
    EXPECT_EQ(statusOf(r->body), "not saved: 1 fields to mend");
    std::string input = "id=\"" + c.field + "\" name=\"" + c.field + "\"";
    std::size_t at = r->body.find(input);
    ASSERT_NE(at, std::string::npos);
    // The marks are looked for in the 400 bytes from this input on, so that they are found at the
    // right field and not somewhere else on the page.
    std::string tail = r->body.substr(at, 400);
    // The input names the message's id, and the message carries that same id, which ties the two
    // together for a screen reader.
    EXPECT_NE(tail.find("aria-invalid=\"true\" aria-describedby=\"" + c.field + "-problem\">"),
              std::string::npos)
        << tail;
    EXPECT_NE(tail.find("<span class=\"problem\" id=\"" + c.field + "-problem\">" + c.message + "</span>"),
              std::string::npos)
        << tail;
    if (!c.shown.empty()) {
        EXPECT_NE(r->body.find("name=\"" + c.field + "\" dir=\"auto\" value=\"" + c.shown + "\""),
                  std::string::npos)
            << tail;
    }
    for (const auto& [name, value] : fields) {
        std::string shown = value;
        EXPECT_NE(r->body.find("name=\"" + name + "\"" + (name == "code" ? " dir=\"ltr\"" : " dir=\"auto\"") +
                               " value=\""),
                  std::string::npos);
        // Values with characters that HTML escapes are left out here, because the page holds them
        // in another form. The others must come back byte for byte, control characters and bytes
        // that are not UTF-8 included.
        if (shown.find_first_of("&<>\"'\r") == std::string::npos) {
            EXPECT_NE(r->body.find("value=\"" + shown + "\""), std::string::npos)
                << name << " lost what was sent";
        }
    }
    // There was no data file before, so a refused save may not even have created an empty one.
    EXPECT_FALSE(exists(site.dir.file("persenel.dat")));
}

// The cases' names become part of the tests' names, so each must be unique and made of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Fields, WebEntryRefused, ::testing::ValuesIn(badFormCases),
                         [](const auto& p) { return std::string(p.param.name); });

// ---- change ------------------------------------------------------------------------------

TEST(WebChange, RewritesTheRecordInPlaceKeepingTheBytesBehindItsTexts) {
    Site site;
    Bytes r1 = persenel(1, "one", "f", "s"), r2 = persenel(2, "Longername", "fam\x01ly", "semat");
    // "Bob" and its zero byte cover the first four letters of "Longername". The six left behind
    // are what an edit must not wipe.
    putPersenel(r2, 2, "Bob", "fam\x01ly", "semat"); // "ername" stays behind the zero byte
    writeBytes(site.dir.file("persenel.dat"), concat({r1, r2}));
    std::string form = site.client->get("/persenel/2/edit")->body;
    EXPECT_NE(form.find("<title>CHANGE: moshakhasat persenel, record 2</title>"), std::string::npos);
    EXPECT_NE(form.find("value=\"fam?ly\""), std::string::npos) << "a stored control character shows as ?";
    std::string print = WebClient::hiddenValue(form, "fingerprint");
    // The fingerprint goes out with the form and comes back with the save, and it tells whether
    // the record is still the one that was shown.
    EXPECT_EQ(print.size(), 64u);
    HttpResult r = site.client->post("/persenel/2/edit", body({{"csrf", WebClient::csrfOf(form)},
                                                               {"fingerprint", print},
                                                               {"code", "20"},
                                                               {"name", "Bo"},
                                                               {"family", "fam?ly"},
                                                               {"semat", "semat"}}));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 303);
    EXPECT_EQ(r->get_header_value("Location"), "/persenel?page=1");
    // The expected bytes start from the old record, so whatever is not set here must be unchanged.
    // The new name covers "Bob" with "Bo" and a zero, and "ername" still stands behind it. The
    // family was sent with "?" but must keep its 0x01.
    Bytes expected = r2;
    putInt(expected, 0, 20);
    putText(expected, 4, "Bo");
    EXPECT_EQ(readBytes(site.dir.file("persenel.dat")), concat({r1, expected}))
        << "the family sent as shown stays as stored, and the name's old bytes stay behind its zero";
    EXPECT_EQ(statusOf(site.client->get("/persenel?page=1")->body), "saved");
}

// A stored text that is not UTF-8 shows with "?" for its bad bytes: sent
// back as shown it stays as stored while another field changes, but typed
// with bytes of its own that are not UTF-8 it is refused.
TEST(WebChange, AStoredTextThatIsNotUtf8StaysWhenSentBackAsShown) {
    Site site;
    Bytes old = vamp(1, "Ali\xFF\xC0\xAF", "f\xED\xA0\x80", 10);
    writeBytes(site.dir.file("vamp.dat"), old);
    std::string form = site.client->get("/vamp/1/edit")->body;
    // Each of the three bad bytes gives one "?".
    EXPECT_NE(form.find("value=\"Ali???\""), std::string::npos) << form;
    EXPECT_NE(form.find("value=\"f???\""), std::string::npos) << form;
    // Both posts use the token and fingerprint of one page. That works because the first is
    // refused and leaves the record as it was, so the print still fits the second. The field
    // "anyway" saves in spite of a warning, which this folder without a personnel file would give.
    auto send = [&](const std::string& name) {
        return site.client->post("/vamp/1/edit",
                                 body({{"csrf", WebClient::csrfOf(form)},
                                       {"fingerprint", WebClient::hiddenValue(form, "fingerprint")},
                                       {"code", "2"},
                                       {"name", name},
                                       {"family", "f???"},
                                       {"mablaghVam", "10"},
                                       {"anyway", "1"}}));
    };
    HttpResult bad = send("Ali\xFF");
    EXPECT_EQ(bad->status, 422);
    // "Ali" with one 0xFF is neither the stored text nor what was shown for it, so it is checked
    // as new text and refused.
    EXPECT_NE(bad->body.find("<span class=\"problem\" id=\"name-problem\">is not valid UTF-8 text</span>"),
              std::string::npos);
    EXPECT_EQ(bad->body.find("family-problem"), std::string::npos) << "the text sent as shown was checked";
    EXPECT_EQ(readBytes(site.dir.file("vamp.dat")), old);
    EXPECT_EQ(send("Ali???")->status, 303);
    // Only the code may differ: both texts keep their bad bytes, although the form sent question
    // marks.
    Bytes expected = old;
    putInt(expected, 0, 2);
    EXPECT_EQ(readBytes(site.dir.file("vamp.dat")), expected) << "the texts sent as shown stay as stored";
}

// A stored text that would close the attribute it is shown in stays text:
// its quotes are escaped in the form's value and in the lists' cells.
TEST(WebChange, AStoredQuoteStaysInsideTheValueAndAddsNoAttribute) {
    Site site;
    const std::string family = "x\" autofocus onfocus=\"y";
    writeBytes(site.dir.file("persenel.dat"), persenel(1, "a", family, "s"));
    const std::string cell = "<td dir=\"auto\">x&quot; autofocus onfocus=&quot;y</td>";
    // The same stored text is shown in an attribute and in two tables' cells. In each place the
    // quotes must be escaped, so a quote followed by " autofocus" must not occur in the page at
    // all.
    for (auto [path, shown] :
         {std::pair{"/persenel/1/edit", "value=\"x&quot; autofocus onfocus=&quot;y\""},
          std::pair{"/persenel", cell.c_str()}, std::pair{"/persenel/1/delete", cell.c_str()}}) {
        HttpResult r = site.client->get(path);
        ASSERT_TRUE(r) << path;
        EXPECT_EQ(r->status, 200) << path;
        EXPECT_NE(r->body.find(shown), std::string::npos) << path << "\n" << r->body;
        EXPECT_EQ(r->body.find("\" autofocus"), std::string::npos) << path;
    }
}

// A good change goes back to the list page that holds its record: record
// 50 is the last of page 1, record 51 the first of page 2.
TEST(WebChange, AGoodChangeGoesBackToThePageOfItsRecord) {
    Site site;
    Bytes all;
    for (std::int32_t code = 1; code <= 60; ++code) all = concat({all, persenel(code, "n", "f", "s")});
    writeBytes(site.dir.file("persenel.dat"), all);
    // The page is (number - 1) / 50 + 1: record 50 gives 49 / 50 + 1 = 1, and record 51 gives 50 /
    // 50 + 1 = 2.
    for (auto [number, page] : {std::pair{1, 1}, std::pair{50, 1}, std::pair{51, 2}, std::pair{60, 2}}) {
        std::string path = "/persenel/" + std::to_string(number) + "/edit";
        std::string form = site.client->get(path)->body;
        // Code 7 belongs to another record too, so the save is sent with "anyway" to pass the
        // warning.
        HttpResult r =
            site.client->post(path, body({{"csrf", WebClient::csrfOf(form)},
                                          {"fingerprint", WebClient::hiddenValue(form, "fingerprint")},
                                          {"code", "7"},
                                          {"name", "changed"},
                                          {"family", "f"},
                                          {"semat", "s"},
                                          {"anyway", "1"}}));
        ASSERT_TRUE(r) << number;
        EXPECT_EQ(r->status, 303) << number;
        EXPECT_EQ(r->get_header_value("Location"), "/persenel?page=" + std::to_string(page)) << number;
        Bytes now = readBytes(site.dir.file("persenel.dat"));
        // A change writes over the record's own 72 bytes. A file that grew would mean that it was
        // appended.
        ASSERT_EQ(now.size(), 60u * 72);
        // Record n fills the bytes from (n - 1) * 72 up to n * 72.
        EXPECT_EQ(Bytes(now.begin() + (number - 1) * 72, now.begin() + number * 72),
                  persenel(7, "changed", "f", "s"))
            << number;
    }
}

namespace {

enum class Meanwhile { ConsoleDelete, OtherBrowserChange, FileCutShort };

struct MeanwhileCase {
    const char* name;
    Meanwhile what;
    // Whether the record's number is past the end of the file afterwards. It decides which of the
    // two messages is expected.
    bool gone;
};

void PrintTo(const MeanwhileCase& c, std::ostream* os) { *os << c.name; }

const MeanwhileCase meanwhileCases[] = {
    {"ConsoleDeleteOfAnEarlierRecord", Meanwhile::ConsoleDelete, false},
    {"AnotherBrowsersChange", Meanwhile::OtherBrowserChange, false},
    {"TheRecordIsGone", Meanwhile::FileCutShort, true},
};

} // namespace

class WebChangedMeanwhile : public ::testing::TestWithParam<MeanwhileCase> {};

// Between the page and the Save the record changed: nothing is written, and
// the page says so with the record as it is now (or that it is gone).
TEST_P(WebChangedMeanwhile, TheSaveWritesNothingAndSaysSo) {
    const MeanwhileCase& c = GetParam();
    Site site;
    writeBytes(site.dir.file("persenel.dat"), samples(persenelKind(), {1, 2, 3}));
    std::string form = site.client->get("/persenel/2/edit")->body;
    // The fingerprint is taken before the switch below changes the file, as a browser tab left
    // open would hold it.
    std::string print = WebClient::hiddenValue(form, "fingerprint");
    switch (c.what) {
    // With an earlier record deleted, number 2 names what was record 3. The number is still good,
    // so only the fingerprint can tell that it is another record.
    case Meanwhile::ConsoleDelete: runPiped(site.dir.path(), "3\n1\n1\n4\n"); break;
    case Meanwhile::OtherBrowserChange: {
        // A second client with a login of its own, so the change comes from another session. Its
        // own form and fingerprint are fresh, so its save goes through.
        WebClient other(*site.server);
        other.logIn(*site.server);
        std::string otherForm = other.get("/persenel/2/edit")->body;
        EXPECT_EQ(other
                      .post("/persenel/2/edit",
                            body({{"csrf", WebClient::csrfOf(otherForm)},
                                  {"fingerprint", WebClient::hiddenValue(otherForm, "fingerprint")},
                                  {"code", "99"},
                                  {"name", "other"},
                                  {"family", "f"},
                                  {"semat", "s"}}))
                      ->status,
                  303);
        break;
    }
    case Meanwhile::FileCutShort:
        writeBytes(site.dir.file("persenel.dat"), samples(persenelKind(), {1}));
        break;
    }
    // Read after the other change, so the comparison at the end covers the refused save alone.
    Bytes before = readBytes(site.dir.file("persenel.dat"));
    HttpResult r = site.client->post("/persenel/2/edit", body({{"csrf", WebClient::csrfOf(form)},
                                                               {"fingerprint", print},
                                                               {"code", "77"},
                                                               {"name", "mine"},
                                                               {"family", "f"},
                                                               {"semat", "s"}}));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 409);
    EXPECT_EQ(statusOf(r->body), c.gone ? "This record was changed meanwhile; it is no longer there"
                                        : "This record was changed meanwhile; here it is now");
    if (!c.gone) {
        // What was typed is shown beside the record as it is now. The form has the new
        // fingerprint, so a further Save would be measured against what the user has now seen.
        EXPECT_NE(r->body.find("you typed: mine"), std::string::npos);
        EXPECT_NE(WebClient::hiddenValue(r->body, "fingerprint"), print)
            << "the form carries the record's new print";
    }
    EXPECT_EQ(readBytes(site.dir.file("persenel.dat")), before) << "something was written";
}

INSTANTIATE_TEST_SUITE_P(Cases, WebChangedMeanwhile, ::testing::ValuesIn(meanwhileCases),
                         [](const auto& p) { return std::string(p.param.name); });

// ---- delete --------------------------------------------------------------------------------

TEST(WebDelete, AConfirmedDeleteRemovesThatRecordOnlyAndAChangedOneIsRefused) {
    Site site;
    // Records 2 and 4 have the same code, so a delete by code, and not by number, would remove
    // both.
    writeBytes(site.dir.file("persenel.dat"), samples(persenelKind(), {1, 2, 3, 2}));
    std::string confirm = site.client->get("/persenel/2/delete")->body;
    EXPECT_NE(confirm.find("Delete this record?"), std::string::npos);
    EXPECT_NE(confirm.find("<button type=\"submit\">Delete</button>"), std::string::npos);
    EXPECT_NE(confirm.find(">Cancel</a>"), std::string::npos);
    // Kept as a string because the same form is sent twice, as a reloaded page or a second press
    // would send it.
    std::string sent = body({{"csrf", WebClient::csrfOf(confirm)},
                             {"fingerprint", WebClient::hiddenValue(confirm, "fingerprint")}});
    HttpResult r = site.client->post("/persenel/2/delete", sent);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 303);
    EXPECT_EQ(r->get_header_value("Location"), "/persenel?page=1");
    EXPECT_EQ(readBytes(site.dir.file("persenel.dat")), samples(persenelKind(), {1, 3, 2}))
        << "only record 2 goes, not every record with its code";
    EXPECT_EQ(statusOf(site.client->get("/persenel?page=1")->body), "deleted 1 record");
    EXPECT_FALSE(exists(site.dir.file("temp.dat")));
    // The same form again: record 2 now holds another record.
    HttpResult again = site.client->post("/persenel/2/delete", sent);
    // Number 2 exists after the delete but now holds code 3. Without the fingerprint this second
    // post would remove the wrong record.
    EXPECT_EQ(again->status, 409);
    EXPECT_EQ(statusOf(again->body), "This record was changed meanwhile");
    EXPECT_EQ(readBytes(site.dir.file("persenel.dat")), samples(persenelKind(), {1, 3, 2}));
    // Asking to delete a record past the end is 404 on the GET, where there is no fingerprint to
    // compare.
    EXPECT_EQ(site.client->get("/persenel/9/delete")->status, 404);
}

// ---- forms that are not whole --------------------------------------------------------

namespace {

struct IncompleteCase {
    const char* name;
    std::string path;
    std::vector<std::pair<std::string, std::string>> fields; // behind the CSRF token; "PRINT" is record 2's
    int status;
};

void PrintTo(const IncompleteCase& c, std::ostream* os) { *os << c.name; }

using Fields = std::vector<std::pair<std::string, std::string>>;
// A whole form for a personnel record without its token. It has to stand above the table of cases,
// since objects at namespace scope are set up in the order they are written and the table copies
// from it.
const Fields recordFieldsSent = {{"code", "9"}, {"name", "n"}, {"family", "f"}, {"semat", "s"}};

// The list is taken by value, so the shared fields stay as they are. Adding a name that is already
// there makes a duplicate on purpose.
Fields with(Fields fields, const Fields& more) {
    fields.insert(fields.end(), more.begin(), more.end());
    return fields;
}

// Removes every pair with this name, not just the first.
Fields without(Fields fields, const std::string& name) {
    std::erase_if(fields, [&](const auto& field) { return field.first == name; });
    return fields;
}

// One field is left out or doubled in each case, while the rest of the form is good. The case with
// record 9 fixes an order: the form is checked before the record is looked for, so an incomplete
// form is 422 even for a number past the end. The last case shows the CSRF check standing before
// both, as its form lacks fields too.
const IncompleteCase incompleteCases[] = {
    {"NewWithTheCodeAlone", "/persenel/new", {{"code", "5"}}, 422},
    {"NewWithoutAText", "/persenel/new", without(recordFieldsSent, "semat"), 422},
    {"NewWithATextTwice", "/persenel/new", with(recordFieldsSent, {{"name", "m"}}), 422},
    {"NewWithTheCodeTwice", "/persenel/new", with(recordFieldsSent, {{"code", "9"}}), 422},
    {"ChangeWithoutFamilyAndSemat", "/persenel/2/edit",
     without(without(with(recordFieldsSent, {{"fingerprint", "PRINT"}}), "family"), "semat"), 422},
    {"ChangeWithoutTheFingerprint", "/persenel/2/edit", recordFieldsSent, 422},
    {"ChangeWithTheFingerprintTwice", "/persenel/2/edit",
     with(recordFieldsSent, {{"fingerprint", "PRINT"}, {"fingerprint", "PRINT"}}), 422},
    {"ChangeWithTheCodeTwice", "/persenel/2/edit",
     with(recordFieldsSent, {{"fingerprint", "PRINT"}, {"code", "1"}}), 422},
    {"ChangePastTheEndWithoutAText", "/persenel/9/edit",
     without(with(recordFieldsSent, {{"fingerprint", "PRINT"}}), "name"), 422},
    {"NewWithTheReturnTwice", "/persenel/new", with(recordFieldsSent, {{"return", "/"}, {"return", "/"}}),
     422},
    {"ChangeSavedAnywayTwice", "/persenel/2/edit",
     with(recordFieldsSent, {{"fingerprint", "PRINT"}, {"anyway", "1"}, {"anyway", "1"}}), 422},
    {"DeleteWithTheReturnTwice",
     "/persenel/2/delete",
     {{"fingerprint", "PRINT"}, {"return", "/"}, {"return", "/vamp"}},
     422},
    {"DeleteWithoutTheFingerprint", "/persenel/2/delete", {}, 422},
    {"DeleteWithTheFingerprintTwice",
     "/persenel/2/delete",
     {{"fingerprint", "PRINT"}, {"fingerprint", "PRINT"}},
     422},
    {"WithoutTheCsrfTokenIs403First", "/persenel/2/edit", {{"code", "9"}}, 403},
};

} // namespace

class WebIncompleteForm : public ::testing::TestWithParam<IncompleteCase> {};

// A field of the form left out or sent twice: a plain 422 and nothing
// written, after the CSRF check.
TEST_P(WebIncompleteForm, IsRefusedWholeAndWritesNothing) {
    const IncompleteCase& c = GetParam();
    Site site;
    Bytes old = samples(persenelKind(), {1, 2, 3});
    writeBytes(site.dir.file("persenel.dat"), old);
    // The real fingerprint of record 2 takes the place of "PRINT", so a refusal cannot come from a
    // print that does not fit.
    std::string print = WebClient::hiddenValue(site.client->get("/persenel/2/edit")->body, "fingerprint");
    // The 403 case sends no token. sent is then empty, and the loop must not begin the body with
    // "&".
    std::string sent = c.status == 403 ? "" : "csrf=" + site.csrf();
    for (const auto& [name, value] : c.fields)
        sent +=
            (sent.empty() ? "" : "&") + urlEncode(name) + "=" + urlEncode(value == "PRINT" ? print : value);
    HttpResult r = site.client->post(c.path, sent);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    if (c.status == 422) {
        EXPECT_NE(r->body.find("<p>the form is incomplete</p>"), std::string::npos) << r->body;
    }
    // Neither the data file nor the work file of a delete may show a trace of the refused form.
    EXPECT_EQ(readBytes(site.dir.file("persenel.dat")), old);
    EXPECT_FALSE(exists(site.dir.file("temp.dat")));
}

INSTANTIATE_TEST_SUITE_P(Cases, WebIncompleteForm, ::testing::ValuesIn(incompleteCases),
                         [](const auto& p) { return std::string(p.param.name); });

// Names the form does not have are passed over, and a field that is there
// but empty is an empty text.
TEST(WebFormFields, OtherNamesArePassedOverAndAnEmptyFieldIsAnEmptyText) {
    Site site;
    writeBytes(site.dir.file("persenel.dat"), samples(persenelKind(), {1}));
    std::string csrf = site.csrf();
    // Written out by hand, because body() would always add a "=". "family" without one counts as
    // there and empty. "extra" comes twice and does no harm, since the rule against doubled fields
    // covers the form's own names.
    EXPECT_EQ(
        site.client->post("/persenel/new", "csrf=" + csrf + "&code=5&name=&family&semat=s&extra=1&extra=2")
            ->status,
        303);
    Bytes added = persenel(5, "", "", "s");
    EXPECT_EQ(readBytes(site.dir.file("persenel.dat")), concat({samples(persenelKind(), {1}), added}));
    std::string print = WebClient::hiddenValue(site.client->get("/persenel/2/delete")->body, "fingerprint");
    // The delete form has no field named code, so two of them are passed over. The same name sent
    // twice to the change page is refused.
    EXPECT_EQ(
        site.client->post("/persenel/2/delete", "csrf=" + csrf + "&fingerprint=" + print + "&code=7&code=8")
            ->status,
        303);
    EXPECT_EQ(readBytes(site.dir.file("persenel.dat")), samples(persenelKind(), {1}));
}

// ---- record numbers ----------------------------------------------------------------

namespace {

// A form that fills every field of a record of this kind.
std::string fullForm(RecordKind kind, const std::string& csrf, const std::string& print) {
    // Fills each field by its type, so that one helper serves all three kinds. The form is
    // complete, so the answer in the tests depends on the record's number and not on a missing
    // field.
    std::string out = "csrf=" + csrf + "&fingerprint=" + print;
    for (const ::RecordField& field : recordFields(kind))
        out += "&" + std::string(field.name) + (field.type == FieldType::Number ? "=77" : "=mine");
    return out;
}

// The largest number whose record still ends within the largest file offset. For 72 bytes it is
// 9223372036854775807 / 72 = 128102389400760775, whose end is at 9223372036854775800; one record
// more would pass the limit.
std::string largestNumber(RecordKind kind) {
    return std::to_string(std::numeric_limits<off_t>::max() / kindStore(kind).recordSize);
}

} // namespace

// A number that is not plain digits from 1, or that is too large for its
// record's offset, is no record: the GET and the POST of change and delete
// answer 404 and write nothing. 256204778801521552 times 72 bytes wraps
// past 2^64 to byte 56: without the bound its "record" straddles records 1
// and 2, and a change of it would be written across both.
TEST(WebRecordNumber, ThatIsNotARecordsIsNoSuchRecordAndWritesNothing) {
    Site site;
    Bytes old = samples(persenelKind(), {1, 2, 3});
    writeBytes(site.dir.file("persenel.dat"), old);
    std::string csrf = site.csrf();
    // The print of the bytes a wrapped offset would read, as its page would carry it.
    std::string straddling = fingerprint(std::span<const unsigned char>(old).subspan(56, 72));
    // Leading zeros, signs, spaces, hexadecimal and a Persian digit are refused, though a code
    // typed into a form may be in Persian digits: each record has one address. The long numbers
    // are past the largest offset, past 64 bits, or both.
    for (std::string n :
         {"0", "00", "01", "007", "+1", "-1", " 1", "1 ", "1a", "0x1", "\xDB\xB1", "256204778801521552",
          "128102389400760776", "18446744073709551615", "18446744073709551616", "99999999999999999999999"}) {
        for (std::string action : {"edit", "delete"}) {
            std::string path = "/persenel/" + n + "/" + action;
            HttpResult get = site.client->get(path);
            ASSERT_TRUE(get) << path;
            EXPECT_EQ(get->status, 404) << path;
            EXPECT_NE(get->body.find("<p>no such record</p>"), std::string::npos) << path;
            // The post is made although the GET was refused, since a client can send one without
            // ever having seen the form.
            HttpResult post = site.client->post(path, fullForm(RecordKind::Persenel, csrf, straddling));
            ASSERT_TRUE(post) << path;
            EXPECT_EQ(post->status, 404) << path;
            EXPECT_NE(post->body.find("<p>no such record</p>"), std::string::npos) << path;
        }
    }
    EXPECT_EQ(readBytes(site.dir.file("persenel.dat")), old) << "a number that is no record's wrote";
    EXPECT_FALSE(exists(site.dir.file("temp.dat")));
}

// Lets a failure name the kind instead of printing a bare enum value.
void PrintTo(RecordKind kind, std::ostream* os) { *os << kindName(kind); }

class WebLargestRecordNumber : public ::testing::TestWithParam<RecordKind> {};

// The largest number whose record ends within the largest offset is a
// number like any past the file's end: a GET finds no such record, a POST
// says the record is no longer there. One more is no record at all.
TEST_P(WebLargestRecordNumber, IsPastTheEndAndOneMoreIsNoRecord) {
    RecordKind kind = GetParam();
    Site site;
    std::string file = site.dir.file(std::string(kindName(kind)) + ".dat");
    // Two records of the kind filled with one byte. The texts have no zero byte in them, which
    // does not matter, as neither record is shown or changed here.
    Bytes old(kindStore(kind).recordSize * 2, 0x41);
    writeBytes(file, old);
    std::string csrf = site.csrf(), print = fingerprint(old);
    std::string base = "/" + std::string(kindName(kind)) + "/";
    std::string largest = largestNumber(kind);
    std::string beyond = std::to_string(std::stoull(largest) + 1);
    for (std::string action : {"edit", "delete"}) {
        // 3 is the first number past the two records and the other is the last that fits an
        // offset. Both must be answered alike, so size alone makes no difference up to the limit.
        for (std::string n : {std::string("3"), largest}) {
            HttpResult get = site.client->get(base + n + "/" + action);
            EXPECT_EQ(get->status, 404) << n;
            EXPECT_NE(get->body.find("<p>no such record</p>"), std::string::npos) << n;
            HttpResult post = site.client->post(base + n + "/" + action, fullForm(kind, csrf, print));
            // A number that could be a record is taken as one that was there when the form was
            // made, hence 409 and not 404.
            EXPECT_EQ(post->status, 409) << n << " " << action;
            EXPECT_NE(post->body.find("This record was changed meanwhile"), std::string::npos) << n;
        }
        // One more is refused for the number itself, so the GET and the POST give the same 404.
        for (bool isPost : {false, true}) {
            HttpResult r = isPost
                               ? site.client->post(base + beyond + "/" + action, fullForm(kind, csrf, print))
                               : site.client->get(base + beyond + "/" + action);
            EXPECT_EQ(r->status, 404) << beyond << " " << action;
            EXPECT_NE(r->body.find("<p>no such record</p>"), std::string::npos) << beyond;
        }
    }
    EXPECT_EQ(readBytes(file), old);
}

INSTANTIATE_TEST_SUITE_P(Kinds, WebLargestRecordNumber,
                         ::testing::Values(RecordKind::Persenel, RecordKind::Hoghughi, RecordKind::Vamp),
                         [](const auto& p) { return std::string(kindName(p.param)); });

// ---- lists -----------------------------------------------------------------------------------

TEST(WebList, PagesOf50WithTheirLinksAndNoSuchPageBeyond) {
    Site site;
    std::vector<std::int32_t> codes;
    for (std::int32_t i = 1; i <= 120; ++i) codes.push_back(i);
    Bytes all;
    for (std::int32_t c : codes) all = concat({all, vampKind().sample(c)});
    writeBytes(site.dir.file("vamp.dat"), all);
    struct PageCase {
        int page;
        std::vector<std::string> links;
        std::size_t rows;
    };
    for (const PageCase& p :
         {PageCase{1, {"next", "last"}, 50}, PageCase{2, {"first", "previous", "next", "last"}, 50},
          PageCase{3, {"first", "previous"}, 20}}) {
        std::string page = site.client->get("/vamp?page=" + std::to_string(p.page))->body;
        EXPECT_NE(page.find("page " + std::to_string(p.page) + " of 3"), std::string::npos);
        // All four words are checked on each page, so a link that should not be there fails as
        // well as one that is missing. Page 1 has no "first" or "previous", and page 3 no "next"
        // or "last".
        for (std::string word : {"first", "previous", "next", "last"}) {
            bool wanted = std::find(p.links.begin(), p.links.end(), word) != p.links.end();
            EXPECT_EQ(page.find(">" + word + "</a>") != std::string::npos, wanted) << p.page << " " << word;
        }
        // Each row has one Change link, so counting them counts the rows: 50, 50 and 20.
        EXPECT_EQ(count(page, ">Change</a>"), p.rows);
    }
    EXPECT_EQ(site.client->get("/vamp?page=4")->status, 404);
    EXPECT_EQ(site.client->get("/vamp?page=0")->status, 404);
    // There is no salary file in this folder. That is an empty list of one page and not an error.
    std::string empty = site.client->get("/hoghughi")->body;
    EXPECT_NE(empty.find("page 1 of 1"), std::string::npos);
}

// A page holds 50 records: 50 are one page, with no link to another and no
// page 2; one more starts page 2.
TEST(WebList, ExactlyFiftyRecordsAreOnePage) {
    Site site;
    struct CountCase {
        std::int32_t records;
        std::size_t pages, onTheLast;
    };
    // The pages are the records divided by 50 and rounded up. 50 and 100 are where a division that
    // always adds one would show an empty page at the end.
    for (CountCase c : {CountCase{50, 1, 50}, CountCase{51, 2, 1}, CountCase{100, 2, 50}}) {
        Bytes all;
        for (std::int32_t code = 1; code <= c.records; ++code) all = concat({all, vampKind().sample(code)});
        writeBytes(site.dir.file("vamp.dat"), all);
        std::string first = site.client->get("/vamp")->body;
        EXPECT_NE(first.find("page 1 of " + std::to_string(c.pages)), std::string::npos) << c.records;
        EXPECT_EQ(first.find(">next</a>") != std::string::npos, c.pages > 1) << c.records;
        HttpResult last = site.client->get("/vamp?page=" + std::to_string(c.pages));
        EXPECT_EQ(last->status, 200) << c.records;
        EXPECT_EQ(count(last->body, ">Change</a>"), c.onTheLast) << c.records;
        EXPECT_EQ(last->body.find(">next</a>"), std::string::npos) << c.records;
        HttpResult beyond = site.client->get("/vamp?page=" + std::to_string(c.pages + 1));
        EXPECT_EQ(beyond->status, 404) << c.records;
        EXPECT_NE(beyond->body.find("<p>no such page</p>"), std::string::npos) << c.records;
    }
}

TEST(WebList, SearchByCodeAndByTextPagesTheSameWayAndSaysWhenNothingMatches) {
    Site site;
    // Two records share code 5 with another between them, so the second match is number 3 in the
    // file but only the second row of the search.
    Bytes all = concat({persenel(5, "Ali", "Ahmadi", "karmand"), persenel(6, "Sara", "ALIzadeh", "modir"),
                        persenel(5, "Reza", "Moradi", "hesabdar")});
    putText(all, 72 + 4, "Sara"); // bytes behind the zero never match
    writeBytes(site.dir.file("persenel.dat"), all);
    std::string byCode = site.client->get("/persenel?code=5")->body;
    EXPECT_EQ(count(byCode, ">Change</a>"), 2u);
    // The link must carry the number in the file. With the row's number, 2, Change would open
    // someone else's record.
    EXPECT_NE(byCode.find("href=\"/persenel/3/edit?"), std::string::npos) << "the number in the file";
    // "ali" is found in the name "Ali" and in the family "ALIzadeh", so both text fields are
    // searched.
    std::string byText = site.client->get("/persenel?q=ali")->body;
    EXPECT_EQ(count(byText, ">Change</a>"), 2u) << "ASCII letters without case";
    std::string both = site.client->get("/persenel?code=6&q=ali")->body;
    // The two conditions must both hold: "ali" alone matches records 1 and 2, and the code leaves
    // record 2.
    EXPECT_EQ(count(both, ">Change</a>"), 1u);
    EXPECT_EQ(statusOf(site.client->get("/persenel?q=zzz")->body), "no matching records");
    EXPECT_EQ(statusOf(site.client->get("/persenel?code=5&q=")->body), "") << "an empty q counts as absent";
    HttpResult bad = site.client->get("/persenel?code=x1");
    // A search code that is no number is told as a form's mistake, not answered with an empty
    // list.
    EXPECT_EQ(bad->status, 422);
    EXPECT_NE(bad->body.find("not a whole number"), std::string::npos);
}

// A search keeps only the page it shows: each page holds its own matches,
// in file order with their numbers in the file, and the paging counts all
// of them.
TEST(WebList, ASearchsLaterPagesShowTheirOwnMatchesAndCountThemAll) {
    Site site;
    constexpr int records = 400;
    Bytes all;
    for (int i = 1; i <= records; ++i)
        all = concat({all, vamp(i % 2 == 0 ? 7 : 1000 + i, i % 3 == 0 ? "Match" : "other", "f", i)});
    writeBytes(site.dir.file("vamp.dat"), all);
    struct SearchCase {
        std::string query;
        // The expected rule for record i, kept apart from the query so that the server's search is
        // checked against plain arithmetic. Even records have code 7 and every third is named
        // "Match", so both together are the multiples of 6.
        std::function<bool(int)> matches;
    };
    for (const SearchCase& c : {SearchCase{"code=7", [](int i) { return i % 2 == 0; }},
                                SearchCase{"q=match", [](int i) { return i % 3 == 0; }},
                                SearchCase{"code=7&q=MATCH", [](int i) { return i % 6 == 0; }}}) {
        std::vector<std::string> wanted;
        for (int i = 1; i <= records; ++i)
            if (c.matches(i)) wanted.push_back(std::to_string(i));
        // Rounded up to whole pages: the searches give 200, 133 and 66 matches, so 4, 3 and 2
        // pages.
        std::size_t pages = (wanted.size() + 49) / 50;
        for (std::size_t p = 1; p <= pages; ++p) {
            HttpResult r = site.client->get("/vamp?" + c.query + "&page=" + std::to_string(p));
            ASSERT_TRUE(r);
            EXPECT_EQ(r->status, 200) << c.query << " " << p;
            EXPECT_NE(r->body.find("page " + std::to_string(p) + " of " + std::to_string(pages)),
                      std::string::npos)
                << c.query << " " << p;
            std::vector<std::string> shown;
            // Reads the record numbers back from the Change links, in the order the page shows
            // them.
            const std::regex edit("href=\"/vamp/(\\d+)/edit\\?");
            for (std::sregex_iterator it(r->body.begin(), r->body.end(), edit), end; it != end; ++it)
                shown.push_back((*it)[1].str());
            // The matches that belong on page p. The end is cut at the number of matches: the
            // third page of 133 runs from 100 to 133 and holds 33.
            std::vector<std::string> page(wanted.begin() + static_cast<long>((p - 1) * 50),
                                          wanted.begin() +
                                              static_cast<long>(std::min(p * 50, wanted.size())));
            EXPECT_EQ(shown, page) << c.query << " " << p;
        }
        EXPECT_EQ(site.client->get("/vamp?" + c.query + "&page=" + std::to_string(pages + 1))->status, 404)
            << c.query;
    }
}

// Amounts are grouped by three, codes and record numbers never, and every
// shown number stands left to right, its minus first.
TEST(WebList, AmountsAreGroupedAndCodesAndRecordNumbersAreNot) {
    Site site;
    Bytes loans;
    // A thousand records come first so that the two of interest get numbers 1001 and 1002. Those
    // have four digits and would show a comma if record numbers were grouped. They are also the
    // first rows of page 21.
    for (int i = 0; i < 1000; ++i) loans = concat({loans, vamp(i + 1, "n", "f", 0)});
    // A code of nine digits next to the same amount shows that the field decides the grouping and
    // not the value. INT32_MIN is the smallest code that can be stored.
    loans = concat({loans, vamp(185000000, "n", "f", 185000000), vamp(INT32_MIN, "n", "f", -1000)});
    writeBytes(site.dir.file("vamp.dat"), loans);
    writeBytes(site.dir.file("hoghughi.dat"), hoghughi(1234567, 185000000, 2147483647, -7, "x"));
    auto cell = [](const std::string& number) {
        return "<td class=\"number\"><bdi dir=\"ltr\">" + number + "</bdi></td>";
    };
    // A code's cell links to its person's page, in a list and on the people page.
    auto codeCell = [](const std::string& code) {
        // The code in the address is plain digits, as in the text, so a grouped number never gets
        // into a link.
        return "<td class=\"number\"><a href=\"/person/" + code + "\"><bdi dir=\"ltr\">" + code +
               "</bdi></a></td>";
    };
    struct Shown {
        std::string path, row;
    };
    const Shown pages[] = {
        {"/vamp?page=21", cell("1001") + codeCell("185000000") +
                              "<td dir=\"auto\">n</td><td dir=\"auto\">f</td>" + cell("185,000,000")},
        {"/vamp?page=21", cell("1002") + codeCell("-2147483648") +
                              "<td dir=\"auto\">n</td><td dir=\"auto\">f</td>" + cell("-1,000")},
        {"/hoghughi",
         cell("1") + codeCell("1234567") + cell("185,000,000") + cell("2,147,483,647") + cell("-7")},
        {"/hoghughi",
         "<th scope=\"row\">sum</th><td></td>" + cell("185,000,000") + cell("2,147,483,647") + cell("-7")},
        {"/vamp/1001/delete", cell("1001") + cell("185000000") +
                                  "<td dir=\"auto\">n</td><td dir=\"auto\">f</td>" + cell("185,000,000")},
    };
    // Each expected row is a run of whole cells, so a column out of place fails as well as a wrong
    // number. On the delete page the code stands in a plain cell without a link.
    for (const Shown& p : pages) {
        HttpResult r = site.client->get(p.path);
        ASSERT_TRUE(r) << p.path;
        EXPECT_NE(r->body.find(p.row), std::string::npos) << p.path << ": " << p.row << "\n" << r->body;
    }
    // The people page: the code plain, the sums of pay and loans grouped.
    writeBytes(site.dir.file("vamp.dat"), vamp(1234567, "n", "f", -185000000));
    // The loan file was replaced so that its person is the one with the salary. The pay is
    // 185000000 + 2147483647 - 7 = 2332483640, past 32 bits. The three text cells are empty
    // because no personnel record has this code.
    std::string people = site.client->get("/people")->body;
    EXPECT_NE(people.find("<tr>" + codeCell("1234567") +
                          "<td dir=\"auto\"></td><td dir=\"auto\"></td><td "
                          "dir=\"auto\"></td>" +
                          cell("2,332,483,640") + cell("-185,000,000")),
              std::string::npos)
        << people;
}

// A change form shows a number as it is stored, in plain ASCII digits, in
// an input that runs left to right, and each text's label tells the
// letters it holds.
TEST(WebChange, TheFormShowsPlainNumbersLeftToRightAndTheLettersEachTextHolds) {
    Site site;
    writeBytes(site.dir.file("vamp.dat"), vamp(-7, "n", "f", 185000000));
    writeBytes(site.dir.file("persenel.dat"), persenel(1, "a", "b", "c"));
    std::string loan = site.client->get("/vamp/1/edit")->body;
    // The edit form takes numbers without commas although the list groups them, so what is sent
    // back unchanged is the stored number as it is.
    EXPECT_NE(loan.find("name=\"code\" dir=\"ltr\" value=\"-7\""), std::string::npos) << loan;
    EXPECT_NE(loan.find("name=\"mablaghVam\" dir=\"ltr\" value=\"185000000\""), std::string::npos) << loan;
    // The loan's family holds 27 bytes besides the zero: 27 Latin letters, or 13 Persian ones of
    // two bytes with one byte left over.
    EXPECT_NE(loan.find(">family (up to 27 Latin or 13 Persian letters)</label>"), std::string::npos) << loan;
    std::string person = site.client->get("/persenel/1/edit")->body;
    for (std::string label : {">name (up to 19 Latin or 9 Persian letters)</label>",
                              ">family (up to 24 Latin or 12 Persian letters)</label>",
                              ">semat (job title) (up to 22 Latin or 11 Persian letters)</label>"})
        EXPECT_NE(person.find(label), std::string::npos) << label;
}

TEST(WebList, TheSalaryListSumsThePagesAmountsPast32Bits) {
    Site site;
    // Each amount fits in 32 bits, and their sum of 4000000000 does not, so a 32-bit sum would
    // come out wrong. The other columns add up to 30 and 3.
    writeBytes(site.dir.file("hoghughi.dat"),
               concat({hoghughi(1, 2000000000, 10, 1, "a"), hoghughi(2, 2000000000, 20, 2, "b")}));
    std::string page = site.client->get("/hoghughi")->body;
    EXPECT_NE(
        page.find(
            "<tfoot><tr><th scope=\"row\">sum</th><td></td><td class=\"number\"><bdi "
            "dir=\"ltr\">4,000,000,000</bdi></td><td class=\"number\"><bdi dir=\"ltr\">30</bdi></td><td "
            "class=\"number\"><bdi dir=\"ltr\">3</bdi></td>"),
        std::string::npos)
        << page;
}

TEST(WebList, StoredMarkupAndBidirectionalControlsShowAsText) {
    Site site;
    writeBytes(site.dir.file("vamp.dat"), concat({vamp(1, "<script>x()</script>", "<img onerror=y>", 1),
                                                  vamp(2, "\xE2\x80\xAEgnp.exe", "a\x1b[31m", 2)}));
    std::string page = site.client->get("/vamp")->body;
    // The tag must not appear anywhere in the page, not just in its own cell.
    EXPECT_EQ(page.find("<script"), std::string::npos);
    EXPECT_EQ(page.find("<img"), std::string::npos);
    EXPECT_NE(page.find("<td dir=\"auto\">&lt;script&gt;x()&lt;/script&gt;</td>"), std::string::npos);
    // The right-to-left override would turn the file name around on the screen, and the escape
    // byte could steer a terminal. Both are shown as "?", and the harmless characters behind them
    // stay.
    EXPECT_NE(page.find("<td dir=\"auto\">?gnp.exe</td>"), std::string::npos);
    EXPECT_NE(page.find("<td dir=\"auto\">a?[31m</td>"), std::string::npos);
}

TEST(WebList, TheFirstPageListsEachKindWithItsCountAndLinks) {
    Site site;
    // The ten stray bytes are not a whole record, so the count stays at 2.
    writeBytes(site.dir.file("persenel.dat"), concat({samples(persenelKind(), {1, 2}), Bytes(10, 'x')}));
    std::string page = site.client->get("/")->body;
    EXPECT_NE(page.find("<title>personnel-web</title>"), std::string::npos);
    EXPECT_NE(page.find("<a href=\"/persenel\">moshakhasat persenel</a></td><td>2 records</td>"),
              std::string::npos);
    EXPECT_NE(page.find("<a href=\"/vamp\">dariaft vam</a></td><td>0 records</td>"), std::string::npos);
    for (std::string link :
         {"/hoghughi/new\">new record", "/hoghughi.csv\">CSV", "/hoghughi.json\">JSON", "/people\">people"})
        EXPECT_NE(page.find(link), std::string::npos) << link;
}

// Another user's symbolic link under a data file's name is not followed:
// every page that reads or writes the file refuses, says why, and nothing
// reaches the file the link points at.
TEST(WebList, AnotherUsersLinkUnderADataFilesNameIsRefusedWithItsReason) {
    constexpr uid_t nobody = 65534;
    Site site;
    Bytes victim = samples(persenelKind(), {1, 2});
    writeBytes(site.dir.file("secret"), victim);
    // The link's target is relative and is looked up from the link's own folder, so it points at
    // the file written just above.
    ASSERT_EQ(symlink("secret", site.dir.file("persenel.dat").c_str()), 0);
    // lchown changes the link and not the file behind it. Giving a file to another user takes
    // root's rights on Linux; without them the test ends here.
    ASSERT_EQ(lchown(site.dir.file("persenel.dat").c_str(), nobody, nobody), 0);
    const std::string reason = "it is a symbolic link owned by another user";
    // The first page is still served, with the reason where the count would stand, so one bad file
    // does not take the other kinds away.
    std::string index = site.client->get("/")->body;
    EXPECT_NE(index.find("can't read the file: " + reason), std::string::npos) << index;
    for (std::string path : {"/persenel", "/persenel?code=1", "/persenel.csv", "/persenel.json"}) {
        HttpResult r = site.client->get(path);
        ASSERT_TRUE(r) << path;
        EXPECT_EQ(r->status, 500) << path;
        EXPECT_NE(r->body.find("The server could not open the file: " + reason), std::string::npos) << path;
    }
    // The empty form reads no data file, so the token can still be had while the list itself
    // fails.
    std::string csrf = site.csrf();
    HttpResult saved = site.client->post(
        "/persenel/new",
        body({{"csrf", csrf}, {"code", "9"}, {"name", "a"}, {"family", "b"}, {"semat", "c"}}));
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->status, 500);
    EXPECT_NE(saved->body.find("The server could not open the file: " + reason), std::string::npos)
        << saved->body;
    // The save was appended nowhere: the file behind the link still holds its two records.
    EXPECT_EQ(readBytes(site.dir.file("secret")), victim);
}

// ---- downloads -----------------------------------------------------------------------------------

TEST(WebDownload, TheCsvIsTheExportsBytes) {
    Site site;
    writeBytes(site.dir.file("vamp.dat"),
               concat({vamp(1, "a,b", "q\"uote", 5), vamp(2, "\xD8\xB9", "x", -1)}));
    HttpResult r = site.client->get("/vamp.csv");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->get_header_value("Content-Type"), "text/csv; charset=utf-8");
    EXPECT_EQ(r->get_header_value("Content-Disposition"), "attachment; filename=\"vamp.csv\"");
    // The console program exports the same folder, so its output is the measure. The records have
    // a comma, a quote, a Persian letter and a negative number, where two ways of writing CSV
    // would differ first.
    DataRun exported = runData(site.dir.path(), {"export", "vamp"});
    EXPECT_EQ(r->body, exported.out);
}

TEST(WebDownload, TheJsonIsTheExportsBytesAndASessionIsNeeded) {
    Site site;
    writeBytes(site.dir.file("persenel.dat"), concat({persenel(1, "a\"b", "\xD8\xB9", "s"), Bytes{1, 2, 3}}));
    HttpResult r = site.client->get("/persenel.json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->get_header_value("Content-Type"), "application/jsonl");
    EXPECT_EQ(r->get_header_value("Content-Disposition"), "attachment; filename=\"persenel.json\"");
    DataRun exported = runData(site.dir.path(), {"export", "persenel", "--format", "json"});
    EXPECT_EQ(r->body, exported.out);
    EXPECT_NE(site.server->stderrText().find("trailing bytes are not a whole record"), std::string::npos)
        << "the part-record's warning goes to the server's standard error";
    WebClient stranger(*site.server);
    // A client that never logged in gets 401 and no part of the file.
    EXPECT_EQ(stranger.get("/persenel.json")->status, 401);
}

// A download of several pieces goes out chunked, each piece as the export
// makes it, and is still the export's bytes with the export's warnings: a
// text that is not UTF-8 halfway (JSON's U+FFFD) and a part-record at the
// end.
TEST(WebDownload, OfSeveralPiecesIsSentChunkedAndIsStillTheExportsBytes) {
    Site site;
    Bytes all;
    for (std::int32_t i = 1; i <= 60000; ++i) {
        std::string n = std::to_string(i);
        // Record 30000 has a byte that is not UTF-8, and every seventh family has a comma and
        // quotes, so awkward records fall in many pieces and not just in the first.
        Bytes record =
            persenel(i, i == 30000 ? "a\xFF" : "Name-" + n, i % 7 ? "Family-" + n : "a,\"b\"", "semat-" + n);
        // Added in place. concat(), as the smaller tests use it, would build the whole file anew
        // for each of the 60000 records.
        all.insert(all.end(), record.begin(), record.end());
    }
    all.insert(all.end(), {1, 2, 3});
    writeBytes(site.dir.file("persenel.dat"), all);
    struct Format {
        std::string path;
        std::vector<std::string> exportArgs;
    };
    for (const Format& f : {Format{"/persenel.csv", {"export", "persenel"}},
                            Format{"/persenel.json", {"export", "persenel", "--format", "json"}}}) {
        HttpResult r = site.client->get(f.path);
        ASSERT_TRUE(r) << f.path;
        EXPECT_EQ(r->status, 200) << f.path;
        // The length is not known when the first piece leaves, so the answer is chunked and has no
        // Content-Length.
        EXPECT_EQ(r->get_header_value("Transfer-Encoding"), "chunked") << f.path;
        EXPECT_FALSE(r->has_header("Content-Length")) << f.path;
        DataRun exported = runData(site.dir.path(), f.exportArgs);
        // More than four times 256 KiB, so the test would fail if the records no longer made a
        // large enough file.
        EXPECT_GT(exported.out.size(), 4u * 256 * 1024) << "several pieces";
        EXPECT_EQ(r->body.size(), exported.out.size()) << f.path;
        // The bodies are compared inside EXPECT_TRUE, so that a difference does not print both of
        // them in full. The size is checked first and gives a short message.
        EXPECT_TRUE(r->body == exported.out) << f.path;
    }
    const std::string& log = site.server->stderrText();
    // The bad name is told once, by the JSON download: CSV passes the bytes on as they are. The
    // part-record below is told twice, once by each download.
    EXPECT_EQ(count(log, "export: persenel.dat: record 30000: field name is not valid UTF-8; written with "
                         "U+FFFD\n"),
              1u)
        << log;
    EXPECT_EQ(count(log, "export: persenel.dat: 3 trailing bytes are not a whole record\n"), 2u) << log;
}

// One row per code with report's values, texts shown with the "?" rule, and
// the total last.
TEST(WebPeople, ShowsTheReportsRowsAndItsTotal) {
    Site site;
    // Code 2 stands before code 1 in the file, and the page must put them in order. Code 3 has a
    // salary alone, so its row has to carry a note that there is no personnel record.
    writeBytes(site.dir.file("persenel.dat"),
               concat({persenel(2, "Sara", "M\x01", "modir"), persenel(1, "Ali", "A", "k")}));
    writeBytes(site.dir.file("hoghughi.dat"),
               concat({hoghughi(1, 2000000000, 2000000000, 5, "x"), hoghughi(3, 1, 1, 1, "y")}));
    writeBytes(site.dir.file("vamp.dat"), vamp(2, "Sara", "M", 700));
    std::string page = site.client->get("/people")->body;
    EXPECT_NE(page.find("<title>people</title>"), std::string::npos);
    EXPECT_NE(page.find("<th scope=\"col\">semat (job title)</th>"), std::string::npos);
    std::vector<std::string> rows;
    // Takes the first cell of a row. The link and the bdi around a code are optional in the
    // pattern, because the total's cell has neither.
    const std::regex firstCell(
        "<tr><td[^>]*>(?:<a href=\"[^\"]*\">)?(?:<bdi dir=\"ltr\">)?([^<]*)(?:</bdi>)?(?:</a>)?</td>");
    for (std::sregex_iterator it(page.begin(), page.end(), firstCell), end; it != end; ++it)
        rows.push_back((*it)[1].str());
    EXPECT_EQ(rows, (std::vector<std::string>{"1", "2", "3", "total"}));
    // Code 1's pay is the two amounts and the bonus: 2000000000 + 2000000000 + 5.
    EXPECT_NE(page.find("<td class=\"number\"><bdi dir=\"ltr\">4,000,000,005</bdi></td>"), std::string::npos)
        << "pay past 32 bits";
    EXPECT_NE(page.find("<td dir=\"auto\">M?</td>"), std::string::npos);
    EXPECT_NE(page.find("no personnel record"), std::string::npos);
}

namespace {

// The first cell of each row of a people page: the codes, then "total".
std::vector<std::string> firstCells(const std::string& page) {
    std::vector<std::string> cells;
    const std::regex firstCell(
        "<tr><td[^>]*>(?:<a href=\"[^\"]*\">)?(?:<bdi dir=\"ltr\">)?([^<]*)(?:</bdi>)?(?:</a>)?</td>");
    for (std::sregex_iterator it(page.begin(), page.end(), firstCell), end; it != end; ++it)
        cells.push_back((*it)[1].str());
    return cells;
}

// The whole total row as text, with three empty cells after the word and one at the end. Both
// numbers are grouped by numberText, so callers give plain sums, and matching the whole row leaves
// no room for a missing or extra column.
std::string totalRow(std::int64_t pay, std::int64_t loans) {
    return "<tr><td class=\"number\">total</td><td dir=\"auto\"></td><td dir=\"auto\"></td><td "
           "dir=\"auto\"></td>"
           "<td class=\"number\"><bdi dir=\"ltr\">" +
           numberText(pay, Script::Latin, Grouping::Grouped) +
           "</bdi></td><td class=\"number\"><bdi dir=\"ltr\">" +
           numberText(loans, Script::Latin, Grouping::Grouped) + "</bdi></td><td dir=\"auto\"></td></tr>";
}

} // namespace

// 120 codes, met out of order, are three pages of 50, 50 and 20 in code
// order, linked as a list's pages are, each with the whole folder's totals
// (past 32 bits) under its rows. A page number that is no page's is no
// such page.
TEST(WebPeople, PagesOf50CodesEachWithTheWholeFoldersTotals) {
    Site site;
    std::vector<Bytes> people, salaries, loans;
    std::int64_t pay = 0, loan = 0;
    // The codes go from 120 down, so a page that kept the files' order would be wrong from its
    // first row. Odd codes have a loan, with a negative amount. The totals become 240000007260 for
    // pay and -3600 for loans.
    for (std::int32_t code = 120; code >= 1; --code) {
        people.push_back(persenel(code, "n", "f", "s"));
        salaries.push_back(hoghughi(code, 2000000000, code, 0, "x"));
        pay += 2000000000 + code;
        if (code % 2 == 1) {
            loans.push_back(vamp(code, "", "", -code));
            loan -= code;
        }
    }
    writeBytes(site.dir.file("persenel.dat"), concat(people));
    writeBytes(site.dir.file("hoghughi.dat"), concat(salaries));
    writeBytes(site.dir.file("vamp.dat"), concat(loans));
    struct PageCase {
        std::string query;
        int page;
        std::size_t rows;
    };
    for (const PageCase& c : {PageCase{"", 1, 50}, PageCase{"?page=1", 1, 50}, PageCase{"?page=2", 2, 50},
                              PageCase{"?page=3", 3, 20}}) {
        HttpResult r = site.client->get("/people" + c.query);
        ASSERT_TRUE(r) << c.query;
        EXPECT_EQ(r->status, 200) << c.query;
        EXPECT_NE(r->body.find("<span>page " + std::to_string(c.page) + " of 3</span>"), std::string::npos)
            << c.query;
        // Where each link would lead. It is wanted if its page exists and is not the one shown: on
        // page 1, "first" leads to the page itself and "previous" to 0, so both must be missing.
        const std::pair<std::string, int> links[] = {
            {"first", 1}, {"previous", c.page - 1}, {"next", c.page + 1}, {"last", 3}};
        for (const auto& [word, to] : links) {
            bool wanted = to >= 1 && to <= 3 && to != c.page;
            std::string link = "<a href=\"/people?page=" + std::to_string(to) + "\">" + word + "</a>";
            EXPECT_EQ(r->body.find(">" + word + "</a>") != std::string::npos, wanted)
                << c.query << " " << word;
            if (wanted) {
                EXPECT_NE(r->body.find(link), std::string::npos) << c.query << " " << link;
            }
        }
        std::vector<std::string> codes;
        // The page's codes follow from its number: page 3 starts at 2 * 50 + 1 = 101 and has 20.
        for (std::size_t i = 0; i < c.rows; ++i) codes.push_back(std::to_string((c.page - 1) * 50 + 1 + i));
        codes.push_back("total");
        EXPECT_EQ(firstCells(r->body), codes) << c.query;
        EXPECT_NE(r->body.find(totalRow(pay, loan)), std::string::npos) << c.query;
    }
    // The numbers are read as strictly as a record's: no leading zero, sign, space or letter
    // behind. The last one is 2^64 + 1 and would wrap round to page 1 if the overflow went
    // unnoticed.
    for (std::string query : {"?page=4", "?page=0", "?page=01", "?page=-1", "?page=+1", "?page=1x",
                              "?page=%201", "?page=18446744073709551617"}) {
        HttpResult r = site.client->get("/people" + query);
        ASSERT_TRUE(r) << query;
        EXPECT_EQ(r->status, 404) << query;
        EXPECT_NE(r->body.find("<p>no such page</p>"), std::string::npos) << query;
    }
    // A folder without records is one page, of the totals alone.
    Site empty;
    HttpResult first = empty.client->get("/people");
    EXPECT_NE(first->body.find("<span>page 1 of 1</span>"), std::string::npos);
    EXPECT_EQ(firstCells(first->body), std::vector<std::string>{"total"});
    EXPECT_NE(first->body.find(totalRow(0, 0)), std::string::npos);
    EXPECT_EQ(empty.client->get("/people?page=2")->status, 404);
}

// The table is read once and kept while the files stay as they were, and a
// change to any of them shows on the next page read: a save of the
// server's own, another program's rewrite in place that keeps the file's
// size, a file removed, a file that can no longer be read. Each read of the
// table gives report's warning about persenel.dat's part-record once.
TEST(WebPeople, TheTableIsKeptUntilAFileChanges) {
    struct Change {
        const char* name;
        // Makes the change on its own site, so that no case sees another's files. Every site
        // starts with pay 100 and loans 7, and shown is what the page must hold afterwards.
        std::function<void(Site&)> make;
        int status;
        std::string shown;
    };
    const std::vector<Change> changes = {
        {"a save of the server's own",
         [](Site& site) {
             // Adds pay of 5 to the 100. Code 3 is not among the personnel records, so the save
             // passes the warning with "anyway".
             HttpResult r = site.client->post("/hoghughi/new", body({{"csrf", site.csrf()},
                                                                     {"code", "3"},
                                                                     {"hoghughPaie", "5"},
                                                                     {"ezafehKari", "0"},
                                                                     {"padash", "0"},
                                                                     {"name", "b"},
                                                                     {"anyway", "1"}}));
             EXPECT_EQ(r->status, 303);
         },
         200, totalRow(105, 7)},
        {"another program's rewrite in place",
         [](Site& site) {
             // The amount at byte 4, right behind the code, becomes 400. The file keeps its size
             // and its place, so a check of the size alone would go on showing the old 100.
             int fd = open(site.dir.file("hoghughi.dat").c_str(), O_WRONLY);
             std::int32_t paie = 400;
             EXPECT_EQ(pwrite(fd, &paie, sizeof paie, 4), 4);
             close(fd);
         },
         200, totalRow(400, 7)},
        {"a file removed", [](Site& site) { unlink(site.dir.file("vamp.dat").c_str()); }, 200,
         totalRow(100, 0)},
        {"a file that cannot be read",
         [](Site& site) {
             // A folder under the file's name can't be read as records, even by root, whom missing
             // permissions would not stop.
             unlink(site.dir.file("hoghughi.dat").c_str());
             mkdir(site.dir.file("hoghughi.dat").c_str(), 0755);
         },
         500, "The server could not open the file: it is not a regular file"},
    };
    std::vector<std::unique_ptr<Site>> sites;
    // The files of all sites are written first, so that the wait below is needed once and not for
    // each change.
    for (std::size_t i = 0; i < changes.size(); ++i) {
        Site& site = *sites.emplace_back(std::make_unique<Site>());
        writeBytes(site.dir.file("persenel.dat"), concat({samples(persenelKind(), {1, 2}), Bytes(3, 'x')}));
        writeBytes(site.dir.file("hoghughi.dat"), hoghughi(1, 100, 0, 0, "a"));
        writeBytes(site.dir.file("vamp.dat"), vamp(2, "", "", 7));
    }
    // A table read while a file's times could still move without a change
    // is read again on the next page: the files are left to settle first.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    const std::string warning = "report: persenel.dat: 3 trailing bytes are not a whole record";
    for (std::size_t i = 0; i < changes.size(); ++i) {
        const Change& change = changes[i];
        Site& site = *sites[i];
        for (std::string path : {"/people", "/people?page=1"}) {
            HttpResult r = site.client->get(path);
            ASSERT_TRUE(r) << change.name;
            EXPECT_NE(r->body.find(totalRow(100, 7)), std::string::npos) << change.name << " " << path;
            // Both pages come from one read of the files. The part-record's warning counts the
            // reads, and a second warning would mean that the table was not kept.
            EXPECT_EQ(count(site.server->stderrText(), warning), 1u)
                << change.name << ": read once, then kept";
        }
        change.make(site);
        HttpResult r = site.client->get("/people");
        ASSERT_TRUE(r) << change.name;
        EXPECT_EQ(r->status, change.status) << change.name;
        EXPECT_NE(r->body.find(change.shown), std::string::npos) << change.name << ": " << r->body;
        if (change.status == 200) {
            // The warning comes again with the second read. The case that fails is left out, as
            // its table is never finished.
            EXPECT_EQ(count(site.server->stderrText(), warning), 2u) << change.name;
        }
    }
}

// Pages read by many clients at once while another program appends salary
// records: every page is answered whole, with the totals of some state of
// the files, and a page read after the last append shows them all.
TEST(WebPeople, PagesReadAtOnceWhileAnotherProgramAppends) {
    Site site({"--quiet"}); // the log lines of so many pages would fill the pipe it writes to
    writeBytes(site.dir.file("persenel.dat"), samples(persenelKind(), {1, 2, 3}));
    // The file is there and empty before the readers start, so that the appends find it.
    writeBytes(site.dir.file("hoghughi.dat"), {});
    constexpr int appends = 30;
    std::atomic<bool> appending{true};
    std::vector<std::string> failures;
    std::mutex lock;
    std::vector<std::thread> readers;
    // The total has no comma in this pattern, which is enough because it never goes above 30.
    const std::regex totals("<td class=\"number\">total</td>(?:<td dir=\"auto\"></td>){3}<td "
                            "class=\"number\"><bdi dir=\"ltr\">(\\d+)</bdi></td>");
    for (int k = 0; k < 8; ++k)
        readers.emplace_back([&] {
            WebClient client(*site.server);
            client.logIn(*site.server);
            while (appending) {
                HttpResult r = client.get("/people");
                std::smatch m;
                // The checks go in order and stop at the first that fails, so the answer is looked
                // into only if there is one, and the number is read only if the row was found.
                // Each record has a pay of 1, so the total is the count of records seen, and no
                // state of the file can give more than 30.
                std::string why = !r                 ? "no answer"
                                  : r->status != 200 ? "status " + std::to_string(r->status)
                                  : !std::regex_search(r->body, m, totals) ? "no total row"
                                  : std::stoi(m[1]) > appends              ? "a total past the appends"
                                                                           : "";
                if (!why.empty()) {
                    // Eight threads share the list, so it is written under the lock. A reader
                    // stops at its first failure, and the failures are reported after the join.
                    std::lock_guard guard(lock);
                    failures.push_back(why);
                    return;
                }
            }
        });
    for (std::int32_t code = 1; code <= appends; ++code) {
        Bytes record = hoghughi(code, 1, 0, 0, "x");
        int fd = open(site.dir.file("hoghughi.dat").c_str(), O_WRONLY | O_APPEND);
        // The record goes out in one write to a file opened for appending.
        EXPECT_EQ(write(fd, record.data(), record.size()), static_cast<ssize_t>(record.size()));
        close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Cleared before the join, as the readers run until they see it.
    appending = false;
    for (std::thread& t : readers) t.join();
    for (const std::string& f : failures) ADD_FAILURE() << f;
    // The kept table must not outlive the last append: this page has to count all 30.
    EXPECT_NE(site.client->get("/people")->body.find(totalRow(appends, 0)), std::string::npos);
}

// ---- while another program holds a lock ---------------------------------------------

namespace {

const std::string busyText = "The records are busy: another program is writing them. Try again in a moment.";

using Clock = std::chrono::steady_clock;

// Uses the steady clock, so a change of the system's time cannot spoil a measured wait.
double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

enum class Action { New, Change, Delete };

struct BusyCase {
    const char* name;
    std::string file;
    Action action;
};

void PrintTo(const BusyCase& c, std::ostream* os) { *os << c.name; }

// What a clerk types into each kind's form, as it is typed: a grouped
// number stays grouped when the form is shown again.
Fields typedInto(const std::string& file) {
    // The fields of the kind's form with good values. None of them has a character that means
    // something in a regular expression, since expectFormKept puts them into one as they are.
    if (file == "persenel.dat")
        return {{"code", "1,077"}, {"name", "Typed name"}, {"family", "Typed family"}, {"semat", "typed"}};
    if (file == "hoghughi.dat")
        return {{"code", "77"},
                {"hoghughPaie", "1,234"},
                {"ezafehKari", "5"},
                {"padash", "6"},
                {"name", "Typed"}};
    return {{"code", "77"}, {"name", "Typed name"}, {"family", "Typed family"}, {"mablaghVam", "900"}};
}

std::vector<BusyCase> busyCases() {
    std::vector<BusyCase> cases;
    // The cases hold bare pointers to their names, so the strings must outlive this function;
    // hence the static.
    static std::vector<std::string> names;
    for (const char* file : {"persenel.dat", "hoghughi.dat", "vamp.dat"})
        for (auto [action, label] : {std::pair{Action::New, "New"}, std::pair{Action::Change, "Change"},
                                     std::pair{Action::Delete, "Delete"}}) {
            std::string kind(file, std::strlen(file) - 4);
            names.push_back(label + std::string("_") + kind);
            cases.push_back({nullptr, file, action});
        }
    // The pointers are taken when the list is complete. While it still grew, the strings could
    // move and leave the earlier pointers behind. For the same reason the pointers would not
    // survive another call that adds to the list.
    for (std::size_t i = 0; i < cases.size(); ++i) cases[i].name = names[i].c_str();
    return cases;
}

// Cuts the four characters of ".dat" and puts a slash in front: "vamp.dat" becomes "/vamp".
std::string kindPath(const std::string& file) { return "/" + file.substr(0, file.size() - 4); }

// Changes and deletes are made on record 2, so the tests must have written at least two records.
std::string pathOf(const BusyCase& c) {
    switch (c.action) {
    case Action::New: return kindPath(c.file) + "/new";
    case Action::Change: return kindPath(c.file) + "/2/edit";
    case Action::Delete: return kindPath(c.file) + "/2/delete";
    }
    return "";
}

// The form of the case's page as the page gives it (the CSRF token, and the
// record's fingerprint for a change or a delete), with what was typed.
std::string formFor(WebClient& client, const BusyCase& c) {
    // The page is read here and not later, so callers can make the form before they take the lock
    // and have the fingerprint of the undisturbed record.
    std::string page = client.get(pathOf(c))->body;
    Fields fields = {{"csrf", WebClient::csrfOf(page)}};
    if (c.action != Action::New)
        fields.emplace_back("fingerprint", WebClient::hiddenValue(page, "fingerprint"));
    if (c.action != Action::Delete)
        for (const auto& field : typedInto(c.file)) fields.push_back(field);
    std::string sent;
    for (const auto& [name, value] : fields)
        sent += (sent.empty() ? "" : "&") + urlEncode(name) + "=" + urlEncode(value);
    return sent;
}

// The page shows the form again with what was sent: each typed value in its
// input, the fingerprint and the CSRF token as they came.
void expectFormKept(const std::string& page, const BusyCase& c, const std::string& sent) {
    // Takes the sent body apart again, so the page is checked against what really went out.
    FormFields fields = parseForm(sent);
    for (const auto& [name, value] : fields) {
        // These two stand in hidden inputs. The fingerprint must be the one that was sent, not a
        // new one, or the next try would not notice a change made during the wait.
        if (name == "csrf" || name == "fingerprint") {
            EXPECT_EQ(WebClient::hiddenValue(page, name), value) << name;
            continue;
        }
        std::regex input("name=\"" + name + "\" dir=\"(?:auto|ltr)\" value=\"" + value + "\"");
        EXPECT_TRUE(std::regex_search(page, input)) << name << " lost what was typed: " << page;
    }
    if (c.action == Action::Delete) {
        EXPECT_NE(page.find("<button type=\"submit\">Delete</button>"), std::string::npos) << page;
    }
}

} // namespace

class WebBusy : public ::testing::TestWithParam<BusyCase> {};

// Another program holds the kind's lock: after the lock wait (0.5 s here)
// the save answers 503 with Retry-After, writes nothing, and shows its form
// as it was sent, which goes through once the lock is let go.
TEST_P(WebBusy, ASaveAnswers503AfterTheLockWaitAndKeepsItsForm) {
    const BusyCase& c = GetParam();
    Site site({"--lock-wait", "0.5"});
    const RecordKindInfo& kind = kindOfFile(c.file);
    std::string data = site.dir.file(c.file);
    writeBytes(data, samples(kind, {1, 2}));
    // A person with the typed code, so that a salary or a loan warns of nothing.
    if (c.file != "persenel.dat") writeBytes(site.dir.file("persenel.dat"), persenel(77, "p", "q", "r"));
    // The form is made before the lock is taken, as a user would have had it open when the other
    // program began.
    std::string sent = formFor(*site.client, c);
    Bytes before = readBytes(data);
    LockHolder holder(data);
    ASSERT_TRUE(holder.held());

    Clock::time_point start = Clock::now();
    HttpResult r = site.client->post(pathOf(c), sent);
    double took = secondsSince(start);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 503);
    EXPECT_EQ(r->get_header_value("Retry-After"), "2");
    EXPECT_EQ(statusOf(r->body), busyText);
    // The lower bound shows that the save did wait, with a tenth of a second to spare; the upper
    // one leaves room for a slow machine but would catch a wait without end.
    EXPECT_GE(took, 0.4);
    EXPECT_LT(took, 3.0);
    expectFormKept(r->body, c, sent);
    EXPECT_EQ(readBytes(data), before) << "something was written";
    EXPECT_FALSE(exists(site.dir.file("temp.dat")));

    holder.letGo();
    // The very same body is sent again. It goes through because nothing was written: the record
    // still has the print the form carries.
    HttpResult again = site.client->post(pathOf(c), sent);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 303);
    std::size_t records = readBytes(data).size() / kind.size;
    // From two records, a new one makes 3, a change leaves 2 and a delete leaves 1. The check
    // behind it needs the bytes to differ as well, which the count would not tell for a change.
    EXPECT_EQ(records, c.action == Action::New ? 3u : c.action == Action::Change ? 2u : 1u);
    EXPECT_NE(readBytes(data), before);
}

INSTANTIATE_TEST_SUITE_P(Cases, WebBusy, ::testing::ValuesIn(busyCases()),
                         [](const auto& p) { return std::string(p.param.name); });

// The form is checked before any lock is waited for: a bad field is 422 at
// once, whoever holds the file. A good save waits the lock wait of 2
// seconds that the server has unless told otherwise.
TEST(WebBusyChecks, ABadFieldIsToldAtOnceAndAGoodSaveWaitsTwoSeconds) {
    Site site;
    std::string data = site.dir.file("persenel.dat");
    writeBytes(data, samples(persenelKind(), {1, 2}));
    std::string edit = site.client->get("/persenel/2/edit")->body;
    // The token and the print are fetched before the lock is taken, and the token serves the posts
    // to both pages.
    std::string csrf = WebClient::csrfOf(edit), print = WebClient::hiddenValue(edit, "fingerprint");
    LockHolder holder(data);
    ASSERT_TRUE(holder.held());
    const struct {
        const char* what;
        std::string path;
        std::string sent;
    } bad[] = {
        {"new", "/persenel/new",
         body({{"csrf", csrf}, {"code", "x"}, {"name", "n"}, {"family", "f"}, {"semat", "s"}})},
        {"change", "/persenel/2/edit",
         body({{"csrf", csrf},
               {"fingerprint", print},
               {"code", "x"},
               {"name", "n"},
               {"family", "f"},
               {"semat", "s"}})},
    };
    for (const auto& b : bad) {
        SCOPED_TRACE(b.what);
        Clock::time_point start = Clock::now();
        HttpResult r = site.client->post(b.path, b.sent);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 422);
        // One second is half the lock wait, so an answer within it cannot have waited to the end.
        EXPECT_LT(secondsSince(start), 1.0) << "the bad field waited for the lock";
    }
    Clock::time_point start = Clock::now();
    HttpResult r = site.client->post(
        "/persenel/new",
        body({{"csrf", csrf}, {"code", "5"}, {"name", "n"}, {"family", "f"}, {"semat", "s"}}));
    double took = secondsSince(start);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 503);
    // No --lock-wait was given, so this measures the wait of two seconds the server has by itself,
    // with a tenth to spare.
    EXPECT_GE(took, 1.9);
    EXPECT_LT(took, 6.0);
    EXPECT_EQ(readBytes(data), samples(persenelKind(), {1, 2}));
}

// Another delete's live work file: a delete answers 503 after the lock
// wait, while saves and changes, which need no work file, go on.
TEST(WebBusyChecks, WhileAnotherDeleteHoldsTheWorkFileADeleteIs503AndSavesGoOn) {
    Site site({"--lock-wait", "0.5"});
    std::string data = site.dir.file("persenel.dat"), temp = site.dir.file("temp.dat");
    writeBytes(data, samples(persenelKind(), {1, 2}));
    writeBytes(temp, Bytes(8, 'w'));
    // The lock is on the work file and not on the data file. That is what separates the two: a
    // delete needs both, a save the data file alone.
    LockHolder holder(temp);
    ASSERT_TRUE(holder.held());
    BusyCase del{"Delete", "persenel.dat", Action::Delete};
    std::string sent = formFor(*site.client, del);
    HttpResult r = site.client->post(pathOf(del), sent);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 503);
    EXPECT_EQ(statusOf(r->body), busyText);
    expectFormKept(r->body, del, sent);
    EXPECT_EQ(readBytes(data), samples(persenelKind(), {1, 2}));
    // The bytes show that the delete did not empty or replace the other's file before it gave up.
    EXPECT_EQ(readBytes(temp), Bytes(8, 'w')) << "the other delete's work file was touched";

    // The new record comes first and takes the code 1,077. The change then gives record 2 that
    // same code, which is why both are sent with "anyway".
    for (Action action : {Action::New, Action::Change}) {
        BusyCase save{"Save", "persenel.dat", action};
        // The change takes the code the new record has: saved anyway.
        HttpResult saved = site.client->post(pathOf(save), formFor(*site.client, save) + "&anyway=1");
        ASSERT_TRUE(saved);
        EXPECT_EQ(saved->status, 303);
    }
    // Two records and the new one. The change adds none, and the refused delete took none away.
    EXPECT_EQ(readBytes(data).size(), 3 * persenelKind().size);
}

// Four saves wait for a held lock (half the server's eight workers); one
// more answers 503 at once, and the four are done once the lock is let go.
TEST(WebBusyChecks, AtMostHalfTheWorkersWaitAndOneMoreIsBusyAtOnce) {
    // Eight seconds are long enough for the fifth save to be sent and answered while the first
    // four still wait.
    Site site({"--lock-wait", "8"});
    std::string data = site.dir.file("persenel.dat");
    std::string csrf = site.csrf();
    writeBytes(data, {});
    LockHolder held(data);
    ASSERT_TRUE(held.held());
    auto save = [&](WebClient& client, int code) {
        return client.post("/persenel/new", body({{"csrf", csrf},
                                                  {"code", std::to_string(code)},
                                                  {"name", "n"},
                                                  {"family", "f"},
                                                  {"semat", "s"}}));
    };
    // One slot for each thread, made in advance, so the threads write to different places and need
    // no lock.
    std::vector<int> statuses(4, 0);
    std::vector<std::thread> waiting;
    for (int i = 0; i < 4; ++i)
        waiting.emplace_back([&, i] {
            // A thread gets its number by copy, as the loop's own goes on changing. All clients
            // send one cookie, so the token fetched above is good for each of them.
            WebClient client(*site.server); // a client of its own, in the same session
            client.setCookie(site.client->cookie());
            HttpResult r = save(client, i + 1);
            statuses[static_cast<std::size_t>(i)] = r ? r->status : -1;
        });
    // Gives the four saves time to reach the lock. If one were late, the fifth would take its
    // place and wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    Clock::time_point start = Clock::now();
    HttpResult fifth = save(*site.client, 5);
    double took = secondsSince(start);
    // The answer and its time are checked before the lock is let go, so an early answer cannot
    // come from a free lock.
    EXPECT_TRUE(fifth && fifth->status == 503 && fifth->get_header_value("Retry-After") == "2")
        << "the fifth waiter was not told at once that the records are busy";
    EXPECT_LT(took, 2.0) << "the fifth waiter waited";
    held.letGo();
    for (std::thread& t : waiting) t.join();
    EXPECT_EQ(statuses, (std::vector<int>{303, 303, 303, 303})) << "the waiting saves were not done";
    // The four that waited are stored and the fifth is not, although it had the same form.
    EXPECT_EQ(readBytes(data).size(), 4 * persenelKind().size);
}

// While another program holds every data file's lock and a dozen clients
// keep saving, the pages that only read are still answered: the saves that
// wait keep at most half the workers, and the others answer at once.
TEST(WebBusyChecks, WhileEveryFileIsHeldAndClientsKeepSavingThePagesThatReadAreAnswered) {
    Site site({"--lock-wait", "10"});
    std::vector<std::unique_ptr<LockHolder>> holders;
    for (const RecordKindInfo& kind : recordKinds()) {
        writeBytes(site.dir.file(kind.file), samples(kind, {1, 2}));
        // The holders are kept by pointer, so each stays where it was made while the list grows.
        holders.push_back(std::make_unique<LockHolder>(site.dir.file(kind.file)));
        ASSERT_TRUE(holders.back()->held());
    }
    std::string csrf = site.csrf();
    std::atomic<bool> stop{false};
    std::vector<std::thread> savers;
    for (int i = 0; i < 12; ++i)
        savers.emplace_back([&, i] {
            WebClient client(*site.server);
            client.setCookie(site.client->cookie());
            // The twelve clients are spread over the three kinds, four to each, so the limit has
            // to count the waiting saves of all files together and not for each file.
            BusyCase c{"Save", recordKinds()[static_cast<std::size_t>(i % 3)].file, Action::New};
            Fields fields = typedInto(c.file);
            fields.insert(fields.begin(), {"csrf", csrf});
            std::string sent;
            for (const auto& [name, value] : fields)
                sent += (sent.empty() ? "" : "&") + urlEncode(name) + "=" + urlEncode(value);
            while (!stop) {
                (void)client.post(pathOf(c), sent);
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // Far less than the lock wait, and far more than a page takes.
    HttpClient reader("127.0.0.1", site.server->port());
    // An answer within four seconds cannot have waited out a lock of ten. A reader stuck behind
    // the saves would run into this limit and fail.
    reader.set_read_timeout(4, 0);
    reader.set_keep_alive(false);
    HttpHeaders cookie = {{"Cookie", site.client->cookie()}};
    // Three rounds, since a single request might slip through in a moment when a worker happened
    // to be free.
    for (int round = 0; round < 3; ++round)
        for (const char* path : {"/style.css", "/", "/vamp?page=1"}) {
            SCOPED_TRACE(path);
            HttpResult r = reader.Get(path, cookie);
            EXPECT_TRUE(r && r->status == 200) << "not answered while the saves wait";
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    // The order lets the test end soon: the savers are told to stop, then the locks go so that
    // waiting saves finish, and then the threads are joined. With the locks still held, the join
    // could last up to the lock wait.
    stop = true;
    holders.clear();
    for (std::thread& t : savers) t.join();
}

// The server's main sets how many workers it has: half of them, and at
// least one, may wait for a lock at once; one more write is Busy at once,
// and the waiting ones are done once the lock is let go.
TEST(WebBusyChecks, HalfTheWorkersAndAtLeastOneMayWait) {
    TempDir dir;
    std::string before = std::filesystem::current_path();
    // appendRecord is called here without a server and names its file without a path, so the
    // process itself must be in the folder.
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    // Half is rounded down, with one as the least: 1 / 2 is 0 and becomes 1, 3 / 2 is 1, and 4 / 2
    // is 2.
    const struct { std::size_t workers, waiters; } cases[] = {{1, 1}, {3, 1}, {4, 2}};
    Bytes record = persenel(7, "n", "f", "s");
    std::size_t stored = 0;
    writeBytes("persenel.dat", {});
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.workers) + " workers");
        setLockWait(std::chrono::seconds(5), c.workers);
        LockHolder held(dir.file("persenel.dat"));
        ASSERT_TRUE(held.held());
        // Starts from a result the test does not expect, so that a write that never came back
        // would not pass as done.
        std::vector<Write> outcomes(c.waiters, Write::Refused);
        std::vector<std::thread> waiting;
        for (std::size_t i = 0; i < c.waiters; ++i)
            waiting.emplace_back([&, i] { outcomes[i] = appendRecord(RecordKind::Persenel, record); });
        // The waiting writes need time to take their places; after that the next one finds none
        // left.
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
        Clock::time_point start = Clock::now();
        EXPECT_EQ(appendRecord(RecordKind::Persenel, record), Write::Busy);
        EXPECT_LT(secondsSince(start), 2.0) << "one more write waited";
        held.letGo();
        for (std::thread& t : waiting) t.join();
        EXPECT_EQ(outcomes, std::vector<Write>(c.waiters, Write::Done));
        // The file is kept from case to case, so the sizes add up: 1, 2 and then 4 records. The
        // write that was busy is in none of them.
        stored += c.waiters;
        EXPECT_EQ(readBytes("persenel.dat").size(), stored * record.size());
    }
    // The setting is the whole process's, so it is put back for the tests that follow in this
    // program.
    setLockWait(defaultLockWait, 8);
    // The process leaves the folder before dir is destroyed at the end of the test.
    ASSERT_EQ(chdir(before.c_str()), 0);
}
