// The CSV columns of each record kind: one constant table per kind, naming
// every field of the record in file order with its place in the record.
#pragma once

#include "records/records.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

enum class ColumnType : std::uint8_t { Number, Text };

struct Column {
    std::string_view name;
    std::size_t offset;
    std::size_t width;
    ColumnType type;
};

struct KindColumns {
    RecordKind kind;
    std::string_view word; // as the command line names the kind
    std::span<const Column> columns;
};

// The kinds in the order the menus number them.
std::span<const KindColumns> allKinds();
std::optional<KindColumns> kindNamed(std::string_view word);

// The header row's fields joined with commas, without a line end.
std::string headerOf(const KindColumns& kind);
