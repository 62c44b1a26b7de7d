// personnel-web's routes and its pages' markup, in-process through
// handleRequest: the real checks and pages on a real folder of data files.
// Every path the server knows answers another method with 405 and the
// methods it takes, one it does not know is no such page, both after the
// Host, the session and a POST's CSRF check; and a stored text reaches
// every page that shows it escaped, with the "?" rule, and never as stored.

#include "support/harness.h"
#include "support/in_process.h"

#include "web/forms.h"
#include "web/server.h"

#include <gtest/gtest.h>

#include <filesystem>

using namespace harness;

namespace {

const std::string kinds[] = {"persenel", "hoghughi", "vamp"};

// Every path pattern the server has, with the methods it takes; KIND stands
// for each kind's name.
const struct {
    std::string pattern;
    std::string allow;
} knownPaths[] = {
    {"/", "GET"},
    {"/style.css", "GET"},
    {"/people", "GET"},
    {"/journal", "GET"},
    {"/KIND", "GET"},
    {"/KIND.csv", "GET"},
    {"/KIND.json", "GET"},
    {"/KIND/new", "GET, POST"},
    {"/KIND/1/edit", "GET, POST"},
    {"/KIND/1/delete", "GET, POST"},
};

std::string withKind(std::string pattern, const std::string& kind) {
    if (std::size_t at = pattern.find("KIND"); at != std::string::npos) pattern.replace(at, 4, kind);
    return pattern;
}

const std::string methods[] = {"GET", "POST", "PUT", "DELETE", "PATCH", "HEAD", "OPTIONS"};

bool takes(const std::string& allow, const std::string& method) {
    for (std::string_view rest = allow; !rest.empty();) {
        std::size_t comma = rest.find(", ");
        if (rest.substr(0, comma) == method) return true;
        rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 2);
    }
    return false;
}

} // namespace

// ---- the route table ---------------------------------------------------------------

// Each known path, for each kind, asked with each method: the methods it
// takes reach its page, every other is 405 with the Allow header of the
// ones it takes. A POST is sent with its session's CSRF token, so that
// the CSRF check lets it through to the route.
TEST(WebRoutes, AKnownPathAskedWithAnotherMethodIs405WithTheMethodsItTakes) {
    InProcess site;
    for (const std::string& kind : kinds)
        writeBytes(site.dir.file(kind + ".dat"), samples(kindOfFile(kind + ".dat"), {1, 2}));
    for (const auto& known : knownPaths) {
        for (const std::string& kind : kinds) {
            std::string path = withKind(known.pattern, kind);
            for (const std::string& method : methods) {
                SCOPED_TRACE(method + " " + path);
                PageResponse r = site.ask(method, path, method == "POST" ? "csrf=" + site.csrf : "");
                if (takes(known.allow, method)) {
                    EXPECT_NE(r.status, 405);
                    EXPECT_NE(r.status, 404) << r.body;
                    EXPECT_EQ(header(r, "Allow"), "(none)");
                } else {
                    EXPECT_EQ(r.status, 405);
                    EXPECT_EQ(header(r, "Allow"), known.allow);
                    EXPECT_NE(r.body.find("<p>method not allowed</p>"), std::string::npos) << r.body;
                    EXPECT_EQ(r.reason, "method not allowed");
                }
            }
            if (known.pattern.find("KIND") == std::string::npos) break;
        }
    }
}

// A path that matches no pattern is no such page, whatever the method.
TEST(WebRoutes, APathNoRouteHasIsNoSuchPageWhateverTheMethod) {
    InProcess site;
    for (std::string path :
         {"/nothing", "/persenel/foo", "/persenel/1", "/persenel/new/1", "/persenel/1/edit/more", "/people/1",
          "/PERSENEL", "/persenel.xml", "/persenel.csv/1", "/new", "/1/edit", "/style.css/x", "/style",
          "/journal/1", "/%70ersenel/x"}) {
        for (const std::string& method : methods) {
            SCOPED_TRACE(method + " " + path);
            PageResponse r = site.ask(method, path, method == "POST" ? "csrf=" + site.csrf : "");
            EXPECT_EQ(r.status, 404);
            EXPECT_NE(r.body.find("<p>no such page</p>"), std::string::npos) << r.body;
            EXPECT_EQ(r.reason, "no such page");
            EXPECT_EQ(header(r, "Allow"), "(none)");
        }
    }
}

// The checks come first, in their order: the Host (400), the session
// (401), a POST's CSRF token (403), then the route (404, 405), and for a
// record's path the number (no such record, 404) once the method is one the
// path takes.
TEST(WebRoutes, TheChecksComeFirstInTheirOrderThenTheRouteThenTheRecordNumber) {
    InProcess site;
    writeBytes(site.dir.file("persenel.dat"), samples(persenelKind(), {1}));
    struct Case {
        std::string method, path;
        std::string host; // empty: the server's own
        bool session;
        bool csrf;
        int status;
        std::string reason, allow = "(none)";
    };
    const Case cases[] = {
        {"POST", "/people", "evil.example:8080", true, true, 400, "wrong Host"},
        {"PUT", "/persenel", "evil.example:8080", false, false, 400, "wrong Host"},
        {"PUT", "/persenel", "", false, false, 401, "no session"},
        {"POST", "/people", "", false, true, 401, "no session"},
        {"GET", "/nothing", "", false, false, 401, "no session"},
        {"GET", "/style.css", "", false, false, 401, "no session"},
        {"POST", "/people", "", true, false, 403, "bad CSRF token"},
        {"POST", "/persenel.csv", "", true, false, 403, "bad CSRF token"},
        {"POST", "/nothing", "", true, false, 403, "bad CSRF token"},
        {"POST", "/persenel/0/edit", "", true, false, 403, "bad CSRF token"},
        {"POST", "/people", "", true, true, 405, "method not allowed", "GET"},
        {"POST", "/style.css", "", true, true, 405, "method not allowed", "GET"},
        {"POST", "/nothing", "", true, true, 404, "no such page"},
        {"PUT", "/persenel/new", "", true, false, 405, "method not allowed", "GET, POST"},
        {"DELETE", "/nothing", "", true, false, 404, "no such page"},
        {"PUT", "/persenel/0/edit", "", true, false, 405, "method not allowed", "GET, POST"},
        {"DELETE", "/persenel/x/delete", "", true, false, 405, "method not allowed", "GET, POST"},
        {"GET", "/persenel/0/edit", "", true, false, 404, "no such record"},
        {"POST", "/persenel/01/delete", "", true, true, 404, "no such record"},
        {"GET", "/persenel/18446744073709551616/edit", "", true, false, 404, "no such record"},
        {"GET", "/persenel/2/edit", "", true, false, 404, "no such record"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method + " " + c.path);
        WebRequest request = site.request(c.method, c.path, c.csrf ? "csrf=" + site.csrf : "", c.session);
        if (!c.host.empty()) request.headers.front().second = c.host;
        PageResponse r = handleRequest(request, site.settings, site.sessions);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.reason, c.reason);
        EXPECT_EQ(header(r, "Allow"), c.allow);
    }
}

// What needs no data file is answered by the checks themselves, on the
// thread that read the request: the stylesheet, no such page, a method a
// path does not take and a number that is no record's. A page that reads
// the files is left for a worker.
TEST(WebRoutes, TheChecksAnswerWhatNeedsNoFileAndLeaveThePagesToAWorker) {
    InProcess site;
    for (auto [path, status] : {std::pair{"/style.css", 200}, std::pair{"/nothing", 404},
                                std::pair{"/persenel/0/edit", 404}, std::pair{"/persenel/new/x", 404}}) {
        SCOPED_TRACE(path);
        Checked checked = checkRequest(site.request("GET", path), site.settings, site.sessions);
        ASSERT_TRUE(std::holds_alternative<PageResponse>(checked));
        EXPECT_EQ(std::get<PageResponse>(checked).status, status);
    }
    Checked put = checkRequest(site.request("PUT", "/people"), site.settings, site.sessions);
    ASSERT_TRUE(std::holds_alternative<PageResponse>(put));
    EXPECT_EQ(std::get<PageResponse>(put).status, 405);
    EXPECT_EQ(
        std::get<PageResponse>(checkRequest(site.request("GET", "/style.css"), site.settings, site.sessions))
            .contentType,
        "text/css; charset=utf-8");
    for (std::string path : {"/", "/people", "/persenel", "/vamp.csv", "/hoghughi/new", "/persenel/1/edit"}) {
        SCOPED_TRACE(path);
        Checked checked = checkRequest(site.request("GET", path), site.settings, site.sessions);
        ASSERT_TRUE(std::holds_alternative<PageRequest>(checked));
        EXPECT_EQ(std::get<PageRequest>(checked).path, path);
    }
}

// ---- stored texts ------------------------------------------------------------------

namespace {

// A stored text, and how every page shows it: escaped, each control
// character and each byte outside valid UTF-8 as "?".
struct StoredCase {
    const char* name;
    std::string stored, shown;
};

void PrintTo(const StoredCase& c, std::ostream* os) { *os << c.name; }

const StoredCase storedCases[] = {
    {"Script", "<script>", "&lt;script&gt;"},
    {"QuoteClosingAnAttribute", "\"><b>", "&quot;&gt;&lt;b&gt;"},
    {"Apostrophe", "'", "&#39;"},
    {"AnEntityAsItIs", "&amp;", "&amp;amp;"},
    {"CarriageReturn", "a\rb", "a?b"},
    {"ControlCharacters", "\x01\x1b\x7f\xc2\x85", "????"},
    {"NotUtf8", "\xff\xc0\xaf\xed\xa0\x80", "??????"},
    {"BidiControls", "\xe2\x80\xaegnp\xe2\x81\xa6", "?gnp?"},
};

// Each text is stored between braces, which no page's own markup holds,
// and with "zq" before its closing brace, which a search finds.
std::string marked(const std::string& text) { return "{" + text + "zq}"; }

// Every braced text on a page, in order.
std::vector<std::string> bracedTexts(const std::string& page) {
    std::vector<std::string> found;
    for (std::size_t at = page.find('{'); at != std::string::npos; at = page.find('{', at + 1)) {
        std::size_t end = page.find('}', at);
        if (end == std::string::npos) break;
        found.push_back(page.substr(at + 1, end - at - 1));
    }
    return found;
}

// Record 1 of a kind, with `text` in each of its text fields.
Bytes recordWith(const std::string& kind, const std::string& text) {
    if (kind == "persenel") return persenel(7, text, text, text);
    if (kind == "hoghughi") return hoghughi(7, 1, 2, 3, text);
    return vamp(7, text, text, 4);
}

} // namespace

class WebStoredText : public ::testing::TestWithParam<StoredCase> {};

// A stored text reaches every page that shows it in its escaped form,
// once for each text field, and never as stored: the list, a search by
// text and by code, the change form, the delete confirmation, a change
// refused because the record changed meanwhile (which shows it as it is
// now), and the people page for the personnel texts.
TEST_P(WebStoredText, ReachesEveryPageOnlyEscaped) {
    const StoredCase& c = GetParam();
    InProcess site;
    const std::string text = marked(c.stored);
    for (const std::string& kind : kinds) writeBytes(site.dir.file(kind + ".dat"), recordWith(kind, text));
    struct Shown {
        std::string method, path;
        int status;
        std::size_t texts;
    };
    for (const std::string& kind : kinds) {
        std::string list = "/" + kind;
        std::size_t fields = 0;
        std::string changed = "csrf=" + site.csrf + "&fingerprint=" + std::string(64, '0');
        for (const ::RecordField& field : recordFields(*kindFromName(kind))) {
            fields += field.type == FieldType::Text;
            changed += "&" + std::string(field.name) + (field.type == FieldType::Text ? "=typed" : "=1");
        }
        std::vector<Shown> pages = {
            {"GET", list, 200, fields},
            {"GET", list + "?q=zq", 200, fields},
            {"GET", list + "?code=7", 200, fields},
            {"GET", list + "/1/edit", 200, fields},
            {"GET", list + "/1/delete", 200, fields},
            {"POST", list + "/1/edit", 409, fields},
        };
        if (kind == "persenel") pages.push_back({"GET", "/people", 200, fields});
        for (const Shown& shown : pages) {
            SCOPED_TRACE(shown.method + " " + shown.path);
            PageResponse r = site.ask(shown.method, shown.path, shown.method == "POST" ? changed : "");
            EXPECT_EQ(r.status, shown.status) << r.body;
            EXPECT_EQ(r.body.find(text), std::string::npos) << "the text as stored";
            EXPECT_EQ(bracedTexts(r.body), std::vector<std::string>(shown.texts, c.shown + "zq")) << r.body;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Texts, WebStoredText, ::testing::ValuesIn(storedCases),
                         [](const auto& p) { return std::string(p.param.name); });
