// Stored texts as the record store reads, shows and searches them: the "?"
// rule for a text shown outside the console's screen, and the match that
// personnel-data find and personnel-web's search go by, Persian read as it
// is typed. (The console's
// showing of a stored text on its screen is in console_test.cpp.)

#include "records/records.h"
#include "support/folding_pairs.h"
#include "support/harness.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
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

// A run of zero-width non-joiners, 3 bytes each.
std::string nonJoiners(std::size_t count) {
    std::string run;
    for (std::size_t i = 0; i < count; ++i) run += "\u200C";
    return run;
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
    // What folds to nothing makes a long text short: it is the folded text
    // that must fit.
    {"IgnoredCharactersDoNotCountTowardsTheLength", persenel(1, "n", "karimi", "s"),
     "kar" + nonJoiners(25) + "imi", true},
    // A byte that starts no character this knows is compared as itself.
    {"BrokenBytesMatchThemselves", persenel(1, "x\xD9", "\xE2\x80y", "s"), "\xE2\x80Y", true},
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

// Each pair is found both ways, stored as one and typed as the other, by
// each form of the match alike; a space and a non-joiner keep apart.
TEST(PersianMatch, IsReadAsItIsTypedBothWays) {
    expectReadAsTyped([](const std::string& stored, const std::string& typed) {
        Bytes record = persenel(1, "n", stored, "s");
        bool held = holdsFolded(stored, foldedText(typed));
        EXPECT_EQ(recordHoldsFolded(record, persenelFields, foldedText(typed)), held);
        EXPECT_EQ(recordHoldsText(record, persenelFields, typed), held);
        return held;
    });
    // A text with neither a space nor a non-joiner finds the one with the
    // non-joiner.
    EXPECT_TRUE(holdsFolded(withNonJoiner, foldedText("نجفیآبادی")));
}

// The fold is how a search compares, never a change: letters it does not
// name keep their bytes, and a folded text is never longer than its text.
TEST(PersianMatch, OnlyTheNamedCharactersFold) {
    EXPECT_EQ(foldedText("ALI يكة ۱٢3 ـ\u200C مُ ٰٔ"), "ali یکه 123  م ");
    EXPECT_EQ(foldedText("أحمد ئ ؤ ي"), "أحمد ئ ؤ ی"); // hamza carriers keep their letters
    EXPECT_FALSE(holdsFolded("ب", foldedText("ی")));
    EXPECT_FALSE(holdsFolded("ه", foldedText("ح")));
}

// Texts drawn from letters that fold, letters that do not, ignored marks,
// ASCII in both cases and broken bytes: each holds its own fold and every
// run of its pieces, the fold of a fold is itself, and no fold is longer
// than its text.
TEST(PersianMatch, EveryTextHoldsEachRunOfItsCharacters) {
    const std::string pieces[] = {"ی", "ي", "ى",      "ک", "ك",    "ه",        "ة",    "ۀ", "۳",
                                  "٣", "3", "\u200C", "ـ", "ً",     "ْ",         "ٔ",     "ٰ",  " ",
                                  "A", "a", "Z",      "ب", "\xD9", "\xE2\x80", "\xFF", "é"};
    std::mt19937 random(20270102);
    for (int round = 0; round < 2000; ++round) {
        std::vector<std::string> chosen(random() % 12);
        std::string text;
        for (std::string& piece : chosen) text += piece = pieces[random() % std::size(pieces)];
        SCOPED_TRACE(::testing::PrintToString(text));
        std::string folded = foldedText(text);
        EXPECT_LE(folded.size(), text.size());
        EXPECT_EQ(foldedText(folded), folded);
        EXPECT_TRUE(holdsFolded(text, folded));
        std::size_t from = chosen.empty() ? 0 : random() % chosen.size();
        std::size_t to = chosen.empty() ? 0 : from + random() % (chosen.size() - from + 1);
        std::string run;
        for (std::size_t i = from; i < to; ++i) run += chosen[i];
        // No piece starts with a continuation byte, so none joins the one
        // before it: the text folds piece by piece.
        EXPECT_TRUE(holdsFolded(text, foldedText(run))) << ::testing::PrintToString(run);
    }
}
