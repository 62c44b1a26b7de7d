// report: one row per code of the three data files, in code order: the
// first personnel record's texts, the code's pay and loans summed in 64 bits,
// and notes on missing or repeated records; then the totals. The files are
// read once each, and only one entry per distinct code is held.

#include "data/commands.h"

#include "console/console.h"
#include "data/csv.h"
#include "data/formats.h"
#include "data/messages.h"
#include "data/output.h"
#include "records/records.h"

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstring>
#include <string>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace {

struct CodeEntry {
    // Sums in unsigned arithmetic, which wraps where a signed sum could not;
    // they are read as signed 64-bit values.
    std::uint64_t pay = 0;
    std::uint64_t loans = 0;
    std::size_t personnel = 0;                         // personnel records with the code
    std::size_t salaries = 0;                          // salary records with the code
    std::size_t firstPersonnel = 0;                    // its number in persenel.dat, from 1
    unsigned char record[sizeof(PersenelRecord)] = {}; // the first personnel record
};

using Codes = std::unordered_map<std::int32_t, CodeEntry>;

std::int32_t numberAt(const unsigned char* record, std::size_t offset) {
    std::int32_t value;
    std::memcpy(&value, record + offset, sizeof value);
    return value;
}

// Adds the kind's file in the current folder to the codes; false, after its
// message, when it cannot be read. A missing file holds no records.
bool addFile(const KindColumns& kind, Codes& codes) {
    KindStore store = kindStore(kind.kind);
    const char* path = store.fileName;
    if (absent(path)) return true;
    RecordFile file = openForReading(path);
    if (!file.usable()) {
        writeMessage({.command = "report",
                      .path = path,
                      .what = "can't read the file",
                      .reason = unreadableReason(file.error())});
        return false;
    }
    unsigned char record[largestRecord];
    RecordBytes buffer{record, store.recordSize};
    std::size_t number = 0;
    while (readRecord(file, buffer)) {
        ++number;
        CodeEntry& entry = codes[recordCode(buffer)];
        switch (kind.kind) {
        case RecordKind::Persenel:
            if (entry.personnel++ == 0) {
                entry.firstPersonnel = number;
                std::memcpy(entry.record, record, sizeof entry.record);
            }
            break;
        case RecordKind::Hoghughi:
            ++entry.salaries;
            for (std::size_t offset :
                 {offsetof(HoghughiRecord, hoghughPaie), offsetof(HoghughiRecord, ezafehKari),
                  offsetof(HoghughiRecord, padash)})
                entry.pay += static_cast<std::uint64_t>(std::int64_t{numberAt(record, offset)});
            break;
        case RecordKind::Vamp:
            entry.loans +=
                static_cast<std::uint64_t>(std::int64_t{numberAt(record, offsetof(VampRecord, mablaghVam))});
            break;
        }
    }
    bool readFailed = file.readFailed();
    std::size_t trailing = readFailed ? 0 : trailingBytes(file);
    (void)closeFile(file); // only read: nothing to sync
    if (readFailed) {
        writeMessage({.command = "report",
                      .path = path,
                      .what = "can't read the file",
                      .reason = std::strerror(file.error().code)});
        return false;
    }
    if (trailing > 0) warnPartRecord("report", path, trailing);
    return true;
}

using Row = std::pair<std::int32_t, const CodeEntry*>;

std::string notesOf(const CodeEntry& entry) {
    std::string notes;
    if (entry.personnel == 0) notes = "no personnel record";
    if (entry.personnel > 1) notes = std::to_string(entry.personnel) + " personnel records";
    if (entry.salaries > 1) {
        if (!notes.empty()) notes += "; ";
        notes += std::to_string(entry.salaries) + " salary records";
    }
    return notes;
}

std::string decimal(std::uint64_t sum) { return std::to_string(static_cast<std::int64_t>(sum)); }

// The texts of the report: the personnel kind's text columns.
const KindColumns& personnelKind() { return allKinds()[0]; }

std::string_view textOf(const CodeEntry& entry, const Column& column) {
    if (entry.personnel == 0) return {};
    return storedText(TextField{entry.record + column.offset, column.width});
}

constexpr std::string_view headerNames[] = {"code", "name", "family", "semat", "pay", "loans", "notes"};

// ---- table --------------------------------------------------------------------

// The characters of a text that is valid UTF-8, as shownText makes it.
std::size_t charactersIn(std::string_view shown) {
    return static_cast<std::size_t>(std::count_if(
        shown.begin(), shown.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// The text as personnel shows it, cut to `most` characters, never inside
// one.
std::string shownCell(std::string_view text, std::size_t most) {
    std::string shown = shownText(text);
    std::size_t characters = 0;
    for (std::size_t i = 0; i < shown.size(); ++i) {
        if ((static_cast<unsigned char>(shown[i]) & 0xC0) == 0x80) continue;
        if (characters++ == most) {
            shown.resize(i);
            break;
        }
    }
    return shown;
}

void padLeft(std::string& line, std::string_view cell, std::size_t width) {
    std::size_t characters = charactersIn(cell);
    if (characters < width) line.append(width - characters, ' ');
    line += cell;
}

void padRight(std::string& line, std::string_view cell, std::size_t width) {
    line += cell;
    std::size_t characters = charactersIn(cell);
    if (characters < width) line.append(width - characters, ' ');
}

void writeTable(Output& out, const std::vector<Row>& rows, std::uint64_t pay, std::uint64_t loans) {
    const KindColumns& personnel = personnelKind();
    const Column* texts[] = {&personnel.columns[1], &personnel.columns[2], &personnel.columns[3]};
    // Each column as wide as its header and its widest cell; a text column at
    // most its field's width less one.
    std::size_t codeWidth = std::max(headerNames[0].size(), std::string_view("total").size());
    std::size_t textWidths[3];
    for (std::size_t t = 0; t < 3; ++t) textWidths[t] = headerNames[1 + t].size();
    std::size_t payWidth = std::max(headerNames[4].size(), decimal(pay).size());
    std::size_t loansWidth = std::max(headerNames[5].size(), decimal(loans).size());
    for (const auto& [code, entry] : rows) {
        codeWidth = std::max(codeWidth, std::to_string(code).size());
        for (std::size_t t = 0; t < 3; ++t) {
            std::size_t most = texts[t]->width - 1;
            textWidths[t] = std::max(textWidths[t], charactersIn(shownCell(textOf(*entry, *texts[t]), most)));
        }
        payWidth = std::max(payWidth, decimal(entry->pay).size());
        loansWidth = std::max(loansWidth, decimal(entry->loans).size());
    }
    auto line = [&](std::string_view code, const std::string(&cells)[3], std::string_view payCell,
                    std::string_view loansCell, std::string_view notes) {
        std::string& text = out.pending;
        padLeft(text, code, codeWidth);
        for (std::size_t t = 0; t < 3; ++t) {
            text += "  ";
            padRight(text, cells[t], textWidths[t]);
        }
        text += "  ";
        padLeft(text, payCell, payWidth);
        text += "  ";
        padLeft(text, loansCell, loansWidth);
        // Notes last and in full; a row without them ends at its loans.
        if (!notes.empty()) {
            text += "  ";
            text += notes;
        }
        text += '\n';
        flushWhenFull(out);
    };
    line(headerNames[0],
         {std::string(headerNames[1]), std::string(headerNames[2]), std::string(headerNames[3])},
         headerNames[4], headerNames[5], headerNames[6]);
    for (const auto& [code, entry] : rows) {
        std::string cells[3];
        for (std::size_t t = 0; t < 3; ++t) cells[t] = shownCell(textOf(*entry, *texts[t]), textWidths[t]);
        line(std::to_string(code), cells, decimal(entry->pay), decimal(entry->loans), notesOf(*entry));
    }
    line("total", {}, decimal(pay), decimal(loans), {});
}

// ---- csv and json --------------------------------------------------------------

void appendCsvField(std::string& out, std::string_view value) {
    std::size_t at = out.size();
    out.resize(at + 2 * value.size() + 2);
    out.resize(static_cast<std::size_t>(writeCsvField(out.data() + at, value) - out.data()));
}

void writeCsv(Output& out, const std::vector<Row>& rows, std::uint64_t pay, std::uint64_t loans) {
    const KindColumns& personnel = personnelKind();
    out.pending += "code,name,family,semat,pay,loans,notes\r\n";
    for (const auto& [code, entry] : rows) {
        std::string& text = out.pending;
        text += std::to_string(code);
        for (std::size_t c = 1; c < personnel.columns.size(); ++c) {
            text += ',';
            appendCsvField(text, textOf(*entry, personnel.columns[c]));
        }
        text += ',' + decimal(entry->pay) + ',' + decimal(entry->loans) + ',';
        appendCsvField(text, notesOf(*entry));
        text += "\r\n";
        flushWhenFull(out);
    }
    out.pending += "total,,,," + decimal(pay) + ',' + decimal(loans) + ",\r\n";
}

void appendJsonText(std::string& out, std::string_view value, bool& replaced) {
    std::size_t at = out.size();
    out.resize(at + 6 * value.size() + 2);
    out.resize(static_cast<std::size_t>(writeJsonText(out.data() + at, value, replaced) - out.data()));
}

void writeJson(Output& out, const std::vector<Row>& rows, std::uint64_t pay, std::uint64_t loans) {
    const KindColumns& personnel = personnelKind();
    for (const auto& [code, entry] : rows) {
        std::string& text = out.pending;
        text += "{\"code\":" + std::to_string(code);
        ReplacedFields replaced = 0;
        for (std::size_t c = 1; c < personnel.columns.size(); ++c) {
            const Column& column = personnel.columns[c];
            text += ",\"" + std::string(column.name) + "\":";
            bool bad = false;
            appendJsonText(text, textOf(*entry, column), bad);
            if (bad) replaced |= ReplacedFields{1} << c;
        }
        text += ",\"pay\":" + decimal(entry->pay) + ",\"loans\":" + decimal(entry->loans) + ",\"notes\":";
        bool ignored = false; // the notes are the program's own text
        appendJsonText(text, notesOf(*entry), ignored);
        text += "}\n";
        if (replaced != 0) {
            flush(out);
            if (out.error == 0)
                warnReplacedFields("report", kindStore(RecordKind::Persenel).fileName, entry->firstPersonnel,
                                   personnel, replaced);
        }
        flushWhenFull(out);
    }
    out.pending +=
        "{\"code\":\"total\",\"name\":\"\",\"family\":\"\",\"semat\":\"\",\"pay\":" + decimal(pay) +
        ",\"loans\":" + decimal(loans) + ",\"notes\":\"\"}\n";
}

} // namespace

int reportCodes(ListFormat format) {
    Codes codes;
    // Every file is tried, so that each one that cannot be read is named.
    bool readable = true;
    for (const KindColumns& kind : allKinds()) readable = addFile(kind, codes) && readable;
    if (!readable) return 1;
    std::vector<Row> rows;
    rows.reserve(codes.size());
    std::uint64_t pay = 0, loans = 0;
    for (const auto& [code, entry] : codes) {
        rows.emplace_back(code, &entry);
        pay += entry.pay;
        loans += entry.loans;
    }
    std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.first < b.first; });
    Output out{STDOUT_FILENO, {}};
    switch (format) {
    case ListFormat::Table: writeTable(out, rows, pay, loans); break;
    case ListFormat::Csv: writeCsv(out, rows, pay, loans); break;
    case ListFormat::Json: writeJson(out, rows, pay, loans); break;
    }
    flush(out);
    if (out.error == 0) return 0;
    writeMessage({.command = "report", .what = "can't write the output", .reason = std::strerror(out.error)});
    return 1;
}
