// find: the records whose text fields hold a text, across the kinds' data
// files, each file read once as a stream.

#include "data/commands.h"

#include "data/formats.h"
#include "data/messages.h"
#include "data/output.h"
#include "data/rows.h"
#include "records/records.h"
#include "records/text.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

constexpr int foundStatus = 0;
constexpr int notFoundStatus = 1;
constexpr int troubleStatus = 2;

// The table's line: the kind, the record's number, then the fields two
// spaces apart, the texts as personnel shows them.
char* writeTableLine(char* out, const KindColumns& kind, std::size_t number, const unsigned char* record) {
    out = std::copy(kind.word.begin(), kind.word.end(), out);
    *out++ = ' ';
    out = std::to_chars(out, out + 20, number).ptr;
    for (const Column& column : kind.columns) {
        out = std::copy_n("  ", 2, out);
        const unsigned char* area = record + column.offset;
        if (column.type == ColumnType::Number) {
            out = writeNumberField(out, area);
        } else {
            std::string shown = shownText(storedText(TextField{area, column.width}));
            out = std::copy(shown.begin(), shown.end(), out);
        }
    }
    *out++ = '\n';
    return out;
}

char* writeCsvLine(char* out, const KindColumns& kind, std::size_t number, const unsigned char* record) {
    out = std::copy(kind.word.begin(), kind.word.end(), out);
    *out++ = ',';
    out = std::to_chars(out, out + 20, number).ptr;
    *out++ = ',';
    return writeRecordRow(out, kind, record);
}

char* writeJsonLine(char* out, const KindColumns& kind, std::size_t number, const unsigned char* record,
                    ReplacedFields& replaced) {
    out = std::copy_n("{\"kind\":\"", 9, out);
    out = std::copy(kind.word.begin(), kind.word.end(), out);
    out = std::copy_n("\",\"record\":", 11, out);
    out = std::to_chars(out, out + 20, number).ptr;
    *out++ = ',';
    out = writeJsonMembers(out, kind, record, replaced);
    return std::copy_n("}\n", 2, out);
}

struct Search {
    std::string wanted; // folded
    ListFormat format;
    Output out{STDOUT_FILENO, {}};
    bool found = false;
};

// Searches the kind's file in the current folder; false, after its message,
// when it cannot be read. A missing file holds no records.
bool searchFile(const KindColumns& kind, Search& search) {
    KindStore store = kindStore(kind.kind);
    const char* path = store.fileName;
    if (absent(path)) return true;
    RecordFile file = openForReading(path);
    if (!file.usable()) {
        flush(search.out);
        warnUnreadable("find", path, unreadableReason(file.error()));
        return false;
    }
    unsigned char record[largestRecord];
    RecordBytes buffer{record, store.recordSize};
    std::size_t number = 0;
    Output& out = search.out;
    while (out.error == 0 && readRecord(file, buffer)) {
        ++number;
        // A text field is its stored text, up to its first zero byte: the
        // bytes behind it and the number fields never match.
        if (!recordHoldsFolded(buffer, kind.columns, search.wanted)) continue;
        search.found = true;
        std::size_t used = out.pending.size();
        out.pending.resize(used + maxFormattedRowSize);
        char* at = out.pending.data() + used;
        ReplacedFields replaced = 0;
        switch (search.format) {
        case ListFormat::Table: at = writeTableLine(at, kind, number, record); break;
        case ListFormat::Csv: at = writeCsvLine(at, kind, number, record); break;
        case ListFormat::Json: at = writeJsonLine(at, kind, number, record, replaced); break;
        }
        out.pending.resize(static_cast<std::size_t>(at - out.pending.data()));
        if (replaced != 0) {
            flush(out);
            if (out.error == 0) warnReplacedFields("find", path, number, kind, replaced);
        }
        flushWhenFull(out);
    }
    bool readFailed = file.readFailed();
    std::size_t trailing = readFailed ? 0 : trailingBytes(file);
    (void)closeFile(file); // only read: nothing to sync
    flush(out);
    if (out.error != 0) return true; // told once, at the end
    if (readFailed) {
        warnUnreadable("find", path, std::strerror(file.error().code));
        return false;
    }
    if (trailing > 0) warnPartRecord("find", path, trailing);
    return true;
}

} // namespace

int findRecords(std::string_view text, std::span<const KindColumns> kinds, ListFormat format) {
    Search search;
    search.format = format;
    search.wanted = foldedText(text);
    search.out.pending.reserve(outputChunk + maxFormattedRowSize);
    // Every kind is searched; a file that cannot be read decides the status
    // once the others have been.
    bool readable = true;
    for (const KindColumns& kind : kinds) {
        readable = searchFile(kind, search) && readable;
        if (search.out.error != 0) break;
    }
    flush(search.out);
    if (search.out.error != 0) {
        writeMessage(
            {.command = "find", .what = "can't write the output", .reason = std::strerror(search.out.error)});
        return troubleStatus;
    }
    if (!readable) return troubleStatus;
    return search.found ? foundStatus : notFoundStatus;
}
