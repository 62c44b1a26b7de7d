// personnel-web in Persian and in English: the table of texts, the choice
// of a request's language (its cookie, else its Accept-Language), the
// /language link, and a page of each kind in both languages: Persian pages
// right to left with no Latin left but the names they may show, English
// pages with no Persian but their link, and both with the same status and
// the same fields.

#include "support/account_files.h"
#include "support/harness.h"
#include "support/in_process.h"
#include "support/web_run.h"

#include "web/server.h"
#include "web/texts.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <regex>
#include <set>
#include <sys/file.h>
#include <tuple>
#include <unistd.h>

using namespace harness;

namespace {

bool hasLatinLetter(std::string_view text) {
    for (char c : text)
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) return true;
    return false;
}

// Arabic script (U+0600-U+06FF) takes the lead bytes 0xD8-0xDB in UTF-8.
bool hasArabicScript(std::string_view text) {
    for (char c : text)
        if (static_cast<unsigned char>(c) >= 0xD8 && static_cast<unsigned char>(c) <= 0xDB) return true;
    return false;
}

std::string without(std::string text, const std::vector<std::string>& names) {
    for (const std::string& name : names)
        for (std::size_t at; (at = text.find(name)) != std::string::npos;) text.replace(at, name.size(), " ");
    return text;
}

// What a reader sees of a page: its text without the markup and the
// character references.
std::string visibleText(const std::string& page) {
    return std::regex_replace(std::regex_replace(page, std::regex("<[^>]*>"), " "),
                              std::regex("&[#a-z0-9]+;"), " ");
}

// The names a page's forms send and the ids its labels point at.
std::set<std::string> fieldsOf(const std::string& page) {
    std::set<std::string> fields;
    std::regex attribute(R"re(\b(?:name|id|for)="([^"]*)")re");
    for (std::sregex_iterator it(page.begin(), page.end(), attribute), end; it != end; ++it)
        fields.insert((*it)[1].str());
    return fields;
}

// The Latin a Persian page may show besides the stored texts (Persian in
// these tests): the other language's name, the program's, the download
// links' and the account's.
const std::vector<std::string> latinNames = {"English", "personnel-web", "CSV", "JSON"};

void expectPersian(const std::string& page, const std::string& account) {
    EXPECT_NE(page.find("<html lang=\"fa\" dir=\"rtl\">"), std::string::npos);
    std::vector<std::string> names = latinNames;
    names.push_back(account);
    std::string left = without(visibleText(page), names);
    EXPECT_FALSE(hasLatinLetter(left)) << left;
    // Every number of the text, and of a form's values, in Persian digits.
    EXPECT_EQ(left.find_first_of("0123456789"), std::string::npos) << left;
    std::smatch value;
    for (std::string rest = page;
         std::regex_search(rest, value, std::regex("<input type=\"text\"[^>]* value=\"([^\"]*)\""));
         rest = value.suffix())
        EXPECT_EQ(value[1].str().find_first_of("0123456789"), std::string::npos) << value[0];
    EXPECT_NE(page.find("hreflang=\"en\">English</a>"), std::string::npos);
}

void expectEnglish(const std::string& page, const std::vector<std::string>& stored) {
    EXPECT_NE(page.find("<html lang=\"en\">"), std::string::npos);
    std::vector<std::string> names = stored;
    names.push_back("فارسی");
    std::string left = without(visibleText(page), names);
    EXPECT_FALSE(hasArabicScript(left)) << left;
    EXPECT_NE(page.find("hreflang=\"fa\">فارسی</a>"), std::string::npos);
}

// The checks and pages in-process, asked with the headers given.
class Site : public InProcess {
  public:
    PageResponse get(const std::string& target, HeaderList headers = {}) {
        headers.emplace(headers.begin(), "Host", settings.host);
        return handleRequest({"GET", target, std::move(headers), {}, "127.0.0.1"}, settings, sessions);
    }
};

} // namespace

// Each text of the table: its Persian holds no Latin but the program's name,
// its English no Persian, so that a page built of the table in one language
// shows nothing of the other.
TEST(WebLanguage, EachTextOfTheTableIsInItsOwnScript) {
    for (const TextRow& row : textTable) {
        SCOPED_TRACE(std::string(row.english));
        EXPECT_FALSE(hasLatinLetter(without(std::string(row.persian), {"personnel-web"}))) << row.persian;
        EXPECT_FALSE(hasArabicScript(row.english));
    }
}

TEST(WebLanguage, TheHighestAcceptLanguageRangeDecidesAndTheCookieWins) {
    const struct {
        std::string cookie, accept;
        Language lang;
    } cases[] = {
        {"", "fa", Language::Persian},
        {"", "fa-IR", Language::Persian},
        {"", "FA-ir", Language::Persian},
        {"", "fa-Arab-IR, en;q=0.5", Language::Persian},
        {"", "en;q=0.9, fa;q=0.8", Language::English},
        {"", "en;q=0.8, fa;q=0.9", Language::Persian},
        {"", "de, fa;q=1", Language::English}, // a tie: the earlier
        {"", "fa;q=0.5, en;q=0.500", Language::Persian},
        {"", " en-US ;q=0.1 ,\tfa ; q=0.2", Language::Persian},
        {"", "far", Language::English},
        {"", "fai-IR", Language::English},
        {"", "*", Language::English},
        {"", "*;q=1, fa;q=0.9", Language::English},
        {"", "fa;q=0", Language::English},
        {"", "fa;q=0, en;q=0", Language::English},
        {"", "en;q=2, fa;q=0.1", Language::Persian}, // a q past 1 is no q
        {"", "en;q=1.5, fa;q=0.1", Language::Persian},
        {"", "en;q=0.1234, fa;q=0.1", Language::Persian},
        {"", "en;level=1, fa;q=0.1", Language::Persian},
        {"", "fa;q=abc", Language::English},
        {"", "f@, fa-", Language::English},
        {"", "fa-toolongsubtag", Language::English},
        {"", ",,;;==", Language::English},
        {"", "", Language::English},
        {"fa", "en", Language::Persian},
        {"en", "fa", Language::English},
        {"de", "fa", Language::Persian},
        {"FA", "", Language::English},
    };
    for (const auto& c : cases)
        EXPECT_EQ(chooseLanguage(c.cookie, c.accept), c.lang) << "cookie " << c.cookie << ", " << c.accept;
}

// GET /language, with no session: a 303 back to the path (or "/" when it is
// none of this server's), and the cookie exactly, Secure under TLS.
TEST(WebLanguage, TheLanguageLinkSetsItsCookieAndGoesBackToAPathOfThisServer) {
    const struct {
        std::string target;
        bool tls;
        std::string location, cookie;
    } cases[] = {
        {"/language?set=fa&return=%2Fpersenel%3Fq%3Da%2520b%26page%3D2", false, "/persenel?q=a%20b&page=2",
         "personnel-web-lang=fa; Path=/; Max-Age=31536000; SameSite=Strict"},
        {"/language?set=en&return=/vamp", false, "/vamp",
         "personnel-web-lang=en; Path=/; Max-Age=31536000; SameSite=Strict"},
        {"/language?set=fa&return=/", true, "/",
         "personnel-web-lang=fa; Path=/; Max-Age=31536000; SameSite=Strict; Secure"},
        {"/language?set=fa&return=//evil.example/", false, "/",
         "personnel-web-lang=fa; Path=/; Max-Age=31536000; SameSite=Strict"},
        {"/language?set=fa&return=https://evil.example/", false, "/",
         "personnel-web-lang=fa; Path=/; Max-Age=31536000; SameSite=Strict"},
        {"/language?set=fa&return=/%5Cevil.example", false, "/",
         "personnel-web-lang=fa; Path=/; Max-Age=31536000; SameSite=Strict"},
        {"/language?set=fa", false, "/", "personnel-web-lang=fa; Path=/; Max-Age=31536000; SameSite=Strict"},
        {"/language?set=de&return=/vamp", false, "/vamp", "(none)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        Site site;
        site.settings.tls = c.tls;
        PageResponse r = site.get(c.target);
        EXPECT_EQ(r.status, 303);
        EXPECT_EQ(header(r, "Location"), c.location);
        EXPECT_EQ(header(r, "Set-Cookie"), c.cookie);
    }
    Site site;
    EXPECT_EQ(site.get("/language?set=fa&return=/", {{"Cookie", "personnel-web-lang=en"}}).status, 303)
        << "asked in either language";
}

// The link on a page leads back to its own path and query, and the cookie
// decides over the Accept-Language.
TEST(WebLanguage, APagesLinkLeadsBackToItAndTheCookieDecidesOverTheBrowser) {
    Site site;
    std::string session = "personnel-web-session=" + site.session;
    PageResponse english = site.get("/persenel?q=a%20b&page=1", {{"Cookie", session}});
    EXPECT_NE(
        english.body.find("<a href=\"/language?set=fa&amp;return=%2Fpersenel%3Fq%3Da%2520b%26page%3D1\""),
        std::string::npos)
        << english.body;
    const struct {
        std::string cookie, accept, html;
    } cases[] = {
        {"", "fa-IR,fa;q=0.9", "<html lang=\"fa\" dir=\"rtl\">"},
        {"; personnel-web-lang=en", "fa-IR,fa;q=0.9", "<html lang=\"en\">"},
        {"; personnel-web-lang=fa", "en", "<html lang=\"fa\" dir=\"rtl\">"},
        {"; personnel-web-lang=xx", "en, fa;q=0.2", "<html lang=\"en\">"},
    };
    for (const auto& c : cases) {
        PageResponse r = site.get("/", {{"Cookie", session + c.cookie}, {"Accept-Language", c.accept}});
        EXPECT_NE(r.body.find(c.html), std::string::npos) << c.cookie << " " << c.accept;
    }
    // The answers of the checks themselves: no session (401), a method the
    // path does not take (405).
    for (const auto& [method, cookie, status] :
         {std::tuple<std::string, std::string, int>{"GET", "", 401}, {"PUT", session, 405}}) {
        std::string answers[2];
        for (int persian = 0; persian < 2; ++persian) {
            PageResponse r = handleRequest({method,
                                            "/persenel",
                                            {{"Host", site.settings.host},
                                             {"Cookie", cookie + (persian ? "; personnel-web-lang=fa" : "")}},
                                            {},
                                            "127.0.0.1"},
                                           site.settings, site.sessions);
            EXPECT_EQ(r.status, status);
            answers[persian] = r.body;
        }
        expectEnglish(answers[0], {});
        expectPersian(answers[1], "token");
    }
    PageResponse persian = site.get("/vamp", {{"Cookie", session + "; personnel-web-lang=fa"}});
    EXPECT_NE(persian.body.find("<a href=\"/language?set=en&amp;return=%2Fvamp\" lang=\"en\" hreflang=\"en\">"
                                "English</a>"),
              std::string::npos)
        << persian.body;
}

// A page of each kind, asked in Persian and in English on the same server:
// the same status and fields in both, Persian right to left with only its
// names in Latin, English with no Persian but its link and the stored texts.
TEST(WebLanguage, EveryKindOfPageIsInTheLanguageAskedWithTheSameStatusAndFields) {
    TempDir dir;
    writeBytes(dir.file("persenel.dat"),
               concat({persenel(1, "علی", "رضایی", "کارمند"), persenel(2, "سارا", "مرادی", "حسابدار")}));
    writeBytes(dir.file("hoghughi.dat"), hoghughi(1, 1000, 10, 1, "علی"));
    writeBytes(dir.file("vamp.dat"), vamp(1, "علی", "رضایی", 500));
    // A journal line of a change, its numbers and words shown in the page's.
    std::string line =
        R"({"seq":1,"time":"2027-01-02T07:15:00.123Z","who":"token","program":"personnel-web",)"
        R"("address":"","action":"change","kind":"hoghughi","record":1,"code":1,)"
        R"("before":{"code":1,"hoghughPaie":1000},"after":{"code":1,"hoghughPaie":2000}})";
    writeBytes(dir.file("journal.log"), Bytes(line.begin(), line.end()));
    writeBytes(dir.file("journal.log"), concat({readBytes(dir.file("journal.log")), Bytes{'\n'}}));
    const std::vector<std::string> stored = {"علی",     "رضایی",   "کارمند", "سارا", "مرادی",
                                             "حسابدار", "ناموجود", "نو",     "۳"};
    WebServer server(dir.path(), {"--lock-wait", "0.1"});
    WebClient client(server);
    client.logIn(server);
    std::string csrf = WebClient::csrfOf(client.get("/persenel/new")->body);
    std::string print = WebClient::hiddenValue(client.get("/persenel/1/edit")->body, "fingerprint");
    // What is typed is shown back as it was typed: a code in Persian digits.
    std::string fields = "&code=%DB%B3&name=%D9%86%D9%88&family=%D9%86%D9%88&semat=%D9%86%D9%88";
    const struct {
        std::string method, path, body;
        int status;
        bool busy = false;
    } pages[] = {
        {"GET", "/", "", 200},
        {"GET", "/persenel", "", 200},
        {"GET", "/hoghughi", "", 200},
        {"GET", "/vamp?page=1", "", 200},
        {"GET", "/persenel?q=%D9%86%D8%A7%D9%85%D9%88%D8%AC%D9%88%D8%AF", "", 200},
        {"GET", "/persenel?code=x", "", 422},
        {"GET", "/persenel/new", "", 200},
        {"GET", "/persenel/1/edit", "", 200},
        {"GET", "/persenel/1/delete", "", 200},
        {"GET", "/people", "", 200},
        {"GET", "/person/1", "", 200},
        {"GET", "/person/9", "", 200},
        {"GET", "/person/01", "", 404},
        {"GET", "/find?q=%DB%8C", "", 200},
        {"GET", "/find?q=x", "", 200},
        {"GET", "/hoghughi/new?code=1&name=%D8%B9%D9%84%DB%8C", "", 200},
        {"GET", "/journal", "", 200},
        {"GET", "/journal?code=x", "", 422},
        {"GET", "/nothing", "", 404},
        {"GET", "/persenel/9/edit", "", 404},
        {"POST", "/persenel/new", "csrf=" + csrf + "&code=x&name=&family=&semat=", 422},
        {"POST", "/persenel/new", "csrf=" + csrf, 422},
        {"POST", "/persenel/new", "csrf=bad" + fields, 403},
        {"POST", "/persenel/1/edit", "csrf=" + csrf + "&fingerprint=" + std::string(64, '0') + fields, 409},
        {"POST", "/persenel/1/delete", "csrf=" + csrf + "&fingerprint=" + std::string(64, '0'), 409},
        // A loan of nobody's, of a negative amount: its warnings and Save anyway.
        {"POST", "/vamp/new",
         "csrf=" + csrf + "&code=%DB%B3&name=%D9%86%D9%88&family=%D9%86%D9%88&mablaghVam=-%DB%B3", 422},
        {"POST", "/persenel/new", "csrf=" + csrf + fields, 503, true},
        {"POST", "/persenel/1/edit", "csrf=" + csrf + "&fingerprint=" + print + fields, 503, true},
        {"GET", "/person/1/delete", "", 200},
        {"GET", "/person/9/delete", "", 404},
        // A fingerprint of no record: everything of the code is left, and told.
        {"POST", "/person/1/delete", "csrf=" + csrf + "&fingerprint=" + std::string(64, '0'), 200},
    };
    HttpClient http("127.0.0.1", server.port());
    for (const auto& p : pages) {
        SCOPED_TRACE(p.method + " " + p.path + " " + p.body);
        int held = -1;
        if (p.busy) {
            held = open(dir.file("persenel.dat").c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_EQ(flock(held, LOCK_EX), 0);
        }
        std::string answers[2];
        for (int persian = 0; persian < 2; ++persian) {
            HttpHeaders h;
            h.emplace("Cookie", client.cookie() + (persian ? "; personnel-web-lang=fa" : ""));
            HttpResult r = p.method == "GET"
                               ? http.Get(p.path, h)
                               : http.Post(p.path, h, p.body, "application/x-www-form-urlencoded");
            ASSERT_TRUE(r);
            EXPECT_EQ(r->status, p.status) << r->body;
            answers[persian] = r->body;
        }
        if (held >= 0) close(held);
        expectEnglish(answers[0], stored);
        expectPersian(answers[1], "token");
        EXPECT_EQ(fieldsOf(answers[0]), fieldsOf(answers[1]));
    }
    EXPECT_EQ(readBytes(dir.file("persenel.dat")),
              concat({persenel(1, "علی", "رضایی", "کارمند"), persenel(2, "سارا", "مرادی", "حسابدار")}))
        << "nothing written";
}

// In accounts mode: the login page and its refusals, the roles in the user
// bar and a role's refusal, in both languages; and the language link needs
// no login.
TEST(WebLanguage, TheLoginTheRolesAndARolesRefusalAreInTheLanguageAsked) {
    TempDir dir;
    chmod(dir.path().c_str(), 0700);
    writeAccounts(dir.file("accounts"), {{"carl", "clerk"}});
    WebServer server(dir.path(), {"--accounts", dir.file("accounts")});
    HttpClient http("127.0.0.1", server.port());
    HttpResult language = http.Get("/language?set=fa&return=/persenel");
    ASSERT_TRUE(language);
    EXPECT_EQ(language->status, 303);
    EXPECT_EQ(language->get_header_value("Location"), "/persenel");
    EXPECT_EQ(language->get_header_value("Set-Cookie"),
              "personnel-web-lang=fa; Path=/; Max-Age=31536000; SameSite=Strict");
    for (int persian = 0; persian < 2; ++persian) {
        SCOPED_TRACE(persian ? "Persian" : "English");
        std::string lang = persian ? "; personnel-web-lang=fa" : "";
        auto check = [&](const HttpResult& r, int status) {
            ASSERT_TRUE(r);
            EXPECT_EQ(r->status, status) << r->body;
            if (persian)
                expectPersian(r->body, "carl");
            else
                expectEnglish(r->body, {});
        };
        HttpResult form = http.Get("/login");
        ASSERT_TRUE(form);
        std::string login = form->get_header_value("Set-Cookie");
        login = login.substr(0, login.find(';'));
        HttpHeaders h;
        h.emplace("Cookie", login + lang);
        check(http.Get("/login", h), 200);
        std::string csrf = WebClient::csrfOf(form->body);
        check(http.Post("/login", h, "csrf=" + csrf + "&return=/&name=carl&password=wrong-password",
                        "application/x-www-form-urlencoded"),
              401);
        HttpResult in =
            http.Post("/login", h, "csrf=" + csrf + "&return=/&name=carl&password=" + accountPassword,
                      "application/x-www-form-urlencoded");
        ASSERT_TRUE(in);
        ASSERT_EQ(in->status, 303);
        std::string session = in->get_header_value("Set-Cookie");
        HttpHeaders s;
        s.emplace("Cookie", session.substr(0, session.find(';')) + lang);
        HttpResult first = http.Get("/", s);
        check(first, 200);
        EXPECT_NE(first->body.find(persian ? "carl (متصدی)" : "carl (clerk)"), std::string::npos);
        check(http.Get("/hoghughi", s), 403);
    }
}
