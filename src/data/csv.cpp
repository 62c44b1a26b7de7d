// The strict CSV reader (line ends, quoting, the delimiter, the byte-order
// mark, the line a row starts on, the conversion of its input) and the
// writer of quoted fields.

#include "data/csv.h"

#include "data/encoding.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace {

constexpr std::size_t readSize = 256 * 1024;
constexpr int endOfInput = -1;

// Reads the next bytes of the descriptor into `to`; 0 at its end or on a
// failure, which readError then tells.
std::size_t readSome(CsvReader& r, char* to, std::size_t size) {
    for (;;) {
        ssize_t n = read(r.fd, to, size);
        if (n > 0) return static_cast<std::size_t>(n);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) r.readError = errno;
        return 0;
    }
}

// Appends the next bytes of the input to the buffer, converted when the
// reader has a decoder; false at its end. Input the decoder finds not valid
// ends it there.
bool readMore(CsvReader& r) {
    if (r.ended) return false;
    std::size_t had = r.buffer.size();
    if (r.decoder == nullptr) {
        r.buffer.resize(had + readSize);
        std::size_t n = readSome(r, r.buffer.data() + had, readSize);
        r.buffer.resize(had + n);
        r.ended = n == 0;
        return n > 0;
    }
    // A read may end inside a character: its bytes wait in the decoder, and
    // the reading goes on until some text comes out or the input ends.
    r.raw.resize(readSize);
    while (r.buffer.size() == had && !r.ended) {
        std::size_t n = readSome(r, r.raw.data(), readSize);
        bool valid = decode(*r.decoder, {r.raw.data(), n}, n == 0, r.buffer);
        if (!valid) r.invalidText = true;
        if (!valid || n == 0 || r.readError != 0) r.ended = true;
    }
    return r.buffer.size() > had;
}

// Makes at least one more byte available; false at the end of the input.
bool refill(CsvReader& r) {
    if (r.next < r.buffer.size()) return true;
    r.buffer.clear();
    r.next = 0;
    return readMore(r);
}

int peek(CsvReader& r) {
    if (r.next == r.buffer.size() && !refill(r)) return endOfInput;
    return static_cast<unsigned char>(r.buffer[r.next]);
}

void take(CsvReader& r) {
    if (r.buffer[r.next] == '\n') ++r.line;
    ++r.next;
}

using ByteSet = std::array<bool, 256>;

constexpr ByteSet byteSet(std::initializer_list<unsigned char> bytes) {
    ByteSet set{};
    for (unsigned char c : bytes) set[c] = true;
    return set;
}

// Where a bare field's run of data ends when the delimiter is a comma (so
// these bytes are written only in quotes), and where a quoted field's run
// ends.
constexpr ByteSet commaStops = byteSet({',', '"', '\r', '\n'});
constexpr ByteSet quotedStops = byteSet({'"'});

// Takes the bytes up to the next byte in `stops` or the end of the buffer:
// into `field` while it holds fewer than `keep`, the others only counted.
// Line ends are counted as they are passed: only a quoted run holds them.
void takeRun(CsvReader& r, std::string& field, std::size_t keep, const ByteSet& stops, FieldRead& read,
             bool quoted) {
    const char* data = r.buffer.data();
    std::size_t i = r.next;
    std::size_t end = r.buffer.size();
    while (i < end && !stops[static_cast<unsigned char>(data[i])]) ++i;
    std::size_t length = i - r.next;
    std::size_t kept = std::min(length, keep - std::min(keep, field.size()));
    field.append(data + r.next, kept);
    if (kept < length && std::memchr(data + r.next + kept, 0, length - kept) != nullptr)
        read.zeroPassed = true;
    if (quoted) r.line += static_cast<std::size_t>(std::count(data + r.next, data + i, '\n'));
    read.length += length;
    r.next = i;
}

// After a field's last byte: the delimiter, a line end (LF or CRLF) or the
// end of the input. Anything else is broken quoting or a stray CR.
FieldEnd fieldEnd(CsvReader& r, std::string_view& reason, bool quoted) {
    int c = peek(r);
    if (c == static_cast<unsigned char>(r.delimiter)) {
        take(r);
        return FieldEnd::Delimiter;
    }
    if (c == '\n' || c == endOfInput) {
        if (c == '\n') take(r);
        return FieldEnd::Row;
    }
    if (c == '\r') {
        take(r);
        if (peek(r) == '\n') {
            take(r);
            return FieldEnd::Row;
        }
        reason = "a CR that is not part of a line end must be inside quotes";
        return FieldEnd::Broken;
    }
    if (!quoted)
        reason = "a quote inside a field that does not start with one";
    else if (r.delimiter == ',')
        reason = "a closing quote must be followed by a comma or a line end";
    else if (r.delimiter == ';')
        reason = "a closing quote must be followed by a semicolon or a line end";
    else
        reason = "a closing quote must be followed by a tab or a line end";
    return FieldEnd::Broken;
}

} // namespace

char* writeCsvField(char* out, std::string_view value) {
    bool quote = false;
    for (char c : value) quote |= commaStops[static_cast<unsigned char>(c)];
    if (!quote) {
        std::memcpy(out, value.data(), value.size());
        return out + value.size();
    }
    *out++ = '"';
    for (char c : value) {
        if (c == '"') *out++ = '"';
        *out++ = c;
    }
    *out++ = '"';
    return out;
}

namespace {

CsvReader reader(char delimiter) {
    CsvReader r;
    r.delimiter = delimiter;
    r.stops = byteSet({static_cast<unsigned char>(delimiter), '"', '\r', '\n'});
    return r;
}

} // namespace

CsvReader csvFromFd(int fd, char delimiter, Decoder* decoder) {
    CsvReader r = reader(delimiter);
    r.fd = fd;
    r.decoder = decoder;
    return r;
}

CsvReader csvFromText(std::string_view text, char delimiter) {
    CsvReader r = reader(delimiter);
    r.buffer = std::string(text);
    r.ended = true;
    return r;
}

RowBegin beginCsvRow(CsvReader& r) {
    if (!r.started) {
        r.started = true;
        static constexpr std::string_view bom = "\xEF\xBB\xBF";
        while (r.buffer.size() < bom.size() && readMore(r)) {
        }
        if (std::string_view(r.buffer).starts_with(bom)) r.next = bom.size();
    }
    std::size_t start = r.line;
    int first = peek(r);
    if (first == endOfInput) return {RowStart::End, start, {}};
    if (first == '\n' || first == '\r') {
        take(r);
        if (first == '\r') {
            if (peek(r) != '\n')
                return {RowStart::Error, start, "a CR that is not part of a line end must be inside quotes"};
            take(r);
        }
        // The line after a row's line end, ended by the input's last line
        // end: what a spreadsheet writes at the end of a file.
        if (start > 1 && peek(r) == endOfInput) return {RowStart::End, start, {}};
        return {RowStart::Empty, start, "the line is empty"};
    }
    return {RowStart::Row, start, {}};
}

FieldRead readCsvField(CsvReader& r, std::string& field, std::size_t keep) {
    field.clear();
    FieldRead read{FieldEnd::Row, 0, false, {}};
    bool quoted = peek(r) == '"';
    if (quoted) {
        take(r);
        for (;;) {
            int c = peek(r);
            if (c == endOfInput) {
                read.end = FieldEnd::Broken;
                read.reason = "a quoted field is not closed";
                return read;
            }
            if (c == '"') {
                take(r);
                if (peek(r) != '"') break;
                take(r);
                if (field.size() < keep) field += '"';
                ++read.length;
                continue;
            }
            takeRun(r, field, keep, quotedStops, read, true);
        }
    } else {
        for (int c = peek(r); c != endOfInput && !r.stops[static_cast<std::size_t>(c)]; c = peek(r))
            takeRun(r, field, keep, r.stops, read, false);
    }
    read.end = fieldEnd(r, read.reason, quoted);
    return read;
}

RowResult readCsvRow(CsvReader& r, std::vector<std::string>& fields, RowLimits limits) {
    RowBegin begin = beginCsvRow(r);
    if (begin.status == RowStart::End) return {RowStatus::End, begin.line, {}};
    if (begin.status != RowStart::Row) return {RowStatus::Error, begin.line, std::string(begin.reason)};
    std::string passed; // a field past those kept, read and dropped
    std::size_t count = 0;
    for (;;) {
        std::size_t index = count++;
        bool kept = index < limits.fields;
        if (kept && index == fields.size()) fields.emplace_back();
        std::size_t keep = !kept ? 0 : index < limits.sizes.size() ? limits.sizes[index] : SIZE_MAX;
        FieldRead read = readCsvField(r, kept ? fields[index] : passed, keep);
        if (read.end == FieldEnd::Delimiter) continue;
        fields.resize(std::min(count, limits.fields));
        if (read.end == FieldEnd::Broken)
            return {RowStatus::Error, begin.line, std::string(read.reason), count};
        return {RowStatus::Row, begin.line, {}, count};
    }
}
