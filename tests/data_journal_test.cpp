// The journal through the real programs: personnel-data's lines byte for
// byte, the chain that verify checks, the `outside` lines that the console's
// changes and a copy over a data file leave, two writers at once, and the
// journal's name and refusals.

#include "support/data_run.h"
#include "support/harness.h"
#include "support/journal_lines.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstdlib>
#include <fstream>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace harness;

namespace {

// Runs personnel-data in temporary folders and compares the journal.log it leaves, the exit status
// and the printed text with expected values. Most tests build a CSV with csvOf, pass it to
// runData, then read the journal back through textOf and linesOf; where a whole line is foretold,
// signedBy gives its middle part and sealedLine the rest. Runs inside one folder build on each
// other: each adds to the data files and the journal that the next one finds, so their order is
// part of the expected counts and hashes.
const std::string header = "code,name,family,semat\r\n";

// Only the code differs from record to record: csvOf({1, 2}) is the header, then
// "1,name,family,semat" and "2,name,family,semat", each ended by CR LF. An empty list gives the
// header alone.
std::string csvOf(std::initializer_list<int> codes) {
    std::string csv = header;
    for (int code : codes) csv += std::to_string(code) + ",name,family,semat\r\n";
    return csv;
}

// Replaces the whole content, and binary mode keeps every byte as given. The stream is a
// temporary, so it is flushed and closed before the function returns and the next program run sees
// the full text.
void writeText(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// The text is compared byte for byte, so the order of the keys matters. The caller's rest follows
// a comma directly: it must begin with a key and end without a comma.
std::string signedBy(const std::string& action, const std::string& rest) {
    return "\"who\":\"" + userName() + "\",\"program\":\"personnel-data\",\"address\":\"\",\"action\":\"" +
           action + "\"," + rest;
}

// ---- each action's line --------------------------------------------------------------

struct ActionCase {
    const char* name;
    std::vector<std::string> args;
    std::string input;
    std::string middle; // the line between "time" and "files"
};

TEST(JournalLine, EachActionOfPersonnelDataByteForByte) {
    // Each journal line holds a time, so a comparison of whole lines needs a clock that stands
    // still.
    FixedClock clock;
    TempDir dir;
    // One folder, the steps in turn: each line seals the one before.
    const ActionCase steps[] = {
        {"import into a missing file",
         {"import", "persenel"},
         csvOf({1, 2}),
         signedBy("import", "\"kind\":\"persenel\",\"records\":2,\"before_records\":0")},
        {"import",
         {"import", "persenel"},
         csvOf({3}),
         signedBy("import", "\"kind\":\"persenel\",\"records\":3,\"before_records\":2")},
        {"replace",
         {"import", "persenel", "--replace"},
         csvOf({7}),
         signedBy("replace", "\"kind\":\"persenel\",\"records\":1,\"before_records\":3")},
        {"replace with no records",
         {"import", "vamp", "--replace"},
         "code,name,family,mablaghVam\r\n",
         signedBy("replace", "\"kind\":\"vamp\",\"records\":0,\"before_records\":0")},
        {"scrub",
         {"scrub", "persenel"},
         "",
         signedBy("scrub", "\"kind\":\"persenel\",\"records\":1,\"before_records\":1,\"bytes\":0")},
    };
    // The first line has no line before it, so its prev is the zero hash.
    std::string prev = zeroHash;
    std::size_t seq = 0;
    // The persenel counts carry over from step to step: 2 records, then one more makes 3, then the
    // replace leaves 1 with 3 before, and scrub finds that 1. The vamp step counts its own kind,
    // hence 0 and 0.
    for (const ActionCase& step : steps) {
        SCOPED_TRACE(step.name);
        DataRun run = runData(dir.path(), step.args, step.input);
        ASSERT_EQ(run.ending.status, 0) << run.err;
        std::vector<std::string> lines = linesOf(textOf(dir.file("journal.log")));
        // The increment happens inside the check: it demands exactly one new line per step, and
        // the raised seq is then the number expected in that line.
        ASSERT_EQ(lines.size(), ++seq);
        std::string expected = sealedLine(seq, step.middle, dir, prev);
        EXPECT_EQ(lines.back(), expected);
        // Taken from the line really written, not from the expected one, so a mismatch in one step
        // does not make the later steps fail as well.
        prev = hashOf(lines.back());
    }
    // A dry run, a header alone and a file of another folder write no line.
    ASSERT_EQ(mkdir(dir.file("other").c_str(), 0700), 0);
    // These runs must succeed yet leave the journal alone. The second has only two arguments and
    // is therefore given the bare header; the others get a record with code 9, so it is the dry
    // run or the other folder, not an empty input, that keeps the journal unchanged.
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"import", "persenel", "--dry-run"},
                                               {"import", "persenel"},
                                               {"import", "persenel", "--into", "other/persenel.dat"},
                                               {"import", "persenel", "--into", "other/x.dat"}}) {
        std::string csv = args.size() == 2 ? header : csvOf({9});
        EXPECT_EQ(runData(dir.path(), args, csv).ending.status, 0) << args.back();
    }
    // seq is still 5 from the steps above, and prev is still the fifth line's hash, which verify
    // has to report as the last one.
    EXPECT_EQ(linesOf(textOf(dir.file("journal.log"))).size(), seq);
    DataRun verify = runData(dir.path(), {"journal", "verify"});
    EXPECT_EQ(verify.out, "journal: 5 entries, chain intact, last hash " + prev + "\n");
    EXPECT_EQ(verify.ending.status, 0);
}

// The journal is made 0600, with hoghughi.dat's group bits for reading and
// writing, never any for others.
TEST(JournalLine, IsMadeWithTheModeHoghughiGives) {
    // -1 stands for no hoghughi.dat at all. The owner's part is 6 in each case and the group's
    // digit follows the file: 0664 gives 0660, and 0647 gives 0640, with the 7 for others dropped.
    for (auto [hoghughiMode, journalMode] :
         {std::pair{-1, 0600}, std::pair{0664, 0660}, std::pair{0647, 0640}, std::pair{0600, 0600}}) {
        TempDir dir;
        if (hoghughiMode >= 0) {
            writeText(dir.file("hoghughi.dat"), "");
            // The mode of a newly created file depends on the umask, so the exact bits are set
            // afterwards.
            ASSERT_EQ(chmod(dir.file("hoghughi.dat").c_str(), static_cast<mode_t>(hoghughiMode)), 0);
        }
        ASSERT_EQ(runData(dir.path(), {"import", "persenel"}, csvOf({1})).ending.status, 0);
        struct stat st;
        ASSERT_EQ(stat(dir.file("journal.log").c_str(), &st), 0);
        // st_mode also holds the file type; the mask leaves just the permission bits.
        EXPECT_EQ(st.st_mode & 07777, static_cast<mode_t>(journalMode)) << "hoghughi mode " << hoghughiMode;
    }
}

// ---- the chain -----------------------------------------------------------------------

struct ChainCase {
    const char* name;
    // From the intact lines, the journal's new text.
    std::string (*edit)(const std::vector<std::string>& lines);
    std::string verdicts; // verify's output; status 1
};

// Each line gets its LF back, the last one too: without it verify would take the last line for a
// torn one and ignore it.
std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    return text;
}

TEST(JournalVerify, FindsChangedDroppedAndInsertedLines) {
    const ChainCase cases[] = {
        {"a changed line",
         [](const std::vector<std::string>& l) {
             std::vector<std::string> c = l;
             c[1].replace(c[1].find("\"records\":2"), 11, "\"records\":9");
             return joined(c);
         },
         "journal: line 2: hash does not match\n"},
        {"a dropped line",
         [](const std::vector<std::string>& l) {
             // The third line now stands second, so it fails twice: its prev belongs to the
             // dropped line, and its seq is 3 where 2 is due.
             return joined({l[0], l[2]});
         },
         "journal: line 2: prev is not line 1's hash\njournal: line 2: seq is 3, expected 2\n"},
        {"an inserted line",
         [](const std::vector<std::string>& l) {
             return joined({l[0], l[0], l[1], l[2]});
         },
         "journal: line 2: prev is not line 1's hash\njournal: line 2: seq is 1, expected 2\n"
         "journal: line 3: seq is 2, expected 3\njournal: line 4: seq is 3, expected 4\n"},
        {"the last line dropped",
         [](const std::vector<std::string>& l) {
             return joined({l[0], l[1]});
         },
         "journal: persenel.dat changed since line 2\n"},
    };
    TempDir dir;
    // Three separate imports, to get three lines with 1, 2 and 3 records.
    for (int code : {1, 2, 3})
        ASSERT_EQ(runData(dir.path(), {"import", "persenel"}, csvOf({code})).ending.status, 0);
    std::string intact = textOf(dir.file("journal.log"));
    std::vector<std::string> lines = linesOf(intact);
    ASSERT_EQ(lines.size(), 3u);
    for (const ChainCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each edit starts from the intact lines and overwrites the whole journal, so the cases do
        // not add up. persenel.dat is never touched here.
        writeText(dir.file("journal.log"), c.edit(lines));
        DataRun run = runData(dir.path(), {"journal", "verify"});
        EXPECT_EQ(run.ending.status, 1);
        EXPECT_EQ(run.out + run.err, c.verdicts);
    }
    writeText(dir.file("journal.log"), intact);
    DataRun run = runData(dir.path(), {"journal", "verify"});
    EXPECT_EQ(run.out, "journal: 3 entries, chain intact, last hash " + hashOf(lines[2]) + "\n");
    // The temporary folder lives until the end of the full expression, so it still exists while
    // the program runs in it.
    EXPECT_EQ(runData(TempDir().path(), {"journal", "verify"}).err, "journal: no journal.log\n");
}

// A last line without its LF is ignored by verify and cut by the next writer.
TEST(JournalVerify, ATornLastLineIsIgnoredThenCutByTheNextWriter) {
    TempDir dir;
    ASSERT_EQ(runData(dir.path(), {"import", "persenel"}, csvOf({1})).ending.status, 0);
    std::string intact = textOf(dir.file("journal.log"));
    // The beginning of a second line, broken off inside its time and without an LF.
    writeText(dir.file("journal.log"), intact + "{\"seq\":2,\"time\":\"20");
    DataRun run = runData(dir.path(), {"journal", "verify"});
    EXPECT_EQ(run.ending.status, 0);
    EXPECT_EQ(run.out + run.err,
              "journal: torn last line ignored\njournal: 1 entries, chain intact, last hash " +
                  hashOf(linesOf(intact)[0]) + "\n");
    ASSERT_EQ(runData(dir.path(), {"import", "persenel"}, csvOf({2})).ending.status, 0);
    std::string now = textOf(dir.file("journal.log"));
    // The whole line before the torn one must survive byte for byte. Two lines rather than three
    // then show that the fragment is gone and the new line stands in its place.
    EXPECT_EQ(now.substr(0, intact.size()), intact);
    EXPECT_EQ(linesOf(now).size(), 2u);
    EXPECT_EQ(now.back(), '\n');
    EXPECT_EQ(runData(dir.path(), {"journal", "verify"}).ending.status, 0);
}

// ---- changes nobody signed -----------------------------------------------------------

struct OutsideCase {
    const char* name;
    void (*change)(const TempDir& dir);
    std::size_t recordsAfter;
};

TEST(JournalOutside, ConsoleChangesAndACopyShowBeforeTheNextLine) {
    const OutsideCase cases[] = {
        {"a console delete",
         [](const TempDir& dir) {
             PipeRun run = runPiped(dir.path(), "3\n1\n2\n4\n");
             (void)run;
         },
         1},
        {"a console data entry",
         [](const TempDir& dir) {
             // Code 5 is not among the imported 1 and 2, so the entry brings the count to three.
             RecordValues v;
             v.code = 5;
             v.name = "Ali";
             v.family = "Ahmadi";
             v.semat = "modir";
             (void)runPiped(dir.path(), "1\n1\n" + answerLines(persenelKind().entryAnswers(v)) + "N\n4\n");
         },
         3},
        {"a copy over the data file",
         [](const TempDir& dir) {
             // The four records take the place of the two imported ones, so the count becomes 4,
             // not 6. They are prepared under another name so that the cp is what changes the data
             // file.
             writeBytes(dir.file("copy.dat"), samples(persenelKind(), {8, 9, 10, 11}));
             ASSERT_EQ(std::system(("cp " + dir.file("copy.dat") + " " + dir.file("persenel.dat")).c_str()),
                       0);
         },
         4},
    };
    for (const OutsideCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        ASSERT_EQ(runData(dir.path(), {"import", "persenel"}, csvOf({1, 2})).ending.status, 0);
        c.change(dir);
        DataRun verify = runData(dir.path(), {"journal", "verify"});
        EXPECT_EQ(verify.ending.status, 1);
        EXPECT_EQ(verify.out + verify.err, "journal: persenel.dat changed since line 1\n");
        ASSERT_EQ(runData(dir.path(), {"import", "persenel"}, csvOf({20})).ending.status, 0);
        std::vector<std::string> lines = linesOf(textOf(dir.file("journal.log")));
        ASSERT_EQ(lines.size(), 3u);
        std::string outside = "\"who\":\"\",\"program\":\"\",\"address\":\"\",\"action\":\"outside\","
                              "\"kind\":\"persenel\",\"records\":" +
                              std::to_string(c.recordsAfter) + ",\"before_records\":2,\"files\"";
        EXPECT_NE(lines[1].find(outside), std::string::npos) << lines[1];
        EXPECT_NE(lines[2].find("\"action\":\"import\",\"kind\":\"persenel\",\"records\":" +
                                std::to_string(c.recordsAfter + 1)),
                  std::string::npos)
            << lines[2];
        // With the change now on record, the journal and the data file agree again.
        EXPECT_EQ(runData(dir.path(), {"journal", "verify"}).ending.status, 0);
    }
}

// ---- writers at once -------------------------------------------------------------------

TEST(JournalWriters, TwoPersonnelDataWritersKeepOneChain) {
    TempDir dir;
    constexpr int each = 12;
    // The threads use codes 100 to 111 and 200 to 211, so no code is imported twice and each run
    // has a record to add.
    auto writer = [&dir](int first) {
        for (int i = 0; i < each; ++i)
            EXPECT_EQ(runData(dir.path(), {"import", "persenel"}, csvOf({first + i})).ending.status, 0);
    };
    std::thread a(writer, 100), b(writer, 200);
    // Both threads must be done before verify reads the journal, and a std::thread destroyed while
    // still joinable ends the process.
    a.join();
    b.join();
    DataRun run = runData(dir.path(), {"journal", "verify"});
    EXPECT_EQ(run.ending.status, 0) << run.out << run.err;
    // rfind from position 0 tests for a prefix. All 24 entries must be there; the last hash is
    // left out, since it depends on which writer came last.
    EXPECT_EQ(run.out.rfind("journal: " + std::to_string(2 * each) + " entries, chain intact", 0), 0u)
        << run.out;
}

// ---- the name and the refusals ---------------------------------------------------------

TEST(JournalRefusals, TheJournalsNameAndAJournalThatCannotBeWritten) {
    const std::string refusal = ": can't use the journal's name\n";
    const std::vector<std::pair<std::vector<std::string>, std::string>> named = {
        {{"scrub", "persenel", "journal.log"}, "personnel-data: journal.log"},
        {{"import", "persenel", "--into", "journal.log"}, "personnel-data: journal.log"},
        {{"import", "persenel", "sub/journal.log"}, "personnel-data: sub/journal.log"},
    };
    // The folder "sub" is never made: the name alone is enough for the refusal, with status 2.
    for (const auto& [args, start] : named) {
        TempDir dir;
        DataRun run = runData(dir.path(), args, csvOf({1}));
        EXPECT_EQ(run.ending.status, 2) << args.back();
        // Only the first line of the message is compared. Without any LF, find gives npos, and
        // adding 1 wraps to 0, so the text is empty and the check fails.
        EXPECT_EQ(run.err.substr(0, run.err.find('\n') + 1), start + refusal);
    }
    // A journal that cannot be opened to append: nothing changes.
    TempDir dir;
    // A folder under the journal's name cannot be opened for writing even by root, whom permission
    // bits would not stop.
    ASSERT_EQ(mkdir(dir.file("journal.log").c_str(), 0700), 0);
    DataRun run = runData(dir.path(), {"import", "persenel"}, csvOf({1}));
    EXPECT_EQ(run.ending.status, 1);
    EXPECT_EQ(run.err, "journal: can't write journal.log: Is a directory\n");
    // The data file was never created, so the failure has to come before the import writes its
    // records.
    EXPECT_FALSE(exists(dir.file("persenel.dat")));
}

// ---- the listing -----------------------------------------------------------------------

TEST(JournalList, TableAndJsonFiltered) {
    FixedClock clock;
    TempDir dir;
    ASSERT_EQ(runData(dir.path(), {"import", "persenel"}, csvOf({1})).ending.status, 0);
    ASSERT_EQ(
        runData(dir.path(), {"import", "vamp"}, "code,name,family,mablaghVam\r\n3,a,b,10\r\n").ending.status,
        0);
    std::vector<std::string> lines = linesOf(textOf(dir.file("journal.log")));
    ASSERT_EQ(lines.size(), 2u);
    // The JSON form gives the stored lines back unchanged, each with its LF.
    EXPECT_EQ(runData(dir.path(), {"journal", "--format", "json"}).out, lines[0] + "\n" + lines[1] + "\n");
    EXPECT_EQ(runData(dir.path(), {"journal", "--format", "json", "--kind", "vamp"}).out, lines[1] + "\n");
    // The lines are dated 2027-01-02. The day after leaves none, while the day itself is included
    // and gives both lines, their two LFs making the 2 added to the size.
    EXPECT_EQ(runData(dir.path(), {"journal", "--format", "json", "--since", "2027-01-03"}).out, "");
    EXPECT_EQ(runData(dir.path(), {"journal", "--format", "json", "--since", "2027-01-02"}).out.size(),
              lines[0].size() + lines[1].size() + 2);
    EXPECT_EQ(runData(dir.path(), {"journal", "--format", "json", "--who", "nobody-here"}).out, "");
    DataRun table = runData(dir.path(), {"journal", "--kind", "persenel"});
    // The who column is as wide as the user's name, plus two spaces. A name of 5 letters needs 7
    // places: the 3 of "who" and 4 spaces, which is the size less 1. The row stops after the kind,
    // with no spaces for the empty columns.
    EXPECT_EQ(table.out, "seq  time                      who" + std::string(userName().size() - 1, ' ') +
                             "action  kind      record  code  changes\n"
                             "1    2027-01-02T07:15:00.123Z  " +
                             userName() + "  import  persenel\n");
    // Month and day need two digits; a date without them is refused with status 2.
    EXPECT_EQ(runData(dir.path(), {"journal", "--since", "2027-1-2"}).ending.status, 2);
}

// The table's columns line up by characters: a name in Persian letters
// takes two bytes a letter and one place.
TEST(JournalList, ColumnsLineUpWithLettersOfTwoBytes) {
    TempDir dir;
    // Written by hand, without prev, hash or files: the listing shows such lines too. The first
    // name has three letters in six bytes, so the column is three places wide and "ab" gets one
    // space more; a width counted in bytes would push "login" out of line.
    writeText(dir.file("journal.log"),
              "{\"seq\":1,\"time\":\"t\",\"who\":\"\u0639\u0644\u06cc\",\"action\":\"login\"}\n"
              "{\"seq\":2,\"time\":\"t\",\"who\":\"ab\",\"action\":\"login\"}\n");
    EXPECT_EQ(runData(dir.path(), {"journal"}).out, "seq  time  who  action  kind  record  code  changes\n"
                                                    "1    t     \u0639\u0644\u06cc  login\n"
                                                    "2    t     ab   login\n");
}

} // namespace
