// A journal's lines as the tests build and read them: a fixed clock, the
// data files' states, and whole sealed lines to compare byte for byte.
#pragma once

#include "support/harness.h"

#include <sodium.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace harness {

inline const std::string journalTestTime = "2027-01-02T07:15:00.123Z";
inline const std::string zeroHash(64, '0');

// Every line written meanwhile, here and in the programs started, has the
// same time.
struct FixedClock {
    FixedClock() { setenv("PERSONNEL_JOURNAL_TEST_TIME", journalTestTime.c_str(), 1); }
    ~FixedClock() { unsetenv("PERSONNEL_JOURNAL_TEST_TIME"); }
    FixedClock(const FixedClock&) = delete;
    FixedClock& operator=(const FixedClock&) = delete;
};

inline std::string textOf(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t at = 0;
    for (std::size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
        lines.push_back(text.substr(at, end - at));
    return lines;
}

inline std::string userName() {
    struct passwd* entry = getpwuid(getuid());
    return entry != nullptr ? entry->pw_name : std::to_string(getuid());
}

// A data file's state as a line writes it.
inline std::string stateOf(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return "null";
    auto ns = [](const timespec& t) {
        return std::to_string(static_cast<unsigned long long>(t.tv_sec) * 1000000000ull +
                              static_cast<unsigned long long>(t.tv_nsec));
    };
    return "{\"size\":" + std::to_string(st.st_size) + ",\"inode\":" + std::to_string(st.st_ino) +
           ",\"mtime_ns\":" + ns(st.st_mtim) + ",\"ctime_ns\":" + ns(st.st_ctim) + "}";
}

inline std::string sha256Hex(const std::string& bytes) {
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    char hex[crypto_hash_sha256_BYTES * 2 + 1];
    sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
    return hex;
}

// The whole line: `middle` is what lies between "time" and "files"; the
// files are those of the folder now; sealed after `prev`.
inline std::string sealedLine(std::size_t seq, const std::string& middle, const TempDir& dir,
                              const std::string& prev) {
    std::string line = "{\"seq\":" + std::to_string(seq) + ",\"time\":\"" + journalTestTime + "\"," + middle +
                       ",\"files\":{\"persenel\":" + stateOf(dir.file("persenel.dat")) +
                       ",\"hoghughi\":" + stateOf(dir.file("hoghughi.dat")) +
                       ",\"vamp\":" + stateOf(dir.file("vamp.dat")) + "},\"prev\":\"" + prev + "\"";
    return line + ",\"hash\":\"" + sha256Hex(line + "}") + "\"}";
}

inline std::string hashOf(const std::string& line) {
    std::size_t at = line.rfind("\"hash\":\"");
    return line.substr(at + 8, 64);
}

} // namespace harness
