// The rights of each role, as one table.

#include "web/rights.h"

#include "web/forms.h"

#include <array>

namespace {

// For each right, whether a viewer, a clerk, payroll and an admin have it.
struct RightRow {
    Right right;
    std::array<bool, 4> byRole; // in Role's order
};

constexpr RightRow rights[] = {
    {Right::PersenelList, {true, true, true, true}},   {Right::PersenelWrite, {false, true, false, true}},
    {Right::VampList, {false, true, true, true}},      {Right::VampWrite, {false, true, true, true}},
    {Right::HoghughiList, {false, false, true, true}}, {Right::HoghughiWrite, {false, false, true, true}},
    {Right::People, {false, false, true, true}},       {Right::Journal, {false, false, false, true}},
};

Right listRight(RecordKind kind) {
    switch (kind) {
    case RecordKind::Persenel: return Right::PersenelList;
    case RecordKind::Vamp: return Right::VampList;
    case RecordKind::Hoghughi: break;
    }
    return Right::HoghughiList;
}

Right writeRight(RecordKind kind) {
    switch (kind) {
    case RecordKind::Persenel: return Right::PersenelWrite;
    case RecordKind::Vamp: return Right::VampWrite;
    case RecordKind::Hoghughi: break;
    }
    return Right::HoghughiWrite;
}

} // namespace

bool mayDo(const User& user, Right right) {
    if (!user.role) return true;
    for (const RightRow& row : rights)
        if (row.right == right) return row.byRole[static_cast<std::size_t>(*user.role)];
    return false;
}

bool mayList(const User& user, RecordKind kind) { return mayDo(user, listRight(kind)); }
bool mayWrite(const User& user, RecordKind kind) { return mayDo(user, writeRight(kind)); }

std::optional<Right> rightFor(std::string_view method, std::string_view path) {
    std::size_t start = path.find_first_not_of('/');
    if (start == std::string_view::npos) return std::nullopt;
    path.remove_prefix(start);
    std::string_view first = path.substr(0, path.find('/'));
    std::string_view rest = path.substr(first.size());
    bool more = rest.find_first_not_of('/') != std::string_view::npos;
    if (first == "people") return Right::People;
    if (first == "journal") return Right::Journal;
    std::string_view name = first;
    for (std::string_view suffix : {".csv", ".json"})
        if (name.ends_with(suffix)) name.remove_suffix(suffix.size());
    std::optional<RecordKind> kind = kindFromName(name);
    if (!kind) return std::nullopt;
    // A kind's list, its search and its downloads only read; everything
    // below it (the forms to enter, change and delete, and their POSTs)
    // writes, or leads to a write.
    if (method != "GET" || more) return writeRight(*kind);
    return listRight(*kind);
}
