// CSV as RFC 4180 has it, read strictly and written byte for byte: fields
// bare or in double quotes, inner quotes doubled, rows ended by CRLF (written)
// or by LF or CRLF (read). Nothing is trimmed; the reader converts its input
// to UTF-8 only when it is given a decoder.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct Decoder;

// Writes one field, quoted when it holds a comma, a double quote, CR or LF,
// and returns its end; it takes at most 2 * value.size() + 2 bytes.
char* writeCsvField(char* out, std::string_view value);

// A strict reader over a file descriptor or over bytes in memory. A UTF-8
// byte-order mark before the first row is skipped. Fields are separated by
// the delimiter (a comma, a semicolon or a tab); a field that holds it, a
// quote, CR or LF must be quoted, and any other byte is data.
struct CsvReader {
    int fd = -1;                     // -1: the bytes are all in `buffer` already
    Decoder* decoder = nullptr;      // converts what is read to UTF-8 (encoding.h); none: taken as it is
    char delimiter = ',';            // between the fields of a row
    std::array<bool, 256> stops{};   // the bytes that end a bare field's run of data
    std::array<char, 4> stopBytes{}; // the same bytes, listed
    std::string buffer;              // bytes read and not yet taken
    std::string raw;                 // with a decoder: the bytes of a read, before their conversion
    std::size_t next = 0;            // the next byte to take in `buffer`
    bool ended = false;              // no more bytes come after `buffer`
    bool started = false;            // the byte-order mark has been looked for
    std::size_t line = 1;            // the line of the next byte, counted from 1
    int readError = 0;               // errno of a failed read; the reader then ends
    bool invalidText = false;        // the decoder met input that is not valid; the reader then ends
};

CsvReader csvFromFd(int fd, char delimiter = ',', Decoder* decoder = nullptr);
CsvReader csvFromText(std::string_view text, char delimiter = ',');

// ---- one field at a time ----

// A row; the end of the input; an empty line, taken, with the next row
// after it; or a line that starts with a CR that is no line end.
enum class RowStart : std::uint8_t { Row, End, Empty, Error };

struct RowBegin {
    RowStart status;
    std::size_t line;        // where the row (or the empty line) starts
    std::string_view reason; // for Empty and Error: what is wrong with the line
};

// Where the next row starts. End comes after the last row, also when the
// input failed (readError and invalidText tell). One empty line between the
// input's last two line ends is passed over; any other is Empty. After an
// Error nothing more is to be read.
RowBegin beginCsvRow(CsvReader& reader);

enum class FieldEnd : std::uint8_t { Delimiter, Row, Broken };

struct FieldRead {
    FieldEnd end;            // another field follows, the row ends, or its quoting is broken
    std::size_t length = 0;  // all of the field's bytes, kept or not
    bool zeroPassed = false; // a zero byte among the bytes that were not kept
    std::string_view reason; // for Broken: what is wrong with the quoting
};

// Reads the next field of a row into `field`, keeping at most its first
// `keep` bytes and counting the others, so that a field costs no more memory
// than `keep` however long it is. After Broken the reader stands inside the
// row: nothing more is to be read.
FieldRead readCsvField(CsvReader& reader, std::string& field, std::size_t keep);

// Reads the rest of a row from the start of a field, keeping nothing: adds
// the fields read to `count`, and tells how the last one ended (Row or
// Broken). The same as readCsvField with nothing kept, field after field,
// but a run of empty fields goes by at one step a delimiter.
FieldRead skipCsvFields(CsvReader& reader, std::size_t& count);

// Takes a row that lies whole in the bytes read so far and is plain: no
// quote, and no CR but one before its LF. Its fields become views into the
// reader's buffer, good until the next read. Only a row of exactly
// fields.size() fields is taken; for any other nothing is taken, and the
// row is read field by field, which tells what is wrong with it. Call it
// after beginCsvRow gave Row.
bool takePlainRow(CsvReader& reader, std::span<std::string_view> fields);

// ---- whole rows ----

// What a row keeps: its first `fields` fields, field i at most sizes[i]
// bytes (all of a field past the end of `sizes`). The rest is read and
// counted, never held.
struct RowLimits {
    std::size_t fields = SIZE_MAX;
    std::span<const std::size_t> sizes;
};

// For input held in memory already, whose rows cost nothing more.
inline constexpr RowLimits noRowLimits{};

enum class RowStatus : std::uint8_t { Row, End, Error };

struct RowResult {
    RowStatus status;
    std::size_t line;      // where the row (or the broken row) starts
    std::string reason;    // for Error: what is wrong with the row's quoting or lines
    std::size_t count = 0; // the row's fields, kept or not
};

// Reads the next row into `fields` (its size becomes the number of fields
// kept; the strings are reused). An empty line is an Error here too: after
// an Error nothing more is to be read.
RowResult readCsvRow(CsvReader& reader, std::vector<std::string>& fields, RowLimits limits);
