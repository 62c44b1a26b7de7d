// Who a session is, and what each role may do: one table of rights by role,
// and the right a request needs, found from its method and path alone, so
// that a role is refused before the route or the record is looked at.
#pragma once

#include "records/records.h"
#include "web/accounts.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// A session's user: an account's name and role, or token mode's one user,
// "token", who has every right (no role).
struct User {
    std::string name;
    std::optional<Role> role;
};

inline constexpr std::string_view tokenUser = "token";

enum class Right : std::uint8_t {
    PersenelList,  // list, search, download
    PersenelWrite, // enter, change, delete (and their forms)
    VampList,
    VampWrite,
    HoghughiList,
    HoghughiWrite,
    People,
    Journal,
};

bool mayDo(const User& user, Right right);
// Whether the user may see a kind's records at all (its list).
bool mayList(const User& user, RecordKind kind);
// Whether the user may enter, change and delete a kind's records.
bool mayWrite(const User& user, RecordKind kind);

// The right a request needs, from its method and decoded path; nullopt
// when any session may ask it (the first page, the stylesheet, logging
// out, a path no kind's).
std::optional<Right> rightFor(std::string_view method, std::string_view path);
