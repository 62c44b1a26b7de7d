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

// The first of the bytes in [from, end) that is one of `bytes`, or end:
// memchr for each, which the C library does many bytes at a time.
const char* firstOf(const char* from, const char* end, std::string_view bytes) {
    const char* first = end;
    for (char c : bytes)
        if (const void* at = std::memchr(from, c, static_cast<std::size_t>(first - from)))
            first = static_cast<const char*>(at);
    return first;
}

// Takes the bytes up to the next byte that ends the run (in a bare field the
// delimiter, a quote, CR or LF; in a quoted one a quote) or the end of the
// buffer: into `field` while it holds fewer than `keep`, the others only
// counted. The bytes to keep are few and looked at one by one; the rest of a
// long field is passed over in large steps. Line ends are counted as they
// are passed: only a quoted run holds them.
void takeRun(CsvReader& r, std::string& field, std::size_t keep, FieldRead& read, bool quoted) {
    const ByteSet& stops = quoted ? quotedStops : r.stops;
    const char* start = r.buffer.data() + r.next;
    const char* end = r.buffer.data() + r.buffer.size();
    std::size_t room = keep - std::min(keep, field.size());
    const char* keptEnd = start + std::min(room, static_cast<std::size_t>(end - start));
    const char* at = start;
    while (at < keptEnd && !stops[static_cast<unsigned char>(*at)]) ++at;
    field.append(start, static_cast<std::size_t>(at - start));
    if (at == keptEnd && at < end) {
        const char* stop = quoted
                               ? firstOf(at, end, "\"")
                               : firstOf(at, end, std::string_view{r.stopBytes.data(), r.stopBytes.size()});
        if (std::memchr(at, 0, static_cast<std::size_t>(stop - at)) != nullptr) read.zeroPassed = true;
        at = stop;
    }
    if (quoted)
        for (const char* lf = start;
             (lf = static_cast<const char*>(std::memchr(lf, '\n', static_cast<std::size_t>(at - lf)))); ++lf)
            ++r.line;
    read.length += static_cast<std::size_t>(at - start);
    r.next = static_cast<std::size_t>(at - r.buffer.data());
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
    r.stopBytes = {delimiter, '"', '\r', '\n'};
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
            takeRun(r, field, keep, read, true);
        }
    } else {
        for (int c = peek(r); c != endOfInput && !r.stops[static_cast<std::size_t>(c)]; c = peek(r))
            takeRun(r, field, keep, read, false);
    }
    read.end = fieldEnd(r, read.reason, quoted);
    return read;
}

bool takePlainRow(CsvReader& r, std::span<std::string_view> fields) {
    const char* start = r.buffer.data() + r.next;
    const char* end = r.buffer.data() + r.buffer.size();
    const auto* lf =
        static_cast<const char*>(std::memchr(start, '\n', static_cast<std::size_t>(end - start)));
    if (lf == nullptr || fields.empty()) return false; // the row goes on past the bytes read
    const char* stop = lf > start && lf[-1] == '\r' ? lf - 1 : lf;
    std::size_t count = 0;
    const char* field = start;
    for (const char* at = start; at < stop; ++at) {
        char c = *at;
        if (c == r.delimiter) {
            if (count + 1 == fields.size()) return false; // too many fields
            fields[count++] = {field, static_cast<std::size_t>(at - field)};
            field = at + 1;
        } else if (c == '"' || c == '\r') {
            return false;
        }
    }
    if (count + 1 != fields.size()) return false;
    fields[count] = {field, static_cast<std::size_t>(stop - field)};
    r.next = static_cast<std::size_t>(lf + 1 - r.buffer.data());
    ++r.line;
    return true;
}

FieldRead skipCsvFields(CsvReader& r, std::size_t& count) {
    std::string none;
    for (;;) {
        while (r.next < r.buffer.size() && r.buffer[r.next] == r.delimiter) {
            ++r.next;
            ++count;
        }
        if (peek(r) == static_cast<unsigned char>(r.delimiter)) continue; // the run goes on after a refill
        FieldRead read = readCsvField(r, none, 0);
        ++count;
        if (read.end != FieldEnd::Delimiter) return read;
    }
}

RowResult readCsvRow(CsvReader& r, std::vector<std::string>& fields, RowLimits limits) {
    RowBegin begin = beginCsvRow(r);
    if (begin.status == RowStart::End) return {RowStatus::End, begin.line, {}};
    if (begin.status != RowStart::Row) return {RowStatus::Error, begin.line, std::string(begin.reason)};
    std::size_t count = 0;
    FieldRead read{FieldEnd::Delimiter, 0, false, {}};
    while (read.end == FieldEnd::Delimiter && count < limits.fields) {
        std::size_t index = count++;
        if (index == fields.size()) fields.emplace_back();
        std::size_t keep = index < limits.sizes.size() ? limits.sizes[index] : SIZE_MAX;
        read = readCsvField(r, fields[index], keep);
    }
    fields.resize(count);
    if (read.end == FieldEnd::Delimiter) read = skipCsvFields(r, count); // the fields past those kept
    if (read.end == FieldEnd::Broken) return {RowStatus::Error, begin.line, std::string(read.reason), count};
    return {RowStatus::Row, begin.line, {}, count};
}
