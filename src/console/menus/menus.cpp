// The menus are constant data: whether the screen is cleared, the texts in
// the order they are written, where the cursor waits, the choice table and
// the message for an invalid choice. One routine shows them all.

#include "console/menus/menus.h"

#include "console/console.h"
#include "operations/operations.h"

#include <array>
#include <span>
#include <string_view>

namespace {

// clang-format off
constexpr std::string_view mainTitle    = "                                      <MAIN MENU>    \n";
constexpr std::string_view fullBorder   = "                              -----------------------\n";
constexpr std::string_view mainInput    = "                             |1.INPUT DATA           |\n";
constexpr std::string_view mainSearch   = "                             |2.SEARCH               |\n";
constexpr std::string_view mainDelete   = "                             |3.DELETE               |\n";
constexpr std::string_view mainChange   = "                             |4.CHANGE               |\n";
constexpr std::string_view mainShowList = "                             |5.SHOW LIST            |\n";
constexpr std::string_view mainExit     = "                             |6.EXIT                 |\n";
constexpr std::string_view innerRule    = "                             | ----------------------|\n";
constexpr std::string_view selectNumber = "                             |SELECT a NUMBER:       |\n";
// The input title has no line end; the next text reaches row 2 through its
// tabs, so this box's top border is 19 dashes in columns 34-52.
constexpr std::string_view inputTitle   = "                                       <input>    ";
constexpr std::string_view inputBorder  = "       \t\t\t\t\t            \t -------------------\n";
constexpr std::string_view kindPersenel = "                             |1.moshakhasat persenel |\n";
constexpr std::string_view kindHoghughi = "                             |2.etelaat hoghughi     |\n";
constexpr std::string_view kindVamp     = "                             |3.dariaft vam          |\n";
constexpr std::string_view smallExit    = "                             |4.exit                 |\n";
constexpr std::string_view capitalExit  = "                             |4.Exit                 |\n";
constexpr std::string_view displayTitle = "                                      <DISPLAY>      \n";
constexpr std::string_view deleteTitle  = "                                      <DELETE>        \n";
constexpr std::string_view changeTitle  = "                                      <change>        \n";
constexpr std::string_view searchTitle  = "                                      <search>        \n";
constexpr std::string_view spacedBorder = "                              ----------------------- \n";
constexpr std::string_view selectShort  = "                             |select:                |\n";
// clang-format on

constexpr std::array mainTexts{mainTitle,    fullBorder, mainInput, mainSearch,   mainDelete, mainChange,
                               mainShowList, mainExit,   innerRule, selectNumber, fullBorder};
constexpr std::array inputTexts{inputTitle, inputBorder, kindPersenel, kindHoghughi, kindVamp,
                                smallExit,  innerRule,   selectNumber, fullBorder};
constexpr std::array displayTexts{displayTitle, fullBorder, kindPersenel, kindHoghughi, kindVamp,
                                  smallExit,    innerRule,  selectNumber, fullBorder};
constexpr std::array deleteTexts{deleteTitle, spacedBorder, kindPersenel, kindHoghughi, kindVamp,
                                 capitalExit, spacedBorder, selectShort,  fullBorder};
constexpr std::array changeTexts{changeTitle, spacedBorder, kindPersenel, kindHoghughi, kindVamp,
                                 capitalExit, spacedBorder, selectShort,  fullBorder};
constexpr std::array searchTexts{searchTitle, spacedBorder, kindPersenel, kindHoghughi, kindVamp,
                                 capitalExit, spacedBorder, selectShort,  fullBorder};

struct MenuScreen {
    Screen screen; // the entry's own index in `menus`
    bool clears;
    std::span<const std::string_view> texts;
    int column;
    int row;
    // choices[n - 1] is the successor of choice n; an empty menu slot past
    // `choiceCount` does not exist.
    std::array<Successor, 6> choices;
    int choiceCount;
    std::string_view invalidMessage; // empty: nothing is printed
};

constexpr std::array<Successor, 6> kindChoices(Action action) {
    return {toOperation(action, RecordKind::Persenel), toOperation(action, RecordKind::Hoghughi),
            toOperation(action, RecordKind::Vamp), exitEnd};
}

constexpr MenuScreen menus[] = {
    // MainMenu: written where the cursor stands, without clearing.
    {Screen::MainMenu,
     false,
     mainTexts,
     50,
     10,
     {toMenu(Screen::InputMenu), toMenu(Screen::SearchMenu), toMenu(Screen::DeleteMenu),
      toMenu(Screen::ChangeMenu), toMenu(Screen::DisplayMenu), exitEnd},
     6,
     "error in number"},
    {Screen::InputMenu, true, inputTexts, 50, 8, kindChoices(Action::EnterRecords), 4, "Error in number"},
    {Screen::SearchMenu, true, searchTexts, 50, 8, kindChoices(Action::SearchByCode), 4, ""},
    {Screen::DeleteMenu, true, deleteTexts, 50, 8, kindChoices(Action::DeleteByCode), 4, ""},
    {Screen::ChangeMenu, true, changeTexts, 50, 8, kindChoices(Action::ChangeByCode), 4, ""},
    {Screen::DisplayMenu, true, displayTexts, 50, 8, kindChoices(Action::ShowList), 4, "Error in number"},
};

// Each screen's entry stands at its Screen's index, checked here.
static_assert(std::size(menus) == screenCount);
static_assert([] {
    for (std::size_t i = 0; i < std::size(menus); ++i)
        if (static_cast<std::size_t>(menus[i].screen) != i) return false;
    return true;
}());

constexpr bool offers(const MenuScreen& menu, Action action) {
    for (int i = 0; i < menu.choiceCount; ++i) {
        const Successor& choice = menu.choices[static_cast<std::size_t>(i)];
        if (choice.step == Successor::Step::Operation && choice.action == action) return true;
    }
    return false;
}

// Each action's own menu, the one that offers it: the menu an operation's
// OwnMenu outcome brings back.
constexpr std::array<Screen, actionCount> ownMenus = [] {
    std::array<Screen, actionCount> own{};
    for (std::size_t a = 0; a < actionCount; ++a)
        for (const MenuScreen& menu : menus)
            if (offers(menu, static_cast<Action>(a))) own[a] = menu.screen;
    return own;
}();

// Exactly one menu offers each action, so its own menu is never in doubt.
static_assert([] {
    for (std::size_t a = 0; a < actionCount; ++a) {
        int offering = 0;
        for (const MenuScreen& menu : menus)
            if (offers(menu, static_cast<Action>(a))) ++offering;
        if (offering != 1) return false;
    }
    return true;
}());

} // namespace

Successor showMenu(Screen which) {
    const MenuScreen& menu = menus[static_cast<int>(which)];
    if (menu.clears) clearScreen();
    for (std::string_view text : menu.texts) print(text);
    moveCursor(menu.column, menu.row);
    NumberAnswer choice = readNumber();
    if (choice.status == Answer::EndOfInput) return inputEnded;
    if (choice.status == Answer::Given && choice.value >= 1 && choice.value <= menu.choiceCount)
        return menu.choices[static_cast<std::size_t>(choice.value - 1)];
    print(menu.invalidMessage);
    return normalEnd;
}

Successor successorOf(Action action, Outcome outcome) {
    switch (outcome) {
    case Outcome::OwnMenu: return toMenu(ownMenus[static_cast<std::size_t>(action)]);
    case Outcome::NormalEnd: return normalEnd;
    case Outcome::InputEnded: return inputEnded;
    }
    return normalEnd; // not reached: every outcome is named above
}

// The program entry: the main menu once, then each successor in turn.
void runProgram() {
    // A loop over successors, never nested calls: any number of turns through
    // data entry or delete uses the same memory and stack.
    Successor next = showMenu(Screen::MainMenu);
    for (;;) {
        switch (next.step) {
        case Successor::Step::Menu: next = showMenu(next.menu); break;
        case Successor::Step::Operation:
            next = successorOf(next.action, runAction(next.action, next.kind));
            break;
        case Successor::Step::ExitEnd: exitImmediately(exitEndStatus);
        case Successor::Step::NormalEnd: endProgram(normalEndStatus);
        case Successor::Step::InputEnded: endProgram(inputEndedStatus);
        }
    }
}
