// The routes, the list of the kinds, a kind's list with its paging and its
// search, and what the pages share.

#include "web/pages.h"

#include "web/files.h"
#include "web/html.h"

#include "records/text.h"

#include <charconv>
#include <cstring>

namespace {

// A path segment that is a number from 1 (of a page or a record): plain
// ASCII digits, no sign, no blank and no leading zero, so that each page and
// each record has one address.
std::optional<std::size_t> numberIn(std::string_view segment) {
    std::size_t n = 0;
    if (segment.empty() || segment[0] == '0') return std::nullopt;
    auto [end, error] = std::from_chars(segment.data(), segment.data() + segment.size(), n);
    if (error != std::errc() || end != segment.data() + segment.size()) return std::nullopt;
    return n;
}

std::vector<std::string_view> segments(std::string_view path) {
    std::vector<std::string_view> parts;
    while (!path.empty()) {
        if (path[0] == '/') {
            path.remove_prefix(1);
            continue;
        }
        std::size_t slash = path.find('/');
        parts.push_back(path.substr(0, slash));
        path = slash == std::string_view::npos ? std::string_view{} : path.substr(slash);
    }
    return parts;
}

std::string numberText(std::int64_t value) { return std::to_string(value); }

std::int32_t numberAt(std::span<const unsigned char> record, const RecordField& field) {
    std::int32_t value;
    std::memcpy(&value, record.data() + field.offset, sizeof value);
    return value;
}

// The link to another page of a list, keeping the search.
std::string pageLink(RecordKind kind, std::size_t page, const std::string& code, const std::string& text) {
    std::string link = "/" + std::string(kindName(kind)) + "?page=" + std::to_string(page);
    if (!code.empty()) link += "&code=" + urlEncode(code);
    if (!text.empty()) link += "&q=" + urlEncode(text);
    return link;
}

std::string pagingNav(RecordKind kind, std::size_t page, std::size_t pages, const std::string& code,
                      const std::string& text) {
    std::string nav = "<nav>";
    auto link = [&](std::size_t to, std::string_view words) {
        if (to != page)
            nav += "<a href=\"" + escapeHtml(pageLink(kind, to, code, text)) + "\">" + std::string(words) +
                   "</a> ";
    };
    link(1, "first");
    if (page > 1) link(page - 1, "previous");
    if (page < pages) link(page + 1, "next");
    link(pages, "last");
    nav += "<span>page " + std::to_string(page) + " of " + std::to_string(pages) + "</span></nav>\n";
    return nav;
}

std::string searchForm(RecordKind kind, const std::string& code, const std::string& text, bool codeBad) {
    std::string form = "<form method=\"get\" action=\"/" + std::string(kindName(kind)) + "\">\n";
    form += "<p><label for=\"code\">code</label><input type=\"text\" id=\"code\" name=\"code\" value=\"" +
            escapeHtml(code) + "\"";
    if (codeBad) form += " aria-invalid=\"true\" aria-describedby=\"code-problem\"";
    form += ">";
    if (codeBad)
        form += "<span class=\"problem\" id=\"code-problem\">" + std::string(notAWholeNumber) + "</span>";
    form += "</p>\n<p><label for=\"q\">text</label><input type=\"text\" id=\"q\" name=\"q\" dir=\"auto\" "
            "value=\"" +
            escapeHtml(text) + "\"></p>\n<p><button type=\"submit\">Search</button></p>\n</form>\n";
    return form;
}

} // namespace

std::size_t pageOf(std::size_t number) { return number == 0 ? 1 : (number - 1) / recordsPerPage + 1; }
std::size_t lastPage(std::size_t count) { return count == 0 ? 1 : (count - 1) / recordsPerPage + 1; }

PageResponse plainPage(int status, std::string_view title, std::string_view text, std::string reason) {
    if (reason.empty() && status >= 400) reason = text;
    return {status,
            page(title, "", "<p>" + escapeHtml(text) + "</p>\n"),
            "text/html; charset=utf-8",
            {},
            std::move(reason)};
}

PageResponse failurePage(std::string_view title, const FileError& error, FileCall otherwise) {
    std::string text = "The server could not " + std::string(callWords(error, otherwise)) +
                       " the file: " + errorReason(error);
    return plainPage(500, title, text, failureReason(error, otherwise));
}

PageResponse redirect(std::string location) {
    PageResponse r{303, "", "text/html; charset=utf-8", {{"Location", std::move(location)}}, {}};
    return r;
}

std::string tableHead(RecordKind kind) {
    std::string head = "<thead><tr><th scope=\"col\">no.</th>";
    for (const RecordField& field : recordFields(kind))
        head += "<th scope=\"col\">" + escapeHtml(fieldWords(field)) + "</th>";
    return head + "</tr></thead>\n";
}

std::string recordRowCells(RecordKind kind, std::span<const unsigned char> record) {
    std::string cells;
    for (const RecordField& field : recordFields(kind)) {
        if (field.type == FieldType::Number)
            cells += "<td class=\"number\">" + numberText(numberAt(record, field)) + "</td>";
        else
            cells += "<td dir=\"auto\">" +
                     shownHtml(storedText(TextField{record.data() + field.offset, field.width})) + "</td>";
    }
    return cells;
}

PageResponse indexPage() {
    std::string body = "<div class=\"scroll\"><table>\n<thead><tr><th scope=\"col\">kind</th><th "
                       "scope=\"col\">records</th><th scope=\"col\">links</th></tr></thead>\n<tbody>\n";
    for (RecordKind kind : {RecordKind::Persenel, RecordKind::Hoghughi, RecordKind::Vamp}) {
        std::string name(kindName(kind));
        FileError error;
        std::optional<std::size_t> count = recordCount(kind, &error);
        body += "<tr><td><a href=\"/" + name + "\">" + std::string(kindWords(kind)) + "</a></td><td>";
        body += count ? std::to_string(*count) + " records" : unreadableText(error);
        body += "</td><td><a href=\"/" + name + "/new\">new record</a> <a href=\"/" + name +
                ".csv\">CSV</a> <a href=\"/" + name + ".json\">JSON</a></td></tr>\n";
    }
    body += "</tbody>\n</table></div>\n<p><a href=\"/people\">people</a></p>\n";
    return {200, page("personnel-web", "", body), "text/html; charset=utf-8", {}, {}};
}

PageResponse listPage(RecordKind kind, const PageRequest& request, Sessions& sessions) {
    std::string code = formValue(request.query, "code").value_or("");
    std::string text = formValue(request.query, "q").value_or("");
    std::string pageText = formValue(request.query, "page").value_or("");
    std::string words(kindWords(kind));
    std::optional<std::int32_t> wanted;
    if (!code.empty()) {
        std::int32_t value = 0;
        if (parseWholeNumber(code, value) != NumberProblem::None) {
            std::string body = searchForm(kind, code, text, true);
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
        std::vector<StoredRecord> found;
        std::optional<std::string> q;
        if (!text.empty()) q = text;
        FileError error;
        if (!findRecords(kind, wanted, q, found, &error)) return failurePage(words, error, FileCall::Read);
        total = found.size();
        if (shownPage > lastPage(total)) return plainPage(404, words, "no such page");
        std::size_t from = (shownPage - 1) * recordsPerPage;
        for (std::size_t i = from; i < found.size() && i < from + recordsPerPage; ++i)
            records.push_back(found[i]);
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
    std::string name(kindName(kind));
    std::string body =
        "<p><a href=\"/\">personnel-web</a> <a href=\"/" + name + "/new\">new record</a></p>\n";
    body += searchForm(kind, code, text, false);
    body += pagingNav(kind, shownPage, lastPage(total), code, text);
    body += "<div class=\"scroll\"><table>\n" + tableHead(kind) + "<tbody>\n";
    std::int64_t paie = 0, ezafeh = 0, padash = 0;
    for (const StoredRecord& r : records) {
        std::string n = std::to_string(r.number);
        body += "<tr><td class=\"number\">" + n + "</td>" + recordRowCells(kind, r.view());
        body += "<td><a href=\"/" + name + "/" + n + "/edit\">Change</a> <a href=\"/" + name + "/" + n +
                "/delete\">Delete</a></td></tr>\n";
        if (kind == RecordKind::Hoghughi) {
            paie += numberAt(r.view(), hoghughiFields[1]);
            ezafeh += numberAt(r.view(), hoghughiFields[2]);
            padash += numberAt(r.view(), hoghughiFields[3]);
        }
    }
    body += "</tbody>\n";
    if (kind == RecordKind::Hoghughi)
        body += "<tfoot><tr><th scope=\"row\">sum</th><td></td><td class=\"number\">" + numberText(paie) +
                "</td><td class=\"number\">" + numberText(ezafeh) + "</td><td class=\"number\">" +
                numberText(padash) + "</td><td></td><td></td></tr></tfoot>\n";
    body += "</table></div>\n";
    return {200, page(words, status, body), "text/html; charset=utf-8", {}, {}};
}

PageResponse respond(const PageRequest& request, Sessions& sessions) {
    std::vector<std::string_view> parts = segments(request.path);
    bool get = request.method == "GET";
    if (parts.empty()) return get ? indexPage() : plainPage(405, "personnel-web", "method not allowed");
    if (parts.size() == 1 && parts[0] == "people" && get) return peoplePage();
    if (parts.size() == 1) {
        std::string_view last = parts[0];
        for (bool json : {false, true}) {
            std::string_view suffix = json ? ".json" : ".csv";
            if (last.ends_with(suffix)) {
                std::optional<RecordKind> kind = kindFromName(last.substr(0, last.size() - suffix.size()));
                if (kind && get) return download(*kind, json);
            }
        }
    }
    std::optional<RecordKind> kind = kindFromName(parts[0]);
    if (!kind) return plainPage(404, "personnel-web", "no such page");
    if (parts.size() == 1)
        return get ? listPage(*kind, request, sessions)
                   : plainPage(405, "personnel-web", "method not allowed");
    if (parts.size() == 2 && parts[1] == "new") return newRecordPage(*kind, request, sessions);
    if (parts.size() == 3 && (parts[2] == "edit" || parts[2] == "delete")) {
        // A number too large for its record's offset is no record of any
        // file: it never reaches the file, on a GET or a POST.
        std::optional<std::size_t> n = numberIn(parts[1]);
        if (!n || *n > largestRecordNumber(*kind)) return plainPage(404, kindWords(*kind), "no such record");
        return parts[2] == "edit" ? editPage(*kind, *n, request, sessions)
                                  : deletePage(*kind, *n, request, sessions);
    }
    return plainPage(404, "personnel-web", "no such page");
}
