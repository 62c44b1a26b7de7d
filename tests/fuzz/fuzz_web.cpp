// Fuzzes what personnel-web reads from a request itself: a form body is
// decoded, encoded again and decoded to the same fields; a number is read as
// a rule worked out on its characters alone says; a record form never writes
// outside the record, writes nothing when a field is bad, and takes no text
// that is not UTF-8.

#include "web/forms.h"

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

void fail(const char* what) {
    std::fprintf(stderr, "fuzz_web: %s\n", what);
    std::abort();
}

// The characters of a number text: a digit (0-9) with its script, a
// separator (10 + its kind), or anything else (-1), each with its bytes.
struct Piece {
    int kind;
    int script;
    std::size_t length;
};

std::vector<Piece> pieces(std::string_view t) {
    std::vector<Piece> out;
    for (std::size_t i = 0; i < t.size();) {
        auto b = [&](std::size_t k) { return i + k < t.size() ? static_cast<unsigned char>(t[i + k]) : 0; };
        if (b(0) >= '0' && b(0) <= '9')
            out.push_back({b(0) - '0', 0, 1});
        else if (b(0) == 0xDB && b(1) >= 0xB0 && b(1) <= 0xB9)
            out.push_back({b(1) - 0xB0, 1, 2});
        else if (b(0) == 0xD9 && b(1) >= 0xA0 && b(1) <= 0xA9)
            out.push_back({b(1) - 0xA0, 2, 2});
        else if (b(0) == ',')
            out.push_back({10, -1, 1});
        else if (b(0) == 0xD9 && b(1) == 0xAC)
            out.push_back({11, -1, 2});
        else if (b(0) == 0xE2 && b(1) == 0x80 && b(2) == 0x89)
            out.push_back({12, -1, 3});
        else
            out.push_back({-1, -1, 1});
        i += out.back().length;
    }
    return out;
}

// The rule on the pieces: the number's ASCII digits, or why not.
NumberProblem reference(std::string_view text, std::string& digits) {
    bool negative = !text.empty() && text[0] == '-';
    std::vector<Piece> ps = pieces(negative ? text.substr(1) : text);
    if (ps.empty()) return NumberProblem::NotAWholeNumber;
    int script = -2, separator = -2;
    std::vector<std::size_t> groups{0};
    for (const Piece& p : ps) {
        if (p.kind < 0) return NumberProblem::NotAWholeNumber;
        if (p.kind < 10) {
            if (script != -2 && p.script != script) return NumberProblem::NotAWholeNumber;
            script = p.script;
            digits += static_cast<char>('0' + p.kind);
            ++groups.back();
        } else {
            if (separator != -2 && p.kind != separator) return NumberProblem::NotAWholeNumber;
            separator = p.kind;
            groups.push_back(0);
        }
    }
    if (groups.size() > 1) {
        if (groups[0] < 1 || groups[0] > 3) return NumberProblem::NotAWholeNumber;
        for (std::size_t i = 1; i < groups.size(); ++i)
            if (groups[i] != 3) return NumberProblem::NotAWholeNumber;
    }
    if (digits.empty()) return NumberProblem::NotAWholeNumber;
    std::size_t first = digits.find_first_not_of('0');
    std::string significant = first == std::string::npos ? "0" : digits.substr(first);
    if (significant.size() > 10) return NumberProblem::OutOfRange;
    std::int64_t v = std::stoll(significant);
    if (negative) v = -v;
    if (v < INT32_MIN || v > INT32_MAX) return NumberProblem::OutOfRange;
    digits = std::to_string(v);
    return NumberProblem::None;
}

// Whether a text is UTF-8 by the definition worked out on code points: each
// character in its shortest form, no surrogate, nothing past U+10FFFF.
bool isUtf8(std::string_view t) {
    for (std::size_t i = 0; i < t.size();) {
        auto b = [&](std::size_t k) { return static_cast<unsigned char>(t[i + k]); };
        std::size_t length = b(0) < 0x80       ? 1
                             : b(0) >> 5 == 6  ? 2
                             : b(0) >> 4 == 14 ? 3
                             : b(0) >> 3 == 30 ? 4
                                               : 0;
        if (length == 0 || i + length > t.size()) return false;
        std::uint32_t c = length == 1 ? b(0) : b(0) & (0x7F >> length);
        for (std::size_t k = 1; k < length; ++k) {
            if (b(k) >> 6 != 2) return false;
            c = c << 6 | (b(k) & 0x3F);
        }
        constexpr std::uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
        if (c < smallest[length] || (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) return false;
        i += length;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);

    // A body decoded, encoded again and decoded gives the same fields.
    FormFields fields = parseForm(input);
    std::string again;
    // A pair with an empty name and value is left out, as parseForm leaves
    // out an empty pair between two "&".
    for (const auto& [name, value] : fields)
        if (!name.empty() || !value.empty())
            again += (again.empty() ? "" : "&") + urlEncode(name) + "=" + urlEncode(value);
    FormFields back = parseForm(again);
    for (std::size_t i = 0, j = 0; i < fields.size(); ++i) {
        if (fields[i].first.empty() && fields[i].second.empty()) continue;
        if (j >= back.size() || back[j] != fields[i]) fail("a form body does not come back the same");
        ++j;
    }

    // A number as the rule on its characters says.
    std::int32_t value = 12345;
    NumberProblem got = parseWholeNumber(input, value);
    std::string digits;
    NumberProblem want = reference(input, digits);
    if (got != want) fail("a number read against the rule");
    if (got == NumberProblem::None && std::to_string(value) != digits) fail("a number read to another value");
    if (got != NumberProblem::None && value != 12345) fail("a refused number set a value");

    // A record form from the decoded fields, on a record between guards.
    if (!fields.empty()) {
        auto kind = static_cast<RecordKind>(data[0] % 3);
        FormFields form;
        std::span<const RecordField> kindFields = recordFields(kind);
        for (std::size_t i = 0; i < fields.size(); ++i)
            form.emplace_back(std::string(kindFields[i % kindFields.size()].name), fields[i].second);
        unsigned char space[largestRecord + 32];
        std::memset(space, 0xA5, sizeof space);
        std::span<unsigned char> record{space + 16, kindStore(kind).recordSize};
        std::vector<unsigned char> before(record.begin(), record.end());
        RecordAnswers answers = readRecordForm(kind, form, record);
        for (std::size_t i = 0; i < 16; ++i)
            if (space[i] != 0xA5 || space[16 + record.size() + i] != 0xA5)
                fail("a form wrote outside its record");
        if (!answers.good && !std::equal(before.begin(), before.end(), record.begin()))
            fail("a bad form changed the record");
        for (const RecordField& field : kindFields) {
            std::optional<std::string> text = formValue(form, field.name);
            if (field.type == FieldType::Text && text && !isUtf8(*text) && answers.good)
                fail("a text that is not UTF-8 was taken");
        }
    }
    return 0;
}
