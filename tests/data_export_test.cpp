// export through the real program, byte for byte, and the round trip of
// every kind: export, import into an empty file, and the same records back.

#include "support/data_run.h"
#include "support/harness.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/stat.h>

using namespace harness;

namespace {

const std::string persenelHeader = "code,name,family,semat\r\n";
const std::string hoghughiHeader = "code,hoghughPaie,ezafehKari,padash,name\r\n";
const std::string vampHeader = "code,name,family,mablaghVam\r\n";

// One file (or none) in the working directory, one export of it: the CSV
// byte for byte, the warnings, the status, and nothing created. "{file}" in
// the arguments and the warnings stands for the file's path.
struct ExportCase {
    const char* name;
    const char* file; // in the working directory; null: there is none
    Bytes bytes;
    std::vector<std::string> args;
    std::string out;
    std::string err;
    int status = 0;
};

void PrintTo(const ExportCase& c, std::ostream* os) { *os << c.name; }

std::string withFile(std::string text, const std::string& file) {
    const std::string mark = "{file}";
    for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark, at + file.size()))
        text.replace(at, mark.size(), file);
    return text;
}

std::vector<ExportCase> exportCases() {
    Bytes reused = persenel(0, "a long given name", "a long family name", "a long job title");
    putPersenel(reused, 5, "ali", "x", "");
    Bytes wideName = hoghughi(1, 2, 3, 4, "");
    const RecordField& name = hoghughiKind().field("name");
    std::fill_n(wideName.begin() + static_cast<long>(name.offset), name.width, 'z');
    return {
        {"PersenelByteForByte",
         "persenel.dat",
         concat({persenel(1, "ali", "a,b", "say \"hi\""), reused,
                 persenel(-2147483647 - 1, "\xE9t\xE9", "\xD8\xB9", "a\r\nb")}),
         {"export", "persenel"},
         persenelHeader +
             "1,ali,\"a,b\",\"say \"\"hi\"\"\"\r\n5,ali,x,\r\n-2147483648,\xE9t\xE9,\xD8\xB9,\"a\r\nb\"\r\n",
         ""},
        {"HoghughiByteForByte",
         "hoghughi.dat",
         concat({hoghughi(2147483647, -1, 0, 13, " pad "), hoghughi(10, 10, 10, 10, "")}),
         {"export", "hoghughi"},
         hoghughiHeader + "2147483647,-1,0,13, pad \r\n10,10,10,10,\r\n",
         ""},
        {"VampByteForByte",
         "vamp.dat",
         vamp(0, "n\tm", "fam", -7),
         {"export", "vamp"},
         vampHeader + "0,n\tm,fam,-7\r\n",
         ""},
        {"MissingFileGivesTheHeaderAlone", nullptr, {}, {"export", "hoghughi"}, hoghughiHeader, ""},
        {"PartRecordIsLeftOutWithAWarning",
         "other.bin",
         concat({vamp(1, "a", "b", 2), Bytes(30, 'x')}),
         {"export", "vamp", "{file}"},
         vampHeader + "1,a,b,2\r\n",
         "export: {file}: 30 trailing bytes are not a whole record\n"},
        {"TextWithoutZeroByteIsExportedWhole",
         "hoghughi.dat",
         wideName,
         {"export", "hoghughi"},
         hoghughiHeader + "1,2,3,4," + std::string(20, 'z') + "\r\n",
         ""},
        // A regular file whose read fails (EIO at its first byte): status 1
        // and the reason, never a short CSV with status 0.
        {"ReadThatFails",
         nullptr,
         {},
         {"export", "persenel", "/proc/self/mem"},
         persenelHeader,
         "export: /proc/self/mem: can't read the file: Input/output error\n",
         1},
    };
}

class Export : public ::testing::TestWithParam<ExportCase> {};

TEST_P(Export, WritesTheCsvAndTheWarnings) {
    const ExportCase& c = GetParam();
    TempDir dir;
    std::string file = c.file ? dir.file(c.file) : "";
    if (c.file) writeBytes(file, c.bytes);
    std::vector<std::string> args;
    for (const std::string& a : c.args) args.push_back(withFile(a, file));
    DataRun run = runData(dir.path(), args);
    EXPECT_EQ(run.ending.status, c.status);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, withFile(c.err, file));
    // Only read: the file as it was, and nothing else in the directory.
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
        names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, c.file ? std::vector<std::string>{c.file} : std::vector<std::string>{});
    if (c.file) {
        EXPECT_EQ(readBytes(file), c.bytes);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, Export, ::testing::ValuesIn(exportCases()),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(ExportFailure, FileThatIsNoRegularFile) {
    for (bool fifo : {false, true}) {
        TempDir dir;
        std::string file = dir.file("persenel.dat");
        ASSERT_EQ(fifo ? mkfifo(file.c_str(), 0644) : mkdir(file.c_str(), 0755), 0);
        DataRun run = runData(dir.path(), {"export", "persenel"});
        EXPECT_EQ(run.ending.status, 1);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, "export: persenel.dat: can't read the file: not a regular file\n");
    }
}

// An output that takes nothing: the failure is reported, never a cut-short
// CSV with status 0.
TEST(ExportFailure, OutputThatCannotBeWritten) {
    TempDir dir;
    writeBytes(dir.file("vamp.dat"), vamp(1, "a", "b", 2));
    DataRun exported = runData(dir.path(), {"export", "vamp"}, {}, {}, "/dev/full");
    EXPECT_EQ(exported.ending.status, 1);
    EXPECT_EQ(exported.err, "export: can't write the output: No space left on device\n");
    DataRun checked = runData(dir.path(), {"check"}, {}, {}, "/dev/full");
    EXPECT_EQ(checked.ending.status, 2);
    EXPECT_EQ(checked.err, "check: can't write the output: No space left on device\n");
}

// Round trip of a file that check finds clean: the records come back byte for byte, except the leftovers
// behind each zero byte, which come back as zeros.
TEST(RoundTrip, EveryKind) {
    struct Case {
        const char* kind;
        Bytes file;
        Bytes back;
    };
    Bytes reusedP = persenel(0, "a long given name", "a long family name", "a long job title");
    putPersenel(reusedP, 5, "ali", "", "x,y\"z");
    Bytes reusedH = hoghughi(0, 0, 0, 0, "eighteen characters");
    putHoghughi(reusedH, 9, 1, 2, 3, "\xC3\xA9");
    Bytes reusedV = vamp(0, "a long given name", "a longer family name here", 0);
    putVamp(reusedV, -9, "a b", "c,d", -2147483647 - 1);
    const std::string n19(19, 'n');
    const Case cases[] = {
        {"persenel",
         concat({persenel(1, n19, std::string(24, 'f'), std::string(22, 's')), reusedP,
                 persenel(1, "", "", "")}),
         concat({persenel(1, n19, std::string(24, 'f'), std::string(22, 's')),
                 persenel(5, "ali", "", "x,y\"z"), persenel(1, "", "", "")})},
        {"hoghughi", concat({reusedH, hoghughi(2147483647, -1, 0, 1, n19)}),
         concat({hoghughi(9, 1, 2, 3, "\xC3\xA9"), hoghughi(2147483647, -1, 0, 1, n19)})},
        {"vamp", concat({reusedV, vamp(3, "\xD8\xB9\xD9\x84\xDB\x8C", std::string(27, 'f'), 7)}),
         concat({vamp(-9, "a b", "c,d", -2147483647 - 1),
                 vamp(3, "\xD8\xB9\xD9\x84\xDB\x8C", std::string(27, 'f'), 7)})},
    };
    for (const Case& c : cases) {
        TempDir dir;
        writeBytes(dir.file(std::string(c.kind) + ".dat"), c.file);
        DataRun check = runData(dir.path(), {"check", c.kind});
        ASSERT_EQ(check.ending.status, 0) << check.out;
        DataRun out = runData(dir.path(), {"export", c.kind});
        ASSERT_EQ(out.ending.status, 0) << c.kind;
        DataRun in = runData(dir.path(), {"import", c.kind, "--into", "back.dat"}, out.out);
        EXPECT_EQ(in.ending.status, 0) << c.kind << ": " << in.err;
        EXPECT_EQ(readBytes(dir.file("back.dat")), c.back) << c.kind;
    }
}

// An export loads into SQLite with .import --csv: the header names the
// columns and every value arrives as written.
TEST(ExportToSqlite, LoadsIntoSqlite) {
    if (std::system("command -v sqlite3 >/dev/null") != 0) GTEST_FAIL() << "sqlite3 is not installed";
    TempDir dir;
    writeBytes(dir.file("vamp.dat"), concat({vamp(1, "a,b", "say \"hi\"", 500), vamp(2, "c\r\nd", "e", -3)}));
    DataRun out = runData(dir.path(), {"export", "vamp"});
    writeBytes(dir.file("vamp.csv"), Bytes(out.out.begin(), out.out.end()));
    std::string command = "cd '" + dir.path() +
                          "' && sqlite3 db '.import --csv vamp.csv vamp' "
                          "'SELECT code, name, family, mablaghVam FROM vamp ORDER BY code' > result.txt";
    ASSERT_EQ(std::system(command.c_str()), 0);
    EXPECT_EQ(text(readBytes(dir.file("result.txt"))), "1|a,b|say \"hi\"|500\n2|c\r\nd|e|-3\n");
}

} // namespace
