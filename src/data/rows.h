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

// Appends the header row with its CRLF.
void appendHeaderRow(std::string& out, const KindColumns& kind);

struct FieldError {
    std::string_view column;
    std::string reason;
};

// The most bytes import takes of each field of a row: a text one byte short
// of its area (the zero byte takes the last), a number numberFieldSize,
// which leaves room for leading zeros. A field that passes its size is
// refused as soon as it does, with fieldTooLong's reason.
inline constexpr std::size_t numberFieldSize = 64;
std::vector<std::size_t> rowFieldSizes(const KindColumns& kind);
std::string fieldTooLong(const Column& column);

// The same for the header: each field at most its column's name.
std::vector<std::size_t> headerFieldSizes(const KindColumns& kind);

// Fills a zeroed record from a row that has exactly one field per column.
std::optional<FieldError> buildRecord(const KindColumns& kind, const std::vector<std::string>& fields,
                                      unsigned char* record);

// An optional sign and decimal digits within the signed 32-bit range; the
// reason why not otherwise.
std::optional<std::string> parseNumber(std::string_view text, std::int32_t& value);
