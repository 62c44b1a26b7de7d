// report through the real program: one row per code of the three files, in
// numeric order, with 64-bit sums, the first personnel record's texts and
// the notes, in each format byte for byte, the totals in the table only;
// missing, cut and unreadable files.

#include "support/data_run.h"
#include "support/harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include <ostream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

using namespace harness;

namespace {

// Three of these in one salary record make 6442450941, so a pay sum kept in 32 bits would wrap on
// a single record.
constexpr std::int32_t most = 2147483647;
// Written as a subtraction because 2147483648 does not fit a 32-bit int: the minus sign is applied
// only after the literal has its type.
constexpr std::int32_t least = -2147483647 - 1;

// One run of the program: the files laid down, the command line, and the exact output, messages
// and exit status. A status of 1 also makes the test put a folder under hoghughi.dat, so such a
// case must not list that file itself.
struct ReportCase {
    const char* name;
    std::vector<std::pair<std::string, Bytes>> files; // a missing one is not listed
    std::vector<std::string> args;
    std::string out;
    std::string err = {};
    int status = 0;
};

// GoogleTest finds this by the argument's namespace and then shows a failing case by name instead
// of dumping its bytes, so it has to stay beside the struct.
void PrintTo(const ReportCase& c, std::ostream* os) { *os << c.name; }

const std::string csvHeader = "code,name,family,semat,pay,loans,notes\r\n";
const std::vector<std::string> asCsv = {"report", "--format", "csv"};

// Fills the field to its full width, leaving no zero byte to end the text. The name field is 20
// bytes wide: CSV is expected to show all 20 letters, the table 19. The record comes in by value,
// so the caller's copy is untouched.
Bytes noZero(Bytes record, const RecordField& field, char fill) {
    std::fill_n(record.begin() + static_cast<long>(field.offset), field.width,
                static_cast<unsigned char>(fill));
    return record;
}

// The expected figures are worked out by hand. In the first case code 5 has two salary records of
// 3 x 2147483647, giving 12884901882, and two loans giving 4294967294. Code 10 further down gets
// 1+2+3 + 10+20+30 + 100 = 166. Codes compare as numbers, so -5, 2, 7, 10, where a text sort would
// put 10 before 2. Repeated personnel and salary records are noted, repeated loans are not: code 2
// has two loans and empty notes. CSV lines end in CR LF, JSON and table lines in LF alone.
std::vector<ReportCase> reportCases() {
    const RecordField& name = persenelKind().field("name");
    return {
        {"SumsPastThirtyTwoBits",
         {{"persenel.dat", persenel(5, "Ali", "Ahmadi", "modir")},
          {"hoghughi.dat", concat({hoghughi(5, most, most, most, "a"), hoghughi(6, least, least, least, "b"),
                                   hoghughi(5, most, most, most, "a")})},
          {"vamp.dat", concat({vamp(5, "a", "", most), vamp(5, "a", "", most), vamp(6, "b", "", least)})}},
         asCsv,
         csvHeader + "5,Ali,Ahmadi,modir,12884901882,4294967294,2 salary records\r\n"
                     "6,,,,-6442450944,-2147483648,no personnel record\r\n"},
        // CSV and JSON hold the codes' rows alone: a sum over a column is the
        // total, counted once.
        {"EmptyFilesGiveTheHeaderAlone", {{"hoghughi.dat", {}}}, asCsv, csvHeader},
        {"EmptyFilesGiveNoJson", {{"persenel.dat", {}}}, {"report", "--format", "json"}, ""},
        {"MissingFilesCountAsEmpty",
         {{"vamp.dat", concat({vamp(3, "x", "y", 40), vamp(3, "z", "", 2)})}},
         asCsv,
         csvHeader + "3,,,,0,42,no personnel record\r\n"},
        {"CodesInNumericOrderAndRepeatedRecordsNoted",
         {{"persenel.dat", concat({persenel(10, "Sara", "a,b", "say \"hi\""), persenel(2, "Reza", "", ""),
                                   persenel(10, "Second", "", ""), persenel(-5, "Neg", "", ""),
                                   persenel(10, "Third", "", "")})},
          {"hoghughi.dat",
           concat({hoghughi(10, 1, 2, 3, ""), hoghughi(10, 10, 20, 30, ""), hoghughi(-5, 1, 0, 0, ""),
                   hoghughi(10, 100, 0, 0, ""), hoghughi(7, 1, 1, 1, ""), hoghughi(7, 0, 0, 0, "")})},
          {"vamp.dat", concat({vamp(2, "", "", 9), vamp(2, "", "", 1)})}},
         asCsv,
         csvHeader + "-5,Neg,,,1,0,\r\n"
                     "2,Reza,,,0,10,\r\n"
                     "7,,,,3,0,no personnel record; 2 salary records\r\n"
                     "10,Sara,\"a,b\",\"say \"\"hi\"\"\",166,0,3 personnel records; 3 salary records\r\n"},
        {"PartRecordIsLeftOutWithExportsWarning",
         {{"persenel.dat", concat({persenel(1, "a", "", ""), Bytes(3, 1)})}, {"vamp.dat", Bytes(55, 0)}},
         asCsv,
         csvHeader + "1,a,,,0,0,\r\n",
         "report: persenel.dat: 3 trailing bytes are not a whole record\n"
         "report: vamp.dat: 55 trailing bytes are not a whole record\n"},
        // The texts in full in CSV, bytes behind a zero byte never.
        {"CsvGivesTextsInFull",
         {{"persenel.dat",
           concat({noZero(persenel(1, "", "f", "s"), name, 'n'),
                   withLeftover(persenel(2, "", "", ""), name.offset, "a long old name", "ab")})}},
         asCsv,
         csvHeader + "1," + std::string(20, 'n') + ",f,s,0,0,\r\n2,ab,,,0,0,\r\n"},
        {"Json",
         {{"persenel.dat",
           concat({persenel(1, "Ali", "\"q\\", "\t"), persenel(2, "\xE9", "ok", "\xFF\xFE")})},
          {"hoghughi.dat",
           concat({hoghughi(1, most, most, 0, ""), hoghughi(3, 1, 1, 1, ""), hoghughi(3, 0, 0, 0, "")})}},
         {"report", "--format", "json"},
         "{\"code\":1,\"name\":\"Ali\",\"family\":\"\\\"q\\\\\",\"semat\":\"\\u0009\",\"pay\":4294967294,"
         "\"loans\":0,"
         "\"notes\":\"\"}\n"
         "{\"code\":2,\"name\":\"\xEF\xBF\xBD\",\"family\":\"ok\",\"semat\":\"\xEF\xBF\xBD\xEF\xBF\xBD\","
         "\"pay\":0,"
         "\"loans\":0,\"notes\":\"\"}\n"
         "{\"code\":3,\"name\":\"\",\"family\":\"\",\"semat\":\"\",\"pay\":3,\"loans\":0,\"notes\":\"no "
         "personnel "
         "record; 2 salary records\"}\n",
         "report: persenel.dat: record 2: field name is not valid UTF-8; written with U+FFFD\n"
         "report: persenel.dat: record 2: field semat is not valid UTF-8; written with U+FFFD\n"},
        // Columns as wide as their widest cell or header, numbers on the
        // right; texts with the ? rule, cut to the field's width less one in
        // characters (Persian letters are one each).
        {"Table",
         {{"persenel.dat", concat({noZero(persenel(1, "", "Ahmadi", "modir"), name, 'n'),
                                   persenel(22, "\xD8\xB9\xD9\x84\xDB\x8C", "a\x1b[2J", "\xE9t\xE9")})},
          {"hoghughi.dat", concat({hoghughi(1, most, most, most, ""), hoghughi(1, 1, 0, 0, "")})},
          {"vamp.dat", concat({vamp(333, "", "", -12)})}},
         {"report"},
         " code  name                 family  semat         pay  loans  notes\n"
         "    1  nnnnnnnnnnnnnnnnnnn  Ahmadi  modir  6442450942      0  2 salary records\n"
         "   22  \xD8\xB9\xD9\x84\xDB\x8C                  a?[2J   ?t?             0      0\n"
         "  333                                               0    -12  no personnel record\n"
         "total                                      6442450942    -12\n"},
        {"TableOfNothing",
         {{"vamp.dat", {}}},
         {"report", "--format", "table"},
         " code  name  family  semat  pay  loans  notes\ntotal" + std::string(25, ' ') + "0      0\n"},
        {"UnreadableFileGivesNoRows",
         {{"persenel.dat", persenel(1, "a", "", "")}, {"vamp.dat", vamp(1, "", "", 5)}},
         asCsv,
         "",
         "report: hoghughi.dat: can't read the file: not a regular file\n",
         1},
    };
}

class Report : public ::testing::TestWithParam<ReportCase> {};

// Every stream is compared whole, so a stray warning or a missing line end fails the case as
// surely as a wrong sum.
TEST_P(Report, RowsSumsAndNotes) {
    const ReportCase& c = GetParam();
    TempDir dir;
    for (const auto& [file, bytes] : c.files) writeBytes(dir.file(file), bytes);
    // A folder is no regular file for any user, whereas permission bits would not stop a test run
    // as root. The other two files stay readable, which shows that one bad file holds back all
    // rows.
    if (c.status == 1) {
        ASSERT_EQ(mkdir(dir.file("hoghughi.dat").c_str(), 0755), 0);
    }
    DataRun run = runData(dir.path(), c.args);
    EXPECT_EQ(run.ending.status, c.status);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, c.err);
    // A report only reads, so each file laid down must still hold the same bytes.
    for (const auto& [file, bytes] : c.files)
        EXPECT_EQ(readBytes(dir.file(file)), bytes) << file << " changed";
}

// The case name becomes part of the test name, so it must be unique and made of letters and digits
// only.
INSTANTIATE_TEST_SUITE_P(Cases, Report, ::testing::ValuesIn(reportCases()),
                         [](const auto& p) { return std::string(p.param.name); });

// Thousands of codes, met out of order across the files: runs of codes that
// follow one another, codes 65,536 apart that share their low bits, and
// negative ones. Each row must still come once, in numeric order, with its
// own sums.
TEST(ReportManyCodes, EachCodeOnceInOrderWithItsSums) {
    std::vector<std::int32_t> codes;
    for (std::int32_t i = 3000; i >= 1; --i) codes.push_back(i);
    // These run from -327610000 to 327684464, within 32 bits, and all share the low 16 bits 4464.
    // That lies outside 1 to 3000, so no code appears twice, which the index search below relies
    // on.
    for (std::int32_t i = -5000; i < 5000; ++i) codes.push_back(i * 65536 + 70000);
    // The map's key order is the numeric order the rows must come in, and a new entry starts with
    // both sums at zero.
    std::map<std::int32_t, std::pair<std::int64_t, std::int64_t>> expected; // code: pay, loans
    std::vector<Bytes> people, salaries, loans;
    for (std::size_t i = 0; i < codes.size(); ++i) {
        std::int32_t code = codes[i];
        // Every third code, from the first on, gets no personnel record and so must carry the
        // note.
        if (i % 3 != 0) people.push_back(persenel(code, "n", "f", "s"));
        // The remainder keeps the code's sign: -61072 gives -72 and a pay of -69, so negative sums
        // are covered too.
        salaries.push_back(hoghughi(code, code % 1000, 1, 2, "x"));
        // Loans take the codes from the far end, so the two files meet them in opposite orders;
        // each code still gets exactly one loan of 5.
        loans.push_back(vamp(codes[codes.size() - 1 - i], "", "", 5));
        expected[code].first += code % 1000 + 3;
        expected[codes[codes.size() - 1 - i]].second += 5;
    }
    TempDir dir;
    writeBytes(dir.file("persenel.dat"), concat(people));
    writeBytes(dir.file("hoghughi.dat"), concat(salaries));
    writeBytes(dir.file("vamp.dat"), concat(loans));

    std::string want = csvHeader;
    std::int64_t pay = 0, loan = 0;
    for (const auto& [code, sums] : expected) {
        // Finds the code's place in the list again, since that place decided whether it has a
        // personnel record.
        std::size_t at =
            static_cast<std::size_t>(std::find(codes.begin(), codes.end(), code) - codes.begin());
        // Code 3000 is at place 0 and gives "3000,,,,3,5,no personnel record"; code 2999 at place
        // 1 gives "2999,n,f,s,1002,5,".
        want += std::to_string(code) + (at % 3 != 0 ? ",n,f,s," : ",,,,") + std::to_string(sums.first) + "," +
                std::to_string(sums.second) + (at % 3 != 0 ? "," : ",no personnel record") + "\r\n";
        pay += sums.first;
        loan += sums.second;
    }
    DataRun run = runData(dir.path(), asCsv);
    EXPECT_EQ(run.ending.status, 0);
    EXPECT_EQ(run.err, "");
    // Compared as a bool so that a failure does not print thousands of rows.
    EXPECT_TRUE(run.out == want) << "the report differs from the codes' own sums";
    // The table's last line holds the totals of them all.
    DataRun table = runData(dir.path(), {"report"});
    EXPECT_EQ(table.ending.status, 0);
    // The search starts before the closing newline and so finds the one that ends the line above.
    // With no such newline, rfind gives npos, and adding 1 wraps to 0: the whole output is taken,
    // and empty output fails the checks below without throwing.
    std::string last = table.out.substr(table.out.rfind('\n', table.out.size() - 2) + 1);
    std::istringstream words(last);
    std::string word, payCell, loansCell, more;
    // The name, family and semat cells of this line are blank, so splitting at spaces puts pay
    // straight after the label.
    words >> word >> payCell >> loansCell;
    EXPECT_EQ(word, "total");
    EXPECT_EQ(payCell, std::to_string(pay));
    EXPECT_EQ(loansCell, std::to_string(loan));
    // Nothing may follow the two totals: the notes cell stays empty.
    EXPECT_FALSE(words >> more) << last;
}

TEST(ReportCommandLine, UsageErrorsAndOptionsAnywhere) {
    TempDir dir;
    // The folder has no data files, which a valid report treats as empty and ends with 0, so
    // status 2 can only come from the arguments.
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"report", "--format", "sql"},
                                               {"report", "--format", ""},
                                               {"report", "persenel"},
                                               {"report", "--bom"}}) {
        DataRun run = runData(dir.path(), args);
        EXPECT_EQ(run.ending.status, 2) << args[1];
        EXPECT_EQ(run.out, "") << args[1];
    }
    // One record is needed here: JSON of nothing writes no bytes, and the full device would then
    // have nothing to refuse.
    writeBytes(dir.file("vamp.dat"), vamp(1, "", "", 5));
    // On Linux each write to /dev/full fails with "No space left on device". That is a failure at
    // run time, hence status 1 and not the 2 of a usage error.
    DataRun output = runData(dir.path(), {"report", "--format", "json"}, {}, {}, "/dev/full");
    EXPECT_EQ(output.ending.status, 1);
    EXPECT_EQ(output.err, "report: can't write the output: No space left on device\n");
}

} // namespace
