// The console layer: an 80-column console on any terminal, the answer
// readers for standard input and the single-key readers for the keyboard.
//
// Calling sequence
//
//   startConsole() once, first of all. Then any mix of the screen
//   operations and readers. The run ends through endProgram() or
//   exitImmediately(), never by returning from main.
//
// The screen
//
//   Texts are written under the rules of an 80-column console with tab
//   stops every 8 columns: a character written in column 80, and a tab from
//   column 73 on, continue in column 1 of the next row. The layer tracks the
//   cursor's column itself, so a screen lands in the same place on a
//   terminal of any width. Output is buffered: it is on the screen before
//   every cursor move, clear, read, key wait and end of the program.
//
// Answers
//
//   Standard input is one stream of typed lines. Every reader consumes whole
//   lines, so each answer is typed on a line of its own, and after every
//   answer the cursor stands in column 1 of the next row (the operator's
//   Enter put it there).
//
// Error handling
//
//   Output errors are neither detected nor reported: the screen is all the
//   program has to report them on. The end of standard input is a result of
//   every reader (EndOfInput, false, `ended`), which the caller must handle;
//   nothing is read after it. No function here prints a message of its own.
#pragma once

#include "records/text.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

// Blanks the screen and puts the cursor in column 1, row 1.
void clearScreen();
// Puts the cursor at a 1-based column and row; writes nothing.
void moveCursor(int column, int row);
// Writes a text of the program's own exactly, with no line end added.
void print(std::string_view text);
// Writes a number in plain decimal.
void print(std::int32_t number);
// Writes a stored text up to its first zero byte, never past its width,
// safely, by the record store's "?" rule (records/text.h): control
// characters, bidirectional controls and bytes that are not part of a valid
// UTF-8 character show as "?". The field is not changed.
void print(TextField field);

// A fixed text of the program's own made of printable ASCII characters only,
// checked when the program is compiled.
struct PlainText {
    std::string_view text;
    consteval PlainText(const char* s) : text(s) {
        for (char c : text)
            if (c < 0x20 || c > 0x7E) throw "a plain text holds printable characters only";
    }
};

// One line of a shown record: the label, the value and a line end, exactly as
// print(label), print(value) and print("\n") show them, in one step.
void printLine(PlainText label, std::int32_t value);
void printLine(PlainText label, TextField value);
// A fixed line: the text and a line end, as print(text), print("\n") show them.
void printLine(PlainText text);

// Writes out what is buffered. The readers and the ends do it themselves.
void flushOutput();

// Number answers.
enum class Answer : std::uint8_t {
    Given,     // the line held a number within the signed 32-bit range
    NoNumber,  // it held no number, or one out of range
    EndOfInput // standard input ended while waiting
};

struct NumberAnswer {
    Answer status;
    std::int32_t value; // when Given
};

// Passes over blank lines and blanks, takes an optional sign and decimal
// digits, and drops the rest of that line.
[[nodiscard]] NumberAnswer readNumber();

// Text answers. Each fills the field with the text and a zero byte, cut to
// the width less one and never inside a UTF-8 character; the bytes behind
// the zero byte are not touched. False when standard input ended first, and
// the field is then unchanged.
//   readWord: the first word after blanks and blank lines, up to a blank or
//   a zero byte; the rest of its line is dropped.
//   readLine: the next line as typed, blanks and zero bytes included.
[[nodiscard]] bool readWord(std::span<unsigned char> field);
[[nodiscard]] bool readLine(std::span<unsigned char> field);

// One key press, without Enter. `ch` is the first byte the key sends; `ended`
// is set when no key can come any more (end of input in pipe mode, a
// terminal hung up). A key is taken from the controlling terminal, or, with
// none, as one line of standard input (its first byte; an empty line is
// Enter). When nothing was typed ahead, whatever arrives with the key (the
// rest of a pasted text or of an escape sequence) is dropped; keys typed
// ahead of the question stay for the questions that follow. The terminal's
// settings are restored before the call returns.
struct Key {
    unsigned char ch;
    bool ended;
};

// readKey shows nothing; readKeyEcho shows the key's character, if it has
// one, at the cursor, as print(TextField) would.
[[nodiscard]] Key readKey();
[[nodiscard]] Key readKeyEcho();

// Program lifecycle.
//
// startConsole opens /dev/null on any of the standard descriptors the
// program was started without, so that no file the program opens can take
// their numbers; when even that fails the process ends at once with
// startFailedStatus. It ignores SIGXFSZ, so that a write past the file-size
// limit fails instead of killing the program, and installs the handlers that
// restore the terminal on every signal that ends the process, and put it
// back in its key-wait mode after a stop. `cleanup`, when given, runs in
// such a handler after the terminal is restored; it must be
// async-signal-safe.
inline constexpr int startFailedStatus = 3;
void startConsole(void (*cleanup)() noexcept = nullptr);
// The normal end: a due wrap is made, the output written out, the terminal
// restored, and the process exits through std::exit.
[[noreturn]] void endProgram(int status);
// The immediate end: the output written out and the terminal restored, then
// _exit, with no further step of the program.
[[noreturn]] void exitImmediately(int status);

// Redirecting the console, for driving the layer from another source: the
// answer stream, the output, and the keyboard (-1: no terminal, keys are
// taken from the answer stream as lines).
void useConsoleInput(int fd);
void useConsoleOutput(int fd);
void useKeyboard(int fd);
