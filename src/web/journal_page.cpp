// The journal page. The journal's lines are read as they stand (a torn last
// line left out); each is parsed on its own as the page walks them from the
// newest, the matches before the page are counted and skipped, those after
// it counted, and only the page's lines are kept, so that the parsed lines
// held are the page's, however long the journal.
//
// A line that does not parse is a row that says so: whether it matches a
// filter cannot be told, so every filter shows it, and a damaged line
// cannot hide behind one.

#include "web/journal_page.h"

#include "data/journal.h"
#include "records/text.h"
#include "web/accounts.h"

#include <charconv>
#include <limits>

namespace {

// A member of a line and the words that head it.
struct Member {
    std::string_view key;
    Text words;
};

// The members shown in the table's columns, in order; the change comes last.
constexpr Member columns[] = {{"seq", Text::JournalSeq},       {"time", Text::JournalTime},
                              {"who", Text::JournalWho},       {"address", Text::JournalAddress},
                              {"action", Text::JournalAction}, {"kind", Text::HeadKind},
                              {"record", Text::JournalRecord}, {"code", Text::FieldCode}};

// The members a line without records before and after shows as its change:
// the counts of a rebuild or an outside change, and an account's name and
// what was done to it.
constexpr Member details[] = {{"records", Text::HeadRecords},
                              {"before_records", Text::JournalBeforeRecords},
                              {"bytes", Text::JournalBytes},
                              {"name", Text::LoginName},
                              {"change", Text::JournalChange}};

// What the page is asked for: the filters as they came, and the code as a
// number when one is given.
struct Filter {
    std::string code;
    std::string who;
    std::optional<std::int32_t> wanted;
};

Html filterForm(Language lang, const Filter& filter, bool codeBad) {
    Html form("<form method=\"get\" action=\"/journal\">\n");
    form += "<p><label for=\"code\">" + textHtml(Text::FieldCode, lang) +
            "</label><input type=\"text\" id=\"code\" name=\"code\" dir=\"ltr\" value=\"" +
            escapeHtml(filter.code) + "\"";
    if (codeBad) form += " aria-invalid=\"true\" aria-describedby=\"code-problem\"";
    form += ">";
    if (codeBad)
        form += "<span class=\"problem\" id=\"code-problem\">" + textHtml(Text::NotAWholeNumber, lang) +
                "</span>";
    form += "</p>\n<p><label for=\"who\">" + textHtml(Text::JournalWho, lang) +
            "</label><input type=\"text\" id=\"who\" name=\"who\" dir=\"auto\" value=\"" +
            escapeHtml(filter.who) + "\"></p>\n<p><button type=\"submit\">" + textHtml(Text::Show, lang) +
            "</button></p>\n</form>\n";
    return form;
}

// What a paging link carries behind its page: the filters.
std::string filterQuery(const Filter& filter) {
    std::string query;
    if (!filter.code.empty()) query += "&code=" + urlEncode(filter.code);
    if (!filter.who.empty()) query += "&who=" + urlEncode(filter.who);
    return query;
}

// Whether a parsed line passes the filters: its code the number asked for,
// its who the name asked for, byte for byte.
bool passes(const std::vector<JournalMember>& members, const Filter& filter) {
    if (filter.wanted) {
        std::optional<std::string_view> code = memberValue(members, "code");
        std::int64_t value = 0;
        if (!code) return false;
        auto [end, error] = std::from_chars(code->data(), code->data() + code->size(), value);
        if (error != std::errc() || end != code->data() + code->size() || value != *filter.wanted)
            return false;
    }
    if (!filter.who.empty()) {
        std::optional<std::string_view> who = memberValue(members, "who");
        if (!who || jsonString(*who) != filter.who) return false;
    }
    return true;
}

Html valueHtml(std::optional<std::string_view> value) { return escapeHtml(shownValue(value)); }

// The grouping of a record's member by its name: its amounts grouped, the
// rest plain.
Grouping groupingOfMember(std::string_view key) {
    for (RecordKind kind : {RecordKind::Persenel, RecordKind::Hoghughi, RecordKind::Vamp})
        for (const RecordField& field : recordFields(kind))
            if (field.name == key && field.type == FieldType::Number) return groupingOf(field);
    return Grouping::Plain;
}

// The journal's own words, as a Persian page gives them: its actions, and
// an account's changes. The English ones are the journal's.
constexpr std::pair<std::string_view, Text> journalWords[] = {{"enter", Text::ActionEnter},
                                                              {"change", Text::ActionChange},
                                                              {"delete", Text::ActionDelete},
                                                              {"import", Text::ActionImport},
                                                              {"replace", Text::ActionReplace},
                                                              {"scrub", Text::ActionScrub},
                                                              {"outside", Text::ActionOutside},
                                                              {"login", Text::ActionLogin},
                                                              {"login-failed", Text::ActionLoginFailed},
                                                              {"logout", Text::ActionLogout},
                                                              {"account", Text::ActionAccount},
                                                              {"add", Text::AccountAdd},
                                                              {"passwd", Text::AccountPasswd},
                                                              {"remove", Text::AccountRemove}};

// A word of the journal (an action, a kind, an account's change) in the
// page's language; nullopt for one it does not know, shown as it stands.
std::optional<std::string> journalWord(std::string_view key, std::string_view word, Language lang) {
    if (key == "kind") {
        for (RecordKind kind : {RecordKind::Persenel, RecordKind::Hoghughi, RecordKind::Vamp})
            if (word == kindName(kind)) return std::string(kindWords(kind, lang));
        return std::nullopt;
    }
    if (key == "change" && word.starts_with("role ")) {
        std::optional<Role> role = roleNamed(word.substr(5));
        if (!role) return std::nullopt;
        return wordsWith(Text::AccountRole, lang, {roleWords(*role, lang)});
    }
    if (key != "action" && key != "change") return std::nullopt;
    for (const auto& [journal, text] : journalWords)
        if (word == journal) return std::string(words(text, lang));
    return std::nullopt;
}

// A member's value as the page shows it. A Persian page shows a number in
// Persian digits (a record's amount grouped) and the time with its digits
// so, each left to right, and the journal's own words in Persian; an
// English one shows them as the journal holds them. Texts are shown as
// stored, by the "?" rule.
Html memberHtml(Language lang, std::string_view key, std::optional<std::string_view> value) {
    if (lang != Language::Persian || !value) return valueHtml(value);
    if (std::optional<std::string> text = jsonString(*value))
        if (std::optional<std::string> word = journalWord(key, *text, lang)) return escapeHtml(*word);
    std::int64_t number = 0;
    auto [end, error] = std::from_chars(value->data(), value->data() + value->size(), number);
    if (error == std::errc() && end == value->data() + value->size())
        return shownNumber(number, Script::Persian, groupingOfMember(key));
    std::optional<std::string> time = key == "time" ? jsonString(*value) : std::nullopt;
    if (!time) return valueHtml(value);
    // "2027-01-02T07:15:00.123Z" as "۲۰۲۷-۰۱-۰۲ ۰۷:۱۵:۰۰.۱۲۳": the column's head
    // says the time is universal time.
    std::string digits;
    for (char c : *time) {
        if (c >= '0' && c <= '9')
            digits += numberText(c - '0', Script::Persian, Grouping::Plain);
        else if (c == 'T')
            digits += ' ';
        else if (c != 'Z')
            digits += c;
    }
    return "<bdi dir=\"ltr\">" + escapeHtml(digits) + "</bdi>";
}

// A record's member named as the page's table heads name the field; one no
// kind has, by the "?" rule as it stands.
std::string fieldName(std::string_view key, Language lang) {
    for (RecordKind kind : {RecordKind::Persenel, RecordKind::Hoghughi, RecordKind::Vamp})
        for (const RecordField& field : recordFields(kind))
            if (field.name == key)
                return lang == Language::Persian ? std::string(fieldWords(field, lang)) : std::string(key);
    return shownText(key);
}

// A change's records side by side: a row for each field, with the sides the
// line has (an entry has only after, a delete only before). A field whose
// value differs is marked by its class and by <mark>, which shows without
// colour too.
Html recordsTable(Language lang, std::optional<std::string_view> before,
                  std::optional<std::string_view> after) {
    bool both = before && after;
    Html table("<table class=\"fields\"><thead><tr><th scope=\"col\">" + textHtml(Text::JournalField, lang) +
               "</th>");
    if (before) table += "<th scope=\"col\">" + textHtml(Text::JournalBefore, lang) + "</th>";
    if (after) table += "<th scope=\"col\">" + textHtml(Text::JournalAfter, lang) + "</th>";
    table += "</tr></thead><tbody>";
    for (const FieldChange& field : fieldChanges(before, after)) {
        bool marked = both && field.differs;
        table += marked ? Html("<tr class=\"changed\">") : Html("<tr>");
        table += "<th scope=\"row\">" + escapeHtml(fieldName(field.name, lang)) + "</th>";
        auto cell = [&](std::optional<std::string_view> value) {
            Html shown = memberHtml(lang, field.name, value);
            table += marked ? "<td><mark>" + shown + "</mark></td>" : "<td>" + shown + "</td>";
        };
        if (before) cell(field.before);
        if (after) cell(field.after);
        table += "</tr>";
    }
    return table + "</tbody></table>";
}

// The last column: the records before and after, or the line's counts or
// account change.
Html changeHtml(Language lang, const std::vector<JournalMember>& members) {
    std::optional<std::string_view> before = memberValue(members, "before");
    std::optional<std::string_view> after = memberValue(members, "after");
    if (before || after) return recordsTable(lang, before, after);
    Html out;
    for (const Member& detail : details) {
        std::optional<std::string_view> value = memberValue(members, detail.key);
        if (!value) continue;
        if (!out.text().empty()) out += textHtml(Text::ListSeparator, lang);
        out += textHtml(detail.words, lang) + ": " + memberHtml(lang, detail.key, value);
    }
    return out;
}

// A row of the table, for line `number` of the file (from 1).
Html lineRow(Language lang, const std::string& line, std::size_t number) {
    std::vector<JournalMember> members;
    if (!parseJournalLine(line, members))
        return "<tr class=\"unreadable\"><td colspan=\"9\">" +
               textHtml(Text::LineUnreadable, lang,
                        {sentenceNumber(static_cast<std::int64_t>(number), lang)}) +
               "</td></tr>\n";
    Html row("<tr>");
    for (const Member& column : columns)
        row += "<td dir=\"auto\">" + memberHtml(lang, column.key, memberValue(members, column.key)) + "</td>";
    return row + "<td>" + changeHtml(lang, members) + "</td></tr>\n";
}

} // namespace

PageResponse journalPage(const PageRequest& request) {
    Language lang = request.lang;
    std::string title(words(Text::Journal, lang));
    Filter filter{formValue(request.query, "code").value_or(""), formValue(request.query, "who").value_or(""),
                  std::nullopt};
    std::string pageText = formValue(request.query, "page").value_or("");
    if (!filter.code.empty()) {
        std::int32_t value = 0;
        if (parseWholeNumber(filter.code, value) != NumberProblem::None)
            return {422,
                    page(lang, title, words(Text::NotAWholeNumber, lang), filterForm(lang, filter, true)),
                    "text/html; charset=utf-8",
                    {},
                    "fields to mend"};
        filter.wanted = value;
    }
    std::size_t shownPage = 1;
    if (!pageText.empty()) {
        std::optional<std::size_t> n = numberIn(pageText);
        if (!n) return plainPage(lang, 404, title, Text::NoSuchPage);
        shownPage = *n;
    }
    JournalLines journal = readJournal(".");
    Html back("<p><a href=\"/\">personnel-web</a></p>\n");
    if (journal.missing)
        return {200,
                page(lang, title, "", back + "<p>" + textHtml(Text::NoJournalYet, lang) + "</p>\n"),
                "text/html; charset=utf-8",
                {},
                {}};
    if (!journal.error.empty())
        return plainPage(lang, 500, title,
                         wordsWith(Text::CouldNot, lang, {words(Text::CallRead, lang), journal.error}),
                         "read: " + journal.error);

    constexpr std::size_t most = std::numeric_limits<std::size_t>::max();
    std::size_t skip = shownPage - 1 > most / recordsPerPage ? most : (shownPage - 1) * recordsPerPage;
    std::vector<std::size_t> kept; // indexes of the page's lines, newest first
    std::size_t total = 0;
    std::vector<JournalMember> members;
    for (std::size_t i = journal.lines.size(); i-- > 0;) {
        if (parseJournalLine(journal.lines[i], members) && !passes(members, filter)) continue;
        if (total >= skip && kept.size() < recordsPerPage) kept.push_back(i);
        ++total;
    }
    if (shownPage > lastPage(total)) return plainPage(lang, 404, title, Text::NoSuchPage);

    std::string status;
    if (total == 0)
        status = words(filter.wanted || !filter.who.empty() ? Text::NoMatchingLines : Text::NoLines, lang);
    Html body = back + filterForm(lang, filter, false);
    body += pagingNav(lang, "/journal", shownPage, lastPage(total), filterQuery(filter));
    body += "<div class=\"scroll\"><table class=\"journal\">\n<thead><tr>";
    for (const Member& column : columns)
        body += "<th scope=\"col\">" + textHtml(column.words, lang) + "</th>";
    body += "<th scope=\"col\">" + textHtml(Text::JournalChange, lang) + "</th></tr></thead>\n<tbody>\n";
    for (std::size_t i : kept) body += lineRow(lang, journal.lines[i], i + 1);
    body += "</tbody>\n</table></div>\n";
    return {200, page(lang, title, status, body), "text/html; charset=utf-8", {}, {}};
}
