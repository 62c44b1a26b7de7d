// Keys: one key press taken from the keyboard without Enter, decoded into
// the byte the callers compare and the character it shows. Without a
// terminal a key is one line of the answer stream.

#include "console/console.h"
#include "console/console_internal.h"

#include <cerrno>
#include <chrono>
#include <poll.h>
#include <unistd.h>

using namespace console_detail;

namespace {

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
// the rest of the same burst, however long, until the input is quiet for a
// moment. Bounded in time, so a key held down cannot keep the program here.
void dropArrivingBytes(int fd) {
    unsigned char discard[4096];
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (std::chrono::steady_clock::now() < deadline && byteWaiting(fd, 20))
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

// Takes the rest of a key press that began with `first`: a whole escape
// sequence (arrow, function key, Alt+key), or the rest of a UTF-8 character.
void takeRestOfKey(int fd, unsigned char first, KeyPress& press) {
    if (first == 0x1B) {
        unsigned char next;
        if (followingByte(fd, next)) {
            if (next == '[') {
                for (int i = 0; i < 32 && followingByte(fd, next); ++i)
                    if (next >= 0x40 && next <= 0x7E) break;
            } else if (next == 'O') {
                (void)followingByte(fd, next); // the key's last byte, dropped
            }
        }
    } else if (first >= 0x80) {
        std::size_t want = utf8Length(first);
        press.shown[press.shownLength++] = first;
        unsigned char next;
        while (press.shownLength < want && followingByte(fd, next)) press.shown[press.shownLength++] = next;
        if (want == 1 || press.shownLength != want) press.shownLength = 0;
    } else if (isPrintableAscii(first)) {
        press.shown[press.shownLength++] = first;
    }
}

KeyPress keyFromTerminal(int fd) {
    KeyPress press{{0, false}, {}, 0};
    enterKeyWait();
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
    takeRestOfKey(fd, b, press);
    if (!typedAhead) dropArrivingBytes(fd);
    restoreTerminal();
    return press;
}

KeyPress takeKey() {
    settleWrap();
    flushOutput();
    int fd = keyboard();
    if (fd != noKeyboard && tcgetattr(fd, &savedTermios) == 0) return keyFromTerminal(fd);
    return keyFromAnswerLine();
}

} // namespace

Key readKey() { return takeKey().key; }

Key readKeyEcho() {
    KeyPress press = takeKey();
    if (press.shownLength > 0) {
        writeStoredText(press.shown, press.shownLength);
        flushOutput();
    }
    return press.key;
}
