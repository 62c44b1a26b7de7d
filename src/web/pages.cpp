// What the pages share: the plain pages, the redirect, a record's row and
// the paging of a list.

#include "web/pages.h"

#include "web/files.h"
#include "web/login.h"

#include "records/text.h"

#include <charconv>
#include <cstring>

std::optional<std::size_t> numberIn(std::string_view segment) {
    std::size_t n = 0;
    if (segment.empty() || segment[0] == '0') return std::nullopt;
    auto [end, error] = std::from_chars(segment.data(), segment.data() + segment.size(), n);
    if (error != std::errc() || end != segment.data() + segment.size()) return std::nullopt;
    return n;
}

std::size_t pageOf(std::size_t number) { return number == 0 ? 1 : (number - 1) / recordsPerPage + 1; }
std::size_t lastPage(std::size_t count) { return count == 0 ? 1 : (count - 1) / recordsPerPage + 1; }

Html pagingNav(std::string_view path, std::size_t page, std::size_t pages, std::string_view search) {
    Html nav("<nav>");
    auto link = [&](std::size_t to, Literal words) {
        if (to != page)
            nav += "<a href=\"" +
                   escapeHtml(std::string(path) + "?page=" + std::to_string(to) + std::string(search)) +
                   "\">" + words + "</a> ";
    };
    link(1, "first");
    if (page > 1) link(page - 1, "previous");
    if (page < pages) link(page + 1, "next");
    link(pages, "last");
    nav += "<span>page " + numberHtml(page) + " of " + numberHtml(pages) + "</span></nav>\n";
    return nav;
}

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

PageResponse redirect(std::string_view location) {
    PageResponse r{303, "", "text/html; charset=utf-8", {{"Location", redirectTo(location)}}, {}};
    return r;
}

void addUserBar(PageResponse& page, const PageRequest& request) {
    if (request.session.empty() || page.more || !page.contentType.starts_with("text/html")) return;
    constexpr std::string_view frame = "<main>\n";
    std::size_t at = page.body.find(frame);
    if (at == std::string::npos) return;
    Html bar = "<form method=\"post\" action=\"/logout\" class=\"user\"><p>" + escapeHtml(request.user.name);
    if (request.user.role) bar += " (" + escapeHtml(roleName(*request.user.role)) + ")";
    bar += " <input type=\"hidden\" name=\"csrf\" value=\"" + escapeHtml(request.csrf) +
           "\"><button type=\"submit\">Log out</button></p></form>\n";
    page.body.insert(at + frame.size(), bar.text());
}

std::int32_t numberAt(std::span<const unsigned char> record, const RecordField& field) {
    std::int32_t value;
    std::memcpy(&value, record.data() + field.offset, sizeof value);
    return value;
}

Html tableHead(RecordKind kind) {
    Html head("<thead><tr><th scope=\"col\">no.</th>");
    for (const RecordField& field : recordFields(kind))
        head += "<th scope=\"col\">" + escapeHtml(fieldWords(field)) + "</th>";
    return head + "</tr></thead>\n";
}

void addNumberCell(Html& row, std::int64_t value, Script script, Grouping grouping) {
    row += "<td class=\"number\">";
    addShownNumber(row, value, script, grouping);
    row += "</td>";
}

Html recordRowCells(RecordKind kind, std::span<const unsigned char> record, Script script) {
    Html cells;
    for (const RecordField& field : recordFields(kind)) {
        if (field.type == FieldType::Number)
            addNumberCell(cells, numberAt(record, field), script, groupingOf(field));
        else
            cells += "<td dir=\"auto\">" +
                     shownHtml(storedText(TextField{record.data() + field.offset, field.width})) + "</td>";
    }
    return cells;
}
