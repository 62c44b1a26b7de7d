// Records and CSV rows, one field at a time along a kind's column table.
#pragma once

#include "data/columns.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Writes the record's row and returns its end: numbers in plain decimal,
// texts as stored up to their first zero byte (the whole area when it holds
// none), CRLF at the end. A row takes at most maxRowSize bytes: every text
// byte doubled, two quotes a text, 11 characters a number, the commas and
// the line end stay well within it for records of up to 72 bytes.
inline constexpr std::size_t maxRowSize = 256;
char* writeRecordRow(char* out, const KindColumns& kind, const unsigned char* record);
// Writes the number field at `area` in plain decimal, at most 11 bytes, and
// returns its end.
char* writeNumberField(char* out, const unsigned char* area);

// Appends the header row with its CRLF.
void appendHeaderRow(std::string& out, const KindColumns& kind);

struct FieldError {
    std::string_view column;
    std::string reason;
};

// The most bytes a good field of the column holds: a text one byte short of
// its area (the zero byte takes the last), a number numberFieldSize, which
// leaves room for leading zeros. A field over it gets fieldTooLong's reason.
inline constexpr std::size_t numberFieldSize = 64;
std::size_t fieldSize(const Column& column);
std::vector<std::size_t> rowFieldSizes(const KindColumns& kind);
std::string fieldTooLong(const Column& column);

// How many bytes import keeps of a field: more than any column takes, so
// that a field over its size is told by its length, and enough for a
// problem line to show the value's first 40 bytes (a shown character may
// take 3 bytes of the field).
inline constexpr std::size_t keptFieldSize = 128;

// A field as import read it: its first bytes, its whole length, and
// whether a zero byte was among those not kept.
struct ReadField {
    std::string_view kept;
    std::size_t length = kept.size();
    bool zeroPassed = false;
};

// Puts the field into a zeroed record at the column; the reason when it
// is refused. The first of: a zero byte in a text, a field over its size,
// a number that parseNumber refuses, and with `checkText` a text that is
// not valid UTF-8 or holds a character personnel shows as "?".
std::optional<std::string> storeField(const Column& column, const ReadField& field, bool checkText,
                                      unsigned char* record);

// Fills a zeroed record from a row that has exactly one field per column,
// in the kind's order, all of each field at hand.
std::optional<FieldError> buildRecord(const KindColumns& kind, const std::vector<std::string>& fields,
                                      unsigned char* record, bool checkText);

// An optional sign and decimal digits within the signed 32-bit range; the
// reason why not otherwise.
std::optional<std::string> parseNumber(std::string_view text, std::int32_t& value);
