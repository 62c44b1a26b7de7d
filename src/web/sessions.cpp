// Random secrets from the kernel, and the table of sessions.

#include "web/sessions.h"

#include <cerrno>
#include <cstdlib>
#include <sodium.h>
#include <sys/random.h>
#include <utility>
#include <vector>

std::string randomHex(std::size_t bytes) {
    std::vector<unsigned char> random(bytes);
    std::size_t got = 0;
    // getrandom may fill fewer bytes than asked, so each pass carries on at `got` until the buffer
    // is full; a call that a signal interrupted is simply made again.
    while (got < bytes) {
        ssize_t n = getrandom(random.data() + got, bytes - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) std::abort(); // no secret can be made: nothing may be served
        got += static_cast<std::size_t>(n);
    }
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : random) {
        // The high four bits come first, two digits a byte: 0x0f gives "0f", and 16 bytes give 32
        // digits.
        out += hex[c >> 4];
        out += hex[c & 15];
    }
    return out;
}

bool sameSecret(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char differ = 0;
    // Gathers the differing bits of all pairs rather than stopping at the first mismatch; only a
    // difference in length answers early.
    for (std::size_t i = 0; i < a.size(); ++i) differ |= static_cast<unsigned char>(a[i] ^ b[i]);
    return differ == 0;
}

std::string Sessions::start(std::string name, std::string hash) {
    // A new id at every login: 128 bits from libsodium.
    unsigned char random[16];
    randombytes_buf(random, sizeof random);
    static constexpr char hex[] = "0123456789abcdef";
    std::string id;
    for (unsigned char c : random) {
        id += hex[c >> 4];
        id += hex[c & 15];
    }
    Clock::time_point now = Clock::now();
    std::lock_guard lock(mutex_);
    // The ended sessions go as new ones come, so that the table holds no
    // more than the sessions of the last --session-max.
    std::erase_if(sessions_, [&](const auto& entry) { return ended(entry.second, now); });
    // The values follow the order of Session's fields. `name` and `hash` are both strings, so
    // swapping them there would still compile.
    sessions_[id] = Session{randomHex(16), {}, std::move(name), std::move(hash), now, now};
    return id;
}

std::optional<std::string> Sessions::csrfOf(std::string_view session) const {
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(session);
    // An ended session counts as absent but stays in the table, and `last` is left alone: asking
    // for the token doesn't prolong the session.
    if (it == sessions_.end() || ended(it->second, Clock::now())) return std::nullopt;
    return it->second.csrf;
}

std::optional<SessionSeen> Sessions::seen(std::string_view session) {
    Clock::time_point now = Clock::now();
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(session);
    if (it == sessions_.end()) return std::nullopt;
    // Tested before `last` is renewed, or a request after the idle limit would revive the session.
    if (ended(it->second, now)) {
        sessions_.erase(it);
        return std::nullopt;
    }
    it->second.last = now;
    // Copies, so the caller's values outlive the lock and a later end() on another thread.
    return SessionSeen{it->second.csrf, it->second.name, it->second.hash};
}

void Sessions::end(std::string_view session) {
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(session);
    if (it != sessions_.end()) sessions_.erase(it);
}

void Sessions::setMessage(std::string_view session, std::string message) {
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(session);
    // Replaces a message not yet taken; with no such session the message is dropped.
    if (it != sessions_.end()) it->second.message = std::move(message);
}

std::string Sessions::takeMessage(std::string_view session) {
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(session);
    if (it == sessions_.end()) return {};
    // Leaves an empty message behind, so a second call returns the same empty string as an unknown
    // session.
    return std::exchange(it->second.message, {});
}
