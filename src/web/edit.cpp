// The pages that change records: data entry, change and delete, each a form
// that a POST to the same address answers.

#include "web/edit.h"

#include "web/files.h"
#include "web/login.h"

#include "records/text.h"

#include <optional>
#include <vector>

namespace {

// Whether a POST holds each field its form has exactly once: the record's
// fields (`fields`) and the fingerprint (`print`). A field left out would be
// stored empty, and of one sent twice only the first would count; either
// way the form is not the one the page showed, and nothing is written.
// The page to return to and "Save anyway" may be left out, and are there
// at most once. Names the form does not have are passed over.
bool complete(RecordKind kind, const FormFields& form, bool fields, bool print) {
    if (print && formCount(form, "fingerprint") != 1) return false;
    for (std::string_view name : {"return", "anyway"})
        if (formCount(form, name) > 1) return false;
    if (!fields) return true;
    for (const RecordField& field : recordFields(kind))
        if (formCount(form, field.name) != 1) return false;
    return true;
}

// Record `number` of the kind's file, as a form shows it; none when the
// file holds no such record or cannot be read.
std::optional<StoredRecord> recordAt(RecordKind kind, std::size_t number) {
    std::vector<StoredRecord> found;
    if (!readRecords(kind, number, 1, found) || found.empty()) return std::nullopt;
    return found.front();
}

Html hidden(Literal name, std::string_view value) {
    return "<input type=\"hidden\" name=\"" + Html(name) + "\" value=\"" + escapeHtml(value) + "\">\n";
}

// The page a form leads back to after its write (pages.h): the `return` of
// the form page's query, or of the form as it was sent, kept in the form
// as a hidden field; nothing when there is none.
Html returnField(const FormFields& fields) {
    std::optional<std::string> back = formValue(fields, "return");
    return back ? hidden("return", *back) : Html();
}

// Where a done write leads: the form's `return` when it has one (a path on
// this server, else "/"), else `otherwise`, the list page the record is on.
PageResponse afterWrite(const PageRequest& request, const std::string& otherwise) {
    return redirect(formValue(request.form, "return").value_or(otherwise));
}

// A delete's return to a page of its kind's list that the delete took past
// the last page (its last record went) leads to the last page instead.
std::string withinList(std::string back, RecordKind kind, std::size_t pages) {
    std::string list = "/" + std::string(kindName(kind)) + "?";
    if (!back.starts_with(list)) return back;
    for (std::size_t at = list.size(); at <= back.size();) {
        std::size_t end = std::min(back.find('&', at), back.size());
        std::string_view part(back.data() + at, end - at);
        if (part.starts_with("page=")) {
            std::optional<std::size_t> page = numberIn(part.substr(5));
            if (page && *page > pages) back.replace(at + 5, part.size() - 5, std::to_string(pages));
            break;
        }
        at = end + 1;
    }
    return back;
}

// The values a form shows for a record: numbers in the script's digits,
// ungrouped (the form reads either back), texts as personnel shows them.
std::vector<std::string> shownValues(RecordKind kind, std::span<const unsigned char> record, Script script) {
    std::vector<std::string> values;
    for (const RecordField& field : recordFields(kind)) {
        if (field.type == FieldType::Number) {
            std::int32_t value;
            std::memcpy(&value, record.data() + field.offset, sizeof value);
            values.push_back(numberText(value, script, Grouping::Plain));
        } else {
            values.push_back(shownText(storedText(TextField{record.data() + field.offset, field.width})));
        }
    }
    return values;
}

// The inputs of a record form, in file order, with each field's message and
// what was typed, when there is one. A text's label tells how many letters
// fit; a number's input is left to right, so that its minus stays first.
Html recordInputs(Language lang, RecordKind kind, const std::vector<std::string>& values,
                  const std::vector<FieldAnswer>* answers, const std::vector<std::string>* typed) {
    Html out;
    std::span<const RecordField> fields = recordFields(kind);
    for (std::size_t i = 0; i < fields.size(); ++i) {
        const RecordField& field = fields[i];
        Html id = escapeHtml(field.name);
        std::string label(fieldWords(field, lang));
        if (field.type == FieldType::Text) label += " (" + fieldLimitText(field.width, lang) + ")";
        std::string problem = answers ? (*answers)[i].problem : std::string();
        out += "<p><label for=\"" + id + "\">" + escapeHtml(label) + "</label><input type=\"text\" id=\"" +
               id + "\" name=\"" + id + "\"";
        out += field.type == FieldType::Text ? Html(" dir=\"auto\"") : Html(" dir=\"ltr\"");
        out += " value=\"" + escapeHtml(values[i]) + "\"";
        if (!problem.empty()) out += " aria-invalid=\"true\" aria-describedby=\"" + id + "-problem\"";
        out += ">";
        if (!problem.empty())
            out += "<span class=\"problem\" id=\"" + id + "-problem\">" + escapeHtml(problem) + "</span>";
        if (typed)
            out += "<span class=\"typed\">" + textHtml(Text::YouTyped, lang, {escapeHtml((*typed)[i])}) +
                   "</span>";
        out += "</p>\n";
    }
    return out;
}

// A record form and its Save button, and after warnings its "Save anyway"
// too, which sends anyway=1. Save comes first, so that the Enter key in a
// field saves only what warns of nothing.
Html recordForm(Language lang, std::string_view action, const std::string& csrf, const Html& inputs,
                const Html& extra, bool offerAnyway = false) {
    Html form = "<form method=\"post\" action=\"" + escapeHtml(action) + "\">\n" + hidden("csrf", csrf) +
                extra + inputs + "<p><button type=\"submit\">" + textHtml(Text::Save, lang) + "</button>";
    if (offerAnyway)
        form += " <button type=\"submit\" name=\"anyway\" value=\"1\">" + textHtml(Text::SaveAnyway, lang) +
                "</button>";
    return form + "</p>\n</form>\n";
}

// A check of a record's code, before it is written, against a data file:
// it warns when a record there has the code (`whenFound`), or when none
// has. Its text takes the code and, when `named`, the name and family of
// the first such record in file order.
struct CodeCheck {
    RecordKind written;
    RecordKind lookedIn;
    bool whenFound;
    Text warning;
    bool named;
};

constexpr CodeCheck codeChecks[] = {
    {RecordKind::Persenel, RecordKind::Persenel, true, Text::CodeBelongsTo, true},
    {RecordKind::Hoghughi, RecordKind::Persenel, false, Text::NoPersonHasCode, false},
    {RecordKind::Vamp, RecordKind::Persenel, false, Text::NoPersonHasCode, false},
    {RecordKind::Hoghughi, RecordKind::Hoghughi, true, Text::CodeHasSalary, false},
};

// A stored text field of a record, by its name, with the "?" rule.
Html storedHtml(RecordKind kind, std::span<const unsigned char> record, std::string_view name) {
    for (const RecordField& field : recordFields(kind))
        if (field.name == name)
            return shownHtml(storedText(TextField{record.data() + field.offset, field.width}));
    return {};
}

// What a record about to be written warns of: its code against the data
// files, in the table's order, then a negative amount (one warning however
// many are). `self` is the number of the record being changed, which the
// checks leave out; 0 for a new record. The files are read without locks:
// a record written between this check and the write is not warned of. A
// file that cannot be read warns of nothing, and the write tells its own
// failure.
std::vector<Html> warningsFor(RecordKind kind, std::span<const unsigned char> record, std::size_t self,
                              Language lang) {
    std::vector<Html> warnings;
    std::int32_t code = numberAt(record, recordFields(kind)[0]);
    for (const CodeCheck& check : codeChecks) {
        if (check.written != kind) continue;
        // Two at most: one of them may be the record being changed.
        std::vector<StoredRecord> found;
        std::size_t total = 0;
        if (!findRecords(check.lookedIn, code, std::nullopt, 0, 2, found, total)) continue;
        std::erase_if(found,
                      [&](const StoredRecord& r) { return check.lookedIn == kind && r.number == self; });
        if (found.empty() == check.whenFound) continue;
        Html shownCode = sentenceNumber(code, lang);
        if (check.named)
            warnings.push_back(textHtml(check.warning, lang,
                                        {shownCode, storedHtml(check.lookedIn, found.front().view(), "name"),
                                         storedHtml(check.lookedIn, found.front().view(), "family")}));
        else
            warnings.push_back(textHtml(check.warning, lang, {shownCode}));
    }
    for (const RecordField& field : recordFields(kind)) {
        if (groupingOf(field) == Grouping::Grouped && numberAt(record, field) < 0) {
            warnings.push_back(textHtml(Text::AmountNegative, lang));
            break;
        }
    }
    return warnings;
}

// Whether the form was sent with "Save anyway", which skips the warnings.
bool sentAnyway(const FormFields& form) { return formValue(form, "anyway") == "1"; }

std::string badStatus(const std::vector<FieldAnswer>& answers, Language lang) {
    std::size_t bad = 0;
    for (const FieldAnswer& a : answers) bad += !a.problem.empty();
    return wordsWith(Text::FieldsToMend, lang,
                     {numberText(static_cast<std::int64_t>(bad), scriptOf(lang), Grouping::Plain)});
}

// Gives back the text as it was sent, not as it was understood, so that a refused form keeps the
// user's own typing to correct.
std::vector<std::string> sentValues(const std::vector<FieldAnswer>& answers) {
    std::vector<std::string> values;
    for (const FieldAnswer& a : answers) values.push_back(a.sent);
    return values;
}

// The values of a record form as they came, in file order.
std::vector<std::string> typedValues(RecordKind kind, const FormFields& form) {
    std::vector<std::string> typed;
    for (const RecordField& field : recordFields(kind))
        typed.push_back(formValue(form, field.name).value_or(""));
    return typed;
}

std::string listLink(RecordKind kind) { return "/" + std::string(kindName(kind)); }

// "CHANGE: KIND, record N", "DELETE: ...".
std::string titleOf(Text action, RecordKind kind, std::size_t number, Language lang) {
    return wordsWith(action, lang,
                     {kindWords(kind, lang),
                      numberText(static_cast<std::int64_t>(number), scriptOf(lang), Grouping::Plain)});
}

std::string entryTitle(RecordKind kind, Language lang) {
    return wordsWith(Text::InputDataTitle, lang, {kindWords(kind, lang)});
}

PageResponse html(Language lang, int status, const std::string& title, std::string_view message,
                  const Html& body, std::string reason = {}) {
    return {status, page(lang, title, message, body), "text/html; charset=utf-8", {}, std::move(reason)};
}

// The warnings of a record form, each an alert above the form, which keeps
// what was sent and offers "Save anyway". Nothing was written.
PageResponse warningPage(Language lang, const std::string& title, const std::vector<Html>& warnings,
                         const Html& form) {
    Html body;
    for (const Html& warning : warnings) body += "<p role=\"alert\">" + warning + "</p>\n";
    body += form;
    return html(lang, 422, title, words(Text::LookAtWarnings, lang), body, "warnings");
}

// A write that found the records busy: the page's form again, as it was
// sent, so that the clerk loses nothing and can send it again.
PageResponse busyPage(Language lang, const std::string& title, const Html& form) {
    PageResponse response =
        html(lang, 503, title, words(Text::Busy, lang), form, "lock: busy after " + lockWaitText() + " s");
    response.headers.emplace_back("Retry-After", "2");
    return response;
}

// A write that was refused: the store says why, or else the journal could
// not be had (and nothing was written).
PageResponse refusedPage(Language lang, const std::string& title, const Signature& signature,
                         const FileError& error) {
    if (error.failed() || signature.journalError.empty())
        return failurePage(lang, title, error, FileCall::Write);
    return html(lang, 500, title, wordsWith(Text::NotSavedJournal, lang, {signature.journalError}), {},
                "journal: can't write journal.log: " + signature.journalError);
}

// A write that was made and whose journal line was not: the clerk is told,
// as the log is, so that the administrator can look into it.
std::optional<PageResponse> unjournalled(Language lang, const std::string& title, const Signature& signature,
                                         const Html& next) {
    if (signature.journalError.empty()) return std::nullopt;
    return html(lang, 500, title, wordsWith(Text::SavedUnjournalled, lang, {signature.journalError}), next,
                "journal: can't write journal.log: " + signature.journalError);
}

// Who asks for a write, for the journal.
Signature signatureOf(const PageRequest& request) { return {request.user.name, request.client, {}}; }

// The confirmation of a delete, for the record with this fingerprint; its
// Cancel leads back where the form returns to (`from`'s return), else to
// the list page the record is on.
Html deleteForm(Language lang, RecordKind kind, std::size_t number, std::string_view action,
                const std::string& csrf, std::string_view print, const FormFields& from) {
    std::string cancel = listLink(kind) + "?page=" + std::to_string(pageOf(number));
    if (std::optional<std::string> back = formValue(from, "return"))
        cancel = pathOnThisServer(*back) ? *back : "/";
    return "<form method=\"post\" action=\"" + escapeHtml(action) + "\">\n" + hidden("csrf", csrf) +
           hidden("fingerprint", print) + returnField(from) + "<p><button type=\"submit\">" +
           textHtml(Text::Delete, lang) + "</button></p>\n</form>\n" + "<p><a href=\"" + escapeHtml(cancel) +
           "\">" + textHtml(Text::Cancel, lang) + "</a></p>\n";
}

// The link back to a kind's list, where a change or a delete found its
// record gone.
Html listLinkHtml(RecordKind kind, Language lang) {
    return "<p><a href=\"" + escapeHtml(listLink(kind)) + "\">" + escapeHtml(kindWords(kind, lang)) +
           "</a></p>\n";
}

// The values a new record's form starts with: the query's values of the
// kind's own fields (a person's page fills in the code and the name), a
// number that reads as one shown in the page's digits, and every other
// value as it came.
std::vector<std::string> startingValues(RecordKind kind, const FormFields& query, Script script) {
    std::vector<std::string> values;
    for (const RecordField& field : recordFields(kind)) {
        std::string value = formValue(query, field.name).value_or("");
        std::int32_t number = 0;
        if (field.type == FieldType::Number && parseWholeNumber(value, number) == NumberProblem::None)
            value = numberText(number, script, Grouping::Plain);
        values.push_back(std::move(value));
    }
    return values;
}

} // namespace

PageResponse newRecordForm(RecordKind kind, const PageRequest& request) {
    Language lang = request.lang;
    std::string title = entryTitle(kind, lang);
    Html inputs =
        recordInputs(lang, kind, startingValues(kind, request.query, scriptOf(lang)), nullptr, nullptr);
    return html(lang, 200, title, "",
                recordForm(lang, listLink(kind) + "/new", request.csrf, inputs, returnField(request.query)));
}

PageResponse saveNewRecord(RecordKind kind, const PageRequest& request, Sessions& sessions) {
    Language lang = request.lang;
    std::string title = entryTitle(kind, lang);
    std::string action = listLink(kind) + "/new";
    if (!complete(kind, request.form, true, false))
        return plainPage(lang, 422, title, Text::Incomplete, "form incomplete");
    // A new record is built on a zeroed buffer.
    std::array<unsigned char, largestRecord> buffer{};
    std::span<unsigned char> record{buffer.data(), kindStore(kind).recordSize};
    RecordAnswers answers = readRecordForm(kind, request.form, record, nullptr, lang);
    Html back = returnField(request.form);
    if (!answers.good) {
        Html inputs = recordInputs(lang, kind, sentValues(answers.fields), &answers.fields, nullptr);
        return html(lang, 422, title, badStatus(answers.fields, lang),
                    recordForm(lang, action, request.csrf, inputs, back), "fields to mend");
    }
    if (!sentAnyway(request.form)) {
        std::vector<Html> warnings = warningsFor(kind, record, 0, lang);
        if (!warnings.empty()) {
            Html inputs = recordInputs(lang, kind, sentValues(answers.fields), nullptr, nullptr);
            return warningPage(lang, title, warnings,
                               recordForm(lang, action, request.csrf, inputs, back, true));
        }
    }
    FileError error;
    Signature signature = signatureOf(request);
    switch (appendRecord(kind, record, &error, &signature)) {
    case Write::Done: break;
    case Write::Busy: {
        Html inputs = recordInputs(lang, kind, sentValues(answers.fields), nullptr, nullptr);
        return busyPage(lang, title, recordForm(lang, action, request.csrf, inputs, back));
    }
    case Write::Changed:
    case Write::Gone:
    case Write::Refused: return refusedPage(lang, title, signature, error);
    }
    if (auto told = unjournalled(lang, title, signature, listLinkHtml(kind, lang))) return *told;
    sessions.setMessage(request.session, std::string(words(Text::Saved, lang)));
    std::size_t count = recordCount(kind).value_or(1);
    return afterWrite(request, listLink(kind) + "?page=" + std::to_string(lastPage(count)));
}

PageResponse changeForm(RecordKind kind, std::size_t number, const PageRequest& request) {
    Language lang = request.lang;
    std::string title = titleOf(Text::ChangeTitle, kind, number, lang);
    std::string action = listLink(kind) + "/" + std::to_string(number) + "/edit";
    std::optional<StoredRecord> record = recordAt(kind, number);
    if (!record) return plainPage(lang, 404, title, Text::NoSuchRecord);
    const StoredRecord& r = *record;
    Html inputs = recordInputs(lang, kind, shownValues(kind, r.view(), scriptOf(lang)), nullptr, nullptr);
    return html(lang, 200, title, "",
                recordForm(lang, action, request.csrf, inputs,
                           hidden("fingerprint", fingerprint(r.view())) + returnField(request.query)));
}

PageResponse saveChange(RecordKind kind, std::size_t number, const PageRequest& request, Sessions& sessions) {
    Language lang = request.lang;
    std::string title = titleOf(Text::ChangeTitle, kind, number, lang);
    std::string action = listLink(kind) + "/" + std::to_string(number) + "/edit";
    if (!complete(kind, request.form, true, true))
        return plainPage(lang, 422, title, Text::Incomplete, "form incomplete");
    std::string sentPrint = formValue(request.form, "fingerprint").value_or("");
    // The hidden fields of the form shown again: the fingerprint as it
    // came, and the page to return to.
    Html kept = hidden("fingerprint", sentPrint) + returnField(request.form);
    // The warnings look at the form's values, read into a copy of the
    // record as it is now, before the change reads it under its lock. A
    // field to mend, and a record changed meanwhile or gone, are told by the
    // change below, before any warning: a warning is only of a write that
    // would be made.
    std::optional<StoredRecord> now;
    if (!sentAnyway(request.form)) now = recordAt(kind, number);
    if (now && fingerprint(now->view()) == sentPrint) {
        std::vector<std::string> shown = shownValues(kind, now->view(), scriptOf(lang));
        std::span<unsigned char> values{now->bytes.data(), now->size};
        RecordAnswers read = readRecordForm(kind, request.form, values, &shown, lang);
        std::vector<Html> warnings;
        if (read.good) warnings = warningsFor(kind, values, number, lang);
        if (!warnings.empty()) {
            Html inputs = recordInputs(lang, kind, sentValues(read.fields), nullptr, nullptr);
            return warningPage(lang, title, warnings,
                               recordForm(lang, action, request.csrf, inputs, kept, true));
        }
    }
    RecordAnswers answers;
    auto apply = [&](std::span<unsigned char> record) {
        std::vector<std::string> shown = shownValues(kind, record, scriptOf(lang));
        answers = readRecordForm(kind, request.form, record, &shown, lang);
        return answers.good ? Applied::Good : Applied::Bad;
    };
    StoredRecord current;
    bool formBad = false;
    FileError error;
    Signature signature = signatureOf(request);
    Write outcome = changeRecord(kind, number, sentPrint, apply, current, formBad, &error, &signature);
    if (formBad) {
        // Shown again as sent, with the fingerprint as it came.
        Html inputs = recordInputs(lang, kind, sentValues(answers.fields), &answers.fields, nullptr);
        return html(lang, 422, title, badStatus(answers.fields, lang),
                    recordForm(lang, action, request.csrf, inputs, kept), "fields to mend");
    }
    switch (outcome) {
    case Write::Done:
        if (auto told = unjournalled(lang, title, signature, listLinkHtml(kind, lang))) return *told;
        sessions.setMessage(request.session, std::string(words(Text::Saved, lang)));
        return afterWrite(request, listLink(kind) + "?page=" + std::to_string(pageOf(number)));
    case Write::Changed: {
        std::vector<std::string> typed = typedValues(kind, request.form);
        Html inputs =
            recordInputs(lang, kind, shownValues(kind, current.view(), scriptOf(lang)), nullptr, &typed);
        return html(
            lang, 409, title, words(Text::ChangedHereItIs, lang),
            recordForm(lang, action, request.csrf, inputs,
                       hidden("fingerprint", fingerprint(current.view())) + returnField(request.form)),
            "changed meanwhile");
    }
    case Write::Gone:
        return html(lang, 409, title, words(Text::ChangedGone, lang), listLinkHtml(kind, lang), "gone");
    case Write::Busy: {
        // Shown again as sent, with the fingerprint as it came.
        Html inputs = recordInputs(lang, kind, typedValues(kind, request.form), nullptr, nullptr);
        return busyPage(lang, title, recordForm(lang, action, request.csrf, inputs, kept));
    }
    case Write::Refused: break;
    }
    return refusedPage(lang, title, signature, error);
}

PageResponse deleteConfirmation(RecordKind kind, std::size_t number, const PageRequest& request) {
    Language lang = request.lang;
    std::string title = titleOf(Text::DeleteTitle, kind, number, lang);
    std::string action = listLink(kind) + "/" + std::to_string(number) + "/delete";
    std::optional<StoredRecord> record = recordAt(kind, number);
    if (!record) return plainPage(lang, 404, title, Text::NoSuchRecord);
    const StoredRecord& r = *record;
    Html body = "<div class=\"scroll\"><table>\n" + tableHead(kind, lang) +
                "<tbody><tr><td class=\"number\">" +
                shownNumber(static_cast<std::int64_t>(number), scriptOf(lang), Grouping::Plain) + "</td>" +
                recordRowCells(kind, r.view(), scriptOf(lang)) + "</tr></tbody>\n</table></div>\n<p>" +
                textHtml(Text::DeleteThisRecord, lang) + "</p>\n";
    body += deleteForm(lang, kind, number, action, request.csrf, fingerprint(r.view()), request.query);
    return html(lang, 200, title, "", body);
}

PageResponse deleteConfirmed(RecordKind kind, std::size_t number, const PageRequest& request,
                             Sessions& sessions) {
    Language lang = request.lang;
    std::string title = titleOf(Text::DeleteTitle, kind, number, lang);
    std::string action = listLink(kind) + "/" + std::to_string(number) + "/delete";
    if (!complete(kind, request.form, false, true))
        return plainPage(lang, 422, title, Text::Incomplete, "form incomplete");
    std::string sentPrint = formValue(request.form, "fingerprint").value_or("");
    FileError error;
    Signature signature = signatureOf(request);
    switch (deleteRecord(kind, number, sentPrint, &error, &signature)) {
    case Write::Done: {
        if (auto told = unjournalled(lang, title, signature, listLinkHtml(kind, lang))) return *told;
        sessions.setMessage(request.session, std::string(words(Text::DeletedOne, lang)));
        std::size_t pages = lastPage(recordCount(kind).value_or(0));
        if (std::optional<std::string> back = formValue(request.form, "return"))
            return redirect(withinList(*back, kind, pages));
        return afterWrite(request,
                          listLink(kind) + "?page=" + std::to_string(std::min(pageOf(number), pages)));
    }
    case Write::Changed:
    case Write::Gone:
        return html(lang, 409, title, words(Text::ChangedMeanwhile, lang), listLinkHtml(kind, lang),
                    "changed meanwhile");
    case Write::Busy:
        return busyPage(lang, title,
                        deleteForm(lang, kind, number, action, request.csrf, sentPrint, request.form));
    case Write::Refused: break;
    }
    return refusedPage(lang, title, signature, error);
}
