// Screen output: the cursor's column, wrapping after column 80, tab stops,
// and stored texts shown safely.
//
// Every screen is laid out for an 80-column console with tab stops every 8
// columns. The layer tracks the cursor's column and does the wrapping and
// tab expansion itself, so a box lands in the same place on a terminal of
// any width. Clearing and cursor moves are VT100/ANSI sequences. Output is
// buffered and written out before every cursor move, clear, read and end.

#include "console/console.h"
#include "console/console_internal.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <unistd.h>

using namespace console_detail;

namespace {

constexpr int lastTabStop = 73;

int outputFd = STDOUT_FILENO;
char outBuf[64 * 1024];
std::size_t outLen = 0;

// Column of the cursor, from 1. consoleWidth + 1 means a character was just
// written in column 80 and the move to the next row is still due.
int cursorColumn = 1;

// The one path that moves the cursor to the right.
void advance(int columns) { cursorColumn += columns; }

void writeOut(const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = write(outputFd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return; // output errors are not reported: the screen is all we have
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

void flushBuffer() {
    writeOut(outBuf, outLen);
    outLen = 0;
}

void emit(const char* data, std::size_t size) {
    if (size > sizeof outBuf - outLen) flushBuffer();
    if (size > sizeof outBuf) {
        writeOut(data, size);
        return;
    }
    std::memcpy(outBuf + outLen, data, size);
    outLen += size;
}

void newRow() {
    emit("\n", 1);
    cursorColumn = 1;
}

void tab() {
    settleWrap();
    if (cursorColumn >= lastTabStop) {
        newRow();
        return;
    }
    int stop = ((cursorColumn - 1) / 8 + 1) * 8 + 1;
    // Cursor forward rather than a tab: the terminal's own tab stops may be
    // set differently, and spaces would blank what is already there.
    char seq[16];
    int len = std::snprintf(seq, sizeof seq, "\x1b[%dC", stop - cursorColumn);
    emit(seq, static_cast<std::size_t>(len));
    advance(stop - cursorColumn);
}

// Writes the longest run of printable ASCII characters at the start of
// `data` that fits in the row; returns its length (0 when the row is full).
std::size_t writePlainRun(const unsigned char* data, std::size_t size) {
    if (cursorColumn > consoleWidth) return 0;
    std::size_t room = static_cast<std::size_t>(consoleWidth + 1 - cursorColumn);
    std::size_t run = plainRun(data, std::min(room, size));
    emit(reinterpret_cast<const char*>(data), run);
    advance(static_cast<int>(run));
    return run;
}

// Writes one character of one column: the bytes of a character, or a "?".
void writeCharacter(const unsigned char* bytes, std::size_t length) {
    settleWrap();
    emit(reinterpret_cast<const char*>(bytes), length);
    advance(1);
}

// The program's own texts: printable ASCII, line ends and tabs.
void writeProgramText(const unsigned char* data, std::size_t size) {
    std::size_t i = 0;
    while (i < size) {
        if (std::size_t run = writePlainRun(data + i, size - i); run > 0) {
            i += run;
            continue;
        }
        unsigned char c = data[i];
        if (c == '\t') {
            tab();
            ++i;
        } else if (c == '\n') {
            settleWrap();
            newRow();
            ++i;
        } else {
            // The bytes of a UTF-8 character take one column together.
            std::size_t length = 1;
            while (length < utf8Length(c) && i + length < size && isContinuation(data[i + length])) ++length;
            writeCharacter(data + i, length);
            i += length;
        }
    }
}

// The length of a record's text: up to its first zero byte, at most the width.
std::size_t textLength(const unsigned char* data, std::size_t width) {
    return storedText(TextField{data, width}).size();
}

// Writes a label, a plain value and a line end in one step when the line
// ends before column 80, where no wrap can come between them; false when the
// line must take the general way. This halves the time of listing a large
// file (the benchmark's show list rows), whose lines are nearly all short.
bool writeShortLine(std::string_view label, const char* value, std::size_t valueLength) {
    std::size_t length = label.size() + valueLength;
    if (cursorColumn + static_cast<int>(length) > consoleWidth) return false;
    if (sizeof outBuf - outLen < length + 1) flushBuffer();
    std::memcpy(outBuf + outLen, label.data(), label.size());
    std::memcpy(outBuf + outLen + label.size(), value, valueLength);
    outLen += length;
    outBuf[outLen++] = '\n';
    cursorColumn = 1;
    return true;
}

} // namespace

namespace console_detail {

void settleWrap() {
    if (cursorColumn > consoleWidth) newRow();
}

void answerEnded() { cursorColumn = 1; }

// Every character that could drive the terminal, and every byte that is not
// part of a valid UTF-8 character, shows as "?", so a damaged file can
// neither send control sequences nor turn the text around.
void writeStoredText(const unsigned char* data, std::size_t size) {
    std::size_t i = 0;
    while (i < size) {
        if (std::size_t run = writePlainRun(data + i, size - i); run > 0) {
            i += run;
            continue;
        }
        StoredCharacter next = nextStoredCharacter(data + i, size - i);
        switch (next.shown) {
        case Shown::AsStored: writeCharacter(data + i, next.length); break;
        case Shown::AsTab: tab(); break;
        case Shown::AsQuestionMark: writeCharacter(reinterpret_cast<const unsigned char*>("?"), 1); break;
        }
        i += next.length;
    }
}

} // namespace console_detail

void clearScreen() {
    flushOutput();
    writeOut("\x1b[H\x1b[2J", 7);
    cursorColumn = 1;
}

void moveCursor(int column, int row) {
    flushOutput();
    char seq[32];
    int len = std::snprintf(seq, sizeof seq, "\x1b[%d;%dH", row, column);
    writeOut(seq, static_cast<std::size_t>(len));
    cursorColumn = column;
}

void print(std::string_view text) {
    writeProgramText(reinterpret_cast<const unsigned char*>(text.data()), text.size());
}

void print(std::int32_t number) {
    char digits[16];
    char* end = std::to_chars(digits, digits + sizeof digits, number).ptr;
    writeProgramText(reinterpret_cast<const unsigned char*>(digits), static_cast<std::size_t>(end - digits));
}

void print(TextField field) { writeStoredText(field.data, textLength(field.data, field.width)); }

void printLine(PlainText label, std::int32_t value) {
    char digits[16];
    char* end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    if (writeShortLine(label.text, digits, static_cast<std::size_t>(end - digits))) return;
    print(label.text);
    print(value);
    print("\n");
}

void printLine(PlainText text) {
    if (writeShortLine(text.text, "", 0)) return;
    print(text.text);
    print("\n");
}

void printLine(PlainText label, TextField value) {
    std::size_t length = textLength(value.data, value.width);
    if (plainRun(value.data, length) == length &&
        writeShortLine(label.text, reinterpret_cast<const char*>(value.data), length))
        return;
    print(label.text);
    print(value);
    print("\n");
}

void flushOutput() { flushBuffer(); }

void useConsoleOutput(int fd) {
    flushOutput();
    outputFd = fd;
    cursorColumn = 1;
}
