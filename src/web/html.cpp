// Escaping, the "?" rule for stored texts, the page frame and the stylesheet.

#include "web/html.h"

#include "records/text.h"

// Builds the markup that pages are made of and the frame around it. Text known only at run time
// goes in through escapeHtml, as the title and status given to page do. Numbers and the texts of
// the table are written straight into an Html's private buffer, which html.h opens to these
// functions as friends. A caller joins such pieces into a body, and page wraps it and hands out
// the finished bytes as a plain string. The functions keep no state between calls.
Html escapeHtml(std::string_view text) {
    Html html;
    std::string& out = html.text_;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        // Each input character is looked at once, so the ampersand of a reference just written is
        // not escaped again. Text that is already escaped would be: "&lt;" comes out as
        // "&amp;lt;".
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        case '\r': out += "&#13;"; break;
        default: out += c;
        }
    }
    return html;
}

// The "?" rule must see the raw bytes: escaped first, a CR would already be "&#13;" and no longer
// count as a control character.
Html shownHtml(std::string_view stored) { return escapeHtml(shownText(stored)); }

Html numberHtml(std::int64_t value) {
    Html html;
    // Digits and a minus sign hold no markup characters, so they need no escaping.
    html.text_ = std::to_string(value);
    return html;
}

Html numberHtml(std::int64_t value, Script script, Grouping grouping) {
    Html html;
    appendNumberText(html.text_, value, script, grouping);
    return html;
}

void addShownNumber(Html& html, std::int64_t value, Script script, Grouping grouping) {
    html.text_ += "<bdi dir=\"ltr\">";
    appendNumberText(html.text_, value, script, grouping);
    html.text_ += "</bdi>";
}

Html shownNumber(std::int64_t value, Script script, Grouping grouping) {
    Html html;
    addShownNumber(html, value, script, grouping);
    return html;
}

Html sentenceNumber(std::int64_t value, Language lang) {
    return lang == Language::Persian ? shownNumber(value, Script::Persian, Grouping::Plain)
                                     : numberHtml(value);
}

// Copies the text up to each "{}", puts the next value there and goes on behind it: "page {} of
// {}" with 2 and 3 gives "page 2 of 3". Values go in as they are, being Html already, and are not
// searched for placeholders themselves.
Html textHtml(Text id, Language lang, std::initializer_list<Html> values) {
    std::string_view text = words(id, lang);
    Html html;
    const Html* value = values.begin();
    for (std::size_t at; (at = text.find("{}")) != std::string_view::npos;) {
        html.text_ += text.substr(0, at);
        // With too few values the placeholder simply vanishes; values left over are ignored.
        if (value != values.end()) html.text_ += (value++)->text_;
        text.remove_prefix(at + 2);
    }
    html.text_ += text;
    return html;
}

std::string page(Language lang, std::string_view title, std::string_view status, const Html& body) {
    // Both branches are spelled as Literal because bare strings of different lengths would decay
    // to pointers, which Literal does not accept.
    Html out(lang == Language::Persian ? Literal("<!DOCTYPE html>\n<html lang=\"fa\" dir=\"rtl\">\n")
                                       : Literal("<!DOCTYPE html>\n<html lang=\"en\">\n"));
    out += "<head>\n<meta charset=\"utf-8\">\n"
           "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>";
    out += escapeHtml(title);
    out += "</title>\n<link rel=\"stylesheet\" href=\"/style.css\">\n</head>\n<body>\n<main>\n<h1>";
    out += escapeHtml(title);
    out += "</h1>\n";
    if (!status.empty()) {
        out += "<p role=\"status\">";
        out += escapeHtml(status);
        out += "</p>\n";
    }
    out += body;
    out += "</main>\n</body>\n</html>\n";
    // The move picks the overload of text() that gives the string away instead of copying the
    // whole page.
    return std::move(out).text();
}

// The view points at a string literal, so it stays valid for the whole run. In the right-to-left
// rule for td.number, the cell's own direction becomes ltr, where "end" would mean right; "left"
// is named outright to keep numbers at the end side of the page's line.
std::string_view styleSheet() {
    return "html { -webkit-text-size-adjust: 100%; }\n"
           "body { margin: 0; font-family: sans-serif; line-height: 1.4; }\n"
           "main { box-sizing: border-box; max-width: 70rem; margin: 0 auto; padding: 0.5rem 1rem; }\n"
           "h1 { font-size: 1.4rem; overflow-wrap: anywhere; }\n"
           ".scroll { overflow-x: auto; max-width: 100%; }\n"
           "table { border-collapse: collapse; }\n"
           "th, td { border: 1px solid #999; padding: 0.2rem 0.5rem; text-align: start; vertical-align: top; "
           "}\n"
           "td.number { text-align: end; font-variant-numeric: tabular-nums; }\n"
           // A number reads left to right in a right-to-left page too: its
           // minus sign stays in front of it.
           "[dir=\"rtl\"] td.number { direction: ltr; text-align: left; }\n"
           "form p { margin: 0.4rem 0; }\n"
           "label { display: block; }\n"
           "input { box-sizing: border-box; width: 100%; max-width: 30rem; font-size: 1rem; padding: 0.3rem; "
           "}\n"
           "input[aria-invalid=\"true\"] { border: 2px solid #b00; }\n"
           ".problem { color: #b00; margin: 0.1rem 0; }\n"
           "button { font-size: 1rem; padding: 0.3rem 1rem; }\n"
           "[role=\"status\"] { font-weight: bold; }\n"
           "table.fields th, table.fields td { padding: 0.1rem 0.3rem; }\n"
           "tr.changed mark { background: #fe6; color: inherit; font-weight: bold; }\n"
           "nav a, nav span { margin-inline-end: 0.8rem; }\n"
           ":focus { outline: 2px solid #05a; }\n"
           ".language { margin: 0.4rem 0; }\n"
           // On a narrow screen a list's rows are cards: each row's cells
           // wrap within the screen, its Change and Delete first; the column
           // heads stay for screen readers only.
           "@media (max-width: 40rem) {\n"
           "  table.records, table.records tbody, table.records tfoot { display: block; }\n"
           "  table.records thead { position: absolute; width: 1px; height: 1px; overflow: hidden; "
           "clip-path: inset(50%); }\n"
           "  table.records tr { display: flex; flex-wrap: wrap; border: 1px solid #999; margin: 0 0 0.5rem; "
           "}\n"
           "  table.records td, table.records th { border: none; overflow-wrap: anywhere; }\n"
           "  table.records td.actions { order: -1; flex-basis: 100%; }\n"
           "}\n";
}
