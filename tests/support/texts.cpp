/*
 * Holds the menus as the exact rows a test compares with the program's screen, and the functions
 * that take a run's captured output apart. Each menu function builds its table on its first call
 * and hands out a reference to that one copy, which stays valid until the program ends. The output
 * functions work by plain substring search on the prompts and sequences declared in the header, so
 * a changed wording there changes what they find. They keep no state between calls;
 * expectDocumented reports through GoogleTest instead of returning a result.
 */
#include "support/texts.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace harness {

// Eleven rows, where the other menus have nine. The leading blanks are part of the expected text:
// they put each row at its column on the screen.
const std::vector<std::string>& mainMenuRows() {
    static const std::vector<std::string> rows = {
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
    return rows;
}

// The upper rule starts further right and is shorter than the closing one, unlike in the other
// menus. A comparison by whole rows depends on that difference, so the two must not be evened out.
const std::vector<std::string>& inputMenuRows() {
    static const std::vector<std::string> rows = {
        "                                       <input>",
        "                                 -------------------",
        "                             |1.moshakhasat persenel |",
        "                             |2.etelaat hoghughi     |",
        "                             |3.dariaft vam          |",
        "                             |4.exit                 |",
        "                             | ----------------------|",
        "                             |SELECT a NUMBER:       |",
        "                              -----------------------",
    };
    return rows;
}

// Search, delete and change share one layout and differ only in the title: "4.Exit" with a
// capital, a full rule above the choice, and "select:" as the prompt.
const std::vector<std::string>& searchMenuRows() {
    static const std::vector<std::string> rows = {
        "                                      <search>",
        "                              -----------------------",
        "                             |1.moshakhasat persenel |",
        "                             |2.etelaat hoghughi     |",
        "                             |3.dariaft vam          |",
        "                             |4.Exit                 |",
        "                              -----------------------",
        "                             |select:                |",
        "                              -----------------------",
    };
    return rows;
}

const std::vector<std::string>& deleteMenuRows() {
    static const std::vector<std::string> rows = {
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
    return rows;
}

const std::vector<std::string>& changeMenuRows() {
    static const std::vector<std::string> rows = {
        "                                      <change>",
        "                              -----------------------",
        "                             |1.moshakhasat persenel |",
        "                             |2.etelaat hoghughi     |",
        "                             |3.dariaft vam          |",
        "                             |4.Exit                 |",
        "                              -----------------------",
        "                             |select:                |",
        "                              -----------------------",
    };
    return rows;
}

// Laid out like the input menu at its foot, with a small "4.exit" and "SELECT a NUMBER:", but with
// the full-width upper rule of the others.
const std::vector<std::string>& displayMenuRows() {
    static const std::vector<std::string> rows = {
        "                                      <DISPLAY>",
        "                              -----------------------",
        "                             |1.moshakhasat persenel |",
        "                             |2.etelaat hoghughi     |",
        "                             |3.dariaft vam          |",
        "                             |4.exit                 |",
        "                             | ----------------------|",
        "                             |SELECT a NUMBER:       |",
        "                              -----------------------",
    };
    return rows;
}

// The count is clamped before the iterator moves, so an n past the end gives a copy of all rows
// and 0 gives an empty list.
std::vector<std::string> top(const std::vector<std::string>& rows, std::size_t n) {
    return {rows.begin(), rows.begin() + static_cast<long>(std::min(n, rows.size()))};
}

std::size_t occurrences(const std::string& text, const std::string& needle, Overlaps overlaps) {
    // In "aaaa", "aa" counts 3 times with Counted (at 0, 1 and 2) and twice with Skipped (at 0 and
    // 2). The lower bound of 1 keeps an empty needle from searching the same place forever.
    std::size_t step = overlaps == Overlaps::Skipped ? std::max<std::size_t>(needle.size(), 1) : 1;
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + step)) ++n;
    return n;
}

// Both backward searches start at the question, so they find the nearest prompt and message before
// it. A message left from an earlier record stands before this record's prompt and does not count.
// When the prompt was never shown, the record counts as not refused.
std::vector<bool> refusedRecords(const std::string& output, const std::string& prompt) {
    std::vector<bool> refused;
    for (auto at = output.find(continueQuestion); at != std::string::npos;
         at = output.find(continueQuestion, at + 1)) {
        auto asked = output.rfind(prompt, at);
        auto message = output.rfind(cantWrite, at);
        refused.push_back(asked != std::string::npos && message != std::string::npos && message > asked);
    }
    return refused;
}

// N clears give N + 1 parts, so output that begins with a clear has an empty first part, and
// output without one comes back whole as a single part.
std::vector<std::string> splitScreens(const std::string& output) {
    std::vector<std::string> parts;
    std::size_t from = 0;
    for (std::size_t at = output.find(clearSequence); at != std::string::npos;
         at = output.find(clearSequence, from)) {
        parts.push_back(output.substr(from, at - from));
        from = at + clearSequence.size();
    }
    parts.push_back(output.substr(from));
    return parts;
}

void expectDocumented(const std::string& help, const std::string& manual, const std::string& readme,
                      std::initializer_list<const char*> options) {
    // EXPECT rather than ASSERT lets the loop go on after a miss, so one run names every option
    // that is absent from any of the three texts.
    for (const char* option : options) {
        EXPECT_NE(help.find(std::string("--") + option), std::string::npos) << option;
        std::string roff = "\\-\\-" + std::string(option);
        // The search starts at 4, behind the two escaped dashes already written, and escapes the
        // dashes inside the name: "dry-run" becomes "\-\-dry\-run". Each replacement puts a new
        // dash at at + 1, so the search has to resume beyond it or it would escape the same dash
        // without end.
        for (std::size_t at = roff.find('-', 4); at != std::string::npos; at = roff.find('-', at + 3))
            roff.replace(at, 1, "\\-");
        EXPECT_NE(manual.find(roff), std::string::npos) << option;
        EXPECT_NE(readme.find(std::string("--") + option), std::string::npos) << option;
    }
}

} // namespace harness
