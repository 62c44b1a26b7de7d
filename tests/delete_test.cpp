// Delete by code, run end to end: which records go and which stay (byte for
// byte), the work file "temp.dat" before, during and after, several deletes
// in one run, the data file's permissions, and a work file that cannot be
// written.

#include "support/harness.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <sys/stat.h>
#include <vector>

using namespace harness;

namespace {

const std::string prompt = "enter code to delete:";

const char* const names[] = {"Ali", "Reza Karimi", "Sara", "Mina", "Hasan", "Zahra"};
const char* const families[] = {"Ahmadi", "Tehrani", "Karimi", "Rostami", "Moradi", "Jafari"};

// Every record carries the rest of a longer name behind its name's zero
// byte, so that a copy which does not keep every byte shows.
void withLeftovers(Bytes& record, std::size_t nameOffset, const std::string& name) {
    putText(record, nameOffset, "Mohammadrezaaaa");
    putText(record, nameOffset, name);
}

Bytes persenelRecord(std::int32_t code, int i) {
    Bytes r = persenel(code, names[i], families[i], "modir");
    withLeftovers(r, 4, names[i]);
    return r;
}

Bytes hoghughiRecord(std::int32_t code, int i) {
    Bytes r = hoghughi(code, 1000 * i, -20 * i, 30 + i, names[i]);
    withLeftovers(r, 16, names[i]);
    return r;
}

Bytes vampRecord(std::int32_t code, int i) {
    Bytes r = vamp(code, names[i], families[i], 5000 + i);
    withLeftovers(r, 4, names[i]);
    return r;
}

struct Kind {
    const char* label;
    const char* choice; // entry in the delete menu
    const char* file;
    Bytes (*record)(std::int32_t code, int i);
};

void PrintTo(const Kind& kind, std::ostream* os) { *os << kind.label; }

const Kind kinds[] = {
    {"Persenel", "1", "persenel.dat", persenelRecord},
    {"Hoghughi", "2", "hoghughi.dat", hoghughiRecord},
    {"Vamp", "3", "vamp.dat", vampRecord},
};

// Records with these codes, record i built from value set i.
std::vector<Bytes> recordsOf(const Kind& kind, const std::vector<std::int32_t>& codes) {
    std::vector<Bytes> records;
    for (std::size_t i = 0; i < codes.size(); ++i)
        records.push_back(kind.record(codes[i], static_cast<int>(i)));
    return records;
}

Bytes join(const std::vector<Bytes>& records) {
    Bytes all;
    for (const Bytes& r : records) all.insert(all.end(), r.begin(), r.end());
    return all;
}

// One delete from a pipe, then Exit from the delete menu that follows.
PipeRun deleteOnce(const TempDir& dir, const Kind& kind, const std::string& code) {
    return runPiped(dir.path(), std::string("3\n") + kind.choice + "\n" + code + "\n4\n");
}

bool isDirectory(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

const std::vector<std::string> deleteMenuRows = {
    "                                      <DELETE>",
    "                              -----------------------",
    "                             |1.moshakhasat persenel |",
    "                             |2.etelaat hoghughi     |",
    "                             |3.dariaft vam          |",
    "                             |4.Exit                 |",
    "                              -----------------------",
    "                             |select:                |",
    "                              -----------------------",
};

std::vector<std::string> deleteMenuScreen(std::size_t height) {
    std::vector<std::string> rows = deleteMenuRows;
    rows.resize(height);
    return rows;
}

} // namespace

class DeleteByKind : public ::testing::TestWithParam<Kind> {};

TEST_P(DeleteByKind, RemovesEveryMatchAndKeepsTheOthersInOrderByteForByte) {
    const Kind& kind = GetParam();
    TempDir dir;
    std::vector<Bytes> r = recordsOf(kind, {5, 7, 5, 9, -5, 5});
    writeBytes(dir.file(kind.file), join(r));

    PipeRun run = deleteOnce(dir, kind, "5");

    EXPECT_EQ(readBytes(dir.file(kind.file)), concat({r[1], r[3], r[4]}));
    EXPECT_FALSE(exists(dir.file("temp.dat")));
    EXPECT_TRUE(run.ending.exited);
    EXPECT_EQ(run.ending.status, 1); // Exit from the delete menu shown afterwards
}

TEST_P(DeleteByKind, WithoutAMatchTheFileStaysAsItWasPartRecordIncluded) {
    const Kind& kind = GetParam();
    TempDir dir;
    Bytes part = kind.record(5, 3);
    part.resize(part.size() / 2);
    Bytes data = concat({join(recordsOf(kind, {7, 9, -5})), part});
    writeBytes(dir.file(kind.file), data);

    PipeRun run = deleteOnce(dir, kind, "5");

    EXPECT_EQ(readBytes(dir.file(kind.file)), data);
    EXPECT_FALSE(exists(dir.file("temp.dat")));
    EXPECT_EQ(run.ending.status, 1);
}

TEST_P(DeleteByKind, APartRecordIsDroppedWhenARecordIsRemoved) {
    const Kind& kind = GetParam();
    TempDir dir;
    std::vector<Bytes> r = recordsOf(kind, {5, 7});
    Bytes part(10, 0x41);
    writeBytes(dir.file(kind.file), concat({r[0], r[1], part}));

    PipeRun run = deleteOnce(dir, kind, "5");

    EXPECT_EQ(readBytes(dir.file(kind.file)), r[1]);
    EXPECT_FALSE(exists(dir.file("temp.dat")));
    EXPECT_EQ(run.ending.status, 1);
}

TEST_P(DeleteByKind, DeletingEveryRecordLeavesAnEmptyFileThatExists) {
    const Kind& kind = GetParam();
    TempDir dir;
    writeBytes(dir.file(kind.file), join(recordsOf(kind, {0, 0, 0})));

    PipeRun run = deleteOnce(dir, kind, "0");

    ASSERT_TRUE(exists(dir.file(kind.file)));
    EXPECT_EQ(readBytes(dir.file(kind.file)), Bytes{});
    EXPECT_FALSE(exists(dir.file("temp.dat")));
    EXPECT_EQ(run.ending.status, 1);
}

TEST_P(DeleteByKind, AMissingDataFileStaysMissingAndLeavesNoWorkFile) {
    const Kind& kind = GetParam();
    TempDir dir;

    PipeRun run = deleteOnce(dir, kind, "5");

    EXPECT_FALSE(exists(dir.file(kind.file)));
    EXPECT_FALSE(exists(dir.file("temp.dat")));
    EXPECT_EQ(run.ending.status, 1);
}

TEST_P(DeleteByKind, ThePermissionBitsOfTheDataFileSurvive) {
    const Kind& kind = GetParam();
    TempDir dir;
    std::vector<Bytes> r = recordsOf(kind, {5, 7});
    writeBytes(dir.file(kind.file), join(r));
    ASSERT_EQ(chmod(dir.file(kind.file).c_str(), 0640), 0);

    PipeRun run = deleteOnce(dir, kind, "5");

    ASSERT_EQ(readBytes(dir.file(kind.file)), r[1]);
    struct stat st;
    ASSERT_EQ(stat(dir.file(kind.file).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(run.ending.status, 1);
}

TEST_P(DeleteByKind, TheEndOfInputAtTheCodePromptChangesNothing) {
    const Kind& kind = GetParam();
    TempDir dir;
    Bytes data = join(recordsOf(kind, {5, 7}));
    writeBytes(dir.file(kind.file), data);

    PipeRun run = runPiped(dir.path(), std::string("3\n") + kind.choice + "\n");

    EXPECT_NE(run.output.find(prompt), std::string::npos);
    EXPECT_TRUE(run.ending.exited);
    EXPECT_EQ(run.ending.status, 2);
    EXPECT_EQ(readBytes(dir.file(kind.file)), data);
    EXPECT_FALSE(exists(dir.file("temp.dat")));
}

INSTANTIATE_TEST_SUITE_P(Kinds, DeleteByKind, ::testing::ValuesIn(kinds),
                         [](const auto& p) { return std::string(p.param.label); });

// A "temp.dat" left from before is emptied, then either becomes the data file
// or is removed: its old content never reaches the data file.
class StaleWorkFile : public ::testing::TestWithParam<bool> {};

TEST_P(StaleWorkFile, IsGoneAfterwardsAndItsContentIsLost) {
    bool found = GetParam();
    const Kind& kind = kinds[0];
    TempDir dir;
    std::vector<Bytes> r = recordsOf(kind, {5, 7});
    writeBytes(dir.file(kind.file), join(r));
    writeBytes(dir.file("temp.dat"), join(recordsOf(kind, {1, 2, 3})));

    PipeRun run = deleteOnce(dir, kind, found ? "5" : "8");

    EXPECT_EQ(readBytes(dir.file(kind.file)), found ? r[1] : join(r));
    EXPECT_FALSE(exists(dir.file("temp.dat")));
    EXPECT_EQ(run.ending.status, 1);
}

INSTANTIATE_TEST_SUITE_P(Outcomes, StaleWorkFile, ::testing::Bool(), [](const auto& p) {
    return std::string(p.param ? "RecordRemoved" : "NothingRemoved");
});

TEST(DeleteRun, SeveralDeletesFollowOneAnotherInOneRun) {
    const Kind& kind = kinds[0];
    TempDir dir;
    std::vector<Bytes> r = recordsOf(kind, {5, 7, 9, 7, 5, 3});
    writeBytes(dir.file(kind.file), join(r));

    PipeRun run = runPiped(dir.path(), "3\n1\n5\n1\n7\n1\n5\n4\n");

    EXPECT_EQ(readBytes(dir.file(kind.file)), concat({r[2], r[5]}));
    EXPECT_FALSE(exists(dir.file("temp.dat")));
    EXPECT_TRUE(run.ending.exited);
    EXPECT_EQ(run.ending.status, 1);
}

TEST(DeleteRun, EachKindCanBeDeletedFromInTurn) {
    TempDir dir;
    std::vector<std::vector<Bytes>> r;
    for (const Kind& kind : kinds) {
        r.push_back(recordsOf(kind, {5, 6}));
        writeBytes(dir.file(kind.file), join(r.back()));
    }

    PipeRun run = runPiped(dir.path(), "3\n1\n5\n2\n6\n3\n5\n4\n");

    EXPECT_EQ(readBytes(dir.file(kinds[0].file)), r[0][1]);
    EXPECT_EQ(readBytes(dir.file(kinds[1].file)), r[1][0]);
    EXPECT_EQ(readBytes(dir.file(kinds[2].file)), r[2][1]);
    EXPECT_EQ(run.ending.status, 1);
}

// On a terminal: the prompt stands alone on a cleared screen while the empty
// work file already exists; after each delete the delete menu is back on a
// cleared screen, with the cursor on its selection line.
TEST(DeleteScreen, TheDeleteMenuComesBackOnAClearedScreenAfterEachDelete) {
    const Kind& kind = kinds[1];
    TempDir dir;
    std::vector<Bytes> r = recordsOf(kind, {5, 7, 9});
    writeBytes(dir.file(kind.file), join(r));
    Tmux t(dir.path());
    t.answer("3");
    t.answer(kind.choice);
    t.waitForLine();

    std::vector<std::string> promptScreen = {prompt};
    promptScreen.resize(30);
    EXPECT_EQ(t.screen(), promptScreen);
    EXPECT_EQ(t.cursor(), std::make_pair(22, 1));
    // Nothing is created or held while the operator types the code.
    EXPECT_FALSE(exists(dir.file("temp.dat")));

    t.answer("5");
    t.waitForLine();
    EXPECT_EQ(t.screen(), deleteMenuScreen(30));
    EXPECT_EQ(t.cursor(), std::make_pair(50, 8));
    EXPECT_FALSE(exists(dir.file("temp.dat")));

    t.answer(kind.choice);
    t.answer("9");
    t.waitForLine();
    EXPECT_EQ(t.screen(), deleteMenuScreen(30));
    EXPECT_EQ(t.cursor(), std::make_pair(50, 8));

    t.answer("4");
    Ending end = t.waitForEnd();
    EXPECT_TRUE(end.exited);
    EXPECT_EQ(end.status, 1);
    EXPECT_EQ(readBytes(dir.file(kind.file)), r[1]);
}

// A directory named "temp.dat" cannot be opened as the work file. When a
// record was to be removed, the data file must stay whole and the operator
// must read why before the delete menu clears the screen.
TEST(DeleteScreen, AWorkFileThatCannotBeWrittenLeavesTheDataFileWholeAndIsReported) {
    const Kind& kind = kinds[2];
    TempDir dir;
    Bytes data = join(recordsOf(kind, {5, 7, 5}));
    writeBytes(dir.file(kind.file), data);
    ASSERT_EQ(mkdir(dir.file("temp.dat").c_str(), 0755), 0);
    Tmux t(dir.path());
    t.answer("3");
    t.answer(kind.choice);
    t.answer("5");
    t.waitForKey();

    EXPECT_EQ(t.row(1), prompt + "5");
    EXPECT_EQ(t.row(2), "can't write the file");
    EXPECT_FALSE(t.ended());
    EXPECT_EQ(readBytes(dir.file(kind.file)), data);

    t.key("x");
    t.waitForLine();
    EXPECT_EQ(t.screen(), deleteMenuScreen(30));
    t.answer("4");
    EXPECT_EQ(t.waitForEnd().status, 1);
    EXPECT_EQ(readBytes(dir.file(kind.file)), data);
    EXPECT_TRUE(isDirectory(dir.file("temp.dat")));
}

// Without a match there is nothing to replace: no message and no key wait
// (from a pipe a key wait would take the "4" and the run would end at the end
// of input instead of at Exit).
TEST(DeleteRun, AWorkFileThatCannotBeWrittenGoesUnnoticedWhenNothingMatches) {
    const Kind& kind = kinds[0];
    TempDir dir;
    Bytes data = join(recordsOf(kind, {5, 7}));
    writeBytes(dir.file(kind.file), data);
    ASSERT_EQ(mkdir(dir.file("temp.dat").c_str(), 0755), 0);

    PipeRun run = deleteOnce(dir, kind, "8");

    EXPECT_EQ(run.output.find("can't write the file"), std::string::npos);
    EXPECT_EQ(run.ending.status, 1);
    EXPECT_EQ(readBytes(dir.file(kind.file)), data);
    EXPECT_TRUE(isDirectory(dir.file("temp.dat")));
}

// The work file takes only part of the remaining records (the file-size limit
// lets one record in): replacing the data file with it would lose records, so
// the data file stays whole, the work file goes, and the operator is told
// before the menu comes back (the "x" is the key that message waits for).
TEST(DeleteRun, AWorkFileCutShortNeverReplacesTheDataFile) {
    const Kind& kind = kinds[0];
    TempDir dir;
    Bytes data = join(recordsOf(kind, {5, 7, 9}));
    writeBytes(dir.file(kind.file), data);
    PipeOptions options;
    options.fileSizeLimit = 72;

    PipeRun run = runPiped(dir.path(), "3\n1\n5\nx\n4\n", options);

    EXPECT_NE(run.output.find(prompt + "can't write the file"), std::string::npos);
    EXPECT_EQ(run.ending.status, 1);
    EXPECT_EQ(readBytes(dir.file(kind.file)), data);
    EXPECT_FALSE(exists(dir.file("temp.dat")));
}
