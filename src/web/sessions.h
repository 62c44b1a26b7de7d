// The token that opens the server, and the sessions it and the logins
// start: each with its one CSRF token, its user, and a message to show once
// on the next page. A session ends after --session-idle without a request
// and --session-max after it began.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

// `bytes` random bytes from getrandom, in lower-case hex.
std::string randomHex(std::size_t bytes);
// Compares two secrets in a time that does not depend on where they differ.
bool sameSecret(std::string_view a, std::string_view b);

struct Logins;

// A session as a request finds it.
struct SessionSeen {
    std::string csrf;
    std::string name; // the account's, or "token"
    std::string hash; // the account's password hash when it logged in; empty in token mode
};

// The sessions of a running server. Every call may come from any thread.
class Sessions {
  public:
    using Clock = std::chrono::steady_clock;
    explicit Sessions(std::chrono::seconds idle = std::chrono::minutes(30),
                      std::chrono::seconds most = std::chrono::hours(12), Logins* logins = nullptr)
        : idle_(idle), most_(most), logins_(logins) {}
    // A new session: its cookie value. Token mode's user is "token".
    std::string start(std::string name = "token", std::string hash = {});
    // The session's CSRF token; nullopt when there is no such session, or
    // it has ended.
    std::optional<std::string> csrfOf(std::string_view session) const;
    // The session, its last request now; nullopt when there is none, or it
    // has ended (it is then removed).
    std::optional<SessionSeen> seen(std::string_view session);
    void end(std::string_view session);
    // The logins of accounts mode; null in token mode.
    Logins* logins() const { return logins_; }
    // A message for the session's next page, and that message, taken.
    void setMessage(std::string_view session, std::string message);
    std::string takeMessage(std::string_view session);

  private:
    struct Session {
        std::string csrf;
        std::string message;
        std::string name, hash;
        Clock::time_point began, last;
    };
    bool ended(const Session& s, Clock::time_point now) const {
        return now - s.last >= idle_ || now - s.began >= most_;
    }
    std::chrono::seconds idle_, most_;
    Logins* logins_;
    mutable std::mutex mutex_;
    std::map<std::string, Session, std::less<>> sessions_;
};
