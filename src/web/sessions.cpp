// Random secrets from the kernel, and the table of sessions.

#include "web/sessions.h"

#include <cerrno>
#include <cstdlib>
#include <sys/random.h>
#include <utility>
#include <vector>

// Makes hex secrets from kernel random bytes, compares them, and keeps a mutex-guarded map from
// session id to CSRF token and waiting message. An id from start() is the key for the other
// methods, which create no entry for an unknown one.
std::string randomHex(std::size_t bytes) {
    std::vector<unsigned char> random(bytes);
    std::size_t got = 0;
    while (got < bytes) {
        // getrandom may return fewer bytes than asked for, so each pass continues at `got`.
        ssize_t n = getrandom(random.data() + got, bytes - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) std::abort(); // no secret can be made: nothing may be served
        got += static_cast<std::size_t>(n);
    }
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : random) {
        // High half first: byte 0xAF becomes "af", so 16 bytes give 32 characters.
        out += hex[c >> 4];
        out += hex[c & 15];
    }
    return out;
}

bool sameSecret(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char differ = 0;
    // Any differing bit stays set; leaving early would show by timing where the mismatch is.
    for (std::size_t i = 0; i < a.size(); ++i) differ |= static_cast<unsigned char>(a[i] ^ b[i]);
    return differ == 0;
}

std::string Sessions::start() {
    std::string id = randomHex(16);
    std::lock_guard lock(mutex_);
    sessions_[id] = Session{randomHex(16), {}};
    return id;
}

std::optional<std::string> Sessions::csrfOf(std::string_view session) const {
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(session);
    if (it == sessions_.end()) return std::nullopt;
    // Returned as a copy, usable after the lock is released.
    return it->second.csrf;
}

void Sessions::setMessage(std::string_view session, std::string message) {
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(session);
    // Replaces a message not yet taken; an unknown session drops it.
    if (it != sessions_.end()) it->second.message = std::move(message);
}

std::string Sessions::takeMessage(std::string_view session) {
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(session);
    if (it == sessions_.end()) return {};
    // Reading and clearing under one lock lets only one of two concurrent requests get the
    // message.
    return std::exchange(it->second.message, {});
}
