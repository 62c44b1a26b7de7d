// Accounts files for the tests: every account with the same password, whose
// hash is made once (each costs 64 MiB and some 70 ms).
#pragma once

#include <sodium.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <utility>
#include <vector>

namespace harness {

inline const std::string accountPassword = "a long password";

// One hash for every account of the tests: each costs 64 MiB and some 70 ms.
inline const std::string& passwordHash() {
    static const std::string hash = [] {
        if (sodium_init() < 0) throw std::runtime_error("sodium_init");
        char out[crypto_pwhash_STRBYTES];
        if (crypto_pwhash_str(out, accountPassword.data(), accountPassword.size(),
                              crypto_pwhash_OPSLIMIT_INTERACTIVE, crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0)
            throw std::runtime_error("crypto_pwhash_str");
        return std::string(out);
    }();
    return hash;
}

// An accounts file of NAME:ROLE lines, each with the tests' hash, mode 0600.
inline void writeAccounts(const std::string& path,
                          const std::vector<std::pair<std::string, std::string>>& accounts) {
    std::string work = path + ".new";
    {
        std::ofstream out(work, std::ios::trunc);
        for (const auto& [name, role] : accounts) out << name << ':' << role << ':' << passwordHash() << '\n';
    }
    chmod(work.c_str(), 0600);
    std::filesystem::rename(work, path);
}

inline const std::vector<std::pair<std::string, std::string>> everyRole = {
    {"vera", "viewer"}, {"carl", "clerk"}, {"pat", "payroll"}, {"ada", "admin"}};

} // namespace harness
