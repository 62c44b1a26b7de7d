// The first page: the kinds, each with its records' count (or why its file
// cannot be read) and the links to its list, its form and its downloads.

#include "web/index.h"

#include "web/files.h"

namespace {

// Why a file's count cannot be shown: its words are the program's own and
// keep their apostrophe as it is; the reason behind them is escaped.
Html unreadableHtml(const FileError& error) {
    constexpr std::string_view words = "can't read the file";
    std::string text = unreadableText(error);
    if (!std::string_view(text).starts_with(words)) return escapeHtml(text);
    return Literal(words) + escapeHtml(std::string_view(text).substr(words.size()));
}

} // namespace

PageResponse indexPage(const PageRequest& request) {
    Html body("<div class=\"scroll\"><table>\n<thead><tr><th scope=\"col\">kind</th><th "
              "scope=\"col\">records</th><th scope=\"col\">links</th></tr></thead>\n<tbody>\n");
    for (RecordKind kind : {RecordKind::Persenel, RecordKind::Hoghughi, RecordKind::Vamp}) {
        if (!mayList(request.user, kind)) continue;
        Html name = escapeHtml(kindName(kind));
        FileError error;
        std::optional<std::size_t> count = recordCount(kind, &error);
        body += "<tr><td><a href=\"/" + name + "\">" + escapeHtml(kindWords(kind)) + "</a></td><td>";
        body += count ? numberHtml(*count) + " records" : unreadableHtml(error);
        body += "</td><td>";
        if (mayWrite(request.user, kind)) body += "<a href=\"/" + name + "/new\">new record</a> ";
        body += "<a href=\"/" + name + ".csv\">CSV</a> <a href=\"/" + name + ".json\">JSON</a></td></tr>\n";
    }
    body += "</tbody>\n</table></div>\n";
    if (mayDo(request.user, Right::People)) body += "<p><a href=\"/people\">people</a></p>\n";
    if (mayDo(request.user, Right::Journal)) body += "<p><a href=\"/journal\">journal</a></p>\n";
    return {200, page("personnel-web", "", body), "text/html; charset=utf-8", {}, {}};
}
