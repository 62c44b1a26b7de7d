// The listing from the display menu: one labelled block per record, closed by
// the separator line, for each kind; what an empty, missing or cut-off file
// shows, and how stored bytes that are no plain text are shown.

#include "support/harness.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

using namespace harness;

namespace {

// From the start: SHOW LIST, then the kind.
std::string showList(const RecordKindInfo& kind) { return "5\n" + kind.choice + "\n"; }

// What the listing wrote after its clear: the main menu, the display menu
// and the listing are the three screens of the run.
std::string listing(const PipeRun& run) {
    std::vector<std::string> parts = splitScreens(run.output);
    EXPECT_EQ(parts.size(), 3u);
    return parts.size() == 3 ? parts[2] : "";
}

void expectNormalEnd(const Ending& end) {
    EXPECT_TRUE(end.exited);
    EXPECT_EQ(end.status, 0);
}

// The rows of a text as the terminal shows them, trailing blanks removed.
std::vector<std::string> rowsOf(const std::string& text) {
    std::vector<std::string> rows;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        while (!line.empty() && line.back() == ' ') line.pop_back();
        rows.push_back(line);
    }
    return rows;
}

std::vector<std::string> dirEntries(const std::string& path) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(path))
        names.push_back(entry.path().filename().string());
    return names;
}

} // namespace

// ---- blocks -----------------------------------------------------------------------------

struct Listing {
    RecordKindInfo kind;
    Bytes file;
    std::string shown;
};

void PrintTo(const Listing& c, std::ostream* os) { *os << c.kind.name; }

const std::vector<Listing> listings{
    {persenelKind(),
     concat({withLeftover(persenel(12, "", "Karimi", "modir"), 4, "Mohammadreza", "Ali"),
             persenel(-7, "", "Ahmadi", "karmand-e arshad"), persenel(12, "Sara", "", "")}),
     "code= 12\nname= Ali\nfamily= Karimi\nsemat= modir\n" + nextUserLine +
         "code= -7\nname= \nfamily= Ahmadi\nsemat= karmand-e arshad\n" + nextUserLine +
         "code= 12\nname= Sara\nfamily= \nsemat= \n" + nextUserLine},
    // The name comes second although the record stores it last.
    {hoghughiKind(),
     concat({withLeftover(hoghughi(3, 1500000, 250, 75, ""), 16, "Mohammadreza", "Ali"),
             hoghughi(0, -2147483647 - 1, 2147483647, -1, "")}),
     "code= 3\nname= Ali\nhoghugh paie= 1500000\nezafeh kari= 250\npadash= 75\n" + nextUserLine +
         "code= 0\nname= \nhoghugh paie= -2147483648\nezafeh kari= 2147483647\npadash= -1\n" + nextUserLine},
    {vampKind(),
     concat({vamp(9, "Reza", "Radmanesh", 5000000), vamp(-2147483647 - 1, "", "x", 0),
             withLeftover(vamp(9, "Reza", "", -40), 24, "Radmanesh", "Rad")}),
     "code= 9\nname= Reza\nfamily= Radmanesh\nmablagh vam= 5000000\n" + nextUserLine +
         "code= -2147483648\nname= \nfamily= x\nmablagh vam= 0\n" + nextUserLine +
         "code= 9\nname= Reza\nfamily= Rad\nmablagh vam= -40\n" + nextUserLine},
};

class ListBlocks : public ::testing::TestWithParam<Listing> {};

TEST_P(ListBlocks, EveryRecordIsOneLabelledBlockClosedByTheSeparator) {
    const Listing& c = GetParam();
    TempDir dir;
    writeBytes(dir.file(c.kind.file), c.file);
    PipeRun run = runPiped(dir.path(), showList(c.kind));
    expectNormalEnd(run.ending);
    EXPECT_EQ(listing(run), c.shown);
    EXPECT_EQ(readBytes(dir.file(c.kind.file)), c.file);
}

// The listing ends the run by itself: no key is sent.
TEST_P(ListBlocks, TheTerminalShowsTheBlocksFromTheTopAndTheRunEndsWithoutAKey) {
    const Listing& c = GetParam();
    TempDir dir;
    writeBytes(dir.file(c.kind.file), c.file);
    Tmux t(dir.path(), 80, 30);
    t.answer("5");
    t.answer(c.kind.choice);
    expectNormalEnd(t.waitForEnd());
    std::vector<std::string> expected = rowsOf(c.shown);
    std::vector<std::string> screen = t.screen();
    ASSERT_GE(screen.size(), expected.size());
    EXPECT_EQ(std::vector<std::string>(screen.begin(), screen.begin() + static_cast<long>(expected.size())),
              expected);
    for (std::size_t i = expected.size(); i < screen.size(); ++i)
        EXPECT_EQ(screen[i], "") << "row " << i + 1 << " should be blank";
}

INSTANTIATE_TEST_SUITE_P(Kinds, ListBlocks, ::testing::ValuesIn(listings),
                         [](const auto& p) { return p.param.kind.name; });

// ---- files with no whole record -----------------------------------------------------------

struct NoRecords {
    RecordKindInfo kind;
    bool present; // an empty file, or none at all
    std::string id;
};

void PrintTo(const NoRecords& c, std::ostream* os) { *os << c.id; }

std::vector<NoRecords> noRecords() {
    std::vector<NoRecords> cases;
    for (const RecordKindInfo& kind : recordKinds()) {
        cases.push_back({kind, false, kind.name + "Missing"});
        cases.push_back({kind, true, kind.name + "Empty"});
    }
    return cases;
}

class ListNothing : public ::testing::TestWithParam<NoRecords> {};

TEST_P(ListNothing, ShowsNothingCreatesNothingAndEnds) {
    const NoRecords& c = GetParam();
    TempDir dir;
    if (c.present) writeBytes(dir.file(c.kind.file), {});
    PipeRun run = runPiped(dir.path(), showList(c.kind));
    expectNormalEnd(run.ending);
    EXPECT_EQ(listing(run), "");
    std::vector<std::string> expectedEntries;
    if (c.present) expectedEntries.push_back(c.kind.file);
    EXPECT_EQ(dirEntries(dir.path()), expectedEntries);
    if (c.present) {
        EXPECT_EQ(readBytes(dir.file(c.kind.file)).size(), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Files, ListNothing, ::testing::ValuesIn(noRecords()),
                         [](const auto& p) { return p.param.id; });

// On the terminal: a cleared, empty screen and the end, with no key awaited.
TEST(ListNothing, TheTerminalStaysBlankAndTheRunEndsWithoutAKey) {
    TempDir dir;
    Tmux t(dir.path(), 80, 30);
    t.answer("5");
    t.answer(hoghughiKind().choice);
    expectNormalEnd(t.waitForEnd());
    for (const std::string& row : t.screen()) EXPECT_EQ(row, "");
    EXPECT_FALSE(exists(dir.file(hoghughiKind().file)));
}

class ListPartRecord : public ::testing::TestWithParam<RecordKindInfo> {};

// One byte short of a second record: only the whole one is listed.
TEST_P(ListPartRecord, IsNotShownAndTheFileStaysAsItWas) {
    const RecordKindInfo& kind = GetParam();
    TempDir dir;
    Bytes whole(kind.size, 0);
    putInt(whole, 0, 61);
    Bytes second(kind.size, 'p');
    putInt(second, 0, 62);
    Bytes file = concat({whole, Bytes(second.begin(), second.end() - 1)});
    writeBytes(dir.file(kind.file), file);
    PipeRun run = runPiped(dir.path(), showList(kind));
    expectNormalEnd(run.ending);
    std::string shown = listing(run);
    EXPECT_EQ(shown.find("code= 61\n"), 0u);
    EXPECT_EQ(shown.find("code= 62"), std::string::npos);
    EXPECT_EQ(shown.find(nextUserLine), shown.size() - nextUserLine.size()); // one block only
    EXPECT_EQ(readBytes(dir.file(kind.file)), file);
}

INSTANTIATE_TEST_SUITE_P(Kinds, ListPartRecord, ::testing::ValuesIn(recordKinds()),
                         [](const auto& p) { return p.param.name; });

// ---- stored bytes that are no plain text -------------------------------------------------------

// A damaged or foreign file must not drive the terminal: control bytes and
// DEL show as "?". A text area without a zero byte shows its whole width and
// nothing of the field behind it. The file is only read.
struct StoredBytesCase {
    const char* name;
    const RecordKindInfo& kind;
    Bytes (*file)();
    std::string shown;
};

void PrintTo(const StoredBytesCase& c, std::ostream* os) { *os << c.name; }

class ListStoredBytes : public ::testing::TestWithParam<StoredBytesCase> {};

TEST_P(ListStoredBytes, ShowOnlyPlainTextWithinTheField) {
    const StoredBytesCase& c = GetParam();
    TempDir dir;
    Bytes file = c.file();
    writeBytes(dir.file(c.kind.file), file);
    PipeRun run = runPiped(dir.path(), showList(c.kind));
    expectNormalEnd(run.ending);
    EXPECT_EQ(listing(run), c.shown + nextUserLine);
    EXPECT_EQ(readBytes(dir.file(c.kind.file)), file);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ListStoredBytes,
    ::testing::Values(StoredBytesCase{"ControlBytesShowAsQuestionMarks", persenelKind(),
                                      [] { return persenel(1, "a\x1b[2Jb", "x\x07\x08y", "t\r\nz\x7f"); },
                                      "code= 1\nname= a?[2Jb\nfamily= x??y\nsemat= t??z?\n"},
                      StoredBytesCase{
                          "ATextWithoutAZeroByteEndsAtItsFieldsWidth", vampKind(),
                          [] {
                              Bytes record = vamp(2, "", "", 77);
                              for (auto [field, fill] : {std::pair{"name", 'N'}, {"family", 'F'}}) {
                                  const RecordField& f = vampKind().field(field);
                                  std::fill_n(record.begin() + static_cast<long>(f.offset), f.width, fill);
                              }
                              return record;
                          },
                          "code= 2\nname= " + std::string(20, 'N') + "\nfamily= " + std::string(28, 'F') +
                              "\nmablagh vam= 77\n"}),
    [](const auto& p) { return std::string(p.param.name); });

// ---- a long file -------------------------------------------------------------------------------

// Far more records than one screen, and more bytes than the program reads at
// once: all of them, in file order, without a pause.
TEST(ListLongFile, EveryRecordIsListedInFileOrder) {
    TempDir dir;
    constexpr int count = 10000;
    Bytes file;
    std::string expected;
    for (int i = 0; i < count; ++i) {
        std::string name = "n" + std::to_string(i);
        Bytes record = persenel(i, name, "f", "s");
        file.insert(file.end(), record.begin(), record.end());
        expected +=
            "code= " + std::to_string(i) + "\nname= " + name + "\nfamily= f\nsemat= s\n" + nextUserLine;
    }
    writeBytes(dir.file(persenelKind().file), file);
    PipeRun run = runPiped(dir.path(), showList(persenelKind()));
    expectNormalEnd(run.ending);
    EXPECT_TRUE(listing(run) == expected) << "the listing of " << count << " records differs";
}
