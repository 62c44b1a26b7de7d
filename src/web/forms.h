// What the server reads from a request itself: form bodies and query strings
// (application/x-www-form-urlencoded), whole numbers written in ASCII,
// Persian or Arabic-Indic digits, and the checks of a record's fields before
// anything is written.
#pragma once

#include "records/records.h"
#include "web/texts.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The name and value pairs of a form body or a query string, in order,
// percent-decoded ("+" is a blank). A name without "=" has an empty value.
using FormFields = std::vector<std::pair<std::string, std::string>>;
FormFields parseForm(std::string_view encoded);
// The first value of a name; nullopt when it is not there.
std::optional<std::string> formValue(const FormFields& fields, std::string_view name);
// How many times a name is there.
std::size_t formCount(const FormFields& fields, std::string_view name);
// Percent-encodes a value for a URL's query.
std::string urlEncode(std::string_view value);

// A whole number: an optional "-", then digits all of one script (ASCII,
// U+06F0-U+06F9 or U+0660-U+0669), plain or as 1-3 digits followed by
// groups of exactly 3 separated by one kind of ",", U+066C or U+2009.
enum class NumberProblem : std::uint8_t { None, NotAWholeNumber, OutOfRange };
NumberProblem parseWholeNumber(std::string_view text, std::int32_t& value);

// Why a text cannot be stored in a field of this width, the first of: bytes
// that are not UTF-8 (an overlong form, a surrogate, a code point past
// U+10FFFF, a byte outside a character: what personnel shows as "?" for
// being no character), too long (its bytes and its zero byte must fit; told
// in letters, numbers.h's tooLongText), or
// holding a character that personnel shows as "?" (C0 other than TAB, DEL,
// U+0080-U+009F, U+202A-U+202E, U+2066-U+2069). Empty when it can.
std::string textProblem(std::string_view text, std::size_t width, Language lang = Language::English);

// The words a field is shown and asked with: in English the screen word,
// and its meaning beside it ("semat (job title)").
std::string_view fieldWords(const RecordField& field, Language lang = Language::English);
// The words of a kind ("moshakhasat persenel") and its name in URLs.
std::string_view kindWords(RecordKind kind, Language lang = Language::English);
std::string_view kindName(RecordKind kind);
std::optional<RecordKind> kindFromName(std::string_view name);

// One field of a form as it came, and the message for it (empty when good).
struct FieldAnswer {
    std::string sent;
    std::string problem;
};

// Checks every field of a record form (named by the fields' names) and, when
// all are good, puts them into `record`: numbers as read, texts followed by a
// zero byte with the bytes behind it left as the record has them. A text
// sent exactly as `shown` (what the form showed for it) is left as stored.
// A field that is not there is read as empty, and of one sent twice the
// first counts: the pages refuse such a form before it comes here.
// Returns the answers in file order, their messages in `lang`; `good`
// tells whether all were good.
struct RecordAnswers {
    std::vector<FieldAnswer> fields;
    bool good = true;
};
RecordAnswers readRecordForm(RecordKind kind, const FormFields& form, std::span<unsigned char> record,
                             const std::vector<std::string>* shown = nullptr,
                             Language lang = Language::English);
