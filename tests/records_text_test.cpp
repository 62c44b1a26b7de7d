// Stored texts as the record store reads, shows and searches them: the "?"
// rule for a text shown outside the console's screen, and the match that
// personnel-data find and personnel-web's search go by. (The console's
// showing of a stored text on its screen is in console_test.cpp.)

#include "records/records.h"
#include "support/harness.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

using namespace harness;
using namespace std::string_literals;

// A text shown outside the screen's layout: a tab is kept as it is, where the
// screen moves to the next tab stop, and the whole text is shown, a zero
// byte as "?" where a stored text would end.
TEST(ShownText, KeepsTabsAndShowsZeroBytesAsQuestionMarks) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"plain name.dat", "plain name.dat"},
        {"a\tb\t", "a\tb\t"},
        {"a"s + '\0' + "b", "a?b"},
        {"\x1b[31mred\x1b[0m", "?[31mred?[0m"},
        {"line\nforged: message", "line?forged: message"},
        {"\xD8\xB9\xE2\x80\xAE\xC3", "\xD8\xB9??"},
    };
    for (const auto& [text, shown] : cases)
        EXPECT_EQ(shownText(text), shown) << ::testing::PrintToString(text);
}

namespace {

// A personnel record (code, then name, family and semat: 20, 25 and 23
// bytes) and a text to look for in it.
struct MatchCase {
    const char* name;
    Bytes record;
    std::string wanted;
    bool held;
};

void PrintTo(const MatchCase& c, std::ostream* os) { *os << c.name; }

// A record whose code's four bytes spell a text.
Bytes withCode(Bytes record, const char (&bytes)[5]) {
    std::memcpy(record.data(), bytes, 4);
    return record;
}

// A record whose text area at `offset` is filled with `text`, no zero byte.
Bytes withFullArea(Bytes record, std::size_t offset, const std::string& text) {
    std::memcpy(record.data() + offset, text.data(), text.size());
    return record;
}

const MatchCase matchCases[] = {
    {"AsciiLettersWithoutCase", persenel(1, "Ali", "KARIMI", "modir"), "aLI", true},
    {"ANameWithoutCase", persenel(1, "Ali", "KARIMI", "modir"), "karimi", true},
    {"TheWantedTextsCaseDoesNotMatter", persenel(1, "ali", "karimi", "modir"), "ALI", true},
    {"InTheMiddleOfAText", persenel(1, "Ali", "Karimi", "hesabdar"), "SABD", true},
    {"AnEmptyTextIsInEveryRecord", persenel(1, "", "", ""), "", true},
    // Only A-Z fold: the bytes 32 above other ASCII characters are others.
    {"BracketsAreNotBraces", persenel(1, "[a]", "f", "s"), "{A}", false},
    {"AtIsNotABacktick", persenel(1, "a@b", "f", "s"), "a`b", false},
    {"OtherBytesExactly", persenel(1, "caf\xC3\xA9", "f", "s"), "CAF\xC3\xA9", true},
    {"NonAsciiLettersKeepTheirCase", persenel(1, "caf\xC3\xA9", "f", "s"), "caf\xC3\x89", false},
    // A text ends at its zero byte: what an older text left behind it is
    // never found.
    {"NotBehindTheZeroByte", withLeftover(persenel(1, "", "f", "s"), 4, "Alexander", "Al"), "xander", false},
    {"NotAcrossTwoFields", withFullArea(persenel(1, "", "yfamily", "s"), 4, "abcdefghijklmnopqrsz"), "zy",
     false},
    {"AFullAreaIsAllText", withFullArea(persenel(1, "n", "f", ""), 49, "abcdefghijklmnopqrstEND"), "end",
     true},
    {"NotInTheCode", withCode(persenel(1, "n", "f", "s"), "allo"), "allo", false},
    {"LongerThanAnyText", persenel(1, "n", "f", "s"), std::string(100, 'n'), false},
};

class TextMatch : public ::testing::TestWithParam<MatchCase> {};

} // namespace

// The text to look for is folded once for a scan, or with each record:
// both find the same records.
TEST_P(TextMatch, ASCIILettersWithoutCaseEveryOtherByteExactlyWithinEachStoredText) {
    const MatchCase& c = GetParam();
    ASSERT_EQ(c.record.size(), sizeof(PersenelRecord));
    EXPECT_EQ(recordHoldsFolded(c.record, persenelFields, foldedText(c.wanted)), c.held);
    EXPECT_EQ(recordHoldsText(c.record, persenelFields, c.wanted), c.held);
}

INSTANTIATE_TEST_SUITE_P(Cases, TextMatch, ::testing::ValuesIn(matchCases),
                         [](const auto& p) { return std::string(p.param.name); });
