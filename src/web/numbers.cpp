// Numbers and text limits in either script of a page.

#include "web/numbers.h"

namespace {

// The UTF-8 bytes of the Persian digits U+06F0-U+06F9: 0xDB, then 0xB0 + d.
constexpr char persianLead = '\xDB';
constexpr unsigned char persianZero = 0xB0;
// The Arabic thousands separator, U+066C.
constexpr std::string_view persianGroupSeparator = "\xD9\xAC";

// The digit must be 0 to 9, as it is added to the base without a check: 7 becomes "7" in Latin and
// the two bytes 0xDB 0xB7 in Persian.
void appendDigit(std::string& out, unsigned digit, Script script) {
    if (script == Script::Latin) {
        out += static_cast<char>('0' + digit);
    } else {
        out += persianLead;
        out += static_cast<char>(persianZero + digit);
    }
}

// Bytes of the form 10xxxxxx continue a UTF-8 character; any other byte starts one, which is what
// both letter counts below rest on.
bool isContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

} // namespace

Grouping groupingOf(const RecordField& field) {
    return field.type == FieldType::Number && field.name != "code" ? Grouping::Grouped : Grouping::Plain;
}

void appendNumberText(std::string& out, std::int64_t value, Script script, Grouping grouping) {
    // The magnitude in unsigned arithmetic, so that the smallest value has one.
    std::uint64_t magnitude =
        value < 0 ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
    // The largest magnitude, 9223372036854775808, has 19 digits, so 20 places are enough; the sign
    // is written apart from them.
    char reversed[20];
    std::size_t count = 0;
    // The body runs once before the test, so that 0 still gives one digit.
    do {
        reversed[count++] = static_cast<char>(magnitude % 10);
        magnitude /= 10;
    } while (magnitude > 0);
    if (value < 0) out += '-';
    for (std::size_t i = count; i-- > 0;) {
        appendDigit(out, static_cast<unsigned>(reversed[i]), script);
        // Here i is the number of digits still to come: 1234567 gets a separator at i = 6 and i =
        // 3, giving 1,234,567, and none after the last digit.
        if (grouping == Grouping::Grouped && i > 0 && i % 3 == 0)
            out += script == Script::Latin ? std::string_view(",") : persianGroupSeparator;
    }
}

std::string numberText(std::int64_t value, Script script, Grouping grouping) {
    std::string out;
    appendNumberText(out, value, script, grouping);
    return out;
}

std::string fieldLimitText(std::size_t width, Language lang) {
    // The width must be at least 1, or the unsigned subtraction wraps. A width of 23 gives 22
    // bytes, hence 22 Latin or 11 Persian letters.
    auto bytes = static_cast<std::int64_t>(width - 1); // the zero byte ends the text
    return wordsWith(Text::FieldLimit, lang,
                     {numberText(bytes, scriptOf(lang), Grouping::Plain),
                      numberText(bytes / 2, scriptOf(lang), Grouping::Plain)});
}

std::size_t letterCount(std::string_view text) {
    std::size_t letters = 0;
    for (char c : text) letters += !isContinuationByte(c);
    return letters;
}

std::size_t lettersThatFit(std::string_view text, std::size_t bytes) {
    std::size_t letters = 0;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = at + 1;
        while (end < text.size() && isContinuationByte(text[end])) ++end;
        // A character counts only when all its bytes fit: of three two-byte letters, 5 bytes hold
        // 2.
        if (end > bytes) break;
        ++letters;
        at = end;
    }
    return letters;
}

std::string tooLongText(std::string_view text, std::size_t width, Language lang) {
    Script script = scriptOf(lang);
    return wordsWith(
        Text::TooLong, lang,
        {numberText(static_cast<std::int64_t>(letterCount(text)), script, Grouping::Plain),
         numberText(static_cast<std::int64_t>(lettersThatFit(text, width - 1)), script, Grouping::Plain)});
}
