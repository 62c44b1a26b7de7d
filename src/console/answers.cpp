// Answers from standard input: the answer stream read through a small
// buffer, and the three readers of a number, a word and a whole line. Every
// reader consumes whole lines, so each answer is typed on a line of its own.

#include "console/console.h"
#include "console/console_internal.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <unistd.h>

using namespace console_detail;

namespace {

int inputFd = STDIN_FILENO;
unsigned char inBuf[4096];
std::size_t inStart = 0;
std::size_t inEnd = 0;
bool inputEnded = false;

bool refill() {
    if (inputEnded) return false;
    flushOutput();
    for (;;) {
        ssize_t n = read(inputFd, inBuf, sizeof inBuf);
        if (n > 0) {
            inStart = 0;
            inEnd = static_cast<std::size_t>(n);
            return true;
        }
        if (n < 0 && errno == EINTR) continue;
        inputEnded = true; // end of input, or an error that ends it just the same
        return false;
    }
}

bool isBlank(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
bool isDigit(int c) { return c >= '0' && c <= '9'; }

int skipBlanks() {
    int c;
    do c = nextByte();
    while (isBlank(c));
    return c;
}

// Collects the bytes of a text answer into the field, cut to the width less
// one and never inside a multi-byte UTF-8 character. The bytes of such a
// character are held back until it is complete, so that a character that
// does not fit whole is left out without a byte of it written: bytes behind
// the zero byte stay untouched.
struct FieldWriter {
    std::span<unsigned char> field;
    std::size_t length = 0;
    bool cut = false;
    unsigned char pending[4] = {};
    std::size_t pendingLength = 0;
    std::size_t pendingWant = 0;

    void put(const unsigned char* bytes, std::size_t n) {
        if (cut) return;
        if (length + n < field.size()) {
            std::memcpy(field.data() + length, bytes, n);
            length += n;
        } else {
            cut = true; // the rest of the answer is dropped
        }
    }

    // A held-back sequence goes in as it is, complete or not.
    void release() {
        put(pending, pendingLength);
        pendingLength = 0;
    }

    void add(int c) {
        auto b = static_cast<unsigned char>(c);
        if (pendingLength > 0) {
            if (isContinuation(b) && pendingLength < pendingWant) {
                pending[pendingLength++] = b;
                if (pendingLength == pendingWant) release();
                return;
            }
            release();
        }
        std::size_t want = isContinuation(b) ? 1 : utf8Length(b);
        if (want == 1) {
            put(&b, 1);
            return;
        }
        pending[0] = b;
        pendingLength = 1;
        pendingWant = want;
    }

    void finish() {
        if (pendingLength > 0) release();
        if (!field.empty()) field[length] = 0;
    }
};

// Before an answer is read: a due wrap is made and the output is on the screen.
void awaitAnswer() {
    settleWrap();
    flushOutput();
}

} // namespace

namespace console_detail {

int peekByte() {
    if (inStart == inEnd && !refill()) return -1;
    return inBuf[inStart];
}

int nextByte() {
    int c = peekByte();
    if (c >= 0) ++inStart;
    return c;
}

void dropRestOfLine() {
    int c;
    do c = nextByte();
    while (c >= 0 && c != '\n');
}

} // namespace console_detail

NumberAnswer readNumber() {
    awaitAnswer();
    NumberAnswer answer{Answer::NoNumber, 0};
    int c = skipBlanks();
    if (c < 0) return {Answer::EndOfInput, 0};
    bool negative = false;
    if ((c == '+' || c == '-') && isDigit(peekByte())) {
        negative = c == '-';
        c = nextByte();
    }
    if (isDigit(c)) {
        // Accumulated in 64 bits; past 2^31 the value is out of range anyway.
        std::int64_t value = 0;
        bool tooLarge = false;
        while (isDigit(c)) {
            if (!tooLarge) {
                value = value * 10 + (c - '0');
                tooLarge = value > 2147483648LL;
            }
            c = nextByte();
        }
        if (negative) value = -value;
        if (!tooLarge && value >= INT32_MIN && value <= INT32_MAX)
            answer = {Answer::Given, static_cast<std::int32_t>(value)};
    }
    if (c >= 0 && c != '\n') dropRestOfLine();
    answerEnded();
    return answer;
}

bool readWord(std::span<unsigned char> field) {
    awaitAnswer();
    int c = skipBlanks();
    if (c < 0) return false;
    FieldWriter writer{field};
    // A zero byte ends the word as a blank does.
    while (c > 0 && !isBlank(c)) {
        writer.add(c);
        c = nextByte();
    }
    writer.finish();
    if (c >= 0 && c != '\n') dropRestOfLine();
    answerEnded();
    return true;
}

bool readLine(std::span<unsigned char> field) {
    awaitAnswer();
    int c = nextByte();
    if (c < 0) return false;
    FieldWriter writer{field};
    while (c >= 0 && c != '\n') {
        writer.add(c);
        c = nextByte();
    }
    writer.finish();
    answerEnded();
    return true;
}

void useConsoleInput(int fd) {
    inputFd = fd;
    inStart = inEnd = 0;
    inputEnded = false;
}
