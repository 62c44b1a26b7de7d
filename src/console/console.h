// Console layer: an 80-column console on any terminal, the answer readers for
// standard input and the single-key readers for the keyboard.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

// A fixed-width text field of a record: the text runs up to its first zero
// byte and never past the width.
struct TextField {
    const unsigned char* data;
    std::size_t width;
};

// Screen operations. Output is buffered and flushed before every cursor move,
// clear, read, key wait and end of the program.
void clearScreen();
void moveCursor(int column, int row);
void print(std::string_view text);
void print(std::int32_t number);
void print(TextField field);

// Whether showing a stored text (its bytes up to the first zero byte, or the
// whole area) puts at least one "?" on the screen in place of what it holds:
// a control character, a bidirectional control, or a byte that is not part
// of a valid UTF-8 character.
bool showsQuestionMark(std::span<const unsigned char> text);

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

// Number answers.
enum class Answer : std::uint8_t {
    Given,     // the line held a number within the signed 32-bit range
    NoNumber,  // it held no number, or one out of range
    EndOfInput // standard input ended while waiting
};

struct NumberAnswer {
    Answer status;
    std::int32_t value;
};

NumberAnswer readNumber();

// Text answers. Each fills the field with the text and a zero byte, cut to
// the field's width less one; false when standard input ended first.
bool readWord(std::span<unsigned char> field);
bool readLine(std::span<unsigned char> field);

// One key press. `ch` is the first byte the key sends; `ended` is set when no
// key can come any more (end of input in pipe mode, a terminal hung up).
struct Key {
    unsigned char ch;
    bool ended;
};

Key readKey();
Key readKeyEcho();

// Program lifecycle: startConsole installs the signal handling that keeps the
// terminal's settings safe; the ends flush the output, restore the terminal
// and end the process.
// `cleanup`, when given, runs in the handler of a signal that ends the
// program, after the terminal is restored; it must be async-signal-safe.
// A program started without standard input, output or error gets /dev/null
// in their place; when even that fails it ends at once with
// startFailedStatus.
inline constexpr int startFailedStatus = 3;
void startConsole(void (*cleanup)() noexcept = nullptr);
[[noreturn]] void endProgram(int status);
[[noreturn]] void exitImmediately(int status);

// Redirecting the console, for driving the layer from another source: the
// answer stream, the output, and the keyboard (-1: no terminal, keys are
// taken from the answer stream as lines).
void useConsoleInput(int fd);
void useConsoleOutput(int fd);
void useKeyboard(int fd);
void flushOutput();
