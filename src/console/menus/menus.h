// The six menus and the program entry.
#pragma once

#include "console/menus/navigation.h"

// Shows one menu, reads the choice and names the successor.
Successor showMenu(Screen menu);

// The successor of an operation that ran `action` and ended with `outcome`.
Successor successorOf(Action action, Outcome outcome);

// Runs the whole program: the main menu, then every successor in turn until
// one of the ends. Does not return.
[[noreturn]] void runProgram();
