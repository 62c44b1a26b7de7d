// find through the real program: what matches (a text field's stored text,
// ASCII letters without case, Persian read as it is typed, every other byte
// exactly), what it prints in
// each format, the kinds searched, and grep's statuses.

#include "support/data_run.h"
#include "support/folding_pairs.h"
#include "support/harness.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <sys/stat.h>
#include <vector>

using namespace harness;

namespace {

// The same three files for every case.
void writeFiles(const TempDir& dir) {
    // Needed only for its offset, which tells withLeftover where record 2's semat starts.
    const RecordField& semat = persenelKind().field("semat");
    // Record 2's semat reads as "x", with bytes of "hidden leftover" still behind its zero byte;
    // the search for "leftover" must miss them. Record 3 holds an escape byte, which matches as
    // itself but prints as "?".
    writeBytes(dir.file("persenel.dat"),
               concat({persenel(1, "Ali", "Ahmadi", "karmand"),
                       withLeftover(persenel(2, "", "Moradi", ""), semat.offset, "hidden leftover", "x"),
                       persenel(3, "\xD8\xB9\xD9\x84\xDB\x8C", "ALIZADEH", "a\x1b[2Jb"),
                       persenel(4, "Sara", "", "")}));
    // The name of record 2 starts with a capital E-acute, C3 89. A search for the small one, C3
    // A9, must find nothing, since case is ignored for ASCII letters alone.
    writeBytes(dir.file("hoghughi.dat"),
               concat({hoghughi(7, 1234, 0, 0, "sara ali"), hoghughi(8, 1, 2, 3, "\xC3\x89mile")}));
    // Code 1234 is there to be missed by a search for "1234". The lone E9 is not valid UTF-8: text
    // output shows "?", JSON writes U+FFFD and warns.
    writeBytes(dir.file("vamp.dat"), concat({vamp(1234, "Bob", "Smith", 5), vamp(9, "x\xE9y", "", 0)}));
}

// A text row is the kind, the record's number counted from 1, then the fields, each after two
// spaces. So "hoghughi 1  7  1234" is record 1 with code 7, and empty fields leave a run of spaces
// at the end.
struct FindCase {
    const char* name;
    std::vector<std::string> args;
    std::string out;
    int status;
    // Left out by most cases, which then require standard error to be empty.
    std::string err = {};
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in failure
// messages instead of a dump of its bytes.
void PrintTo(const FindCase& c, std::ostream* os) { *os << c.name; }

// Some texts would match only if find searched the printed row: "a," occurs in record 4's CSV form
// "Sara,," and "aliahmadi" spans two neighbouring fields of record 1, yet both must give status 1.
const FindCase findCases[] = {
    {"AsciiLettersWithoutCaseInEveryKind",
     {"find", "aLi"},
     "persenel 1  1  Ali  Ahmadi  karmand\n"
     "persenel 3  3  \xD8\xB9\xD9\x84\xDB\x8C  ALIZADEH  a?[2Jb\n"
     "hoghughi 1  7  1234  0  0  sara ali\n",
     0},
    {"NamedKindsInTheOrderGivenEachOnce",
     {"find", "sara", "hoghughi", "persenel", "hoghughi"},
     "hoghughi 1  7  1234  0  0  sara ali\npersenel 4  4  Sara    \n",
     0},
    {"NonAsciiBytesExactly", {"find", "\xC3\xA9"}, "", 1},
    {"NonAsciiBytesMatchThemselves", {"find", "\xC3\x89m"}, "hoghughi 2  8  1  2  3  \xC3\x89mile\n", 0},
    {"InvalidBytesMatchAndShowAsQuestionMarks", {"find", "\xE9", "vamp"}, "vamp 2  9  x?y    0\n", 0},
    {"ControlBytesMatch",
     {"find", "\x1b["},
     "persenel 3  3  \xD8\xB9\xD9\x84\xDB\x8C  ALIZADEH  a?[2Jb\n",
     0},
    {"BytesBehindTheZeroNeverMatch", {"find", "leftover"}, "", 1},
    {"NumbersNeverMatch", {"find", "1234", "vamp"}, "", 1},
    {"TheWholeTextMustBeInOneField", {"find", "aliahmadi"}, "", 1},
    {"NothingFoundPrintsNothing", {"find", "--format", "csv", "a,"}, "", 1},
    {"CsvRows", {"find", "smith", "--format", "csv"}, "vamp,1,1234,Bob,Smith,5\r\n", 0},
    {"Json",
     {"find", "MORADI", "--format", "json"},
     "{\"kind\":\"persenel\",\"record\":2,\"code\":2,\"name\":\"\",\"family\":\"Moradi\",\"semat\":\"x\"}\n",
     0},
    {"JsonReplacesWhatIsNotUtf8",
     {"find", "x", "vamp", "--format", "json"},
     "{\"kind\":\"vamp\",\"record\":2,\"code\":9,\"name\":\"x\xEF\xBF\xBDy\",\"family\":\"\",\"mablaghVam\":"
     "0}\n",
     0,
     "find: vamp.dat: record 2: field name is not valid UTF-8; written with U+FFFD\n"},
};

class Find : public ::testing::TestWithParam<FindCase> {};

TEST_P(Find, MatchesAndStatus) {
    const FindCase& c = GetParam();
    TempDir dir;
    writeFiles(dir);
    DataRun run = runData(dir.path(), c.args);
    EXPECT_EQ(run.ending.status, c.status);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, c.err);
}

// GoogleTest accepts only letters, digits and underscores in these names, and each must be unique.
INSTANTIATE_TEST_SUITE_P(Cases, Find, ::testing::ValuesIn(findCases),
                         [](const auto& p) { return std::string(p.param.name); });

// Each pair is found stored as one and typed as the other, in any kind's
// text fields, while a space and a zero-width non-joiner keep apart; the
// record is printed with its bytes as they are stored.
TEST(FindPersian, IsReadAsItIsTyped) {
    TempDir dir;
    auto found = [&dir](const std::string& stored, const std::string& typed) {
        writeBytes(dir.file("vamp.dat"), vamp(3, "n", stored, 0));
        DataRun run = runData(dir.path(), {"find", typed, "vamp"});
        EXPECT_EQ(run.out, run.ending.status == 0 ? "vamp 1  3  n  " + stored + "  0\n" : "");
        EXPECT_EQ(run.err, "");
        return run.ending.status == 0;
    };
    expectReadAsTyped(found);
}

// Missing files hold no records; an unreadable one is named and makes the
// status 2 once the others have been searched; a part-record gets export's
// warning; an empty TEXT or an unknown kind is a usage error.
TEST(FindFiles, MissingUnreadableAndCutFilesAndUsageErrors) {
    TempDir none;
    EXPECT_EQ(runData(none.path(), {"find", "a"}).ending.status, 1);

    TempDir dir;
    // A directory under the data file's name exists but cannot be read as a file, whichever user
    // runs the test.
    ASSERT_EQ(mkdir(dir.file("persenel.dat").c_str(), 0755), 0);
    writeBytes(dir.file("vamp.dat"), concat({vamp(1, "Ali", "", 0), Bytes(10, 'a')}));
    DataRun run = runData(dir.path(), {"find", "ali"});
    EXPECT_EQ(run.ending.status, 2);
    EXPECT_EQ(run.out, "vamp 1  1  Ali    0\n");
    EXPECT_EQ(run.err, "find: persenel.dat: can't read the file: not a regular file\n"
                       "find: vamp.dat: 10 trailing bytes are not a whole record\n");
    // Naming vamp keeps the unreadable persenel.dat out, so the status shows that a part-record
    // alone is no error: 1, for nothing found.
    DataRun cut = runData(dir.path(), {"find", "zzz", "vamp"});
    EXPECT_EQ(cut.ending.status, 1);
    EXPECT_EQ(cut.err, "find: vamp.dat: 10 trailing bytes are not a whole record\n");

    // "a" would match "Ali" in vamp.dat, so the empty output shows that a bad kind or format is
    // refused before any row is printed.
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"find"},
                                               {"find", ""},
                                               {"find", "a", "staff"},
                                               {"find", "a", ""},
                                               {"find", "a", "--format", "sql"}}) {
        DataRun usage = runData(dir.path(), args);
        EXPECT_EQ(usage.ending.status, 2) << args.size();
        EXPECT_EQ(usage.out, "");
    }
    // "ali" has to match here, because a search that prints nothing would have no write to fail.
    // The failed write turns a found match into status 2, and its message stands without the
    // warning about the 10 trailing bytes.
    DataRun output = runData(dir.path(), {"find", "ali", "vamp"}, {}, {}, "/dev/full");
    EXPECT_EQ(output.ending.status, 2);
    EXPECT_EQ(output.err, "find: can't write the output: No space left on device\n");
}

} // namespace
