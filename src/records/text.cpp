// Stored texts: the "?" rule that shows them safely, and the match that
// finds a text in them.

#include "records/text.h"

#include <algorithm>
#include <optional>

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

// The bytes one character at the start of `data` folds to, written at `out`,
// and how many bytes of `data` it took. Letters that Persian and Arabic
// keyboards write differently fold to the Persian letter, the digits of
// every script to the ASCII digit, and the joiners and marks that do not
// change a word fold to nothing; every other byte is itself. A byte that is
// not part of a character this knows is taken alone, so that a text of
// broken bytes folds byte for byte on both sides of the match.
struct Folded {
    std::size_t taken;
    std::size_t written;
};

Folded foldCharacter(const unsigned char* data, std::size_t size, unsigned char* out) {
    unsigned char c = data[0];
    if (c < 0x80) {
        out[0] = foldAscii(c);
        return {1, 1};
    }
    // U+0600 to U+06FF are two bytes, 0xD8 to 0xDB and a continuation.
    if (c >= 0xD8 && c <= 0xDB && size >= 2 && isContinuation(data[1])) {
        std::uint32_t cp = (c & 0x1Fu) << 6 | (data[1] & 0x3Fu);
        auto two = [out](std::uint32_t to) {
            out[0] = static_cast<unsigned char>(0xC0 | to >> 6);
            out[1] = static_cast<unsigned char>(0x80 | (to & 0x3F));
            return Folded{2, 2};
        };
        if (cp == 0x064A || cp == 0x0649) return two(0x06CC); // Arabic yeh, alef maksura: Persian yeh
        if (cp == 0x0643) return two(0x06A9);                 // Arabic kaf: keheh
        if (cp == 0x0629 || cp == 0x06C0) return two(0x0647); // teh marbuta, heh with yeh above: heh
        if (cp >= 0x06F0 && cp <= 0x06F9) {                   // Persian digits
            out[0] = static_cast<unsigned char>('0' + (cp - 0x06F0));
            return {2, 1};
        }
        if (cp >= 0x0660 && cp <= 0x0669) { // Arabic-Indic digits
            out[0] = static_cast<unsigned char>('0' + (cp - 0x0660));
            return {2, 1};
        }
        // Tatweel, the vowel marks and shadda, hamza above, superscript alef.
        if (cp == 0x0640 || (cp >= 0x064B && cp <= 0x0652) || cp == 0x0654 || cp == 0x0670) return {2, 0};
        out[0] = data[0];
        out[1] = data[1];
        return {2, 2};
    }
    // The zero-width non-joiner, U+200C. A space is not one: the two stay
    // apart.
    if (c == 0xE2 && size >= 3 && data[1] == 0x80 && data[2] == 0x8C) return {3, 0};
    out[0] = c;
    return {1, 1};
}

// Folds `text` into `out`, which has room for `room` bytes; the folded
// size, or nothing when it would not fit. A fold is never longer than its
// text.
std::optional<std::size_t> foldInto(unsigned char* out, std::size_t room, std::string_view text) {
    const auto* data = reinterpret_cast<const unsigned char*>(text.data());
    std::size_t written = 0;
    unsigned char character[2];
    for (std::size_t i = 0; i < text.size();) {
        Folded f = foldCharacter(data + i, text.size() - i, character);
        if (written + f.written > room) return std::nullopt;
        std::memcpy(out + written, character, f.written);
        written += f.written;
        i += f.taken;
    }
    return written;
}

bool isAscii(std::string_view text) {
    for (char c : text)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

// Whether `text`, ASCII letters folded as they are compared, holds `folded`.
bool holdsAsAscii(std::string_view text, std::string_view folded) {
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

} // namespace

std::string foldedText(std::string_view text) {
    std::string folded(text.size(), '\0');
    std::size_t size = *foldInto(reinterpret_cast<unsigned char*>(folded.data()), folded.size(), text);
    folded.resize(size);
    return folded;
}

bool holdsFolded(std::string_view text, std::string_view folded) {
    if (folded.empty()) return true;
    // A text of ASCII alone folds byte for byte: it is compared as it is.
    if (isAscii(text)) return holdsAsAscii(text, folded);
    // Any other is folded on the stack first: a stored text is never longer
    // than its record.
    unsigned char buffer[largestRecord];
    if (text.size() > sizeof buffer) return foldedText(text).find(folded) != std::string::npos;
    std::size_t size = *foldInto(buffer, sizeof buffer, text);
    return std::string_view(reinterpret_cast<const char*>(buffer), size).find(folded) !=
           std::string_view::npos;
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
    // A stored text is never longer than its record: a text whose fold is
    // longer is held by none, and a shorter one is folded on the stack.
    unsigned char folded[largestRecord];
    std::optional<std::size_t> size = foldInto(folded, std::min(sizeof folded, record.size()), text);
    if (!size) return false;
    return recordHoldsFolded(record, fields, {reinterpret_cast<const char*>(folded), *size});
}
