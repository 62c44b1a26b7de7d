// The strict CSV reader and the field rules of import: how bytes become rows
// and fields, where a row starts, and which rows are refused and why.

#include "data/columns.h"
#include "data/csv.h"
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
    {"EmptyLineAfterTheLastRow", "a\n\n", {{"a"}}, 2, "the line is empty"},
    {"EmptyFirstLine", "\na\n", {}, 1, "the line is empty"},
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
};

class CsvRead : public ::testing::TestWithParam<ReadCase> {};

TEST_P(CsvRead, RowsAndErrors) {
    const ReadCase& c = GetParam();
    readAll(c, csvFromText(c.input), "from memory");
    for (std::size_t chunk : {1, 2, 3}) {
        int fd = chunkedInput(c.input, chunk);
        ASSERT_GE(fd, 0);
        readAll(c, csvFromFd(fd), "in reads of " + std::to_string(chunk));
        close(fd);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, CsvRead, ::testing::ValuesIn(readCases),
                         [](const auto& param) { return std::string(param.param.name); });

// Reading under limits: rows within them read as without them; the first
// field too many or the first byte over a field's size refuses the row, at
// the line it starts on, whatever follows.
struct LimitCase {
    const char* name;
    std::string input;
    std::size_t fields;
    std::vector<std::size_t> sizes;
    std::vector<Fields> rows; // the rows read before the refusal
    RowStatus status;         // TooManyFields or FieldTooLong
    std::size_t line;
    std::size_t field;
};

void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }

const LimitCase limitCases[] = {
    {"FieldsAtTheirSizes",
     "abc,de\n\"a\"\"b\",\"\"\n",
     2,
     {3, 2},
     {{"abc", "de"}, {"a\"b", ""}},
     RowStatus::End,
     0,
     0},
    {"NoLimitPastTheSizes", "a,bcdef\n", 2, {1}, {{"a", "bcdef"}}, RowStatus::End, 0, 0},
    {"OneFieldTooMany", "a,b\nc,d,\n", 2, {9, 9}, {{"a", "b"}}, RowStatus::TooManyFields, 2, 2},
    {"TooManyBeforeBrokenQuoting", "a,b,c\"d\n", 2, {9, 9}, {}, RowStatus::TooManyFields, 1, 2},
    {"BareFieldOneByteOver", "ab,cde\n", 2, {2, 2}, {}, RowStatus::FieldTooLong, 1, 1},
    {"QuotedFieldOneByteOver", "\"ab\nc\"\n", 1, {3}, {}, RowStatus::FieldTooLong, 1, 0},
    {"DoubledQuoteOneByteOver", "\"ab\"\"\"\n", 1, {2}, {}, RowStatus::FieldTooLong, 1, 0},
    {"OverBeforeTheQuoteCloses", "x\n\"a\nb\ncd", 1, {3}, {{"x"}}, RowStatus::FieldTooLong, 2, 0},
    {"OverBeforeBrokenQuoting", "abc\"\n", 1, {2}, {}, RowStatus::FieldTooLong, 1, 0},
    {"LineAfterAQuotedLineEnd",
     "\"a\nb\",c\nlong\n",
     2,
     {3, 1},
     {{"a\nb", "c"}},
     RowStatus::FieldTooLong,
     3,
     0},
};

class CsvLimits : public ::testing::TestWithParam<LimitCase> {};

TEST_P(CsvLimits, RefuseARowAtItsFirstBytesTooMany) {
    const LimitCase& c = GetParam();
    RowLimits limits{c.fields, c.sizes};
    auto readAllWithin = [&](CsvReader reader, const std::string& how) {
        std::vector<Fields> rows;
        Fields fields;
        for (;;) {
            RowResult row = readCsvRow(reader, fields, limits);
            if (row.status == RowStatus::Row) {
                rows.push_back(fields);
                continue;
            }
            EXPECT_EQ(row.status, c.status) << how << ": " << row.reason;
            if (row.status != RowStatus::End) {
                EXPECT_EQ(row.line, c.line) << how;
                EXPECT_EQ(row.field, c.field) << how;
            }
            break;
        }
        EXPECT_EQ(rows, c.rows) << how;
    };
    readAllWithin(csvFromText(c.input), "from memory");
    for (std::size_t chunk : {1, 2, 3}) {
        int fd = chunkedInput(c.input, chunk);
        ASSERT_GE(fd, 0);
        readAllWithin(csvFromFd(fd), "in reads of " + std::to_string(chunk));
        close(fd);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, CsvLimits, ::testing::ValuesIn(limitCases),
                         [](const auto& param) { return std::string(param.param.name); });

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
