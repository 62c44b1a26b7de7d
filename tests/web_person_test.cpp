// personnel-web's page per person and the search of people: a code's
// records in every kind the role may list with the pay and loans summed in
// 64 bits, the codes of the lists, the searches and the people page
// linking to it, the Add links that open the new-record forms filled in,
// and /find by code in each script of digits or by name and family.

#include "support/folding_pairs.h"
#include "support/harness.h"
#include "support/in_process.h"

#include "web/forms.h"
#include "web/numbers.h"
#include "web/person_page.h"
#include "web/server.h"

#include <gtest/gtest.h>

#include <regex>

using namespace harness;

namespace {

bool has(const std::string& page, const std::string& text) { return page.find(text) != std::string::npos; }

// The value of a page's text input, as the page escapes it.
std::string inputValue(const std::string& page, const std::string& id) {
    std::smatch m;
    std::regex input("<input type=\"text\" id=\"" + id + "\"[^>]* value=\"([^\"]*)\"");
    return std::regex_search(page, m, input) ? m[1].str() : "(no input)";
}

// A link's target, with the page's "&amp;" read back.
std::string hrefStarting(const std::string& page, const std::string& start) {
    std::smatch m;
    if (!std::regex_search(page, m, std::regex("href=\"(" + start + "[^\"]*)\""))) return "(no link)";
    return std::regex_replace(m[1].str(), std::regex("&amp;"), "&");
}

// Code 7 in every kind, its salaries and loans past 32 bits when summed;
// others in one kind each, so that a search by name finds one or several.
class Folder : public InProcess {
  public:
    Folder() {
        writeBytes(dir.file("persenel.dat"),
                   concat({persenel(7, "علی", "رضایی", "clerk"), persenel(8, "Sara", "Moradi", "clerk"),
                           persenel(9, "Reza", "Karimi", "driver")}));
        writeBytes(dir.file("hoghughi.dat"),
                   concat({hoghughi(7, 2000000000, 100, 0, "علی"), hoghughi(10, 1, 2, 3, "Bob"),
                           hoghughi(7, 2000000000, 0, 23, "علی")}));
        writeBytes(dir.file("vamp.dat"),
                   concat({vamp(7, "علی", "رضایی", 2000000000), vamp(11, "Zed", "Rezazadeh", 5),
                           vamp(7, "علی", "رضایی", 2000000000)}));
    }
    PageResponse get(const std::string& target, Language lang = Language::English) {
        WebRequest r = request("GET", target);
        if (lang == Language::Persian) r.headers.back().second += "; personnel-web-lang=fa";
        return handleRequest(r, settings, sessions);
    }
};

PageRequest asRole(Role role, const std::string& query = {}) {
    PageRequest r;
    r.method = "GET";
    r.user = {"someone", role};
    r.query = parseForm(query);
    return r;
}

} // namespace

TEST(WebPerson, APersonsPageShowsEachRecordOfTheCodeAndSumsPayAndLoansIn64Bits) {
    Folder folder;
    for (Language lang : {Language::English, Language::Persian}) {
        PageResponse r = folder.get("/person/7", lang);
        ASSERT_EQ(r.status, 200) << r.body;
        Script script = scriptOf(lang);
        EXPECT_TRUE(has(r.body, numberText(4000000123, script, Grouping::Grouped))) << r.body;
        EXPECT_TRUE(has(r.body, numberText(4000000000, script, Grouping::Grouped))) << r.body;
        for (const char* link :
             {"/persenel/1/edit", "/hoghughi/1/edit", "/hoghughi/3/delete", "/vamp/1/edit", "/vamp/3/delete"})
            EXPECT_TRUE(has(r.body, link)) << link;
        for (const char* other : {"/persenel/2/edit", "/hoghughi/2/edit", "/vamp/2/edit"})
            EXPECT_FALSE(has(r.body, other)) << other;
        EXPECT_TRUE(has(r.body, "href=\"/person/7/delete\"")) << "token mode may write every kind";
    }
    // Codes at the ends of the range have pages; a code with no records
    // says so, and offers its Add links with the code alone.
    for (const std::string code : {"0", "-2147483648", "2147483647", "12"}) {
        PageResponse r = folder.get("/person/" + code);
        EXPECT_EQ(r.status, 200) << code;
        EXPECT_TRUE(has(r.body, "No records have code " + code + ".")) << r.body;
        for (const std::string kind : {"persenel", "hoghughi", "vamp"})
            EXPECT_TRUE(has(r.body, "href=\"/" + kind + "/new?code=" + code + "&amp;return=")) << r.body;
        EXPECT_FALSE(has(r.body, "/delete\"")) << "no person to delete";
    }
}

TEST(WebPerson, ACodeWrittenAnyOtherWayIsNoPage) {
    Folder folder;
    for (const std::string code : {"01", "-0", "-07", "+7", "2147483648", "-2147483649", "99999999999", "x",
                                   "1.0", "7x", "%DB%B7", "-"}) {
        PageResponse r = folder.get("/person/" + code);
        EXPECT_EQ(r.status, 404) << code;
        EXPECT_TRUE(has(r.body, "no such page")) << code;
    }
    EXPECT_EQ(folder.get("/person/7/more").status, 404);
}

// Each role sees the kinds it may list and the links to what it may write;
// the person's pay only where salaries may be listed, the loans where loans
// may.
TEST(WebPerson, APersonsPageShowsARoleOnlyWhatItMayListAndWrite) {
    Folder folder;
    const std::string pay = "pay (base + overtime + bonus)", loans = "sum of loans";
    const struct {
        Role role;
        std::vector<std::string> shown, hidden;
    } cases[] = {
        {Role::Viewer,
         {"علی", "moshakhasat persenel"},
         {pay, loans, "/edit", "/delete", "/new?", "2,000,000,000"}},
        {Role::Clerk,
         {loans, "/persenel/1/edit", "/vamp/3/delete", "/vamp/new?code=7&amp;name="},
         {pay, "/hoghughi", "/person/7/delete"}},
        {Role::Payroll,
         {pay, loans, "/hoghughi/3/edit", "/vamp/1/edit", "/hoghughi/new?code=7&amp;name="},
         {"/persenel/1/edit", "/persenel/new", "/person/7/delete"}},
        {Role::Admin,
         {pay, loans, "/persenel/1/delete", "/hoghughi/1/edit", "href=\"/person/7/delete\""},
         {}},
    };
    for (const auto& c : cases) {
        PageResponse r = personPage(7, asRole(c.role));
        SCOPED_TRACE(roleWords(c.role, Language::English));
        EXPECT_EQ(r.status, 200);
        for (const std::string& text : c.shown) EXPECT_TRUE(has(r.body, text)) << text << "\n" << r.body;
        for (const std::string& text : c.hidden) EXPECT_FALSE(has(r.body, text)) << text << "\n" << r.body;
    }
    // A code whose only records are salaries has none for a clerk.
    EXPECT_TRUE(has(personPage(10, asRole(Role::Clerk)).body, "No records have code 10."));
    EXPECT_FALSE(has(personPage(10, asRole(Role::Payroll)).body, "No records have code"));
}

// The Add links open the new-record forms with the code and the personnel
// record's name (and family, for a loan) filled in, in the page's digits;
// the other fields are empty, and the form saves what the clerk leaves.
TEST(WebPerson, AddSalaryAndAddLoanOpenTheirFormsFilledInFromThePersonnelRecord) {
    Folder folder;
    for (Language lang : {Language::English, Language::Persian}) {
        SCOPED_TRACE(lang == Language::Persian ? "Persian" : "English");
        std::string person = folder.get("/person/7", lang).body;
        std::string code = numberText(7, scriptOf(lang), Grouping::Plain);
        std::string salary = hrefStarting(person, "/hoghughi/new");
        EXPECT_EQ(salary, "/hoghughi/new?code=7&name=" + urlEncode("علی") + "&return=%2Fperson%2F7");
        PageResponse form = folder.get(salary, lang);
        ASSERT_EQ(form.status, 200);
        EXPECT_EQ(inputValue(form.body, "code"), code);
        EXPECT_EQ(inputValue(form.body, "name"), "علی");
        EXPECT_EQ(inputValue(form.body, "hoghughPaie"), "");
        std::string loan = hrefStarting(person, "/vamp/new");
        EXPECT_EQ(loan, "/vamp/new?code=7&name=" + urlEncode("علی") + "&family=" + urlEncode("رضایی") +
                            "&return=%2Fperson%2F7");
        // The form goes back to the person page once saved.
        EXPECT_TRUE(has(form.body, "name=\"return\" value=\"/person/7\"")) << form.body;
        form = folder.get(loan, lang);
        EXPECT_EQ(inputValue(form.body, "code"), code);
        EXPECT_EQ(inputValue(form.body, "name"), "علی");
        EXPECT_EQ(inputValue(form.body, "family"), "رضایی");
        EXPECT_EQ(inputValue(form.body, "mablaghVam"), "");
    }
    // Only the kind's own fields are taken, and a text as it came.
    std::string form = folder.get("/hoghughi/new?family=x&code=abc&name=%3Cb%3E&padash=-05").body;
    EXPECT_EQ(inputValue(form, "code"), "abc");
    EXPECT_EQ(inputValue(form, "name"), "&lt;b&gt;");
    EXPECT_EQ(inputValue(form, "padash"), "-5");
    EXPECT_FALSE(has(form, "value=\"x\""));
}

TEST(WebPerson, EveryCodeOfAListASearchAndThePeoplePageLinksToItsPerson) {
    Folder folder;
    for (const std::string target :
         {"/persenel", "/vamp?q=reza", "/hoghughi?code=7", "/people", "/find?q=reza", "/find?q=a"}) {
        SCOPED_TRACE(target);
        std::string body = folder.get(target).body;
        ASSERT_TRUE(has(body, "<a href=\"/person/")) << body;
        // Each code cell is its link, the number shown as before inside it.
        std::smatch m;
        std::regex cell(
            "<td class=\"number\"><a href=\"/person/(-?[0-9]+)\"><bdi dir=\"ltr\">([0-9]+)</bdi></a></td>");
        for (std::string rest = body; std::regex_search(rest, m, cell); rest = m.suffix())
            EXPECT_EQ(m[1].str(), m[2].str());
    }
    std::string persian = folder.get("/persenel", Language::Persian).body;
    EXPECT_TRUE(has(persian, "<a href=\"/person/8\"><bdi dir=\"ltr\">۸</bdi></a>")) << persian;
}

// Every page of a session has the search box; one person found is a 303 to
// their page, several a list, none a 200 that says so.
TEST(WebPerson, FindLooksForACodeInEachScriptOrForANameOrFamily) {
    Folder folder;
    EXPECT_TRUE(has(folder.get("/").body, "<form method=\"get\" action=\"/find\""));
    EXPECT_TRUE(has(folder.get("/person/7").body, "name=\"q\""));
    const struct {
        std::string q, location; // empty: a 200 list of `listed`
        std::vector<std::string> listed;
    } cases[] = {
        {"7", "/person/7", {}},
        {"%DB%B7", "/person/7", {}},          // Persian digits
        {"%D9%A7", "/person/7", {}},          // Arabic-Indic digits
        {"+%DB%B1%DB%B0+", "/person/10", {}}, // blanks around it; a code in salaries only
        {"-0", "(none)", {}},                 // code 0: nobody has it
        {"99", "(none)", {}},
        {"2147483648", "(none)", {}},                        // past a code: a text that no name holds
        {"1%2C000", "(none)", {}},                           // grouped: a text
        {"SARA", "/person/8", {}},                           // a name, without case
        {"karimi", "/person/9", {}},                         // a family
        {"%D8%B1%D8%B6%D8%A7%DB%8C%DB%8C", "/person/7", {}}, // a Persian family, in two kinds
        {"reza", "(none)", {"/person/9", "/person/11"}},     // a name and a family, in file order
        {"clerk", "(none)", {}},                             // a semat is not looked at
        {"", "(none)", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.q);
        PageResponse r = folder.get("/find?q=" + c.q);
        EXPECT_EQ(r.status, c.location == "(none)" ? 200 : 303) << r.body;
        EXPECT_EQ(header(r, "Location"), c.location);
        if (r.status != 200) continue;
        if (c.listed.empty()) {
            EXPECT_TRUE(has(r.body, "No matching people.")) << r.body;
        }
        std::size_t at = 0;
        for (const std::string& person : c.listed) {
            std::size_t found = r.body.find("href=\"" + person + "\"", at);
            EXPECT_NE(found, std::string::npos) << person << "\n" << r.body;
            at = found;
        }
    }
    // Only the kinds the role may list are searched.
    EXPECT_EQ(findPage(asRole(Role::Clerk, "q=10")).status, 200);
    EXPECT_EQ(header(findPage(asRole(Role::Payroll, "q=10")), "Location"), "/person/10");
    EXPECT_TRUE(has(findPage(asRole(Role::Viewer, "q=zed")).body, "No matching people."));
    EXPECT_EQ(header(findPage(asRole(Role::Clerk, "q=zed")), "Location"), "/person/11");
}

// A kind's search and /find read Persian as it is typed: each pair is found
// stored as one and typed as the other, while a space and a zero-width
// non-joiner keep apart.
TEST(WebPerson, SearchesReadPersianAsItIsTyped) {
    Folder folder;
    writeBytes(folder.dir.file("hoghughi.dat"), {});
    writeBytes(folder.dir.file("vamp.dat"), {});
    auto finds = [&folder](const std::string& stored, const std::string& typed) {
        writeBytes(folder.dir.file("persenel.dat"), persenel(5, "n", stored, "s"));
        std::string q = urlEncode(typed);
        std::string list = folder.get("/persenel?q=" + q).body;
        PageResponse found = folder.get("/find?q=" + q);
        bool listed = has(list, "<a href=\"/person/5\">");
        EXPECT_EQ(listed, header(found, "Location") == "/person/5") << list << found.body;
        return listed;
    };
    expectReadAsTyped(finds);
}

// A search that many people match lists a page of them, and says there are
// more; the walk stops there.
TEST(WebPerson, FindListsAtMostAPageOfPeople) {
    Folder folder;
    std::vector<Bytes> many;
    for (std::int32_t code = 100; code < 100 + static_cast<std::int32_t>(recordsPerPage) + 5; ++code)
        many.push_back(persenel(code, "Same", "Name", ""));
    writeBytes(folder.dir.file("persenel.dat"), concat(many));
    PageResponse r = folder.get("/find?q=same");
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(has(r.body, "href=\"/person/149\""));
    EXPECT_FALSE(has(r.body, "href=\"/person/150\""));
    EXPECT_TRUE(has(r.body, "More people match")) << r.body;
}
