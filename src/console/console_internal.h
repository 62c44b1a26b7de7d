// What the files of the console layer share among themselves, and nothing
// outside the layer uses: the cursor's column, the answer stream's bytes and
// the terminal's saved settings.
#pragma once

#include "records/text.h"

#include <csignal>
#include <cstddef>
#include <termios.h>

namespace console_detail {

inline constexpr int consoleWidth = 80;

// The character classes and the "?" rule's steps are the record store's
// (records/text.h): the screen shows a stored text by the rule every
// program reads it by.
using namespace text_detail;

// ---- output.cpp: the screen ----

// A character written in column 80 leaves the move to the next row due; it
// happens before anything else is written or read.
void settleWrap();
// The operator's Enter ended a typed answer: the cursor stands in column 1
// of the next row.
void answerEnded();
// Writes bytes of a stored text (or a key's character) safely.
void writeStoredText(const unsigned char* data, std::size_t size);

// ---- answers.cpp: the answer stream ----

// The next byte of standard input, or -1 once it has ended; peekByte leaves
// it unread.
int nextByte();
int peekByte();
// Reads and drops the rest of the line, its line end included.
void dropRestOfLine();

// ---- terminal.cpp: the terminal's settings ----

// The keyboard: the controlling terminal, or standard input when that is a
// terminal; noKeyboard without either.
inline constexpr int noKeyboard = -1;
int keyboard();
// The settings the terminal had before a key wait, and those of the wait.
extern struct termios savedTermios;
extern struct termios rawTermios;
extern volatile sig_atomic_t rawActive;
// Switches the keyboard to the key wait's settings, and back.
void enterKeyWait();
void restoreTerminal();

} // namespace console_detail
