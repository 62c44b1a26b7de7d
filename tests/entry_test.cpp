// Data entry from the input menu: the records it appends, byte for byte, the
// screen the operator answers on, the continue question and its keys, and
// what happens to over-long answers, non-numbers, the end of input and a data
// file that cannot be written.

#include "support/harness.h"

#include <gtest/gtest.h>

#include <filesystem>

using namespace harness;

namespace {

using Values = RecordValues;

auto kindName = [](const auto& p) { return p.param.name; };

// Records whose texts grow from one to the next, so that no leftover of an
// earlier answer stands behind a zero byte: empty texts, zero and negative
// numbers, and at last texts of the longest length each field holds (19 for
// every name, 22 for semat, 24 for a Persenel's family, 27 for a Vamp's).
std::vector<Values> growing(const RecordKindInfo& kind) {
    std::string longestFamily =
        kind.name == "Vamp" ? "Khosravinejad-e Gharabaghi1" : "Khosravinejad-e Gharabag";
    return {
        {7, "", "", "", 0, 0, 0, 0},
        {-15, "Ali", "Karimi", "modir", 1200000, -300, 45000, -2147483647 - 1},
        {2147483647, "Mohammadreza Tehran", longestFamily, "karshenas-e arshad-e m", 7, 8, 9, 2147483647},
    };
}

// From the start: INPUT DATA, then the kind.
std::string start(const RecordKindInfo& kind) { return "1\n" + kind.choice + "\n"; }

std::string prompted(const RecordKindInfo& kind) {
    std::string s;
    for (const std::string& p : kind.entryPrompts) s += p + "\n";
    return s;
}

void expectExit(const Ending& end, int status) {
    EXPECT_TRUE(end.exited);
    EXPECT_EQ(end.status, status);
}

std::string stripped(std::string s) {
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

} // namespace

// ---- the records in the file ----------------------------------------------------------

class EntryFile : public ::testing::TestWithParam<RecordKindInfo> {};

TEST_P(EntryFile, ANewFileHoldsExactlyTheRecordsEnteredInOrder) {
    const RecordKindInfo& kind = GetParam();
    TempDir dir;
    std::string input = start(kind);
    Bytes expected;
    std::vector<Values> records = growing(kind);
    for (std::size_t i = 0; i < records.size(); ++i) {
        const Values& v = records[i];
        input += answerLines(kind.entryAnswers(v)) + (i + 1 < records.size() ? "y\n" : "N\n");
        Bytes record = kind.image(v);
        ASSERT_EQ(record.size(), kind.size);
        expected.insert(expected.end(), record.begin(), record.end());
    }
    PipeRun run = runPiped(dir.path(), input + "4\n");
    expectExit(run.ending, 1);
    EXPECT_EQ(readBytes(dir.file(kind.file)), expected);
    // Only the kind's own file is touched.
    for (const RecordKindInfo& other : recordKinds()) {
        if (other.file != kind.file) {
            EXPECT_FALSE(exists(dir.file(other.file))) << other.file;
        }
    }
}

TEST_P(EntryFile, NewRecordsFollowTheOldOnesAlsoInASecondEntryOfTheSameRun) {
    const RecordKindInfo& kind = GetParam();
    TempDir dir;
    Bytes old = concat({kind.image({5, "Old", "Records", "here", 1, 2, 3, 4}),
                        kind.image({5, "Old", "Records", "here", 1, 2, 3, 4})});
    writeBytes(dir.file(kind.file), old);
    Values a{11, "Ali", "Karimi", "modir", 100, 200, 300, 400};
    Values b{12, "Babak", "Karimiyan", "modiran", 101, 201, 301, 401};
    Values c{11, "Cyrus", "Karimizadeh", "modir-e kol", 102, 202, 302, 402}; // a code used before
    std::string input = start(kind) + answerLines(kind.entryAnswers(a)) + "y\n" +
                        answerLines(kind.entryAnswers(b)) + "n\n" + kind.choice + "\n" +
                        answerLines(kind.entryAnswers(c)) + "N\n4\n";
    PipeRun run = runPiped(dir.path(), input);
    expectExit(run.ending, 1);
    EXPECT_EQ(readBytes(dir.file(kind.file)), concat({old, kind.image(a), kind.image(b), kind.image(c)}));
}

INSTANTIATE_TEST_SUITE_P(Kinds, EntryFile, ::testing::ValuesIn(recordKinds()), kindName);

// The buffer is never cleared: a shorter answer leaves the rest of the
// longer one behind its zero byte, and the file gets those bytes too.
struct Leftover {
    RecordKindInfo kind;
    Values first, second;
    Bytes (*secondImage)(); // the second record as the buffer holds it
};

void PrintTo(const Leftover& c, std::ostream* os) { *os << c.kind.name; }

class EntryLeftovers : public ::testing::TestWithParam<Leftover> {};

TEST_P(EntryLeftovers, AShortAnswerLeavesTheTailOfTheLongOneBehindItsZeroByte) {
    const Leftover& c = GetParam();
    TempDir dir;
    std::string input = start(c.kind) + answerLines(c.kind.entryAnswers(c.first)) + "y\n" +
                        answerLines(c.kind.entryAnswers(c.second)) + "N\n4\n";
    PipeRun run = runPiped(dir.path(), input);
    expectExit(run.ending, 1);
    EXPECT_EQ(readBytes(dir.file(c.kind.file)), concat({c.kind.image(c.first), c.secondImage()}));
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, EntryLeftovers,
    ::testing::Values(Leftover{persenelKind(),
                               {1, "Mohammadreza", "Khosravinejad", "karshenas-e arshad"},
                               {2, "Ali", "Rad", "modir"},
                               [] {
                                   Bytes r =
                                       persenel(2, "Mohammadreza", "Khosravinejad", "karshenas-e arshad");
                                   putText(r, 4, "Ali");
                                   putText(r, 24, "Rad");
                                   putText(r, 49, "modir");
                                   return r;
                               }},
                      Leftover{hoghughiKind(),
                               {1, "Mohammadreza", "", "", 10, 20, 30},
                               {2, "Ali", "", "", 11, 21, 31},
                               [] {
                                   Bytes r = hoghughi(2, 11, 21, 31, "Mohammadreza");
                                   putText(r, 16, "Ali");
                                   return r;
                               }},
                      Leftover{vampKind(),
                               {1, "Mohammadreza", "Khosravinejad", "", 0, 0, 0, 500},
                               {2, "Ali", "Rad", "", 0, 0, 0, 600},
                               [] {
                                   Bytes r = vamp(2, "Mohammadreza", "Khosravinejad", 600);
                                   putText(r, 4, "Ali");
                                   putText(r, 24, "Rad");
                                   return r;
                               }}),
    [](const auto& p) { return p.param.kind.name; });

// An answer too long for its field is cut to the field's width less one, and
// nothing lands beyond the field: the neighbouring field, answered short,
// keeps zero bytes behind its own text.
struct LongAnswer {
    std::string id;
    RecordKindInfo kind;
    Values values; // one text is `tooLong`
    Bytes expected;
};

void PrintTo(const LongAnswer& c, std::ostream* os) { *os << c.id; }

const std::string tooLong = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

class EntryLongAnswers : public ::testing::TestWithParam<LongAnswer> {};

TEST_P(EntryLongAnswers, AreCutToTheFieldAndTheRestOfTheLineIsDropped) {
    const LongAnswer& c = GetParam();
    TempDir dir;
    PipeRun run = runPiped(dir.path(), start(c.kind) + answerLines(c.kind.entryAnswers(c.values)) + "N\n4\n");
    expectExit(run.ending, 1);
    EXPECT_EQ(readBytes(dir.file(c.kind.file)), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Fields, EntryLongAnswers,
                         ::testing::Values(LongAnswer{"PersenelName",
                                                      persenelKind(),
                                                      {5, tooLong, "x", "y"},
                                                      persenel(5, tooLong.substr(0, 19), "x", "y")},
                                           LongAnswer{"PersenelFamily",
                                                      persenelKind(),
                                                      {5, "n", tooLong, "y"},
                                                      persenel(5, "n", tooLong.substr(0, 24), "y")},
                                           LongAnswer{"PersenelSemat",
                                                      persenelKind(),
                                                      {5, "n", "x", tooLong},
                                                      persenel(5, "n", "x", tooLong.substr(0, 22))},
                                           LongAnswer{"HoghughiName",
                                                      hoghughiKind(),
                                                      {5, tooLong, "", "", 1, 2, 3},
                                                      hoghughi(5, 1, 2, 3, tooLong.substr(0, 19))},
                                           LongAnswer{"VampName",
                                                      vampKind(),
                                                      {5, tooLong, "x", "", 0, 0, 0, 9},
                                                      vamp(5, tooLong.substr(0, 19), "x", 9)},
                                           LongAnswer{"VampFamily",
                                                      vampKind(),
                                                      {5, "n", tooLong, "", 0, 0, 0, 9},
                                                      vamp(5, "n", tooLong.substr(0, 27), 9)}),
                         [](const auto& p) { return p.param.id; });

// A number answer without a number: the prompt and its line end come again
// and the next line is read for the same field.
struct NoNumber {
    RecordKindInfo kind;
    std::vector<std::string> input; // the answers as typed
    std::string screen;             // the entry screen up to the continue question
    Bytes expected;
};

void PrintTo(const NoNumber& c, std::ostream* os) { *os << c.kind.name; }

class EntryNoNumber : public ::testing::TestWithParam<NoNumber> {};

TEST_P(EntryNoNumber, IsAskedAgain) {
    const NoNumber& c = GetParam();
    TempDir dir;
    PipeRun run = runPiped(dir.path(), start(c.kind) + answerLines(c.input) + "N\n4\n");
    expectExit(run.ending, 1);
    std::vector<std::string> parts = splitScreens(run.output);
    ASSERT_GE(parts.size(), 3u);
    EXPECT_EQ(parts[2], c.screen + "continue   ? (Y/N)\nN\n");
    EXPECT_EQ(readBytes(dir.file(c.kind.file)), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Kinds, EntryNoNumber,
                         ::testing::Values(NoNumber{persenelKind(),
                                                    {"abc", "12", "fam", "sem", "nam"},
                                                    "Enter Code=  \nEnter Code=  \nEnter Fmily=  \n"
                                                    "Enter semat=  \nEnter Name=  \n",
                                                    persenel(12, "nam", "fam", "sem")},
                                           NoNumber{
                                               hoghughiKind(),
                                               {"3", "abc", "x1", "1000", "50", "20", "nam"},
                                               "Enter Code=  \nEnter hoghugh paie=  \nEnter hoghugh paie=  \n"
                                               "Enter hoghugh paie=  \nEnter padash=  \n"
                                               "Enter ezafeh kari=  \nEnter name=  \n",
                                               hoghughi(3, 1000, 20, 50, "nam")},
                                           NoNumber{vampKind(),
                                                    {"4", "nam", "fam", "abc", "-500"},
                                                    "Enter Code=  \nEnter Name=  \nEnter Fmily=  \n"
                                                    "Enter mablagh vam=  \nEnter mablagh vam=  \n",
                                                    vamp(4, "nam", "fam", -500)}),
                         [](const auto& p) { return p.param.kind.name; });

// ---- the end of input ---------------------------------------------------------------------

class EntryEndOfInput : public ::testing::TestWithParam<RecordKindInfo> {};

TEST_P(EntryEndOfInput, InTheMiddleOfARecordWritesNothingOfThatRecord) {
    const RecordKindInfo& kind = GetParam();
    TempDir dir;
    Values first{21, "Ali", "Karimi", "modir", 1, 2, 3, 4};
    std::vector<std::string> second = kind.entryAnswers({22, "Reza", "Rad", "karmand", 5, 6, 7, 8});
    second.pop_back(); // the input ends before the last answer
    PipeRun run = runPiped(dir.path(),
                           start(kind) + answerLines(kind.entryAnswers(first)) + "y\n" + answerLines(second));
    expectExit(run.ending, 2);
    EXPECT_EQ(readBytes(dir.file(kind.file)), kind.image(first));
}

TEST_P(EntryEndOfInput, AtTheContinueQuestionKeepsTheRecordJustWritten) {
    const RecordKindInfo& kind = GetParam();
    TempDir dir;
    Values first{21, "Ali", "Karimi", "modir", 1, 2, 3, 4};
    PipeRun run = runPiped(dir.path(), start(kind) + answerLines(kind.entryAnswers(first)));
    expectExit(run.ending, 2);
    EXPECT_EQ(readBytes(dir.file(kind.file)), kind.image(first));
    EXPECT_NE(run.output.find(continueQuestion + "\n"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Kinds, EntryEndOfInput, ::testing::ValuesIn(recordKinds()), kindName);

// ---- the screen -----------------------------------------------------------------------------

class EntryScreen : public ::testing::TestWithParam<RecordKindInfo> {};

// The exact texts, trailing blanks included, as the program writes them.
TEST_P(EntryScreen, PromptsAndTheContinueQuestionAreWrittenExactly) {
    const RecordKindInfo& kind = GetParam();
    TempDir dir;
    Values v{1, "a", "b", "c", 2, 3, 4, 5};
    PipeRun run = runPiped(dir.path(), start(kind) + answerLines(kind.entryAnswers(v)) + "y\n" +
                                           answerLines(kind.entryAnswers(v)) + "N\n4\n");
    expectExit(run.ending, 1);
    std::vector<std::string> parts = splitScreens(run.output);
    // The main menu, the input menu, the entry screen, and the input menu
    // again after the entry's own clear.
    ASSERT_EQ(parts.size(), 5u);
    EXPECT_EQ(parts[2],
              prompted(kind) + "continue   ? (Y/N)\ny\n" + prompted(kind) + "continue   ? (Y/N)\nN\n");
    EXPECT_EQ(parts[3], "");
    EXPECT_NE(parts[4].find("<input>"), std::string::npos);
}

// On the terminal: each prompt on its own row with the answer below it, the
// continue question with the key below it, the next record on the same
// screen, and the input menu alone on a cleared screen after N.
TEST_P(EntryScreen, EachPromptStandsOnItsOwnRowWithTheAnswerBelow) {
    const RecordKindInfo& kind = GetParam();
    TempDir dir;
    Tmux t(dir.path(), 80, 30);
    t.answer("1");
    t.answer(kind.choice);
    // Texts that grow, so that the second record carries no leftovers.
    Values a{31, "Ali", "Rad", "modir", 1500, 250, 75, 9000};
    Values b{-32, "Sara Ahmadi", "Karimiyan", "karmand-e arshad", 1600, 260, 80, 9100};
    std::vector<std::string> rows;
    for (const Values* v : {&a, &b}) {
        std::vector<std::string> answers = kind.entryAnswers(*v);
        for (std::size_t i = 0; i < answers.size(); ++i) {
            t.waitForLine();
            EXPECT_EQ(t.cursor(), std::make_pair(1, static_cast<int>(rows.size()) + 2));
            t.answer(answers[i]);
            rows.push_back(stripped(kind.entryPrompts[i]));
            rows.push_back(answers[i]);
        }
        t.waitForKey();
        rows.push_back(continueQuestion);
        EXPECT_EQ(t.cursor(), std::make_pair(1, static_cast<int>(rows.size()) + 1));
        expectScreen(t, rows);
        if (v == &a) {
            t.type("y");
            rows.push_back("y");
        }
    }
    t.type("N");
    t.waitForLine();
    expectScreen(t, inputMenuRows());
    EXPECT_EQ(t.cursor(), std::make_pair(50, 8));
    t.answer("4");
    Ending end = t.waitForEnd();
    expectExit(end, 1);
    EXPECT_EQ(readBytes(dir.file(kind.file)), concat({kind.image(a), kind.image(b)}));
}

INSTANTIATE_TEST_SUITE_P(Kinds, EntryScreen, ::testing::ValuesIn(recordKinds()), kindName);

// ---- the continue question --------------------------------------------------------------

struct ContinueKey {
    std::string id;
    std::string key;    // a tmux key name
    bool literal;       // typed as text rather than named
    bool ends;          // the entry ends and the input menu follows
    std::string echoed; // what the row below the question shows
};

void PrintTo(const ContinueKey& c, std::ostream* os) { *os << c.id; }

class EntryContinueKeys : public ::testing::TestWithParam<ContinueKey> {};

TEST_P(EntryContinueKeys, OnlyNAndnEndTheEntry) {
    const ContinueKey& c = GetParam();
    TempDir dir;
    Tmux t(dir.path(), 80, 30);
    t.answer("1");
    t.answer(vampKind().choice);
    Values a{41, "Ali", "Karimi", "", 0, 0, 0, 700};
    for (const std::string& answer : vampKind().entryAnswers(a)) t.answer(answer);
    t.waitForKey();
    if (c.literal)
        t.type(c.key);
    else
        t.key(c.key);
    t.waitForLine();
    Bytes expected = vampKind().image(a);
    if (c.ends) {
        expectScreen(t, inputMenuRows());
    } else {
        // The next record is asked on the same screen, right below the key.
        std::vector<std::string> screen = t.screen();
        ASSERT_GE(screen.size(), 11u);
        EXPECT_EQ(screen[8], continueQuestion);
        EXPECT_EQ(screen[9], c.echoed);
        EXPECT_EQ(screen[10], "Enter Code=");
        EXPECT_EQ(t.cursor(), std::make_pair(1, 12));
        // Nothing of the key reaches the code typed now.
        Values b{42, "Reza", "Radmanesh", "", 0, 0, 0, 800};
        for (const std::string& answer : vampKind().entryAnswers(b)) t.answer(answer);
        t.waitForKey();
        t.type("n");
        t.waitForLine();
        expectScreen(t, inputMenuRows());
        expected = concat({expected, vampKind().image(b)});
    }
    t.answer("4");
    expectExit(t.waitForEnd(), 1);
    EXPECT_EQ(readBytes(dir.file(vampKind().file)), expected);
}

INSTANTIATE_TEST_SUITE_P(Keys, EntryContinueKeys,
                         ::testing::Values(ContinueKey{"CapitalN", "N", true, true, ""},
                                           ContinueKey{"SmallN", "n", true, true, ""},
                                           ContinueKey{"SmallY", "y", true, false, "y"},
                                           ContinueKey{"CapitalY", "Y", true, false, "Y"},
                                           ContinueKey{"Enter", "Enter", false, false, ""},
                                           ContinueKey{"Up", "Up", false, false, ""}),
                         [](const auto& p) { return p.param.id; });

// Once N has handed over to the input menu the entry is over: an invalid
// choice there ends the run.
TEST(EntryHandOver, AnInvalidChoiceInTheFollowingInputMenuEndsTheRun) {
    TempDir dir;
    Tmux t(dir.path(), 80, 30);
    t.answer("1");
    t.answer("2");
    Values a{51, "Ali", "", "", 10, 20, 30};
    for (const std::string& answer : hoghughiKind().entryAnswers(a)) t.answer(answer);
    t.waitForKey();
    t.type("N");
    t.answer("7");
    expectExit(t.waitForEnd(), 0);
    std::vector<std::string> rows = inputMenuRows();
    rows[7] = "                             |SELECT a NUMBER:   7   |";
    rows[8] = "Error in number               -----------------------";
    expectScreen(t, rows);
    EXPECT_EQ(readBytes(dir.file(hoghughiKind().file)), hoghughiKind().image(a));
}

// ---- a data file that cannot be opened ------------------------------------------------------

class EntryUnwritableFile : public ::testing::TestWithParam<RecordKindInfo> {};

TEST_P(EntryUnwritableFile, ShowsNotFoundTheFileWaitsForOneKeyAndEnds) {
    const RecordKindInfo& kind = GetParam();
    TempDir dir;
    std::filesystem::create_directory(dir.file(kind.file));
    Tmux t(dir.path(), 80, 30);
    t.answer("1");
    t.answer(kind.choice);
    t.waitForKey();
    expectScreen(t, {notFoundTheFile});
    EXPECT_EQ(t.cursor(), std::make_pair(19, 1));
    t.type("k");
    expectExit(t.waitForEnd(), 0);
    expectScreen(t, {notFoundTheFile + "k"});
    EXPECT_TRUE(std::filesystem::is_directory(dir.file(kind.file)));
    EXPECT_TRUE(std::filesystem::is_empty(dir.file(kind.file)));
    for (const RecordKindInfo& other : recordKinds()) {
        if (other.file != kind.file) {
            EXPECT_FALSE(exists(dir.file(other.file))) << other.file;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, EntryUnwritableFile, ::testing::ValuesIn(recordKinds()), kindName);

// ---- a write that the file system refuses ------------------------------------------------------

// A record that does not reach its file is reported right after the write,
// before the continue question; the operator may go on.
TEST(EntryWriteFailure, IsReportedBeforeTheContinueQuestion) {
    TempDir dir;
    Values a{71, "Ali", "Karimi", "modir"};
    Values b{72, "Reza", "Radmanesh", "karmand"};
    PipeOptions options;
    options.fileSizeLimit = 72; // room for the first record only
    PipeRun run = runPiped(dir.path(),
                           start(persenelKind()) + answerLines(persenelKind().entryAnswers(a)) + "y\n" +
                               answerLines(persenelKind().entryAnswers(b)) + "N\n4\n",
                           options);
    expectExit(run.ending, 1);
    std::vector<std::string> parts = splitScreens(run.output);
    ASSERT_GE(parts.size(), 3u);
    EXPECT_EQ(parts[2], prompted(persenelKind()) + "continue   ? (Y/N)\ny\n" + prompted(persenelKind()) +
                            "can't write the file\ncontinue   ? (Y/N)\nN\n");
    EXPECT_EQ(readBytes(dir.file(persenelKind().file)), persenelKind().image(a));
}
