// CSV as RFC 4180 has it, read strictly and written byte for byte: fields
// bare or in double quotes, inner quotes doubled, rows ended by CRLF (written)
// or by LF or CRLF (read). Nothing is trimmed or converted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Writes one field, quoted when it holds a comma, a double quote, CR or LF,
// and returns its end; it takes at most 2 * value.size() + 2 bytes.
char* writeCsvField(char* out, std::string_view value);

// A strict reader over a file descriptor or over bytes in memory. A UTF-8
// byte-order mark before the first row is skipped.
struct CsvReader {
    int fd = -1;          // -1: the bytes are all in `buffer` already
    std::string buffer;   // bytes read and not yet taken
    std::size_t next = 0; // the next byte to take in `buffer`
    bool ended = false;   // no more bytes come after `buffer`
    bool started = false; // the byte-order mark has been looked for
    std::size_t line = 1; // the line of the next byte, counted from 1
    int readError = 0;    // errno of a failed read; the reader then ends
};

CsvReader csvFromFd(int fd);
CsvReader csvFromText(std::string_view text);

// The most a row may hold: `fields` fields, field i at most sizes[i] bytes
// (no limit on a field past the end of `sizes`). The reader refuses a row as
// soon as it passes them, so that a row's memory stays within them whatever
// the input holds.
struct RowLimits {
    std::size_t fields = SIZE_MAX;
    std::span<const std::size_t> sizes;
};

// For input held in memory already, whose rows cost nothing more.
inline constexpr RowLimits noRowLimits{};

enum class RowStatus { Row, End, Error, TooManyFields, FieldTooLong };

struct RowResult {
    RowStatus status;
    std::size_t line;   // where the row (or the broken row) starts
    std::string reason; // for Error: what is wrong with the row's quoting or lines
    // For TooManyFields and FieldTooLong: the field (from 0) that passed the
    // limits; for TooManyFields the row has at least field + 1 fields.
    std::size_t field = 0;
};

// Reads the next row into `fields` (its size becomes the row's field count;
// the strings are reused). End comes after the last row, also when the input
// failed: readError tells. After an Error, TooManyFields or FieldTooLong the
// reader stands inside the row: nothing more is to be read.
RowResult readCsvRow(CsvReader& reader, std::vector<std::string>& fields, RowLimits limits);
