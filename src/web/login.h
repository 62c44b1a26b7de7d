// Logging in with a named account: the accounts as the running server
// keeps them, the failures that lock a name or a client address, the
// pre-login cookie's CSRF token, and the rule every redirect goes by.
#pragma once

#include "web/accounts.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

using LoginClock = std::chrono::steady_clock;

// A duration as the options take it: a positive whole number followed by
// "s", "m" or "h".
std::optional<std::chrono::seconds> parseDuration(std::string_view text);

// Whether a redirect may go to `target`: a path on this server, that is one
// that starts with "/", whose second byte is neither "/" nor "\", that holds
// no "\" and no byte below 0x21. Every redirect the server makes goes to
// redirectTo's answer, which is "/" for any other target.
bool pathOnThisServer(std::string_view target);
std::string redirectTo(std::string_view target);

// The key a client address is counted under: an IPv4 address as it is, an
// IPv6 address by its /64.
std::string addressKey(std::string_view address);

// Failures in a row, by a key (a name, or a client address): `limit` of
// them lock the key for 60 s, and each failure after a lock has ended locks
// it again for twice as long as the last, up to 900 s. A key is forgotten
// 15 minutes after its last failure; the table holds at most `most` keys,
// and a new one pushes out the one whose last failure is oldest.
class FailureTable {
  public:
    FailureTable(std::size_t limit, std::size_t most) : limit_(limit), most_(most) {}
    // The seconds the key is still locked, rounded up; 0 when it is not.
    long lockedFor(const std::string& key, LoginClock::time_point now);
    void fail(const std::string& key, LoginClock::time_point now);
    void clear(const std::string& key);

  private:
    struct Entry {
        std::size_t failures = 0;
        std::size_t locks = 0;
        LoginClock::time_point last;
        LoginClock::time_point lockedUntil;
    };
    std::size_t limit_, most_;
    std::mutex mutex_;
    std::map<std::string, Entry, std::less<>> entries_;
};

// The accounts of a running server: read again from the file at a request
// when its key (device, inode, size, times) has changed; a file that has
// become bad, or has gone, leaves the last good accounts in force, and
// `note` is told why, once for each change of the file.
class AccountBook {
  public:
    // `first` is the read the server started with, a good one.
    AccountBook(std::string path, AccountsRead first, std::function<void(const std::string&)> note);
    std::optional<Account> find(std::string_view name);

  private:
    void refresh();
    std::string path_;
    std::function<void(const std::string&)> note_;
    std::mutex mutex_;
    std::optional<AccountsKey> key_; // of the last read, good or bad
    std::vector<Account> accounts_;
};

// What accounts mode keeps beside the sessions.
struct Logins {
    explicit Logins(AccountBook& book);
    AccountBook& book;
    std::string dummyHash; // what an unknown name is checked against, so that it takes as long
    unsigned char key[32]; // the pre-login cookie's HMAC key
    bool tls = false;      // the session cookie is then Secure
    FailureTable names{5, 10000};
    FailureTable addresses{20, 10000};
    std::atomic<int> checking{0}; // password checks running now
};

// The pre-login cookie's CSRF token: its HMAC under the server's key, in hex.
std::string loginCsrf(const Logins& logins, std::string_view cookie);

// The longest a password check waits; beyond two at once a login is refused.
inline constexpr int mostChecksAtOnce = 2;
