// report's table: the codes' rows in columns as wide as their widest cell,
// numbers on the right, texts as personnel shows them.

#include "data/report.h"

#include "records/text.h"

#include <algorithm>
#include <charconv>

namespace {

std::size_t digitsOf(std::int64_t value) {
    char digits[24];
    return static_cast<std::size_t>(std::to_chars(digits, digits + sizeof digits, value).ptr - digits);
}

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

} // namespace

void writeReportTable(Output& out, const CodeTable& table) {
    // The personnel kind's text columns, by their index among its columns.
    const Column* texts[] = {&persenelFields[1], &persenelFields[2], &persenelFields[3]};
    // Each column as wide as its header and its widest cell; a text column at
    // most its field's width less one.
    TableWidths widths{std::max(reportHeaders[0].size(), totalWord.size()),
                       {reportHeaders[1].size(), reportHeaders[2].size(), reportHeaders[3].size()},
                       std::max(reportHeaders[4].size(), digitsOf(signedSum(table.pay))),
                       std::max(reportHeaders[5].size(), digitsOf(signedSum(table.loans)))};
    for (std::size_t i = 0; i < codeCount(table); ++i) {
        const CodeRow& row = codeRow(table, i);
        widths.code = std::max(widths.code, digitsOf(row.code));
        for (std::size_t t = 0; t < 3 && row.personnel > 0; ++t) {
            std::size_t most = texts[t]->width - 1;
            widths.texts[t] =
                std::max(widths.texts[t], charactersIn(shownCell(personnelText(table, row, t + 1), most)));
        }
        widths.pay = std::max(widths.pay, digitsOf(signedSum(row.pay)));
        widths.loans = std::max(widths.loans, digitsOf(signedSum(row.loans)));
    }
    const std::string_view headers[3] = {reportHeaders[1], reportHeaders[2], reportHeaders[3]};
    appendTableLine(out.pending, widths, reportHeaders[0], headers, reportHeaders[4], reportHeaders[5],
                    reportHeaders[6]);
    std::string code, payCell, loansCell, notes;
    for (std::size_t i = 0; i < codeCount(table); ++i) {
        const CodeRow& row = codeRow(table, i);
        std::string shown[3];
        for (std::size_t t = 0; t < 3 && row.personnel > 0; ++t)
            shown[t] = shownCell(personnelText(table, row, t + 1), widths.texts[t]);
        const std::string_view cells[3] = {shown[0], shown[1], shown[2]};
        code.clear();
        appendNumber(code, row.code);
        payCell.clear();
        appendNumber(payCell, signedSum(row.pay));
        loansCell.clear();
        appendNumber(loansCell, signedSum(row.loans));
        notes.clear();
        appendNotes(notes, row);
        appendTableLine(out.pending, widths, code, cells, payCell, loansCell, notes);
        flushWhenFull(out);
    }
    payCell.clear();
    appendNumber(payCell, signedSum(table.pay));
    loansCell.clear();
    appendNumber(loansCell, signedSum(table.loans));
    const std::string_view none[3] = {};
    appendTableLine(out.pending, widths, totalWord, none, payCell, loansCell, {});
}
