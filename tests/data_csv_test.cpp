// The strict CSV reader and the field rules of import: how bytes become rows
// and fields, where a row starts, and which rows are refused and why.

#include "data/columns.h"
#include "data/csv.h"
#include "data/encoding.h"
#include "data/rows.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

using namespace std::string_literals;

namespace {

using Fields = std::vector<std::string>;

struct ReadCase {
    const char* name;
    std::string input;
    std::vector<Fields> rows;  // the rows read before the end or the error
    std::size_t errorLine = 0; // 0: the input ends without an error
    std::string reason;
    char delimiter = ',';
};

void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

// Reads every row; the rows, and the error that stopped it.
void readAll(const ReadCase& c, CsvReader reader, const std::string& how) {
    std::vector<Fields> rows;
    Fields fields;
    for (;;) {
        RowResult row = readCsvRow(reader, fields, noRowLimits);
        if (row.status == RowStatus::End) {
            EXPECT_EQ(c.errorLine, 0u) << how << ": no error where one was due";
            break;
        }
        if (row.status == RowStatus::Error) {
            EXPECT_EQ(row.line, c.errorLine) << how;
            EXPECT_EQ(row.reason, c.reason) << how;
            break;
        }
        rows.push_back(fields);
    }
    EXPECT_EQ(rows, c.rows) << how;
    EXPECT_EQ(reader.readError, 0) << how;
}

// The input as reads of at most `chunk` bytes: each packet of a sequenced
// socket is one read, so rows, quotes, line ends and the byte-order mark
// are split across the reader's refills.
int chunkedInput(const std::string& input, std::size_t chunk) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) return -1;
    for (std::size_t at = 0; at < input.size(); at += chunk)
        if (write(fds[1], input.data() + at, std::min(chunk, input.size() - at)) < 0)
            ADD_FAILURE() << "write";
    close(fds[1]);
    return fds[0];
}

const std::string z(1, '\0');

const ReadCase readCases[] = {
    {"LfLineEnds", "a,b\nc,d\n", {{"a", "b"}, {"c", "d"}}, 0, {}},
    {"CrlfLineEnds", "a,b\r\nc,d\r\n", {{"a", "b"}, {"c", "d"}}, 0, {}},
    {"MixedLineEnds", "a\r\nb\nc\r\n", {{"a"}, {"b"}, {"c"}}, 0, {}},
    {"LastRowWithoutLineEnd", "a,b\nc,d", {{"a", "b"}, {"c", "d"}}, 0, {}},
    {"EmptyInput", "", {}, 0, {}},
    {"ByteOrderMarkSkipped",
     "\xEF\xBB\xBF"
     "a,b\n",
     {{"a", "b"}},
     0,
     {}},
    {"ByteOrderMarkAlone", "\xEF\xBB\xBF", {}, 0, {}},
    {"ByteOrderMarkOnlyAtTheStart",
     "a\n\xEF\xBB\xBF"
     "b\n",
     {{"a"},
      {"\xEF\xBB\xBF"
       "b"}},
     0,
     {}},
    {"PartOfAMarkIsData",
     "\xEF\xBB"
     "a\n",
     {{"\xEF\xBB"
       "a"}},
     0,
     {}},
    {"EmptyFields", ",,\n\"\",x,\"\"\n", {{"", "", ""}, {"", "x", ""}}, 0, {}},
    {"BlanksAreData", " a , b \n\t,\"  \"\n", {{" a ", " b "}, {"\t", "  "}}, 0, {}},
    {"QuotedComma", "\"a,b\",c\n", {{"a,b", "c"}}, 0, {}},
    {"DoubledQuotes", "\"say \"\"hi\"\"\",\"\"\"\"\n", {{"say \"hi\"", "\""}}, 0, {}},
    {"CrLfAndLfInsideQuotes",
     "\"a\r\nb\",\"c\nd\",\"e\rf\"\nx\n",
     {{"a\r\nb", "c\nd", "e\rf"}, {"x"}},
     0,
     {}},
    {"Utf8AndLatin1BytesPassUnchanged",
     "\xD8\xB9\xD9\x84\xDB\x8C,\xE9t\xE9\n",
     {{"\xD8\xB9\xD9\x84\xDB\x8C", "\xE9t\xE9"}},
     0,
     {}},
    {"ZeroBytesAreData", "a" + z + "b,\"" + z + "\"\n", {{"a" + z + "b", z}}, 0, {}},
    {"EmptyLineBetweenRows", "a\n\nb\n", {{"a"}}, 2, "the line is empty"},
    {"EmptyCrlfLine", "a\r\n\r\nb\r\n", {{"a"}}, 2, "the line is empty"},
    {"EmptyFirstLine", "\na\n", {}, 1, "the line is empty"},
    // The input's last two line ends hold one empty line, as a spreadsheet
    // writes it: passed over. Any other empty line is an error.
    {"EmptyLineAfterTheLastRow", "a\n\n", {{"a"}}, 0, {}},
    {"EmptyCrlfLineAfterTheLastRow", "a\r\n\r\n", {{"a"}}, 0, {}},
    {"EmptyLineBetweenMixedLineEnds", "a\n\r\n", {{"a"}}, 0, {}},
    {"EmptyLineAfterAQuotedLineEnd", "\"a\n\"\n\n", {{"a\n"}}, 0, {}},
    {"TwoEmptyLinesAtTheEnd", "a\n\n\n", {{"a"}}, 2, "the line is empty"},
    {"OneLineEndAlone", "\n", {}, 1, "the line is empty"},
    {"ByteOrderMarkAndOneLineEnd", "\xEF\xBB\xBF\r\n", {}, 1, "the line is empty"},
    {"CrAfterTheLastLineEnd",
     "a\n\r",
     {{"a"}},
     2,
     "a CR that is not part of a line end must be inside quotes"},
    {"UnclosedQuote", "a\n\"b\nc\n", {{"a"}}, 2, "a quoted field is not closed"},
    {"TextAfterClosingQuote", "\"a\"b\n", {}, 1, "a closing quote must be followed by a comma or a line end"},
    {"QuoteInBareField", "ab\"c\"\n", {}, 1, "a quote inside a field that does not start with one"},
    {"BareCr", "a\rb\n", {}, 1, "a CR that is not part of a line end must be inside quotes"},
    {"CrAfterQuotedField", "\"a\"\rb\n", {}, 1, "a CR that is not part of a line end must be inside quotes"},
    {"LineOfARowAfterQuotedLineEnds",
     "\"a\nb\nc\"\nd,\"e\n",
     {{"a\nb\nc"}},
     4,
     "a quoted field is not closed"},

    // Other delimiters: only the delimiter, quotes, CR and LF need quotes.
    {"Semicolons", "a;b\r\n;\"\"\r\n", {{"a", "b"}, {"", ""}}, 0, {}, ';'},
    {"CommaIsDataUnderSemicolons", "a,b;\"c;d\"\n", {{"a,b", "c;d"}}, 0, {}, ';'},
    {"Tabs", "a\tb,c\t\"d\te\"\n", {{"a", "b,c", "d\te"}}, 0, {}, '\t'},
    {"TabIsDataUnderCommas", "a\tb,c\n", {{"a\tb", "c"}}, 0, {}},
    {"ClosingQuoteBeforeACommaUnderSemicolons",
     "\"a\",b\n",
     {},
     1,
     "a closing quote must be followed by a semicolon or a line end",
     ';'},
    {"ClosingQuoteBeforeASemicolonUnderTabs",
     "\"a\";b\n",
     {},
     1,
     "a closing quote must be followed by a tab or a line end",
     '\t'},
    {"QuoteInBareFieldUnderSemicolons",
     "a;b\"\n",
     {},
     1,
     "a quote inside a field that does not start with one",
     ';'},
};

class CsvRead : public ::testing::TestWithParam<ReadCase> {};

TEST_P(CsvRead, RowsAndErrors) {
    const ReadCase& c = GetParam();
    readAll(c, csvFromText(c.input, c.delimiter), "from memory");
    for (std::size_t chunk : {1, 2, 3}) {
        int fd = chunkedInput(c.input, chunk);
        ASSERT_GE(fd, 0);
        readAll(c, csvFromFd(fd, c.delimiter), "in reads of " + std::to_string(chunk));
        close(fd);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, CsvRead, ::testing::ValuesIn(readCases),
                         [](const auto& param) { return std::string(param.param.name); });

// Reading under limits: a row keeps its first fields, each cut to its
// size, and the reader counts the rest, lines and bytes, without holding
// them; broken quoting past the limits is still found, at the row's line.
struct KeptRow {
    std::size_t line;
    Fields kept;
    std::vector<std::size_t> lengths; // of every field, kept or not
    bool operator==(const KeptRow&) const = default;
};

void PrintTo(const KeptRow& r, std::ostream* os) {
    *os << "line " << r.line << ":";
    for (const std::string& f : r.kept) *os << " [" << f << "]";
    *os << " lengths";
    for (std::size_t n : r.lengths) *os << " " << n;
}

struct LimitCase {
    const char* name;
    std::string input;
    std::size_t fields;
    std::vector<std::size_t> sizes;
    std::vector<KeptRow> rows; // the rows read before the end or the error
    std::size_t errorLine = 0;
    std::string reason = {};
};

void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }

const LimitCase limitCases[] = {
    {"FieldsAtTheirSizes",
     "abc,de\n\"a\"\"b\",\"\"\n",
     2,
     {3, 2},
     {{1, {"abc", "de"}, {3, 2}}, {2, {"a\"b", ""}, {3, 0}}}},
    {"NoLimitPastTheSizes", "a,bcdef\n", 2, {1}, {{1, {"a", "bcdef"}, {1, 5}}}},
    {"BareFieldCut", "abcdef,g\n", 2, {2, 9}, {{1, {"ab", "g"}, {6, 1}}}},
    {"QuotedFieldCutAcrossLineEnds",
     "\"ab\ncd\nef\",x\ny\n",
     2,
     {3, 9},
     {{1, {"ab\n", "x"}, {8, 1}}, {4, {"y"}, {1}}}},
    {"DoubledQuotesPastTheCut", "\"ab\"\"\"\"\"\n", 1, {3}, {{1, {"ab\""}, {4}}}},
    {"FieldsPastTheLimitCountedWithTheirLines",
     "a,b\nc,d,,\"e\nf\"\ng\n",
     2,
     {9, 9},
     {{1, {"a", "b"}, {1, 1}}, {2, {"c", "d"}, {1, 1, 0, 3}}, {4, {"g"}, {1}}}},
    {"BrokenQuotingPastTheLimit",
     "a,b,c\"d\n",
     2,
     {9, 9},
     {},
     1,
     "a quote inside a field that does not start with one"},
    {"UnclosedQuoteInACutField",
     "x\n\"a\nb\ncd",
     1,
     {3},
     {{1, {"x"}, {1}}},
     2,
     "a quoted field is not closed"},
};

// Reads every row field by field, as import does.
void readAllKept(const LimitCase& c, CsvReader reader, const std::string& how) {
    std::vector<KeptRow> rows;
    for (;;) {
        RowBegin begin = beginCsvRow(reader);
        if (begin.status == RowStart::End) {
            EXPECT_EQ(c.errorLine, 0u) << how << ": no error where one was due";
            break;
        }
        ASSERT_EQ(begin.status, RowStart::Row) << how;
        KeptRow row{begin.line, {}, {}};
        FieldRead read{FieldEnd::Row, 0, false, {}};
        do {
            std::size_t index = row.lengths.size();
            std::size_t keep = index >= c.fields ? 0 : index < c.sizes.size() ? c.sizes[index] : SIZE_MAX;
            std::string field;
            read = readCsvField(reader, field, keep);
            if (index < c.fields) row.kept.push_back(field);
            row.lengths.push_back(read.length);
        } while (read.end == FieldEnd::Delimiter);
        if (read.end == FieldEnd::Broken) {
            EXPECT_EQ(begin.line, c.errorLine) << how;
            EXPECT_EQ(read.reason, c.reason) << how;
            break;
        }
        rows.push_back(row);
    }
    EXPECT_EQ(rows, c.rows) << how;
}

class CsvLimits : public ::testing::TestWithParam<LimitCase> {};

TEST_P(CsvLimits, KeepTheFirstBytesAndCountTheRest) {
    const LimitCase& c = GetParam();
    readAllKept(c, csvFromText(c.input), "from memory");
    for (std::size_t chunk : {1, 2, 3}) {
        int fd = chunkedInput(c.input, chunk);
        ASSERT_GE(fd, 0);
        readAllKept(c, csvFromFd(fd), "in reads of " + std::to_string(chunk));
        close(fd);
    }
    // Whole rows under the same limits: the same fields kept, the same counts.
    CsvReader reader = csvFromText(c.input);
    Fields fields;
    for (const KeptRow& expected : c.rows) {
        RowResult row = readCsvRow(reader, fields, RowLimits{c.fields, c.sizes});
        ASSERT_EQ(row.status, RowStatus::Row);
        EXPECT_EQ(row.line, expected.line);
        EXPECT_EQ(fields, expected.kept);
        EXPECT_EQ(row.count, expected.lengths.size());
    }
    EXPECT_EQ(readCsvRow(reader, fields, RowLimits{c.fields, c.sizes}).status,
              c.errorLine == 0 ? RowStatus::End : RowStatus::Error);
}

INSTANTIATE_TEST_SUITE_P(Cases, CsvLimits, ::testing::ValuesIn(limitCases),
                         [](const auto& param) { return std::string(param.param.name); });

// A zero byte among the bytes not kept is told, so that a text is refused
// for it however far behind the cut it stands.
TEST(CsvField, TellsAZeroBytePastWhatItKeeps) {
    CsvReader reader = csvFromText("ab" + z + "c,\"xyz" + z + "\"," + z + ",abc" + z + "\n");
    ASSERT_EQ(beginCsvRow(reader).status, RowStart::Row);
    const std::pair<std::size_t, bool> cases[] = {{2, true}, {3, true}, {1, false}, {4, false}};
    std::string field;
    for (const auto& [keep, passed] : cases) {
        FieldRead read = readCsvField(reader, field, keep);
        EXPECT_EQ(read.zeroPassed, passed) << "keeping " << keep << " of [" << field << "]";
    }
}

// Input in another character set, converted as it is read: a character
// that a read cuts waits for the next read, a row's lines are those of the
// text, and the first byte that is not valid ends the input with the line
// it stands on.
struct DecodeCase {
    const char* name;
    const char* encoding;
    std::string input;
    std::vector<Fields> rows;    // the rows read before the end
    std::size_t invalidLine = 0; // 0: all of it is valid
};

void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }

const DecodeCase decodeCases[] = {
    {"Windows1256",
     "windows-1256",
     "\xDA\xE1\xED,\x81\x8D\x8E\x90\x98\r\n",
     {{"\xD8\xB9\xD9\x84\xD9\x8A", "\xD9\xBE\xDA\x86\xDA\x98\xDA\xAF\xDA\xA9"}}},
    {"Utf16WithItsByteOrderMark",
     "utf-16",
     "\xFF\xFE"s + "a\0,\0\x39\x06\n\0\"\0b\0\n\0\"\0"s,
     {{"a", "\xD8\xB9"}, {"b\n"}}},
    {"Utf16BigEndianAndAByteOrderMarkItLeaves", "utf-16be", "\xFE\xFF\0x\0\n"s, {{"x"}}},
    {"InvalidByteOnTheThirdLine",
     "iso-8859-6",
     "a\n\"b\nc\"\nd\xC7,\xA1\n",
     {{"a"}, {"b\nc"}, {"d\xD8\xA7", ""}},
     4},
    {"CharacterCutByTheEnd", "utf-16le", "a\0\n\0b"s, {{"a"}}, 2},
};

class CsvDecoded : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(CsvDecoded, ConvertedAsItIsRead) {
    const DecodeCase& c = GetParam();
    for (std::size_t chunk : {1, 2, 3, 4096}) {
        SCOPED_TRACE("in reads of " + std::to_string(chunk));
        int fd = chunkedInput(c.input, chunk);
        ASSERT_GE(fd, 0);
        Decoder decoder;
        ASSERT_TRUE(openDecoder(decoder, c.encoding));
        CsvReader reader = csvFromFd(fd, ',', &decoder);
        std::vector<Fields> rows;
        Fields fields;
        RowResult row{RowStatus::Row, 0, {}};
        while ((row = readCsvRow(reader, fields, noRowLimits)).status == RowStatus::Row)
            rows.push_back(fields);
        close(fd);
        if (c.invalidLine == 0) {
            EXPECT_EQ(row.status, RowStatus::End) << row.reason;
            EXPECT_FALSE(reader.invalidText);
        } else {
            EXPECT_TRUE(reader.invalidText);
            EXPECT_EQ(decoder.lineEnds + 1, c.invalidLine);
        }
        EXPECT_EQ(rows, c.rows);
        EXPECT_EQ(reader.readError, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, CsvDecoded, ::testing::ValuesIn(decodeCases),
                         [](const auto& param) { return std::string(param.param.name); });

// UTF-8 in any of glibc's spellings is taken as it is; every name it knows,
// and no other, passes.
TEST(Encodings, NamesOfUtf8AndKnownNames) {
    for (const char* name :
         {"UTF-8", "utf-8", "utf8", "Utf8//", "ISO-10646/UTF8/", "iso-ir-193", "OSF05010001"}) {
        EXPECT_TRUE(namesUtf8(name)) << name;
        EXPECT_TRUE(knownEncoding(name)) << name;
    }
    for (const char* name : {"windows-1256", "utf-16", "UTF-8X", "utf", "ISO-8859-6"})
        EXPECT_FALSE(namesUtf8(name)) << name;
    for (const char* name : {"windows-1256", "CP1256", "iso-8859-6", "utf-16"})
        EXPECT_TRUE(knownEncoding(name)) << name;
    for (const char* name : {"windows-99999", "utf-8-bogus", "utf_8"})
        EXPECT_FALSE(knownEncoding(name)) << name;
}

// Writing: a field is quoted exactly when reading it back needs the quotes.
TEST(CsvWrite, QuotesOnlyWhatNeedsQuotes) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"plain text", "plain text"},
        {" x ", " x "},
        {"a,b", "\"a,b\""},
        {"say \"hi\"", "\"say \"\"hi\"\"\""},
        {"a\rb", "\"a\rb\""},
        {"a\nb", "\"a\nb\""},
        {"\xE9\xFF", "\xE9\xFF"},
    };
    for (const auto& [value, written] : cases) {
        std::string out(2 * value.size() + 2, '\0');
        out.resize(static_cast<std::size_t>(writeCsvField(out.data(), value) - out.data()));
        EXPECT_EQ(out, written) << value;
        CsvReader reader = csvFromText(out + ",x\r\n");
        std::vector<std::string> fields;
        ASSERT_EQ(readCsvRow(reader, fields, noRowLimits).status, RowStatus::Row);
        EXPECT_EQ(fields, (std::vector<std::string>{value, "x"}));
    }
}

struct NumberCase {
    std::string text;
    bool valid;
    std::int32_t value;
    const char* reason = nullptr; // when refused
};

const char* const required = "a number is required";
const char* const notDecimal = "not a decimal number";
const char* const outOfRange = "outside the signed 32-bit range";

// A sign, then decimal digits only, within 32 bits; a field that holds
// anything else is no decimal number, whatever its digits' size.
TEST(ImportFields, NumbersAreASignAndDecimalDigitsWithin32Bits) {
    const NumberCase cases[] = {
        {"0", true, 0},
        {"-0", true, 0},
        {"+17", true, 17},
        {"007", true, 7},
        {"2147483647", true, 2147483647},
        {"-2147483648", true, -2147483647 - 1},
        {"+2147483647", true, 2147483647},
        {"-" + std::string(62, '0') + "1", true, -1}, // the 64 bytes import takes of a number
        {"2147483648", false, 0, outOfRange},
        {"-2147483649", false, 0, outOfRange},
        {"+2147483648", false, 0, outOfRange},
        {"4294967296", false, 0, outOfRange}, // 2^32: 0 if the digits wrapped at 32 bits
        {"99999999999999999999", false, 0, outOfRange},
        {"18446744073709551617", false, 0, outOfRange}, // 2^64 + 1: 1 if the digits wrapped at 64 bits
        {"-18446744073709551617", false, 0, outOfRange},
        {"-9223372036854775808", false, 0, outOfRange},
        {std::string(100, '9'), false, 0, outOfRange},
        {"", false, 0, required},
        {"+", false, 0, notDecimal},
        {"-", false, 0, notDecimal},
        {" 1", false, 0, notDecimal},
        {"1 ", false, 0, notDecimal},
        {" ", false, 0, notDecimal},
        {"1.5", false, 0, notDecimal},
        {"1e3", false, 0, notDecimal},
        {"0x10", false, 0, notDecimal},
        {"--1", false, 0, notDecimal},
        {"+-1", false, 0, notDecimal},
        {"-+1", false, 0, notDecimal},
        {"++1", false, 0, notDecimal},
        {"1-", false, 0, notDecimal},
        {"1+", false, 0, notDecimal},
        {"99999999999999999999x", false, 0, notDecimal}, // past the range, then no digit
        {"x99999999999999999999", false, 0, notDecimal},
        {"-99999999999999999999-", false, 0, notDecimal},
        {"1"s + '\0', false, 0, notDecimal},
        {"\xD9\xA1", false, 0, notDecimal}, // an Arabic-Indic digit
    };
    for (const NumberCase& c : cases) {
        std::int32_t value = 12345;
        auto reason = parseNumber(c.text, value);
        EXPECT_EQ(!reason.has_value(), c.valid) << '"' << c.text << '"';
        if (c.valid) {
            EXPECT_EQ(value, c.value) << c.text;
        } else {
            ASSERT_NE(c.reason, nullptr) << c.text;
            EXPECT_EQ(reason.value_or(""), c.reason) << '"' << c.text << '"';
            EXPECT_EQ(value, 12345) << "a refused number changes the value: " << c.text;
        }
    }
}

} // namespace
