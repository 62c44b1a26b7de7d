// personnel-web's body reader and table of connections, on their own: the
// edges of the body limit and of a chunk's framing whatever way the bytes
// are cut, and which connection the table closes to make room.

#include "web/limits.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// One chunked body as it comes off the wire, and how the reader must end on it. For a refused case
// only the state is compared, so its body stays empty and its rest 0.
struct ChunkCase {
    const char* name;
    std::string wire;
    BodyReader::State state;
    std::string body;     // when Done
    std::size_t rest = 0; // bytes after the body that it leaves for the next request
};

// gtest finds this through the argument's type and names the case in a failure, where it would
// otherwise print the object's raw bytes.
void PrintTo(const ChunkCase& c, std::ostream* os) { *os << c.name; }

// The edges in numbers: "1;" and 1022 x's make a size line of 1024 bytes, which passes, and one
// more x does not. A thousand zeros and 10001 are only 1005 digits, so that case fails on its
// value, 0x10001 = 65537, one past the limit. Twenty f's are 80 bits, more than a 64-bit size
// holds, and must not wrap round to a small number.
const ChunkCase chunkCases[] = {
    {"TwoChunks", "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", BodyReader::State::Done, "abcde"},
    {"UpperCaseHexAndExtensions", "A;name=value\r\n0123456789\r\n0\r\n\r\n", BodyReader::State::Done,
     "0123456789"},
    {"LeadingZerosAndBlanks", "0003 ;x\r\nabc\r\n0\r\n\r\n", BodyReader::State::Done, "abc"},
    {"TrailersAndThenTheNextRequest", "1\r\na\r\n0\r\nX: 1\r\nY: 2\r\n\r\nGET /", BodyReader::State::Done,
     "a", 5},
    {"EmptyBody", "0\r\n\r\n", BodyReader::State::Done, ""},
    {"BareLineFeed", "3\nabc\r\n0\r\n\r\n", BodyReader::State::BadChunk, ""},
    {"NoDigits", ";x\r\nabc\r\n0\r\n\r\n", BodyReader::State::BadChunk, ""},
    {"DigitsThenGarbage", "3x\r\nabc\r\n0\r\n\r\n", BodyReader::State::BadChunk, ""},
    {"DataLongerThanItsSize", "2\r\nabc\r\n0\r\n\r\n", BodyReader::State::BadChunk, ""},
    {"SizeLineOf1KiB", "1;" + std::string(1022, 'x') + "\r\na\r\n0\r\n\r\n", BodyReader::State::Done, "a"},
    {"SizeLinePast1KiB", "1;" + std::string(1023, 'x') + "\r\na\r\n0\r\n\r\n", BodyReader::State::BadChunk,
     ""},
    {"SizePastTheLimitInManyDigits", std::string(1000, '0') + "10001\r\n", BodyReader::State::TooLarge, ""},
    {"SizeThatWouldOverflow", "ffffffffffffffffffff\r\n", BodyReader::State::TooLarge, ""},
    {"TrailersPast8KiB",
     "0\r\n" +
         [] {
             // Ten lines of 3 + 1000 + 2 bytes make 10050, past 8192 together though no line comes
             // near it alone.
             std::string t;
             for (int i = 0; i < 10; ++i) t += "X: " + std::string(1000, 'v') + "\r\n";
             return t;
         }() +
         "\r\n",
     BodyReader::State::BadChunk, ""},
};

} // namespace

class WebChunks : public ::testing::TestWithParam<ChunkCase> {};

// Fed whole, and fed a byte at a time, the reader ends the same way.
TEST_P(WebChunks, AreReadTheSameWhateverTheCuts) {
    const ChunkCase& c = GetParam();
    for (std::size_t step : {c.wire.size(), std::size_t{1}, std::size_t{7}}) {
        BodyReader reader = BodyReader::chunked();
        std::size_t used = 0;
        // The position moves on by the step, not by what take returned: a reader that is still
        // Reading is expected to have taken the whole piece. substr cuts the last piece short at
        // the end of the wire.
        for (std::size_t at = 0; at < c.wire.size() && reader.state() == BodyReader::State::Reading;
             at += step)
            used += reader.take(std::string_view(c.wire).substr(at, step));
        EXPECT_EQ(reader.state(), c.state) << "fed " << step << " at a time";
        if (c.state == BodyReader::State::Done) {
            EXPECT_EQ(reader.body(), c.body) << step;
            // For the case that ends in "GET /", take must stop 5 bytes short when fed whole; fed
            // single bytes, the loop ends before the G. Both give the same count.
            EXPECT_EQ(c.wire.size() - used, c.rest) << step;
        }
    }
}

// The names become part of the test names, so they must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, WebChunks, ::testing::ValuesIn(chunkCases),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(WebBodyReader, TakesALengthsBytesAndLeavesTheRest) {
    BodyReader at = BodyReader::ofLength(bodyLimit);
    EXPECT_EQ(at.state(), BodyReader::State::Reading);
    std::string wire(bodyLimit, 'a');
    EXPECT_EQ(at.take(wire + "GET"), bodyLimit);
    EXPECT_EQ(at.state(), BodyReader::State::Done);
    EXPECT_EQ(at.body().size(), bodyLimit);
    // The length alone decides here, before any byte is taken; likewise a length of 0 is Done
    // without a call to take.
    EXPECT_EQ(BodyReader::ofLength(bodyLimit + 1).state(), BodyReader::State::TooLarge);
    EXPECT_EQ(BodyReader::ofLength(0).state(), BodyReader::State::Done);
}

TEST(WebBodyReader, ChunksPastTheLimitAreRefusedAsTheyPassIt) {
    BodyReader r = BodyReader::chunked();
    // 0x8000 is 32768, so two such chunks make 65536, the most a body may hold.
    std::string first = "8000\r\n" + std::string(0x8000, 'a') + "\r\n";
    r.take(first);
    r.take(first);
    EXPECT_EQ(r.state(), BodyReader::State::Reading) << "64 KiB exactly";
    // Only the size line is sent: the reader must refuse at 65536 + 1 without waiting for the data
    // byte.
    r.take("1\r\n");
    EXPECT_EQ(r.state(), BodyReader::State::TooLarge);
}

// ---- the table of connections -------------------------------------------------------------------

namespace {

using Clock = ConnectionTable::Clock;
// Made-up times, counted from the clock's epoch, let the tests set who waited longest without
// sleeping.
Clock::time_point at(int ms) { return Clock::time_point{} + std::chrono::milliseconds(ms); }

} // namespace

TEST(WebConnectionLimits, AFullTableClosesTheOneThatHasWaitedLongestForItsHeaders) {
    // Room for 3 in all; the 32 for one address plays no part, as each connection has its own.
    ConnectionTable table(3, 32);
    EXPECT_TRUE(table.admit(1, "10.0.0.1", true, at(0)).admitted);
    EXPECT_TRUE(table.admit(2, "10.0.0.2", true, at(1)).admitted);
    EXPECT_TRUE(table.admit(3, "10.0.0.3", true, at(2)).admitted);
    table.headersRead(1);    // 1 is being answered
    table.waiting(2, at(5)); // 2 was answered and waits again since 5
    ConnectionTable::Admission a = table.admit(4, "10.0.0.4", true, at(6));
    EXPECT_TRUE(a.admitted);
    EXPECT_EQ(a.closed, 3u) << "3 has waited since 2, 2 only since 5";
    EXPECT_EQ(table.size(), 3u);
    table.headersRead(2);
    table.headersRead(4);
    // 1, 2 and 4 now all have their headers read, so there is none the table may close.
    ConnectionTable::Admission none = table.admit(5, "10.0.0.5", true, at(7));
    EXPECT_FALSE(none.admitted) << "no connection waits: the new one is closed";
    EXPECT_FALSE(none.closed);
    table.remove(1);
    EXPECT_TRUE(table.admit(5, "10.0.0.5", true, at(8)).admitted);
}

TEST(WebConnectionLimits, ThirtyTwoFromOneAddressUnlessItIsNotCounted) {
    // At most 73 connections are held at once below, so the total of 256 never decides.
    ConnectionTable table(256, 32);
    for (std::uint64_t id = 1; id <= 32; ++id) ASSERT_TRUE(table.admit(id, "10.0.0.1", true, at(0)).admitted);
    ConnectionTable::Admission past = table.admit(33, "10.0.0.1", true, at(1));
    EXPECT_FALSE(past.admitted);
    EXPECT_FALSE(past.closed) << "the 33rd is closed, not one of the 32";
    EXPECT_TRUE(table.admit(34, "10.0.0.2", true, at(1)).admitted);
    table.remove(5);
    EXPECT_TRUE(table.admit(35, "10.0.0.1", true, at(2)).admitted) << "room again after a close";
    // Forty from one address, more than the 32, pass because the third argument is false.
    for (std::uint64_t id = 100; id < 140; ++id)
        EXPECT_TRUE(table.admit(id, "127.0.0.1", false, at(3)).admitted) << "loopback is not counted";
}
