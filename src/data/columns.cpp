// The column tables of the three kinds, built from the record layouts, so
// that the CSV columns and the stored fields can never drift apart.

#include "data/columns.h"

#include <array>

namespace {

using enum ColumnType;

// Field name, offset, width, and whether it holds a number or a text.
constexpr Column persenelColumns[] = {
    {"code", offsetof(PersenelRecord, code), sizeof(PersenelRecord::code), Number},
    {"name", offsetof(PersenelRecord, name), sizeof(PersenelRecord::name), Text},
    {"family", offsetof(PersenelRecord, family), sizeof(PersenelRecord::family), Text},
    {"semat", offsetof(PersenelRecord, semat), sizeof(PersenelRecord::semat), Text},
};

constexpr Column hoghughiColumns[] = {
    {"code", offsetof(HoghughiRecord, code), sizeof(HoghughiRecord::code), Number},
    {"hoghughPaie", offsetof(HoghughiRecord, hoghughPaie), sizeof(HoghughiRecord::hoghughPaie), Number},
    {"ezafehKari", offsetof(HoghughiRecord, ezafehKari), sizeof(HoghughiRecord::ezafehKari), Number},
    {"padash", offsetof(HoghughiRecord, padash), sizeof(HoghughiRecord::padash), Number},
    {"name", offsetof(HoghughiRecord, name), sizeof(HoghughiRecord::name), Text},
};

constexpr Column vampColumns[] = {
    {"code", offsetof(VampRecord, code), sizeof(VampRecord::code), Number},
    {"name", offsetof(VampRecord, name), sizeof(VampRecord::name), Text},
    {"family", offsetof(VampRecord, family), sizeof(VampRecord::family), Text},
    {"mablaghVam", offsetof(VampRecord, mablaghVam), sizeof(VampRecord::mablaghVam), Number},
};

// The columns must cover each record without gap or overlap, so that every
// byte of a record comes from exactly one field.
template <std::size_t N> constexpr bool tiles(const Column (&columns)[N], std::size_t recordSize) {
    std::size_t at = 0;
    for (const Column& c : columns) {
        if (c.offset != at) return false;
        if (c.type == ColumnType::Number && c.width != sizeof(std::int32_t)) return false;
        at += c.width;
    }
    return at == recordSize;
}
static_assert(tiles(persenelColumns, sizeof(PersenelRecord)));
static_assert(tiles(hoghughiColumns, sizeof(HoghughiRecord)));
static_assert(tiles(vampColumns, sizeof(VampRecord)));

constexpr std::array<KindColumns, recordKindCount> kinds = {{
    {RecordKind::Persenel, "persenel", persenelColumns},
    {RecordKind::Hoghughi, "hoghughi", hoghughiColumns},
    {RecordKind::Vamp, "vamp", vampColumns},
}};

} // namespace

std::span<const KindColumns> allKinds() { return kinds; }

std::optional<KindColumns> kindNamed(std::string_view word) {
    for (const KindColumns& k : kinds)
        if (k.word == word) return k;
    return std::nullopt;
}

std::string headerOf(const KindColumns& kind) {
    std::string header;
    for (const Column& c : kind.columns) {
        if (!header.empty()) header += ',';
        header += c.name;
    }
    return header;
}
