// libFuzzer target for the answer readers readNumber, readWord and readLine.
//
// Input layout:
//   byte 0      how the answer stream arrives: all at once from a file, or
//               in small reads of a chosen size from a packet socket, so
//               that lines and numbers are split across refills;
//   byte 1      the number of answers n (0 to 16);
//   n bytes     one per answer: the reader (value % 3) and the width of the
//               field it fills (1 + value / 3 % 64);
//   the rest    the bytes of standard input.
// After the chosen answers every remaining line is read with readLine into a
// field wide enough for any line, up to the end of input.
//
// Each answer is compared with a reference reading of the same bytes split
// into lines. A mismatch traps: a reader that took more or fewer lines than
// its rule, a wrong number, a wrong text, a byte written outside its field or
// behind the text's zero byte, or an over-long text cut inside a UTF-8
// character.

#include "console/console.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <span>
#include <string>
#include <sys/mman.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;
using View = std::span<const unsigned char>;

// ---- failures -----------------------------------------------------------------

std::size_t answerNumber = 0; // which answer is being checked, for the message

std::string escaped(View bytes) {
    std::string out = "\"";
    for (unsigned char c : bytes) {
        if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
            out += static_cast<char>(c);
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        }
    }
    return out + "\"";
}

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "fuzz_readers: answer %zu: %s\n", answerNumber, what.c_str());
    __builtin_trap();
}

void check(bool ok, const char* what) {
    if (!ok) fail(what);
}

// ---- reference reading ----------------------------------------------------------

bool isBlank(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}
bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool isContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The answer stream as typed: lines without their line ends. Bytes after the
// last line end form one more line.
std::vector<Bytes> splitLines(View text) {
    std::vector<Bytes> lines;
    Bytes line;
    for (unsigned char c : text) {
        if (c == '\n') {
            lines.push_back(std::move(line));
            line.clear();
        } else {
            line.push_back(c);
        }
    }
    if (!line.empty()) lines.push_back(std::move(line));
    return lines;
}

class ReferenceStream {
  public:
    explicit ReferenceStream(std::vector<Bytes> lines) : lines_(std::move(lines)) {}

    // Number and word answers pass over lines of white space only and take
    // the next line; null at the end of input.
    const Bytes* takeNonBlankLine() {
        while (next_ < lines_.size() && std::all_of(lines_[next_].begin(), lines_[next_].end(), isBlank))
            ++next_;
        return takeLine();
    }

    // Line answers take the next line whatever it holds.
    const Bytes* takeLine() { return next_ < lines_.size() ? &lines_[next_++] : nullptr; }

  private:
    std::vector<Bytes> lines_;
    std::size_t next_ = 0;
};

std::size_t skipBlanks(const Bytes& line) {
    std::size_t i = 0;
    while (i < line.size() && isBlank(line[i])) ++i;
    return i;
}

// The number of a non-blank line: optional sign directly followed by decimal
// digits after leading white space; no number or one out of the signed 32-bit
// range is NoNumber.
NumberAnswer expectedNumber(const Bytes& line) {
    std::size_t i = skipBlanks(line);
    bool negative = false;
    if (i + 1 < line.size() && (line[i] == '+' || line[i] == '-') && isDigit(line[i + 1])) {
        negative = line[i] == '-';
        ++i;
    }
    std::size_t first = i;
    while (i < line.size() && isDigit(line[i])) ++i;
    if (i == first) return {Answer::NoNumber, 0};
    // Leading zeros carry no value; more than ten significant digits are out
    // of range whatever they are.
    while (i - first > 1 && line[first] == '0') ++first;
    if (i - first > 10) return {Answer::NoNumber, 0};
    std::int64_t value = 0;
    for (std::size_t k = first; k < i; ++k) value = value * 10 + (line[k] - '0');
    if (negative) value = -value;
    if (value < INT32_MIN || value > INT32_MAX) return {Answer::NoNumber, 0};
    return {Answer::Given, static_cast<std::int32_t>(value)};
}

// The word of a non-blank line: after leading white space, up to the first
// white space or zero byte.
Bytes expectedWord(const Bytes& line) {
    std::size_t i = skipBlanks(line);
    std::size_t end = i;
    while (end < line.size() && !isBlank(line[end]) && line[end] != 0) ++end;
    return Bytes(line.begin() + static_cast<std::ptrdiff_t>(i),
                 line.begin() + static_cast<std::ptrdiff_t>(end));
}

// Length of the well-formed UTF-8 character at `i` (no overlong forms, no
// surrogates, nothing above U+10FFFF); 0 when the bytes there are not one.
std::size_t charLength(View t, std::size_t i) {
    unsigned char c = t[i];
    if (c < 0x80) return 1;
    auto in = [&](std::size_t k, unsigned char lo, unsigned char hi) {
        return i + k < t.size() && t[i + k] >= lo && t[i + k] <= hi;
    };
    if (c >= 0xC2 && c <= 0xDF) return in(1, 0x80, 0xBF) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;
        unsigned char hi = c == 0xED ? 0x9F : 0xBF;
        return in(1, lo, hi) && in(2, 0x80, 0xBF) ? 3 : 0;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
        unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;
        return in(1, lo, hi) && in(2, 0x80, 0xBF) && in(3, 0x80, 0xBF) ? 4 : 0;
    }
    return 0;
}

bool wellFormed(View t) {
    for (std::size_t i = 0; i < t.size();) {
        std::size_t n = charLength(t, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

// Whether a cut of `t` after `length` bytes falls inside a well-formed
// multi-byte character.
bool cutsCharacter(View t, std::size_t length) {
    if (length == 0 || length >= t.size()) return false;
    for (std::size_t k = length > 3 ? length - 3 : 0; k < length; ++k) {
        std::size_t n = charLength(t, k);
        if (n > 1 && k + n > length) return true;
    }
    return false;
}

// The length a UTF-8 lead byte announces for its character; 1 for every
// other byte.
std::size_t announcedLength(unsigned char c) {
    if (c >= 0xC2 && c <= 0xDF) return 2;
    if (c >= 0xE0 && c <= 0xEF) return 3;
    if (c >= 0xF0 && c <= 0xF4) return 4;
    return 1;
}

// The lengths a text `t` may be stored with in a field of `width` bytes.
// A text that fits is stored whole. A longer one is cut to width - 1 bytes;
// a well-formed UTF-8 text loses the whole character that does not fit.
// Bytes that are not well-formed UTF-8 have no characters to keep whole, so
// either reading of a broken character is accepted: the cut may go back
// before a lead byte whose announced length does not fit, or over a lead
// byte and the continuation bytes that follow it (or stray continuation
// bytes) where the first dropped byte is a continuation byte. A cut never
// goes further, and never into a well-formed character.
std::vector<std::size_t> allowedLengths(View t, std::size_t width) {
    std::size_t room = width > 0 ? width - 1 : 0;
    if (t.size() <= room) return {t.size()};
    if (wellFormed(t)) {
        std::size_t length = 0;
        while (length + charLength(t, length) <= room) length += charLength(t, length);
        return {length};
    }
    std::vector<std::size_t> lengths;
    if (!cutsCharacter(t, room)) lengths.push_back(room);
    for (std::size_t k = room > 3 ? room - 3 : 0; k < room; ++k)
        if (k + announcedLength(t[k]) > room) lengths.push_back(k);
    if (isContinuation(t[room])) {
        for (std::size_t length = room; length-- > 0;) {
            if (!isContinuation(t[length]) && t[length] < 0xC0) break;
            if (!cutsCharacter(t, length)) lengths.push_back(length);
            if (!isContinuation(t[length])) break; // the lead byte is the last one a cut passes over
        }
    }
    return lengths;
}

// ---- fields with guard bytes -----------------------------------------------------

constexpr std::size_t guardSize = 16;

// A field inside a larger buffer; every byte starts with a known non-zero
// pattern that mixes ASCII and UTF-8 lead and continuation bytes.
class GuardedField {
  public:
    GuardedField(std::size_t width, std::size_t seed) : width_(width), bytes_(width + 2 * guardSize) {
        for (std::size_t i = 0; i < bytes_.size(); ++i)
            bytes_[i] = static_cast<unsigned char>(0x41 + (i * 37 + seed * 11) % 0xBE);
        before_ = bytes_;
    }

    std::span<unsigned char> field() { return {bytes_.data() + guardSize, width_}; }

    void expectUntouched(const char* reader) const {
        if (bytes_ != before_)
            fail(std::string(reader) + " at the end of input changed the field or its guards");
    }

    // The field holds `t` cut to one of the allowed lengths, then a zero
    // byte, then its earlier bytes; the guards are untouched.
    void expectText(const char* reader, View t) const {
        auto last = static_cast<std::ptrdiff_t>(guardSize + width_);
        if (!std::equal(bytes_.begin(), bytes_.begin() + guardSize, before_.begin()))
            fail(std::string(reader) + " wrote before the field");
        if (!std::equal(bytes_.begin() + last, bytes_.end(), before_.begin() + last))
            fail(std::string(reader) + " wrote beyond the field");
        std::vector<std::size_t> lengths = allowedLengths(t, width_);
        for (std::size_t length : lengths)
            if (holds(t, length)) return;
        std::string allowed;
        for (std::size_t length : lengths) allowed += " " + std::to_string(length);
        fail(std::string(reader) + " into a field of " + std::to_string(width_) + " bytes stored " +
             escaped({bytes_.data() + guardSize, width_}) + " (was " +
             escaped({before_.data() + guardSize, width_}) + ") for the text " + escaped(t) +
             "; allowed lengths:" + allowed);
    }

  private:
    bool holds(View t, std::size_t length) const {
        if (width_ == 0) return true;
        const unsigned char* f = bytes_.data() + guardSize;
        const unsigned char* old = before_.data() + guardSize;
        return length < width_ && std::equal(t.begin(), t.begin() + static_cast<std::ptrdiff_t>(length), f) &&
               f[length] == 0 && std::equal(f + length + 1, f + width_, old + length + 1);
    }

    std::size_t width_;
    Bytes bytes_;
    Bytes before_;
};

// ---- delivering the answer stream ------------------------------------------------

int wholeInput = -1; // a memory file that holds the stream at once
int devNull = -1;

// Sends the stream as packets of `chunk` bytes, so that every read of the
// console returns at most that much; closes its end when done or refused.
void sendInChunks(int fd, View text, std::size_t chunk) {
    for (std::size_t at = 0; at < text.size();) {
        std::size_t n = std::min(chunk, text.size() - at);
        ssize_t sent = send(fd, text.data() + at, n, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent < 0) break; // the reader has shut its end
        at += static_cast<std::size_t>(sent);
    }
    close(fd);
}

enum class ReaderKind { Number, Word, Line };

struct Step {
    ReaderKind reader;
    std::size_t width;
};

void runAnswers(const std::vector<Step>& steps, View text) {
    ReferenceStream reference(splitLines(text));
    answerNumber = 0;
    for (const Step& step : steps) {
        ++answerNumber;
        switch (step.reader) {
        case ReaderKind::Number: {
            NumberAnswer got = readNumber();
            const Bytes* line = reference.takeNonBlankLine();
            NumberAnswer want = line ? expectedNumber(*line) : NumberAnswer{Answer::EndOfInput, 0};
            if (got.status != want.status || (want.status == Answer::Given && got.value != want.value)) {
                char message[160];
                std::snprintf(message, sizeof message,
                              "readNumber gave status %d value %" PRId32 ", expected status %d value %" PRId32
                              " for the line ",
                              static_cast<int>(got.status), got.value, static_cast<int>(want.status),
                              want.value);
                fail(message + (line ? escaped(*line) : std::string("(end of input)")));
            }
            break;
        }
        case ReaderKind::Word: {
            GuardedField field(step.width, answerNumber);
            bool given = readWord(field.field());
            const Bytes* line = reference.takeNonBlankLine();
            check(given == (line != nullptr), "readWord and the reference disagree about the end of input");
            if (line)
                field.expectText("readWord", expectedWord(*line));
            else
                field.expectUntouched("readWord");
            break;
        }
        case ReaderKind::Line: {
            GuardedField field(step.width, answerNumber);
            bool given = readLine(field.field());
            const Bytes* line = reference.takeLine();
            check(given == (line != nullptr), "readLine and the reference disagree about the end of input");
            if (line)
                field.expectText("readLine", *line);
            else
                field.expectUntouched("readLine");
            break;
        }
        }
    }
    // Every line left is read whole; the stream must end where the
    // reference ends.
    // The field has room for the expected line and a few bytes more, so
    // that a line read too long cannot pass as the right one.
    for (;;) {
        ++answerNumber;
        const Bytes* line = reference.takeLine();
        GuardedField field((line ? line->size() : 0) + 5, answerNumber);
        bool given = readLine(field.field());
        check(given == (line != nullptr), "the remaining lines do not end with the input");
        if (!line) break;
        field.expectText("readLine", *line);
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    wholeInput = memfd_create("answers", MFD_CLOEXEC);
    devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (wholeInput < 0 || devNull < 0) {
        std::perror("fuzz_readers: set-up");
        std::abort();
    }
    useConsoleOutput(devNull);
    useKeyboard(-1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    View input(data, size);
    auto headerByte = [&](std::size_t i) -> unsigned { return i < input.size() ? input[i] : 0u; };

    constexpr std::size_t chunkSizes[8] = {0, 1, 2, 3, 4, 7, 16, 100}; // 0: all at once
    std::size_t chunk = chunkSizes[headerByte(0) % 8];
    std::size_t count = headerByte(1) % 17;
    std::vector<Step> steps;
    for (std::size_t i = 0; i < count; ++i) {
        unsigned b = headerByte(2 + i);
        steps.push_back({static_cast<ReaderKind>(b % 3), 1 + b / 3 % 64});
    }
    std::size_t headerSize = std::min(input.size(), 2 + count);
    View text = input.subspan(headerSize);

    if (chunk == 0) {
        if (ftruncate(wholeInput, 0) != 0 ||
            pwrite(wholeInput, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size()) ||
            lseek(wholeInput, 0, SEEK_SET) != 0) {
            std::perror("fuzz_readers: answer file");
            __builtin_trap();
        }
        useConsoleInput(wholeInput);
        runAnswers(steps, text);
        return 0;
    }

    int ends[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) {
        std::perror("fuzz_readers: socketpair");
        __builtin_trap();
    }
    std::thread sender(sendInChunks, ends[1], text, chunk);
    useConsoleInput(ends[0]);
    runAnswers(steps, text);
    shutdown(ends[0], SHUT_RDWR); // releases the sender should it still wait
    sender.join();
    close(ends[0]);
    return 0;
}
