// The delete of a person: the confirmation page and its POST.

#include "web/person_delete.h"

#include "web/files.h"

#include <array>
#include <limits>
#include <string>
#include <vector>

namespace {

// The kinds in the order they are listed and deleted, and the words the
// answer counts and names their records with.
struct KindPass {
    RecordKind kind;
    Text one, many; // "{} loan", "{} loans"
    Text name;      // "loans", in "loans record 3"
};

// An index into this array is also the index into both arrays of Passes, so the order here decides
// the order of the tables, the passes and the summary alike. The personnel record comes last: when
// an earlier pass is busy or refused, the POST returns before reaching it, and the code still has
// its name.
constexpr KindPass passes[] = {
    {RecordKind::Vamp, Text::PersonLoanOne, Text::PersonLoanMany, Text::PersonLoansKind},
    {RecordKind::Hoghughi, Text::PersonSalaryOne, Text::PersonSalaryMany, Text::PersonSalaryKind},
    {RecordKind::Persenel, Text::PersonPersonnelOne, Text::PersonPersonnelMany, Text::PersonPersonnelKind},
};
constexpr std::size_t passCount = std::size(passes);

// One kind the role may not write refuses the whole delete, so that no person is left half deleted
// for want of a right.
bool mayDeletePerson(const User& user) {
    for (const KindPass& pass : passes)
        if (!mayWrite(user, pass.kind)) return false;
    return true;
}

// The same refusal as a right the role has not, at the checks of every request.
PageResponse notTheRole(Language lang) {
    return plainPage(lang, 403, "personnel-web", Text::NotTheRole, "not the role's");
}

std::string plainNumber(std::int64_t value, Language lang) {
    return numberText(value, scriptOf(lang), Grouping::Plain);
}

std::string titleOf(std::int32_t code, Language lang) {
    return wordsWith(Text::PersonDeleteTitle, lang, {plainNumber(code, lang)});
}

// std::to_string gives ASCII digits whatever the page's language, unlike plainNumber, so code 5
// posts to /person/5/delete on either page.
std::string actionOf(std::int32_t code) { return "/person/" + std::to_string(code) + "/delete"; }

// The name goes in unescaped, which is why it must be a Literal; the value is escaped, since after
// a busy pass the fingerprints put here are the ones the request sent.
Html hidden(Literal name, std::string_view value) {
    return "<input type=\"hidden\" name=\"" + Html(name) + "\" value=\"" + escapeHtml(value) + "\">\n";
}

// The form that deletes the records of these fingerprints, and the way
// back to the person.
Html confirmForm(Language lang, std::int32_t code, const std::string& csrf,
                 const std::vector<std::string>& prints) {
    // Each fingerprint becomes its own field under the same name, and personDeleteConfirmed
    // gathers them by that name.
    Html out =
        "<form method=\"post\" action=\"" + escapeHtml(actionOf(code)) + "\">\n" + hidden("csrf", csrf);
    for (const std::string& print : prints) out += hidden("fingerprint", print);
    out +=
        "<p><button type=\"submit\">" + textHtml(Text::PersonDeleteButton, lang) + "</button></p>\n</form>\n";
    out += "<p><a href=\"" + escapeHtml("/person/" + std::to_string(code)) + "\">" +
           textHtml(Text::Cancel, lang) + "</a></p>\n";
    return out;
}

// What each kind's pass did: the records it dropped (their numbers before
// it) and the records of the code it left (their numbers after it).
struct Passes {
    // Indexed as `passes`. The entries of a pass that was not reached stay empty, so a summary
    // made midway leaves its kind out.
    std::array<std::vector<std::size_t>, passCount> deleted, kept;
};

std::string joined(const std::vector<std::string>& pieces, Text separator, Language lang) {
    std::string out;
    for (const std::string& piece : pieces)
        out += (out.empty() ? "" : std::string(words(separator, lang))) + piece;
    return out;
}

// "Deleted: 2 loans, 1 salary record." and, when some were left, "Left,
// changed meanwhile: loans record 3."; "Nothing was deleted." when none went.
std::string summaryOf(const Passes& done, Language lang) {
    // Works from what the passes reported, not from the fingerprints sent, so it can be asked for
    // after any pass.
    std::vector<std::string> counts, left;
    for (std::size_t i = 0; i < passCount; ++i) {
        const KindPass& pass = passes[i];
        // A kind that lost nothing gets no count: sizes 2, 0 and 1 give "2 loans" and the
        // personnel count, with no "0 salary records" between them.
        if (std::size_t n = done.deleted[i].size(); n > 0)
            counts.push_back(wordsWith(n == 1 ? pass.one : pass.many, lang,
                                       {plainNumber(static_cast<std::int64_t>(n), lang)}));
        if (done.kept[i].empty()) continue;
        std::vector<std::string> numbers;
        for (std::size_t number : done.kept[i])
            numbers.push_back(plainNumber(static_cast<std::int64_t>(number), lang));
        left.push_back(
            wordsWith(numbers.size() == 1 ? Text::PersonLeftOne : Text::PersonLeftMany, lang,
                      {words(pass.name, lang), joined(numbers, Text::PersonCountSeparator, lang)}));
    }
    std::string out = counts.empty() ? std::string(words(Text::PersonDeletedNothing, lang))
                                     : wordsWith(Text::PersonDeleted, lang,
                                                 {joined(counts, Text::PersonCountSeparator, lang)});
    // Independent of the counts: when each record had changed, the answer says that nothing was
    // deleted and still names what was left.
    if (!left.empty())
        out += " " + wordsWith(Text::PersonLeft, lang, {joined(left, Text::PersonKindSeparator, lang)});
    return out;
}

// Lets a busy or refused answer keep quiet about earlier passes when they deleted nothing;
// summaryOf would say "Nothing was deleted." there.
bool anyDeleted(const Passes& done) {
    for (const std::vector<std::size_t>& numbers : done.deleted)
        if (!numbers.empty()) return true;
    return false;
}

PageResponse html(Language lang, int status, const std::string& title, std::string_view message,
                  const Html& body, std::string reason = {}) {
    return {status, page(lang, title, message, body), "text/html; charset=utf-8", {}, std::move(reason)};
}

Html paragraph(std::string_view text) { return "<p>" + escapeHtml(text) + "</p>\n"; }

} // namespace

// Changes nothing itself: it reads the code's records kind by kind, shows them, and puts their
// fingerprints in the form, which thereby names exactly the records the user saw.
PageResponse personDeleteConfirmation(std::int32_t code, const PageRequest& request) {
    Language lang = request.lang;
    if (!mayDeletePerson(request.user)) return notTheRole(lang);
    std::string title = titleOf(code, lang);
    Script script = scriptOf(lang);
    Html tables;
    std::vector<std::string> prints;
    for (const KindPass& pass : passes) {
        std::vector<StoredRecord> records;
        std::size_t total = 0;
        FileError error;
        // Asks for the records without paging: one left out of the page would have no fingerprint
        // in the form either.
        if (!findRecords(pass.kind, code, std::nullopt, 0, std::numeric_limits<std::size_t>::max(), records,
                         total, &error))
            return failurePage(lang, title, error, FileCall::Read);
        if (records.empty()) continue;
        tables += "<h2>" + escapeHtml(kindWords(pass.kind, lang)) + "</h2>\n<div class=\"scroll\"><table>\n" +
                  tableHead(pass.kind, lang) + "<tbody>\n";
        for (const StoredRecord& r : records) {
            tables += "<tr>";
            addNumberCell(tables, static_cast<std::int64_t>(r.number), script, Grouping::Plain);
            tables += recordRowCells(pass.kind, r.view(), script) + "</tr>\n";
            // One entry for each record shown, so two identical records send the same fingerprint
            // twice.
            prints.push_back(fingerprint(r.view()));
        }
        tables += "</tbody>\n</table></div>\n";
    }
    // Decided only after the last kind is read, since a code may have records in one kind alone.
    if (prints.empty())
        return plainPage(lang, 404, title, wordsWith(Text::PersonNoRecords, lang, {plainNumber(code, lang)}),
                         "no records of the code");
    Html body = tables + "<p>" + textHtml(Text::PersonDeleteAsk, lang, {sentenceNumber(code, lang)}) +
                "</p>\n" + confirmForm(lang, code, request.csrf, prints);
    return html(lang, 200, title, "", body);
}

// Checks the right again, as the POST is a request of its own, then runs one deleteByCode for each
// kind. The passes are not one transaction: when a later one fails, the earlier deletions stand,
// and the answer has to say so.
PageResponse personDeleteConfirmed(std::int32_t code, const PageRequest& request) {
    Language lang = request.lang;
    if (!mayDeletePerson(request.user)) return notTheRole(lang);
    std::string title = titleOf(code, lang);
    // The confirmed records' fingerprints, in any order: each pass takes
    // those of its own kind's records (a record's bytes, and so its
    // fingerprint, can match a record of one kind only, since the kinds'
    // records differ in size).
    std::vector<std::string> prints;
    for (const auto& [name, value] : request.form)
        if (name == "fingerprint") prints.push_back(value);
    // Stops before the first pass, so a form without fingerprints touches no file.
    if (prints.empty()) return plainPage(lang, 422, title, Text::Incomplete, "form incomplete");
    Passes done;
    Signature signature{request.user.name, request.client, {}};
    std::string unjournalled;
    for (std::size_t i = 0; i < passCount; ++i) {
        FileError error;
        Write outcome =
            deleteByCode(passes[i].kind, code, prints, done.deleted[i], done.kept[i], &error, &signature);
        // Say the loans went and the salary file is busy: the page tells "Deleted: 2 loans." under
        // the busy message, and the form carries the whole list of fingerprints again, the loans'
        // included.
        if (outcome == Write::Busy) {
            // What went before stays gone; the form sends the rest again.
            Html body = anyDeleted(done) ? paragraph(summaryOf(done, lang)) : Html();
            PageResponse response = html(lang, 503, title, words(Text::Busy, lang),
                                         body + confirmForm(lang, code, request.csrf, prints),
                                         "lock: busy after " + lockWaitText() + " s");
            response.headers.emplace_back("Retry-After", "2");
            return response;
        }
        if (outcome == Write::Refused) {
            // A refusal has two sources: a failed file call, told by `error`, or the journal, told
            // by the signature. The file error wins when both are set, and a refusal with neither
            // is worded as a failed write.
            bool journal = !error.failed() && !signature.journalError.empty();
            std::string text =
                journal ? wordsWith(Text::NotSavedJournal, lang, {signature.journalError})
                        : wordsWith(Text::CouldNot, lang,
                                    {words(callText(error, FileCall::Write), lang), errorReason(error)});
            // The text above is for the user, in the page's language; this one is for the server's
            // log, in English.
            std::string reason = journal ? "journal: can't write journal.log: " + signature.journalError
                                         : failureReason(error, FileCall::Write);
            return html(lang, 500, title, anyDeleted(done) ? summaryOf(done, lang) : std::string(),
                        paragraph(text), reason);
        }
        // Reached when the pass was neither busy nor refused. A journal error does not stop the
        // later passes, and the first one is kept for the answer.
        if (unjournalled.empty()) unjournalled = signature.journalError;
    }
    std::string summary = summaryOf(done, lang);
    // The deletions are done, so the summary still heads the page; the 500 is for the missing
    // journal entry and carries its reason to the log.
    if (!unjournalled.empty())
        return html(lang, 500, title, summary,
                    paragraph(wordsWith(Text::SavedUnjournalled, lang, {unjournalled})),
                    "journal: can't write journal.log: " + unjournalled);
    // Leads to the list of people, since the person's own page may have no records left to show.
    Html next = "<p><a href=\"/people\">" + textHtml(Text::People, lang) + "</a></p>\n";
    return html(lang, 200, title, summary, next);
}
