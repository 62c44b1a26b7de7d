// Numbers and text limits as personnel-web's pages show them, in Latin and
// Persian script: digits, groups of three and the minus, each form read back
// by the forms to its value; the letters a field's label promises and the
// letters an over-long text is refused with.

#include "web/forms.h"
#include "web/html.h"
#include "web/numbers.h"

#include "records/layouts.h"

#include <gtest/gtest.h>

namespace {

struct NumberForms {
    std::int64_t value;
    std::string latinPlain, latinGrouped, persianPlain, persianGrouped;
};

const NumberForms numberForms[] = {
    {0, "0", "0", "۰", "۰"},
    {7, "7", "7", "۷", "۷"},
    {-7, "-7", "-7", "-۷", "-۷"},
    {999, "999", "999", "۹۹۹", "۹۹۹"},
    {1000, "1000", "1,000", "۱۰۰۰", "۱٬۰۰۰"},
    {-1000, "-1000", "-1,000", "-۱۰۰۰", "-۱٬۰۰۰"},
    {185000000, "185000000", "185,000,000", "۱۸۵۰۰۰۰۰۰", "۱۸۵٬۰۰۰٬۰۰۰"},
    {2147483647, "2147483647", "2,147,483,647", "۲۱۴۷۴۸۳۶۴۷", "۲٬۱۴۷٬۴۸۳٬۶۴۷"},
    {-2147483648, "-2147483648", "-2,147,483,648", "-۲۱۴۷۴۸۳۶۴۸", "-۲٬۱۴۷٬۴۸۳٬۶۴۸"},
};

// Each number in both scripts, plain and grouped, and each of those read
// back by the forms as the same value.
TEST(NumberText, DigitsGroupsAndTheMinusInBothScriptsReadBackAsTheSameValue) {
    for (const NumberForms& n : numberForms) {
        const std::pair<Script, Grouping> kinds[] = {{Script::Latin, Grouping::Plain},
                                                     {Script::Latin, Grouping::Grouped},
                                                     {Script::Persian, Grouping::Plain},
                                                     {Script::Persian, Grouping::Grouped}};
        const std::string* expected[] = {&n.latinPlain, &n.latinGrouped, &n.persianPlain, &n.persianGrouped};
        for (std::size_t k = 0; k < 4; ++k) {
            auto [script, grouping] = kinds[k];
            std::string text = numberText(n.value, script, grouping);
            EXPECT_EQ(text, *expected[k]) << n.value << " form " << k;
            std::int32_t read = 0;
            EXPECT_EQ(parseWholeNumber(text, read), NumberProblem::None) << text;
            EXPECT_EQ(read, n.value) << text;
        }
    }
}

// Sums run past 32 bits: the largest and smallest 64-bit values are grouped
// whole, with their signs.
TEST(NumberText, SumsPast32BitsAreGroupedWhole) {
    EXPECT_EQ(numberText(4000000005, Script::Latin, Grouping::Grouped), "4,000,000,005");
    EXPECT_EQ(numberText(INT64_MAX, Script::Latin, Grouping::Grouped), "9,223,372,036,854,775,807");
    EXPECT_EQ(numberText(INT64_MIN, Script::Latin, Grouping::Grouped), "-9,223,372,036,854,775,808");
    EXPECT_EQ(numberText(-4000000005, Script::Persian, Grouping::Grouped), "-۴٬۰۰۰٬۰۰۰٬۰۰۵");
}

// A shown number stands left to right in its own isolate; a code is plain
// and an amount grouped, by the field.
TEST(NumberText, AShownNumberIsLeftToRightAndOnlyAmountsAreGrouped) {
    EXPECT_EQ(shownNumber(-1000, Script::Persian, Grouping::Grouped).text(), "<bdi dir=\"ltr\">-۱٬۰۰۰</bdi>");
    EXPECT_EQ(shownNumber(185000000, Script::Latin, Grouping::Plain).text(),
              "<bdi dir=\"ltr\">185000000</bdi>");
    EXPECT_EQ(groupingOf(hoghughiFields[0]), Grouping::Plain) << "code";
    for (const RecordField& amount : {hoghughiFields[1], hoghughiFields[2], hoghughiFields[3], vampFields[3]})
        EXPECT_EQ(groupingOf(amount), Grouping::Grouped) << amount.name;
}

struct FieldLimit {
    RecordField field;
    std::string latin, persian;
};

// Every text field of the three kinds, with the letters its label promises.
TEST(FieldLimitText, TellsTheLatinAndPersianLettersEachTextFieldHolds) {
    const FieldLimit limits[] = {
        {persenelFields[1], "up to 19 Latin or 9 Persian letters", "تا ۱۹ حرف لاتین یا ۹ حرف فارسی"},
        {persenelFields[2], "up to 24 Latin or 12 Persian letters", "تا ۲۴ حرف لاتین یا ۱۲ حرف فارسی"},
        {persenelFields[3], "up to 22 Latin or 11 Persian letters", "تا ۲۲ حرف لاتین یا ۱۱ حرف فارسی"},
        {hoghughiFields[4], "up to 19 Latin or 9 Persian letters", "تا ۱۹ حرف لاتین یا ۹ حرف فارسی"},
        {vampFields[1], "up to 19 Latin or 9 Persian letters", "تا ۱۹ حرف لاتین یا ۹ حرف فارسی"},
        {vampFields[2], "up to 27 Latin or 13 Persian letters", "تا ۲۷ حرف لاتین یا ۱۳ حرف فارسی"},
    };
    for (const FieldLimit& l : limits) {
        ASSERT_EQ(l.field.type, FieldType::Text) << l.field.name;
        EXPECT_EQ(fieldLimitText(l.field.width, Language::English), l.latin) << l.field.name;
        EXPECT_EQ(fieldLimitText(l.field.width, Language::Persian), l.persian) << l.field.name;
    }
}

const std::string zwnj = "\u200C"; // the zero-width non-joiner: one letter of 3 bytes

struct TooLong {
    const char* name;
    std::string text;
    std::size_t width;
    std::string latin, persian;
};

// N is the letters typed, M how many of the leading ones fit in the width
// less the zero byte, each by its own bytes.
TEST(TooLongText, CountsTheLettersTypedAndTheLeadingOnesThatFit) {
    const std::string ein = "ع"; // U+0639, 2 bytes
    std::string persian10;
    for (int i = 0; i < 10; ++i) persian10 += ein;
    const TooLong cases[] = {
        {"Latin", std::string(20, 'x'), 20, "too long: 20 letters, at most 19 fit",
         "بیش از حد بلند: ۲۰ حرف؛ حداکثر ۱۹ حرف جا می‌شود"},
        {"Persian", persian10, 20, "too long: 10 letters, at most 9 fit",
         "بیش از حد بلند: ۱۰ حرف؛ حداکثر ۹ حرف جا می‌شود"},
        // 8 letters then a ZWNJ: 16 + 3 bytes fill 19; one letter more does not fit.
        {"JoinerFits", persian10.substr(0, 16) + zwnj + ein, 20, "too long: 10 letters, at most 9 fit",
         "بیش از حد بلند: ۱۰ حرف؛ حداکثر ۹ حرف جا می‌شود"},
        // 9 letters are 18 bytes: the ZWNJ behind them would end at byte 21.
        {"JoinerDoesNotFit", persian10.substr(0, 18) + zwnj, 20, "too long: 10 letters, at most 9 fit",
         "بیش از حد بلند: ۱۰ حرف؛ حداکثر ۹ حرف جا می‌شود"},
        // Latin letters then Persian: 17 + 2 = 19 bytes, the rest is past them.
        {"Mixed", std::string(17, 'a') + ein + ein, 20, "too long: 19 letters, at most 18 fit",
         "بیش از حد بلند: ۱۹ حرف؛ حداکثر ۱۸ حرف جا می‌شود"},
        {"FourByteCharacters", "\xF0\x9F\x98\x80\xF0\x9F\x98\x80", 8, "too long: 2 letters, at most 1 fit",
         "بیش از حد بلند: ۲ حرف؛ حداکثر ۱ حرف جا می‌شود"},
    };
    for (const TooLong& c : cases) {
        ASSERT_GE(c.text.size(), c.width) << c.name;
        EXPECT_EQ(tooLongText(c.text, c.width, Language::English), c.latin) << c.name;
        EXPECT_EQ(tooLongText(c.text, c.width, Language::Persian), c.persian) << c.name;
    }
    EXPECT_EQ(letterCount("a" + zwnj + ein), 3u);
    EXPECT_EQ(lettersThatFit("a" + zwnj + ein, 3), 1u) << "the ZWNJ takes 3 bytes";
    EXPECT_EQ(lettersThatFit("a" + zwnj + ein, 4), 2u);
}

} // namespace
