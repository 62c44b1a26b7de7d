// import of what spreadsheets write, through the real program: semicolons
// and tabs, other character sets converted to UTF-8, columns in any order,
// the empty last line; and the problem lines of a refused input, each with
// its value, in input order, at most 20 of them, with the one hint for a
// file in another character set.

#include "support/data_run.h"
#include "support/harness.h"

#include <gtest/gtest.h>

#include <iconv.h>
#include <ostream>
#include <string>
#include <sys/stat.h>
#include <vector>

using namespace harness;

namespace {

// A spreadsheet's export on Persian Windows: Windows-1256, semicolons, CRLF,
// the columns in another order, a quoted field holding a semicolon, a comma
// as data, a name of 9 Persian letters (18 bytes in UTF-8, its field's
// most) and the empty line at the end.
std::string fixture() {
    std::string here = __FILE__;
    return here.substr(0, here.rfind('/')) + "/fixtures/persenel-windows-1256.csv";
}

// The fixture's records, in UTF-8: Windows-1256 has the Arabic yeh (U+064A)
// where Persian text in UTF-8 would have U+06CC.
Bytes fixtureRecords() {
    return concat({persenel(1, "علي", "احمدي", "کارمند"), persenel(2, "ژاله", "چگيني", "حسابدار"),
                   persenel(3, "پرويز", "گودرزي", "مدير; ارشد"),
                   persenel(4, "عبدالرحيم", "کريمي", "انبار, شب")});
}

// UTF-8 text in another character set, for the inputs that are not in a file.
std::string convertedTo(const char* encoding, const std::string& utf8) {
    iconv_t cd = iconv_open(encoding, "UTF-8");
    std::string out(4 * utf8.size() + 16, '\0');
    char* in = const_cast<char*>(utf8.data());
    std::size_t inLeft = utf8.size();
    char* to = out.data();
    std::size_t toLeft = out.size();
    EXPECT_NE(iconv(cd, &in, &inLeft, &to, &toLeft), static_cast<std::size_t>(-1)) << encoding;
    iconv_close(cd);
    out.resize(out.size() - toLeft);
    return out;
}

std::string repeat(const std::string& s, int times) {
    std::string r;
    for (int i = 0; i < times; ++i) r += s;
    return r;
}

// "{fixture}" in the arguments stands for the fixture's path.
std::vector<std::string> importArgs(const char* kind, const std::vector<std::string>& args) {
    std::vector<std::string> all = {"import", kind};
    for (const std::string& a : args) all.push_back(a == "{fixture}" ? fixture() : a);
    return all;
}

const std::string persenelHeader = "code,name,family,semat\r\n";
const std::string z(1, '\0');

// ---- what import takes ------------------------------------------------------------------

struct DialectCase {
    const char* name;
    const char* kind;
    std::vector<std::string> args; // after the kind
    std::string input;             // standard input
    Bytes file;                    // the data file afterwards
};

void PrintTo(const DialectCase& c, std::ostream* os) { *os << c.name; }

std::vector<DialectCase> dialectCases() {
    const std::string utf8Tabs = "code\tname\tfamily\tsemat\r\n1\tعلي\t\"a\tb\"\tکارمند\r\n";
    return {
        {"Windows1256FixtureWithSemicolons",
         "persenel",
         {"{fixture}", "--encoding", "windows-1256", "--delimiter", ";"},
         {},
         fixtureRecords()},
        {"OptionsBeforeTheCsvAndAnotherNameOfTheCharacterSet",
         "persenel",
         {"--delimiter", ";", "--encoding", "CP1256", "{fixture}"},
         {},
         fixtureRecords()},
        // --keep-bytes skips only the text check: the input is converted all
        // the same, and without --encoding its bytes are stored as given.
        {"KeepBytesStillConverts",
         "persenel",
         {"{fixture}", "--keep-bytes", "--encoding", "windows-1256", "--delimiter", ";"},
         {},
         fixtureRecords()},
        {"KeepBytesStoresTheBytesGiven",
         "persenel",
         {"{fixture}", "--keep-bytes", "--delimiter", ";"},
         {},
         concat({persenel(1, convertedTo("WINDOWS-1256", "علي"), convertedTo("WINDOWS-1256", "احمدي"),
                          convertedTo("WINDOWS-1256", "کارمند")),
                 persenel(2, convertedTo("WINDOWS-1256", "ژاله"), convertedTo("WINDOWS-1256", "چگيني"),
                          convertedTo("WINDOWS-1256", "حسابدار")),
                 persenel(3, convertedTo("WINDOWS-1256", "پرويز"), convertedTo("WINDOWS-1256", "گودرزي"),
                          convertedTo("WINDOWS-1256", "مدير; ارشد")),
                 persenel(4, convertedTo("WINDOWS-1256", "عبدالرحيم"), convertedTo("WINDOWS-1256", "کريمي"),
                          convertedTo("WINDOWS-1256", "انبار, شب"))})},
        {"Utf16WithItsByteOrderMarkAndTabs",
         "persenel",
         {"--encoding", "utf-16", "--delimiter", "tab"},
         convertedTo("UTF-16", utf8Tabs),
         persenel(1, "علي", "a\tb", "کارمند")},
        {"Utf16LittleEndianWithoutAMark",
         "persenel",
         {"--encoding", "UTF-16LE", "--delimiter", "tab", "-"},
         convertedTo("UTF-16LE", utf8Tabs),
         persenel(1, "علي", "a\tb", "کارمند")},
        // UTF-8 in any spelling is taken as it is, its byte-order mark skipped.
        {"Utf8SpelledOtherwiseWithItsByteOrderMark",
         "vamp",
         {"--encoding", "utf8", "--delimiter", ";"},
         "\xEF\xBB\xBF"
         "code;name;family;mablaghVam\n1;علي;a,b;5\n\n",
         vamp(1, "علي", "a,b", 5)},
        {"ColumnsReorderedAndTheEmptyLastLine",
         "vamp",
         {},
         "mablaghVam,family,name,code\r\n5,f,n,1\r\n-7,\"g,h\",,2\r\n\r\n",
         concat({vamp(1, "n", "f", 5), vamp(2, "", "g,h", -7)})},
        // Commas are data with another delimiter, in a row that needs no
        // quotes as in one that has them.
        {"SemicolonsWithCommasInAPlainRow",
         "persenel",
         {"--delimiter", ";"},
         "code;name;family;semat\n7;a,b,c,d;f;s\n",
         persenel(7, "a,b,c,d", "f", "s")},
        {"SemicolonsWithCommasInAQuotedRow",
         "persenel",
         {"--delimiter", ";"},
         "code;name;family;semat\n8;a,b,c,d;\"f\";s\n",
         persenel(8, "a,b,c,d", "f", "s")},
        {"SemicolonsReorderedAndTheEmptyLastLine",
         "hoghughi",
         {"--delimiter", ";"},
         "name;padash;code;ezafehKari;hoghughPaie\n\"x;y\";3;9;2;1\n\n",
         hoghughi(9, 1, 2, 3, "x;y")},
    };
}

class ImportDialect : public ::testing::TestWithParam<DialectCase> {};

TEST_P(ImportDialect, GivesTheRecordsExactly) {
    const DialectCase& c = GetParam();
    TempDir dir;
    DataRun run = runData(dir.path(), importArgs(c.kind, c.args), c.input);
    EXPECT_EQ(run.ending.status, 0) << run.err;
    EXPECT_EQ(run.err, "imported " +
                           std::to_string(c.file.size() / kindOfFile(std::string(c.kind) + ".dat").size) +
                           " records\n");
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(readBytes(dir.file(std::string(c.kind) + ".dat")), c.file);
}

INSTANTIATE_TEST_SUITE_P(Cases, ImportDialect, ::testing::ValuesIn(dialectCases()),
                         [](const auto& param) { return std::string(param.param.name); });

// ---- what import refuses, and how it says so ----------------------------------------------

struct ProblemCase {
    const char* name;
    const char* kind;
    std::vector<std::string> args;
    std::string input;
    std::string err; // every line, exactly
};

void PrintTo(const ProblemCase& c, std::ostream* os) { *os << c.name; }

const std::string hint = "import: for a file saved in another character set, use --encoding, for example "
                         "--encoding windows-1256\n";

// `count` rows whose code is no number, from line 2 on.
std::string badCodes(int count) {
    std::string rows;
    for (int i = 0; i < count; ++i) rows += "c" + std::to_string(i) + ",a,b,c\r\n";
    return rows;
}

std::string badCodeLines(int count) {
    std::string lines;
    for (int i = 0; i < count; ++i)
        lines += "import: line " + std::to_string(i + 2) + ", column code: not a decimal number: \"c" +
                 std::to_string(i) + "\"\n";
    return lines;
}

std::vector<ProblemCase> problemCases() {
    const std::string hoghughiHeader = "code,hoghughPaie,ezafehKari,padash,name\n";
    const std::string vampHeader = "code,name,family,mablaghVam\n";
    return {
        // The fixture read as UTF-8: every Persian text is refused, shown with
        // the ? rule, and the hint comes last.
        {"FixtureWithoutItsEncoding",
         "persenel",
         {"{fixture}", "--delimiter", ";"},
         {},
         "import: line 2, column semat: not valid UTF-8 text: \"??????\"\n"
         "import: line 2, column family: not valid UTF-8 text: \"?????\"\n"
         "import: line 2, column name: not valid UTF-8 text: \"???\"\n"
         "import: line 3, column semat: not valid UTF-8 text: \"???????\"\n"
         "import: line 3, column family: not valid UTF-8 text: \"?????\"\n"
         "import: line 3, column name: not valid UTF-8 text: \"????\"\n"
         "import: line 4, column semat: not valid UTF-8 text: \"????; ????\"\n"
         "import: line 4, column family: not valid UTF-8 text: \"??????\"\n"
         "import: line 4, column name: not valid UTF-8 text: \"?????\"\n"
         "import: line 5, column semat: not valid UTF-8 text: \"?????, ??\"\n"
         "import: line 5, column family: not valid UTF-8 text: \"?????\"\n"
         "import: line 5, column name: not valid UTF-8 text: \"?????????\"\n" +
             hint},
        {"FixtureWithoutItsDelimiter",
         "persenel",
         {"{fixture}", "--encoding", "windows-1256"},
         {},
         "import: line 1: the header is one column; use --delimiter ';'\n"},
        // A conversion error is the one line: N counts every line end before
        // the byte (one inside quotes too), and the name is as typed.
        {"FixtureInACharacterSetItIsNotIn",
         "persenel",
         {"{fixture}", "--encoding", "ascii", "--delimiter", ";"},
         {},
         "import: line 2: not valid ascii text\n"},
        {"ConversionErrorAfterOtherProblems",
         "vamp",
         {"--encoding", "ISO-8859-6"},
         vampHeader + "x,a,b,1\n\"q\nr\",\xA1,b,1\n",
         "import: line 4: not valid ISO-8859-6 text\n"},
        {"CharacterCutByTheEndOfTheInput",
         "vamp",
         {"--encoding", "utf-16le"},
         convertedTo("UTF-16LE", vampHeader + "1,a,b,2\n") + "x",
         "import: line 3: not valid utf-16le text\n"},
        // Widths count the converted UTF-8 bytes.
        {"TenPersianLettersInWindows1256",
         "persenel",
         {"--encoding", "windows-1256", "--delimiter", ";"},
         "code;name;family;semat\r\n1;" + std::string(10, '\xDA') + ";f;s\r\n",
         "import: line 2, column name: longer than 19 bytes: \"" + repeat("\xD8\xB9", 10) + "\"\n"},

        // The one-column header names the first of , ; and tab that it
        // holds, but the delimiter in use.
        {"TabHeaderUnderCommas",
         "persenel",
         {},
         "code\tname\tfamily\tsemat\n",
         "import: line 1: the header is one column; use --delimiter tab\n"},
        {"CommaHeaderUnderSemicolons",
         "persenel",
         {"--delimiter", ";"},
         persenelHeader,
         "import: line 1: the header is one column; use --delimiter ','\n"},
        {"SemicolonNamedBeforeAnEarlierTab",
         "persenel",
         {},
         "code\tname;family\n",
         "import: line 1: the header is one column; use --delimiter ';'\n"},
        {"CommaNamedUnderTabs",
         "persenel",
         {"--delimiter", "tab"},
         "code;name,family\n",
         "import: line 1: the header is one column; use --delimiter ','\n"},
        {"OneColumnWithoutADelimiter",
         "persenel",
         {},
         "code\n1\n",
         "import: line 1: no column name\nimport: line 1: no column family\nimport: line 1: no column "
         "semat\n"},

        // Values: with the ? rule, quotes doubled, an empty one as "", and a
        // long one cut at 40 bytes on a whole character.
        {"ValuesAsShown",
         "hoghughi",
         {},
         hoghughiHeader + "1,12O00,0,0,a\n2,0,0,,b\n3,0,0,0,\"say \"\"hi\"\" to all of them\"\n4,0,0,0,x" +
             repeat("\xD8\xB9", 30) +
             "\n5,0,0,0,\"a\xE2\x80\xAE"
             "b\"\n",
         "import: line 2, column hoghughPaie: not a decimal number: \"12O00\"\n"
         "import: line 3, column padash: a number is required: \"\"\n"
         "import: line 4, column name: longer than 19 bytes: \"say \"\"hi\"\" to all of them\"\n"
         "import: line 5, column name: longer than 19 bytes: \"x" +
             repeat("\xD8\xB9", 19) +
             "...\"\n"
             "import: line 6, column name: holds a control character: \"a?b\"\n"},
        // One problem a field, the first of: a zero byte, too long, not
        // UTF-8, a control character. A tab is no control character.
        {"OneProblemAFieldTheFirstOfTheRule",
         "vamp",
         {},
         vampHeader + "1,\"a" + z + "b" + std::string(20, 'c') + "\",f,5\n2," + std::string(20, '\xE9') +
             ",f,5\n3,\xE9\x01,f,5\n4,a\tb,f,5\n",
         "import: line 2, column name: holds a zero byte: \"a?b" + std::string(20, 'c') +
             "\"\n"
             "import: line 3, column name: longer than 19 bytes: \"" +
             std::string(20, '?') +
             "\"\n"
             "import: line 4, column name: not valid UTF-8 text: \"??\"\n" +
             hint},
        // A zero byte past the part of a long field that a message shows.
        {"AZeroByteFarIntoALongField",
         "vamp",
         {"--keep-bytes"},
         vampHeader + "1," + std::string(150, 'c') + z + std::string(50, 'c') + ",f,5\n",
         "import: line 2, column name: holds a zero byte: \"" + std::string(40, 'c') + "...\"\n"},
        {"KeepBytesStillRefusesAZeroByte",
         "vamp",
         {"--keep-bytes"},
         vampHeader + "1,a" + z + ",\xE9,5\n",
         "import: line 2, column name: holds a zero byte: \"a?\"\n"},
        // Every control character, by the console's rule; the characters
        // next to them are taken.
        {"ControlCharacters",
         "hoghughi",
         {},
         hoghughiHeader +
             "1,0,0,0,\"a\nb\"\n2,0,0,0,\"a\rb\"\n3,0,0,0,a\x01z\n4,0,0,0,a\x1B[2J\n5,0,0,0,a\x7F\n"
             "6,0,0,0,a\xC2\x80\n7,0,0,0,a\xC2\x9F\n8,0,0,0,a\xE2\x80\xAA\n9,0,0,0,a\xE2\x80\xAE\n"
             "10,0,0,0,a\xE2\x81\xA6\n11,0,0,0,a\xE2\x81\xA9\n"
             "12,0,0,0,a\tb\xC2\xA0~\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA\n",
         "import: line 2, column name: holds a control character: \"a?b\"\n"
         "import: line 4, column name: holds a control character: \"a?b\"\n"
         "import: line 5, column name: holds a control character: \"a?z\"\n"
         "import: line 6, column name: holds a control character: \"a?[2J\"\n"
         "import: line 7, column name: holds a control character: \"a?\"\n"
         "import: line 8, column name: holds a control character: \"a?\"\n"
         "import: line 9, column name: holds a control character: \"a?\"\n"
         "import: line 10, column name: holds a control character: \"a?\"\n"
         "import: line 11, column name: holds a control character: \"a?\"\n"
         "import: line 12, column name: holds a control character: \"a?\"\n"
         "import: line 13, column name: holds a control character: \"a?\"\n"},
        {"NoHintWhenAnEncodingIsGiven",
         "vamp",
         {"--encoding", "UTF-8"},
         vampHeader + "1,\xE9,b,5\n",
         "import: line 2, column name: not valid UTF-8 text: \"?\"\n"},

        // Rows: a wrong count is the row's one problem; an empty line is
        // passed; broken quoting ends the check.
        {"WrongCountIsTheRowsOneProblem",
         "persenel",
         {},
         persenelHeader + "x,a\x01,b\n",
         "import: line 2: expected 4 fields, found 3\n"},
        {"EmptyLinesButTheLast",
         "persenel",
         {},
         persenelHeader + "x,a,b,c\n\n1,a,b,c\n\ny,a,b,c\n\n",
         "import: line 2, column code: not a decimal number: \"x\"\n"
         "import: line 3: the line is empty\n"
         "import: line 5: the line is empty\n"
         "import: line 6, column code: not a decimal number: \"y\"\n"},
        {"BrokenQuotingEndsTheCheck",
         "persenel",
         {},
         persenelHeader + "x,a,b,c\n1,\"a\"b,c,d\ny,a,b,c\n",
         "import: line 2, column code: not a decimal number: \"x\"\n"
         "import: line 3: a closing quote must be followed by a comma or a line end\n"},

        // At most 20 lines, then how many more; the hint is last, for a text
        // among those not shown too.
        {"TwentyProblems", "persenel", {}, persenelHeader + badCodes(20), badCodeLines(20)},
        {"TwentyOneProblems",
         "persenel",
         {},
         persenelHeader + badCodes(21),
         badCodeLines(20) + "import: 1 more problems\n"},
        {"MoreProblemsThenTheHint",
         "persenel",
         {},
         persenelHeader + badCodes(24) + "7,\xE9,b,c\n",
         badCodeLines(20) + "import: 5 more problems\n" + hint},
    };
}

class ImportProblems : public ::testing::TestWithParam<ProblemCase> {};

TEST_P(ImportProblems, AreEachNamedAndNothingIsWritten) {
    const ProblemCase& c = GetParam();
    TempDir dir;
    DataRun run = runData(dir.path(), importArgs(c.kind, c.args), c.input);
    EXPECT_TRUE(run.ending.exited);
    EXPECT_EQ(run.ending.status, 1);
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.out, "");
    EXPECT_FALSE(exists(dir.file(std::string(c.kind) + ".dat"))) << "a data file was created";
    EXPECT_FALSE(exists(dir.file("temp.dat")));
}

INSTANTIATE_TEST_SUITE_P(Cases, ImportProblems, ::testing::ValuesIn(problemCases()),
                         [](const auto& param) { return std::string(param.param.name); });

} // namespace
