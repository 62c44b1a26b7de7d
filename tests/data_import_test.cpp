// import through the real program: which inputs it takes and the exact
// records they give, and for every refused input the one line it reports,
// status 1 and a data file left byte for byte as it was.

#include "support/data_run.h"
#include "support/harness.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <sys/stat.h>

using namespace harness;

namespace {

const std::string persenelHeader = "code,name,family,semat\r\n";
const std::string hoghughiHeader = "code,hoghughPaie,ezafehKari,padash,name\r\n";
const std::string vampHeader = "code,name,family,mablaghVam\r\n";

struct ImportCase {
    const char* name;
    const char* kind;
    std::string input;
    int status;
    std::string err;
    Bytes file; // the data file afterwards (none when the case leaves no file)
};

void PrintTo(const ImportCase& c, std::ostream* os) { *os << c.name; }

std::string repeat(const std::string& s, int times) {
    std::string r;
    for (int i = 0; i < times; ++i) r += s;
    return r;
}

const std::string nineteen = repeat("n", 19);
const std::string eSharp = "\xC3\xA9"; // é in UTF-8, two bytes

const ImportCase importCases[] = {
    // Accepted inputs and the records they give.
    {"PersenelRows", "persenel",
     persenelHeader + "1,ali,rezaei,modir\r\n-2147483648,,\"a,\"\"b\"\"\",\" x\r\ny \"\r\n", 0,
     "imported 2 records\n",
     concat({persenel(1, "ali", "rezaei", "modir"), persenel(-2147483647 - 1, "", "a,\"b\"", " x\r\ny ")})},
    {"HoghughiRows", "hoghughi", hoghughiHeader + "7,100,+20,-30,\xE9l\xE9\n", 0, "imported 1 records\n",
     hoghughi(7, 100, 20, -30, "\xE9l\xE9")},
    {"VampRowsLfAndLastWithoutLineEnd", "vamp", vampHeader + "3,a,b,2147483647\n4,c,d,0", 0,
     "imported 2 records\n", concat({vamp(3, "a", "b", 2147483647), vamp(4, "c", "d", 0)})},
    {"TextsAtTheirWidths", "persenel",
     persenelHeader + "1," + nineteen + "," + repeat("f", 24) + "," + repeat("s", 22) + "\r\n", 0,
     "imported 1 records\n", persenel(1, nineteen, repeat("f", 24), repeat("s", 22))},
    {"Utf8TextAtItsWidthInBytes", "hoghughi", hoghughiHeader + "1,0,0,0,n" + repeat(eSharp, 9) + "\r\n", 0,
     "imported 1 records\n", hoghughi(1, 0, 0, 0, "n" + repeat(eSharp, 9))},
    {"VampFamilyAtItsWidth", "vamp", vampHeader + "1,x," + repeat("f", 27) + ",5\r\n", 0,
     "imported 1 records\n", vamp(1, "x", repeat("f", 27), 5)},
    {"ByteOrderMarkAndQuotedHeader", "vamp", "\xEF\xBB\xBF\"code\",name,\"family\",mablaghVam\r\n1,a,b,2\r\n",
     0, "imported 1 records\n", vamp(1, "a", "b", 2)},
    {"EmptyInput", "persenel", "", 0, "imported 0 records\n", {}},
    {"HeaderAlone", "persenel", persenelHeader, 0, "imported 0 records\n", {}},

    // Refused fields.
    {"NameOverItsWidth",
     "persenel",
     persenelHeader + "1," + nineteen + "n,f,s\r\n",
     1,
     "import: line 2, column name: longer than 19 bytes\n",
     {}},
    {"FamilyOverItsWidth",
     "persenel",
     persenelHeader + "1,n," + repeat("f", 25) + ",s\r\n",
     1,
     "import: line 2, column family: longer than 24 bytes\n",
     {}},
    {"SematOverItsWidth",
     "persenel",
     persenelHeader + "1,n,f," + repeat("s", 23) + "\r\n",
     1,
     "import: line 2, column semat: longer than 22 bytes\n",
     {}},
    {"Utf8TextOverItsWidthInBytes",
     "hoghughi",
     hoghughiHeader + "1,0,0,0," + repeat(eSharp, 10) + "\r\n",
     1,
     "import: line 2, column name: longer than 19 bytes\n",
     {}},
    {"VampFamilyOverItsWidth",
     "vamp",
     vampHeader + "1,x," + repeat("f", 28) + ",5\r\n",
     1,
     "import: line 2, column family: longer than 27 bytes\n",
     {}},
    {"ZeroByteInText",
     "vamp",
     vampHeader + "1,a" + std::string(1, '\0') + "b,c,5\r\n",
     1,
     "import: line 2, column name: holds a zero byte\n",
     {}},
    {"NumberOutOfRange",
     "hoghughi",
     hoghughiHeader + "1,0,0,0,a\r\n2,2147483648,0,0,b\r\n",
     1,
     "import: line 3, column hoghughPaie: outside the signed 32-bit range\n",
     {}},
    {"NumberOf64Bytes", "hoghughi", hoghughiHeader + "1," + repeat("0", 63) + "5,0,0,a\r\n", 0,
     "imported 1 records\n", hoghughi(1, 5, 0, 0, "a")},
    {"NumberOver64Bytes",
     "hoghughi",
     hoghughiHeader + "1," + repeat("0", 64) + "5,0,0,a\r\n",
     1,
     "import: line 2, column hoghughPaie: not a decimal number\n",
     {}},
    {"NumberOf20Digits",
     "vamp",
     vampHeader + "1,a,b,18446744073709551617\r\n",
     1,
     "import: line 2, column mablaghVam: outside the signed 32-bit range\n",
     {}},
    {"NumberWithBlank",
     "hoghughi",
     hoghughiHeader + "1,0, 5,0,a\r\n",
     1,
     "import: line 2, column ezafehKari: not a decimal number\n",
     {}},
    {"NumberMissing",
     "vamp",
     vampHeader + "1,a,b,\r\n",
     1,
     "import: line 2, column mablaghVam: a number is required\n",
     {}},
    {"CodeNotANumber",
     "persenel",
     persenelHeader + "x1,a,b,c\r\n",
     1,
     "import: line 2, column code: not a decimal number\n",
     {}},
    {"RowLineAfterMultiLineRow",
     "persenel",
     persenelHeader + "1,\"a\nb\",c,d\r\n2,e,f,g\r\n3.0,h,i,j\r\n",
     1,
     "import: line 5, column code: not a decimal number\n",
     {}},

    // Refused rows and headers.
    {"MissingColumn",
     "hoghughi",
     hoghughiHeader + "1,0,0,0\r\n",
     1,
     "import: line 2: expected 5 fields, found 4\n",
     {}},
    {"ExtraColumn",
     "persenel",
     persenelHeader + "1,a,b,c,\r\n",
     1,
     "import: line 2: expected 4 fields, found 5\n",
     {}},
    // Refused at the first field too many, or the first byte over a text's
    // width: what follows in the row is never read.
    {"RefusedAtTheFirstFieldTooMany",
     "persenel",
     persenelHeader + "1,a,b,c,d,e\"f\r\n",
     1,
     "import: line 2: expected 4 fields, found 5\n",
     {}},
    {"RefusedAtTheFirstByteOverTheWidth",
     "persenel",
     persenelHeader + "1,a,\"" + repeat("f", 25) + "\"\"\n",
     1,
     "import: line 2, column family: longer than 24 bytes\n",
     {}},
    {"EmptyLine",
     "persenel",
     persenelHeader + "1,a,b,c\r\n\r\n2,a,b,c\r\n",
     1,
     "import: line 3: the line is empty\n",
     {}},
    {"BrokenQuoting",
     "persenel",
     persenelHeader + "1,\"a\"b,c,d\r\n",
     1,
     "import: line 2: a closing quote must be followed by a comma or a line end\n",
     {}},
    {"WrongHeaderOrder",
     "persenel",
     "code,family,name,semat\r\n",
     1,
     "import: line 1: the header must be code,name,family,semat\n",
     {}},
    {"HeaderOfAnotherKind",
     "vamp",
     persenelHeader,
     1,
     "import: line 1: the header must be code,name,family,mablaghVam\n",
     {}},
    {"HeaderMissingAColumn",
     "hoghughi",
     "code,hoghughPaie,ezafehKari,padash\r\n",
     1,
     "import: line 1: the header must be code,hoghughPaie,ezafehKari,padash,name\n",
     {}},
    {"HeaderWithAnExtraColumn",
     "persenel",
     "code,name,family,semat,x\r\n",
     1,
     "import: line 1: the header must be code,name,family,semat\n",
     {}},
    {"HeaderInOtherCase",
     "persenel",
     "Code,name,family,semat\r\n",
     1,
     "import: line 1: the header must be code,name,family,semat\n",
     {}},
    {"HeaderWithBlank",
     "persenel",
     "code, name,family,semat\r\n",
     1,
     "import: line 1: the header must be code,name,family,semat\n",
     {}},
    {"RowsWithoutHeader",
     "persenel",
     "1,a,b,c\r\n",
     1,
     "import: line 1: the header must be code,name,family,semat\n",
     {}},
};

class Import : public ::testing::TestWithParam<ImportCase> {};

TEST_P(Import, IntoAnAbsentFile) {
    const ImportCase& c = GetParam();
    TempDir dir;
    std::string file = dir.file(std::string(c.kind) + ".dat");
    DataRun run = runData(dir.path(), {"import", c.kind}, c.input);
    EXPECT_TRUE(run.ending.exited);
    EXPECT_EQ(run.ending.status, c.status);
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.out, "");
    if (c.file.empty())
        EXPECT_FALSE(exists(file)) << "a data file was created";
    else
        EXPECT_EQ(readBytes(file), c.file);
}

// The same input into a file that ends in a part-record: a refused input
// leaves it byte for byte; an accepted one pads it and appends behind it.
TEST_P(Import, BehindAPartRecord) {
    const ImportCase& c = GetParam();
    TempDir dir;
    std::string file = dir.file(std::string(c.kind) + ".dat");
    Bytes old(10, 0xAB);
    writeBytes(file, old);
    DataRun run = runData(dir.path(), {"import", c.kind, file}, c.input);
    EXPECT_EQ(run.ending.status, c.status);
    if (c.status != 0 || c.file.empty()) {
        EXPECT_EQ(readBytes(file), old);
        return;
    }
    old.resize(kindOfFile(std::string(c.kind) + ".dat").size, 0);
    EXPECT_EQ(readBytes(file), concat({old, c.file}));
}

INSTANTIATE_TEST_SUITE_P(Cases, Import, ::testing::ValuesIn(importCases),
                         [](const auto& param) { return std::string(param.param.name); });

// A directory or a FIFO in the data file's place: nothing is written, nothing
// waits, and the reason is given.
TEST(ImportTarget, ThatIsNoRegularFile) {
    for (bool fifo : {false, true}) {
        TempDir dir;
        std::string file = dir.file("vamp.dat");
        ASSERT_EQ(fifo ? mkfifo(file.c_str(), 0644) : mkdir(file.c_str(), 0755), 0);
        DataRun run = runData(dir.path(), {"import", "vamp"}, vampHeader + "1,a,b,2\r\n");
        EXPECT_EQ(run.ending.status, 1);
        EXPECT_EQ(run.err, "import: vamp.dat: can't open the file: not a regular file\n");
    }
}

// Standard input that fails to read (a directory) is an error, never an
// empty input that imports nothing with status 0.
TEST(ImportInput, ThatCannotBeRead) {
    TempDir dir;
    std::string file = dir.file("vamp.dat");
    writeBytes(file, vamp(1, "a", "b", 2));
    DataOptions options;
    options.inputFile = dir.path().c_str();
    DataRun run = runData(dir.path(), {"import", "vamp"}, options);
    EXPECT_EQ(run.ending.status, 1);
    EXPECT_EQ(run.err, "import: can't read the input: Is a directory\n");
    EXPECT_EQ(readBytes(file), vamp(1, "a", "b", 2));
}

} // namespace
