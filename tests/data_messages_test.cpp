// The file names in personnel-data's messages: a name given on the command
// line is shown as personnel shows a stored text, so that one holding an
// escape sequence, a bidirectional control or bytes that are not UTF-8
// cannot drive the terminal the message lands on; the file itself is still
// the one of that name.

#include "support/data_run.h"
#include "support/harness.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

using namespace harness;

namespace {

const std::string vampHeader = "code,name,family,mablaghVam\r\n";

struct NameCase {
    const char* label;
    std::string name;  // the file's name in the working directory
    std::string shown; // how the messages show it
};

void PrintTo(const NameCase& c, std::ostream* os) { *os << c.label; }

const NameCase nameCases[] = {
    {"PlainName", "loans-2026.dat", "loans-2026.dat"},
    {"Utf8Name", "\xD9\x88\xD8\xA7\xD9\x85.dat", "\xD9\x88\xD8\xA7\xD9\x85.dat"},
    {"ColourEscape", "\x1b[31mred\x1b[0m.dat", "?[31mred?[0m.dat"},
    {"ClearScreenByC1Csi",
     "a\xC2\x9B"
     "2J.dat",
     "a?2J.dat"},
    {"RightToLeftOverride",
     "loans\xE2\x80\xAE"
     "tad.exe",
     "loans?tad.exe"},
    {"LeftToRightIsolate", "\xE2\x81\xA6x.dat", "?x.dat"},
    {"LineEndThatForgesAMessage", "x\nimported 9 records", "x?imported 9 records"},
    {"CarriageReturnAndDelete", "a\rb\x7F", "a?b?"},
    {"BytesThatAreNotUtf8", "caf\xE9\xC3.dat", "caf??.dat"},
    {"TabAsPersonnelKeepsIt", "a\tb.dat", "a\tb.dat"},
};

class NamedFile : public ::testing::TestWithParam<NameCase> {};

// Each message that names the file: the trailing bytes of an export, a file
// that is no regular file for export and for import, a CSV that cannot be
// read, and a symbolic link an import will not replace.
TEST_P(NamedFile, EachMessageShowsTheNameByThePersonnelRule) {
    const NameCase& c = GetParam();
    Bytes record = vamp(7, "a", "b", 9);
    {
        TempDir dir;
        writeBytes(dir.file(c.name), concat({record, Bytes(3, 'x')}));
        DataRun run = runData(dir.path(), {"export", "vamp", c.name});
        EXPECT_EQ(run.ending.status, 0);
        EXPECT_EQ(run.out, vampHeader + "7,a,b,9\r\n");
        EXPECT_EQ(run.err, "export: " + c.shown + ": 3 trailing bytes are not a whole record\n");
    }
    {
        TempDir dir;
        ASSERT_EQ(mkdir(dir.file(c.name).c_str(), 0755), 0);
        DataRun exported = runData(dir.path(), {"export", "vamp", c.name});
        EXPECT_EQ(exported.ending.status, 1);
        EXPECT_EQ(exported.err, "export: " + c.shown + ": can't read the file: not a regular file\n");
        DataRun imported =
            runData(dir.path(), {"import", "vamp", "--into", c.name}, vampHeader + "1,a,b,2\r\n");
        EXPECT_EQ(imported.ending.status, 1);
        EXPECT_EQ(imported.err, "import: " + c.shown + ": can't open the file: not a regular file\n");
        DataRun read = runData(dir.path(), {"import", "vamp", c.name});
        EXPECT_EQ(read.ending.status, 1);
        EXPECT_EQ(read.err, "import: " + c.shown + ": can't read the file: Is a directory\n");
    }
    {
        TempDir dir;
        writeBytes(dir.file("target.dat"), record);
        ASSERT_EQ(symlink("target.dat", dir.file(c.name).c_str()), 0);
        DataRun run = runData(dir.path(), {"import", "vamp", "--into", c.name}, vampHeader + "1,a,b,2\r\n");
        EXPECT_EQ(run.ending.status, 1);
        EXPECT_EQ(run.err,
                  "import: " + c.shown +
                      ": can't write the file: it is a symbolic link, which the new file would replace\n");
        EXPECT_EQ(readBytes(dir.file("target.dat")), record);
    }
}

// The name is only shown so: the file read and written is the one named,
// and a restore names it as the messages do.
TEST_P(NamedFile, TheFileOfThatNameIsTheOneUsed) {
    const NameCase& c = GetParam();
    TempDir dir;
    DataRun imported = runData(dir.path(), {"import", "vamp", "--into", c.name}, vampHeader + "1,a,b,2\r\n");
    EXPECT_EQ(imported.ending.status, 0);
    EXPECT_EQ(imported.err, "imported 1 records\n");
    EXPECT_EQ(readBytes(dir.file(c.name)), vamp(1, "a", "b", 2));
    if (c.shown != c.name) {
        EXPECT_FALSE(exists(dir.file(c.shown)));
    }
    DataRun exported = runData(dir.path(), {"export", "vamp", c.name});
    EXPECT_EQ(exported.ending.status, 0);
    EXPECT_EQ(exported.out, vampHeader + "1,a,b,2\r\n");
    EXPECT_EQ(exported.err, "");
    DataRun replaced =
        runData(dir.path(), {"import", "vamp", "--replace", "--into", c.name}, vampHeader + "3,c,d,4\r\n");
    EXPECT_EQ(replaced.ending.status, 0);
    EXPECT_EQ(replaced.err, "replaced " + c.shown + ": 1 records (1 before)\n");
    EXPECT_EQ(readBytes(dir.file(c.name)), vamp(3, "c", "d", 4));
}

INSTANTIATE_TEST_SUITE_P(Names, NamedFile, ::testing::ValuesIn(nameCases),
                         [](const auto& p) { return std::string(p.param.label); });

} // namespace

// A symbolic link under a data file's name is followed only when it is the
// running user's or the folder's owner's, and only to a file that is not a
// link itself; a relative target is found from the link's own folder. The
// others are files that cannot be read, and the message says why.
TEST(LinkedDataFile, IsReadOnlyWhenItsOwnerMayHavePutItThereAndTheMessageSaysWhy) {
    constexpr uid_t nobody = 65534;
    Bytes record = vamp(7, "a", "b", 9);
    TempDir dir;
    ASSERT_EQ(mkdir(dir.file("office").c_str(), 0755), 0);
    writeBytes(dir.file("office/records"), record);
    ASSERT_EQ(symlink("records", dir.file("office/vamp.dat").c_str()), 0);
    DataRun own = runData(dir.path(), {"export", "vamp", "office/vamp.dat"});
    EXPECT_EQ(own.ending.status, 0) << own.err;
    EXPECT_EQ(own.out, vampHeader + "7,a,b,9\r\n");

    ASSERT_EQ(lchown(dir.file("office/vamp.dat").c_str(), nobody, nobody), 0);
    ASSERT_EQ(symlink("records", dir.file("office/middle").c_str()), 0);
    ASSERT_EQ(symlink("middle", dir.file("office/hoghughi.dat").c_str()), 0);
    const std::pair<std::vector<std::string>, std::string> refused[] = {
        {{"export", "vamp", "office/vamp.dat"},
         "export: office/vamp.dat: can't read the file: it is a symbolic link owned by another user\n"},
        {{"export", "hoghughi", "office/hoghughi.dat"},
         "export: office/hoghughi.dat: can't read the file: it is a link to a link\n"},
    };
    for (const auto& [args, message] : refused) {
        DataRun run = runData(dir.path(), args);
        EXPECT_EQ(run.ending.status, 1);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, message);
    }
    DataRun checked = runData(dir.file("office"), {"check", "vamp"});
    EXPECT_NE(checked.ending.status, 0);
    EXPECT_NE(checked.err.find("vamp.dat: can't read the file: it is a symbolic link owned by another user"),
              std::string::npos)
        << checked.err;
    EXPECT_EQ(readBytes(dir.file("office/records")), record);
}
