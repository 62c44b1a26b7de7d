// Durations, the redirect rule, the failure tables, the accounts as the
// server keeps them, and the pre-login cookie's HMAC.

#include "web/login.h"

#include <algorithm>
#include <arpa/inet.h>
#include <charconv>
#include <sodium.h>

// Holds the rules a login goes by: how durations and redirect targets are read, how failures lock
// a key, which accounts are in force and which token goes with a pre-login cookie. The failure
// table and the account book each guard their data with a mutex of their own and can be used from
// several threads. The table works from the time its caller passes in, while the book checks its
// file at each lookup. The key whose size is asserted here is filled when Logins is built and read
// by loginCsrf.
static_assert(sizeof(Logins::key) == crypto_auth_KEYBYTES);

std::optional<std::chrono::seconds> parseDuration(std::string_view text) {
    // The first character must be 1 to 9, which rules out a sign, a zero and leading zeros. At
    // most nine digits are left before the unit, so even hours fit when turned into seconds. "15m"
    // gives 900 s.
    if (text.size() < 2 || text.size() > 10 || text[0] < '1' || text[0] > '9') return std::nullopt;
    long long n = 0;
    const char* end = text.data() + text.size() - 1;
    auto [stop, error] = std::from_chars(text.data(), end, n);
    if (error != std::errc() || stop != end) return std::nullopt;
    switch (text.back()) {
    case 's': return std::chrono::seconds(n);
    case 'm': return std::chrono::minutes(n);
    case 'h': return std::chrono::hours(n);
    default: return std::nullopt;
    }
}

bool pathOnThisServer(std::string_view target) {
    if (target.empty() || target[0] != '/') return false;
    // Browsers take "//name" and "/\name" as the start of another host, not as a path on this one.
    if (target.size() > 1 && (target[1] == '/' || target[1] == '\\')) return false;
    for (unsigned char c : target)
        if (c == '\\' || c < 0x21) return false;
    return true;
}

std::string redirectTo(std::string_view target) {
    if (!pathOnThisServer(target)) return "/";
    // The bytes a Location header should not carry as they are go
    // percent-encoded: the path stays the same one.
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string location;
    for (unsigned char c : target) {
        // "%" is not in this list, so a target that is already percent-encoded is not encoded
        // twice. The byte 0xD8 becomes "%D8".
        if (c >= 0x7f || c == '"' || c == '<' || c == '>' || c == '`') {
            location += '%';
            location += hex[c >> 4];
            location += hex[c & 15];
        } else {
            location += static_cast<char>(c);
        }
    }
    return location;
}

std::string addressKey(std::string_view address) {
    std::string text(address);
    in6_addr six;
    if (text.find(':') == std::string::npos || inet_pton(AF_INET6, text.c_str(), &six) != 1) return text;
    // The last eight bytes are cleared, so all addresses of one /64 share a key; a client can
    // often pick freely among those.
    for (std::size_t i = 8; i < 16; ++i) six.s6_addr[i] = 0;
    char shown[INET6_ADDRSTRLEN];
    inet_ntop(AF_INET6, &six, shown, sizeof shown);
    return std::string(shown) + "/64";
}

namespace {

// As long as the longest lock, 900 s, so an entry is not forgotten for its age while its lock
// still runs.
constexpr auto forgetAfter = std::chrono::minutes(15);
constexpr long firstLock = 60, longestLock = 900;

} // namespace

long FailureTable::lockedFor(const std::string& key, LoginClock::time_point now) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(key);
    if (it == entries_.end() || now >= it->second.lockedUntil) return 0;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(it->second.lockedUntil - now).count();
    // 59001 ms left are told as 60 s.
    return static_cast<long>((left + 999) / 1000);
}

// Does not look at lockedUntil: a failure reported during a lock counts as well and sets a new
// lock from `now`.
void FailureTable::fail(const std::string& key, LoginClock::time_point now) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(key);
    if (it != entries_.end() && now - it->second.last >= forgetAfter) {
        entries_.erase(it);
        it = entries_.end();
    }
    if (it == entries_.end()) {
        if (entries_.size() >= most_) {
            // The forgotten ones first, else the one whose last failure is oldest.
            std::erase_if(entries_, [&](const auto& e) { return now - e.second.last >= forgetAfter; });
            if (entries_.size() >= most_) {
                auto oldest =
                    std::min_element(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) {
                        return a.second.last < b.second.last;
                    });
                entries_.erase(oldest);
            }
        }
        it = entries_.emplace(key, Entry{}).first;
    }
    Entry& e = it->second;
    e.last = now;
    // failures is not set back by a lock, so once the limit is reached each further failure locks
    // again at once.
    if (++e.failures < limit_) return;
    long seconds = firstLock;
    // Locks of 60, 120, 240 and 480 s come first; the fifth would be 960 and is cut to 900.
    for (std::size_t i = 0; i < e.locks && seconds < longestLock; ++i) seconds *= 2;
    if (seconds > longestLock) seconds = longestLock;
    e.lockedUntil = now + std::chrono::seconds(seconds);
    ++e.locks;
}

void FailureTable::clear(const std::string& key) {
    std::lock_guard lock(mutex_);
    entries_.erase(key);
}

AccountBook::AccountBook(std::string path, AccountsRead first, std::function<void(const std::string&)> note)
    : path_(std::move(path)), note_(std::move(note)), key_(first.key), accounts_(std::move(first.accounts)) {}

// Runs with mutex_ held by find, so note_ must not call back into this book: it would wait for
// itself.
void AccountBook::refresh() {
    std::optional<AccountsKey> key = accountsKeyOf(path_);
    if (key && key == key_) return;
    if (!key && !key_) return; // gone, and told already
    AccountsRead read = readAccounts(path_);
    if (!read.problem.empty()) {
        // The bad file's key is kept too, so the same file is not read and reported again at every
        // lookup. accounts_ is left as it was.
        key_ = key;
        if (note_)
            note_("--accounts " + path_ + ": " + read.problem + "; the last good accounts stay in force");
        return;
    }
    key_ = read.key;
    accounts_ = std::move(read.accounts);
}

std::optional<Account> AccountBook::find(std::string_view name) {
    std::lock_guard lock(mutex_);
    refresh();
    // Returns a copy, which stays valid when a later refresh replaces accounts_.
    for (const Account& a : accounts_)
        if (a.name == name) return a;
    return std::nullopt;
}

Logins::Logins(AccountBook& accounts) : book(accounts) {
    // A password no one knows, hashed with the limits of a real account's.
    unsigned char random[32];
    randombytes_buf(random, sizeof random);
    char hash[crypto_pwhash_STRBYTES];
    if (crypto_pwhash_str(hash, reinterpret_cast<const char*>(random), sizeof random,
                          crypto_pwhash_OPSLIMIT_INTERACTIVE, crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0)
        std::abort(); // no memory for one check: no login could be checked either
    dummyHash = hash;
    // A new key for each Logins, so tokens made before a restart no longer match.
    crypto_auth_keygen(key);
}

// The token follows from the cookie and the key alone, so nothing has to be stored for each
// visitor. Two hex digits a byte make 64 characters.
std::string loginCsrf(const Logins& logins, std::string_view cookie) {
    unsigned char mac[crypto_auth_BYTES];
    crypto_auth(mac, reinterpret_cast<const unsigned char*>(cookie.data()), cookie.size(), logins.key);
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : mac) {
        out += hex[c >> 4];
        out += hex[c & 15];
    }
    return out;
}
