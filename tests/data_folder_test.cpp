// The folder personnel-data works in: --dir DIR after any subcommand, as if
// the program were started in DIR, with the files named beside it still
// found from the folder it was started in and named in the messages as
// typed; and report and find in a folder without any data file.

#include "support/data_run.h"
#include "support/harness.h"
#include "support/journal_lines.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <vector>

using namespace harness;

namespace {

const std::string vampHeader = "code,name,family,mablaghVam\r\n";
const std::string twoLoans = vampHeader + "5,a,b,1\r\n6,c,d,2\r\n";

std::string joined(const std::vector<std::string>& args) {
    std::string shown;
    for (const std::string& arg : args) shown += " '" + arg + "'";
    return shown;
}

// The folder the program starts in, with data files of its own, and in it
// D, the folder of --dir, with others: a command that reads the wrong
// folder shows it.
void layOutFolders(const TempDir& start) {
    ASSERT_EQ(mkdir(start.file("D").c_str(), 0755), 0);
    writeBytes(start.file("persenel.dat"), persenel(9, "Start", "ali", "here"));
    writeBytes(start.file("vamp.dat"), vamp(9, "Start", "", 1));
    writeBytes(start.file("D/persenel.dat"),
               concat({persenel(1, "Ali", "Ahmadi", "karmand"), persenel(2, "Sara", "Alavi", "\x1b")}));
    writeBytes(start.file("D/hoghughi.dat"),
               concat({hoghughi(1, 100, 20, 3, "Ali"), hoghughi(4, 7, 0, 0, "x")}));
    writeBytes(start.file("D/vamp.dat"), concat({vamp(2, "Sara", "", 50), vamp(2, "Sara", "", 5)}));
}

struct FolderCase {
    std::vector<std::string> args;
    std::size_t dirAt = std::string::npos; // where --dir D goes among the args; npos: last
};

// Each command that reads gives from here with --dir D, wherever it stands
// after the subcommand, exactly what it gives when started in D.
TEST(DirOption, EachReadingCommandSeesTheFolderAsIfStartedThere) {
    TempDir start;
    layOutFolders(start);
    // A journal in D, made by a write through --dir.
    ASSERT_EQ(runData(start.path(), {"import", "vamp", "--dir", "D"}, twoLoans).ending.status, 0);
    const FolderCase cases[] = {
        {{"report"}},
        {{"report", "--format", "csv"}, 1},
        {{"report", "--format", "json"}},
        {{"find", "ali"}},
        {{"find", "sara", "vamp", "persenel", "--format", "csv"}, 2},
        {{"check"}},
        {{"check", "vamp", "hoghughi"}, 1},
        {{"export", "persenel"}},
        {{"export", "vamp", "--format", "sql"}, 1},
        {{"journal", "--format", "json"}},
        {{"journal", "--kind", "vamp"}},
        {{"journal", "verify"}},
        {{"journal", "verify"}, 1},
    };
    for (const FolderCase& c : cases) {
        std::vector<std::string> moved = c.args;
        std::size_t at = std::min(c.dirAt, moved.size());
        moved.insert(moved.begin() + static_cast<long>(at), {"--dir", "D"});
        SCOPED_TRACE(joined(moved));
        DataRun there = runData(start.file("D"), c.args);
        DataRun here = runData(start.path(), moved);
        EXPECT_TRUE(there.ending.exited);
        EXPECT_FALSE(there.out.empty() && there.err.empty());
        EXPECT_EQ(here.ending.status, there.ending.status);
        EXPECT_EQ(here.out, there.out);
        EXPECT_EQ(here.err, there.err);
    }
}

std::vector<std::string> journalLines(const TempDir& start, const std::string& folder) {
    return linesOf(textOf(start.file(folder + "/journal.log")));
}

// import with --dir reads its CSV from here and writes D's data file through
// D's temp.dat, journalled in D's journal.log; a data file named with --into
// is found from here, journalled only when it is one of D's own.
TEST(DirOption, ImportReadsItsCsvHereAndWritesTheFolderOfDir) {
    TempDir start;
    layOutFolders(start);
    for (const char* folder : {"in", "y", "D/in", "D/y"})
        ASSERT_EQ(mkdir(start.file(folder).c_str(), 0755), 0);
    writeBytes(start.file("in/x.csv"), Bytes(twoLoans.begin(), twoLoans.end()));
    // Lone files under the work file's name, as a killed delete leaves
    // them: a rebuild removes the one in its data file's folder only.
    const Bytes leftover = vamp(3, "left", "over", 0);
    writeBytes(start.file("temp.dat"), leftover);
    writeBytes(start.file("D/temp.dat"), leftover);
    writeBytes(start.file("y/temp.dat"), leftover);
    const Bytes startLoans = readBytes(start.file("vamp.dat"));
    const Bytes oldLoans = readBytes(start.file("D/vamp.dat"));
    const Bytes newLoans = concat({vamp(5, "a", "b", 1), vamp(6, "c", "d", 2)});

    DataRun run = runData(start.path(), {"import", "vamp", "in/x.csv", "--dir", "D"});
    EXPECT_EQ(run.ending.status, 0) << run.err;
    EXPECT_EQ(run.err, "imported 2 records\n");
    EXPECT_EQ(readBytes(start.file("D/vamp.dat")), concat({oldLoans, newLoans}));
    EXPECT_EQ(readBytes(start.file("vamp.dat")), startLoans);
    EXPECT_FALSE(exists(start.file("D/temp.dat"))) << "the work file was not D's";
    EXPECT_EQ(readBytes(start.file("temp.dat")), leftover);
    EXPECT_FALSE(exists(start.file("journal.log")));
    std::vector<std::string> lines = journalLines(start, "D");
    ASSERT_EQ(lines.size(), 2u); // the file nobody signed for, then the import
    EXPECT_NE(lines[1].find("\"action\":\"import\",\"kind\":\"vamp\",\"records\":4,\"before_records\":2"),
              std::string::npos)
        << lines[1];

    // --into from here: y/vamp.dat here, not D's, and no journal line.
    run = runData(start.path(), {"import", "vamp", "in/x.csv", "--into", "y/vamp.dat", "--dir", "D"});
    EXPECT_EQ(run.ending.status, 0) << run.err;
    EXPECT_EQ(readBytes(start.file("y/vamp.dat")), newLoans);
    EXPECT_FALSE(exists(start.file("y/temp.dat"))) << "the work file was not y's";
    EXPECT_FALSE(exists(start.file("D/y/vamp.dat")));
    EXPECT_EQ(journalLines(start, "D").size(), 2u);
    EXPECT_FALSE(exists(start.file("y/journal.log")));

    // --into D's own file by another path: journalled in D.
    run = runData(start.path(), {"import", "vamp", "--into", "D/vamp.dat", "--replace", "--dir", "D"},
                  twoLoans);
    EXPECT_EQ(run.ending.status, 0) << run.err;
    EXPECT_EQ(run.err, "replaced D/vamp.dat: 2 records (4 before)\n");
    EXPECT_EQ(readBytes(start.file("D/vamp.dat")), newLoans);
    lines = journalLines(start, "D");
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[2].find("\"action\":\"replace\",\"kind\":\"vamp\",\"records\":2,\"before_records\":4"),
              std::string::npos)
        << lines[2];
    // The chain holds, and so does vamp.dat; D's other files were there
    // before its journal.
    DataRun verify = runData(start.path(), {"journal", "verify", "--dir", "D"});
    EXPECT_EQ(verify.out + verify.err,
              "journal: persenel.dat changed since line 0\njournal: hoghughi.dat changed since line 0\n");
}

// export's and scrub's FILE are found from here as well.
TEST(DirOption, ExportAndScrubTakeTheirFileFromHere) {
    TempDir start;
    layOutFolders(start);
    for (const char* folder : {"rel", "D/rel"}) ASSERT_EQ(mkdir(start.file(folder).c_str(), 0755), 0);
    const RecordField& name = persenelKind().field("name");
    writeBytes(start.file("rel/persenel.dat"),
               withLeftover(persenel(7, "", "Here", ""), name.offset, "a longer name", "ab"));
    const Bytes there = persenel(8, "There", "", "");
    writeBytes(start.file("D/rel/persenel.dat"), there);

    DataRun exported = runData(start.path(), {"export", "persenel", "rel/persenel.dat", "--dir", "D"});
    EXPECT_EQ(exported.ending.status, 0) << exported.err;
    EXPECT_EQ(exported.out, "code,name,family,semat\r\n7,ab,Here,\r\n");

    DataRun scrubbed = runData(start.path(), {"scrub", "persenel", "rel/persenel.dat", "--dir", "D"});
    EXPECT_EQ(scrubbed.ending.status, 0) << scrubbed.err;
    EXPECT_EQ(scrubbed.err, "scrubbed rel/persenel.dat: 1 records, 10 bytes cleared\n");
    EXPECT_EQ(readBytes(start.file("rel/persenel.dat")), persenel(7, "ab", "Here", ""));
    EXPECT_EQ(readBytes(start.file("D/rel/persenel.dat")), there);
    EXPECT_FALSE(exists(start.file("D/journal.log"))) << "a file of another folder was journalled";
}

struct NamedFileCase {
    std::vector<std::string> args;
    std::string input;
    int status;
    std::string firstLine; // of standard error
};

// The messages name a file of the command line as it was typed, never by
// the path the program opened it by.
TEST(DirOption, MessagesNameTheFilesAsTyped) {
    TempDir start;
    layOutFolders(start);
    for (const char* folder : {"sub", "in", "D/sub"}) ASSERT_EQ(mkdir(start.file(folder).c_str(), 0755), 0);
    writeBytes(start.file("in/temp.dat"), Bytes(twoLoans.begin(), twoLoans.end()));
    const NamedFileCase cases[] = {
        {{"import", "vamp", "missing.csv", "--dir", "D"},
         "",
         1,
         "import: missing.csv: can't read the file: No such file or directory"},
        {{"export", "vamp", "sub", "--dir", "D"},
         "",
         1,
         "export: sub: can't read the file: not a regular file"},
        {{"scrub", "vamp", "none/vamp.dat", "--dir", "D"},
         "",
         1,
         "scrub: none/vamp.dat: can't read the file: No such file or directory"},
        {{"import", "vamp", "--into", "sub/v.dat", "--replace", "--dry-run", "--dir", "D"},
         twoLoans,
         0,
         "would replace sub/v.dat: 2 records (0 before)"},
        {{"import", "vamp", "in/temp.dat", "--dir", "D"},
         "",
         2,
         "personnel-data: in/temp.dat: can't use the work file's name"},
        {{"import", "vamp", "--into", "sub/persenel.dat", "--dir", "D"},
         twoLoans,
         2,
         "personnel-data: sub/persenel.dat: is the data file of persenel"},
    };
    for (const NamedFileCase& c : cases) {
        SCOPED_TRACE(joined(c.args));
        DataRun run = runData(start.path(), c.args, c.input);
        EXPECT_EQ(run.ending.status, c.status);
        EXPECT_EQ(run.err.substr(0, run.err.find('\n')), c.firstLine);
    }
    EXPECT_FALSE(exists(start.file("sub/v.dat")));
}

// A --dir that cannot be entered, or is empty, is a usage error: nothing is
// read or written. --dir goes after the subcommand.
TEST(DirOption, AFolderThatCannotBeUsed) {
    TempDir start;
    writeBytes(start.file("file.txt"), {});
    const NamedFileCase cases[] = {
        {{"report", "--dir", "nowhere"},
         "",
         2,
         "personnel-data: nowhere: can't use the folder: No such file or directory"},
        {{"import", "vamp", "--dir", "file.txt"},
         twoLoans,
         2,
         "personnel-data: file.txt: can't use the folder: Not a directory"},
        {{"check", "--dir", "no\x1bwhere"},
         "",
         2,
         "personnel-data: no?where: can't use the folder: No such file or directory"},
        {{"find", "a", "--dir", ""}, "", 2, ""},
        {{"journal", "verify", "--dir"}, "", 2, ""},
        {{"--dir", ".", "report"}, "", 2, ""},
    };
    for (const NamedFileCase& c : cases) {
        SCOPED_TRACE(joined(c.args));
        DataRun run = runData(start.path(), c.args, c.input);
        EXPECT_EQ(run.ending.status, c.status);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err.rfind("personnel-data: ", 0), 0u) << run.err;
        if (!c.firstLine.empty()) {
            EXPECT_EQ(run.err.substr(0, run.err.find('\n')), c.firstLine);
        }
        EXPECT_NE(run.err.find("\nusage: personnel-data "), std::string::npos) << run.err;
    }
    EXPECT_FALSE(exists(start.file("vamp.dat")));
}

// report and find of a folder with none of the three data files: one line
// naming the folder as given, status 1, and nothing on standard output, not
// even a header. Any one data file, of any kind named or not, makes it a
// folder of records; check keeps its own line.
struct EmptyFolderCase {
    std::vector<std::string> args;
    int status;
    std::string err;
};

TEST(NoDataFiles, ReportAndFindSaySoAndWriteNothing) {
    TempDir start;
    for (const char* other : {"journal.log", "temp.dat", "notes.txt"}) writeBytes(start.file(other), {});
    const std::string shown = "E\x1b[2J";
    for (const std::string& folder : {std::string("E"), std::string("F"), shown})
        ASSERT_EQ(mkdir(start.file(folder).c_str(), 0755), 0);
    writeBytes(start.file("F/persenel.dat"), {});
    const EmptyFolderCase cases[] = {
        {{"report"}, 1, "report: no data files in .\n"},
        {{"report", "--format", "csv"}, 1, "report: no data files in .\n"},
        {{"report", "--format", "json", "--dir", "E"}, 1, "report: no data files in E\n"},
        {{"report", "--dir", "./E/"}, 1, "report: no data files in ./E/\n"},
        {{"report", "--dir", shown}, 1, "report: no data files in E?[2J\n"},
        {{"find", "ali"}, 1, "find: no data files in .\n"},
        {{"find", "ali", "vamp", "--format", "csv", "--dir", "E"}, 1, "find: no data files in E\n"},
        {{"find", "ali", "vamp", "--dir", "F"}, 1, ""},
        {{"check", "--dir", "E"}, 0, "check: no data files in this folder\n"},
    };
    for (const EmptyFolderCase& c : cases) {
        SCOPED_TRACE(joined(c.args));
        DataRun run = runData(start.path(), c.args);
        EXPECT_EQ(run.ending.status, c.status);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, c.err);
    }
    DataRun table = runData(start.path(), {"report", "--dir", "F"});
    EXPECT_EQ(table.ending.status, 0);
    EXPECT_EQ(table.out.rfind(" code  name", 0), 0u) << table.out;
}

} // namespace
