// A kind's list: a page of its records, or of the records a search finds,
// with the search form, the paging links and, for the salaries, the sums.

#include "web/list.h"

#include "web/files.h"

#include <limits>

namespace {

// Answers a request for one kind's list with a whole HTML page. The code, the text and the page
// number come from the query; a code or page number that cannot be used ends the request early.
// The page's records then come either from a search or by their position, and the form, the paging
// links and the table are built around them. The same two search values fill the form and go on
// into the paging links, so that a search survives a change of page.
Html searchForm(Language lang, RecordKind kind, const std::string& code, const std::string& text,
                bool codeBad) {
    Html form = "<form method=\"get\" action=\"/" + escapeHtml(kindName(kind)) + "\">\n";
    form += "<p><label for=\"code\">" + textHtml(Text::FieldCode, lang) +
            "</label><input type=\"text\" id=\"code\" name=\"code\" dir=\"ltr\" value=\"" + escapeHtml(code) +
            "\"";
    // aria-describedby names the id of the span written just below, so both hang on codeBad and
    // the two ids must stay the same.
    if (codeBad) form += " aria-invalid=\"true\" aria-describedby=\"code-problem\"";
    form += ">";
    if (codeBad)
        form += "<span class=\"problem\" id=\"code-problem\">" + textHtml(Text::NotAWholeNumber, lang) +
                "</span>";
    form += "</p>\n<p><label for=\"q\">" + textHtml(Text::SearchText, lang) +
            "</label><input type=\"text\" id=\"q\" name=\"q\" dir=\"auto\" value=\"" + escapeHtml(text) +
            "\"></p>\n<p><button type=\"submit\">" + textHtml(Text::Search, lang) +
            "</button></p>\n</form>\n";
    return form;
}

// What a paging link carries behind its page: the search.
std::string searchQuery(const std::string& code, const std::string& text) {
    // Each part begins with "&" because the page's own parameter stands before it: code "12" and
    // text "ali" give "&code=12&q=ali". An empty value is left out.
    std::string query;
    if (!code.empty()) query += "&code=" + urlEncode(code);
    if (!text.empty()) query += "&q=" + urlEncode(text);
    return query;
}

} // namespace

PageResponse listPage(RecordKind kind, const PageRequest& request) {
    // A missing field and an empty one count as the same, so the form sent blank gives the plain
    // list.
    std::string code = formValue(request.query, "code").value_or("");
    std::string text = formValue(request.query, "q").value_or("");
    std::string pageText = formValue(request.query, "page").value_or("");
    Language lang = request.lang;
    std::string title(kindWords(kind, lang));
    std::optional<std::int32_t> wanted;
    if (!code.empty()) {
        std::int32_t value = 0;
        // A bad code is answered before any record is read, with what was typed put back into the
        // form. The page number is not looked at in this case.
        if (parseWholeNumber(code, value) != NumberProblem::None) {
            Html body = searchForm(lang, kind, code, text, true);
            return {422,
                    page(lang, title, words(Text::NotAWholeNumber, lang), body),
                    "text/html; charset=utf-8",
                    {},
                    "fields to mend"};
        }
        wanted = value;
    }
    // This asks whether wanted holds a value, not what the value is, so code 0 is a search too.
    bool searching = wanted || !text.empty();
    std::size_t shownPage = 1;
    if (!pageText.empty()) {
        std::optional<std::size_t> n = numberIn(pageText);
        if (!n) return plainPage(lang, 404, title, Text::NoSuchPage);
        shownPage = *n;
    }
    std::vector<StoredRecord> records;
    std::size_t total = 0;
    if (searching) {
        std::optional<std::string> q;
        if (!text.empty()) q = text;
        // The matches before the page are counted and skipped, the ones
        // after it counted: only the page's are kept.
        constexpr std::size_t most = std::numeric_limits<std::size_t>::max();
        // Page 3 at 50 a page skips 100 matches. Where the product would not fit, the largest skip
        // is used instead; a wrapped product could be small and show matches from an early page
        // under a huge page number.
        std::size_t skip = shownPage - 1 > most / recordsPerPage ? most : (shownPage - 1) * recordsPerPage;
        FileError error;
        if (!findRecords(kind, wanted, q, skip, recordsPerPage, records, total, &error))
            return failurePage(lang, title, error, FileCall::Read);
        // total counts the matches on all pages, so whether the page exists is known only once the
        // search has run.
        if (shownPage > lastPage(total)) return plainPage(lang, 404, title, Text::NoSuchPage);
    } else {
        // The count and the page from one open: a page past the last reads
        // nothing, and is then no such page.
        FileError error;
        // Positions count from 1 here: page 3 at 50 a page starts at record 101.
        if (!readRecords(kind, (shownPage - 1) * recordsPerPage + 1, recordsPerPage, records, &error, &total))
            return failurePage(lang, title, error, FileCall::Read);
        if (shownPage > lastPage(total)) return plainPage(lang, 404, title, Text::NoSuchPage);
    }
    // The session's message, when one waits, takes the status's place
    // (routes.cpp).
    std::string status;
    // Only a search that finds nothing sets a message; a kind without records, listed without a
    // search, sets none.
    if (searching && total == 0) status = words(Text::NoMatchingRecords, lang);
    std::string path = "/" + std::string(kindName(kind));
    // Decides which links are shown. The actions cell below is written either way, empty for a
    // user who may not write, so that the rows keep the same number of cells.
    bool writes = mayWrite(request.user, kind);
    Html body("<p><a href=\"/\">personnel-web</a>");
    if (writes)
        body += " <a href=\"" + escapeHtml(withReturn(path + "/new", request)) + "\">" +
                textHtml(Text::NewRecord, lang) + "</a>";
    body += "</p>\n";
    body += searchForm(lang, kind, code, text, false);
    body += pagingNav(lang, path, shownPage, lastPage(total), searchQuery(code, text));
    // A narrow screen shows each row as a card, its Change and Delete first
    // (the stylesheet's "records").
    body += "<div class=\"scroll\"><table class=\"records\">\n" + tableHead(kind, lang) + "<tbody>\n";
    // Sums of the rows on this page alone, not of all the matches or the whole file. They stay 0
    // and unused for the other kinds.
    std::int64_t paie = 0, ezafeh = 0, padash = 0;
    for (const StoredRecord& r : records) {
        body += "<tr>";
        addNumberCell(body, static_cast<std::int64_t>(r.number), scriptOf(lang), Grouping::Plain);
        body += recordRowCells(kind, r.view(), scriptOf(lang), true) + "<td class=\"actions\">";
        if (writes) {
            std::string record = path + "/" + std::to_string(r.number);
            body += "<a href=\"" + escapeHtml(withReturn(record + "/edit", request)) + "\">" +
                    textHtml(Text::Change, lang) + "</a> <a href=\"" +
                    escapeHtml(withReturn(record + "/delete", request)) + "\">" +
                    textHtml(Text::Delete, lang) + "</a>";
        }
        body += "</td></tr>\n";
        if (kind == RecordKind::Hoghughi) {
            // Fields 1 to 3 are added up in the order in which the footer writes their sums; a
            // change to one needs the same change in the other.
            paie += numberAt(r.view(), hoghughiFields[1]);
            ezafeh += numberAt(r.view(), hoghughiFields[2]);
            padash += numberAt(r.view(), hoghughiFields[3]);
        }
    }
    body += "</tbody>\n";
    if (kind == RecordKind::Hoghughi) {
        // The label stands under the record number, and the blank cells hold the place of columns
        // without a sum. A column added to the rows needs a cell here too, or the sums move out
        // from under their figures.
        body += "<tfoot><tr><th scope=\"row\">" + textHtml(Text::Sum, lang) + "</th><td></td>";
        for (std::int64_t sum : {paie, ezafeh, padash})
            addNumberCell(body, sum, scriptOf(lang), Grouping::Grouped);
        body += "<td></td><td></td></tr></tfoot>\n";
    }
    body += "</table></div>\n";
    return {200, page(lang, title, status, body), "text/html; charset=utf-8", {}, {}};
}
