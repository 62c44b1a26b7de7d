// Search by code, run end to end: which records are shown and how, what the
// operator sees on a real terminal, a missing data file, a code answer that
// holds no number, and Ctrl-C during the closing key wait.

#include "support/harness.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <termios.h>
#include <unistd.h>
#include <vector>

using namespace harness;

namespace {

const std::string closing = "-----------------------------\n";

// Record contents that differ from one record to the next, so that every
// block tells which record it shows.
const char* const names[] = {"Ali", "Reza Karimi", "Sara", "Mina", "Hasan", "Zahra", "Hosein"};
const char* const families[] = {"Ahmadi", "Tehrani", "Karimi", "Rostami", "Moradi", "Jafari", "Tavakoli"};
const char* const semats[] = {"modir", "kargar", "monshi", "ranandeh", "hesabdar", "negahban", "bazras"};
const std::int32_t amounts[] = {5000, -1, 0, 2147483647, -2147483648, 7, 42};

std::string persenelBlock(std::int32_t code, int i) {
    return "code= " + std::to_string(code) + "\nname= " + names[i] + "\nfamily= " + families[i] +
           "\nsemat= " + semats[i] + "\n" + closing;
}

std::int32_t paie(int i) { return 1000 * (i + 1); }
std::int32_t ezafeh(int i) { return 200 + i; }
std::int32_t padash(int i) { return 10 - 10 * i; } // 10, 0, -10, ...

std::string hoghughiBlock(std::int32_t code, int i) {
    return "code= " + std::to_string(code) + "\nname= " + names[i] +
           "\nhoghugh paie= " + std::to_string(paie(i)) + "\nezafeh kar= " + std::to_string(ezafeh(i)) +
           "\npadash= " + std::to_string(padash(i)) + "\n" + closing;
}

std::string vampBlock(std::int32_t code, int i) {
    return "code= " + std::to_string(code) + "\nname= " + names[i] + "\nfamily= " + families[i] +
           "\nmablagh vam= " + std::to_string(amounts[i]) + "\n" + closing;
}

// Record i of a kind, from value set i, with the rest of a longer name
// behind its name's zero byte, as a reused record buffer leaves it; a search
// must show only the name itself.
Bytes recordOf(const RecordKindInfo& kind, std::int32_t code, int i) {
    Bytes r = kind.image({code, names[i], families[i], semats[i], paie(i), ezafeh(i), padash(i), amounts[i]});
    return withLeftover(r, kind.nameOffset, "Mohammadrezaaaa", names[i]);
}

// What a search shows of record i of each kind.
struct Kind : RecordKindInfo {
    std::string (*block)(std::int32_t code, int i);
};

void PrintTo(const Kind& kind, std::ostream* os) { *os << kind.name; }

const Kind kinds[] = {
    {persenelKind(), persenelBlock},
    {hoghughiKind(), hoghughiBlock},
    {vampKind(), vampBlock},
};

// A data file of records with these codes, record i built from value set i.
Bytes fileOf(const Kind& kind, const std::vector<std::int32_t>& codes) {
    Bytes all;
    for (std::size_t i = 0; i < codes.size(); ++i) {
        Bytes r = recordOf(kind, codes[i], static_cast<int>(i));
        all.insert(all.end(), r.begin(), r.end());
    }
    return all;
}

// Searches `kind` for `code` from a pipe, with one more line as the closing key.
PipeRun search(const TempDir& dir, const Kind& kind, const std::string& code) {
    return runPiped(dir.path(), std::string("2\n") + kind.choice + "\n" + code + "\nx\n");
}

// What the search printed behind its last prompt: the typed code is not
// echoed from a pipe, so this is exactly the blocks.
std::string shown(const PipeRun& run) {
    std::size_t at = run.output.rfind(searchPrompt);
    if (at == std::string::npos) return "<no prompt in: " + run.output + ">";
    return run.output.substr(at + searchPrompt.size());
}

std::vector<std::string> entriesOf(const TempDir& dir) {
    std::vector<std::string> names_;
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
        names_.push_back(e.path().filename().string());
    return names_;
}

std::vector<std::string> rowsOfBlocks(const std::string& blocks) {
    std::vector<std::string> rows;
    std::size_t start = 0;
    for (std::size_t end; (end = blocks.find('\n', start)) != std::string::npos; start = end + 1)
        rows.push_back(blocks.substr(start, end - start));
    return rows;
}

} // namespace

class SearchByKind : public ::testing::TestWithParam<Kind> {};

TEST_P(SearchByKind, ShowsEveryMatchInFileOrder) {
    const Kind& kind = GetParam();
    TempDir dir;
    Bytes data = fileOf(kind, {5, 7, 5, 9, 5});
    writeBytes(dir.file(kind.file), data);

    PipeRun run = search(dir, kind, "5");

    EXPECT_EQ(shown(run), kind.block(5, 0) + kind.block(5, 2) + kind.block(5, 4));
    EXPECT_TRUE(run.ending.exited);
    EXPECT_EQ(run.ending.status, 0);
    EXPECT_EQ(readBytes(dir.file(kind.file)), data);
}

TEST_P(SearchByKind, ShowsNothingWithoutAMatch) {
    const Kind& kind = GetParam();
    TempDir dir;
    Bytes data = fileOf(kind, {7, 9, -5});
    writeBytes(dir.file(kind.file), data);

    PipeRun run = search(dir, kind, "5");

    EXPECT_EQ(shown(run), "");
    EXPECT_EQ(run.ending.status, 0);
    EXPECT_EQ(readBytes(dir.file(kind.file)), data);
}

TEST_P(SearchByKind, AnEmptyFileShowsNothing) {
    const Kind& kind = GetParam();
    TempDir dir;
    writeBytes(dir.file(kind.file), {});

    PipeRun run = search(dir, kind, "0");

    EXPECT_EQ(shown(run), "");
    EXPECT_EQ(run.ending.status, 0);
}

// The part-record carries the wanted code in its first bytes; being no whole
// record, it must not be shown.
TEST_P(SearchByKind, APartRecordAtTheEndIsNotExamined) {
    const Kind& kind = GetParam();
    TempDir dir;
    Bytes whole = recordOf(kind, 5, 0);
    Bytes part = recordOf(kind, 5, 1);
    part.resize(part.size() - 1);
    writeBytes(dir.file(kind.file), concat({whole, part}));

    PipeRun run = search(dir, kind, "5");

    EXPECT_EQ(shown(run), kind.block(5, 0));
    EXPECT_EQ(run.ending.status, 0);
}

// On a terminal: the code is asked even without a file, then "can't open"
// stands at the start of the row below it until one key is pressed.
TEST_P(SearchByKind, AMissingFileIsReportedAfterTheCodeAndCreatesNothing) {
    const Kind& kind = GetParam();
    TempDir dir;
    Tmux t(dir.path());
    t.answer("2");
    t.answer(kind.choice);
    t.answer("5");
    t.waitForKey();
    EXPECT_EQ(t.row(1), searchPrompt + "5");
    EXPECT_EQ(t.row(2), cantOpen);
    EXPECT_EQ(t.row(3), "");
    EXPECT_FALSE(t.ended());
    t.key("x");
    Ending end = t.waitForEnd();
    EXPECT_TRUE(end.exited);
    EXPECT_EQ(end.status, 0);
    EXPECT_EQ(t.row(2), cantOpen); // the key is not echoed
    EXPECT_EQ(entriesOf(dir), std::vector<std::string>{".status"});
}

INSTANTIATE_TEST_SUITE_P(Kinds, SearchByKind, ::testing::ValuesIn(kinds),
                         [](const auto& p) { return std::string(p.param.name); });

// Zero, negative codes and both ends of the 32-bit range are matched by plain
// equality, in a file that holds all of them.
struct CodeCase {
    const char* label;
    const char* answer;
    std::vector<int> matches; // indices of the records shown
};

void PrintTo(const CodeCase& c, std::ostream* os) { *os << c.label; }

class SearchCodes : public ::testing::TestWithParam<CodeCase> {};

TEST_P(SearchCodes, MatchesOnlyRecordsWithThatExactCode) {
    const CodeCase& c = GetParam();
    const Kind& kind = kinds[0];
    const std::vector<std::int32_t> codes = {0, -1, 1, -2147483648, 2147483647, -1, 0};
    TempDir dir;
    writeBytes(dir.file(kind.file), fileOf(kind, codes));

    PipeRun run = search(dir, kind, c.answer);

    std::string expected;
    for (int i : c.matches) expected += kind.block(codes[static_cast<std::size_t>(i)], i);
    EXPECT_EQ(shown(run), expected);
    EXPECT_EQ(run.ending.status, 0);
}

INSTANTIATE_TEST_SUITE_P(Codes, SearchCodes,
                         ::testing::Values(CodeCase{"Zero", "0", {0, 6}}, CodeCase{"MinusOne", "-1", {1, 5}},
                                           CodeCase{"One", "1", {2}},
                                           CodeCase{"Smallest", "-2147483648", {3}},
                                           CodeCase{"Largest", "2147483647", {4}}),
                         [](const auto& p) { return std::string(p.param.label); });

// The whole screen of a search on a terminal: the prompt with the typed code,
// the blocks, and nothing else, before and after the unechoed closing key.
TEST(SearchScreen, ShowsThePromptTheCodeAndTheBlocksAndAwaitsOneUnechoedKey) {
    const Kind& kind = kinds[1];
    TempDir dir;
    writeBytes(dir.file(kind.file), fileOf(kind, {3, 12, 4, 12}));
    Tmux t(dir.path());
    t.answer("2");
    t.answer(kind.choice);
    t.answer("12");
    t.waitForKey();

    std::vector<std::string> expected = {searchPrompt + "12"};
    for (const std::string& row : rowsOfBlocks(kind.block(12, 1) + kind.block(12, 3)))
        expected.push_back(row);
    expected.resize(30);
    EXPECT_EQ(t.screen(), expected);
    EXPECT_EQ(t.cursor(), std::make_pair(1, 14));
    EXPECT_FALSE(t.ended());

    t.key("q");
    Ending end = t.waitForEnd();
    EXPECT_TRUE(end.exited);
    EXPECT_EQ(end.status, 0);
    EXPECT_EQ(t.screen(), expected);
}

// An answer without a number is not taken: the prompt is printed again on the
// next row and the code is read from the next line.
TEST(SearchScreen, ACodeAnswerWithoutANumberIsAskedAgain) {
    const Kind& kind = kinds[0];
    TempDir dir;
    writeBytes(dir.file(kind.file), fileOf(kind, {0, 5}));
    Tmux t(dir.path());
    t.answer("2");
    t.answer(kind.choice);
    t.answer("abc");
    t.waitForLine();
    EXPECT_EQ(t.row(1), searchPrompt + "abc");
    EXPECT_EQ(t.row(2), searchPrompt);
    EXPECT_EQ(t.cursor(), std::make_pair(22, 2));
    t.answer("5");
    t.waitForKey();

    std::vector<std::string> expected = {searchPrompt + "abc", searchPrompt + "5"};
    for (const std::string& row : rowsOfBlocks(kind.block(5, 1))) expected.push_back(row);
    expected.push_back("");
    std::vector<std::string> rows = t.screen();
    rows.resize(expected.size());
    EXPECT_EQ(rows, expected);
    t.key("x");
    EXPECT_EQ(t.waitForEnd().status, 0);
}

namespace {

std::string readTtyName(const TempDir& dir) {
    std::ifstream in(dir.file(".tty"));
    std::string name;
    std::getline(in, name);
    return name;
}

bool sameSettings(const termios& a, const termios& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
           a.c_lflag == b.c_lflag && std::equal(std::begin(a.c_cc), std::end(a.c_cc), std::begin(b.c_cc)) &&
           cfgetispeed(&a) == cfgetispeed(&b) && cfgetospeed(&a) == cfgetospeed(&b);
}

} // namespace

// Ctrl-C while the closing key is awaited (the terminal is then without
// canonical input and echo): the program dies of SIGINT, and the terminal has
// its settings from before the key wait back. The shell around the program
// catches SIGINT itself only so that it lives on to record how the program
// ended; a caught signal is back to its default in the program.
TEST(SearchInterrupt, CtrlCDuringTheKeyWaitEndsTheProgramAndRestoresTheTerminal) {
    const Kind& kind = kinds[2];
    TempDir dir;
    writeBytes(dir.file(kind.file), fileOf(kind, {5}));
    std::string program = std::string("'") + programPath() + "'";
    Tmux t(dir.path(), 80, 30, "trap : INT; tty > .tty; " + program);
    t.waitForLine();

    int tty = open(readTtyName(dir).c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(tty, 0);
    termios before{};
    ASSERT_EQ(tcgetattr(tty, &before), 0);
    ASSERT_NE(before.c_lflag & ICANON, 0u);

    t.answer("2");
    t.answer(kind.choice);
    t.answer("5");
    t.waitForKey();
    EXPECT_FALSE(t.canonical());
    t.key("C-c");
    Ending end = t.waitForEnd();
    EXPECT_FALSE(end.exited);
    EXPECT_EQ(end.signal, SIGINT);

    termios after{};
    ASSERT_EQ(tcgetattr(tty, &after), 0);
    close(tty);
    EXPECT_TRUE(sameSettings(before, after));
    EXPECT_NE(after.c_lflag & ICANON, 0u);
    EXPECT_NE(after.c_lflag & ECHO, 0u);
}
