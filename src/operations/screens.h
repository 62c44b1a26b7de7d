// The texts of every record screen, per record kind, as constant tables: what
// is asked or shown, in which order, with which reader, into which field.
#pragma once

#include "console/console.h"
#include "records/records.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

// A field of a record buffer: an entry of its kind's table of fields.
using Field = RecordField;

// The entry of a kind's table of fields with this name; a name that is not
// there does not compile.
template <std::size_t N> consteval Field fieldNamed(const RecordField (&fields)[N], std::string_view name) {
    for (const RecordField& f : fields)
        if (f.name == name) return f;
    throw "no such field";
}

enum class Reader : std::uint8_t { Number, Line, Word };

// A question whose answer goes straight into a field.
struct Prompt {
    std::string_view text;
    Reader reader;
    Field field;
};

// A shown value: the label, then the field's value.
struct Label {
    PlainText text;
    Field field;
};

struct KindScreens {
    RecordKind kind;                   // the entry's own index in the table of kinds
    std::span<const Prompt> entry;     // data entry, in asking order
    std::span<const Label> listing;    // a block of the listing
    std::span<const Label> found;      // a block of a search
    std::span<const Label> oldValues;  // a match's stored values, in change
    std::span<const Prompt> newValues; // a match's new values, in change
};

const KindScreens& screensOf(RecordKind kind);
