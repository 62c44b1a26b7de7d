// The console layer driven in-process: answers read from prepared lines,
// output captured byte for byte and, where the layout matters, shown on a
// real terminal emulator; keys taken from the answer lines as they are when
// there is no terminal.

#include "console/console.h"
#include "support/harness.h"

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <ostream>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace harness;
using namespace std::chrono_literals;
using namespace std::string_literals;

namespace {

// Runs the console functions inside the test process with in-memory files standing in for the
// screen and the typed input. SetUp directs the console layer's output to an empty file, typed()
// supplies the lines to be read, and output() or written() returns the captured bytes for
// comparison. The chosen descriptors are state of the console layer and outlive a single test, so
// TearDown puts the standard ones back. The parameterized fixtures further down derive from this
// class and add one case type each.
class ConsoleLayer : public ::testing::Test {
  protected:
    void SetUp() override {
        // The file starts empty for each test, so its size is exactly what that test has written.
        // MFD_CLOEXEC keeps the descriptor out of programs a test starts, such as the terminal
        // emulator.
        out_ = memfd_create("console-output", MFD_CLOEXEC);
        ASSERT_GE(out_, 0);
        useConsoleOutput(out_);
        // -1 is never a valid descriptor, so the key tests behave the same whether or not the test
        // run was started from a terminal.
        useKeyboard(-1);
    }

    void TearDown() override {
        // The console layer lets go of both files before they are closed. In the other order it
        // would hold closed descriptor numbers, which the system may hand out again for the next
        // file opened.
        useConsoleOutput(STDOUT_FILENO);
        useConsoleInput(STDIN_FILENO);
        // Tests that only print never call typed(), and in_ is then still -1.
        if (in_ >= 0) close(in_);
        close(out_);
    }

    // The operator's typed lines, all of them; standard input ends after them.
    void typed(const std::string& lines) {
        // A second call replaces the input: lines of the earlier file that were not yet read are
        // lost.
        if (in_ >= 0) close(in_);
        in_ = memfd_create("console-input", MFD_CLOEXEC);
        ASSERT_GE(in_, 0);
        ASSERT_EQ(write(in_, lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
        // Writing left the file position at the end, where a read would find end of input at once
        // instead of the lines.
        ASSERT_EQ(lseek(in_, 0, SEEK_SET), 0);
        useConsoleInput(in_);
    }

    // Everything written to the screen so far.
    std::string output() {
        // Text still in the output buffer is written first, so the result is complete. The capture
        // is not cleared: a later call returns the earlier text again, followed by what is new.
        flushOutput();
        return written();
    }

    // What has reached the screen, leaving the output buffer alone.
    std::string written() {
        struct stat st;
        // A failed fstat, like a failed or short read below, gives an empty string, so to the
        // caller it looks like a screen with nothing on it.
        if (fstat(out_, &st) != 0) return {};
        std::string all(static_cast<std::size_t>(st.st_size), '\0');
        // pread takes its own offset and leaves the file position alone. That position is where
        // the next write to the screen goes, so moving it to the start would make later output
        // overwrite earlier output.
        if (pread(out_, all.data(), all.size(), 0) != static_cast<ssize_t>(all.size())) return {};
        return all;
    }

    // What the terminal itself shows while a typed answer goes in: the
    // echoed line and the move to the next row on Enter.
    void echo(const std::string& line) {
        // This goes straight to the file, past the console layer's buffer. Text printed earlier
        // must already have been written out, or it would land behind the echo.
        std::string shown = line + "\r\n";
        ASSERT_EQ(write(out_, shown.data(), shown.size()), static_cast<ssize_t>(shown.size()));
    }

    int in_ = -1;
    int out_ = -1;
};

std::string fieldText(std::span<const unsigned char> field) {
    std::string s;
    // The loop ends at the first zero byte or at the field's width, so a field without a zero byte
    // is not read past its end.
    for (unsigned char c : field) {
        if (c == 0) break;
        s += static_cast<char>(c);
    }
    return s;
}

// A typed answer as test output shows it: control and non-ASCII bytes as \xNN.
std::string escaped(const std::string& raw) {
    static const char hex[] = "0123456789ABCDEF";
    std::string s = "\"";
    // The bytes are taken as unsigned char because a negative char would shift to a negative index
    // into hex. For 0xE9, the shift gives 14 and the mask 9, which yields "\xE9".
    for (unsigned char c : raw) {
        if (c >= 0x20 && c < 0x7F) {
            s += static_cast<char>(c);
        } else {
            s += "\\x";
            s += hex[c >> 4];
            s += hex[c & 0xF];
        }
    }
    return s + "\"";
}

// The rows a terminal emulator 132 columns wide shows for these bytes, so
// that an 80-column layout can be told from the terminal's own wrapping.
std::vector<std::string> shownRows(const std::string& bytes, std::size_t rows) {
    // The bytes travel through a file, so the emulator receives control bytes exactly as the
    // console layer wrote them. The file lies in the directory given to the terminal session,
    // which is why cat can use its bare name.
    TempDir dir;
    Bytes raw(bytes.begin(), bytes.end());
    writeBytes(dir.file("screen.out"), raw);
    Tmux t(dir.path(), 132, 30, "cat screen.out");
    // The screen is read only after cat has ended, since an earlier look could catch a half-drawn
    // screen.
    t.waitForEnd();
    std::vector<std::string> screen = t.screen();
    screen.resize(std::max(screen.size(), rows));
    // The result has exactly the number of rows asked for: missing rows are added as empty strings
    // and further ones are cut off, so callers can compare whole vectors.
    screen.resize(rows);
    return screen;
}

} // namespace

// ---- number answers -------------------------------------------------------------

struct NumberCase {
    const char* line;
    Answer status;
    // Compared only when status is Given; the cases without a number carry 0 here.
    std::int32_t value;
};

// GoogleTest finds PrintTo by the argument's type and uses it to show the parameter in test
// listings and failures, in place of a dump of the object's bytes.
void PrintTo(const NumberCase& c, std::ostream* os) { *os << escaped(c.line); }

class NumberAnswers : public ConsoleLayer, public ::testing::WithParamInterface<NumberCase> {};

// The line "7" behind each case shows that the whole tested line was used up. After "12 34" the
// second read must give 7 and not 34, and after "abc" it must not meet the same bad line again.
TEST_P(NumberAnswers, YieldTheValueOrNoNumberAndDropTheRestOfTheLine) {
    const NumberCase& c = GetParam();
    typed(std::string(c.line) + "\n7\n");
    NumberAnswer first = readNumber();
    EXPECT_EQ(first.status, c.status);
    if (c.status == Answer::Given) {
        EXPECT_EQ(first.value, c.value);
    }
    NumberAnswer second = readNumber();
    EXPECT_EQ(second.status, Answer::Given);
    EXPECT_EQ(second.value, 7);
}

// The large values sit at the edges of the 32-bit range. 4294967338 is 2^32 + 42 and would pass
// for 42 if it were cut to 32 bits, and twenty nines do not fit in 64 bits either. The twenty
// digits of "00000000002147483647" are accepted, so the value decides and not the length. "0x1F"
// gives 0 because the number ends at the x, while "+ 5" is no number because a digit must follow
// the sign directly.
INSTANTIATE_TEST_SUITE_P(
    Lines, NumberAnswers,
    ::testing::Values(NumberCase{"42", Answer::Given, 42}, NumberCase{"   42", Answer::Given, 42},
                      NumberCase{"\t 42", Answer::Given, 42}, NumberCase{"+42", Answer::Given, 42},
                      NumberCase{"-42", Answer::Given, -42}, NumberCase{"007", Answer::Given, 7},
                      NumberCase{"0", Answer::Given, 0}, NumberCase{"-0", Answer::Given, 0},
                      NumberCase{"2147483647", Answer::Given, INT32_MAX},
                      NumberCase{"-2147483648", Answer::Given, INT32_MIN},
                      NumberCase{"00000000002147483647", Answer::Given, INT32_MAX},
                      NumberCase{"42abc", Answer::Given, 42}, NumberCase{"3 junk 5", Answer::Given, 3},
                      NumberCase{"12 34", Answer::Given, 12}, NumberCase{"0x1F", Answer::Given, 0},
                      NumberCase{"5\r", Answer::Given, 5}, NumberCase{"2147483648", Answer::NoNumber, 0},
                      NumberCase{"-2147483649", Answer::NoNumber, 0},
                      NumberCase{"4294967338", Answer::NoNumber, 0},
                      NumberCase{"99999999999999999999", Answer::NoNumber, 0},
                      NumberCase{"abc", Answer::NoNumber, 0}, NumberCase{"-", Answer::NoNumber, 0},
                      NumberCase{"+", Answer::NoNumber, 0}, NumberCase{"+ 5", Answer::NoNumber, 0},
                      NumberCase{"--5", Answer::NoNumber, 0}, NumberCase{"x12", Answer::NoNumber, 0}));

// A line of blanks is no answer at all, unlike "abc", which is an answer without a number and
// reports NoNumber.
TEST_F(ConsoleLayer, NumberAnswersPassOverEmptyAndBlankLines) {
    typed("\n\n  \n\t\n42\n");
    NumberAnswer a = readNumber();
    EXPECT_EQ(a.status, Answer::Given);
    EXPECT_EQ(a.value, 42);
}

TEST_F(ConsoleLayer, ALastLineWithoutLineEndStillCountsAndThenInputHasEnded) {
    typed("  -15");
    NumberAnswer a = readNumber();
    EXPECT_EQ(a.status, Answer::Given);
    EXPECT_EQ(a.value, -15);
    // The line was closed by the end of the file and counts once; asking again must not return -15
    // a second time.
    EXPECT_EQ(readNumber().status, Answer::EndOfInput);
}

TEST_F(ConsoleLayer, EndOfInputWhileWaitingForANumber) {
    for (const char* input : {"", "\n  \n\t\n"}) {
        typed(input);
        EXPECT_EQ(readNumber().status, Answer::EndOfInput) << '"' << input << '"';
        // The second read shows that the end of input lasts and is not reported just once.
        EXPECT_EQ(readNumber().status, Answer::EndOfInput) << '"' << input << '"';
    }
}

// ---- text answers ------------------------------------------------------------------

TEST_F(ConsoleLayer, ReadLineKeepsBlanksAndTakesEnterAloneAsAnEmptyText) {
    typed("  two  blanks inside \n\nlast");
    unsigned char field[40];
    // The filler makes every stored byte visible. The first answer has 21 characters at indexes 0
    // to 20 and its zero byte at 21, so index 22 is the first that must still hold 'Z'.
    std::memset(field, 'Z', sizeof field);
    ASSERT_TRUE(readLine(field));
    EXPECT_EQ(fieldText(field), "  two  blanks inside ");
    EXPECT_EQ(field[22], 'Z'); // behind the zero byte nothing is touched
    ASSERT_TRUE(readLine(field));
    EXPECT_EQ(field[0], 0);
    EXPECT_EQ(field[1], ' '); // the earlier answer is still behind the zero byte
    ASSERT_TRUE(readLine(field));
    EXPECT_EQ(fieldText(field), "last");
    EXPECT_FALSE(readLine(field));
}

TEST_F(ConsoleLayer, ReadWordTakesTheFirstWordAfterBlankLinesAndDropsTheRest) {
    // The s suffix keeps the length of the literal; converted from a plain literal, the string
    // would end at the zero byte in "ab\0cd". The first word fills indexes 0 to 4 with its zero
    // byte at 5, which leaves index 6 untouched.
    typed("\n   \n  first second third\nnext line\nab\0cd ef\nlast"s);
    unsigned char field[20];
    std::memset(field, 'Z', sizeof field);
    ASSERT_TRUE(readWord(field));
    EXPECT_EQ(fieldText(field), "first");
    EXPECT_EQ(field[6], 'Z');
    // Reading a whole line next shows that " second third" went away together with the first word.
    ASSERT_TRUE(readLine(field));
    EXPECT_EQ(fieldText(field), "next line");
    ASSERT_TRUE(readWord(field)); // a zero character ends the word too
    EXPECT_EQ(fieldText(field), "ab");
    // "cd ef" behind the zero byte belongs to the line already used up, so the next word is "last"
    // and not "ef".
    ASSERT_TRUE(readWord(field));
    EXPECT_EQ(fieldText(field), "last");
    EXPECT_FALSE(readWord(field));
}

TEST_F(ConsoleLayer, ReadWordAtEndOfInputAfterBlankLinesReportsTheEnd) {
    typed("\n   \n");
    // The preset text shows that a read which finds no word leaves the field as it was.
    unsigned char field[8] = {'k', 'e', 'e', 'p', 0};
    EXPECT_FALSE(readWord(field));
    EXPECT_EQ(fieldText(field), "keep");
}

TEST_F(ConsoleLayer, ATextAnswerAfterANumberTakesTheNextLine) {
    // The number takes its whole line, the blanks and the line end included. If it stopped behind
    // the digits, readLine would return the three blanks after 12 instead of the name.
    typed("12   \n  the name\n-3 x\nword rest\n");
    unsigned char field[20];
    EXPECT_EQ(readNumber().value, 12);
    ASSERT_TRUE(readLine(field));
    EXPECT_EQ(fieldText(field), "  the name");
    EXPECT_EQ(readNumber().value, -3);
    ASSERT_TRUE(readWord(field));
    EXPECT_EQ(fieldText(field), "word");
}

// ---- over-long text answers ------------------------------------------------------

struct LongCase {
    const char* answer;
    // The text expected in the field, without its zero byte.
    const char* stored;
};

void PrintTo(const LongCase& c, std::ostream* os) { *os << escaped(c.answer); }

// No answer in these cases holds a blank or a zero byte, so readLine and readWord have to store
// the same bytes and one check serves both. A case with a blank inside would need a different
// expectation for each reader.
class OverLongAnswers : public ConsoleLayer, public ::testing::WithParamInterface<LongCase> {
  protected:
    // There is a guard on both sides of the field, so a write in front of it is caught as well as
    // one behind it.
    static constexpr std::size_t guard = 8;
    static constexpr std::size_t width = 10;
    // None of the answers contains this byte, so a stray write of answer text cannot pass for an
    // untouched byte.
    static constexpr unsigned char untouched = 0xEE;

    // The field lies inside a larger buffer; nothing outside the field and
    // nothing behind its zero byte may change.
    void check(bool (*reader)(std::span<unsigned char>)) {
        unsigned char buffer[guard + width + guard];
        std::memset(buffer, untouched, sizeof buffer);
        std::span<unsigned char> field(buffer + guard, width);
        ASSERT_TRUE(reader(field));
        std::string stored = GetParam().stored;
        EXPECT_EQ(fieldText(field), stored);
        // This comes before the index below because a span does not check its bounds by itself: an
        // expected text of 10 bytes would index one past the field.
        ASSERT_LT(stored.size(), width);
        EXPECT_EQ(field[stored.size()], 0);
        for (std::size_t i = 0; i < sizeof buffer; ++i) {
            // The upper bound includes the zero byte. With "ab" stored, buffer indexes 8 to 10 are
            // left out, and 0 to 7 and 11 to 27 must still hold the filler.
            bool inText = i >= guard && i <= guard + stored.size();
            if (!inText) {
                EXPECT_EQ(buffer[i], untouched)
                    << "byte " << static_cast<long>(i) - long{guard} << " of the field";
            }
        }
        unsigned char next[16];
        // The cut-off end of an over-long answer must not turn up as the next answer.
        ASSERT_TRUE(readLine(next));
        EXPECT_EQ(fieldText(next), "next");
    }
};

// A character that does not fit whole is left out whole. "abcdefgh\xC3\xA9" has 10 bytes, and a
// plain cut at 9 would leave a lone 0xC3, so 8 bytes are stored; "abcdefg\xC3\xA9" has exactly 9
// and stays complete. In "abcdefgh\xE9xyz" the byte before the cut is followed by "x" and so
// starts no UTF-8 character, which is why it is kept.
TEST_P(OverLongAnswers, ReadLineCutsToTheFieldOnACharacterBoundary) {
    typed(std::string(GetParam().answer) + "\nnext\n");
    check(readLine);
}

TEST_P(OverLongAnswers, ReadWordCutsToTheFieldOnACharacterBoundary) {
    typed(std::string(GetParam().answer) + "\nnext\n");
    check(readWord);
}

// The field is 10 bytes wide: 9 bytes of text and the zero byte.
INSTANTIATE_TEST_SUITE_P(
    Width10, OverLongAnswers,
    ::testing::Values(
        LongCase{"ab", "ab"}, LongCase{"abcdefghi", "abcdefghi"}, LongCase{"abcdefghij", "abcdefghi"},
        LongCase{"abcdefghijklmnopqrstuvwxyz0123456789", "abcdefghi"},
        LongCase{"abcdefgh\xC3\xA9", "abcdefgh"}, LongCase{"abcdefg\xC3\xA9", "abcdefg\xC3\xA9"},
        LongCase{"abcdefg\xC3\xA9x", "abcdefg\xC3\xA9"}, LongCase{"abcdefg\xE2\x82\xAC", "abcdefg"},
        LongCase{"abcdefgh\xE2\x82\xAC", "abcdefgh"}, LongCase{"abcdef\xE2\x82\xACx", "abcdef\xE2\x82\xAC"},
        LongCase{"abcdefg\xF0\x9F\x98\x80", "abcdefg"},
        LongCase{"abcde\xF0\x9F\x98\x80yz", "abcde\xF0\x9F\x98\x80"},
        LongCase{"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"},
        // Bytes that are not UTF-8 (Latin-1 here) are kept as typed when they fit.
        LongCase{"Jos\xE9", "Jos\xE9"}, LongCase{"abcdefgh\xE9", "abcdefgh\xE9"}, LongCase{"\xF0", "\xF0"},
        LongCase{"abcdefgh\xE9xyz", "abcdefgh\xE9"}));

// ---- a zero byte inside a text answer ------------------------------------------------

// A word answer ends at a zero byte: the bytes typed after it are not
// stored and the field's bytes behind the terminating zero stay as they
// were. A line answer is stored as typed, zero included, cut at the width
// less one.
struct ZeroCase {
    const char* name;
    bool (*reader)(std::span<unsigned char>);
    // A std::string rather than a C string, because the length has to survive the zero bytes
    // inside.
    std::string typed;
    std::string stored; // from the field's start, the terminating zero included
};

void PrintTo(const ZeroCase& c, std::ostream* os) { *os << c.name; }

class ZeroInAnswers : public ConsoleLayer, public ::testing::WithParamInterface<ZeroCase> {};

TEST_P(ZeroInAnswers, StoreWhatTheReaderTakesAndNoByteMore) {
    const ZeroCase& c = GetParam();
    constexpr std::size_t guard = 8, width = 10;
    constexpr unsigned char untouched = 0xEE;
    typed(c.typed + "\nnext\n");
    unsigned char buffer[guard + width + guard];
    std::memset(buffer, untouched, sizeof buffer);
    ASSERT_TRUE(c.reader(std::span<unsigned char>(buffer + guard, width)));
    ASSERT_LE(c.stored.size(), width);
    for (std::size_t i = 0; i < sizeof buffer; ++i) {
        // For bytes in front of the field this subtraction wraps around to a huge value. The test
        // of i >= guard on the next line comes first and keeps that value from being used as an
        // index.
        std::size_t inField = i - guard;
        bool written = i >= guard && inField < c.stored.size();
        // For the word "ab\0cd" the expected bytes are 'a', 'b' and 0 at buffer indexes 8 to 10.
        // Index 11 must still be the filler, so a reader that copied the 'c' as well would fail
        // here.
        unsigned char want = written ? static_cast<unsigned char>(c.stored[inField]) : untouched;
        EXPECT_EQ(buffer[i], want) << "byte " << static_cast<long>(i) - long{guard} << " of the field";
    }
    unsigned char next[16];
    ASSERT_TRUE(readLine(next));
    EXPECT_EQ(fieldText(next), "next"); // the rest of the answer's line is gone
}

// Each expected string spells out its last zero, since the s suffix does not count the one the
// compiler appends. A line holding one zero byte therefore stores two: the typed one and the
// terminator. "abcd\0efghijkl" is cut to 9 bytes, the typed zero being one of them, and the
// terminator fills the tenth. A word that starts with a zero byte is taken as an empty word and
// not passed over like a blank line.
INSTANTIATE_TEST_SUITE_P(
    Answers, ZeroInAnswers,
    ::testing::Values(ZeroCase{"WordWithZeroInside", readWord, "ab\0cd"s, "ab\0"s},
                      ZeroCase{"WordStartingWithZero", readWord, "\0abc"s, "\0"s},
                      ZeroCase{"WordEndingInZero", readWord, "abc\0"s, "abc\0"s},
                      ZeroCase{"WordWithZeroAfterBlanks", readWord, "  ab\0cd ef"s, "ab\0"s},
                      ZeroCase{"LineWithZeroInside", readLine, "ab\0cd"s, "ab\0cd\0"s},
                      ZeroCase{"LineOfAZeroAlone", readLine, "\0"s, "\0\0"s},
                      ZeroCase{"LineWithZeroCutAtTheWidth", readLine, "abcd\0efghijkl"s, "abcd\0efgh\0"s},
                      ZeroCase{"LineWithZeroAfterTheCut", readLine, "abcdefghi\0jk"s, "abcdefghi\0"s}),
    [](const auto& param) { return std::string(param.param.name); });

// ---- output ----------------------------------------------------------------------------

struct NumberText {
    std::int32_t value;
    const char* shown;
};

void PrintTo(const NumberText& c, std::ostream* os) { *os << c.value; }

class PrintedNumbers : public ConsoleLayer, public ::testing::WithParamInterface<NumberText> {};

TEST_P(PrintedNumbers, AppearInPlainDecimal) {
    print(GetParam().value);
    EXPECT_EQ(output(), GetParam().shown);
}

// INT32_MIN has a case of its own because its magnitude, 2147483648, does not fit in an int32_t;
// code that negates the value before taking its digits would overflow.
INSTANTIATE_TEST_SUITE_P(Values, PrintedNumbers,
                         ::testing::Values(NumberText{0, "0"}, NumberText{7, "7"}, NumberText{-1, "-1"},
                                           NumberText{-42, "-42"}, NumberText{1000000, "1000000"},
                                           NumberText{INT32_MAX, "2147483647"},
                                           NumberText{INT32_MIN, "-2147483648"}));

TEST_F(ConsoleLayer, ATextFieldIsShownUpToItsZeroByteAndNeverPastItsWidth) {
    // There is no zero byte within the width of 5, so the width alone ends the text; "XYZ" stands
    // behind it to show up if more is read.
    const unsigned char full[] = {'a', 'b', 'c', 'd', 'e', 'X', 'Y', 'Z', 0};
    print(TextField{full, 5});
    print("|");
    const unsigned char shortText[] = {'a', 'b', 0, 'd', 'e'};
    print(TextField{shortText, 5});
    print("|");
    const unsigned char empty[] = {0, 'x', 'y'};
    print(TextField{empty, 3});
    EXPECT_EQ(output(), "abcde|ab|");
}

// Control bytes from a record show as "?", and the record stays as it is.
// 8-bit control codes (CSI is 0x9B) are control sequences to some terminals:
// as U+009B in UTF-8 and as a byte on its own they show as "?", while whole
// characters pass and a byte that starts a character but ends the text
// shows as "?".
struct RecordTextCase {
    const char* name;
    std::vector<unsigned char> stored; // the field, its zero byte included
    std::string shown;
};

void PrintTo(const RecordTextCase& c, std::ostream* os) { *os << c.name; }

class RecordText : public ConsoleLayer, public ::testing::WithParamInterface<RecordTextCase> {};

TEST_P(RecordText, ControlBytesShowAsQuestionMarksAndTheRecordStaysAsItIs) {
    const RecordTextCase& c = GetParam();
    // A copy is printed, so that the comparison with c.stored below would reveal a field changed
    // in place.
    std::vector<unsigned char> field = c.stored;
    print(TextField{field.data(), field.size()});
    EXPECT_EQ(output(), c.shown);
    EXPECT_EQ(field, c.stored);
}

// In the second case 0xC2 0x9B is one character and shows one "?", and the "2J" behind it stays as
// plain text. The byte 0x9F passes inside 0xC3 0x9F although it would show as "?" on its own. The
// last "e?" is a separate literal because a hex escape takes in every hex digit that follows, so
// "\xA0e" would be read as a single escape.
INSTANTIATE_TEST_SUITE_P(
    Cases, RecordText,
    ::testing::Values(RecordTextCase{"SevenBitControlBytes",
                                     {'a', 0x1B, '[', '2', 'J', 'b', 0x07, 'c', 0x0D, 'd', 0x7F, 'e', 0x0A,
                                      'f', 0x01, 0x1F, 0xC3, 0xA9, 0},
                                     "a?[2Jb?c?d?e?f??\xC3\xA9"},
                      RecordTextCase{"EightBitControlCodes",
                                     {'a',  0xC2, 0x9B, '2',  'J',  'b',  0x9B, 'c', 0x85, 'd',
                                      0xC3, 0x9F, 0xE2, 0x82, 0xAC, 0xC2, 0xA0, 'e', 0xE9, 0},
                                     "a?2Jb?c?d\xC3\x9F\xE2\x82\xAC\xC2\xA0"
                                     "e?"}),
    [](const auto& p) { return std::string(p.param.name); });

// Stored bytes that are not part of a valid UTF-8 character show as one "?"
// each; bidirectional controls, which would turn around what follows them,
// as one "?" per character. The same rule tells whether a text shows a "?".
struct StoredBytes {
    const char* name;
    std::string stored;
    std::string shown;
};

void PrintTo(const StoredBytes& c, std::ostream* os) { *os << c.name; }

class StoredText : public ConsoleLayer, public ::testing::WithParamInterface<StoredBytes> {};

TEST_P(StoredText, ShowsValidCharactersAndAQuestionMarkForEachBadByte) {
    const StoredBytes& c = GetParam();
    // The angle brackets put a printable character on both sides, so a cut sequence must not
    // swallow the ">" behind it. The shownText check below uses the bare sequence, where the text
    // really ends after it. The field has no zero byte and ends at its width.
    std::string area = "<" + c.stored + ">";
    std::vector<unsigned char> field(area.begin(), area.end());
    print(TextField{field.data(), field.size()});
    EXPECT_EQ(output(), "<" + c.shown + ">");
    // Looking for "?" in the expected text works because no stored sequence contains a real
    // question mark; a case that did would need its own expectation.
    EXPECT_EQ(showsQuestionMark(field), c.shown.find('?') != std::string::npos);
    EXPECT_EQ(shownText(c.stored), c.shown);
}

INSTANTIATE_TEST_SUITE_P(
    Sequences, StoredText,
    ::testing::Values(
        StoredBytes{"TwoByteCharacter", "\xC3\xA9", "\xC3\xA9"},
        StoredBytes{"ThreeByteCharacter", "\xE2\x82\xAC", "\xE2\x82\xAC"},
        StoredBytes{"FourByteCharacter", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        StoredBytes{"LastCodePoint", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
        StoredBytes{"OverlongSlash", "\xC0\xAF", "??"}, StoredBytes{"OverlongC1", "\xC1\xBF", "??"},
        StoredBytes{"OverlongThreeByte", "\xE0\x80\xAF", "???"},
        StoredBytes{"OverlongFourByte", "\xF0\x80\x80\xAF", "????"},
        StoredBytes{"Surrogate", "\xED\xA0\x80", "???"},
        StoredBytes{"AboveTheLastCodePoint", "\xF4\x90\x80\x80", "????"},
        StoredBytes{"ByteThatStartsNothing", "\xF5\xFF\xFE", "???"},
        StoredBytes{"LoneContinuation",
                    "a\x80"
                    "b\xBF",
                    "a?b?"},
        StoredBytes{"CutTwoByte",
                    "\xC3"
                    "a",
                    "?a"},
        StoredBytes{"CutThreeByte",
                    "\xE2\x82"
                    "a",
                    "??a"},
        StoredBytes{"CutFourByteAtTheEnd", "\xF0\x9F\x98", "???"},
        StoredBytes{"Latin1Text", "caf\xE9 cr\xE8me", "caf? cr?me"},
        StoredBytes{"C1Control", "\xC2\x85", "?"}, StoredBytes{"NoBreakSpacePasses", "\xC2\xA0", "\xC2\xA0"},
        StoredBytes{"LeftToRightEmbedding", "\xE2\x80\xAA", "?"},
        StoredBytes{"RightToLeftOverride",
                    "a\xE2\x80\xAE"
                    "b",
                    "a?b"},
        StoredBytes{"PopDirectionalFormatting", "\xE2\x80\xAC", "?"},
        StoredBytes{"LeftToRightIsolate", "\xE2\x81\xA6", "?"},
        StoredBytes{"PopDirectionalIsolate", "\xE2\x81\xA9", "?"},
        StoredBytes{"ZeroWidthJoinerPasses", "\xE2\x80\x8D", "\xE2\x80\x8D"},
        StoredBytes{"NeighboursOfTheIsolatesPass", "\xE2\x81\xA5\xE2\x81\xAA", "\xE2\x81\xA5\xE2\x81\xAA"},
        StoredBytes{"NeighboursOfTheEmbeddingsPass", "\xE2\x80\xA9\xE2\x80\xAF", "\xE2\x80\xA9\xE2\x80\xAF"}),
    [](const auto& p) { return std::string(p.param.name); });

// Every control byte and its neighbours, and every kind of character or
// byte that is not shown as stored, each alone inside otherwise printable
// text: at every position of a run long enough that a check of several
// bytes at once must find it, and at the end of the text.
struct StoredCase {
    std::string stored;
    std::string shown;
};

void PrintTo(const StoredCase& c, std::ostream* os) { *os << escaped(c.stored); }

std::vector<StoredCase> storedCases() {
    std::vector<StoredCase> all;
    // Zero is left out because it ends the text and has a test of its own. The tab is left out
    // because it is shown as blanks up to the next tab stop.
    for (int b = 0x01; b < 0x20; ++b)
        if (b != '\t') all.push_back({std::string(1, static_cast<char>(b)), "?"});
    // Blank and "~" are the first and last printable ASCII characters, right beside the control
    // bytes 0x1F and 0x7F, so a range check that is off by one fails here.
    all.push_back({" ", " "});
    all.push_back({"~", "~"});
    all.push_back({"\x7F", "?"});
    // Bytes that start no character, and lone continuation bytes.
    for (int b : {0x80, 0x85, 0x9B, 0x9F, 0xA0, 0xBF, 0xC0, 0xC1, 0xF5, 0xF8, 0xFE, 0xFF})
        all.push_back({std::string(1, static_cast<char>(b)), "?"});
    // U+0080 to U+009F in UTF-8, one "?" each; their neighbours as stored.
    for (int low = 0x80; low <= 0x9F; ++low) all.push_back({"\xC2"s + static_cast<char>(low), "?"});
    for (const char* stored : {"\xC2\xA0", "\xC3\xBF", "\xDF\xBF"}) all.push_back({stored, stored});
    // The bidirectional embeddings, overrides and isolates; their neighbours.
    for (const char* stored : {"\xE2\x80\xAA", "\xE2\x80\xAB", "\xE2\x80\xAC", "\xE2\x80\xAD", "\xE2\x80\xAE",
                               "\xE2\x81\xA6", "\xE2\x81\xA7", "\xE2\x81\xA8", "\xE2\x81\xA9"})
        all.push_back({stored, "?"});
    for (const char* stored : {"\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\xA5", "\xE2\x81\xAA"})
        all.push_back({stored, stored});
    // Longest and shortest valid forms around the invalid ones.
    for (const char* stored : {"\xE0\xA0\x80", "\xED\x9F\xBF", "\xEE\x80\x80", "\xEF\xBF\xBF",
                               "\xF0\x90\x80\x80", "\xF4\x8F\xBF\xBF"})
        all.push_back({stored, stored});
    // Overlong forms, surrogates, code points above U+10FFFF and cut
    // sequences: one "?" per byte.
    for (const char* stored : {"\xC0\x80", "\xC1\xBF", "\xE0\x80\x80", "\xE0\x9F\xBF", "\xF0\x80\x80\x80",
                               "\xF0\x8F\xBF\xBF", "\xED\xA0\x80", "\xED\xBF\xBF", "\xF4\x90\x80\x80",
                               "\xF7\xBF\xBF\xBF", "\xC3", "\xE2\x82", "\xF0\x9F\x98"})
        all.push_back({stored, std::string(std::strlen(stored), '?')});
    return all;
}

class StoredTextShown : public ConsoleLayer, public ::testing::WithParamInterface<StoredCase> {};

TEST_P(StoredTextShown, AsAQuestionMarkOrAsStoredWhereverItStands) {
    const StoredCase& c = GetParam();
    // With 24 letters there are 25 places for the tested bytes, from in front of the "a" to behind
    // the "x". In the last one they are followed directly by the field's zero byte.
    const std::string filler = "abcdefghijklmnopqrstuvwx";
    // The capture only grows, so each round compares just the part added since the last one. A
    // single byte shown as "?" makes a row of 26 bytes with its line end, and the second round
    // then starts at offset 26.
    std::size_t shownBefore = 0;
    for (std::size_t at = 0; at <= filler.size(); ++at) {
        std::string stored = filler.substr(0, at) + c.stored + filler.substr(at);
        std::vector<unsigned char> field(stored.begin(), stored.end());
        field.push_back(0);
        print(TextField{field.data(), field.size()});
        // Each text starts in column 1 again. Without the line end the texts would run together
        // and reach column 80, where the console layer's wrapping would change the captured bytes.
        print("\n");
        std::string all = output();
        EXPECT_EQ(all.substr(shownBefore), filler.substr(0, at) + c.shown + filler.substr(at) + "\n")
            << "at position " << at;
        shownBefore = all.size();
        EXPECT_EQ(std::memcmp(field.data(), stored.data(), stored.size()), 0) << "the field changed";
        EXPECT_EQ(shownText(stored), filler.substr(0, at) + c.shown + filler.substr(at))
            << "at position " << at;
    }
}

INSTANTIATE_TEST_SUITE_P(Bytes, StoredTextShown, ::testing::ValuesIn(storedCases()));

TEST_F(ConsoleLayer, AZeroByteEndsAStoredTextWhereverItStands) {
    const std::string filler = "abcdefghijklmnopqrstuvwx";
    for (std::size_t at = 0; at <= filler.size(); ++at) {
        // The letters behind the zero byte lie within the width passed to print, so only the zero
        // byte can keep them off the screen.
        std::string stored = filler.substr(0, at) + '\0' + filler.substr(at);
        print(TextField{reinterpret_cast<const unsigned char*>(stored.data()), stored.size()});
        print("\n");
    }
    std::string expected;
    // The first expected row is empty, since at position 0 nothing stands in front of the zero
    // byte.
    for (std::size_t at = 0; at <= filler.size(); ++at) expected += filler.substr(0, at) + "\n";
    EXPECT_EQ(output(), expected);
}

// ---- layout on an 80-column console -----------------------------------------------

struct LayoutCase {
    const char* name;
    // The parameter is the base class because Layout is declared only after this struct; cases
    // that type an answer cast it back.
    std::function<void(ConsoleLayer&)> draw;
    std::vector<std::string> rows; // the top rows as a terminal shows them
};

void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.name; }

class Layout : public ConsoleLayer, public ::testing::WithParamInterface<LayoutCase> {
  public:
    // Public so that the drawing functions in the case table, which are not members, can call it.
    void answer(const std::string& line) {
        typed(line + "\n");
        NumberAnswer a = readNumber();
        EXPECT_EQ(a.status, Answer::Given);
        // The echo has to follow the read. Waiting for input is what writes out the pending
        // prompt, so echoing first would put "5" in front of "code: " in the capture.
        echo(line);
    }
};

TEST_P(Layout, MatchesTheConsoleRulesOnAWiderTerminal) {
    GetParam().draw(*this);
    // As many rows are compared as the case lists, so an empty string at the end of a list checks
    // that nothing was drawn in that row.
    EXPECT_EQ(shownRows(output(), GetParam().rows.size()), GetParam().rows);
}

// Fills n columns from the start of a row, so that what follows begins in column n + 1.
std::string a(std::size_t n) { return std::string(n, 'a'); }

// Tab stops lie every 8 columns, at 1, 9, 17 and so on up to 73. A tab in column 8 gives one
// blank, and a tab in column 73 finds no further stop in the row and goes on to column 1 of the
// next. Once column 80 is filled the position already counts as column 1 of the next row: a tab
// there gives eight blanks, and a line end leaves that row empty.
const LayoutCase layoutCases[] = {
    {"TabInColumn1", [](ConsoleLayer&) { print("\tX"); }, {"        X"}},
    {"TabInColumn8", [](ConsoleLayer&) { print("1234567\tX"); }, {"1234567 X"}},
    {"TabInColumn9", [](ConsoleLayer&) { print("12345678\tX"); }, {"12345678        X"}},
    {"TwoTabs", [](ConsoleLayer&) { print("ab\t\tX"); }, {"ab              X"}},
    {"TabInColumn72", [](ConsoleLayer&) { print(a(71) + "\tX"); }, {a(71) + " X"}},
    {"TabInColumn73", [](ConsoleLayer&) { print(a(72) + "\tX"); }, {a(72), "X"}},
    {"TabInColumn80", [](ConsoleLayer&) { print(a(79) + "\tX"); }, {a(79), "X"}},
    {"TabAfterColumn80", [](ConsoleLayer&) { print(a(80) + "\tX"); }, {a(80), "        X"}},
    {"CharacterAfterColumn80", [](ConsoleLayer&) { print(a(80) + "X"); }, {a(80), "X"}},
    {"LongTextWrapsEvery80", [](ConsoleLayer&) { print(a(200)); }, {a(80), a(80), a(40), ""}},
    {"WideCharacterTakesOneColumn",
     [](ConsoleLayer&) { print(a(79) + "\xC3\xA9X"); },
     {a(79) + "\xC3\xA9", "X"}},
    {"LineEndAfterColumn80", [](ConsoleLayer&) { print(a(80) + "\nX"); }, {a(80), "", "X"}},
    {"LineEndStartsColumn1", [](ConsoleLayer&) { print("abc\n\tX"); }, {"abc", "        X"}},
    {"NumbersCountColumns",
     [](ConsoleLayer&) {
         // The sign and six digits fill columns 1 to 7, so the tab in column 8 moves on by one
         // blank only if the number was counted.
         print(std::int32_t{-123456});
         print("\tX");
     },
     {"-123456 X"}},
    {"TabInARecordIsKept",
     [](ConsoleLayer&) {
         const unsigned char field[] = {'a', 'b', '\t', 'c', 0};
         print(TextField{field, sizeof field});
     },
     {"ab      c"}},
    {"RecordTextWrapsAtColumn80",
     [](ConsoleLayer&) {
         // The letters b and c fill columns 79 and 80, and d starts the next row. The text has no
         // zero byte and ends at the size given.
         std::string t = a(78) + "bcd";
         print(TextField{reinterpret_cast<const unsigned char*>(t.data()), t.size()});
     },
     {a(78) + "bc", "d"}},
    {"MoveCursorSetsTheColumn",
     [](ConsoleLayer&) {
         print("left");
         // The column comes first and the row second, both counted from 1. From column 50 the next
         // tab stop is 57, hence 56 blanks in front of the X in row 8.
         moveCursor(50, 8);
         print("\tX");
     },
     {"left", "", "", "", "", "", "", std::string(56, ' ') + "X"}},
    {"MoveCursorThenWrap",
     [](ConsoleLayer&) {
         // Six letters fit in columns 75 to 80, and the other two wrap to column 1 of the next
         // row.
         moveCursor(75, 2);
         print("abcdefgh");
     },
     {"", std::string(74, ' ') + "abcdef", "gh"}},
    {"ClearScreenStartsAtColumn1",
     [](ConsoleLayer&) {
         print("abc");
         clearScreen();
         // If the column were still counted from "abc", the tab would run from column 4 to 9 and
         // give five blanks instead of eight.
         print("\tX");
     },
     {"        X", ""}},
    {"TypedAnswerLeavesColumn1",
     [](ConsoleLayer& c) {
         print("code: ");
         // The cast is valid because the Layout test passes itself to draw. After the answer the
         // tab must start from column 1; counted on from "code: " it would give only two blanks.
         static_cast<Layout&>(c).answer("5");
         print("\tX");
     },
     {"code: 5", "        X"}},
    {"ReadAfterColumn80StartsANewRow",
     [](ConsoleLayer& c) {
         print(a(80));
         // The full row has already moved the position down, so the typed answer appears in row 2
         // and not at the end of row 1.
         static_cast<Layout&>(c).answer("5");
         print("X");
     },
     {a(80), "5", "X"}},
};

INSTANTIATE_TEST_SUITE_P(Cases, Layout, ::testing::ValuesIn(layoutCases),
                         [](const ::testing::TestParamInfo<LayoutCase>& p) {
                             return std::string(p.param.name);
                         });

// ---- output reaches the screen in time --------------------------------------------

struct WaitCase {
    const char* name;
    const char* typedLine;
    std::function<void()> wait;
};

void PrintTo(const WaitCase& c, std::ostream* os) { *os << c.name; }

class OutputBeforeAWait : public ConsoleLayer, public ::testing::WithParamInterface<WaitCase> {};

TEST_P(OutputBeforeAWait, IsOnTheScreenWhileTheReaderWaits) {
    // A pipe is used because reading an empty one blocks while its write end is open, so the
    // reader really waits. An in-memory file would report end of input at once.
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    useConsoleInput(p[0]);
    // Printed before the thread starts, so the two threads do not work on the output buffer at the
    // same time.
    print("prompt: ");
    std::thread reader(GetParam().wait);
    auto deadline = std::chrono::steady_clock::now() + 5s;
    // written() is used here and not output(), which would flush the buffer itself and make the
    // test pass without the reader doing its part. The deadline ends the loop if the prompt never
    // comes.
    while (written() != "prompt: " && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    // A failed check must not leave the test at this point: the reader still needs its line and
    // has to be joined, since destroying a running std::thread object terminates the program.
    EXPECT_EQ(written(), "prompt: ") << "the prompt was not written before the reader waited";
    std::string line = std::string(GetParam().typedLine) + "\n";
    ASSERT_EQ(write(p[1], line.data(), line.size()), static_cast<ssize_t>(line.size()));
    close(p[1]);
    reader.join();
    // The read end stays open until the reader has finished, because it is the descriptor being
    // read.
    close(p[0]);
}

INSTANTIATE_TEST_SUITE_P(
    Readers, OutputBeforeAWait,
    ::testing::Values(WaitCase{"readNumber", "5", [] { EXPECT_EQ(readNumber().value, 5); }},
                      WaitCase{"readLine", "text",
                               [] {
                                   unsigned char f[8];
                                   EXPECT_TRUE(readLine(f));
                               }},
                      WaitCase{"readWord", "word",
                               [] {
                                   unsigned char f[8];
                                   EXPECT_TRUE(readWord(f));
                               }},
                      WaitCase{"readKey", "k", [] { EXPECT_EQ(readKey().ch, 'k'); }},
                      WaitCase{"readKeyEcho", "k", [] { EXPECT_EQ(readKeyEcho().ch, 'k'); }}),
    [](const ::testing::TestParamInfo<WaitCase>& p) { return std::string(p.param.name); });

TEST_F(ConsoleLayer, OutputIsWrittenOutWhenTheProgramEnds) {
    // Pairs each way of ending the program with the status its parent must see.
    struct Exit {
        void (*end)(int);
        int status;
    };
    for (Exit e : {Exit{endProgram, 3}, Exit{exitImmediately, 1}}) {
        ASSERT_EQ(ftruncate(out_, 0), 0);
        // Truncating does not move the file position. Without the rewind, the second round would
        // write behind the old text and leave a gap of zero bytes in front.
        ASSERT_EQ(lseek(out_, 0, SEEK_SET), 0);
        // fork copies unwritten output into the child, so the buffer is emptied first; otherwise
        // both processes would write the same text.
        flushOutput();
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // Nothing in the child flushes this text explicitly, so it reaches the file only if
            // the ending function writes it out. Child and parent share the open file, which lets
            // the parent read it afterwards.
            print("last words");
            e.end(e.status);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        // The exit status means something only after a normal exit, so a child ended by a signal
        // is stopped here.
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), e.status);
        EXPECT_EQ(output(), "last words");
    }
}

// ---- keys without a terminal ----------------------------------------------------------

struct KeyCase {
    const char* name;
    // May be empty, which stands for Enter pressed alone.
    std::string input;
    unsigned char key;
    const char* shown; // what readKeyEcho shows
};

void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.name; }

class KeysFromLines : public ConsoleLayer, public ::testing::WithParamInterface<KeyCase> {};

// For the arrow key's "\x1b[A" only 0x1B is returned, and "[A" must not come up as further keys or
// as text in the next answer.
TEST_P(KeysFromLines, AKeyIsTheFirstByteOfALineAndTheRestIsDropped) {
    typed(GetParam().input + "\nnext\n");
    Key k = readKey();
    EXPECT_EQ(k.ch, GetParam().key);
    // The flag tells a real key apart from the end of input.
    EXPECT_FALSE(k.ended);
    unsigned char field[16];
    ASSERT_TRUE(readLine(field));
    EXPECT_EQ(fieldText(field), "next");
    EXPECT_EQ(output(), "");
}

TEST_P(KeysFromLines, ReadKeyEchoShowsOnlyAPrintableCharacter) {
    typed(GetParam().input + "\nnext\n");
    Key k = readKeyEcho();
    EXPECT_EQ(k.ch, GetParam().key);
    EXPECT_EQ(output(), GetParam().shown);
    unsigned char field[16];
    ASSERT_TRUE(readLine(field));
    EXPECT_EQ(fieldText(field), "next");
}

// An empty line gives '\n' as its key, and the echo shows nothing for it. For "\xC3\xA9" the key
// is just the first byte, 0xC3, yet the echo shows both bytes, because the first alone would put
// an incomplete character on the screen.
INSTANTIATE_TEST_SUITE_P(
    Lines, KeysFromLines,
    ::testing::Values(KeyCase{"Letter", "y", 'y', "y"}, KeyCase{"CapitalN", "N", 'N', "N"},
                      KeyCase{"Digit", "5", '5', "5"}, KeyCase{"LineOfWords", "yes please", 'y', "y"},
                      KeyCase{"LeadingBlank", " y", ' ', " "}, KeyCase{"Enter", "", '\n', ""},
                      KeyCase{"Control", "\x01", 0x01, ""}, KeyCase{"Escape", "\x1b", 0x1B, ""},
                      KeyCase{"Arrow", "\x1b[A", 0x1B, ""}, KeyCase{"Delete", "\x7f", 0x7F, ""},
                      KeyCase{"Utf8", "\xC3\xA9", 0xC3, "\xC3\xA9"}),
    [](const ::testing::TestParamInfo<KeyCase>& p) { return std::string(p.param.name); });

TEST_F(ConsoleLayer, EndOfInputEndsTheKeyWait) {
    typed("y\n");
    EXPECT_FALSE(readKey().ended);
    EXPECT_TRUE(readKey().ended);
    EXPECT_TRUE(readKeyEcho().ended);
    // The end of input is no key, so even readKeyEcho shows nothing for it.
    EXPECT_EQ(output(), "");
}

TEST_F(ConsoleLayer, KeysAndAnswersShareTheLinesInOrder) {
    // Each read takes one line in turn. The empty line after "2" goes to readKey as Enter; it
    // would be lost if readNumber took more than its own line, and a readNumber in that place
    // would pass over it.
    typed("1\ny\n2\n\nname\n");
    EXPECT_EQ(readNumber().value, 1);
    EXPECT_EQ(readKeyEcho().ch, 'y');
    EXPECT_EQ(readNumber().value, 2);
    EXPECT_EQ(readKey().ch, '\n');
    unsigned char field[8];
    ASSERT_TRUE(readLine(field));
    EXPECT_EQ(fieldText(field), "name");
}
