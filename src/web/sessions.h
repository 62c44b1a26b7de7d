// The token that opens the server, and the sessions it starts: each with its
// one CSRF token and a message to show once on the next page.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

// `bytes` random bytes from getrandom, in lower-case hex.
std::string randomHex(std::size_t bytes);
// Compares two secrets in a time that does not depend on where they differ.
bool sameSecret(std::string_view a, std::string_view b);

// The sessions of a running server. Every call may come from any thread.
class Sessions {
  public:
    // A new session: its cookie value.
    std::string start();
    // The session's CSRF token; nullopt when there is no such session.
    std::optional<std::string> csrfOf(std::string_view session) const;
    // A message for the session's next page, and that message, taken.
    void setMessage(std::string_view session, std::string message);
    std::string takeMessage(std::string_view session);

  private:
    struct Session {
        std::string csrf;
        std::string message;
    };
    mutable std::mutex mutex_;
    std::map<std::string, Session, std::less<>> sessions_;
};
