// Stored texts: the "?" rule that shows them safely, and the match that
// finds a text in them.

#include "records/text.h"

using namespace text_detail;

namespace text_detail {

StoredCharacter nextStoredCharacter(const unsigned char* data, std::size_t size) {
    unsigned char c = data[0];
    if (isPrintableAscii(c)) return {1, Shown::AsStored};
    if (c == '\t') return {1, Shown::AsTab};
    if (c < 0x80) return {1, Shown::AsQuestionMark}; // C0 controls and DEL
    // A UTF-8 character in its shortest form, no surrogate, at most U+10FFFF:
    // the second byte's range depends on the first.
    std::size_t length = utf8Length(c);
    if (length == 1 || size < length) return {1, Shown::AsQuestionMark, true};
    unsigned char low = 0x80, high = 0xBF;
    if (c == 0xE0)
        low = 0xA0; // shorter forms of U+0000-U+07FF
    else if (c == 0xED)
        high = 0x9F; // surrogates U+D800-U+DFFF
    else if (c == 0xF0)
        low = 0x90; // shorter forms of U+0000-U+FFFF
    else if (c == 0xF4)
        high = 0x8F; // above U+10FFFF
    if (data[1] < low || data[1] > high) return {1, Shown::AsQuestionMark, true};
    for (std::size_t k = 2; k < length; ++k)
        if (!isContinuation(data[k])) return {1, Shown::AsQuestionMark, true};
    std::uint32_t codePoint = c & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) codePoint = codePoint << 6 | (data[k] & 0x3F);
    // 8-bit control codes, and the bidirectional embeddings, overrides and
    // isolates, which would reorder what the terminal shows after them.
    bool control = codePoint <= 0x9F || (codePoint >= 0x202A && codePoint <= 0x202E) ||
                   (codePoint >= 0x2066 && codePoint <= 0x2069);
    return {length, control ? Shown::AsQuestionMark : Shown::AsStored};
}

} // namespace text_detail

bool showsQuestionMark(std::span<const unsigned char> text) {
    std::size_t size = storedText(TextField{text.data(), text.size()}).size();
    for (std::size_t i = 0; i < size;) {
        StoredCharacter next = nextStoredCharacter(text.data() + i, size - i);
        if (next.shown == Shown::AsQuestionMark) return true;
        i += next.length;
    }
    return false;
}

QuestionMarks questionMarksOf(std::string_view text) {
    const auto* data = reinterpret_cast<const unsigned char*>(text.data());
    QuestionMarks found;
    for (std::size_t i = 0; i < text.size();) {
        if (std::size_t run = plainRun(data + i, text.size() - i); run > 0) {
            i += run;
            continue;
        }
        StoredCharacter next = nextStoredCharacter(data + i, text.size() - i);
        if (next.shown == Shown::AsQuestionMark) (next.wrongByte ? found.wrongBytes : found.controls) = true;
        i += next.length;
    }
    return found;
}

std::size_t validCharacterLength(std::span<const unsigned char> text) {
    // Every ASCII byte is a character of its own; a byte above it that the
    // rule reads as one byte alone starts no valid character.
    if (text[0] < 0x80) return 1;
    std::size_t length = nextStoredCharacter(text.data(), text.size()).length;
    return length > 1 ? length : 0;
}

std::string shownText(std::string_view text) {
    const auto* data = reinterpret_cast<const unsigned char*>(text.data());
    std::string shown;
    shown.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        // Printable ASCII shows as itself: a run of it is taken at once.
        if (std::size_t run = plainRun(data + i, text.size() - i); run > 0) {
            shown.append(text.substr(i, run));
            i += run;
            continue;
        }
        StoredCharacter next = nextStoredCharacter(data + i, text.size() - i);
        if (next.shown == Shown::AsQuestionMark)
            shown += '?';
        else
            shown.append(text.substr(i, next.length));
        i += next.length;
    }
    return shown;
}

// ---- the match -----------------------------------------------------------------------

namespace {

unsigned char foldAscii(unsigned char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + 32) : c;
}

void foldInto(char* out, std::string_view text) {
    for (char c : text) *out++ = static_cast<char>(foldAscii(static_cast<unsigned char>(c)));
}

} // namespace

std::string foldedText(std::string_view text) {
    std::string folded(text.size(), '\0');
    foldInto(folded.data(), text);
    return folded;
}

bool holdsFolded(std::string_view text, std::string_view folded) {
    if (folded.size() > text.size()) return false;
    for (std::size_t at = 0; at + folded.size() <= text.size(); ++at) {
        std::size_t i = 0;
        while (i < folded.size() &&
               foldAscii(static_cast<unsigned char>(text[at + i])) == static_cast<unsigned char>(folded[i]))
            ++i;
        if (i == folded.size()) return true;
    }
    return false;
}

bool recordHoldsFolded(std::span<const unsigned char> record, std::span<const RecordField> fields,
                       std::string_view folded) {
    for (const RecordField& field : fields)
        if (field.type == FieldType::Text &&
            holdsFolded(storedText(TextField{record.data() + field.offset, field.width}), folded))
            return true;
    return false;
}

bool recordHoldsText(std::span<const unsigned char> record, std::span<const RecordField> fields,
                     std::string_view text) {
    // A stored text is never longer than its record: a longer text is held
    // by none, and a shorter one is folded on the stack.
    char folded[largestRecord];
    if (text.size() > sizeof folded || text.size() > record.size()) return false;
    foldInto(folded, text);
    return recordHoldsFolded(record, fields, {folded, text.size()});
}
