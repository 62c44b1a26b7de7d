// report: one row per code of the three data files, in code order: the
// first personnel record's texts, the code's pay and loans summed in 64 bits,
// and notes on missing or repeated records; then the totals. The files are
// read once each, and only one entry per distinct code is held.

#include "data/commands.h"

#include "data/csv.h"
#include "data/formats.h"
#include "data/messages.h"
#include "data/output.h"
#include "records/records.h"
#include "records/text.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// What the report gathers of one code.
struct CodeEntry {
    std::int32_t code = 0;
    // Sums in unsigned arithmetic, which wraps where a signed sum could not;
    // they are read as signed 64-bit values.
    std::uint64_t pay = 0;
    std::uint64_t loans = 0;
    std::size_t personnel = 0;      // personnel records with the code
    std::size_t salaries = 0;       // salary records with the code
    std::size_t firstPersonnel = 0; // the first one's number in persenel.dat, from 1
    std::size_t record = 0;         // that record's index in Codes::records
};

// Elements kept in blocks of a fixed number each: growing never moves or
// copies what is held already, where a vector doubling would touch every
// page twice over.
template <typename T> class Chunked {
  public:
    static constexpr std::size_t perBlock = 8192;

    std::size_t size() const { return count_; }
    T& operator[](std::size_t i) { return blocks_[i / perBlock][i % perBlock]; }
    const T& operator[](std::size_t i) const { return blocks_[i / perBlock][i % perBlock]; }
    T& push_back(const T& value) {
        if (count_ % perBlock == 0) blocks_.push_back(std::make_unique<T[]>(perBlock));
        T& added = (*this)[count_++];
        added = value;
        return added;
    }

  private:
    std::vector<std::unique_ptr<T[]>> blocks_;
    std::size_t count_ = 0;
};

using PersonnelBytes = std::array<unsigned char, sizeof(PersenelRecord)>;

// The codes met so far: one entry each, in the order met, and the first
// personnel record of each code that has one. Nothing else is held, so the
// memory grows with the number of distinct codes only.
//
// An entry is found by its code through an open-addressing table of entry
// indexes, kept at most half full: four bytes a slot, where a node-based map
// takes a heap block per code, and a look-up touches one slot in the common
// case.
struct Codes {
    Chunked<CodeEntry> entries;
    std::vector<std::uint32_t> slots = std::vector<std::uint32_t>(std::size_t{1} << 10, emptySlot);
    unsigned bits = 10; // the table has 2^bits slots
    Chunked<PersonnelBytes> records;
    std::vector<std::uint32_t> order; // the entries' indexes in code order, once every file is read

    // An index no entry has: 2^32 - 1 entries would need far more memory
    // than a process gets before the table could run out of indexes.
    static constexpr std::uint32_t emptySlot = UINT32_MAX;
};

std::size_t slotOf(const Codes& codes, std::int32_t code) {
    // The code's bits folded onto the table's width: codes that follow one
    // another take slots that follow one another, which keeps a scan's
    // look-ups in the cache, and codes a power of two apart still part.
    unsigned bits = codes.bits;
    auto folded = static_cast<std::uint32_t>(code);
    for (unsigned high = bits; high < 32; high += bits) folded ^= static_cast<std::uint32_t>(code) >> high;
    return folded & (codes.slots.size() - 1);
}

// Doubles the table and puts every entry back.
void growSlots(Codes& codes) {
    codes.slots.assign(codes.slots.size() * 2, Codes::emptySlot);
    ++codes.bits;
    std::size_t mask = codes.slots.size() - 1;
    for (std::size_t i = 0; i < codes.entries.size(); ++i) {
        std::size_t slot = slotOf(codes, codes.entries[i].code);
        while (codes.slots[slot] != Codes::emptySlot) slot = (slot + 1) & mask;
        codes.slots[slot] = static_cast<std::uint32_t>(i);
    }
}

CodeEntry& entryOf(Codes& codes, std::int32_t code) {
    std::size_t mask = codes.slots.size() - 1;
    std::size_t slot = slotOf(codes, code);
    for (;;) {
        std::uint32_t at = codes.slots[slot];
        if (at == Codes::emptySlot) break;
        if (codes.entries[at].code == code) return codes.entries[at];
        slot = (slot + 1) & mask;
    }
    codes.slots[slot] = static_cast<std::uint32_t>(codes.entries.size());
    CodeEntry& added = codes.entries.push_back(CodeEntry{.code = code});
    if (2 * codes.entries.size() > codes.slots.size()) growSlots(codes);
    return added;
}

std::int32_t numberAt(const unsigned char* record, std::size_t offset) {
    std::int32_t value;
    std::memcpy(&value, record + offset, sizeof value);
    return value;
}

std::uint64_t widened(std::int32_t value) { return static_cast<std::uint64_t>(std::int64_t{value}); }

// Adds the kind's file in the current folder to the codes; false, after its
// message, when it cannot be read. A missing file holds no records.
bool addFile(const KindColumns& kind, Codes& codes) {
    KindStore store = kindStore(kind.kind);
    const char* path = store.fileName;
    if (absent(path)) return true;
    RecordFile file = openForReading(path);
    if (!file.usable()) {
        warnUnreadable("report", path, unreadableReason(file.error()));
        return false;
    }
    unsigned char record[largestRecord];
    RecordBytes buffer{record, store.recordSize};
    std::size_t number = 0;
    while (readRecord(file, buffer)) {
        ++number;
        CodeEntry& entry = entryOf(codes, recordCode(buffer));
        switch (kind.kind) {
        case RecordKind::Persenel:
            if (entry.personnel++ == 0) {
                entry.firstPersonnel = number;
                entry.record = codes.records.size();
                PersonnelBytes& kept = codes.records.push_back({});
                std::memcpy(kept.data(), record, kept.size());
            }
            break;
        case RecordKind::Hoghughi:
            ++entry.salaries;
            entry.pay += widened(numberAt(record, offsetof(HoghughiRecord, hoghughPaie))) +
                         widened(numberAt(record, offsetof(HoghughiRecord, ezafehKari))) +
                         widened(numberAt(record, offsetof(HoghughiRecord, padash)));
            break;
        case RecordKind::Vamp:
            entry.loans += widened(numberAt(record, offsetof(VampRecord, mablaghVam)));
            break;
        }
    }
    bool readFailed = file.readFailed();
    std::size_t trailing = readFailed ? 0 : trailingBytes(file);
    (void)closeFile(file); // only read: nothing to sync
    if (readFailed) {
        warnUnreadable("report", path, std::strerror(file.error().code));
        return false;
    }
    if (trailing > 0) warnPartRecord("report", path, trailing);
    return true;
}

// Appends a number in plain decimal.
void appendNumber(std::string& out, std::int64_t value) {
    char digits[24];
    out.append(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
}

std::int64_t signedSum(std::uint64_t sum) { return static_cast<std::int64_t>(sum); }

std::size_t digitsOf(std::int64_t value) {
    char digits[24];
    return static_cast<std::size_t>(std::to_chars(digits, digits + sizeof digits, value).ptr - digits);
}

// The personnel note first, then the salary note; several loan records give
// none.
void appendNotes(std::string& out, const CodeEntry& entry) {
    if (entry.personnel == 0) out += "no personnel record";
    if (entry.personnel > 1) {
        appendNumber(out, static_cast<std::int64_t>(entry.personnel));
        out += " personnel records";
    }
    if (entry.salaries > 1) {
        if (entry.personnel != 1) out += "; ";
        appendNumber(out, static_cast<std::int64_t>(entry.salaries));
        out += " salary records";
    }
}

// The texts of the report: the personnel kind's text columns.
const KindColumns& personnelKind() { return allKinds()[0]; }

std::string_view textOf(const Codes& codes, const CodeEntry& entry, const Column& column) {
    if (entry.personnel == 0) return ""; // an empty text, but a text: the writers copy from it
    return storedText(TextField{codes.records[entry.record].data() + column.offset, column.width});
}

constexpr std::string_view headerNames[] = {"code", "name", "family", "semat", "pay", "loans", "notes"};
constexpr std::string_view totalWord = "total";

// ---- table --------------------------------------------------------------------

bool continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The characters of a text that is valid UTF-8, as shownText makes it.
std::size_t charactersIn(std::string_view shown) {
    return static_cast<std::size_t>(
        std::count_if(shown.begin(), shown.end(), [](char c) { return !continuation(c); }));
}

// The text as personnel shows it, cut to `most` characters, never inside
// one.
std::string shownCell(std::string_view text, std::size_t most) {
    std::string shown = shownText(text);
    std::size_t characters = 0;
    for (std::size_t i = 0; i < shown.size(); ++i) {
        if (continuation(shown[i])) continue;
        if (characters++ == most) {
            shown.resize(i);
            break;
        }
    }
    return shown;
}

void padded(std::string& line, std::string_view cell, std::size_t width, bool right) {
    std::size_t characters = charactersIn(cell);
    std::size_t pad = characters < width ? width - characters : 0;
    if (right) line.append(pad, ' ');
    line += cell;
    if (!right) line.append(pad, ' ');
}

struct TableWidths {
    std::size_t code, texts[3], pay, loans;
};

void appendTableLine(std::string& line, const TableWidths& widths, std::string_view code,
                     const std::string_view (&cells)[3], std::string_view pay, std::string_view loans,
                     std::string_view notes) {
    padded(line, code, widths.code, true);
    for (std::size_t t = 0; t < 3; ++t) {
        line += "  ";
        padded(line, cells[t], widths.texts[t], false);
    }
    line += "  ";
    padded(line, pay, widths.pay, true);
    line += "  ";
    padded(line, loans, widths.loans, true);
    // Notes last and in full; a row without them ends at its loans.
    if (!notes.empty()) {
        line += "  ";
        line += notes;
    }
    line += '\n';
}

void writeTable(Output& out, const Codes& codes, std::uint64_t pay, std::uint64_t loans) {
    const KindColumns& personnel = personnelKind();
    const Column* texts[] = {&personnel.columns[1], &personnel.columns[2], &personnel.columns[3]};
    // Each column as wide as its header and its widest cell; a text column at
    // most its field's width less one.
    TableWidths widths{std::max(headerNames[0].size(), totalWord.size()),
                       {headerNames[1].size(), headerNames[2].size(), headerNames[3].size()},
                       std::max(headerNames[4].size(), digitsOf(signedSum(pay))),
                       std::max(headerNames[5].size(), digitsOf(signedSum(loans)))};
    for (std::uint32_t at : codes.order) {
        const CodeEntry& entry = codes.entries[at];
        widths.code = std::max(widths.code, digitsOf(entry.code));
        for (std::size_t t = 0; t < 3 && entry.personnel > 0; ++t) {
            std::size_t most = texts[t]->width - 1;
            widths.texts[t] =
                std::max(widths.texts[t], charactersIn(shownCell(textOf(codes, entry, *texts[t]), most)));
        }
        widths.pay = std::max(widths.pay, digitsOf(signedSum(entry.pay)));
        widths.loans = std::max(widths.loans, digitsOf(signedSum(entry.loans)));
    }
    const std::string_view headers[3] = {headerNames[1], headerNames[2], headerNames[3]};
    appendTableLine(out.pending, widths, headerNames[0], headers, headerNames[4], headerNames[5],
                    headerNames[6]);
    std::string code, payCell, loansCell, notes;
    for (std::uint32_t at : codes.order) {
        const CodeEntry& entry = codes.entries[at];
        std::string shown[3];
        for (std::size_t t = 0; t < 3 && entry.personnel > 0; ++t)
            shown[t] = shownCell(textOf(codes, entry, *texts[t]), widths.texts[t]);
        const std::string_view cells[3] = {shown[0], shown[1], shown[2]};
        code.clear();
        appendNumber(code, entry.code);
        payCell.clear();
        appendNumber(payCell, signedSum(entry.pay));
        loansCell.clear();
        appendNumber(loansCell, signedSum(entry.loans));
        notes.clear();
        appendNotes(notes, entry);
        appendTableLine(out.pending, widths, code, cells, payCell, loansCell, notes);
        flushWhenFull(out);
    }
    payCell.clear();
    appendNumber(payCell, signedSum(pay));
    loansCell.clear();
    appendNumber(loansCell, signedSum(loans));
    const std::string_view none[3] = {};
    appendTableLine(out.pending, widths, totalWord, none, payCell, loansCell, {});
}

// ---- csv and json --------------------------------------------------------------

void appendCsvField(std::string& out, std::string_view value) {
    std::size_t at = out.size();
    out.resize(at + 2 * value.size() + 2);
    out.resize(static_cast<std::size_t>(writeCsvField(out.data() + at, value) - out.data()));
}

void writeCsv(Output& out, const Codes& codes, std::uint64_t pay, std::uint64_t loans) {
    const KindColumns& personnel = personnelKind();
    out.pending += "code,name,family,semat,pay,loans,notes\r\n";
    std::string notes;
    for (std::uint32_t at : codes.order) {
        const CodeEntry& entry = codes.entries[at];
        std::string& text = out.pending;
        appendNumber(text, entry.code);
        for (std::size_t c = 1; c < personnel.columns.size(); ++c) {
            text += ',';
            appendCsvField(text, textOf(codes, entry, personnel.columns[c]));
        }
        text += ',';
        appendNumber(text, signedSum(entry.pay));
        text += ',';
        appendNumber(text, signedSum(entry.loans));
        text += ',';
        notes.clear();
        appendNotes(notes, entry);
        appendCsvField(text, notes);
        text += "\r\n";
        flushWhenFull(out);
    }
    out.pending += "total,,,,";
    appendNumber(out.pending, signedSum(pay));
    out.pending += ',';
    appendNumber(out.pending, signedSum(loans));
    out.pending += ",\r\n";
}

void appendJsonText(std::string& out, std::string_view value, bool& replaced) {
    std::size_t at = out.size();
    out.resize(at + 6 * value.size() + 2);
    out.resize(static_cast<std::size_t>(writeJsonText(out.data() + at, value, replaced) - out.data()));
}

void writeJson(Output& out, const Codes& codes, std::uint64_t pay, std::uint64_t loans) {
    const KindColumns& personnel = personnelKind();
    std::string notes;
    for (std::uint32_t at : codes.order) {
        const CodeEntry& entry = codes.entries[at];
        std::string& text = out.pending;
        text += "{\"code\":";
        appendNumber(text, entry.code);
        ReplacedFields replaced = 0;
        for (std::size_t c = 1; c < personnel.columns.size(); ++c) {
            const Column& column = personnel.columns[c];
            text += ",\"";
            text += column.name;
            text += "\":";
            bool bad = false;
            appendJsonText(text, textOf(codes, entry, column), bad);
            if (bad) replaced |= ReplacedFields{1} << c;
        }
        text += ",\"pay\":";
        appendNumber(text, signedSum(entry.pay));
        text += ",\"loans\":";
        appendNumber(text, signedSum(entry.loans));
        text += ",\"notes\":\"";
        appendNotes(text, entry); // the program's own text: nothing to escape
        text += "\"}\n";
        if (replaced != 0) {
            // The warning follows what was written before it.
            flush(out);
            if (out.error == 0)
                warnReplacedFields("report", kindStore(RecordKind::Persenel).fileName, entry.firstPersonnel,
                                   personnel, replaced);
        }
        flushWhenFull(out);
    }
    out.pending += "{\"code\":\"total\",\"name\":\"\",\"family\":\"\",\"semat\":\"\",\"pay\":";
    appendNumber(out.pending, signedSum(pay));
    out.pending += ",\"loans\":";
    appendNumber(out.pending, signedSum(loans));
    out.pending += ",\"notes\":\"\"}\n";
}

} // namespace

int reportCodes(ListFormat format, int outputFd) {
    Codes codes;
    // Every file is tried, so that each one that cannot be read is named.
    bool readable = true;
    for (const KindColumns& kind : allKinds()) readable = addFile(kind, codes) && readable;
    if (!readable) return 1;
    decltype(codes.slots)().swap(codes.slots); // no more look-ups
    // The code in the high half, so that sorting the keys sorts the codes;
    // the entry's index in the low half.
    std::vector<std::uint64_t> keys(codes.entries.size());
    for (std::size_t i = 0; i < keys.size(); ++i) {
        auto ordered = static_cast<std::uint32_t>(codes.entries[i].code) ^ 0x80000000u;
        keys[i] = std::uint64_t{ordered} << 32 | i;
    }
    // Files whose codes ascend, as data entry mostly leaves them, are in order
    // already.
    if (!std::is_sorted(keys.begin(), keys.end())) std::sort(keys.begin(), keys.end());
    codes.order.resize(keys.size());
    std::uint64_t pay = 0, loans = 0;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        codes.order[i] = static_cast<std::uint32_t>(keys[i]);
        const CodeEntry& entry = codes.entries[codes.order[i]];
        pay += entry.pay;
        loans += entry.loans;
    }
    decltype(keys)().swap(keys);
    Output out{outputFd, {}};
    switch (format) {
    case ListFormat::Table: writeTable(out, codes, pay, loans); break;
    case ListFormat::Csv: writeCsv(out, codes, pay, loans); break;
    case ListFormat::Json: writeJson(out, codes, pay, loans); break;
    }
    flush(out);
    if (out.error == 0) return 0;
    writeMessage({.command = "report", .what = "can't write the output", .reason = std::strerror(out.error)});
    return 1;
}
