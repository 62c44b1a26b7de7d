// The six menus on a real terminal emulator: where every box lands, where the
// cursor waits, what an invalid choice prints and how each run ends; and the
// successor that each operation's outcome names.

#include "console/menus/menus.h"
#include "support/harness.h"

#include <gtest/gtest.h>

#include <sstream>

using namespace harness;

namespace {

struct Menu {
    std::string name;
    std::vector<std::string> path; // the answers that lead to it from the start
    std::vector<std::string> rows;
    int selectionRow;
    std::string invalidMessage; // empty: nothing is printed
    std::string exitChoice;
};

const Menu mainMenu{"MainMenu", {}, mainMenuRows(), 10, "error in number", "6"};
const Menu inputMenu{"InputMenu", {"1"}, inputMenuRows(), 8, "Error in number", "4"};
const Menu searchMenu{"SearchMenu", {"2"}, searchMenuRows(), 8, "", "4"};
const Menu deleteMenu{"DeleteMenu", {"3"}, deleteMenuRows(), 8, "", "4"};
const Menu changeMenu{"ChangeMenu", {"4"}, changeMenuRows(), 8, "", "4"};
const Menu displayMenu{"DisplayMenu", {"5"}, displayMenuRows(), 8, "Error in number", "4"};

void PrintTo(const Menu& menu, std::ostream* os) { *os << menu.name; }

const std::vector<Menu> subMenus{inputMenu, searchMenu, deleteMenu, changeMenu, displayMenu};
const std::vector<Menu> allMenus{mainMenu, inputMenu, searchMenu, deleteMenu, changeMenu, displayMenu};

void goTo(Tmux& t, const Menu& menu) {
    for (const std::string& answer : menu.path) t.answer(answer);
}

// The answer as the terminal echoes it, from the cursor in column 50.
std::vector<std::string> withAnswer(std::vector<std::string> rows, int row, const std::string& answer) {
    std::string& line = rows.at(static_cast<std::size_t>(row - 1));
    if (line.size() < 49 + answer.size()) line.resize(49 + answer.size(), ' ');
    line.replace(49, answer.size(), answer);
    return rows;
}

// A message written from column 1 over the blanks of a row.
std::vector<std::string> withMessage(std::vector<std::string> rows, int row, const std::string& message) {
    std::string& line = rows.at(static_cast<std::size_t>(row - 1));
    line.replace(0, message.size(), message);
    return rows;
}

} // namespace

class MenuScreens : public ::testing::TestWithParam<int> {};

TEST_P(MenuScreens, MainMenuFillsRowsOneToElevenWithTheCursorOnTheSelectionLine) {
    TempDir dir;
    Tmux t(dir.path(), GetParam(), 30);
    t.waitForLine();
    EXPECT_EQ(top(t.screen(), 11), mainMenuRows());
    EXPECT_EQ(t.cursor(), std::make_pair(50, 10));
}

INSTANTIATE_TEST_SUITE_P(Widths, MenuScreens, ::testing::Values(80, 132));

// ---- sub-menu boxes ---------------------------------------------------------------

class SubMenuScreens : public ::testing::TestWithParam<std::tuple<Menu, int>> {};

TEST_P(SubMenuScreens, BoxFillsRowsOneToNineOnAClearedScreenWithTheCursorOnTheSelectionLine) {
    const auto& [menu, width] = GetParam();
    TempDir dir;
    Tmux t(dir.path(), width, 30);
    goTo(t, menu);
    t.waitForLine();
    // The main menu is gone: the sub-menu stands alone on a cleared screen.
    expectScreen(t, menu.rows);
    EXPECT_EQ(t.cursor(), std::make_pair(50, 8));
}

// The console is 80 columns whatever the terminal's width: the input box's
// tabs wrap at column 73 on a wide terminal too.
INSTANTIATE_TEST_SUITE_P(Widths, SubMenuScreens,
                         ::testing::Combine(::testing::ValuesIn(subMenus), ::testing::Values(80, 132)),
                         [](const auto& p) {
                             return std::get<0>(p.param).name + "_" + std::to_string(std::get<1>(p.param));
                         });

// ---- invalid choices ------------------------------------------------------------------

struct InvalidChoice {
    Menu menu;
    std::string answer;
    std::string id;
};

void PrintTo(const InvalidChoice& c, std::ostream* os) { *os << c.menu.name << " answered " << c.answer; }

class InvalidChoices : public ::testing::TestWithParam<InvalidChoice> {};

TEST_P(InvalidChoices, PrintTheMenusMessageBelowTheSelectionLineAndEndTheRun) {
    const InvalidChoice& c = GetParam();
    TempDir dir;
    Tmux t(dir.path(), 80, 30);
    goTo(t, c.menu);
    t.answer(c.answer);
    Ending end = t.waitForEnd();
    EXPECT_TRUE(end.exited);
    EXPECT_EQ(end.status, 0);
    // The message stands at the start of the bottom border's row, over the
    // blanks before its dashes; nothing else follows, no menu comes next.
    std::vector<std::string> rows = withAnswer(c.menu.rows, c.menu.selectionRow, c.answer);
    rows = withMessage(rows, c.menu.selectionRow + 1, c.menu.invalidMessage);
    expectScreen(t, rows);
}

std::vector<InvalidChoice> invalidChoices() {
    std::vector<InvalidChoice> cases;
    auto add = [&](const Menu& menu, std::initializer_list<const char*> answers) {
        int i = 0;
        for (const char* answer : answers)
            cases.push_back({menu, answer, menu.name + "_" + std::to_string(i++)});
    };
    add(mainMenu, {"0", "7", "-1", "abc"});
    add(inputMenu, {"5", "0", "abc"});
    add(displayMenu, {"5", "0", "abc"});
    add(searchMenu, {"5", "0", "abc"});
    add(deleteMenu, {"5", "0", "abc"});
    add(changeMenu, {"5", "0", "abc"});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Menus, InvalidChoices, ::testing::ValuesIn(invalidChoices()),
                         [](const auto& p) { return p.param.id; });

// ---- exit entries ---------------------------------------------------------------------

class ExitEntries : public ::testing::TestWithParam<Menu> {};

TEST_P(ExitEntries, EndTheProcessWithStatusOneAndShowNothingMore) {
    const Menu& menu = GetParam();
    TempDir dir;
    Tmux t(dir.path(), 80, 30);
    goTo(t, menu);
    t.answer(menu.exitChoice);
    Ending end = t.waitForEnd();
    EXPECT_TRUE(end.exited);
    EXPECT_EQ(end.status, 1);
    expectScreen(t, withAnswer(menu.rows, menu.selectionRow, menu.exitChoice));
}

INSTANTIATE_TEST_SUITE_P(Menus, ExitEntries, ::testing::ValuesIn(allMenus),
                         [](const auto& p) { return p.param.name; });

// ---- answers from a pipe ------------------------------------------------------------------

struct EndOfInput {
    std::string input;
    std::string waitingMenu; // the title of the menu that waits when the input ends
    std::string id;
};

void PrintTo(const EndOfInput& c, std::ostream* os) { *os << c.id; }

class EndOfInputAtAMenu : public ::testing::TestWithParam<EndOfInput> {};

TEST_P(EndOfInputAtAMenu, EndsTheRunWithStatusTwo) {
    const EndOfInput& c = GetParam();
    TempDir dir;
    PipeRun run = runPiped(dir.path(), c.input);
    EXPECT_TRUE(run.ending.exited);
    EXPECT_EQ(run.ending.status, 2);
    EXPECT_NE(run.output.find(c.waitingMenu), std::string::npos);
    EXPECT_EQ(run.output.find("rror in number"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Inputs, EndOfInputAtAMenu,
                         ::testing::Values(EndOfInput{"", "<MAIN MENU>", "AtMainMenu"},
                                           EndOfInput{"1\n", "<input>", "AtInputMenu"}),
                         [](const auto& p) { return p.param.id; });

struct ChoiceLine {
    std::string line;
    std::string title; // of the sub-menu it selects
    std::string id;
};

void PrintTo(const ChoiceLine& c, std::ostream* os) { *os << '"' << c.line << '"'; }

class ChoiceLines : public ::testing::TestWithParam<ChoiceLine> {};

// The rest of the line is dropped: the next line is the sub-menu's choice,
// its Exit entry.
TEST_P(ChoiceLines, CountAsTheirNumber) {
    const ChoiceLine& c = GetParam();
    TempDir dir;
    PipeRun run = runPiped(dir.path(), c.line + "\n4\n");
    EXPECT_EQ(run.ending.status, 1);
    EXPECT_EQ(occurrences(run.output, c.title), 1u);
    for (const char* other : {"<input>", "<search>", "<DELETE>", "<change>", "<DISPLAY>"})
        if (other != c.title) {
            EXPECT_EQ(run.output.find(other), std::string::npos) << other;
        }
}

INSTANTIATE_TEST_SUITE_P(Lines, ChoiceLines,
                         ::testing::Values(ChoiceLine{"3 extra text", "<DELETE>", "TrailingText"},
                                           ChoiceLine{"   2", "<search>", "LeadingBlanks"},
                                           ChoiceLine{"5\t9", "<DISPLAY>", "SecondNumber"}),
                         [](const auto& p) { return p.param.id; });

// ---- hand-over -------------------------------------------------------------------------------

// Thousands of turns through a sub-menu in one run: every turn is a new
// hand-over, none of them returns.
constexpr int manyTurns = 3000;
PipeOptions patient() {
    PipeOptions options;
    options.timeout = std::chrono::milliseconds(120000); // a safety net, not a measure
    return options;
}

TEST(HandOver, ThousandsOfDataEntryTurnsInOneRun) {
    TempDir dir;
    std::ostringstream input;
    input << "1\n";
    for (int i = 0; i < manyTurns; ++i) input << "1\n" << i << "\nf\ns\nn\nN\n";
    input << "4\n";
    PipeRun run = runPiped(dir.path(), input.str(), patient());
    EXPECT_TRUE(run.ending.exited);
    EXPECT_EQ(run.ending.status, 1);
    EXPECT_EQ(occurrences(run.output, "<input>"), static_cast<std::size_t>(manyTurns) + 1);
    Bytes file = readBytes(dir.file("persenel.dat"));
    ASSERT_EQ(file.size(), static_cast<std::size_t>(manyTurns) * 72);
    int wrong = 0;
    for (int i = 0; i < manyTurns; ++i) {
        Bytes record(file.begin() + i * 72, file.begin() + (i + 1) * 72);
        if (record != persenel(i, "n", "f", "s")) ++wrong;
    }
    EXPECT_EQ(wrong, 0);
}

TEST(HandOver, ThousandsOfDeletesInOneRun) {
    TempDir dir;
    writeBytes(dir.file("vamp.dat"),
               concat({vamp(1, "a", "b", 10), vamp(2, "c", "d", 20), vamp(3, "e", "f", 30)}));
    std::ostringstream input;
    input << "3\n";
    for (int i = 1; i <= manyTurns; ++i) input << "3\n" << i << "\n";
    input << "4\n";
    PipeRun run = runPiped(dir.path(), input.str(), patient());
    EXPECT_TRUE(run.ending.exited);
    EXPECT_EQ(run.ending.status, 1);
    EXPECT_EQ(occurrences(run.output, "<DELETE>"), static_cast<std::size_t>(manyTurns) + 1);
    EXPECT_TRUE(exists(dir.file("vamp.dat")));
    EXPECT_EQ(readBytes(dir.file("vamp.dat")).size(), 0u);
    EXPECT_FALSE(exists(dir.file("temp.dat")));
}

// An operation's outcome, with the action that ran, names the next screen:
// data entry's and delete's own menu comes back, and the ends are the
// program's ends.
TEST(HandOver, AnOperationsOutcomeNamesItsSuccessorByTheAction) {
    auto expectSuccessor = [](Action action, Outcome outcome, Successor expected) {
        Successor next = successorOf(action, outcome);
        EXPECT_EQ(next.step, expected.step)
            << "action " << static_cast<int>(action) << ", outcome " << static_cast<int>(outcome);
        if (expected.step == Successor::Step::Menu) {
            EXPECT_EQ(next.menu, expected.menu) << "action " << static_cast<int>(action);
        }
    };
    expectSuccessor(Action::EnterRecords, Outcome::OwnMenu, toMenu(Screen::InputMenu));
    expectSuccessor(Action::DeleteByCode, Outcome::OwnMenu, toMenu(Screen::DeleteMenu));
    for (Action action : {Action::EnterRecords, Action::ShowList, Action::SearchByCode, Action::DeleteByCode,
                          Action::ChangeByCode}) {
        expectSuccessor(action, Outcome::NormalEnd, normalEnd);
        expectSuccessor(action, Outcome::InputEnded, inputEnded);
    }
}
