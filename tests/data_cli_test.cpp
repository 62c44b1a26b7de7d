// The command line of personnel-data: usage errors end with status 2 and a
// short usage on standard error, help and version go to standard output.

#include "support/data_run.h"
#include "support/harness.h"

#include <gtest/gtest.h>

#include <string>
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
    // Pairs a subcommand with the words its help must contain. They are looked up as plain
    // substrings, so their order and layout in the help are free to change.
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
    // The top-level help has to list the subcommands themselves; a new one belongs in the loop
    // below as well.
    DataRun top = runData(dir.path(), {"--help"});
    for (const char* command : {"export", "import", "report", "find", "scrub", "check"})
        EXPECT_NE(top.out.find(command), std::string::npos) << command;
}

// Every option of import is in its help, in the manual page and in the
// README's section on personnel-data.
TEST(DataCommandLine, ImportsOptionsAreDocumented) {
    std::string here = __FILE__;
    // Cuts the path of this source at its last "/tests/", so "/src/p/tests/data_cli_test.cpp"
    // gives "/src/p". This relies on the compiler being given a path with a folder in front of
    // tests.
    std::string root = here.substr(0, here.rfind("/tests/"));
    TempDir dir;
    std::string help = runData(dir.path(), {"import", "--help"}).out;
    std::string manual = text(readBytes(root + "/man/personnel-data.1"));
    std::string readme = text(readBytes(root + "/README.md"));
    // Drops what stands before the heading, so an option mentioned only earlier in the README does
    // not count. If the heading is gone, substr throws and the test fails.
    readme = readme.substr(readme.find("## personnel-data"));
    // Listed without the leading dashes because the manual page spells them differently from the
    // help and the README.
    for (const char* option : {"into", "encoding", "delimiter", "keep-bytes", "dry-run", "replace"}) {
        EXPECT_NE(help.find(std::string("--") + option), std::string::npos) << option;
        std::string roff = "\\-\\-" + std::string(option);
        // The page's source writes each dash as a backslash and a dash. The search starts at 4,
        // behind the two already escaped, and goes on past each replacement so that the same dash
        // is not found again: "keep-bytes" has its dash at 8 and ends up as \-\-keep\-bytes.
        for (std::size_t at = roff.find('-', 4); at != std::string::npos; at = roff.find('-', at + 3))
            roff.replace(at, 1, "\\-");
        EXPECT_NE(manual.find(roff), std::string::npos) << option;
        EXPECT_NE(readme.find(std::string("--") + option), std::string::npos) << option;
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
