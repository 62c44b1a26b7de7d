// The five record operations, each for any record kind. Each one tells how
// it ended; which screen follows is the menus' business.
#pragma once

#include "records/records.h"

#include <cstddef>
#include <cstdint>

enum class Action : std::uint8_t { EnterRecords, ShowList, SearchByCode, DeleteByCode, ChangeByCode };
inline constexpr std::size_t actionCount = static_cast<std::size_t>(Action::ChangeByCode) + 1;

enum class Outcome : std::uint8_t {
    OwnMenu,   // done, and the menu that offered the action comes back (data entry and delete)
    NormalEnd, // the run is complete
    InputEnded // standard input ended while an answer was awaited
};

Outcome enterRecords(RecordKind kind);
Outcome showList(RecordKind kind);
Outcome searchByCode(RecordKind kind);
Outcome deleteByCode(RecordKind kind);
Outcome changeByCode(RecordKind kind);

// Runs `action` for `kind`.
Outcome runAction(Action action, RecordKind kind);
