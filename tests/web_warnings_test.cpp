// personnel-web's warnings before a save that looks like a mistake (a code
// another person has, a salary or loan for nobody, a negative amount, a
// second salary), the "Save anyway" that skips them, and the way back to the
// page a form was opened from after each write, with its message shown there.

#include "support/harness.h"
#include "support/in_process.h"

#include "web/files.h"
#include "web/forms.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <utility>
#include <vector>

using namespace harness;

namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

std::string body(const Fields& fields) {
    std::string out;
    for (const auto& [name, value] : fields)
        out += (out.empty() ? "" : "&") + urlEncode(name) + "=" + urlEncode(value);
    return out;
}

Fields with(Fields fields, const Fields& more) {
    fields.insert(fields.end(), more.begin(), more.end());
    return fields;
}

std::string location(const PageResponse& r) {
    for (const auto& [name, value] : r.headers)
        if (name == "Location") return value;
    return "";
}

std::vector<std::string> alerts(const std::string& page) {
    std::vector<std::string> found;
    std::regex alert("<p role=\"alert\">([^<]*)</p>");
    for (std::sregex_iterator it(page.begin(), page.end(), alert), end; it != end; ++it)
        found.push_back((*it)[1].str());
    return found;
}

std::string statusOf(const std::string& page) {
    std::smatch m;
    return std::regex_search(page, m, std::regex("<p role=\"status\">([^<]*)</p>")) ? m[1].str() : "";
}

// A hidden field's value, its one character reference ("&amp;") read back.
std::string hiddenValue(const std::string& page, const std::string& name) {
    std::smatch m;
    if (!std::regex_search(page, m,
                           std::regex("<input type=\"hidden\" name=\"" + name + "\" value=\"([^\"]*)\"")))
        return "";
    return std::regex_replace(m[1].str(), std::regex("&amp;"), "&");
}

bool isText(const std::string& field) { return field == "name" || field == "family" || field == "semat"; }

const std::string saveButton = "<button type=\"submit\">Save</button>";
const std::string anywayButton = "<button type=\"submit\" name=\"anyway\" value=\"1\">Save anyway</button>";

// The folder every warning is found in: code 1202 twice (its first record's
// texts need the "?" rule and escaping), 1001 a person with a salary, 5555
// a salary of nobody's, 3 a person without one.
const Bytes persons =
    concat({persenel(1202, "Ali<i>", "Ah\x01madi", "s"), persenel(1202, "Reza", "Karimi", "s"),
            persenel(1001, "Sara", "Moradi", "s"), persenel(3, "Nima", "Rad", "s")});
const Bytes salaries = concat({hoghughi(1001, 10, 0, 0, "Sara"), hoghughi(5555, 10, 0, 0, "Nobody")});
const Bytes loans = vamp(1001, "Sara", "Moradi", 50);

void writeFolder(InProcess& site) {
    writeBytes(site.dir.file("persenel.dat"), persons);
    writeBytes(site.dir.file("hoghughi.dat"), salaries);
    writeBytes(site.dir.file("vamp.dat"), loans);
}

Fields person(const std::string& code) {
    return {{"code", code}, {"name", "n"}, {"family", "f"}, {"semat", "s"}};
}
Fields salary(const std::string& code, const std::string& paie, const std::string& ezafeh = "0",
              const std::string& padash = "0") {
    return {{"code", code}, {"hoghughPaie", paie}, {"ezafehKari", ezafeh}, {"padash", padash}, {"name", "n"}};
}
Fields loan(const std::string& code, const std::string& amount) {
    return {{"code", code}, {"name", "n"}, {"family", "f"}, {"mablaghVam", amount}};
}

struct WarningCase {
    const char* name;
    std::string kind;
    Fields fields;
    std::vector<std::string> warnings; // empty: saved at once
};

void PrintTo(const WarningCase& c, std::ostream* os) { *os << c.name; }

const WarningCase warningCases[] = {
    {"ACodeAnotherPersonHasNamesTheFirst",
     "persenel",
     person("1202"),
     {"Code 1202 already belongs to Ali&lt;i&gt; Ah?madi."}},
    {"ALoanForNobody", "vamp", loan("7777", "5"), {"No person has code 7777."}},
    {"ASalaryForNobody", "hoghughi", salary("7777", "5"), {"No person has code 7777."}},
    {"ANegativeLoan", "vamp", loan("1001", "-5"), {"The amount is negative."}},
    {"ANegativeAmountInPersianDigits",
     "hoghughi",
     salary("3", "5", "\xDB\xB0", "-\xDB\xB1"),
     {"The amount is negative."}},
    {"ASecondSalary", "hoghughi", salary("1001", "5"), {"Code 1001 already has a salary record."}},
    {"AllOfThemAtOnceAndANegativeOnce",
     "hoghughi",
     salary("5555", "-1", "-2", "-3"),
     {"No person has code 5555.", "Code 5555 already has a salary record.", "The amount is negative."}},
    {"ANewPerson", "persenel", person("9"), {}},
    {"ALoanOfAPersonWithAZeroAmount", "vamp", loan("1001", "0"), {}},
    {"TheFirstSalaryOfAPerson", "hoghughi", salary("3", "5"), {}},
};

} // namespace

class WebWarning : public ::testing::TestWithParam<WarningCase> {};

// A new record with a likely mistake is held: 422, every warning that
// applies, the values as typed, Save and Save anyway, nothing written; Save
// anyway writes it. One without any is saved at once.
TEST_P(WebWarning, HoldsANewRecordUntilSavedAnyway) {
    const WarningCase& c = GetParam();
    InProcess site;
    writeFolder(site);
    std::string file = site.dir.file(c.kind + ".dat");
    Bytes before = readBytes(file);
    Fields sent = with({{"csrf", site.csrf}}, c.fields);
    PageResponse r = site.ask("POST", "/" + c.kind + "/new", body(sent));
    if (c.warnings.empty()) {
        EXPECT_EQ(r.status, 303) << r.body;
        EXPECT_EQ(readBytes(file).size(), before.size() + kindStore(*kindFromName(c.kind)).recordSize);
        return;
    }
    EXPECT_EQ(r.status, 422);
    EXPECT_EQ(alerts(r.body), c.warnings) << r.body;
    EXPECT_EQ(statusOf(r.body), "not saved yet: look at the warnings below");
    for (const auto& [name, value] : c.fields)
        EXPECT_NE(r.body.find("name=\"" + name + "\" dir=\"" + (isText(name) ? "auto" : "ltr") +
                              "\" value=\"" + value + "\""),
                  std::string::npos)
            << name << " lost: " << r.body;
    EXPECT_NE(r.body.find(saveButton + " " + anywayButton), std::string::npos) << r.body;
    EXPECT_EQ(readBytes(file), before) << "written without Save anyway";
    PageResponse again = site.ask("POST", "/" + c.kind + "/new", body(with(sent, {{"anyway", "1"}})));
    EXPECT_EQ(again.status, 303) << again.body;
    EXPECT_EQ(readBytes(file).size(), before.size() + kindStore(*kindFromName(c.kind)).recordSize);
}

INSTANTIATE_TEST_SUITE_P(Cases, WebWarning, ::testing::ValuesIn(warningCases),
                         [](const auto& p) { return std::string(p.param.name); });

// A change is checked as a new record is, with the record it changes left
// out: a person keeps their own code, a salary is not its own second one.
TEST(WebWarningChange, LeavesTheChangedRecordOutOfTheChecks) {
    const struct {
        std::string path;
        Fields fields;
        std::vector<std::string> warnings;
    } cases[] = {
        {"/persenel/4/edit", person("1001"), {"Code 1001 already belongs to Sara Moradi."}},
        {"/persenel/4/edit", person("1202"), {"Code 1202 already belongs to Ali&lt;i&gt; Ah?madi."}},
        // Record 1 has 1202, and so has record 2, which is named.
        {"/persenel/1/edit", person("1202"), {"Code 1202 already belongs to Reza Karimi."}},
        {"/persenel/3/edit", person("1001"), {}},
        {"/hoghughi/1/edit", salary("1001", "20"), {}},
        {"/hoghughi/1/edit",
         salary("5555", "20"),
         {"No person has code 5555.", "Code 5555 already has a salary record."}},
        {"/hoghughi/2/edit", salary("5555", "-20"), {"No person has code 5555.", "The amount is negative."}},
        {"/vamp/1/edit", loan("1001", "-1"), {"The amount is negative."}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + " " + body(c.fields));
        InProcess site;
        writeFolder(site);
        Bytes before =
            concat({readBytes(site.dir.file("persenel.dat")), readBytes(site.dir.file("hoghughi.dat")),
                    readBytes(site.dir.file("vamp.dat"))});
        std::string print = hiddenValue(site.ask("GET", c.path).body, "fingerprint");
        Fields sent = with({{"csrf", site.csrf}, {"fingerprint", print}}, c.fields);
        PageResponse r = site.ask("POST", c.path, body(sent));
        auto files = [&] {
            return concat({readBytes(site.dir.file("persenel.dat")), readBytes(site.dir.file("hoghughi.dat")),
                           readBytes(site.dir.file("vamp.dat"))});
        };
        if (c.warnings.empty()) {
            EXPECT_EQ(r.status, 303) << r.body;
            continue;
        }
        EXPECT_EQ(r.status, 422);
        EXPECT_EQ(alerts(r.body), c.warnings) << r.body;
        EXPECT_EQ(hiddenValue(r.body, "fingerprint"), print);
        EXPECT_NE(r.body.find(anywayButton), std::string::npos);
        EXPECT_EQ(files(), before);
        EXPECT_EQ(site.ask("POST", c.path, body(with(sent, {{"anyway", "1"}}))).status, 303);
        EXPECT_NE(files(), before);
    }
}

// A change whose record was changed meanwhile is told so before any
// warning: the warnings are of a write that would be made.
TEST(WebWarningChange, ARecordChangedMeanwhileIsToldFirst) {
    InProcess site;
    writeFolder(site);
    Fields sent = with({{"csrf", site.csrf}, {"fingerprint", std::string(64, '0')}}, loan("7777", "-1"));
    PageResponse r = site.ask("POST", "/vamp/1/edit", body(sent));
    EXPECT_EQ(r.status, 409);
    EXPECT_TRUE(alerts(r.body).empty()) << r.body;
}

// Each write goes back to the page its form was opened from, as the list's
// links give it, and that page shows its message; a return that is not a
// path on this server goes to "/", which shows the message too.
TEST(WebReturn, EachWriteGoesBackWhereItsFormWasOpenedFrom) {
    const struct {
        std::string from;     // the page the form was opened from
        std::string location; // where the write leads
    } places[] = {
        {"/persenel?code=1001&q=%6E", "/persenel?code=1001&q=%6E"},
        {"/persenel?page=2", "/persenel?page=2"},
        {"/person/5", "/person/5"},
        {"//elsewhere.example/x", "/"},
        {"https://elsewhere.example/", "/"},
    };
    for (const auto& place : places) {
        for (std::string action : {"new", "edit", "delete"}) {
            SCOPED_TRACE(place.from + " " + action);
            InProcess site;
            Bytes many;
            for (int code = 1; code <= 60; ++code)
                many = concat({many, persenel(code + 1000, "n", "f", "s")});
            writeBytes(site.dir.file("persenel.dat"), many);
            std::string form = "/persenel/" + (action == "new" ? std::string("new") : "2/" + action);
            PageResponse page = site.ask("GET", form + "?return=" + urlEncode(place.from));
            ASSERT_EQ(page.status, 200);
            EXPECT_EQ(hiddenValue(page.body, "return"), place.from);
            Fields sent = {{"csrf", site.csrf}, {"return", place.from}};
            if (action != "new") sent.emplace_back("fingerprint", hiddenValue(page.body, "fingerprint"));
            if (action != "delete") sent = with(sent, person(action == "new" ? "7" : "8"));
            PageResponse r = site.ask("POST", form, body(sent));
            EXPECT_EQ(r.status, 303) << r.body;
            EXPECT_EQ(location(r), place.location);
            if (place.location == "/person/5") continue; // no such page here: only where it leads counts
            PageResponse landed = site.ask("GET", place.location);
            EXPECT_EQ(landed.status, 200);
            EXPECT_EQ(statusOf(landed.body), action == "delete" ? "deleted 1 record" : "saved")
                << landed.body;
            EXPECT_EQ(statusOf(site.ask("GET", place.location).body), "") << "shown once";
        }
    }
}

// A list's links to the forms carry its path and query as their return,
// and a delete's Cancel leads there too; a form opened without one goes
// back to its record's list page, as a form always did.
TEST(WebReturn, TheListsLinksCarryTheirPageAndAFormWithoutOneGoesToItsList) {
    InProcess site;
    writeBytes(site.dir.file("persenel.dat"),
               concat({persenel(5, "n", "f", "s"), persenel(5, "m", "f", "s")}));
    std::string list = site.ask("GET", "/persenel?code=5&page=1").body;
    const std::string back = "?return=%2Fpersenel%3Fcode%3D5%26page%3D1\"";
    for (std::string link : {"/persenel/new", "/persenel/1/edit", "/persenel/2/delete"})
        EXPECT_NE(list.find("href=\"" + link + back), std::string::npos) << link << "\n" << list;
    std::string confirm = site.ask("GET", "/persenel/2/delete?return=%2Fpersenel%3Fcode%3D5").body;
    EXPECT_NE(confirm.find("<a href=\"/persenel?code=5\">Cancel</a>"), std::string::npos) << confirm;
    std::string away = site.ask("GET", "/persenel/2/delete?return=%2F%2Felsewhere").body;
    EXPECT_NE(away.find("<a href=\"/\">Cancel</a>"), std::string::npos) << away;

    std::string plain = site.ask("GET", "/persenel/2/edit").body;
    EXPECT_EQ(plain.find("name=\"return\""), std::string::npos);
    Fields sent =
        with({{"csrf", site.csrf}, {"fingerprint", hiddenValue(plain, "fingerprint")}}, person("6"));
    EXPECT_EQ(location(site.ask("POST", "/persenel/2/edit", body(sent))), "/persenel?page=1");
}

// A delete of the last record on the list's last page goes back to the
// page that is last now, not to a page past the end.
TEST(WebReturn, ADeleteThatEmptiesTheLastPageGoesBackToTheLastPageLeft) {
    InProcess site;
    Bytes records;
    for (int i = 1; i <= 51; ++i) records = concat({records, persenel(i, "n", "f", "s")});
    writeBytes(site.dir.file("persenel.dat"), records);
    std::string confirm = site.ask("GET", "/persenel/51/delete?return=%2Fpersenel%3Fq%3Dn%26page%3D2").body;
    Fields sent = {{"csrf", site.csrf},
                   {"fingerprint", hiddenValue(confirm, "fingerprint")},
                   {"return", "/persenel?q=n&page=2"}};
    EXPECT_EQ(location(site.ask("POST", "/persenel/51/delete", body(sent))), "/persenel?q=n&page=1");
}
