// report: one row per code of the three data files, in code order (the
// table of codes, codes.h), as a table with the totals last, or as CSV or
// JSON Lines, which hold the codes' rows only: a sum over their column is
// then the total, counted once. This file holds the command and its CSV and
// JSON writers; the table's is in report_table.cpp.

#include "data/report.h"

#include "data/commands.h"
#include "data/csv.h"
#include "data/formats.h"
#include "data/messages.h"

#include <charconv>
#include <cstring>

namespace {

// The texts of the report: the personnel kind's text columns.
const KindColumns& personnelKind() { return allKinds()[0]; }

void appendCsvField(std::string& out, std::string_view value) {
    std::size_t at = out.size();
    out.resize(at + 2 * value.size() + 2);
    out.resize(static_cast<std::size_t>(writeCsvField(out.data() + at, value) - out.data()));
}

void appendJsonText(std::string& out, std::string_view value, bool& replaced) {
    std::size_t at = out.size();
    out.resize(at + 6 * value.size() + 2);
    out.resize(static_cast<std::size_t>(writeJsonText(out.data() + at, value, replaced) - out.data()));
}

} // namespace

void appendNumber(std::string& out, std::int64_t value) {
    char digits[24];
    out.append(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
}

void writeReportCsv(Output& out, const CodeTable& table) {
    const KindColumns& personnel = personnelKind();
    out.pending += "code,name,family,semat,pay,loans,notes\r\n";
    std::string notes;
    for (std::size_t i = 0; i < codeCount(table); ++i) {
        const CodeRow& row = codeRow(table, i);
        std::string& text = out.pending;
        appendNumber(text, row.code);
        for (std::size_t c = 1; c < personnel.columns.size(); ++c) {
            text += ',';
            appendCsvField(text, personnelText(table, row, c));
        }
        text += ',';
        appendNumber(text, signedSum(row.pay));
        text += ',';
        appendNumber(text, signedSum(row.loans));
        text += ',';
        notes.clear();
        appendNotes(notes, row);
        appendCsvField(text, notes);
        text += "\r\n";
        flushWhenFull(out);
    }
}

void writeReportJson(Output& out, const CodeTable& table) {
    const KindColumns& personnel = personnelKind();
    for (std::size_t i = 0; i < codeCount(table); ++i) {
        const CodeRow& row = codeRow(table, i);
        std::string& text = out.pending;
        text += "{\"code\":";
        appendNumber(text, row.code);
        ReplacedFields replaced = 0;
        for (std::size_t c = 1; c < personnel.columns.size(); ++c) {
            const Column& column = personnel.columns[c];
            text += ",\"";
            text += column.name;
            text += "\":";
            bool bad = false;
            appendJsonText(text, personnelText(table, row, c), bad);
            if (bad) replaced |= ReplacedFields{1} << c;
        }
        text += ",\"pay\":";
        appendNumber(text, signedSum(row.pay));
        text += ",\"loans\":";
        appendNumber(text, signedSum(row.loans));
        text += ",\"notes\":\"";
        appendNotes(text, row); // the program's own text: nothing to escape
        text += "\"}\n";
        if (replaced != 0) {
            // The warning follows what was written before it.
            flush(out);
            if (out.error == 0)
                warnReplacedFields("report", kindStore(RecordKind::Persenel).fileName,
                                   firstPersonnelNumber(table, row), personnel, replaced);
        }
        flushWhenFull(out);
    }
}

int reportCodes(ListFormat format, int outputFd) {
    CodeFiles files = openCodeFiles();
    CodeTable table;
    CodeReads reads;
    // Every file is tried, so that each one that cannot be read is named.
    bool readable = readCodeTable(files, table, reads);
    warnCodeReads("report", reads);
    if (!readable) return 1;
    Output out{outputFd, {}};
    switch (format) {
    case ListFormat::Table: writeReportTable(out, table); break;
    case ListFormat::Csv: writeReportCsv(out, table); break;
    case ListFormat::Json: writeReportJson(out, table); break;
    }
    flush(out);
    if (out.error == 0) return 0;
    writeMessage({.command = "report", .what = "can't write the output", .reason = std::strerror(out.error)});
    return 1;
}
