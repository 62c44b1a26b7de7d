// Numbers and text limits as a page shows them, in either script of a page:
// the digits of a number (Latin 0-9, or Persian U+06F0-U+06F9), grouped by
// three for an amount, and the words that tell how many letters a text
// field holds and why a typed text does not fit. The minus is always the
// ASCII "-": it stays before the digits in a right-to-left line because a
// shown number stands in <bdi dir="ltr"> (html.h's shownNumber).
//
// Pure functions of their arguments; what the forms take is forms.h's
// parseWholeNumber, which reads every form written here back to its value.
#pragma once

#include "records/layouts.h"
#include "web/texts.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

enum class Script : std::uint8_t { Latin, Persian };

// A page's digits: Persian on Persian pages, Latin on English ones.
constexpr Script scriptOf(Language lang) {
    return lang == Language::Persian ? Script::Persian : Script::Latin;
}

// An amount is grouped by three ("185,000,000", "۱۸۵٬۰۰۰٬۰۰۰", with U+066C);
// a code or a record's number never is.
enum class Grouping : std::uint8_t { Plain, Grouped };

// A number field's grouping: the code plain, the amounts grouped.
Grouping groupingOf(const RecordField& field);

// A number's text: an optional "-", then its digits in the script, grouped
// by three when asked; appended to `out`, or as a string of its own.
void appendNumberText(std::string& out, std::int64_t value, Script script, Grouping grouping);
std::string numberText(std::int64_t value, Script script, Grouping grouping);

// The letters a text field of this width holds, in the page's language and
// digits: "up to 22 Latin or 11 Persian letters" ("تا ۲۲ حرف لاتین یا ۱۱ حرف
// فارسی"). The text and its zero byte must fit: a Latin letter takes one
// byte, a Persian one two.
std::string fieldLimitText(std::size_t width, Language lang);

// The characters (code points) of a UTF-8 text, and how many of its leading
// ones fit in `bytes` bytes, each taking its UTF-8 length (a zero-width
// non-joiner is one of 3 bytes).
std::size_t letterCount(std::string_view text);
std::size_t lettersThatFit(std::string_view text, std::size_t bytes);

// Why a text is refused as too long for a field of this width: "too long:
// N letters, at most M fit", N the characters typed and M how many of its
// leading ones fit in the width less the zero byte; in the page's language
// and digits.
std::string tooLongText(std::string_view text, std::size_t width, Language lang);
