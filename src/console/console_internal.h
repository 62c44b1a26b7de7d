// What the files of the console layer share among themselves, and nothing
// outside the layer uses: the cursor's column, the character classes, the
// answer stream's bytes and the terminal's saved settings.
#pragma once

#include <csignal>
#include <cstddef>
#include <termios.h>

namespace console_detail {

inline constexpr int consoleWidth = 80;

inline bool isPrintableAscii(unsigned char c) { return c >= 0x20 && c < 0x7F; }
inline bool isContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The number of bytes of a UTF-8 character with this first byte; 1 for a
// byte that starts none.
inline std::size_t utf8Length(unsigned char lead) {
    if (lead >= 0xC2 && lead <= 0xDF) return 2;
    if (lead >= 0xE0 && lead <= 0xEF) return 3;
    if (lead >= 0xF0 && lead <= 0xF4) return 4;
    return 1;
}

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
