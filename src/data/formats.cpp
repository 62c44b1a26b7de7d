// JSON Lines and SQL along the kind's column table, with every text made
// valid UTF-8 by the record store's reading of a stored text.

#include "data/formats.h"

#include "data/messages.h"
#include "data/rows.h"
#include "records/text.h"

#include <cstdint>
#include <cstring>

namespace {

constexpr char replacement[] = "\xEF\xBF\xBD"; // U+FFFD
constexpr char hexDigits[] = "0123456789abcdef";

char* put(char* out, std::string_view bytes) {
    std::memcpy(out, bytes.data(), bytes.size());
    return out + bytes.size();
}

// Copies one valid character, or writes U+FFFD for a byte that starts none;
// returns how many bytes of the text it took.
std::size_t putCharacter(char*& out, const unsigned char* text, std::size_t size, bool& replaced) {
    std::size_t length = validCharacterLength({text, size});
    if (length == 0) {
        out = put(out, {replacement, 3});
        replaced = true;
        return 1;
    }
    out = put(out, {reinterpret_cast<const char*>(text), length});
    return length;
}

// Whether some byte of the text is one of two ASCII bytes or outside
// printable ASCII and DEL: the text then needs a look byte by byte. Most
// stored texts are plain, and are copied whole. Eight bytes are tested at a
// time: a byte of 0x80 or more has its high bit; for the others, ORing in the
// high bit and taking 0x20 away leaves it clear just for those below 0x20;
// and x ^ c has a zero byte where x has c.
bool needsCare(std::string_view text, char first, char second) {
    constexpr std::uint64_t ones = 0x0101010101010101u;
    constexpr std::uint64_t highs = 0x8080808080808080u;
    auto hasZeroByte = [](std::uint64_t x) { return (x - ones) & ~x & highs; };
    const std::uint64_t firsts = ones * static_cast<unsigned char>(first);
    const std::uint64_t seconds = ones * static_cast<unsigned char>(second);
    std::uint64_t found = 0;
    std::size_t at = 0;
    for (; at + 8 <= text.size(); at += 8) {
        std::uint64_t x;
        std::memcpy(&x, text.data() + at, sizeof x);
        found |= (x & highs) | (~((x | highs) - ones * 0x20) & highs) | hasZeroByte(x ^ firsts) |
                 hasZeroByte(x ^ seconds);
    }
    if (found != 0) return true;
    for (; at < text.size(); ++at) {
        auto u = static_cast<unsigned char>(text[at]);
        if (u < 0x20 || u >= 0x80 || text[at] == first || text[at] == second) return true;
    }
    return false;
}

} // namespace

char* writeJsonText(char* out, std::string_view text, bool& replaced) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    *out++ = '"';
    if (!needsCare(text, '"', '\\')) {
        out = put(out, text);
        *out++ = '"';
        return out;
    }
    for (std::size_t i = 0; i < text.size();) {
        unsigned char c = bytes[i];
        if (c == '"' || c == '\\') {
            *out++ = '\\';
            *out++ = static_cast<char>(c);
            ++i;
        } else if (c < 0x20) {
            out = put(out, "\\u00");
            *out++ = hexDigits[c >> 4];
            *out++ = hexDigits[c & 0xF];
            ++i;
        } else if (c < 0x80) {
            *out++ = static_cast<char>(c);
            ++i;
        } else {
            i += putCharacter(out, bytes + i, text.size() - i, replaced);
        }
    }
    *out++ = '"';
    return out;
}

char* writeSqlText(char* out, std::string_view text, bool& replaced) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    *out++ = '\'';
    if (!needsCare(text, '\'', '\'')) {
        out = put(out, text);
        *out++ = '\'';
        return out;
    }
    for (std::size_t i = 0; i < text.size();) {
        unsigned char c = bytes[i];
        if (c < 0x80) {
            if (c == '\'') *out++ = '\'';
            *out++ = static_cast<char>(c);
            ++i;
            // The sqlite3 shell drops a CR that ends a line, inside a string
            // too: the string ends after it, and the LF starts the next.
            if (c == '\r' && i < text.size() && bytes[i] == '\n') out = put(out, "' || '");
        } else {
            i += putCharacter(out, bytes + i, text.size() - i, replaced);
        }
    }
    *out++ = '\'';
    return out;
}

char* writeJsonMembers(char* out, const KindColumns& kind, const unsigned char* record,
                       ReplacedFields& replaced) {
    for (std::size_t i = 0; i < kind.columns.size(); ++i) {
        const Column& column = kind.columns[i];
        if (i > 0) *out++ = ',';
        *out++ = '"';
        out = put(out, column.name);
        out = put(out, "\":");
        const unsigned char* area = record + column.offset;
        if (column.type == ColumnType::Number) {
            out = writeNumberField(out, area);
        } else {
            bool bad = false;
            out = writeJsonText(out, storedText(TextField{area, column.width}), bad);
            if (bad) replaced |= ReplacedFields{1} << i;
        }
    }
    return out;
}

char* writeJsonRecord(char* out, const KindColumns& kind, const unsigned char* record,
                      ReplacedFields& replaced) {
    *out++ = '{';
    out = writeJsonMembers(out, kind, record, replaced);
    return put(out, "}\n");
}

std::string jsonRecordObject(RecordKind kind, std::span<const unsigned char> record) {
    const KindColumns* columns = nullptr;
    for (const KindColumns& k : allKinds())
        if (k.kind == kind) columns = &k;
    char row[maxFormattedRowSize];
    ReplacedFields replaced = 0;
    char* end = writeJsonMembers(row + 1, *columns, record.data(), replaced);
    row[0] = '{';
    *end++ = '}';
    return {row, end};
}

char* writeSqlRow(char* out, const KindColumns& kind, const unsigned char* record, ReplacedFields& replaced) {
    *out++ = '(';
    for (std::size_t i = 0; i < kind.columns.size(); ++i) {
        const Column& column = kind.columns[i];
        if (i > 0) *out++ = ',';
        const unsigned char* area = record + column.offset;
        if (column.type == ColumnType::Number) {
            out = writeNumberField(out, area);
        } else {
            bool bad = false;
            out = writeSqlText(out, storedText(TextField{area, column.width}), bad);
            if (bad) replaced |= ReplacedFields{1} << i;
        }
    }
    *out++ = ')';
    return out;
}

bool validTableName(std::string_view name) {
    if (name.empty() || name.size() > 63) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        char c = name[i];
        bool fits = c == '_' || (c >= 'a' && c <= 'z') || (i > 0 && c >= '0' && c <= '9');
        if (!fits) return false;
    }
    return true;
}

std::string sqlScriptStart(const KindColumns& kind, std::string_view table) {
    std::string start = "BEGIN;\nCREATE TABLE IF NOT EXISTS \"" + std::string(table) + "\" (";
    for (std::size_t i = 0; i < kind.columns.size(); ++i) {
        const Column& column = kind.columns[i];
        if (i > 0) start += ", ";
        start += column.name;
        start += column.type == ColumnType::Number ? " integer NOT NULL" : " text NOT NULL";
    }
    start += ");\n";
    return start;
}

std::string sqlInsertStart(std::string_view table) {
    return "INSERT INTO \"" + std::string(table) + "\" VALUES ";
}

void warnReplacedFields(std::string_view command, const char* path, std::size_t record,
                        const KindColumns& kind, ReplacedFields fields) {
    for (std::size_t i = 0; i < kind.columns.size(); ++i) {
        if ((fields >> i & 1) == 0) continue;
        writeMessage({.command = command,
                      .path = path,
                      .what = "record " + std::to_string(record) + ": field " +
                              std::string(kind.columns[i].name) +
                              " is not valid UTF-8; written with U+FFFD"});
    }
}
