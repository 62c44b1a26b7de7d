// import through the real program: which inputs it takes and the exact
// records they give, and for every refused input the lines it reports,
// status 1 and a data file left byte for byte as it was.

#include "support/data_run.h"
#include "support/harness.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <utility>
#include <vector>

using namespace harness;

namespace {

// The headers name the columns in the order the record helpers take their values. They must stay
// above importCases, which is built from them at start-up.
const std::string persenelHeader = "code,name,family,semat\r\n";
const std::string hoghughiHeader = "code,hoghughPaie,ezafehKari,padash,name\r\n";
const std::string vampHeader = "code,name,family,mablaghVam\r\n";

// One CSV input and all that must follow from it. Both parameterised tests below run each entry,
// so it has to hold for a new data file and for one that already has bytes in it.
struct ImportCase {
    // Becomes the last part of the test's name, so it must be unique and made of letters, digits
    // and underscores only.
    const char* name;
    // Also gives the data file its name, the kind with .dat behind it.
    const char* kind;
    // A std::string can carry a zero byte, but a plain literal would be cut at it. ZeroByteInText
    // therefore joins in std::string(1, '\0').
    std::string input;
    int status;
    // The whole error output, which on success is the count of imported records. Standard output
    // stays empty either way.
    std::string err;
    Bytes file;                         // the data file afterwards (none when the case leaves no file)
    // The default lets most entries leave this out.
    std::vector<std::string> args = {}; // options after the kind
};

// GoogleTest finds this by its name and the argument's type, and prints the case's name instead of
// a dump of the struct's bytes.
void PrintTo(const ImportCase& c, std::ostream* os) { *os << c.name; }

// Builds texts exactly at a width and one byte over it: 24 letters fit persenel's family, 25 are
// refused. A count of zero gives an empty string.
std::string repeat(const std::string& s, int times) {
    std::string r;
    for (int i = 0; i < times; ++i) r += s;
    return r;
}

// The longest name that persenel and hoghughi take. One more "n" makes the 20 bytes that
// NameOverItsWidth expects to be refused.
const std::string nineteen = repeat("n", 19);
// Two bytes for one character show that widths count bytes: "n" and nine of these make 19 and fit,
// ten make 20 and are refused though they are only ten characters.
const std::string eSharp = "\xC3\xA9"; // é in UTF-8, two bytes

const ImportCase importCases[] = {
    // Accepted inputs and the records they give.
    {"PersenelRows", "persenel",
     persenelHeader + "1,ali,rezaei,modir\r\n-2147483648,,\"a,\"\"b\"\"\",\" x\ty \"\r\n", 0,
     "imported 2 records\n",
     concat({persenel(1, "ali", "rezaei", "modir"), persenel(-2147483647 - 1, "", "a,\"b\"", " x\ty ")})},
    // --keep-bytes stores what the text check refuses: line ends, control
    // characters, bytes that are not UTF-8.
    {"KeepBytesTakesControlsAndLineEnds",
     "persenel",
     persenelHeader + "1,\"a\r\nb\",\x1B[2J,\xE2\x80\xAE\x7F\r\n",
     0,
     "imported 1 records\n",
     persenel(1, "a\r\nb", "\x1B[2J", "\xE2\x80\xAE\x7F"),
     {"--keep-bytes"}},
    {"KeepBytesTakesLatin1",
     "hoghughi",
     hoghughiHeader + "7,100,+20,-30,\xE9l\xE9\n",
     0,
     "imported 1 records\n",
     hoghughi(7, 100, 20, -30, "\xE9l\xE9"),
     {"--keep-bytes"}},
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
    {"HeaderAlone", "persenel", persenelHeader, 0, "imported 0 records\n", {}},
    {"HeaderAndTheEmptyLastLine", "persenel", persenelHeader + "\r\n", 0, "imported 0 records\n", {}},
    {"ColumnsInAnotherOrder", "persenel", "semat,code,family,name\r\nk,1,f,n\r\n", 0, "imported 1 records\n",
     persenel(1, "n", "f", "k")},
    {"HoghughiColumnsReversed", "hoghughi",
     "name,padash,ezafehKari,hoghughPaie,code\n" + eSharp + ",3,2,1,9\n", 0, "imported 1 records\n",
     hoghughi(9, 1, 2, 3, eSharp)},
    {"EmptyInput", "persenel", "", 1, "import: line 1: no header\n", {}},
    {"ByteOrderMarkAlone", "persenel", "\xEF\xBB\xBF", 1, "import: line 1: no header\n", {}},
    {"EmptyInputUnderKeepBytes", "persenel", "", 1, "import: line 1: no header\n", {}, {"--keep-bytes"}},

    // Refused fields.
    {"NameOverItsWidth",
     "persenel",
     persenelHeader + "1," + nineteen + "n,f,s\r\n",
     1,
     "import: line 2, column name: longer than 19 bytes: \"" + nineteen + "n\"\n",
     {}},
    {"FamilyOverItsWidth",
     "persenel",
     persenelHeader + "1,n," + repeat("f", 25) + ",s\r\n",
     1,
     "import: line 2, column family: longer than 24 bytes: \"" + repeat("f", 25) + "\"\n",
     {}},
    {"SematOverItsWidth",
     "persenel",
     persenelHeader + "1,n,f," + repeat("s", 23) + "\r\n",
     1,
     "import: line 2, column semat: longer than 22 bytes: \"" + repeat("s", 23) + "\"\n",
     {}},
    {"Utf8TextOverItsWidthInBytes",
     "hoghughi",
     hoghughiHeader + "1,0,0,0," + repeat(eSharp, 10) + "\r\n",
     1,
     "import: line 2, column name: longer than 19 bytes: \"" + repeat(eSharp, 10) + "\"\n",
     {}},
    {"VampFamilyOverItsWidth",
     "vamp",
     vampHeader + "1,x," + repeat("f", 28) + ",5\r\n",
     1,
     "import: line 2, column family: longer than 27 bytes: \"" + repeat("f", 28) + "\"\n",
     {}},
    {"ZeroByteInText",
     "vamp",
     vampHeader + "1,a" + std::string(1, '\0') + "b,c,5\r\n",
     1,
     "import: line 2, column name: holds a zero byte: \"a?b\"\n",
     {}},
    {"NumberOutOfRange",
     "hoghughi",
     hoghughiHeader + "1,0,0,0,a\r\n2,2147483648,0,0,b\r\n",
     1,
     "import: line 3, column hoghughPaie: outside the signed 32-bit range: \"2147483648\"\n",
     {}},
    {"NumberOf64Bytes", "hoghughi", hoghughiHeader + "1," + repeat("0", 63) + "5,0,0,a\r\n", 0,
     "imported 1 records\n", hoghughi(1, 5, 0, 0, "a")},
    {"NumberOver64Bytes",
     "hoghughi",
     hoghughiHeader + "1," + repeat("0", 64) + "5,0,0,a\r\n",
     1,
     "import: line 2, column hoghughPaie: not a decimal number: \"" + repeat("0", 40) + "...\"\n",
     {}},
    {"NumberOf20Digits",
     "vamp",
     vampHeader + "1,a,b,18446744073709551617\r\n",
     1,
     "import: line 2, column mablaghVam: outside the signed 32-bit range: \"18446744073709551617\"\n",
     {}},
    {"NumberWithBlank",
     "hoghughi",
     hoghughiHeader + "1,0, 5,0,a\r\n",
     1,
     "import: line 2, column ezafehKari: not a decimal number: \" 5\"\n",
     {}},
    {"NumberMissing",
     "vamp",
     vampHeader + "1,a,b,\r\n",
     1,
     "import: line 2, column mablaghVam: a number is required: \"\"\n",
     {}},
    {"CodeNotANumber",
     "persenel",
     persenelHeader + "x1,a,b,c\r\n",
     1,
     "import: line 2, column code: not a decimal number: \"x1\"\n",
     {}},
    {"RowLineAfterMultiLineRow",
     "persenel",
     persenelHeader + "1,\"a\nb\",c,d\r\n2,e,f,g\r\n3.0,h,i,j\r\n",
     1,
     "import: line 2, column name: holds a control character: \"a?b\"\n"
     "import: line 5, column code: not a decimal number: \"3.0\"\n",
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
    // Fields past the columns are counted, not kept; a field over its size
    // keeps only what its message shows.
    {"FieldsPastTheColumnsCounted",
     "persenel",
     persenelHeader + "1,a,b,c,d,\"e\r\n\",f\r\n",
     1,
     "import: line 2: expected 4 fields, found 7\n",
     {}},
    {"BrokenQuotingPastTheColumns",
     "persenel",
     persenelHeader + "1,a,b,c,d,e\"f\r\n",
     1,
     "import: line 2: a quote inside a field that does not start with one\n",
     {}},
    {"QuotedTextOverItsWidth",
     "persenel",
     persenelHeader + "1,a,\"" + repeat("f", 45) + "\",s\r\n",
     1,
     "import: line 2, column family: longer than 24 bytes: \"" + repeat("f", 40) + "...\"\n",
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
    // Headers: each column named once, by its exact name, in any order.
    {"HeaderOfAnotherKind",
     "vamp",
     persenelHeader,
     1,
     "import: line 1: unknown column semat\nimport: line 1: no column mablaghVam\n",
     {}},
    {"HeaderMissingAColumn",
     "hoghughi",
     "code,hoghughPaie,ezafehKari,padash\r\n1,2,3,4\r\n",
     1,
     "import: line 1: no column name\n",
     {}},
    {"HeaderWithAnExtraColumn",
     "persenel",
     "code,name,family,semat,x\r\n",
     1,
     "import: line 1: unknown column x\n",
     {}},
    {"HeaderInOtherCase",
     "persenel",
     "Code,name,family,semat\r\n",
     1,
     "import: line 1: unknown column Code\nimport: line 1: no column code\n",
     {}},
    {"HeaderWithBlank",
     "persenel",
     "code, name,family,semat\r\n",
     1,
     "import: line 1: unknown column  name\nimport: line 1: no column name\n",
     {}},
    {"HeaderWithAnEmptyName",
     "vamp",
     "code,name,,family,mablaghVam\r\n",
     1,
     "import: line 1: unknown column \"\"\n",
     {}},
    // Unknown and repeated names in the header's order (a name repeated
    // twice or more once), then the missing columns in the kind's order;
    // no row is checked.
    {"HeaderProblemsInTheirOrder",
     "persenel",
     "semat,x,semat,code,semat,y\x1B,code\r\nnot,a,row\r\n",
     1,
     "import: line 1: unknown column x\n"
     "import: line 1: column semat twice\n"
     "import: line 1: unknown column y?\n"
     "import: line 1: column code twice\n"
     "import: line 1: no column name\n"
     "import: line 1: no column family\n",
     {}},
    {"LongUnknownNameCut",
     "vamp",
     "code,name,family,mablaghVam," + repeat("\xD8\xB9", 30) + "\r\n",
     1,
     "import: line 1: unknown column " + repeat("\xD8\xB9", 20) + "...\n",
     {}},
    {"RowsWithoutHeader",
     "persenel",
     "1,a,b,c\r\n",
     1,
     "import: line 1: unknown column 1\nimport: line 1: unknown column a\nimport: line 1: unknown column b\n"
     "import: line 1: unknown column c\nimport: line 1: no column code\nimport: line 1: no column name\n"
     "import: line 1: no column family\nimport: line 1: no column semat\n",
     {}},
    {"HeaderWithBrokenQuoting",
     "persenel",
     "code,\"name\"x,family,semat\r\n",
     1,
     "import: line 1: a closing quote must be followed by a comma or a line end\n",
     {}},
    {"EmptyHeaderLine", "persenel", "\r\n" + persenelHeader, 1, "import: line 1: the line is empty\n", {}},
};

// Holds no state of its own; each test makes its own directory, so cases do not affect one
// another.
class Import : public ::testing::TestWithParam<ImportCase> {};

TEST_P(Import, IntoAnAbsentFile) {
    const ImportCase& c = GetParam();
    TempDir dir;
    // This path is only for the checks at the end. The program is not told it and has to derive
    // the name from the kind.
    std::string file = dir.file(std::string(c.kind) + ".dat");
    std::vector<std::string> args = {"import", c.kind};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // The CSV goes in through standard input, as no file is named in the arguments.
    DataRun run = runData(dir.path(), args, c.input);
    EXPECT_TRUE(run.ending.exited);
    EXPECT_EQ(run.ending.status, c.status);
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.out, "");
    // An empty c.file covers refused inputs and also accepted ones without rows: HeaderAlone ends
    // with status 0 and still must not create a data file.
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
    // Ten bytes are fewer than a record of any kind here. They are not zero, so they can be told
    // from the padding added behind them.
    Bytes old(10, 0xAB);
    writeBytes(file, old);
    // Here the data file is named through --into, where the test above relies on the default name.
    std::vector<std::string> args = {"import", c.kind, "--into", file};
    args.insert(args.end(), c.args.begin(), c.args.end());
    DataRun run = runData(dir.path(), args, c.input);
    EXPECT_EQ(run.ending.status, c.status);
    // An accepted input without rows also leaves the part-record alone: padding is added only when
    // there is a record to put behind it.
    if (c.status != 0 || c.file.empty()) {
        EXPECT_EQ(readBytes(file), old);
        return;
    }
    // The old bytes are filled up with zeros to one whole record, so the first imported row starts
    // at a record boundary, as the second record. Without the padding every later record would be
    // read from the wrong offset.
    old.resize(kindOfFile(std::string(c.kind) + ".dat").size, 0);
    EXPECT_EQ(readBytes(file), concat({old, c.file}));
}

// The function turns each case's name into the test's suffix, so a failure reads like
// Cases/Import.BehindAPartRecord/PersenelRows instead of ending in a number.
INSTANTIATE_TEST_SUITE_P(Cases, Import, ::testing::ValuesIn(importCases),
                         [](const auto& param) { return std::string(param.param.name); });

// A directory or a FIFO in the data file's place: nothing is written, nothing
// waits, and the reason is given.
TEST(ImportTarget, ThatIsNoRegularFile) {
    // The first pass puts a directory in the way, the second a FIFO; each has a fresh directory,
    // since both use the same name.
    for (bool fifo : {false, true}) {
        TempDir dir;
        std::string file = dir.file("vamp.dat");
        // Both calls return 0 on success. A setup that failed would leave no obstacle, and the
        // import would then simply create the file, so the test stops here.
        ASSERT_EQ(fifo ? mkfifo(file.c_str(), 0644) : mkdir(file.c_str(), 0755), 0);
        // The input itself is valid, so the refusal can only come from the target. Opening a FIFO
        // for writing normally waits for a reader, and there is none here.
        DataRun run = runData(dir.path(), {"import", "vamp"}, vampHeader + "1,a,b,2\r\n");
        EXPECT_EQ(run.ending.status, 1);
        EXPECT_EQ(run.err, "import: vamp.dat: can't open the file: not a regular file\n");
    }
}

// The CSV comes from the file named, from standard input without one or
// with "-", and from a pipe as from any file.
TEST(ImportCsv, FromANamedFileStandardInputOrAPipe) {
    // The two inputs differ in code, name and amount, so the stored record tells which of them was
    // read.
    const std::string fromFile = vampHeader + "1,file,b,2\r\n";
    const std::string fromInput = vampHeader + "2,input,b,3\r\n";
    for (const char* how : {"named", "dash", "none", "fifo"}) {
        SCOPED_TRACE(how);
        // The CSV lies in a directory of its own, apart from the one where the data file is made.
        TempDir dir, side;
        std::string csv = side.file("in.csv");
        std::vector<std::string> args = {"import", "vamp"};
        // Stays empty unless the case is "fifo"; joinable() below tells the two apart.
        std::thread writer;
        if (std::string(how) == "fifo") {
            ASSERT_EQ(mkfifo(csv.c_str(), 0600), 0);
            // Opening a FIFO for writing waits until someone opens it for reading, so it must
            // happen beside the run and not before it. The thread uses csv and fromFile by
            // reference and has to end before they do.
            writer = std::thread([&] { writeBytes(csv, Bytes(fromFile.begin(), fromFile.end())); });
        } else {
            writeBytes(csv, Bytes(fromFile.begin(), fromFile.end()));
        }
        // For "none" nothing is added, which leaves the program to choose standard input by
        // itself.
        if (std::string(how) == "named" || std::string(how) == "fifo") args.push_back(csv);
        if (std::string(how) == "dash") args.push_back("-");
        // Standard input holds its own row in every case, so a run with a named file must also
        // show that it ignores that row.
        DataRun run = runData(dir.path(), args, fromInput);
        // Destroying a thread that is still joinable ends the whole test program, so it is joined
        // before the checks and the end of the loop body.
        if (writer.joinable()) writer.join();
        EXPECT_EQ(run.ending.status, 0) << run.err;
        EXPECT_EQ(run.err, "imported 1 records\n");
        bool named = std::string(how) == "named" || std::string(how) == "fifo";
        EXPECT_EQ(readBytes(dir.file("vamp.dat")),
                  named ? vamp(1, "file", "b", 2) : vamp(2, "input", "b", 3));
    }
}

// A CSV that cannot be read is named with the reason, and nothing is
// written or created.
TEST(ImportCsv, ThatCannotBeRead) {
    TempDir dir;
    // A directory can be opened for reading, but reading from it fails, which gives a different
    // reason from that of a missing file.
    ASSERT_EQ(mkdir(dir.file("sub").c_str(), 0755), 0);
    const std::pair<const char*, const char*> cases[] = {
        {"missing.csv", "import: missing.csv: can't read the file: No such file or directory\n"},
        {"sub", "import: sub: can't read the file: Is a directory\n"},
    };
    for (const auto& [name, err] : cases) {
        // Standard input offers a good CSV. The program must fail on the named file and not fall
        // back to this input, which would import a record.
        DataRun run = runData(dir.path(), {"import", "vamp", name}, vampHeader + "1,a,b,2\r\n");
        EXPECT_EQ(run.ending.status, 1) << name;
        EXPECT_EQ(run.err, err);
        // The check inside the loop shows for each case that the data file is not created before
        // the CSV has been read.
        EXPECT_FALSE(exists(dir.file("vamp.dat"))) << name;
    }
}

// The old form, with the data file where the CSV now stands, reads that file
// as the CSV: its header check fails, and the file is left as it was.
TEST(ImportCsv, TheOldFormReadsTheDataFileAsTheCsv) {
    TempDir dir;
    Bytes old = concat({persenel(1, "ali", "rezaei", "modir"), persenel(2, "sara", "karimi", "hesabdar")});
    writeBytes(dir.file("persenel.dat"), old);
    // The named file is read as the CSV and is also the default target of the import. The good row
    // on standard input must not be used.
    DataRun run = runData(dir.path(), {"import", "persenel", "persenel.dat"}, persenelHeader + "3,a,b,c\r\n");
    EXPECT_EQ(run.ending.status, 1);
    // The first "line" consists of raw record bytes, so only the start of the message is compared
    // and not the name it shows.
    EXPECT_EQ(run.err.rfind("import: line 1: unknown column ", 0), 0u) << run.err;
    EXPECT_NE(run.err.find("import: line 1: no column code\n"), std::string::npos) << run.err;
    // Both records must survive, as the header is refused before anything is written to the
    // target.
    EXPECT_EQ(readBytes(dir.file("persenel.dat")), old);
    // No temp.dat may be left beside the data file either.
    EXPECT_FALSE(exists(dir.file("temp.dat")));
}

// Standard input that fails to read (a directory) is an error, never an
// empty input that imports nothing with status 0.
TEST(ImportInput, ThatCannotBeRead) {
    TempDir dir;
    std::string file = dir.file("vamp.dat");
    // An existing record gives the last check something to compare: a file that was emptied or
    // extended would differ.
    writeBytes(file, vamp(1, "a", "b", 2));
    DataOptions options;
    // Makes the test's own directory the standard input, in place of the text the other tests
    // pass.
    options.inputFile = dir.path().c_str();
    DataRun run = runData(dir.path(), {"import", "vamp"}, options);
    EXPECT_EQ(run.ending.status, 1);
    // The message has no file name, since none was given; a CSV named on the command line is
    // reported with its name.
    EXPECT_EQ(run.err, "import: can't read the input: Is a directory\n");
    EXPECT_EQ(readBytes(file), vamp(1, "a", "b", 2));
}

} // namespace
