// The first page: the kinds, each with its records' count (or why its file
// cannot be read) and the links to its list, its form and its downloads.

#include "web/index.h"

#include "web/files.h"

namespace {

// Why a file's count cannot be shown: its words are the program's own and
// keep their apostrophe as it is; the reason behind them is escaped.
Html unreadableHtml(const FileError& error, Language lang) {
    constexpr std::string_view english = englishWords(Text::CantReadFile);
    std::string text = unreadableText(error);
    if (!std::string_view(text).starts_with(english)) return escapeHtml(text);
    return textHtml(Text::CantReadFile, lang) + escapeHtml(std::string_view(text).substr(english.size()));
}

} // namespace

PageResponse indexPage(const PageRequest& request) {
    Language lang = request.lang;
    Html body("<div class=\"scroll\"><table>\n<thead><tr><th scope=\"col\">" +
              textHtml(Text::HeadKind, lang) + "</th><th scope=\"col\">" + textHtml(Text::HeadRecords, lang) +
              "</th><th scope=\"col\">" + textHtml(Text::HeadLinks, lang) + "</th></tr></thead>\n<tbody>\n");
    for (RecordKind kind : {RecordKind::Persenel, RecordKind::Hoghughi, RecordKind::Vamp}) {
        if (!mayList(request.user, kind)) continue;
        Html name = escapeHtml(kindName(kind));
        FileError error;
        std::optional<std::size_t> count = recordCount(kind, &error);
        body += "<tr><td><a href=\"/" + name + "\">" + escapeHtml(kindWords(kind, lang)) + "</a></td><td>";
        body += count ? textHtml(Text::RecordCount, lang,
                                 {sentenceNumber(static_cast<std::int64_t>(*count), lang)})
                      : unreadableHtml(error, lang);
        body += "</td><td>";
        if (mayWrite(request.user, kind))
            body += "<a href=\"/" + name + "/new\">" + textHtml(Text::NewRecord, lang) + "</a> ";
        body += "<a href=\"/" + name + ".csv\">CSV</a> <a href=\"/" + name + ".json\">JSON</a></td></tr>\n";
    }
    body += "</tbody>\n</table></div>\n";
    if (mayDo(request.user, Right::People))
        body += "<p><a href=\"/people\">" + textHtml(Text::People, lang) + "</a></p>\n";
    if (mayDo(request.user, Right::Journal))
        body += "<p><a href=\"/journal\">" + textHtml(Text::Journal, lang) + "</a></p>\n";
    return {200, page(lang, "personnel-web", "", body), "text/html; charset=utf-8", {}, {}};
}
