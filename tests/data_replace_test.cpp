// import --replace, the restore: the data file becomes exactly the CSV's
// records, however many it held, and says how many it had; and --dry-run,
// which checks and counts everything and leaves every file as it was.

#include "support/data_run.h"
#include "support/harness.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <sys/stat.h>
#include <vector>

using namespace harness;

namespace {

// The lines end in CRLF here. A case that passes this text plus another "\r\n" gives a blank line
// after the header, which must count as no row.
const std::string header = "code,name,family,semat\r\n";
// Codes 7 and 8 occur in none of the old records, so an old record left behind or a new one
// appended shows up in the byte comparison.
const std::string twoRows = header + "7,new,one,x\r\n8,new,two,y\r\n";

Bytes threeOld() {
    return concat({persenel(1, "old", "a", "b"), persenel(2, "old", "c", "d"), persenel(3, "old", "e", "f")});
}

// These are the bytes twoRows must turn into, so the two have to be changed together.
Bytes twoNew() { return concat({persenel(7, "new", "one", "x"), persenel(8, "new", "two", "y")}); }

// An empty optional and an empty Bytes mean different things: the first is no file at all, the
// second a file of zero bytes. The args follow "import persenel" and name no CSV file, so the rows
// come from input.
struct ReplaceCase {
    const char* name;
    std::optional<Bytes> before; // persenel.dat; none: there is no file
    std::vector<std::string> args;
    std::string input;
    int status;
    std::string err;
    std::optional<Bytes> after; // none: there is still no file
};

// Google Test finds this by argument-dependent lookup, so it has to stay in the namespace of
// ReplaceCase; without it a failure would print the struct's raw bytes.
void PrintTo(const ReplaceCase& c, std::ostream* os) { *os << c.name; }

std::vector<ReplaceCase> replaceCases() {
    // Three whole records and a cut one: the message counts the 10 loose bytes, while "3 before"
    // counts whole records only. A real replacement drops those bytes, a dry run must leave them
    // in place.
    Bytes withPart = concat({threeOld(), Bytes(10, 0xAB)});
    return {
        {"ThreeRecordsByTwo",
         threeOld(),
         {"--replace"},
         twoRows,
         0,
         "replaced persenel.dat: 2 records (3 before)\n",
         twoNew()},
        {"APartRecordIsDroppedAndTold",
         withPart,
         {"--replace"},
         twoRows,
         0,
         "import: persenel.dat: 10 trailing bytes are not a whole record\n"
         "replaced persenel.dat: 2 records (3 before)\n",
         twoNew()},
        {"AMissingFileIsCreated",
         std::nullopt,
         {"--replace"},
         twoRows,
         0,
         "replaced persenel.dat: 2 records (0 before)\n",
         twoNew()},
        {"AHeaderAloneLeavesAnEmptyFile",
         threeOld(),
         {"--replace"},
         header,
         0,
         "replaced persenel.dat: 0 records (3 before)\n",
         Bytes{}},
        {"AHeaderAloneCreatesAnEmptyFile",
         std::nullopt,
         {"--replace"},
         header + "\r\n",
         0,
         "replaced persenel.dat: 0 records (0 before)\n",
         Bytes{}},
        {"AnInputWithoutAHeaderIsRefused",
         threeOld(),
         {"--replace"},
         "",
         1,
         "import: line 1: no header\n",
         threeOld()},
        {"ABadRowLeavesTheFile",
         threeOld(),
         {"--replace"},
         twoRows + "x,a,b,c\r\n",
         1,
         "import: line 4, column code: not a decimal number: \"x\"\n",
         threeOld()},

        // A dry run reads and counts, and writes, creates and removes nothing.
        {"DryRunOfAnAppend", threeOld(), {"--dry-run"}, twoRows, 0, "would import 2 records\n", threeOld()},
        {"DryRunOfAReplacement",
         withPart,
         {"--replace", "--dry-run"},
         twoRows,
         0,
         "import: persenel.dat: 10 trailing bytes are not a whole record\n"
         "would replace persenel.dat: 2 records (3 before)\n",
         withPart},
        {"DryRunOfAReplacementOfAMissingFile",
         std::nullopt,
         {"--dry-run", "--replace"},
         twoRows,
         0,
         "would replace persenel.dat: 2 records (0 before)\n",
         std::nullopt},
        {"DryRunOfAHeaderAlone",
         std::nullopt,
         {"--dry-run"},
         header,
         0,
         "would import 0 records\n",
         std::nullopt},
        {"DryRunOfABadInput",
         threeOld(),
         {"--dry-run", "--replace"},
         twoRows + "9,a,b\r\n",
         1,
         "import: line 4: expected 4 fields, found 3\n",
         threeOld()},
    };
}

class ImportReplace : public ::testing::TestWithParam<ReplaceCase> {};

TEST_P(ImportReplace, LeavesExactlyTheCsvsRecordsOrTheOldFile) {
    const ReplaceCase& c = GetParam();
    TempDir dir;
    std::string file = dir.file("persenel.dat");
    if (c.before) writeBytes(file, *c.before);
    struct stat before = {};
    // Stays false when the case starts without a file, which skips the comparison of file status
    // at the end.
    bool had = c.before && stat(file.c_str(), &before) == 0;
    std::vector<std::string> args = {"import", "persenel"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    DataRun run = runData(dir.path(), args, c.input);
    EXPECT_TRUE(run.ending.exited);
    EXPECT_EQ(run.ending.status, c.status);
    EXPECT_EQ(run.err, c.err);
    // Counts and errors alike belong on the error stream, those of a dry run included.
    EXPECT_EQ(run.out, "");
    if (c.after)
        EXPECT_EQ(readBytes(file), *c.after);
    else
        EXPECT_FALSE(exists(file)) << "a data file was created";
    // The work file must be gone after a success, a refused input and a dry run alike.
    EXPECT_FALSE(exists(dir.file("temp.dat")));
    // A file that must stay as it was is the same file, never rewritten.
    struct stat after = {};
    // Equal bytes alone would not show a rewrite. A new file renamed over the old one changes the
    // inode number, and writing the same bytes in place changes the modification time, so both are
    // compared.
    if (had && c.after == c.before && stat(file.c_str(), &after) == 0) {
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
        EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ImportReplace, ::testing::ValuesIn(replaceCases()),
                         [](const auto& param) { return std::string(param.param.name); });

// The restore of an export gives back the same file, as often as it is
// run: nothing is doubled.
TEST(ImportReplace, ARestoreRunTwiceGivesTheExportedFile) {
    TempDir dir;
    // Texts that test the round trip: Persian letters in UTF-8, a comma and double quotes, which
    // CSV has to quote, and an empty field.
    Bytes records = concat({persenel(1, "علی", "احمدی", "کارمند"), persenel(2, "a,b", "say \"hi\"", "")});
    writeBytes(dir.file("persenel.dat"), records);
    DataRun out = runData(dir.path(), {"export", "persenel"});
    ASSERT_EQ(out.ending.status, 0);
    writeBytes(dir.file("backup.csv"), Bytes(out.out.begin(), out.out.end()));
    // The record added after the export must vanish in the first restore. That run therefore
    // reports 3 before and the second reports 2, and both leave the two exported records.
    writeBytes(dir.file("persenel.dat"), concat({records, persenel(3, "later", "x", "y")}));
    for (int run = 0; run < 2; ++run) {
        DataRun in = runData(dir.path(), {"import", "persenel", "backup.csv", "--replace"});
        EXPECT_EQ(in.ending.status, 0) << in.err;
        EXPECT_EQ(in.err,
                  std::string("replaced persenel.dat: 2 records (") + (run == 0 ? "3" : "2") + " before)\n");
        EXPECT_EQ(readBytes(dir.file("persenel.dat")), records);
    }
}

// --into names the one file replaced; the kind's own file is left alone.
TEST(ImportReplace, IntoAnotherFileReplacesThatFileOnly) {
    TempDir dir;
    ASSERT_EQ(mkdir(dir.file("sub").c_str(), 0755), 0);
    writeBytes(dir.file("persenel.dat"), threeOld());
    // One record here against three in persenel.dat, so "1 before" proves that the count was taken
    // from the file named by --into.
    writeBytes(dir.file("sub/other.dat"), persenel(9, "x", "y", "z"));
    DataRun run =
        runData(dir.path(), {"import", "persenel", "--into", "sub/other.dat", "--replace"}, twoRows);
    EXPECT_EQ(run.ending.status, 0) << run.err;
    EXPECT_EQ(run.err, "replaced sub/other.dat: 2 records (1 before)\n");
    EXPECT_EQ(readBytes(dir.file("sub/other.dat")), twoNew());
    EXPECT_EQ(readBytes(dir.file("persenel.dat")), threeOld());
}

// A dry run's replacement looks at the data file as export does: a file
// that cannot be read is told, with status 1.
TEST(ImportReplace, DryRunOfAFileThatCannotBeRead) {
    TempDir dir;
    // A directory cannot be read as a data file whoever runs the test, whereas mode bits would not
    // stop root.
    ASSERT_EQ(mkdir(dir.file("persenel.dat").c_str(), 0755), 0);
    DataRun run = runData(dir.path(), {"import", "persenel", "--replace", "--dry-run"}, twoRows);
    EXPECT_EQ(run.ending.status, 1);
    EXPECT_EQ(run.err, "import: persenel.dat: can't read the file: not a regular file\n");
}

} // namespace
