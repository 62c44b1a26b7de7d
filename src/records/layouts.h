// Record layouts: the three record kinds, the byte image of each record, and
// one table of fields per kind.
//
// A record is stored as the exact bytes of its struct: integers as
// little-endian signed 32-bit values, texts up to a zero byte inside a fixed
// area. The field tables name every field in file order with its offset and
// width; they are checked against the structs when the program is compiled,
// so the CSV columns of personnel-data and the screens of personnel, which
// both name fields by their entry in these tables, can never drift from the
// stored layout.
//
// Calling sequence: none; these are constant data and small inline helpers.
// Sharing and threads: constant, read from any thread at once. Errors: none
// at run time; a table that does not cover its struct does not compile.
// States: none.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

static_assert(std::endian::native == std::endian::little,
              "records are stored as the in-memory image of little-endian integers");

enum class RecordKind : std::uint8_t { Persenel, Hoghughi, Vamp };

inline constexpr int recordKindCount = 3;

// Personnel details, 72 bytes.
struct PersenelRecord {
    std::int32_t code;
    char name[20];
    char family[25];
    char semat[23];
};

// Salary information, 36 bytes.
struct HoghughiRecord {
    std::int32_t code;
    std::int32_t hoghughPaie;
    std::int32_t ezafehKari;
    std::int32_t padash;
    char name[20];
};

// Loan received, 56 bytes.
struct VampRecord {
    std::int32_t code;
    char name[20];
    char family[28];
    std::int32_t mablaghVam;
};

static_assert(sizeof(PersenelRecord) == 72);
static_assert(sizeof(HoghughiRecord) == 36);
static_assert(sizeof(VampRecord) == 56);

inline constexpr std::size_t largestRecord =
    std::max({sizeof(PersenelRecord), sizeof(HoghughiRecord), sizeof(VampRecord)});

enum class FieldType : std::uint8_t { Number, Text };

// One field of a record: its name (the CSV column's), offset and width; a
// number is 4 bytes, a text area holds its text and a zero byte.
struct RecordField {
    std::string_view name;
    std::size_t offset;
    std::size_t width;
    FieldType type;
};

#define PERSONNEL_NUMBER(Record, member)                                                                     \
    RecordField { #member, offsetof(Record, member), sizeof(Record::member), FieldType::Number }
#define PERSONNEL_TEXT(Record, member)                                                                       \
    RecordField { #member, offsetof(Record, member), sizeof(Record::member), FieldType::Text }

inline constexpr RecordField persenelFields[] = {
    PERSONNEL_NUMBER(PersenelRecord, code),
    PERSONNEL_TEXT(PersenelRecord, name),
    PERSONNEL_TEXT(PersenelRecord, family),
    PERSONNEL_TEXT(PersenelRecord, semat),
};

inline constexpr RecordField hoghughiFields[] = {
    PERSONNEL_NUMBER(HoghughiRecord, code),       PERSONNEL_NUMBER(HoghughiRecord, hoghughPaie),
    PERSONNEL_NUMBER(HoghughiRecord, ezafehKari), PERSONNEL_NUMBER(HoghughiRecord, padash),
    PERSONNEL_TEXT(HoghughiRecord, name),
};

inline constexpr RecordField vampFields[] = {
    PERSONNEL_NUMBER(VampRecord, code),
    PERSONNEL_TEXT(VampRecord, name),
    PERSONNEL_TEXT(VampRecord, family),
    PERSONNEL_NUMBER(VampRecord, mablaghVam),
};

#undef PERSONNEL_NUMBER
#undef PERSONNEL_TEXT

namespace records_detail {

// The fields cover the record without gap or overlap, in file order, and a
// number is 4 bytes: every byte of a record belongs to exactly one field.
template <std::size_t N> constexpr bool tiles(const RecordField (&fields)[N], std::size_t recordSize) {
    std::size_t at = 0;
    for (const RecordField& f : fields) {
        if (f.offset != at) return false;
        if (f.type == FieldType::Number && f.width != sizeof(std::int32_t)) return false;
        at += f.width;
    }
    return at == recordSize && fields[0].name == "code" && fields[0].type == FieldType::Number;
}

} // namespace records_detail

static_assert(records_detail::tiles(persenelFields, sizeof(PersenelRecord)));
static_assert(records_detail::tiles(hoghughiFields, sizeof(HoghughiRecord)));
static_assert(records_detail::tiles(vampFields, sizeof(VampRecord)));

// The fields of a kind, in file order.
constexpr std::span<const RecordField> recordFields(RecordKind kind) {
    switch (kind) {
    case RecordKind::Persenel: return persenelFields;
    case RecordKind::Hoghughi: return hoghughiFields;
    case RecordKind::Vamp: return vampFields;
    }
    return persenelFields;
}

// A record buffer seen as the bytes that go to and from a file.
using RecordBytes = std::span<unsigned char>;

template <class Record> RecordBytes recordBytes(Record& record) {
    return {reinterpret_cast<unsigned char*>(&record), sizeof(Record)};
}

// Reads a record's code, the integer at offset 0 of every kind.
inline std::int32_t recordCode(std::span<const unsigned char> record) {
    std::int32_t code;
    std::memcpy(&code, record.data(), sizeof code);
    return code;
}
