// The kinds as personnel-data names them, with their columns: the record
// layouts' tables of fields, so that the CSV columns and the stored fields
// can never drift apart.

#include "data/columns.h"

#include <array>

namespace {

constexpr std::array<KindColumns, recordKindCount> kinds = {{
    {RecordKind::Persenel, "persenel", recordFields(RecordKind::Persenel)},
    {RecordKind::Hoghughi, "hoghughi", recordFields(RecordKind::Hoghughi)},
    {RecordKind::Vamp, "vamp", recordFields(RecordKind::Vamp)},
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
