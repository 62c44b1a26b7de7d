// The command line of personnel-data: usage errors end with status 2 and a
// short usage on standard error, help and version go to standard output.

#include "support/data_run.h"
#include "support/harness.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <ostream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace harness;

namespace {

// Expected after every usage error, also those of import and check, so the short usage has to
// include export's line whichever subcommand was mistyped. The final newline in the text pins the
// end of that line too.
const std::string usageLine =
    "usage: personnel-data export KIND [FILE] [--format csv|json|sql] [--bom] [--table NAME]\n";

TEST(DataCommandLine, UsageErrors) {
    // Each entry is the whole argument list after the program's name; the first, empty one is a
    // run without a subcommand. Kinds are matched exactly, so "persenels" and "Vamp" are both
    // refused.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"frobnicate"},
        {"export"},
        {"import"},
        {"export", "persenels"},
        {"import", "Vamp"},
        {"check", "vamp", "other"},
        {"export", "vamp", "a.dat", "b.dat"},
        {"import", "hoghughi", "a.dat", "b.dat"},
        {"export", "--bogus", "vamp"},
        {"--bogus"},
        // An empty argument, as an unset shell variable gives, never stands
        // for the default.
        {"export", "persenel", ""},
        {"import", "vamp", ""},
        {"export", ""},
        {"check", "vamp", ""},
        // import's CSV and options: empty values, unknown character sets and
        // delimiters, a missing value, a second CSV.
        {"import", "vamp", "--into", ""},
        {"import", "vamp", "--into"},
        {"import", "vamp", "--encoding", ""},
        {"import", "vamp", "--encoding", "windows-99999"},
        {"import", "vamp", "--delimiter", ""},
        {"import", "vamp", "--delimiter", "|"},
        {"import", "vamp", "--delimiter", "semicolon"},
        {"import", "vamp", "--delimiter", ",;"},
        {"import", "vamp", "a.csv", "b.csv"},
        {"import", "--replace", "vamp", "-", "--into", "", "--dry-run"},
    };
    for (const auto& args : cases) {
        std::string shown;
        // Quotes keep empty arguments visible in a failure message: export, persenel and an empty
        // string show as 'export' 'persenel' ''.
        for (const auto& a : args) shown += " '" + a + "'";
        TempDir dir;
        // Standard input carries a header and one loan row, so an import that wrongly went ahead
        // would have something to store, and the check for new data files below could catch it.
        DataRun run = runData(dir.path(), args, "code,name,family,mablaghVam\r\n1,a,b,2\r\n");
        EXPECT_TRUE(run.ending.exited) << shown;
        EXPECT_EQ(run.ending.status, 2) << shown;
        EXPECT_EQ(run.out, "") << shown;
        // Searching backwards from position 0 can match only at position 0, which makes this a
        // test of the prefix: the reason has to come before the usage.
        EXPECT_EQ(run.err.rfind("personnel-data: ", 0), 0u) << shown << "\n" << run.err;
        EXPECT_NE(run.err.find(usageLine), std::string::npos) << shown << "\n" << run.err;
        // The folder starts empty, so either file here would mean that the arguments were acted on
        // before they were all checked.
        EXPECT_FALSE(exists(dir.file("vamp.dat")) || exists(dir.file("hoghughi.dat"))) << shown;
    }
}

// Every file under the folder, links followed, by its path there, with its
// bytes: a refusal leaves them all as they were and makes none.
std::map<std::string, std::string> filesUnder(const std::string& folder) {
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
        if (entry.is_regular_file())
            files[entry.path().lexically_relative(folder).string()] = text(readBytes(entry.path().string()));
    return files;
}

// A refusal of a file named on the command line (or of standard input): one
// line naming it, the usage, status 2, and every file as it was.
struct FileRefusal {
    const char* name;
    std::vector<std::string> args;
    std::string message;         // the first line, without its line end
    const char* input = nullptr; // standard input from this file of the folder; else a CSV of the kind
};

// A good CSV of one record of the kind.
std::string csvOf(const std::string& kind) {
    if (kind == "vamp") return "code,name,family,mablaghVam\r\n7,in,put,8\r\n";
    if (kind == "hoghughi") return "code,hoghughPaie,ezafehKari,padash,name\r\n7,1,2,3,input\r\n";
    return "code,name,family,semat\r\n7,in,put,csv\r\n";
}

void PrintTo(const FileRefusal& c, std::ostream* os) { *os << c.name; }

void expectRefused(const FileRefusal& c, const TempDir& dir) {
    SCOPED_TRACE(c.name);
    std::map<std::string, std::string> before = filesUnder(dir.path());
    DataOptions options;
    options.input = {{csvOf(c.args[1])}};
    std::string input = c.input ? dir.file(c.input) : "";
    if (c.input) options.inputFile = input.c_str();
    DataRun run = runData(dir.path(), c.args, options);
    EXPECT_TRUE(run.ending.exited);
    EXPECT_EQ(run.ending.status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err.substr(0, run.err.find('\n') + 1), c.message + "\n");
    EXPECT_NE(run.err.find("\n" + usageLine), std::string::npos) << run.err;
    EXPECT_EQ(filesUnder(dir.path()), before);
}

const std::string workFileCsv = "code,name,family,semat\r\n1,from,the,work file\r\n";

// The folder of each case: the work file's name holding records, here and
// in pair/ (where persenel.dat is a second name for it), and holding a CSV
// in in/ and in sub/ (where a.csv is a second name for it).
void layOutWorkFiles(const TempDir& dir) {
    Bytes records = concat({persenel(1, "a", "b", "c"), persenel(2, "d", "e", "f")});
    Bytes csv(workFileCsv.begin(), workFileCsv.end());
    writeBytes(dir.file("temp.dat"), records);
    for (const char* folder : {"pair", "in", "sub"}) ASSERT_EQ(mkdir(dir.file(folder).c_str(), 0755), 0);
    writeBytes(dir.file("pair/temp.dat"), records);
    ASSERT_EQ(link(dir.file("pair/temp.dat").c_str(), dir.file("pair/persenel.dat").c_str()), 0);
    writeBytes(dir.file("in/temp.dat"), csv);
    writeBytes(dir.file("sub/temp.dat"), csv);
    ASSERT_EQ(link(dir.file("sub/temp.dat").c_str(), dir.file("sub/a.csv").c_str()), 0);
}

const std::string workName = ": can't use the work file's name";

// A rebuild takes a lone temp.dat in the data file's folder for a killed
// delete's leftover and removes it: a data file or a CSV that is that file,
// by its name or as the same file, is refused before anything is opened to
// write.
const FileRefusal workFileRefusals[] = {
    {"ScrubOfTheWorkFile", {"scrub", "persenel", "temp.dat"}, "personnel-data: temp.dat" + workName},
    {"ImportIntoTheWorkFile",
     {"import", "persenel", "--into", "temp.dat"},
     "personnel-data: temp.dat" + workName},
    {"ReplaceOfTheWorkFile",
     {"import", "persenel", "--into", "temp.dat", "--replace"},
     "personnel-data: temp.dat" + workName},
    {"ScrubOfADataFileThatIsTheWorkFile",
     {"scrub", "persenel", "pair/persenel.dat"},
     "personnel-data: pair/persenel.dat" + workName},
    {"ImportIntoADataFileThatIsTheWorkFile",
     {"import", "persenel", "--into", "pair/persenel.dat"},
     "personnel-data: pair/persenel.dat" + workName},
    {"CsvUnderTheWorkFilesName",
     {"import", "persenel", "in/temp.dat", "--into", "in/staff.dat"},
     "personnel-data: in/temp.dat" + workName},
    {"CsvUnderTheWorkFilesNameOfAnotherFolder",
     {"import", "persenel", "in/temp.dat", "--into", "pair/staff.dat"},
     "personnel-data: in/temp.dat" + workName},
    {"DryRunOfACsvUnderTheWorkFilesName",
     {"import", "persenel", "in/temp.dat", "--into", "in/staff.dat", "--dry-run"},
     "personnel-data: in/temp.dat" + workName},
    {"CsvThatIsTheWorkFile",
     {"import", "persenel", "sub/a.csv", "--into", "sub/staff.dat"},
     "personnel-data: sub/a.csv" + workName},
    {"StandardInputThatIsTheWorkFile",
     {"import", "persenel", "--into", "in/staff.dat"},
     "personnel-data: in/temp.dat" + workName,
     "in/temp.dat"},
    {"StandardInputThatIsTheWorkFileUnderAnotherName",
     {"import", "persenel", "-", "--into", "sub/staff.dat"},
     "personnel-data: sub/temp.dat" + workName,
     "sub/a.csv"},
};

class TheWorkFile : public ::testing::TestWithParam<FileRefusal> {};

TEST_P(TheWorkFile, IsRefusedAsADataFileOrACsv) {
    TempDir dir;
    layOutWorkFiles(dir);
    expectRefused(GetParam(), dir);
}

INSTANTIATE_TEST_SUITE_P(Cases, TheWorkFile, ::testing::ValuesIn(workFileRefusals),
                         [](const auto& p) { return std::string(p.param.name); });

// The work file of another folder is only a file: it is read as the CSV.
TEST(TheWorkFile, OfAnotherFolderIsReadAsAnyCsv) {
    TempDir dir;
    layOutWorkFiles(dir);
    std::string csv = dir.file("sub/a.csv");
    DataOptions options;
    options.inputFile = csv.c_str();
    ASSERT_EQ(mkdir(dir.file("out").c_str(), 0755), 0);
    DataRun run = runData(dir.path(), {"import", "persenel", "--into", "out/staff.dat"}, options);
    EXPECT_EQ(run.ending.status, 0) << run.err;
    EXPECT_EQ(run.err, "imported 1 records\n");
    EXPECT_EQ(readBytes(dir.file("out/staff.dat")), persenel(1, "from", "the", "work file"));
    EXPECT_EQ(readBytes(dir.file("sub/temp.dat")), Bytes(workFileCsv.begin(), workFileCsv.end()));
}

// Each kind's records have their own size: a file under another kind's data
// file name, in any folder, is refused by that name alone.
void layOutDataFiles(const TempDir& dir) {
    ASSERT_EQ(mkdir(dir.file("sub").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(dir.file("empty").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(dir.file("links").c_str(), 0755), 0);
    writeBytes(dir.file("sub/persenel.dat"), persenel(1, "a", "b", "c"));
    writeBytes(dir.file("sub/hoghughi.dat"), hoghughi(1, 2, 3, 4, "h"));
    writeBytes(dir.file("sub/vamp.dat"), withLeftover(vamp(1, "", "f", 5), 4, "a long name", "v"));
    ASSERT_EQ(symlink("../sub/vamp.dat", dir.file("links/persenel.dat").c_str()), 0);
    // vamp.dat here is a second name for the work file.
    writeBytes(dir.file("temp.dat"), vamp(9, "x", "y", 1));
    ASSERT_EQ(link(dir.file("temp.dat").c_str(), dir.file("vamp.dat").c_str()), 0);
}

const FileRefusal otherKindRefusals[] = {
    {"ImportIntoAnotherKindsFile",
     {"import", "vamp", "--into", "sub/persenel.dat"},
     "personnel-data: sub/persenel.dat: is the data file of persenel"},
    {"ReplaceOfAnotherKindsFile",
     {"import", "vamp", "--into", "sub/persenel.dat", "--replace"},
     "personnel-data: sub/persenel.dat: is the data file of persenel"},
    {"ImportIntoAMissingFileOfAnotherKind",
     {"import", "persenel", "--into", "empty/hoghughi.dat"},
     "personnel-data: empty/hoghughi.dat: is the data file of hoghughi"},
    {"ExportOfAnotherKindsFile",
     {"export", "vamp", "sub/persenel.dat"},
     "personnel-data: sub/persenel.dat: is the data file of persenel"},
    {"SqlExportOfAnotherKindsFile",
     {"export", "persenel", "sub/hoghughi.dat", "--format", "sql"},
     "personnel-data: sub/hoghughi.dat: is the data file of hoghughi"},
    {"ScrubOfAnotherKindsFile",
     {"scrub", "hoghughi", "sub/vamp.dat"},
     "personnel-data: sub/vamp.dat: is the data file of vamp"},
    {"LinkUnderAnotherKindsNameToThisKindsFile",
     {"export", "vamp", "links/persenel.dat"},
     "personnel-data: links/persenel.dat: is the data file of persenel"},
    // The work file's name is told first.
    {"AnotherKindsNameThatIsTheWorkFile",
     {"import", "persenel", "--into", "vamp.dat"},
     "personnel-data: vamp.dat: can't use the work file's name"},
    {"ScrubOfAnotherKindsNameThatIsTheWorkFile",
     {"scrub", "persenel", "vamp.dat"},
     "personnel-data: vamp.dat: can't use the work file's name"},
};

class AnotherKindsFile : public ::testing::TestWithParam<FileRefusal> {};

TEST_P(AnotherKindsFile, IsRefusedAndNothingIsWritten) {
    TempDir dir;
    layOutDataFiles(dir);
    expectRefused(GetParam(), dir);
}

INSTANTIATE_TEST_SUITE_P(Cases, AnotherKindsFile, ::testing::ValuesIn(otherKindRefusals),
                         [](const auto& p) { return std::string(p.param.name); });

// Asking for help is a success, unlike a usage error: status 0, nothing on standard error, and the
// text on standard output. The folder is empty, so help must not depend on any data file.
TEST(DataCommandLine, HelpForTheCommandAndEachSubcommand) {
    const std::vector<std::vector<std::string>> cases = {
        {"--help"},          {"-h"},           {"export", "--help"}, {"import", "--help"},
        {"check", "--help"}, {"report", "-h"}, {"find", "--help"},   {"scrub", "--help"}};
    for (const auto& args : cases) {
        TempDir dir;
        DataRun run = runData(dir.path(), args);
        EXPECT_EQ(run.ending.status, 0) << args[0];
        EXPECT_EQ(run.err, "") << args[0];
        EXPECT_NE(run.out.find("Usage: personnel-data"), std::string::npos) << run.out;
    }
    TempDir dir;
    EXPECT_NE(runData(dir.path(), {"import", "--help"}).out.find("KIND"), std::string::npos);
}

// Each subcommand's help names its options and what they take.
TEST(DataCommandLine, HelpNamesEveryOption) {
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"export", {"--format", "csv", "json", "sql", "--bom", "--table"}},
        {"report", {"--format", "table", "csv", "json"}},
        {"find", {"TEXT", "KIND", "--format", "table", "csv", "json"}},
        {"scrub", {"KIND", "FILE"}},
    };
    for (const auto& [command, words] : cases) {
        TempDir dir;
        DataRun run = runData(dir.path(), {command, "--help"});
        for (const std::string& word : words)
            EXPECT_NE(run.out.find(word), std::string::npos) << command << " " << word;
    }
    TempDir dir;
    DataRun top = runData(dir.path(), {"--help"});
    for (const char* command : {"export", "import", "report", "find", "scrub", "check", "journal"})
        EXPECT_NE(top.out.find(command), std::string::npos) << command;
}

// personnel-data's manual page, and the README's section on it.
struct ProgramDocs {
    std::string manual, readme;
};
ProgramDocs programDocs() {
    std::string here = __FILE__;
    std::string root = here.substr(0, here.rfind("/tests/"));
    std::string readme = text(readBytes(root + "/README.md"));
    return {text(readBytes(root + "/man/personnel-data.1")), readme.substr(readme.find("## personnel-data"))};
}

// Every option of import is in its help, in the manual page and in the
// README's section on personnel-data.
TEST(DataCommandLine, ImportsOptionsAreDocumented) {
    TempDir dir;
    std::string help = runData(dir.path(), {"import", "--help"}).out;
    auto [manual, readme] = programDocs();
    expectDocumented(help, manual, readme,
                     {"into", "encoding", "delimiter", "keep-bytes", "dry-run", "replace"});
}

// So is every option of journal.
TEST(DataCommandLine, JournalsOptionsAreDocumented) {
    TempDir dir;
    std::string help = runData(dir.path(), {"journal", "--help"}).out;
    auto [manual, readme] = programDocs();
    expectDocumented(help, manual, readme, {"format", "kind", "who", "code", "since"});
}

// So is --dir, which every subcommand takes.
TEST(DataCommandLine, EverySubcommandTakesDirAndItIsDocumented) {
    auto [manual, readme] = programDocs();
    const std::vector<std::vector<std::string>> commands = {
        {"export"}, {"import"}, {"report"},  {"find"},
        {"scrub"},  {"check"},  {"journal"}, {"journal", "verify"}};
    for (std::vector<std::string> args : commands) {
        SCOPED_TRACE(args.back());
        args.push_back("--help");
        TempDir dir;
        DataRun help = runData(dir.path(), args);
        EXPECT_EQ(help.ending.status, 0);
        expectDocumented(help.out, manual, readme, {"dir"});
    }
}

// Help and version that cannot be written are a failure, as for export's
// output: status 1 and the reason.
TEST(DataCommandLine, HelpAndVersionThatCannotBeWritten) {
    const std::vector<std::vector<std::string>> cases = {{"--help"}, {"import", "--help"}, {"--version"}};
    for (const auto& args : cases) {
        TempDir dir;
        // Writes to /dev/full fail with "no space left on device", which stands in for a full disk
        // without needing one. Output that is buffered may fail only when it is flushed, so the
        // program has to notice that before it chooses its status.
        DataRun run = runData(dir.path(), args, {}, {}, "/dev/full");
        EXPECT_TRUE(run.ending.exited) << args[0];
        EXPECT_EQ(run.ending.status, 1) << args[0];
        EXPECT_EQ(run.err, "personnel-data: write error: No space left on device\n") << args[0];
    }
}

TEST(DataCommandLine, Version) {
    TempDir dir;
    DataRun run = runData(dir.path(), {"--version"});
    EXPECT_EQ(run.ending.status, 0);
    EXPECT_EQ(run.out.rfind("personnel-data ", 0), 0u) << run.out;
    // The prefix is 15 characters long, so a newline at index 15 would mean an empty version;
    // "personnel-data 1" has it at 16 and passes.
    EXPECT_GT(run.out.find('\n'), std::string("personnel-data ").size()) << "no version number";
}

} // namespace
