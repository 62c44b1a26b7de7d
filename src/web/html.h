// HTML for the pages: the markup type, escaping, stored texts shown with
// personnel's "?" rule, and the frame every page shares. No page carries a
// script or an inline style: the look comes from one stylesheet, /style.css.
#pragma once

#include "web/numbers.h"
#include "web/texts.h"

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

// Markup that the program writes itself: a string literal, or another text
// fixed when the program is compiled. Its constructors run only at compile
// time (and read each character, so that a buffer filled at run time cannot
// pass for one), so no text read from a file or a request can become one.
class Literal {
  public:
    template <std::size_t N> consteval Literal(const char (&text)[N]) : text_(text, N - 1) { check(); }
    consteval explicit Literal(std::string_view text) : text_(text) { check(); }
    constexpr std::string_view text() const { return text_; }

  private:
    consteval void check() const {
        for (char c : text_)
            if (c == '\0') throw "markup holds a zero byte";
    }
    std::string_view text_;
};

// HTML that is safe to send: made of Literal markup, escaped texts and
// decimal numbers, and nothing else. A text becomes HTML only through
// escapeHtml (or shownHtml, which escapes too), so that a stored or sent
// text cannot reach a page unescaped by being added to its markup.
class Html {
  public:
    Html() = default;
    Html(Literal markup) : text_(markup.text()) {}

    Html& operator+=(const Html& more) {
        text_ += more.text_;
        return *this;
    }
    Html& operator+=(Literal more) {
        text_ += more.text();
        return *this;
    }
    friend Html operator+(Html a, const Html& b) {
        a += b;
        return a;
    }
    friend Html operator+(Html a, Literal b) {
        a += b;
        return a;
    }
    friend Html operator+(Literal a, const Html& b) {
        Html out(a);
        out += b;
        return out;
    }

    // The HTML's bytes, for the answer.
    const std::string& text() const& { return text_; }
    std::string text() && { return std::move(text_); }

  private:
    friend Html escapeHtml(std::string_view text);
    friend Html numberHtml(std::int64_t value);
    friend Html numberHtml(std::int64_t value, Script script, Grouping grouping);
    friend void addShownNumber(Html& html, std::int64_t value, Script script, Grouping grouping);
    friend Html textHtml(Text id, Language lang, std::initializer_list<Html> values);
    std::string text_;
};

// Escapes a text for an element's content or a quoted attribute value. A CR
// is written as a character reference, so that it survives the parser's
// line-end folding in an input's value; every other byte passes as it is.
Html escapeHtml(std::string_view text);
// A stored text as personnel shows it ("?" for each control character and
// each byte that is not part of valid UTF-8), escaped.
Html shownHtml(std::string_view stored);
// A number in decimal digits.
Html numberHtml(std::int64_t value);
// A number in the script's digits, grouped when asked (numbers.h).
Html numberHtml(std::int64_t value, Script script, Grouping grouping);
// A number as a page shows it in its text: in <bdi dir="ltr">, so that a
// right-to-left line keeps the minus before the digits; added to the end of
// `html` (a list page adds hundreds), or as HTML of its own.
void addShownNumber(Html& html, std::int64_t value, Script script, Grouping grouping);
Html shownNumber(std::int64_t value, Script script, Grouping grouping);
// A count or a number within a sentence of the page ("page 2 of 3"): as it
// is on an English page, shown in Persian digits on a Persian one.
Html sentenceNumber(std::int64_t value, Language lang);
// A text of the table (texts.h) in a language, as markup: the table's texts
// are fixed when the program is compiled and hold no markup characters.
// Its placeholders take `values`, in order.
Html textHtml(Text id, Language lang, std::initializer_list<Html> values = {});

// A whole page in a language (its lang, and right to left for Persian):
// the title (also its one h1), an optional status message (the page's one
// role="status" element), and the body.
std::string page(Language lang, std::string_view title, std::string_view status, const Html& body);

// The stylesheet.
std::string_view styleSheet();
