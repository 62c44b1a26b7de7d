// What personnel-web reads from a request itself: whole numbers in three
// scripts of digits with their group separators, the checks of a text, and
// form bodies; and the numbers as the server reads them from a search and
// a form.

#include "support/harness.h"
#include "support/web_run.h"

#include "web/forms.h"

#include <gtest/gtest.h>

namespace {

// Number rows run through parseWholeNumber one test at a time, while direct calls check
// textProblem, parseForm and readRecordForm on hand-made bytes. The last test starts a server on a
// temporary directory and sends the same kinds of number through a search and a form, then
// compares the data file byte for byte. The checks on refused input look both at the answer given
// and at what must stay untouched: the output number, the record or the file.
struct NumberCase {
    const char* name;
    std::string text;
    NumberProblem problem;
    // Compared only when problem is None; the 0 in a refused row is a filler.
    std::int32_t value;
};

// GoogleTest finds this overload by argument lookup and prints the row's name in a failure
// message.
void PrintTo(const NumberCase& c, std::ostream* os) { *os << c.name; }

// U+06F1 U+06F2 U+06F3 (Persian 1 2 3), U+0661 U+0662 U+0663 (Arabic-Indic).
const std::string fa1 = "\xDB\xB1", fa2 = "\xDB\xB2", fa3 = "\xDB\xB3", fa0 = "\xDB\xB0";
const std::string ar1 = "\xD9\xA1", ar2 = "\xD9\xA2", ar3 = "\xD9\xA3";
const std::string fa9 = "\xDB\xB9", ar9 = "\xD9\xA9"; // the last digit of each script
// The Arabic separator takes two bytes (U+066C) and the thin space three (U+2009), so a separator
// cannot be recognised by a single byte.
const std::string arabicComma = "\xD9\xAC", thinSpace = "\xE2\x80\x89";

// The rows build on the strings above, which must stay defined earlier in this file, since globals
// are initialised in order of definition. Together they fix the grammar: one to three digits
// first, then groups of exactly three, with one script of digits and one kind of separator
// throughout. The separator need not belong to the digits' script. Form is judged apart from size:
// 9,999,999,999 is well grouped and so OutOfRange, while 1,23 is NotAWholeNumber.
const NumberCase numberCases[] = {
    {"Plain", "42", NumberProblem::None, 42},
    {"Negative", "-42", NumberProblem::None, -42},
    {"Zero", "0", NumberProblem::None, 0},
    {"LeadingZeros", "007", NumberProblem::None, 7},
    {"Largest", "2147483647", NumberProblem::None, 2147483647},
    {"Smallest", "-2147483648", NumberProblem::None, INT32_MIN},
    {"PersianDigits", fa1 + fa2 + fa3, NumberProblem::None, 123},
    {"ArabicIndicDigits", "-" + ar1 + ar2 + ar3, NumberProblem::None, -123},
    {"PersianNine", fa9, NumberProblem::None, 9},
    {"ArabicIndicNine", ar9, NumberProblem::None, 9},
    {"GroupsWithCommas", "1,234,567", NumberProblem::None, 1234567},
    {"GroupsWithArabicComma", fa1 + arabicComma + fa2 + fa3 + fa0, NumberProblem::None, 1230},
    {"GroupsWithThinSpace", "12" + thinSpace + "345", NumberProblem::None, 12345},
    {"NegativePersianWithArabicComma", "-۱٬۰۰۰", NumberProblem::None, -1000},
    {"LargestPersianWithArabicComma", "۲٬۱۴۷٬۴۸۳٬۶۴۷", NumberProblem::None, 2147483647},
    {"ArabicIndicWithArabicComma", "١٬٢٣٤", NumberProblem::None, 1234},
    {"LatinWithArabicComma", "185٬000٬000", NumberProblem::None, 185000000},
    {"PersianWithComma", "۱,۰۰۰", NumberProblem::None, 1000},
    {"Empty", "", NumberProblem::NotAWholeNumber, 0},
    {"SignAlone", "-", NumberProblem::NotAWholeNumber, 0},
    {"Plus", "+1", NumberProblem::NotAWholeNumber, 0},
    {"Blank", " 1", NumberProblem::NotAWholeNumber, 0},
    {"TrailingBlank", "1 ", NumberProblem::NotAWholeNumber, 0},
    {"Letter", "1O5", NumberProblem::NotAWholeNumber, 0},
    {"MixedScripts", "1" + fa2, NumberProblem::NotAWholeNumber, 0},
    {"GroupOfTwo", "1,23", NumberProblem::NotAWholeNumber, 0},
    {"MiddleGroupOfTwo", "1,23,456", NumberProblem::NotAWholeNumber, 0},
    {"GroupOfFour", "1,2345", NumberProblem::NotAWholeNumber, 0},
    {"FourBeforeTheFirstGroup", "1234,567", NumberProblem::NotAWholeNumber, 0},
    {"MixedSeparators", "1,234" + thinSpace + "567", NumberProblem::NotAWholeNumber, 0},
    {"SeparatorFirst", ",123", NumberProblem::NotAWholeNumber, 0},
    {"SeparatorLast", "123,", NumberProblem::NotAWholeNumber, 0},
    {"Decimal", "1.5", NumberProblem::NotAWholeNumber, 0},
    {"PastTheRange", "2147483648", NumberProblem::OutOfRange, 0},
    {"BelowTheRange", "-2147483649", NumberProblem::OutOfRange, 0},
    {"ManyDigits", std::string(200, '9'), NumberProblem::OutOfRange, 0},
    {"GroupedPastTheRange", "9,999,999,999", NumberProblem::OutOfRange, 0},
    {"PersianGroupedPastTheRange", "۲٬۱۴۷٬۴۸۳٬۶۴۸", NumberProblem::OutOfRange, 0},
    {"PersianGroupOfTwo", "۱٬۰۰", NumberProblem::NotAWholeNumber, 0},
    {"ArabicCommaThenComma", "1٬000,000", NumberProblem::NotAWholeNumber, 0},
};

class WholeNumber : public ::testing::TestWithParam<NumberCase> {};

TEST_P(WholeNumber, IsReadOrRefusedWithItsReason) {
    const NumberCase& c = GetParam();
    // No row expects -99, so a value still at -99 shows that a refusal left the output alone.
    std::int32_t value = -99;
    EXPECT_EQ(parseWholeNumber(c.text, value), c.problem);
    EXPECT_EQ(value, c.problem == NumberProblem::None ? c.value : -99) << "a refused number set the value";
}

// The row's name becomes part of the test's name, so it must be unique and hold only letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(Cases, WholeNumber, ::testing::ValuesIn(numberCases),
                         [](const auto& p) { return std::string(p.param.name); });

// The second argument counts bytes including the closing zero: with 20, 19 one-byte letters pass
// and 20 are refused.
TEST(TextCheck, NamesTheLimitInLettersAndAControlCharacterButLetsATabThrough) {
    EXPECT_EQ(textProblem("Ali", 20), "");
    EXPECT_EQ(textProblem("", 20), "");
    EXPECT_EQ(textProblem("a\tb", 20), "") << "a tab is allowed";
    EXPECT_EQ(textProblem(std::string(19, 'x'), 20), "");
    EXPECT_EQ(textProblem(std::string(20, 'x'), 20), "too long: 20 letters, at most 19 fit");
    // Persian letters take two bytes each: two of the three fit in 5 bytes.
    EXPECT_EQ(textProblem("\xD8\xB9\xD9\x84\xDB\x8C", 6), "too long: 3 letters, at most 2 fit");
    // Besides the ASCII controls, this covers U+0085 and the invisible direction marks U+202E and
    // U+2066. The last string gives its length of 3 because the constructor would otherwise stop
    // at the zero byte.
    for (std::string control :
         {std::string("a\x01"), std::string("\x7F"), std::string("\xC2\x85"), std::string("\xE2\x80\xAE"),
          std::string("\xE2\x81\xA6"), std::string("a\0b", 3)})
        EXPECT_EQ(textProblem(control, 20), "holds a control character") << control;
    EXPECT_EQ(textProblem(std::string(25, '\x01'), 20), "too long: 25 letters, at most 19 fit")
        << "too long wins over a control character";
}

// Bytes that are no UTF-8 character are refused, whatever else is wrong with
// the text; a character that is valid, up to U+10FFFF, is not.
TEST(TextCheck, RefusesWhatIsNotUtf8BeforeAnythingElse) {
    const std::string notUtf8 = "is not valid UTF-8 text";
    // In turn: overlong forms, the surrogates U+D800 and U+DFFF, a byte UTF-8 never uses, a stray
    // continuation byte, values above U+10FFFF, and sequences cut short. The literal with 80 is
    // split because the b after it would be read as another hex digit.
    for (std::string bad : {std::string("\xC0\xAF"), std::string("\xC1\xBF"), std::string("\xE0\x80\xAF"),
                            std::string("\xF0\x80\x80\xAF"), std::string("\xED\xA0\x80"),
                            std::string("\xED\xBF\xBF"), std::string("\xFF"),
                            std::string("a\x80"
                                        "b"),
                            std::string("\xF4\x90\x80\x80"), std::string("\xF5\x80\x80\x80"),
                            std::string("\xE2\x82"), std::string("\xE2\x82z"), std::string("\xD8")})
        EXPECT_EQ(textProblem("ok" + bad, 20), notUtf8) << ::testing::PrintToString(bad);
    // These sit at the edges of the valid ranges: U+0800 is the first three-byte character, U+D7FF
    // and U+E000 enclose the surrogates, and U+10000 and U+10FFFF are the first and last four-byte
    // ones.
    for (std::string good :
         {std::string("\xC2\xA0"), std::string("\xE0\xA0\x80"), std::string("\xED\x9F\xBF"),
          std::string("\xEE\x80\x80"), std::string("\xF0\x90\x80\x80"), std::string("\xF4\x8F\xBF\xBF")})
        EXPECT_EQ(textProblem(good, 20), "") << ::testing::PrintToString(good);
    EXPECT_EQ(textProblem(std::string(25, 'x') + "\xFF", 20), notUtf8) << "before too long";
    EXPECT_EQ(textProblem("\x01\xFF", 20), notUtf8) << "before a control character";
    EXPECT_EQ(textProblem(std::string(30, '\x01') + "\xED\xA0\x80", 20), notUtf8) << "before both";
}

TEST(FormBody, DecodesPercentAndPlusInOrderAndLeavesABadEscapeAsItIs) {
    FormFields f = parseForm("a=1&b=x+y&c=%D8%B9%25&d&=e&f=%zz&a=2");
    // The repeated a stays in the list as a seventh entry; only formValue settles which one
    // counts.
    ASSERT_EQ(f.size(), 7u);
    EXPECT_EQ(f[0], (std::pair<std::string, std::string>{"a", "1"}));
    EXPECT_EQ(f[1].second, "x y");
    EXPECT_EQ(f[2].second, "\xD8\xB9%");
    EXPECT_EQ(f[3], (std::pair<std::string, std::string>{"d", ""}));
    EXPECT_EQ(f[4], (std::pair<std::string, std::string>{"", "e"}));
    EXPECT_EQ(f[5].second, "%zz");
    EXPECT_EQ(formValue(f, "a"), "1") << "the first value counts";
    // A missing name gives nullopt, which keeps it apart from a field sent empty.
    EXPECT_EQ(formValue(f, "z"), std::nullopt);
    // Without an equals sign the whole piece is the name. Had urlEncode left the ampersand or
    // equals sign bare, the parser would have cut the name short at a.
    EXPECT_EQ(parseForm(urlEncode("a&b=c %\x01")).front().first, "a&b=c %\x01");
}

// A good form fills the record's fields; the bytes behind a text's zero
// byte stay, and a text sent as it was shown stays as stored.
TEST(RecordForm, FillsTheFieldsAndKeepsWhatItDoesNotWrite) {
    VampRecord v{};
    // readRecordForm writes through these bytes, so its results show up in v.
    auto* bytes = reinterpret_cast<unsigned char*>(&v);
    std::memcpy(v.name, "Longername", 11);
    std::memcpy(v.family, "ab\x01", 4); // shown as "ab?"
    FormFields form = {{"code", "7"}, {"name", "Ali"}, {"family", "ab?"}, {"mablaghVam", "1,000"}};
    // One text per field, in the same order as the form above. Only family was sent exactly as
    // shown with a stored byte that differs from it; writing it would turn the byte 1 into a
    // question mark.
    std::vector<std::string> shown = {"0", "Longername", "ab?", "0"};
    RecordAnswers a = readRecordForm(RecordKind::Vamp, form, {bytes, sizeof v}, &shown);
    ASSERT_TRUE(a.good);
    EXPECT_EQ(v.code, 7);
    EXPECT_EQ(v.mablaghVam, 1000);
    // Ali and its zero byte cover the first four bytes of Longername, and the remaining ername
    // with its own zero stays.
    EXPECT_EQ(std::string(v.name, 11), std::string("Ali\0ername\0", 11));
    EXPECT_EQ(std::string(v.family, 4), std::string("ab\x01\0", 4)) << "a text sent as shown stays as stored";

    FormFields bad = {{"code", "x"}, {"name", "Ali"}, {"family", std::string(30, 'f')}, {"mablaghVam", ""}};
    VampRecord before = v;
    a = readRecordForm(RecordKind::Vamp, bad, {bytes, sizeof v});
    EXPECT_FALSE(a.good);
    // Good fields get an answer too, with an empty problem, so a position in the list matches a
    // position in the form.
    ASSERT_EQ(a.fields.size(), 4u);
    EXPECT_EQ(a.fields[0].problem, "not a whole number");
    EXPECT_EQ(a.fields[1].problem, "");
    EXPECT_EQ(a.fields[2].problem, "too long: 30 letters, at most 27 fit");
    EXPECT_EQ(a.fields[3].problem, "not a whole number");
    EXPECT_EQ(std::memcmp(&before, &v, sizeof v), 0) << "a bad form changed the record";
}

} // namespace

// The same rules on the wire: a search by code and a form's code are read
// as the server reads a number, the Persian nine as 9, and a middle group of
// two digits as no number at all.
TEST(WholeNumberOnTheWire, APersianNineIsNineAndAMiddleGroupOfTwoIsNoNumber) {
    using namespace harness;
    // Declared before the server so that it is destroyed after it.
    TempDir dir;
    WebServer server(dir.path());
    WebClient clerk(server);
    clerk.logIn(server);
    // The first code is 123456 so that a reader which merely dropped commas from 1,23,456 would
    // find a record and fail the test.
    Bytes old = concat({persenel(123456, "a", "b", "c"), persenel(9, "d", "e", "f")});
    writeBytes(dir.file("persenel.dat"), old);
    HttpResult nine = clerk.get("/persenel?code=" + urlEncode(fa9));
    ASSERT_TRUE(nine);
    EXPECT_EQ(nine->status, 200);
    EXPECT_EQ(occurrences(nine->body, ">Change</a>"), 1u);
    // The record with code 9 is second in the file, and the link carries that position, counted
    // from one, and not the code.
    EXPECT_NE(nine->body.find("href=\"/persenel/2/edit?"), std::string::npos) << nine->body;
    HttpResult grouped = clerk.get("/persenel?code=" + urlEncode("1,23,456"));
    ASSERT_TRUE(grouped);
    EXPECT_EQ(grouped->status, 422);
    EXPECT_NE(grouped->body.find("not a whole number"), std::string::npos);

    // The token comes from the form page and goes back with each post below.
    std::string csrf = WebClient::csrfOf(clerk.get("/persenel/new")->body);
    auto save = [&](const std::string& code) {
        return clerk.post("/persenel/new",
                          "csrf=" + csrf + "&code=" + urlEncode(code) + "&name=g&family=h&semat=i&anyway=1");
    };
    HttpResult refused = save("1,23,456");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 422);
    EXPECT_NE(refused->body.find("<span class=\"problem\" id=\"code-problem\">not a whole number</span>"),
              std::string::npos);
    // A refused save must leave the file as it was, byte for byte.
    EXPECT_EQ(readBytes(dir.file("persenel.dat")), old);
    HttpResult saved = save(fa9);
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->status, 303);
    // The new record goes at the end, its code stored as a plain 9, although the second record
    // already has that code.
    EXPECT_EQ(readBytes(dir.file("persenel.dat")), concat({old, persenel(9, "g", "h", "i")}));
}
