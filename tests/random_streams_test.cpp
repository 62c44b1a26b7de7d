// Random answer streams against the whole program, from a pipe: whatever the
// operator types, the program ends by itself with one of its own statuses,
// and every data file still holds whole records only, with no work file left
// behind.

#include "support/harness.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <sys/stat.h>

using namespace harness;

namespace {

constexpr std::uint32_t baseSeed = 0x5eed2024;
constexpr int runs = 300;

struct DataFile {
    const char* name;
    std::size_t recordSize;
};

constexpr std::array<DataFile, 3> dataFiles{{{"persenel.dat", 72}, {"hoghughi.dat", 36}, {"vamp.dat", 56}}};

// The input as a C string literal's contents, to be pasted back into a
// failing case; a hex escape is closed with "" so that a following digit
// does not join it.
std::string escaped(const std::string& input) {
    std::ostringstream out;
    for (unsigned char c : input) {
        if (c == '\n')
            out << "\\n";
        else if (c == '\\')
            out << "\\\\";
        else if (c == '"')
            out << "\\\"";
        else if (c >= 0x20 && c < 0x7F)
            out << c;
        else
            out << "\\x"
                << "0123456789abcdef"[c >> 4] << "0123456789abcdef"[c & 15] << "\"\"";
    }
    return out.str();
}

template <class T> const T& pick(std::mt19937& rng, const std::vector<T>& from) {
    return from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(rng)];
}

int number(std::mt19937& rng, int low, int high) {
    return std::uniform_int_distribution<int>(low, high)(rng);
}

const std::vector<std::string> limits = {
    "2147483647",           "2147483648", "-2147483648", "-2147483649", "4294967295",
    "4294967296",           "-0",         "+5",          "0000000003",  "99999999999999999999999999",
    "-99999999999999999999"};
const std::vector<std::string> utf8 = {
    "سلام", "é", "日本語", "😀", "\xd8", "\xe2\x82", "نام خانوادگی طولانی خیلی خیلی طولانی", "\xc3\xa9\xc3"};
const std::vector<std::string> controls = {std::string(1, '\0'),
                                           "a" + std::string(1, '\0') + "b",
                                           "\x1b[A",
                                           "\x1b",
                                           "\r",
                                           "\x7f",
                                           "\t",
                                           "\x04",
                                           "\x03",
                                           "3\r"};
const std::vector<std::string> words = {"y", "n", "N", "Y", "two words", " lead", "trail ", "Ali", "x"};

// One answer line, without its line end, drawn from a mix that reaches every
// screen: menu choices, codes, keys, limits, junk, long lines, UTF-8, controls.
std::string randomLine(std::mt19937& rng) {
    int kind = number(rng, 0, 99);
    if (kind < 32) {
        // Menu choices, mostly valid ones, sometimes with blanks or a tail.
        std::string choice = std::to_string(number(rng, 0, 9) < 8 ? number(rng, 1, 5) : number(rng, 0, 7));
        int dress = number(rng, 0, 9);
        if (dress == 0) return "  " + choice;
        if (dress == 1) return choice + " and more";
        return choice;
    }
    if (kind < 46) return std::to_string(number(rng, -2, 5)); // codes the seeded files hold
    if (kind < 56) return pick(rng, words);
    if (kind < 63) return "";
    if (kind < 70) return pick(rng, limits);
    if (kind < 76) {
        std::string junk;
        for (int i = number(rng, 1, 30); i > 0; --i) junk += static_cast<char>(number(rng, 0x21, 0x7E));
        return junk;
    }
    if (kind < 81) {
        std::size_t length = static_cast<std::size_t>(number(rng, 20, 9000));
        return std::string(length, number(rng, 0, 1) ? '7' : 'A');
    }
    if (kind < 89) return pick(rng, utf8);
    if (kind < 96) return pick(rng, controls);
    // Raw bytes of any value but the line end.
    std::string raw;
    for (int i = number(rng, 1, 12); i > 0; --i) {
        int b = number(rng, 0, 255);
        raw += static_cast<char>(b == '\n' ? 'z' : b);
    }
    return raw;
}

std::string randomStream(std::mt19937& rng) {
    std::string input;
    // Most streams start on a path into a record operation, so that the
    // answers behind it reach the screens deep inside.
    if (number(rng, 0, 9) < 6)
        input = std::to_string(number(rng, 1, 5)) + "\n" + std::to_string(number(rng, 1, 3)) + "\n";
    for (int i = number(rng, 1, 40); i > 0; --i) input += randomLine(rng) + "\n";
    if (number(rng, 0, 9) == 0) input.pop_back(); // the last answer without its line end
    return input;
}

Bytes randomRecord(std::mt19937& rng, std::size_t kind) {
    static const std::vector<std::int32_t> codes = {0, 1, 2, 3, -1, 0, 1, 2, 2147483647, -2147483647 - 1};
    static const std::vector<std::string> names = {"", "Ali", "Reza Ahmadi", "Sara", "x"};
    std::int32_t code = pick(rng, codes);
    const std::string& name = pick(rng, names);
    switch (kind) {
    case 0: return persenel(code, name, pick(rng, names), pick(rng, names));
    case 1: return hoghughi(code, number(rng, -5, 5000), number(rng, 0, 99), number(rng, 0, 99), name);
    default: return vamp(code, name, pick(rng, names), number(rng, -1, 100000));
    }
}

// The screens a stream can reach, each known by a text of its own.
const std::vector<std::string> screenTexts = {
    "<MAIN MENU>",
    "<input>",
    "<search>",
    "<DELETE>",
    "<change>",
    "<DISPLAY>",
    "Enter Code=  ",
    "continue   ? (Y/N)",
    "next user",
    "enter code to search:",
    "can't open",
    "enter code to delete:",
    "enter code to change:",
    "----------new data--------------",
    "error in number",
    "Error in number",
};

} // namespace

TEST(RandomStreams, EndCleanlyAndLeaveWholeRecordsOnly) {
    std::map<std::string, int> reached;
    std::set<int> statuses;
    int grown = 0, shrunk = 0, rewritten = 0; // runs that changed a data file so
    for (int r = 0; r < runs; ++r) {
        std::uint32_t seed = baseSeed + static_cast<std::uint32_t>(r);
        std::mt19937 rng(seed);
        TempDir dir;
        std::array<bool, dataFiles.size()> seeded{};
        std::array<Bytes, dataFiles.size()> before{};
        if (number(rng, 0, 9) != 0) {
            for (std::size_t k = 0; k < dataFiles.size(); ++k) {
                if (number(rng, 0, 3) == 0) continue;
                Bytes bytes;
                for (int i = number(rng, 0, 6); i > 0; --i) {
                    Bytes record = randomRecord(rng, k);
                    bytes.insert(bytes.end(), record.begin(), record.end());
                }
                writeBytes(dir.file(dataFiles[k].name), bytes);
                before[k] = bytes;
                seeded[k] = true;
            }
        }
        std::string input = randomStream(rng);

        PipeOptions options;
        options.timeout = std::chrono::milliseconds(10000);
        PipeRun run = runPiped(dir.path(), input, options);

        SCOPED_TRACE("seed " + std::to_string(seed) + " (run " + std::to_string(r) + "), input \"" +
                     escaped(input) + "\"");
        EXPECT_EQ(run.ending.signal, 0) << "killed by a signal";
        EXPECT_TRUE(run.ending.exited);
        EXPECT_TRUE(run.ending.status == 0 || run.ending.status == 1 || run.ending.status == 2)
            << "exit status " << run.ending.status;
        statuses.insert(run.ending.status);

        std::set<std::string> allowed;
        for (std::size_t k = 0; k < dataFiles.size(); ++k) {
            std::string path = dir.file(dataFiles[k].name);
            allowed.insert(dataFiles[k].name);
            struct stat st;
            if (lstat(path.c_str(), &st) != 0) {
                EXPECT_FALSE(seeded[k]) << dataFiles[k].name << " is gone";
                continue;
            }
            EXPECT_TRUE(S_ISREG(st.st_mode)) << dataFiles[k].name;
            EXPECT_EQ(static_cast<std::size_t>(st.st_size) % dataFiles[k].recordSize, 0u)
                << dataFiles[k].name << " holds " << st.st_size << " bytes, not whole records";
            Bytes after = readBytes(path);
            if (after.size() > before[k].size()) ++grown;
            if (after.size() < before[k].size()) ++shrunk;
            if (after.size() == before[k].size() && after != before[k]) ++rewritten;
        }
        EXPECT_FALSE(exists(dir.file("temp.dat"))) << "temp.dat left behind";
        for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
            EXPECT_TRUE(allowed.count(entry.path().filename()))
                << "unexpected file " << entry.path().filename();

        for (const std::string& text : screenTexts)
            if (run.output.find(text) != std::string::npos) ++reached[text];
        if (::testing::Test::HasFailure()) {
            ADD_FAILURE() << "stopping after the first failing stream";
            return;
        }
    }
    // The mix itself: with this seed the streams reach every screen and all
    // three ends, or the runs above proved less than they seem to.
    for (const std::string& text : screenTexts)
        EXPECT_GT(reached[text], 0) << "no stream reached \"" << text << "\"";
    EXPECT_EQ(statuses, (std::set<int>{0, 1, 2}));
    EXPECT_GT(grown, 0) << "no stream added a record";
    EXPECT_GT(shrunk, 0) << "no stream removed a record";
    EXPECT_GT(rewritten, 0) << "no stream changed a record";
}
