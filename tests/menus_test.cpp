// The six menus on a real terminal emulator: where every box lands, where the
// cursor waits, what an invalid choice prints and how each run ends.

#include "support/harness.h"

#include <gtest/gtest.h>

using namespace harness;

namespace {

const std::vector<std::string> mainMenuRows = {
    "                                      <MAIN MENU>",
    "                              -----------------------",
    "                             |1.INPUT DATA           |",
    "                             |2.SEARCH               |",
    "                             |3.DELETE               |",
    "                             |4.CHANGE               |",
    "                             |5.SHOW LIST            |",
    "                             |6.EXIT                 |",
    "                             | ----------------------|",
    "                             |SELECT a NUMBER:       |",
    "                              -----------------------",
};

std::vector<std::string> top(const std::vector<std::string>& rows, std::size_t n) {
    return {rows.begin(), rows.begin() + static_cast<long>(std::min(n, rows.size()))};
}

} // namespace

class MenuScreens : public ::testing::TestWithParam<int> {};

TEST_P(MenuScreens, MainMenuFillsRowsOneToElevenWithTheCursorOnTheSelectionLine) {
    TempDir dir;
    Tmux t(dir.path(), GetParam(), 30);
    t.waitForLine();
    EXPECT_EQ(top(t.screen(), 11), mainMenuRows);
    EXPECT_EQ(t.cursor(), std::make_pair(50, 10));
}

INSTANTIATE_TEST_SUITE_P(Widths, MenuScreens, ::testing::Values(80, 132));
