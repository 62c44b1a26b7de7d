// The texts of every record screen, per record kind, as constant tables: what
// is asked or shown, in which order, with which reader, into which field.
#pragma once

#include "console/console.h"
#include "records/records.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

// A field of a record buffer: its offset and width; numbers are 4 bytes.
struct Field {
    std::size_t offset;
    std::size_t width;
    bool number;
};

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
