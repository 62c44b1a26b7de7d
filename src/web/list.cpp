// A kind's list: a page of its records, or of the records a search finds,
// with the search form, the paging links and, for the salaries, the sums.

#include "web/list.h"

#include "web/files.h"

#include <limits>

namespace {

Html searchForm(RecordKind kind, const std::string& code, const std::string& text, bool codeBad) {
    Html form = "<form method=\"get\" action=\"/" + escapeHtml(kindName(kind)) + "\">\n";
    form += "<p><label for=\"code\">code</label><input type=\"text\" id=\"code\" name=\"code\" dir=\"ltr\" "
            "value=\"" +
            escapeHtml(code) + "\"";
    if (codeBad) form += " aria-invalid=\"true\" aria-describedby=\"code-problem\"";
    form += ">";
    if (codeBad)
        form += "<span class=\"problem\" id=\"code-problem\">" + escapeHtml(notAWholeNumber) + "</span>";
    form += "</p>\n<p><label for=\"q\">text</label><input type=\"text\" id=\"q\" name=\"q\" dir=\"auto\" "
            "value=\"" +
            escapeHtml(text) + "\"></p>\n<p><button type=\"submit\">Search</button></p>\n</form>\n";
    return form;
}

// What a paging link carries behind its page: the search.
std::string searchQuery(const std::string& code, const std::string& text) {
    std::string query;
    if (!code.empty()) query += "&code=" + urlEncode(code);
    if (!text.empty()) query += "&q=" + urlEncode(text);
    return query;
}

} // namespace

PageResponse listPage(RecordKind kind, const PageRequest& request, Sessions& sessions) {
    std::string code = formValue(request.query, "code").value_or("");
    std::string text = formValue(request.query, "q").value_or("");
    std::string pageText = formValue(request.query, "page").value_or("");
    std::string words(kindWords(kind));
    std::optional<std::int32_t> wanted;
    if (!code.empty()) {
        std::int32_t value = 0;
        if (parseWholeNumber(code, value) != NumberProblem::None) {
            Html body = searchForm(kind, code, text, true);
            return {
                422, page(words, notAWholeNumber, body), "text/html; charset=utf-8", {}, "fields to mend"};
        }
        wanted = value;
    }
    bool searching = wanted || !text.empty();
    std::size_t shownPage = 1;
    if (!pageText.empty()) {
        std::optional<std::size_t> n = numberIn(pageText);
        if (!n) return plainPage(404, words, "no such page");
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
        std::size_t skip = shownPage - 1 > most / recordsPerPage ? most : (shownPage - 1) * recordsPerPage;
        FileError error;
        if (!findRecords(kind, wanted, q, skip, recordsPerPage, records, total, &error))
            return failurePage(words, error, FileCall::Read);
        if (shownPage > lastPage(total)) return plainPage(404, words, "no such page");
    } else {
        // The count and the page from one open: a page past the last reads
        // nothing, and is then no such page.
        FileError error;
        if (!readRecords(kind, (shownPage - 1) * recordsPerPage + 1, recordsPerPage, records, &error, &total))
            return failurePage(words, error, FileCall::Read);
        if (shownPage > lastPage(total)) return plainPage(404, words, "no such page");
    }
    std::string status = sessions.takeMessage(request.session);
    if (status.empty() && searching && total == 0) status = "no matching records";
    std::string path = "/" + std::string(kindName(kind));
    Html name = escapeHtml(kindName(kind));
    bool writes = mayWrite(request.user, kind);
    Html body("<p><a href=\"/\">personnel-web</a>");
    if (writes) body += " <a href=\"/" + name + "/new\">new record</a>";
    body += "</p>\n";
    body += searchForm(kind, code, text, false);
    body += pagingNav(path, shownPage, lastPage(total), searchQuery(code, text));
    body += "<div class=\"scroll\"><table>\n" + tableHead(kind) + "<tbody>\n";
    std::int64_t paie = 0, ezafeh = 0, padash = 0;
    for (const StoredRecord& r : records) {
        Html n = numberHtml(r.number);
        body += "<tr>";
        addNumberCell(body, static_cast<std::int64_t>(r.number), Script::Latin, Grouping::Plain);
        body += recordRowCells(kind, r.view(), Script::Latin) + "<td>";
        if (writes)
            body += "<a href=\"/" + name + "/" + n + "/edit\">Change</a> <a href=\"/" + name + "/" + n +
                    "/delete\">Delete</a>";
        body += "</td></tr>\n";
        if (kind == RecordKind::Hoghughi) {
            paie += numberAt(r.view(), hoghughiFields[1]);
            ezafeh += numberAt(r.view(), hoghughiFields[2]);
            padash += numberAt(r.view(), hoghughiFields[3]);
        }
    }
    body += "</tbody>\n";
    if (kind == RecordKind::Hoghughi) {
        body += "<tfoot><tr><th scope=\"row\">sum</th><td></td>";
        for (std::int64_t sum : {paie, ezafeh, padash})
            addNumberCell(body, sum, Script::Latin, Grouping::Grouped);
        body += "<td></td><td></td></tr></tfoot>\n";
    }
    body += "</table></div>\n";
    return {200, page(words, status, body), "text/html; charset=utf-8", {}, {}};
}
