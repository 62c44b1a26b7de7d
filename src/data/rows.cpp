// A record to its CSV fields and back, along the kind's column table:
// numbers in plain decimal, texts up to their zero byte.

#include "data/rows.h"

#include "data/csv.h"
#include "records/text.h"

#include <charconv>
#include <cstring>
#include <system_error>

char* writeNumberField(char* out, const unsigned char* area) {
    std::int32_t value;
    std::memcpy(&value, area, sizeof value);
    return std::to_chars(out, out + 11, value).ptr;
}

char* writeRecordRow(char* out, const KindColumns& kind, const unsigned char* record) {
    for (const Column& column : kind.columns) {
        const unsigned char* area = record + column.offset;
        if (column.type == ColumnType::Number) {
            out = writeNumberField(out, area);
        } else {
            out = writeCsvField(out, storedText(TextField{area, column.width}));
        }
        *out++ = ',';
    }
    out[-1] = '\r'; // in place of the last comma
    *out++ = '\n';
    return out;
}

void appendHeaderRow(std::string& out, const KindColumns& kind) {
    out += headerOf(kind);
    out += "\r\n";
}

std::size_t fieldSize(const Column& column) {
    return column.type == ColumnType::Number ? numberFieldSize : column.width - 1;
}

std::vector<std::size_t> rowFieldSizes(const KindColumns& kind) {
    std::vector<std::size_t> sizes;
    for (const Column& column : kind.columns) sizes.push_back(fieldSize(column));
    return sizes;
}

std::string fieldTooLong(const Column& column) {
    if (column.type == ColumnType::Number) return "not a decimal number";
    return "longer than " + std::to_string(column.width - 1) + " bytes";
}

std::optional<std::string> parseNumber(std::string_view text, std::int32_t& value) {
    if (text.empty()) return "a number is required";
    // One sign at most: from_chars takes a minus of its own but no plus, so a
    // plus is passed over here, and a minus behind it is a second sign.
    std::string_view number = text[0] == '+' ? text.substr(1) : text;
    if (number.size() < text.size() && number.starts_with('-')) return "not a decimal number";
    const char* end = number.data() + number.size();
    std::int32_t parsed = 0;
    auto [stop, error] = std::from_chars(number.data(), end, parsed);
    // from_chars stops at the first byte that is not a digit, also after
    // digits past the range: the whole field must be digits before its size
    // counts.
    if (stop != end || error == std::errc::invalid_argument) return "not a decimal number";
    if (error == std::errc::result_out_of_range) return "outside the signed 32-bit range";
    value = parsed;
    return std::nullopt;
}

std::optional<std::string> storeField(const Column& column, const ReadField& field, bool checkText,
                                      unsigned char* record) {
    static_assert(keptFieldSize > numberFieldSize && keptFieldSize >= 3 * 41 + 3);
    if (column.type == ColumnType::Number) {
        if (field.length > fieldSize(column)) return fieldTooLong(column);
        std::int32_t value = 0;
        if (auto reason = parseNumber(field.kept, value)) return reason;
        std::memcpy(record + column.offset, &value, sizeof value);
        return std::nullopt;
    }
    if (field.zeroPassed || field.kept.find('\0') != std::string_view::npos) return "holds a zero byte";
    // The text and its zero byte must fit the area.
    if (field.length > fieldSize(column)) return fieldTooLong(column);
    if (checkText) {
        QuestionMarks marks = questionMarksOf(field.kept);
        if (marks.wrongBytes) return "not valid UTF-8 text";
        if (marks.controls) return "holds a control character";
    }
    std::memcpy(record + column.offset, field.kept.data(), field.kept.size());
    return std::nullopt;
}

std::optional<FieldError> buildRecord(const KindColumns& kind, const std::vector<std::string>& fields,
                                      unsigned char* record, bool checkText) {
    for (std::size_t i = 0; i < kind.columns.size(); ++i) {
        const Column& column = kind.columns[i];
        if (auto reason = storeField(column, ReadField{fields[i]}, checkText, record))
            return FieldError{column.name, *reason};
    }
    return std::nullopt;
}
