// What the pages share: the plain pages, the redirect, a record's row and
// the paging of a list.

#include "web/pages.h"

#include "web/files.h"
#include "web/login.h"

#include "records/text.h"

#include <charconv>
#include <cstring>

// Takes a whole segment of decimal digits from 1 up. An empty text, a leading zero ("0", "007"), a
// sign, trailing characters ("12a") and a value too large for size_t all give nothing, so each
// number has just one accepted spelling.
std::optional<std::size_t> numberIn(std::string_view segment) {
    std::size_t n = 0;
    if (segment.empty() || segment[0] == '0') return std::nullopt;
    auto [end, error] = std::from_chars(segment.data(), segment.data() + segment.size(), n);
    if (error != std::errc() || end != segment.data() + segment.size()) return std::nullopt;
    return n;
}

// Record numbers count from 1, so record recordsPerPage is the last of page 1 and the next one
// opens page 2. Zero is answered apart, because 0 - 1 would wrap to a huge unsigned number.
std::size_t pageOf(std::size_t number) { return number == 0 ? 1 : (number - 1) / recordsPerPage + 1; }
// An empty list still has one page, so a page number always has a valid range of 1 to lastPage.
std::size_t lastPage(std::size_t count) { return count == 0 ? 1 : (count - 1) / recordsPerPage + 1; }

// The search is appended to the address as it stands, after the page number: it must be empty or
// bring its own "&" and be URL-encoded already. Only the HTML escaping is done here.
Html pagingNav(Language lang, std::string_view path, std::size_t page, std::size_t pages,
               std::string_view search) {
    Html nav("<nav>");
    auto link = [&](std::size_t to, Text words) {
        // The current page gets no link to itself: on page 1 of 3 only Next and Last appear, and a
        // list of one page shows just the "page of" text.
        if (to != page)
            nav += "<a href=\"" +
                   escapeHtml(std::string(path) + "?page=" + std::to_string(to) + std::string(search)) +
                   "\">" + textHtml(words, lang) + "</a> ";
    };
    link(1, Text::First);
    // The test also keeps page - 1 from reaching 0, which is no page.
    if (page > 1) link(page - 1, Text::Previous);
    if (page < pages) link(page + 1, Text::Next);
    link(pages, Text::Last);
    nav += "<span>" +
           textHtml(Text::PageOf, lang,
                    {sentenceNumber(static_cast<std::int64_t>(page), lang),
                     sentenceNumber(static_cast<std::int64_t>(pages), lang)}) +
           "</span></nav>\n";
    return nav;
}

PageResponse plainPage(Language lang, int status, std::string_view title, Text text, std::string reason) {
    // An error without a reason of its own takes the page's text in English, whatever language the
    // page is in; below 400 the reason stays empty.
    if (reason.empty() && status >= 400) reason = englishWords(text);
    return plainPage(lang, status, title, words(text, lang), std::move(reason));
}

// The text is escaped here, so callers pass it as plain text and not as HTML.
PageResponse plainPage(Language lang, int status, std::string_view title, std::string_view text,
                       std::string reason) {
    return {status,
            page(lang, title, "", "<p>" + escapeHtml(text) + "</p>\n"),
            "text/html; charset=utf-8",
            {},
            std::move(reason)};
}

// The user reads the failed call and its cause in the page's language, while the answer's reason
// is built separately by failureReason from the same error.
PageResponse failurePage(Language lang, std::string_view title, const FileError& error, FileCall otherwise) {
    std::string text =
        wordsWith(Text::CouldNot, lang, {words(callText(error, otherwise), lang), errorReason(error)});
    return plainPage(lang, 500, title, text, failureReason(error, otherwise));
}

// With 303 the browser fetches the new address by GET even after a POST, so reloading the page
// reached doesn't send the form again.
PageResponse redirect(std::string_view location) {
    PageResponse r{303, "", "text/html; charset=utf-8", {{"Location", redirectTo(location)}}, {}};
    return r;
}

std::string withReturn(std::string_view link, const PageRequest& request) {
    // A link that already has a query is continued with "&": "/a?x=1" becomes "/a?x=1&return=...",
    // while "/a" becomes "/a?return=...".
    char joint = link.find('?') == std::string_view::npos ? '?' : '&';
    return std::string(link) + joint + "return=" + urlEncode(request.back);
}

// Redirects, error pages and answers to a POST don't qualify, nor does a request without a
// session.
bool showsMessage(const PageRequest& request, const PageResponse& page) {
    return request.method == "GET" && !request.session.empty() && page.status == 200 && !page.more &&
           page.contentType.starts_with("text/html");
}

void addMessage(PageResponse& page, std::string_view message) {
    if (message.empty()) return;
    // The status stands right under the title (html.h's page).
    constexpr std::string_view heading = "</h1>\n", status = "<p role=\"status\">", end = "</p>\n";
    // The first heading is the place looked for; a page without one is left as it is.
    std::size_t at = page.body.find(heading);
    if (at == std::string::npos) return;
    at += heading.size();
    Html shown = "<p role=\"status\">" + escapeHtml(message) + "</p>\n";
    // A status already there is replaced up to and including its closing line, so the page doesn't
    // show two. The length is measured to that closing line, which the existing status must
    // therefore have.
    if (page.body.compare(at, status.size(), status) == 0)
        page.body.replace(at, page.body.find(end, at) + end.size() - at, shown.text());
    else
        page.body.insert(at, shown.text());
}

// The role is optional and is left out with its brackets when there is none; the logout button and
// its CSRF token are written in either case. Pages outside a session stay unchanged.
void addUserBar(PageResponse& page, const PageRequest& request) {
    if (request.session.empty() || page.more || !page.contentType.starts_with("text/html")) return;
    constexpr std::string_view frame = "<main>\n";
    std::size_t at = page.body.find(frame);
    if (at == std::string::npos) return;
    Html bar = "<form method=\"post\" action=\"/logout\" class=\"user\"><p>" + escapeHtml(request.user.name);
    if (request.user.role) bar += " (" + escapeHtml(roleWords(*request.user.role, request.lang)) + ")";
    bar += " <input type=\"hidden\" name=\"csrf\" value=\"" + escapeHtml(request.csrf) +
           "\"><button type=\"submit\">" + textHtml(Text::LogOut, request.lang) + "</button></p></form>\n";
    // This and addLanguageLink both insert right after the opening of main, so whichever is called
    // later stands higher on the page.
    page.body.insert(at + frame.size(), bar.text());
    // The search of people, at the end of the page, so that the page's own
    // form comes first.
    constexpr std::string_view end = "</main>\n";
    // Searched only after the bar is in: the insertion moves everything behind it, and a position
    // found earlier would be off by the bar's length.
    std::size_t last = page.body.rfind(end);
    if (last == std::string::npos) return;
    Html find = "<form method=\"get\" action=\"/find\" class=\"find\" role=\"search\"><p><label "
                "for=\"find-q\">" +
                textHtml(Text::SearchPeople, request.lang) +
                "</label><input type=\"text\" id=\"find-q\" name=\"q\" dir=\"auto\"> <button "
                "type=\"submit\">" +
                textHtml(Text::Search, request.lang) + "</button></p></form>\n";
    page.body.insert(last, find.text());
}

void addLanguageLink(PageResponse& page, Language lang, std::string_view back) {
    if (page.more || !page.contentType.starts_with("text/html")) return;
    constexpr std::string_view frame = "<main>\n";
    std::size_t at = page.body.find(frame);
    if (at == std::string::npos) return;
    Language other = lang == Language::Persian ? Language::English : Language::Persian;
    // The return address is URL-encoded first, so that its own "?" and "&" stay inside the one
    // parameter, and the whole link is then escaped for the attribute.
    Html link =
        "<p class=\"language\"><a href=\"" +
        escapeHtml("/language?set=" + std::string(languageTag(other)) + "&return=" + urlEncode(back)) +
        "\" lang=\"" + escapeHtml(languageTag(other)) + "\" hreflang=\"" + escapeHtml(languageTag(other)) +
        "\">" + escapeHtml(otherLanguageName(lang)) + "</a></p>\n";
    page.body.insert(at + frame.size(), link.text());
}

PageResponse languageChange(const PageRequest& request) {
    PageResponse answer = redirect(formValue(request.query, "return").value_or("/"));
    std::string set = formValue(request.query, "set").value_or("");
    // Only these two values get into the Set-Cookie header; any other text sets no cookie and the
    // answer is just the redirect. The cookie lasts 365 days (31536000 seconds).
    if (set == "fa" || set == "en") {
        std::string cookie = "personnel-web-lang=" + set + "; Path=/; Max-Age=31536000; SameSite=Strict";
        if (request.tls) cookie += "; Secure";
        answer.headers.insert(answer.headers.begin(), {"Set-Cookie", std::move(cookie)});
    }
    return answer;
}

std::string_view roleWords(Role role, Language lang) {
    // Indexed by the role's numeric value, so the order here must match that of Role, and a role
    // added there needs its entry here.
    constexpr Text roles[] = {Text::RoleViewer, Text::RoleClerk, Text::RolePayroll, Text::RoleAdmin};
    return words(roles[static_cast<std::size_t>(role)], lang);
}

std::int32_t numberAt(std::span<const unsigned char> record, const RecordField& field) {
    std::int32_t value;
    // Copied by bytes because a field may lie at an offset not aligned for an int32. The record
    // must hold four bytes from that offset, in the machine's own byte order.
    std::memcpy(&value, record.data() + field.offset, sizeof value);
    return value;
}

// The first column is the row number, which recordRowCells doesn't write: whoever builds a row
// adds that cell first. The other columns follow recordFields in both functions, which keeps heads
// and cells in step.
Html tableHead(RecordKind kind, Language lang) {
    Html head("<thead><tr><th scope=\"col\">" + textHtml(Text::RowNumber, lang) + "</th>");
    for (const RecordField& field : recordFields(kind))
        head += "<th scope=\"col\">" + escapeHtml(fieldWords(field, lang)) + "</th>";
    return head + "</tr></thead>\n";
}

void addNumberCell(Html& row, std::int64_t value, Script script, Grouping grouping) {
    row += "<td class=\"number\">";
    addShownNumber(row, value, script, grouping);
    row += "</td>";
}

std::string personPath(std::int32_t code) { return "/person/" + std::to_string(code); }

// The address keeps Latin digits through personPath, even when the shown code is in Persian ones.
void addCodeCell(Html& row, std::int32_t code, Script script) {
    row += "<td class=\"number\"><a href=\"" + escapeHtml(personPath(code)) + "\">";
    addShownNumber(row, code, script, Grouping::Plain);
    row += "</a></td>";
}

Html recordRowCells(RecordKind kind, std::span<const unsigned char> record, Script script, bool codeLinks) {
    Html cells;
    for (const RecordField& field : recordFields(kind)) {
        // Tested before the number type, or a code that is a number would become an ordinary cell
        // without its link.
        if (codeLinks && field.name == "code")
            addCodeCell(cells, numberAt(record, field), script);
        else if (field.type == FieldType::Number)
            addNumberCell(cells, numberAt(record, field), script, groupingOf(field));
        else
            cells += "<td dir=\"auto\">" +
                     shownHtml(storedText(TextField{record.data() + field.offset, field.width})) + "</td>";
    }
    return cells;
}
