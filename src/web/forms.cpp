// Form bodies and query strings, whole numbers in three scripts of digits,
// and the checks of a record's fields.

#include "web/forms.h"

#include "web/numbers.h"

#include "records/text.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace {

// Gives 0 to 15 for a hex digit in either case, and -1 for other characters, which decode tests
// for before it uses the value.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Percent-decodes; a "%" not followed by two hex digits stays as it is.
std::string decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // One pass over the input, so decoded bytes are not looked at again: "%2B" gives "+", not a
    // blank. The result may hold any byte, zero or broken UTF-8 included; textProblem checks texts
    // later.
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 &&
                   hexValue(text[i + 2]) >= 0) {
            out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
            // Skips the two hex digits; the loop's own step passes the "%".
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

// A digit of one of the three scripts: its value and its script (0 ASCII,
// 1 Persian, 2 Arabic-Indic), and the bytes it takes.
struct Digit {
    // A value of -1 means there is no digit here; callers test this before they use script or
    // length.
    int value = -1;
    int script = -1;
    std::size_t length = 0;
};

Digit digitAt(std::string_view text, std::size_t at) {
    // Reads without a bounds check, so each use below must follow a test of the size. The cast
    // keeps bytes from 0x80 up from comparing as negative.
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[at + k]); };
    if (at >= text.size()) return {};
    if (byte(0) >= '0' && byte(0) <= '9') return {byte(0) - '0', 0, 1};
    if (at + 1 < text.size()) {
        if (byte(0) == 0xDB && byte(1) >= 0xB0 && byte(1) <= 0xB9)
            return {byte(1) - 0xB0, 1, 2}; // U+06F0-U+06F9
        if (byte(0) == 0xD9 && byte(1) >= 0xA0 && byte(1) <= 0xA9)
            return {byte(1) - 0xA0, 2, 2}; // U+0660-U+0669
    }
    return {};
}

// A group separator: its kind (0 ",", 1 U+066C, 2 U+2009) and its bytes.
struct Separator {
    int kind = -1;
    std::size_t length = 0;
};

Separator separatorAt(std::string_view text, std::size_t at) {
    // substr throws when `at` is past the end; parseWholeNumber calls this with `at` inside the
    // text.
    std::string_view rest = text.substr(at);
    if (rest.starts_with(",")) return {0, 1};
    if (rest.starts_with("\xD9\xAC")) return {1, 2};
    if (rest.starts_with("\xE2\x80\x89")) return {2, 3};
    return {};
}

// Ties a record field's name, which is also its name in a form, to its entry in the table of
// texts. fieldWords searches it.
struct FieldInfo {
    std::string_view name;
    Text words;
};

// The words of each field.
constexpr std::array<FieldInfo, 8> fieldInfo{{
    {"code", Text::FieldCode},
    {"name", Text::FieldName},
    {"family", Text::FieldFamily},
    {"semat", Text::FieldSemat},
    {"hoghughPaie", Text::FieldHoghughPaie},
    {"ezafehKari", Text::FieldEzafehKari},
    {"padash", Text::FieldPadash},
    {"mablaghVam", Text::FieldMablaghVam},
}};

} // namespace

// Splits at "&" and "=" before decoding, so that an encoded "%26" or "%3D" stays part of its name
// or value.
FormFields parseForm(std::string_view encoded) {
    FormFields fields;
    while (!encoded.empty()) {
        std::size_t amp = encoded.find('&');
        std::string_view pair = encoded.substr(0, amp);
        encoded = amp == std::string_view::npos ? std::string_view{} : encoded.substr(amp + 1);
        // Empty pairs, as in "a=1&&b=2", are dropped; a pair such as "=x" is kept with an empty
        // name.
        if (pair.empty()) continue;
        // The first "=" divides the pair: "a=b=c" is the name "a" with the value "b=c".
        std::size_t eq = pair.find('=');
        if (eq == std::string_view::npos)
            fields.emplace_back(decode(pair), "");
        else
            fields.emplace_back(decode(pair.substr(0, eq)), decode(pair.substr(eq + 1)));
    }
    return fields;
}

std::optional<std::string> formValue(const FormFields& fields, std::string_view name) {
    for (const auto& [key, value] : fields)
        if (key == name) return value;
    return std::nullopt;
}

std::size_t formCount(const FormFields& fields, std::string_view name) {
    return static_cast<std::size_t>(
        std::count_if(fields.begin(), fields.end(), [&](const auto& field) { return field.first == name; }));
}

std::string urlEncode(std::string_view value) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    // The unsigned type matters: with a signed char, a byte from 0x80 up would give a negative
    // index into hex. A blank becomes "%20", which decode reads back as it does "+".
    for (unsigned char c : value) {
        bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                     c == '_' || c == '.' || c == '~';
        if (plain) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// Scans digits and separators from left to right, and sets `value` only when the answer is None.
// "1,234" gives 1234; "1234,567" and "12,34" are NotAWholeNumber.
NumberProblem parseWholeNumber(std::string_view text, std::int32_t& value) {
    std::size_t at = 0;
    bool negative = !text.empty() && text[0] == '-';
    if (negative) at = 1;
    int script = -1, separator = -1;
    std::size_t inGroup = 0; // digits since the start or the last separator
    bool grouped = false;    // a separator has been seen
    std::int64_t magnitude = 0;
    bool tooLarge = false;
    std::size_t digits = 0;
    while (at < text.size()) {
        Digit d = digitAt(text, at);
        if (d.value >= 0) {
            // The first digit fixes the script for the rest of the number.
            if (script >= 0 && d.script != script) return NumberProblem::NotAWholeNumber;
            script = d.script;
            ++digits;
            ++inGroup;
            if (grouped && inGroup > 3) return NumberProblem::NotAWholeNumber;
            // Past 2^31 the value is out of range whatever follows; stop growing.
            if (magnitude <= (std::int64_t{1} << 31)) magnitude = magnitude * 10 + d.value;
            // 2^31 itself is not yet too large, since "-2147483648" is valid; the check after the
            // loop refuses it without the minus. The scan goes on after an overflow, so that a
            // long text with a bad character is still NotAWholeNumber.
            tooLarge |= magnitude > (std::int64_t{1} << 31);
            at += d.length;
            continue;
        }
        Separator s = separatorAt(text, at);
        if (s.kind < 0) return NumberProblem::NotAWholeNumber;
        if (separator >= 0 && s.kind != separator) return NumberProblem::NotAWholeNumber;
        // 1-3 digits before the first separator, exactly 3 between two.
        if (inGroup == 0 || inGroup > 3 || (grouped && inGroup != 3)) return NumberProblem::NotAWholeNumber;
        separator = s.kind;
        grouped = true;
        inGroup = 0;
        at += s.length;
    }
    // Refuses an empty text or a lone "-", and a last group that is short, as in "1,23" or "1,".
    if (digits == 0 || (grouped && inGroup != 3)) return NumberProblem::NotAWholeNumber;
    std::int64_t signedValue = negative ? -magnitude : magnitude;
    if (tooLarge || signedValue < INT32_MIN || signedValue > INT32_MAX) return NumberProblem::OutOfRange;
    value = static_cast<std::int32_t>(signedValue);
    return NumberProblem::None;
}

std::string textProblem(std::string_view text, std::size_t width, Language lang) {
    QuestionMarks marks = questionMarksOf(text);
    if (marks.wrongBytes) return std::string(words(Text::NotUtf8, lang));
    // The equal case is too long as well, because the zero byte needs room: a width of 20 takes 19
    // bytes of text, which may be fewer letters.
    if (text.size() >= width) return tooLongText(text, width, lang);
    if (marks.controls) return std::string(words(Text::ControlCharacter, lang));
    return {};
}

std::string_view fieldWords(const RecordField& field, Language lang) {
    for (const FieldInfo& f : fieldInfo)
        if (f.name == field.name) return words(f.words, lang);
    // A field missing from the table is shown under its own name.
    return field.name;
}

std::string_view kindWords(RecordKind kind, Language lang) {
    switch (kind) {
    case RecordKind::Persenel: return words(Text::KindPersenel, lang);
    case RecordKind::Hoghughi: return words(Text::KindHoghughi, lang);
    case RecordKind::Vamp: return words(Text::KindVamp, lang);
    }
    return "";
}

std::string_view kindName(RecordKind kind) {
    switch (kind) {
    case RecordKind::Persenel: return "persenel";
    case RecordKind::Hoghughi: return "hoghughi";
    case RecordKind::Vamp: return "vamp";
    }
    return "";
}

std::optional<RecordKind> kindFromName(std::string_view name) {
    // Compares with kindName, so the two stay in step, but a new kind must be added to this list
    // too. The match is exact, case included.
    for (RecordKind kind : {RecordKind::Persenel, RecordKind::Hoghughi, RecordKind::Vamp})
        if (kindName(kind) == name) return kind;
    return std::nullopt;
}

// Works in two passes: the first checks the fields and collects what to store, the second writes.
// One bad field therefore leaves `record` untouched. `record` must reach to the end of the last
// field.
RecordAnswers readRecordForm(RecordKind kind, const FormFields& form, std::span<unsigned char> record,
                             const std::vector<std::string>* shown, Language lang) {
    RecordAnswers answers;
    std::span<const RecordField> fields = recordFields(kind);
    std::vector<std::pair<std::size_t, std::int32_t>> numbers;
    std::vector<std::size_t> texts;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        const RecordField& field = fields[i];
        // A missing number field thus fails as NotAWholeNumber, while a missing text is checked as
        // an empty one.
        FieldAnswer answer{formValue(form, field.name).value_or(""), {}};
        if (field.type == FieldType::Number) {
            std::int32_t value = 0;
            switch (parseWholeNumber(answer.sent, value)) {
            case NumberProblem::None: numbers.emplace_back(i, value); break;
            case NumberProblem::NotAWholeNumber: answer.problem = words(Text::NotAWholeNumber, lang); break;
            case NumberProblem::OutOfRange: answer.problem = words(Text::OutOfRange, lang); break;
            }
        } else if (!shown || i >= shown->size() || answer.sent != (*shown)[i]) {
            answer.problem = textProblem(answer.sent, field.width, lang);
            if (answer.problem.empty()) texts.push_back(i);
        }
        // No early exit, so that the answers hold a message for each bad field at once.
        answers.good &= answer.problem.empty();
        answers.fields.push_back(std::move(answer));
    }
    if (!answers.good) return answers;
    // Copied bytewise, in the machine's own byte order, as the offset need not be aligned for an
    // int32.
    for (auto [i, value] : numbers) std::memcpy(record.data() + fields[i].offset, &value, sizeof value);
    for (std::size_t i : texts) {
        const std::string& text = answers.fields[i].sent;
        std::memcpy(record.data() + fields[i].offset, text.data(), text.size());
        // Stays inside the field, since textProblem let through texts shorter than the width: 19
        // bytes in a width of 20 put the zero in the last byte.
        record[fields[i].offset + text.size()] = 0;
    }
    return answers;
}
