// The console on a POSIX terminal.
//
// Output: every screen is laid out for an 80-column console with tab stops
// every 8 columns. The layer tracks the cursor's column and does the wrapping
// and tab expansion itself, so a box lands in the same place on a terminal of
// any width. Clearing and cursor moves are VT100/ANSI sequences.
//
// Answers: standard input is read line by line through a small buffer; every
// reader consumes whole lines.
//
// Keys: a key press is taken from the controlling terminal, switched to
// non-canonical mode without echo for the one read and restored right after.

#include "console/console.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace {

constexpr int consoleWidth = 80;
constexpr int lastTabStop = 73;

// ---- output ---------------------------------------------------------------

int outputFd = STDOUT_FILENO;
char outBuf[64 * 1024];
std::size_t outLen = 0;

// Column of the cursor, from 1. consoleWidth + 1 means a character was just
// written in column 80 and the move to the next row is still due: it happens
// before the next character that is not part of the same UTF-8 character.
int column = 1;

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

void emit(char c) {
    if (outLen == sizeof outBuf) flushBuffer();
    outBuf[outLen++] = c;
}

void newRow() {
    emit('\n');
    column = 1;
}

void settleWrap() {
    if (column > consoleWidth) newRow();
}

void tab() {
    settleWrap();
    if (column >= lastTabStop) {
        newRow();
        return;
    }
    int stop = ((column - 1) / 8 + 1) * 8 + 1;
    // Cursor forward rather than a tab: the terminal's own tab stops may be
    // set differently, and spaces would blank what is already there.
    char seq[16];
    int len = std::snprintf(seq, sizeof seq, "\x1b[%dC", stop - column);
    emit(seq, static_cast<std::size_t>(len));
    column = stop;
}

bool isPrintableAscii(unsigned char c) { return c >= 0x20 && c < 0x7F; }
bool isContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The number of bytes of a UTF-8 character with this first byte; 1 for a
// byte that starts none.
std::size_t utf8Length(unsigned char lead) {
    if (lead >= 0xC2 && lead <= 0xDF) return 2;
    if (lead >= 0xE0 && lead <= 0xEF) return 3;
    if (lead >= 0xF0 && lead <= 0xF4) return 4;
    return 1;
}

// Whether the bytes of a word are all printable ASCII: no byte below 0x20
// and none of 0x7F or more.
template <class Word> bool plainWord(const unsigned char* p) {
    constexpr auto ones = static_cast<Word>(0x0101010101010101ULL);
    constexpr auto highs = static_cast<Word>(0x8080808080808080ULL);
    Word w;
    std::memcpy(&w, p, sizeof w);
    auto below = static_cast<Word>((w - 0x20 * ones) & ~w); // high bit set in a byte below 0x20
    auto above = static_cast<Word>((w + ones) | w);         // high bit set in a byte of 0x7F or more
    return ((below | above) & highs) == 0;
}

// Length of the run of printable ASCII characters at the start of `data`, at
// most `limit`. Whole words are tested at a time; the last word may overlap
// the one before.
std::size_t plainRun(const unsigned char* data, std::size_t limit) {
    std::size_t n = 0;
    if (limit >= 8) {
        while (n + 8 <= limit && plainWord<std::uint64_t>(data + n)) n += 8;
        if (n + 8 > limit && plainWord<std::uint64_t>(data + limit - 8)) return limit;
    } else if (limit >= 4) {
        if (plainWord<std::uint32_t>(data) && plainWord<std::uint32_t>(data + limit - 4)) return limit;
    }
    while (n < limit && isPrintableAscii(data[n])) ++n;
    return n;
}

// Writes a run of printable ASCII characters that fits in the row.
void emitPlain(const unsigned char* data, std::size_t size) {
    emit(reinterpret_cast<const char*>(data), size);
    column += static_cast<int>(size);
}

// Writes one character of one column: the bytes of a character, or a "?".
void emitCharacter(const unsigned char* bytes, std::size_t length) {
    settleWrap();
    emit(reinterpret_cast<const char*>(bytes), length);
    ++column;
}

// The program's own texts under the console's rules: printable ASCII, line
// ends and tabs.
void writeProgramText(const unsigned char* data, std::size_t size) {
    // The usual cases take the short way: a plain text that fits in the row
    // and in the buffer, and a line end.
    if (column + static_cast<int>(size) <= consoleWidth + 1 && size <= sizeof outBuf - outLen) {
        if (plainRun(data, size) == size) {
            std::memcpy(outBuf + outLen, data, size);
            outLen += size;
            column += static_cast<int>(size);
            return;
        }
        if (size == 1 && data[0] == '\n') {
            outBuf[outLen++] = '\n';
            column = 1;
            return;
        }
    }
    std::size_t i = 0;
    while (i < size) {
        unsigned char c = data[i];
        if (isPrintableAscii(c) && column <= consoleWidth) {
            std::size_t room = static_cast<std::size_t>(consoleWidth + 1 - column);
            std::size_t run = plainRun(data + i, std::min(room, size - i));
            emitPlain(data + i, run);
            i += run;
            continue;
        }
        ++i;
        if (c == '\t') {
            tab();
        } else if (c == '\n') {
            settleWrap();
            newRow();
        } else {
            // The bytes of a UTF-8 character take one column together.
            std::size_t length = 1;
            while (length < utf8Length(c) && i - 1 + length < size && isContinuation(data[i - 1 + length]))
                ++length;
            emitCharacter(data + i - 1, length);
            i += length - 1;
        }
    }
}

// How a character of a stored text is shown, and how many bytes it has.
enum class Shown : std::uint8_t { AsStored, AsTab, AsQuestionMark };
struct StoredCharacter {
    std::size_t length;
    Shown shown;
};

StoredCharacter nextStoredCharacter(const unsigned char* data, std::size_t size) {
    unsigned char c = data[0];
    if (isPrintableAscii(c)) return {1, Shown::AsStored};
    if (c == '\t') return {1, Shown::AsTab};
    if (c < 0x80) return {1, Shown::AsQuestionMark}; // C0 controls and DEL
    // A UTF-8 character in its shortest form, no surrogate, at most U+10FFFF:
    // the second byte's range depends on the first.
    std::size_t length = utf8Length(c);
    if (length == 1 || size < length) return {1, Shown::AsQuestionMark};
    unsigned char low = 0x80, high = 0xBF;
    if (c == 0xE0)
        low = 0xA0; // shorter forms of U+0000-U+07FF
    else if (c == 0xED)
        high = 0x9F; // surrogates U+D800-U+DFFF
    else if (c == 0xF0)
        low = 0x90; // shorter forms of U+0000-U+FFFF
    else if (c == 0xF4)
        high = 0x8F; // above U+10FFFF
    if (data[1] < low || data[1] > high) return {1, Shown::AsQuestionMark};
    for (std::size_t k = 2; k < length; ++k)
        if (!isContinuation(data[k])) return {1, Shown::AsQuestionMark};
    std::uint32_t codePoint = c & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) codePoint = codePoint << 6 | (data[k] & 0x3F);
    // 8-bit control codes, and the bidirectional embeddings, overrides and
    // isolates, which would reorder what the terminal shows after them.
    bool control = codePoint <= 0x9F || (codePoint >= 0x202A && codePoint <= 0x202E) ||
                   (codePoint >= 0x2066 && codePoint <= 0x2069);
    return {length, control ? Shown::AsQuestionMark : Shown::AsStored};
}

} // namespace

bool showsQuestionMark(std::span<const unsigned char> text) {
    const auto* zero = static_cast<const unsigned char*>(std::memchr(text.data(), 0, text.size()));
    std::size_t size = zero ? static_cast<std::size_t>(zero - text.data()) : text.size();
    for (std::size_t i = 0; i < size;) {
        StoredCharacter next = nextStoredCharacter(text.data() + i, size - i);
        if (next.shown == Shown::AsQuestionMark) return true;
        i += next.length;
    }
    return false;
}

namespace {

// Bytes from a record, shown safely: every character that could drive the
// terminal, and every byte that is not part of a valid UTF-8 character,
// shows as "?", so a damaged file can neither send control sequences nor
// turn the text around.
void writeStoredText(const unsigned char* data, std::size_t size) {
    std::size_t i = 0;
    while (i < size) {
        if (isPrintableAscii(data[i]) && column <= consoleWidth) {
            std::size_t room = static_cast<std::size_t>(consoleWidth + 1 - column);
            std::size_t run = plainRun(data + i, std::min(room, size - i));
            emitPlain(data + i, run);
            i += run;
            continue;
        }
        StoredCharacter next = nextStoredCharacter(data + i, size - i);
        switch (next.shown) {
        case Shown::AsStored: emitCharacter(data + i, next.length); break;
        case Shown::AsTab: tab(); break;
        case Shown::AsQuestionMark: emitCharacter(reinterpret_cast<const unsigned char*>("?"), 1); break;
        }
        i += next.length;
    }
}

// ---- answers from standard input -------------------------------------------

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

int peekByte() {
    if (inStart == inEnd && !refill()) return -1;
    return inBuf[inStart];
}

int nextByte() {
    int c = peekByte();
    if (c >= 0) ++inStart;
    return c;
}

bool isBlank(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
bool isDigit(int c) { return c >= '0' && c <= '9'; }

void dropRestOfLine() {
    int c;
    do c = nextByte();
    while (c >= 0 && c != '\n');
}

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

// ---- keys -------------------------------------------------------------------

constexpr int unknownKeyboard = -2;
constexpr int noKeyboard = -1;
int keyboardFd = unknownKeyboard;

struct termios savedTermios;
struct termios rawTermios;
volatile sig_atomic_t rawActive = 0;

int keyboard() {
    if (keyboardFd == unknownKeyboard) {
        keyboardFd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (keyboardFd < 0) keyboardFd = isatty(STDIN_FILENO) ? STDIN_FILENO : noKeyboard;
    }
    return keyboardFd;
}

void restoreTerminal() {
    if (rawActive) {
        tcsetattr(keyboardFd, TCSANOW, &savedTermios);
        rawActive = 0;
    }
}

// Whether a byte can be read within `milliseconds`.
bool byteWaiting(int fd, int milliseconds) {
    struct pollfd p = {fd, POLLIN, 0};
    int r;
    do r = poll(&p, 1, milliseconds);
    while (r < 0 && errno == EINTR);
    return r > 0 && (p.revents & POLLIN) != 0;
}

// Reads one more byte of a key press that is already on its way; false when
// none arrives within a short moment.
bool followingByte(int fd, unsigned char& b) { return byteWaiting(fd, 40) && read(fd, &b, 1) == 1; }

// Drops the bytes that arrive right behind a key: those already queued and
// the rest of the same burst. Bounded, so a key held down cannot keep the
// program here.
void dropArrivingBytes(int fd) {
    unsigned char discard[256];
    for (int i = 0; i < 64 && byteWaiting(fd, 20); ++i)
        if (read(fd, discard, sizeof discard) <= 0) return;
}

// What one key press sent, and the character it shows, if any.
struct KeyPress {
    Key key;
    unsigned char shown[4];
    std::size_t shownLength;
};

// Without a terminal a key is one line of the answer stream: its first byte
// is the key and an empty line is Enter.
KeyPress keyFromAnswerLine() {
    KeyPress press{{'\n', false}, {}, 0};
    int c = nextByte();
    if (c < 0) {
        press.key.ended = true;
        return press;
    }
    if (c == '\n') return press;
    press.key.ch = static_cast<unsigned char>(c);
    if (isPrintableAscii(press.key.ch)) {
        press.shown[press.shownLength++] = press.key.ch;
    } else if (std::size_t want = utf8Length(press.key.ch); want > 1) {
        press.shown[press.shownLength++] = press.key.ch;
        while (press.shownLength < want && isContinuation(static_cast<unsigned char>(peekByte())))
            press.shown[press.shownLength++] = static_cast<unsigned char>(nextByte());
        if (press.shownLength != want) press.shownLength = 0; // not a whole character: nothing to show
    }
    dropRestOfLine();
    return press;
}

KeyPress keyFromTerminal(int fd) {
    KeyPress press{{0, false}, {}, 0};
    rawTermios = savedTermios;
    rawTermios.c_lflag &= ~(ICANON | ECHO); // one key, no Enter, nothing shown by the terminal
    // ISIG stays on: Ctrl-C still interrupts, Ctrl-Z still suspends.
    rawTermios.c_cc[VMIN] = 1;  // a read returns as soon as one byte is there
    rawTermios.c_cc[VTIME] = 0; // and waits for it as long as it takes
    rawActive = 1;
    // TCSANOW keeps a key typed ahead of the question.
    tcsetattr(fd, TCSANOW, &rawTermios);

    // Keys typed ahead of the question were echoed as they were typed: the
    // first is the key and the rest stays for the questions that follow.
    // Otherwise the key is the first byte that arrives, and whatever arrives
    // with it (the rest of a pasted text, a long escape sequence) is dropped,
    // so that no text the operator never saw can become an answer.
    bool typedAhead = byteWaiting(fd, 0);
    unsigned char b;
    ssize_t n;
    do n = read(fd, &b, 1);
    while (n < 0 && errno == EINTR);
    if (n != 1) {
        restoreTerminal();
        press.key.ended = true; // the terminal hung up
        return press;
    }
    press.key.ch = b;
    if (b == 0x1B) {
        // An escape sequence (arrow, function key, Alt+key) is taken whole.
        unsigned char next;
        if (followingByte(fd, next)) {
            if (next == '[') {
                for (int i = 0; i < 32 && followingByte(fd, next); ++i)
                    if (next >= 0x40 && next <= 0x7E) break;
            } else if (next == 'O') {
                (void)followingByte(fd, next);
            }
        }
    } else if (b >= 0x80) {
        std::size_t want = utf8Length(b);
        press.shown[press.shownLength++] = b;
        unsigned char next;
        while (press.shownLength < want && followingByte(fd, next)) press.shown[press.shownLength++] = next;
        if (want == 1 || press.shownLength != want) press.shownLength = 0;
    } else if (isPrintableAscii(b)) {
        press.shown[press.shownLength++] = b;
    }
    if (!typedAhead) dropArrivingBytes(fd);
    restoreTerminal();
    return press;
}

KeyPress takeKey() {
    flushOutput();
    int fd = keyboard();
    if (fd != noKeyboard && tcgetattr(fd, &savedTermios) == 0) return keyFromTerminal(fd);
    return keyFromAnswerLine();
}

// ---- signals ----------------------------------------------------------------

void unblock(int sig) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

// Set by the program: what must go before the program dies of a signal.
void (*cleanupOnSignal)() noexcept = nullptr;

void onTerminatingSignal(int sig) {
    // Put the terminal back, clean up, then die of the signal as if unhandled.
    if (rawActive) tcsetattr(keyboardFd, TCSANOW, &savedTermios);
    if (cleanupOnSignal) cleanupOnSignal();
    struct sigaction sa = {};
    sa.sa_handler = SIG_DFL;
    sigaction(sig, &sa, nullptr);
    unblock(sig);
    raise(sig);
}

void onStop(int sig) {
    // Suspended during a key wait: the shell gets its terminal back as it
    // was, and the key wait's mode is set again when the program continues.
    int savedErrno = errno;
    bool wasRaw = rawActive;
    if (wasRaw) tcsetattr(keyboardFd, TCSANOW, &savedTermios);
    struct sigaction stop = {};
    stop.sa_handler = SIG_DFL;
    sigaction(sig, &stop, nullptr);
    unblock(sig);
    raise(sig);
    // Continued.
    struct sigaction sa = {};
    sa.sa_handler = onStop;
    sa.sa_flags = SA_RESTART;
    sigaction(sig, &sa, nullptr);
    if (wasRaw) tcsetattr(keyboardFd, TCSANOW, &rawTermios);
    errno = savedErrno;
}

} // namespace

void clearScreen() {
    flushOutput();
    writeOut("\x1b[H\x1b[2J", 7);
    column = 1;
}

void moveCursor(int column_, int row) {
    flushOutput();
    char seq[32];
    int len = std::snprintf(seq, sizeof seq, "\x1b[%d;%dH", row, column_);
    writeOut(seq, static_cast<std::size_t>(len));
    column = column_;
}

void print(std::string_view text) {
    writeProgramText(reinterpret_cast<const unsigned char*>(text.data()), text.size());
}

void print(std::int32_t number) {
    char digits[16];
    char* end = std::to_chars(digits, digits + sizeof digits, number).ptr;
    writeProgramText(reinterpret_cast<const unsigned char*>(digits), static_cast<std::size_t>(end - digits));
}

namespace {

// The length of a record's text: up to its first zero byte, at most the width.
std::size_t fieldLength(TextField field) {
    const auto* end = static_cast<const unsigned char*>(std::memchr(field.data, 0, field.width));
    return end ? static_cast<std::size_t>(end - field.data) : field.width;
}

// Writes a label, a plain value and a line end straight into the output
// buffer when the line ends before column 80, where no wrap can come
// between them; false when the line must take the general way.
bool putLine(std::string_view label, const char* value, std::size_t valueLength) {
    std::size_t length = label.size() + valueLength;
    if (column + static_cast<int>(length) > consoleWidth) return false;
    if (sizeof outBuf - outLen < length + 1) flushBuffer();
    std::memcpy(outBuf + outLen, label.data(), label.size());
    std::memcpy(outBuf + outLen + label.size(), value, valueLength);
    outLen += length;
    outBuf[outLen++] = '\n';
    column = 1;
    return true;
}

} // namespace

void print(TextField field) { writeStoredText(field.data, fieldLength(field)); }

void printLine(PlainText label, std::int32_t value) {
    char digits[16];
    char* end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    if (putLine(label.text, digits, static_cast<std::size_t>(end - digits))) return;
    print(label.text);
    print(value);
    print("\n");
}

void printLine(PlainText text) {
    if (putLine(text.text, "", 0)) return;
    print(text.text);
    print("\n");
}

void printLine(PlainText label, TextField value) {
    std::size_t length = fieldLength(value);
    if (plainRun(value.data, length) == length &&
        putLine(label.text, reinterpret_cast<const char*>(value.data), length))
        return;
    print(label.text);
    print(value);
    print("\n");
}

void flushOutput() { flushBuffer(); }

NumberAnswer readNumber() {
    settleWrap();
    flushOutput();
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
    column = 1;
    return answer;
}

bool readWord(std::span<unsigned char> field) {
    settleWrap();
    flushOutput();
    int c = skipBlanks();
    if (c < 0) return false;
    FieldWriter writer{field};
    while (c > 0 && !isBlank(c)) {
        writer.add(c);
        c = nextByte();
    }
    writer.finish();
    if (c >= 0 && c != '\n') dropRestOfLine();
    column = 1;
    return true;
}

bool readLine(std::span<unsigned char> field) {
    settleWrap();
    flushOutput();
    int c = nextByte();
    if (c < 0) return false;
    FieldWriter writer{field};
    while (c >= 0 && c != '\n') {
        writer.add(c);
        c = nextByte();
    }
    writer.finish();
    column = 1;
    return true;
}

Key readKey() {
    settleWrap();
    return takeKey().key;
}

Key readKeyEcho() {
    settleWrap();
    KeyPress press = takeKey();
    if (press.shownLength > 0) {
        writeStoredText(press.shown, press.shownLength);
        flushOutput();
    }
    return press.key;
}

namespace {

// Standard descriptors the program was started without are opened on
// /dev/null, so that no data file or work file can get one of their numbers
// and take screen text. False when /dev/null cannot be opened.
bool openMissingStandardDescriptors() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        int null = open("/dev/null", O_RDWR); // the lowest free number: this one
        if (null < 0) return false;
        if (null != fd) {
            dup2(null, fd);
            close(null);
        }
    }
    return true;
}

// Every signal whose default action ends the process and that a handler can
// catch. The faults come last: under AddressSanitizer they stay the
// sanitizer's, which reports them.
constexpr int endingSignals[] = {
    SIGHUP,  SIGINT,    SIGQUIT, SIGTRAP,   SIGABRT, SIGUSR1, SIGUSR2, SIGPIPE, SIGALRM,
    SIGTERM, SIGSTKFLT, SIGXCPU, SIGVTALRM, SIGPROF, SIGIO,   SIGPWR,  SIGSYS,
#ifndef __SANITIZE_ADDRESS__
    SIGSEGV, SIGBUS,    SIGFPE,  SIGILL,
#endif
};

} // namespace

void startConsole(void (*cleanup)() noexcept) {
    if (!openMissingStandardDescriptors()) _exit(startFailedStatus);
    cleanupOnSignal = cleanup;
    struct sigaction sa = {};
    // A write past the file-size limit must fail with EFBIG, not kill the
    // program in the middle of its file work.
    sa.sa_handler = SIG_IGN;
    sigaction(SIGXFSZ, &sa, nullptr);
    sa.sa_handler = onTerminatingSignal;
    sa.sa_flags = SA_RESTART;
    for (int sig : endingSignals) sigaction(sig, &sa, nullptr);
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) sigaction(sig, &sa, nullptr);
    sa.sa_handler = onStop;
    sigaction(SIGTSTP, &sa, nullptr);
}

void endProgram(int status) {
    settleWrap();
    flushOutput();
    restoreTerminal();
    std::exit(status);
}

void exitImmediately(int status) {
    flushOutput();
    restoreTerminal();
    _exit(status);
}

void useConsoleInput(int fd) {
    inputFd = fd;
    inStart = inEnd = 0;
    inputEnded = false;
}

void useConsoleOutput(int fd) {
    flushOutput();
    outputFd = fd;
    column = 1;
}

void useKeyboard(int fd) { keyboardFd = fd < 0 ? noKeyboard : fd; }
