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

const char* const names[] = {"Ali", "Reza Karimi", "Sara", "Mina", "Hasan", "Zahra"};
const char* const families[] = {"Ahmadi", "Tehrani", "Karimi", "Rostami", "Moradi", "Jafari"};

// Record i of a kind, from value set i. Every record carries the rest of a
// longer name behind its name's zero byte, so that a copy which does not keep
// every byte shows.
Bytes recordOf(const RecordKindInfo& kind, std::int32_t code, int i) {
    Bytes r = kind.image({code, names[i], families[i], "modir", 1000 * i, -20 * i, 30 + i, 5000 + i});
    return withLeftover(r, kind.nameOffset, "Mohammadrezaaaa", names[i]);
}

// Records with these codes, record i built from value set i.
std::vector<Bytes> recordsOf(const RecordKindInfo& kind, const std::vector<std::int32_t>& codes) {
    std::vector<Bytes> records;
    for (std::size_t i = 0; i < codes.size(); ++i)
        records.push_back(recordOf(kind, codes[i], static_cast<int>(i)));
    return records;
}

// One delete from a pipe, then Exit from the delete menu that follows.
PipeRun deleteOnce(const TempDir& dir, const RecordKindInfo& kind, const std::string& code) {
    return runPiped(dir.path(), std::string("3\n") + kind.choice + "\n" + code + "\n4\n");
}

bool isDirectory(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::vector<std::string> deleteMenuScreen(std::size_t height) {
    std::vector<std::string> rows = deleteMenuRows();
    rows.resize(height);
    return rows;
}

} // namespace

class DeleteByKind : public ::testing::TestWithParam<RecordKindInfo> {};

TEST_P(DeleteByKind, RemovesEveryMatchAndKeepsTheOthersInOrderByteForByte) {
    const RecordKindInfo& kind = GetParam();
    TempDir dir;
    std::vector<Bytes> r = recordsOf(kind, {5, 7, 5, 9, -5, 5});
    writeBytes(dir.file(kind.file), concat(r));

    PipeRun run = deleteOnce(dir, kind, "5");

    EXPECT_EQ(readBytes(dir.file(kind.file)), concat({r[1], r[3], r[4]}));
    EXPECT_FALSE(exists(dir.file("temp.dat")));
    EXPECT_TRUE(run.ending.exited);
    EXPECT_EQ(run.ending.status, 1); // Exit from the delete menu shown afterwards
}

TEST_P(DeleteByKind, WithoutAMatchTheFileStaysAsItWasPartRecordIncluded) {
    const RecordKindInfo& kind = GetParam();
    TempDir dir;
    Bytes part = recordOf(kind, 5, 3);
    part.resize(part.size() / 2);
    Bytes data = concat({concat(recordsOf(kind, {7, 9, -5})), part});
    writeBytes(dir.file(kind.file), data);

    PipeRun run = deleteOnce(dir, kind, "5");

    EXPECT_EQ(readBytes(dir.file(kind.file)), data);
    EXPECT_FALSE(exists(dir.file("temp.dat")));
    EXPECT_EQ(run.ending.status, 1);
}

TEST_P(DeleteByKind, APartRecordIsDroppedWhenARecordIsRemoved) {
    const RecordKindInfo& kind = GetParam();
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
    const RecordKindInfo& kind = GetParam();
    TempDir dir;
    writeBytes(dir.file(kind.file), concat(recordsOf(kind, {0, 0, 0})));

    PipeRun run = deleteOnce(dir, kind, "0");

    ASSERT_TRUE(exists(dir.file(kind.file)));
    EXPECT_EQ(readBytes(dir.file(kind.file)), Bytes{});
    EXPECT_FALSE(exists(dir.file("temp.dat")));
    EXPECT_EQ(run.ending.status, 1);
}

TEST_P(DeleteByKind, AMissingDataFileStaysMissingAndLeavesNoWorkFile) {
    const RecordKindInfo& kind = GetParam();
    TempDir dir;

    PipeRun run = deleteOnce(dir, kind, "5");

    EXPECT_FALSE(exists(dir.file(kind.file)));
    EXPECT_FALSE(exists(dir.file("temp.dat")));
    EXPECT_EQ(run.ending.status, 1);
}

TEST_P(DeleteByKind, ThePermissionBitsOfTheDataFileSurvive) {
    const RecordKindInfo& kind = GetParam();
    TempDir dir;
    std::vector<Bytes> r = recordsOf(kind, {5, 7});
    writeBytes(dir.file(kind.file), concat(r));
    ASSERT_EQ(chmod(dir.file(kind.file).c_str(), 0640), 0);

    PipeRun run = deleteOnce(dir, kind, "5");

    ASSERT_EQ(readBytes(dir.file(kind.file)), r[1]);
    struct stat st;
    ASSERT_EQ(stat(dir.file(kind.file).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(run.ending.status, 1);
}

TEST_P(DeleteByKind, TheEndOfInputAtTheCodePromptChangesNothing) {
    const RecordKindInfo& kind = GetParam();
    TempDir dir;
    Bytes data = concat(recordsOf(kind, {5, 7}));
    writeBytes(dir.file(kind.file), data);

    PipeRun run = runPiped(dir.path(), std::string("3\n") + kind.choice + "\n");

    EXPECT_NE(run.output.find(deletePrompt), std::string::npos);
    EXPECT_TRUE(run.ending.exited);
    EXPECT_EQ(run.ending.status, 2);
    EXPECT_EQ(readBytes(dir.file(kind.file)), data);
    EXPECT_FALSE(exists(dir.file("temp.dat")));
}

INSTANTIATE_TEST_SUITE_P(Kinds, DeleteByKind, ::testing::ValuesIn(recordKinds()),
                         [](const auto& p) { return std::string(p.param.name); });

// A "temp.dat" left from before is emptied, then either becomes the data file
// or is removed: its old content never reaches the data file.
class StaleWorkFile : public ::testing::TestWithParam<bool> {};

TEST_P(StaleWorkFile, IsGoneAfterwardsAndItsContentIsLost) {
    bool found = GetParam();
    const RecordKindInfo& kind = persenelKind();
    TempDir dir;
    std::vector<Bytes> r = recordsOf(kind, {5, 7});
    writeBytes(dir.file(kind.file), concat(r));
    writeBytes(dir.file("temp.dat"), concat(recordsOf(kind, {1, 2, 3})));

    PipeRun run = deleteOnce(dir, kind, found ? "5" : "8");

    EXPECT_EQ(readBytes(dir.file(kind.file)), found ? r[1] : concat(r));
    EXPECT_FALSE(exists(dir.file("temp.dat")));
    EXPECT_EQ(run.ending.status, 1);
}

INSTANTIATE_TEST_SUITE_P(Outcomes, StaleWorkFile, ::testing::Bool(), [](const auto& p) {
    return std::string(p.param ? "RecordRemoved" : "NothingRemoved");
});

TEST(DeleteRun, SeveralDeletesFollowOneAnotherInOneRun) {
    const RecordKindInfo& kind = persenelKind();
    TempDir dir;
    std::vector<Bytes> r = recordsOf(kind, {5, 7, 9, 7, 5, 3});
    writeBytes(dir.file(kind.file), concat(r));

    PipeRun run = runPiped(dir.path(), "3\n1\n5\n1\n7\n1\n5\n4\n");

    EXPECT_EQ(readBytes(dir.file(kind.file)), concat({r[2], r[5]}));
    EXPECT_FALSE(exists(dir.file("temp.dat")));
    EXPECT_TRUE(run.ending.exited);
    EXPECT_EQ(run.ending.status, 1);
}

TEST(DeleteRun, EachKindCanBeDeletedFromInTurn) {
    TempDir dir;
    std::vector<std::vector<Bytes>> r;
    for (const RecordKindInfo& kind : recordKinds()) {
        r.push_back(recordsOf(kind, {5, 6}));
        writeBytes(dir.file(kind.file), concat(r.back()));
    }

    PipeRun run = runPiped(dir.path(), "3\n1\n5\n2\n6\n3\n5\n4\n");

    EXPECT_EQ(readBytes(dir.file(persenelKind().file)), r[0][1]);
    EXPECT_EQ(readBytes(dir.file(hoghughiKind().file)), r[1][0]);
    EXPECT_EQ(readBytes(dir.file(vampKind().file)), r[2][1]);
    EXPECT_EQ(run.ending.status, 1);
}

// A delete hands over to the delete menu, which takes the end of input as
// every menu does: the run ends with status 2 after the delete is done, and
// the menu that came back is the one the delete was chosen from, byte for byte.
TEST(DeleteRun, TheEndOfInputAtTheDeleteMenuThatComesBackEndsTheRunAfterTheDelete) {
    const RecordKindInfo& kind = vampKind();
    TempDir dir;
    writeBytes(dir.file(kind.file), samples(kind, {5, 7, 5}));
    PipeRun run = runPiped(dir.path(), "3\n" + kind.choice + "\n5\n");
    EXPECT_TRUE(run.ending.exited && run.ending.status == 2) << describe(run.ending);
    std::vector<std::string> screens = splitScreens(run.output); // main, delete menu, prompt, delete menu
    ASSERT_EQ(screens.size(), 4u) << run.output;
    EXPECT_TRUE(screens[3].starts_with(deleteMenuRows().front())) << screens[3];
    EXPECT_EQ(screens[3], screens[1]);
    EXPECT_EQ(readBytes(dir.file(kind.file)), samples(kind, {7}));
    EXPECT_FALSE(exists(dir.file("temp.dat")));
}

// On a terminal: the prompt stands alone on a cleared screen while the empty
// work file already exists; after each delete the delete menu is back on a
// cleared screen, with the cursor on its selection line.
TEST(DeleteScreen, TheDeleteMenuComesBackOnAClearedScreenAfterEachDelete) {
    const RecordKindInfo& kind = hoghughiKind();
    TempDir dir;
    std::vector<Bytes> r = recordsOf(kind, {5, 7, 9});
    writeBytes(dir.file(kind.file), concat(r));
    Tmux t(dir.path());
    t.answer("3");
    t.answer(kind.choice);
    t.waitForLine();

    std::vector<std::string> promptScreen = {deletePrompt};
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
    const RecordKindInfo& kind = vampKind();
    TempDir dir;
    Bytes data = concat(recordsOf(kind, {5, 7, 5}));
    writeBytes(dir.file(kind.file), data);
    ASSERT_EQ(mkdir(dir.file("temp.dat").c_str(), 0755), 0);
    Tmux t(dir.path());
    t.answer("3");
    t.answer(kind.choice);
    t.answer("5");
    t.waitForKey();

    EXPECT_EQ(t.row(1), deletePrompt + "5");
    EXPECT_EQ(t.row(2), cantWrite);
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
    const RecordKindInfo& kind = persenelKind();
    TempDir dir;
    Bytes data = concat(recordsOf(kind, {5, 7}));
    writeBytes(dir.file(kind.file), data);
    ASSERT_EQ(mkdir(dir.file("temp.dat").c_str(), 0755), 0);

    PipeRun run = deleteOnce(dir, kind, "8");

    EXPECT_EQ(run.output.find(cantWrite), std::string::npos);
    EXPECT_EQ(run.ending.status, 1);
    EXPECT_EQ(readBytes(dir.file(kind.file)), data);
    EXPECT_TRUE(isDirectory(dir.file("temp.dat")));
}

// The work file takes only part of the remaining records (the file-size limit
// lets one record in): replacing the data file with it would lose records, so
// the data file stays whole, the work file goes, and the operator is told
// before the menu comes back (the "x" is the key that message waits for).
TEST(DeleteRun, AWorkFileCutShortNeverReplacesTheDataFile) {
    const RecordKindInfo& kind = persenelKind();
    TempDir dir;
    Bytes data = concat(recordsOf(kind, {5, 7, 9}));
    writeBytes(dir.file(kind.file), data);
    PipeOptions options;
    options.fileSizeLimit = 72;

    PipeRun run = runPiped(dir.path(), "3\n1\n5\nx\n4\n", options);

    EXPECT_NE(run.output.find(deletePrompt + cantWrite), std::string::npos);
    EXPECT_EQ(run.ending.status, 1);
    EXPECT_EQ(readBytes(dir.file(kind.file)), data);
    EXPECT_FALSE(exists(dir.file("temp.dat")));
}
