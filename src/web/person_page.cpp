// The person page and the search of people.

#include "web/person_page.h"

#include "web/files.h"

#include "records/text.h"

#include <charconv>
#include <limits>

namespace {

// Answers both pages by walking the record files through eachRecord, leaving out any kind the
// user's role may not list. personPage gathers each kind into its own KindRecords slot and only
// then writes the sums, tables and links from those slots. findPage either looks for a code and
// redirects to the person, or collects one Found for each code and hands them to foundList. A
// failed read in any of these walks replaces the whole answer with the failure page. The order of
// this array counts: personPage takes slot 0 as the personnel records, and a text search meets the
// kinds in this order.
constexpr RecordKind personKinds[] = {RecordKind::Persenel, RecordKind::Hoghughi, RecordKind::Vamp};

// What a person's page shows of one kind: the first page of the code's
// records, how many there are, and the sum of the kind's amounts over all
// of them (a salary's base, overtime and bonus; a loan's amount).
struct KindRecords {
    // Holds at most recordsPerPage records, the first ones the walk met.
    std::vector<StoredRecord> shown;
    // Counts past the end of `shown`, so it is never less than shown.size(); the difference is
    // what kindSection reports as more records.
    std::size_t total = 0;
    std::int64_t sum = 0;
};

std::int64_t amountOf(RecordKind kind, std::span<const unsigned char> record) {
    std::int64_t amount = 0;
    // The code is stored as a Number field too, so it is left out by name; every other Number
    // field of the kind goes into the sum.
    for (const RecordField& field : recordFields(kind))
        if (field.type == FieldType::Number && field.name != "code") amount += numberAt(record, field);
    return amount;
}

// A record's text field by its name, as personnel shows it; empty when the
// kind has no such field.
std::string textOf(RecordKind kind, std::span<const unsigned char> record, std::string_view name) {
    for (const RecordField& field : recordFields(kind))
        if (field.name == name)
            return shownText(storedText(TextField{record.data() + field.offset, field.width}));
    return {};
}

// The link to a kind's form of a new record, with its fields filled in.
Html addLink(RecordKind kind, std::int32_t code, const std::string& name, const std::string* family,
             Text words, const PageRequest& request) {
    Language lang = request.lang;
    std::string href = "/" + std::string(kindName(kind)) + "/new?code=" + std::to_string(code);
    // Empty values are left out of the address. `family` is null for the kinds whose link passes
    // no family, and may also point to an empty string.
    if (!name.empty()) href += "&name=" + urlEncode(name);
    if (family && !family->empty()) href += "&family=" + urlEncode(*family);
    // The whole address is escaped after it is put together, since its "&" between parameters must
    // be written as an entity inside the attribute.
    return "<a href=\"" + escapeHtml(withReturn(href, request)) + "\">" + textHtml(words, lang) + "</a> ";
}

// A kind's records of the code, as the kind's list shows its rows.
Html kindSection(RecordKind kind, const KindRecords& records, std::int32_t code, const PageRequest& request) {
    Language lang = request.lang;
    Script script = scriptOf(lang);
    bool writes = mayWrite(request.user, kind);
    Html out = "<h2>" + escapeHtml(kindWords(kind, lang)) + "</h2>\n<div class=\"scroll\"><table " +
               "class=\"records\">\n" + tableHead(kind, lang) + "<tbody>\n";
    for (const StoredRecord& r : records.shown) {
        out += "<tr>";
        addNumberCell(out, static_cast<std::int64_t>(r.number), script, Grouping::Plain);
        out += recordRowCells(kind, r.view(), script) + "<td class=\"actions\">";
        // Only the links depend on the right to write; the cell itself is written either way, so
        // that each row has the same number of cells.
        if (writes) {
            std::string record = "/" + std::string(kindName(kind)) + "/" + std::to_string(r.number);
            out += "<a href=\"" + escapeHtml(withReturn(record + "/edit", request)) + "\">" +
                   textHtml(Text::Change, lang) + "</a> <a href=\"" +
                   escapeHtml(withReturn(record + "/delete", request)) + "\">" +
                   textHtml(Text::Delete, lang) + "</a>";
        }
        out += "</td></tr>\n";
    }
    out += "</tbody>\n</table></div>\n";
    // With a page of 50, say, and 120 records of the code, 50 rows are shown and the link to the
    // kind's list speaks of the 70 others.
    if (records.total > records.shown.size())
        out += "<p><a href=\"" +
               escapeHtml("/" + std::string(kindName(kind)) + "?code=" + std::to_string(code)) + "\">" +
               textHtml(
                   Text::MoreRecordsOfCode, lang,
                   {sentenceNumber(static_cast<std::int64_t>(records.total - records.shown.size()), lang)}) +
               "</a></p>\n";
    return out;
}

// One person a search found: the code, and the name and family of the
// first record that matched.
struct Found {
    std::int32_t code = 0;
    std::string name, family;
};

// The separators parseWholeNumber takes between groups of digits: a search
// text written with them is a text, not a code.
bool hasGroups(std::string_view text) {
    // "1,234" is therefore looked for among the names and never as the code 1234. The other two
    // separators are several bytes long in UTF-8, so they are searched for as strings.
    return text.find(',') != std::string_view::npos || text.find("\u066C") != std::string_view::npos ||
           text.find("\u2009") != std::string_view::npos;
}

// Returns a view into the caller's text, which must outlive it. A text of blanks alone comes back
// empty.
std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

PageResponse foundList(const PageRequest& request, const std::vector<Found>& people, bool more) {
    Language lang = request.lang;
    std::string title(words(Text::SearchPeople, lang));
    // Also the answer to a blank search and to a code without records: a page with status 200 that
    // has a sentence in place of the table.
    if (people.empty())
        return {200,
                page(lang, title, words(Text::NoMatchingPeople, lang), {}),
                "text/html; charset=utf-8",
                {},
                {}};
    Html body("<div class=\"scroll\"><table>\n<thead><tr>");
    for (Text head : {Text::FieldCode, Text::FieldName, Text::FieldFamily})
        body += "<th scope=\"col\">" + textHtml(head, lang) + "</th>";
    body += "</tr></thead>\n<tbody>\n";
    for (const Found& person : people) {
        body += "<tr>";
        addCodeCell(body, person.code, scriptOf(lang));
        // The names come from the records, so they are escaped; dir="auto" lets the browser set
        // each cell's direction from its own text.
        body += "<td dir=\"auto\">" + escapeHtml(person.name) + "</td><td dir=\"auto\">" +
                escapeHtml(person.family) + "</td></tr>\n";
    }
    body += "</tbody>\n</table></div>\n";
    if (more) body += "<p>" + textHtml(Text::MorePeople, lang) + "</p>\n";
    return {200, page(lang, title, "", body), "text/html; charset=utf-8", {}, {}};
}

} // namespace

// The sign is set aside only for the checks of form; the number is read from the whole segment.
// "-12" gives -12, while "-", "007" and "-0" are refused, the last because its digits start with 0
// and the segment is not "0".
std::optional<std::int32_t> codeIn(std::string_view segment) {
    std::string_view digits = segment.starts_with('-') ? segment.substr(1) : segment;
    if (digits.empty() || (digits[0] == '0' && segment != "0")) return std::nullopt;
    for (char c : digits)
        if (c < '0' || c > '9') return std::nullopt;
    std::int32_t code = 0;
    auto [end, error] = std::from_chars(segment.data(), segment.data() + segment.size(), code);
    // For "2147483648" from_chars still moves `end` past the last digit, so only `error` tells
    // that the number does not fit.
    if (error != std::errc() || end != segment.data() + segment.size()) return std::nullopt;
    return code;
}

PageResponse personPage(std::int32_t code, const PageRequest& request) {
    Language lang = request.lang;
    std::string title =
        wordsWith(Text::PersonTitle, lang, {numberText(code, scriptOf(lang), Grouping::Plain)});
    // Runs parallel to personKinds. A kind the role may not list keeps its empty slot, so below it
    // counts as having no records and gets no section.
    KindRecords records[std::size(personKinds)];
    std::size_t all = 0;
    for (std::size_t i = 0; i < std::size(personKinds); ++i) {
        RecordKind kind = personKinds[i];
        if (!mayList(request.user, kind)) continue;
        KindRecords& kept = records[i];
        FileError error;
        bool read = eachRecord(
            kind, code,
            [&](const StoredRecord& r) {
                // Only the copying stops at a full page; the walk goes on to the end of the file,
                // since the total and the sum cover all records of the code.
                if (kept.shown.size() < recordsPerPage) kept.shown.push_back(r);
                ++kept.total;
                kept.sum += amountOf(kind, r.view());
                return true;
            },
            &error);
        if (!read) return failurePage(lang, title, error, FileCall::Read);
        all += kept.total;
    }
    // What the Add links fill in: the name and family of the first
    // personnel record.
    const KindRecords& personnel = records[0];
    // Both stay empty when no personnel record was found, and addLink then leaves them out.
    std::string name, family;
    if (!personnel.shown.empty()) {
        name = textOf(RecordKind::Persenel, personnel.shown.front().view(), "name");
        family = textOf(RecordKind::Persenel, personnel.shown.front().view(), "family");
    }
    Html body;
    if (all == 0) {
        body += "<p>" + textHtml(Text::NoRecordsOfCode, lang, {sentenceNumber(code, lang)}) + "</p>\n";
    } else {
        // The sums are shown for each kind the role may list, even when zero, as long as some
        // listed kind has a record; the tables below are written only for kinds with records.
        for (std::size_t i = 0; i < std::size(personKinds); ++i) {
            RecordKind kind = personKinds[i];
            if (kind == RecordKind::Hoghughi && mayList(request.user, kind))
                body += "<p>" +
                        textHtml(Text::PersonPay, lang,
                                 {shownNumber(records[i].sum, scriptOf(lang), Grouping::Grouped)}) +
                        "</p>\n";
            if (kind == RecordKind::Vamp && mayList(request.user, kind))
                body += "<p>" +
                        textHtml(Text::PersonLoans, lang,
                                 {shownNumber(records[i].sum, scriptOf(lang), Grouping::Grouped)}) +
                        "</p>\n";
        }
        for (std::size_t i = 0; i < std::size(personKinds); ++i)
            if (records[i].total > 0) body += kindSection(personKinds[i], records[i], code, request);
    }
    Html links;
    // In the table of rights each role that may write personnel may also list it, so a total of 0
    // here means there is no record, not that the records are hidden.
    if (personnel.total == 0 && mayWrite(request.user, RecordKind::Persenel))
        links += addLink(RecordKind::Persenel, code, name, nullptr, Text::AddPersonnel, request);
    if (mayWrite(request.user, RecordKind::Hoghughi))
        links += addLink(RecordKind::Hoghughi, code, name, nullptr, Text::AddSalary, request);
    if (mayWrite(request.user, RecordKind::Vamp))
        links += addLink(RecordKind::Vamp, code, name, &family, Text::AddLoan, request);
    // Deleting the person takes every record of the code in all three
    // kinds: only a role that may write them all is offered it.
    bool writesAll = true;
    // Of the four roles only the admin passes: a clerk may not write salaries, and payroll may not
    // write personnel. A user without a role passes as well.
    for (RecordKind kind : personKinds) writesAll = writesAll && mayWrite(request.user, kind);
    if (all > 0 && writesAll)
        links += "<a href=\"" + escapeHtml(personPath(code) + "/delete") + "\">" +
                 textHtml(Text::DeletePerson, lang) + "</a>";
    if (!links.text().empty()) body += "<p class=\"links\">" + links + "</p>\n";
    return {200, page(lang, title, "", body), "text/html; charset=utf-8", {}, {}};
}

PageResponse findPage(const PageRequest& request) {
    Language lang = request.lang;
    std::string title(words(Text::SearchPeople, lang));
    // `q` must own its text: trimmed returns a view into a temporary that is gone after this
    // statement.
    std::string q(trimmed(formValue(request.query, "q").value_or("")));
    if (q.empty()) return foundList(request, {}, false);
    std::int32_t code = 0;
    // A text that reads as a code is settled in this branch; it never falls through to the names,
    // even when no record has the code.
    if (!hasGroups(q) && parseWholeNumber(q, code) == NumberProblem::None) {
        for (RecordKind kind : personKinds) {
            if (!mayList(request.user, kind)) continue;
            bool any = false;
            FileError error;
            bool read = eachRecord(
                kind, code,
                [&](const StoredRecord&) {
                    // One record is enough to know that the person exists, so false ends the walk
                    // here.
                    any = true;
                    return false;
                },
                &error);
            if (!read) return failurePage(lang, title, error, FileCall::Read);
            if (any) return redirect(personPath(code));
        }
        // The same answer whether the code has no record at all or only records in kinds the role
        // may not list.
        return foundList(request, {}, false);
    }
    // The distinct codes in the order the files meet them, at most a page
    // of them: the walk ends at the first code past the page.
    std::string folded = foldedText(q);
    std::vector<Found> people;
    bool more = false;
    for (RecordKind kind : personKinds) {
        // Returning false from the callback ends only the walk of one file; this keeps the next
        // files from being read.
        if (more) break;
        if (!mayList(request.user, kind)) continue;
        FileError error;
        bool read = eachRecord(
            kind, std::nullopt,
            [&](const StoredRecord& r) {
                // True if either field holds the text. A kind without a family field is matched by
                // its name alone.
                bool matches = false;
                for (const RecordField& field : recordFields(kind))
                    if (field.name == "name" || field.name == "family")
                        matches =
                            matches ||
                            holdsFolded(storedText(TextField{r.bytes.data() + field.offset, field.width}),
                                        folded);
                if (!matches) return true;
                // Relies on the code being the first field of every kind.
                std::int32_t found = numberAt(r.view(), recordFields(kind)[0]);
                // Must come before the check for a full page: another record of a person already
                // listed is no new person and must not set `more`.
                for (const Found& person : people)
                    if (person.code == found) return true;
                if (people.size() == recordsPerPage) {
                    more = true;
                    return false;
                }
                // The name and family are those of the matching record, so a person matched only
                // in a loan is listed as the loan has them.
                people.push_back({found, textOf(kind, r.view(), "name"), textOf(kind, r.view(), "family")});
                return true;
            },
            &error);
        if (!read) return failurePage(lang, title, error, FileCall::Read);
    }
    // `more` matters if a page held a single person: one entry would then not mean one match.
    if (people.size() == 1 && !more) return redirect(personPath(people.front().code));
    return foundList(request, people, more);
}
