// The strict CSV reader (line ends, quoting, the byte-order mark, the line
// a row starts on) and the writer of quoted fields.

#include "data/csv.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace {

constexpr std::size_t readSize = 256 * 1024;
constexpr int endOfInput = -1;

// Appends the next bytes of the input to the buffer; false at its end.
bool readMore(CsvReader& r) {
    if (r.ended) return false;
    std::size_t had = r.buffer.size();
    r.buffer.resize(had + readSize);
    for (;;) {
        ssize_t n = read(r.fd, r.buffer.data() + had, readSize);
        if (n > 0) {
            r.buffer.resize(had + static_cast<std::size_t>(n));
            return true;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) r.readError = errno;
        r.buffer.resize(had);
        r.ended = true;
        return false;
    }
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

// Where a bare field's run of data ends (so these bytes are written only in
// quotes), and where a quoted field's run ends.
constexpr ByteSet bareStops = byteSet({',', '"', '\r', '\n'});
constexpr ByteSet quotedStops = byteSet({'"'});

// Appends the bytes up to the next byte in `stops`, the end of the buffer or
// `most` bytes to `field`; returns how many.
std::size_t takeRun(CsvReader& r, std::string& field, const ByteSet& stops, std::size_t most) {
    const char* data = r.buffer.data();
    std::size_t end = r.next + std::min(r.buffer.size() - r.next, most);
    std::size_t i = r.next;
    while (i < end && !stops[static_cast<unsigned char>(data[i])]) ++i;
    std::size_t length = i - r.next;
    field.append(data + r.next, length);
    r.next = i;
    return length;
}

enum class Ending { Comma, Row, Broken };

// After a field's last byte: a comma, a line end (LF or CRLF) or the end of
// the input. Anything else is broken quoting or a stray CR.
Ending fieldEnd(CsvReader& r, std::string& reason, bool quoted) {
    int c = peek(r);
    if (c == ',') {
        take(r);
        return Ending::Comma;
    }
    if (c == '\n' || c == endOfInput) {
        if (c == '\n') take(r);
        return Ending::Row;
    }
    if (c == '\r') {
        take(r);
        if (peek(r) == '\n') {
            take(r);
            return Ending::Row;
        }
        reason = "a CR that is not part of a line end must be inside quotes";
        return Ending::Broken;
    }
    reason = quoted ? "a closing quote must be followed by a comma or a line end"
                    : "a quote inside a field that does not start with one";
    return Ending::Broken;
}

} // namespace

char* writeCsvField(char* out, std::string_view value) {
    bool quote = false;
    for (char c : value) quote |= bareStops[static_cast<unsigned char>(c)];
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

CsvReader csvFromFd(int fd) {
    CsvReader r;
    r.fd = fd;
    return r;
}

CsvReader csvFromText(std::string_view text) {
    CsvReader r;
    r.buffer = std::string(text);
    r.ended = true;
    return r;
}

RowResult readCsvRow(CsvReader& r, std::vector<std::string>& fields, RowLimits limits) {
    if (!r.started) {
        r.started = true;
        static constexpr std::string_view bom = "\xEF\xBB\xBF";
        while (r.buffer.size() < bom.size() && readMore(r)) {
        }
        if (std::string_view(r.buffer).starts_with(bom)) r.next = bom.size();
    }
    std::size_t start = r.line;
    int first = peek(r);
    if (first == endOfInput) return {RowStatus::End, start, {}};
    if (first == '\n' || first == '\r') {
        take(r);
        if (first == '\n' || peek(r) == '\n') return {RowStatus::Error, start, "the line is empty"};
        return {RowStatus::Error, start, "a CR that is not part of a line end must be inside quotes"};
    }
    std::size_t count = 0;
    for (;;) {
        std::size_t index = count;
        if (index == limits.fields) {
            fields.resize(count);
            return {RowStatus::TooManyFields, start, {}, index};
        }
        if (count == fields.size()) fields.emplace_back();
        std::string& field = fields[count++];
        field.clear();
        // A field takes at most one byte more than its size, which tells that
        // it passed it.
        std::size_t size = index < limits.sizes.size() ? limits.sizes[index] : SIZE_MAX;
        auto room = [&field, size] { return size == SIZE_MAX ? SIZE_MAX : size + 1 - field.size(); };
        auto tooLong = [&] {
            fields.resize(count);
            return RowResult{RowStatus::FieldTooLong, start, {}, index};
        };
        bool quoted = peek(r) == '"';
        if (quoted) {
            take(r);
            for (;;) {
                if (field.size() > size) return tooLong();
                int c = peek(r);
                if (c == endOfInput) {
                    fields.resize(count);
                    return {RowStatus::Error, start, "a quoted field is not closed"};
                }
                if (c == '"') {
                    take(r);
                    if (peek(r) != '"') break;
                    field += '"';
                    take(r);
                    continue;
                }
                std::size_t length = takeRun(r, field, quotedStops, room());
                r.line += static_cast<std::size_t>(
                    std::count(field.end() - static_cast<std::ptrdiff_t>(length), field.end(), '\n'));
            }
        } else {
            for (int c = peek(r); c != endOfInput && c != ',' && c != '"' && c != '\r' && c != '\n';
                 c = peek(r)) {
                takeRun(r, field, bareStops, room());
                if (field.size() > size) return tooLong();
            }
        }
        std::string reason;
        Ending ending = fieldEnd(r, reason, quoted);
        if (ending == Ending::Comma) continue;
        fields.resize(count);
        if (ending == Ending::Broken) return {RowStatus::Error, start, reason};
        return {RowStatus::Row, start, {}};
    }
}
