// Stored texts: how every program reads a record's text field, shows it
// safely, and searches it.
//
//   storedText     a field's text: its bytes up to the first zero byte, the
//                  whole area when it holds none; the bytes behind the zero
//                  are never read
//   the "?" rule   a stored text as it may be shown: control characters (C0
//                  but the tab, DEL, U+0080 to U+009F and the bidirectional
//                  controls) and every byte that is not part of a valid UTF-8
//                  character show as one "?" each, so that a damaged file can
//                  neither drive a terminal nor turn the text around
//   the match      a search for a text finds a stored text that holds it,
//                  both read as a person types them: ASCII letters without
//                  case; the Arabic yeh and alef maksura as the Persian yeh,
//                  the Arabic kaf as keheh, teh marbuta and heh with yeh
//                  above as heh; the digits of the Persian and Arabic-Indic
//                  scripts as ASCII digits; the zero-width non-joiner,
//                  tatweel and the vowel marks (U+064B to U+0652, U+0654,
//                  U+0670) not at all. A space is not a non-joiner, and
//                  every other byte is compared exactly. The stored bytes
//                  are never changed.
//
// The console's screen output, personnel-data's exports, messages and
// checks and personnel-web's pages all go by these rules, so that a text is
// read, shown and found alike wherever it appears.
//
// Calling sequence: none; pure functions of their arguments. Sharing and
// threads: no state, called from any thread at once. Errors: none; a text
// that breaks the rules is shown by them, never refused. States: none.
#pragma once

#include "records/layouts.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

// A fixed-width text field of a record: the text runs up to its first zero
// byte and never past the width.
struct TextField {
    const unsigned char* data;
    std::size_t width;
};

// The stored text of a field: its bytes up to the first zero byte, the whole
// area when it holds none. Every reader of a stored text goes by this rule;
// the bytes behind the zero are never read.
inline std::string_view storedText(TextField field) {
    const void* zero = std::memchr(field.data, 0, field.width);
    std::size_t length =
        zero ? static_cast<std::size_t>(static_cast<const unsigned char*>(zero) - field.data) : field.width;
    return {reinterpret_cast<const char*>(field.data), length};
}

// ---- the "?" rule ------------------------------------------------------------------

// Whether showing a stored text (its bytes up to the first zero byte, or the
// whole area) puts at least one "?" on the screen in place of what it holds.
[[nodiscard]] bool showsQuestionMark(std::span<const unsigned char> text);

// Why a text would show "?" by the rule, all of the text taken (a zero byte
// in it is a control character): bytes that are not part of a valid UTF-8
// character, control characters (C0 but the tab, DEL, U+0080 to U+009F and
// the bidirectional controls), or both.
struct QuestionMarks {
    bool wrongBytes = false;
    bool controls = false;
};
[[nodiscard]] QuestionMarks questionMarksOf(std::string_view text);

// The length in bytes of the character a text starts with when its first
// bytes form a valid UTF-8 character, as the rule reads them (shortest form,
// no surrogate, at most U+10FFFF), control characters included; 0 when the
// first byte is not part of one, which the rule shows as "?" for being no
// character at all. The text is not empty.
[[nodiscard]] std::size_t validCharacterLength(std::span<const unsigned char> text);

// A text as the rule shows it, for a line that is written outside the
// console's screen (a message on standard error, a page): each character
// that shows as "?" is one "?", a tab stays a tab, and every other byte is
// kept. All of the text is shown; a zero byte in it is a "?".
[[nodiscard]] std::string shownText(std::string_view text);

// The rule character by character, for the console's screen output, which
// moves its cursor per character shown.
namespace text_detail {

inline bool isPrintableAscii(unsigned char c) { return c >= 0x20 && c < 0x7F; }
inline bool isContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The number of bytes of a UTF-8 character with this first byte; 1 for a
// byte that starts none.
inline std::size_t utf8Length(unsigned char lead) {
    if (lead >= 0xC2 && lead <= 0xDF) return 2;
    if (lead >= 0xE0 && lead <= 0xEF) return 3;
    if (lead >= 0xF0 && lead <= 0xF4) return 4;
    return 1;
}

// Length of the run of printable ASCII characters at the start of `data`, at
// most `limit`: they show as themselves.
inline std::size_t plainRun(const unsigned char* data, std::size_t limit) {
    std::size_t n = 0;
    while (n < limit && isPrintableAscii(data[n])) ++n;
    return n;
}

// How a character of a stored text is shown, and how many bytes it has.
enum class Shown : std::uint8_t { AsStored, AsTab, AsQuestionMark };
struct StoredCharacter {
    std::size_t length;
    Shown shown;
    bool wrongByte = false; // a "?" for a byte that is not part of a valid UTF-8 character
};

// The character at the start of a text that is not empty.
StoredCharacter nextStoredCharacter(const unsigned char* data, std::size_t size);

} // namespace text_detail

// ---- the match -----------------------------------------------------------------------

// The text to look for as the match compares it, folded by the rule above:
// folded once for a whole scan. Never longer than the text.
[[nodiscard]] std::string foldedText(std::string_view text);

// Whether `text` holds `folded` (a text foldedText gave) once it is folded
// itself. A text of ASCII alone is compared as it stands, its letters
// without case; any other is folded on the stack. An empty text to look for
// is held by every text.
[[nodiscard]] bool holdsFolded(std::string_view text, std::string_view folded);

// Whether one of the record's text fields, each up to its zero byte, holds
// `folded`; the number fields and the bytes behind a text's zero byte never
// match.
[[nodiscard]] bool recordHoldsFolded(std::span<const unsigned char> record,
                                     std::span<const RecordField> fields, std::string_view folded);

// The same for a text not yet folded, for a caller that matches one record
// at a time: it is folded on the stack, never on the heap.
[[nodiscard]] bool recordHoldsText(std::span<const unsigned char> record, std::span<const RecordField> fields,
                                   std::string_view text);
