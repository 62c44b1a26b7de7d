// Hand-over between screens: every menu names its successor, every record
// operation's outcome is turned into one, and the program entry runs one
// successor after the other until an end is named.
#pragma once

#include "operations/operations.h"
#include "records/records.h"

#include <cstddef>
#include <cstdint>

enum class Screen : std::uint8_t { MainMenu, InputMenu, SearchMenu, DeleteMenu, ChangeMenu, DisplayMenu };
// The number of screens: one past the last; a new screen goes before it.
inline constexpr std::size_t screenCount = static_cast<std::size_t>(Screen::DisplayMenu) + 1;

struct Successor {
    enum class Step : std::uint8_t {
        Menu,      // show `menu`
        Operation, // run `action` for `kind`
        ExitEnd,   // an Exit entry: end at once with status 1
        NormalEnd, // the run is complete: status 0
        InputEnded // standard input ended while an answer was awaited: status 2
    };
    Step step;
    Screen menu = Screen::MainMenu;
    Action action = Action::EnterRecords;
    RecordKind kind = RecordKind::Persenel;
};

constexpr Successor toMenu(Screen menu) { return {Successor::Step::Menu, menu}; }
constexpr Successor toOperation(Action action, RecordKind kind) {
    return {Successor::Step::Operation, Screen::MainMenu, action, kind};
}
inline constexpr Successor exitEnd{Successor::Step::ExitEnd};
inline constexpr Successor normalEnd{Successor::Step::NormalEnd};
inline constexpr Successor inputEnded{Successor::Step::InputEnded};

// Exit statuses of the three ways a run ends.
inline constexpr int normalEndStatus = 0;
inline constexpr int exitEndStatus = 1;
inline constexpr int inputEndedStatus = 2;
