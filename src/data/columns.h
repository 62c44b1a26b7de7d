// The CSV columns of each record kind: the kind's table of fields from the
// record layouts, in file order, so the header rows follow the stored layout.
#pragma once

#include "records/records.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

// A column is a field of the record: its name, offset, width and type.
using Column = RecordField;
using ColumnType = FieldType;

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
