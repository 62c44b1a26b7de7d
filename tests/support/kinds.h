// Test support: the three record kinds as the tests drive them, their files,
// layouts and fields, and the questions and answers of data entry and change.
#pragma once

#include "support/files.h"

#include <cstdint>
#include <initializer_list>
#include <iosfwd>
#include <string>
#include <vector>

namespace harness {

// The values of one record of any kind; each kind uses its own fields.
struct RecordValues {
    std::int32_t code = 0;
    std::string name, family, semat;
    std::int32_t paie = 0, ezafeh = 0, padash = 0;
    std::int32_t mablagh = 0;
};

// One field of a record image: a 4-byte little-endian number or a text
// area (its text and a zero byte, so at most width - 1 characters).
struct RecordField {
    const char* name;
    std::size_t offset;
    std::size_t width;
    bool text;
};

// A record kind as the tests drive it: its menu entry, its file and layout,
// its records, and the questions of data entry and of change with the
// answers that give a set of values.
struct RecordKindInfo {
    std::string name;   // "Persenel": test names and messages
    std::string choice; // its number in every sub-menu ("1")
    std::string file;   // "persenel.dat"
    std::size_t size;   // bytes per record
    std::vector<RecordField> fields;
    std::size_t nameOffset;
    // Puts the values into their fields of a record image; every byte
    // behind a text's zero byte stays as it was.
    void (*put)(Bytes& record, const RecordValues& v);
    // The record the values make from a zero buffer.
    Bytes (*image)(const RecordValues& v);
    // Some record with this code, the same each time.
    Bytes (*sample)(std::int32_t code);
    std::vector<std::string> entryPrompts; // data entry, in asking order
    std::vector<std::string> (*entryAnswers)(const RecordValues& v);
    std::vector<std::string> changePrompts; // change, the new values in asking order
    std::vector<std::string> (*changeAnswers)(const RecordValues& v);

    const std::string& lastEntryPrompt() const { return entryPrompts.back(); }
    const RecordField& field(const std::string& fieldName) const;
};

// Persenel, Hoghughi and Vamp, in menu order.
const std::vector<RecordKindInfo>& recordKinds();
const RecordKindInfo& persenelKind();
const RecordKindInfo& hoghughiKind();
const RecordKindInfo& vampKind();
// The kind kept in this data file ("vamp.dat").
const RecordKindInfo& kindOfFile(const std::string& file);
void PrintTo(const RecordKindInfo& kind, std::ostream* os);

// Answers as typed: each followed by a line end.
std::string answerLines(const std::vector<std::string>& answers);
// The records of this kind with these codes, back to back.
Bytes samples(const RecordKindInfo& kind, std::initializer_list<std::int32_t> codes);

} // namespace harness
