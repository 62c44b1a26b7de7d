// check: each data file's records counted and its problems named.

#include "data/commands.h"

#include "data/messages.h"
#include "data/output.h"
#include "records/records.h"
#include "records/text.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace {

using CodeSet = std::unordered_set<std::int32_t>;

// The codes of persenel.dat's whole records, which the salary and loan
// records are checked against; a missing file holds none. Nothing when it
// cannot be read, after the message when `tell` says so.
std::optional<CodeSet> personnelCodes(bool tell) {
    const char* path = kindStore(RecordKind::Persenel).fileName;
    CodeSet codes;
    if (absent(path)) return codes;
    RecordFile file = openForReading(path);
    unsigned char record[sizeof(PersenelRecord)];
    RecordBytes buffer{record, sizeof record};
    while (readRecord(file, buffer)) codes.insert(recordCode(buffer));
    bool readFailed = file.readFailed();
    bool failed = !file.isOpen() || readFailed;
    FileError error = file.error();
    (void)closeFile(file); // only read: nothing to sync
    if (!failed) return codes;
    if (tell) warnUnreadable("check", path, readFailed ? std::strerror(error.code) : unreadableReason(error));
    return std::nullopt;
}

// Whether codes on several records of the kind are worth a line: a person
// has one personnel record and mostly one salary record, while several loans
// of one code are normal.
bool repeatedCodesTold(RecordKind kind) { return kind != RecordKind::Vamp; }

// Checks one kind's data file, when it exists, and writes its lines to `out`,
// the last one `FILE: N records, M problems`, M counting the lines before it:
// 0 when it is whole and clean, 1 when it has a problem, 2 when it cannot be
// read (it then gets no last line, only the message of the failure).
// `personnel`: the codes that salary and loan records are checked against,
// when they could be had.
int checkFile(const KindColumns& kind, Output& out, const std::optional<CodeSet>& personnel) {
    KindStore store = kindStore(kind.kind);
    const char* path = store.fileName;
    if (absent(path)) return 0;
    RecordFile file = openForReading(path);
    if (!file.usable()) {
        flush(out);
        warnUnreadable("check", path, unreadableReason(file.error()));
        return 2;
    }
    std::string name = path;
    std::size_t size = fileSize(file);
    std::unordered_map<std::int32_t, std::size_t> codes;
    unsigned char record[largestRecord];
    RecordBytes buffer{record, store.recordSize};
    std::size_t index = 0;
    bool problem = false;
    std::size_t lines = 0;
    auto line = [&](const std::string& what) {
        out.pending += name + ": " + what + "\n";
        ++lines;
    };
    auto report = [&](std::size_t n, std::size_t offset, const std::string& what) {
        line("record " + std::to_string(n) + " at byte " + std::to_string(offset) + ": " + what);
        problem = true;
    };
    while (readRecord(file, buffer)) {
        ++index;
        ++codes[recordCode(buffer)];
        for (const Column& column : kind.columns) {
            if (column.type != ColumnType::Text) continue;
            std::span<const unsigned char> area{record + column.offset, column.width};
            std::size_t offset = (index - 1) * store.recordSize;
            std::string field = "field " + std::string(column.name);
            if (std::find(area.begin(), area.end(), 0) == area.end())
                report(index, offset, field + " has no zero byte");
            if (showsQuestionMark(area))
                report(index, offset, field + " holds text that personnel shows with a ?");
        }
        flushWhenFull(out);
    }
    bool readFailed = file.readFailed();
    std::size_t end = static_cast<std::size_t>(file.position());
    std::size_t trailing = readFailed ? 0 : trailingBytes(file);
    (void)closeFile(file); // only read: nothing to sync
    if (readFailed) {
        flush(out);
        warnUnreadable("check", path, std::strerror(file.error().code));
        return 2;
    }
    if (trailing > 0) report(index + 1, end, "a part-record of " + std::to_string(trailing) + " bytes");
    std::vector<std::pair<std::int32_t, std::size_t>> repeated;
    for (const auto& [code, times] : codes)
        if (times > 1 && repeatedCodesTold(kind.kind)) repeated.emplace_back(code, times);
    std::sort(repeated.begin(), repeated.end());
    for (const auto& [code, times] : repeated) {
        line("code " + std::to_string(code) + " on " + std::to_string(times) + " records");
        flushWhenFull(out);
    }
    // Information too: salary and loan records whose code no personnel
    // record has.
    if (kind.kind != RecordKind::Persenel && personnel) {
        std::vector<std::int32_t> orphans;
        for (const auto& entry : codes)
            if (!personnel->contains(entry.first)) orphans.push_back(entry.first);
        std::sort(orphans.begin(), orphans.end());
        for (std::int32_t code : orphans) {
            line("code " + std::to_string(code) + " has no personnel record");
            flushWhenFull(out);
        }
    }
    // The same words for every count, one included, so that a script reads
    // the line by one pattern.
    out.pending += name + ": " + std::to_string(size / store.recordSize) + " records, " +
                   std::to_string(lines) + " problems\n";
    flush(out);
    return problem ? 1 : 0;
}

} // namespace

// The worst status of the files decides: one that cannot be read over one
// with a problem.
int checkFiles(std::span<const KindColumns> kinds) {
    int status = 0;
    Output out{STDOUT_FILENO, {}};
    auto checked = [&kinds](RecordKind k) {
        return std::any_of(kinds.begin(), kinds.end(),
                           [k](const KindColumns& kind) { return kind.kind == k; });
    };
    // persenel.dat is read for its codes whenever salary or loan records are
    // checked, named or not; when it is checked itself, its own check tells
    // a failure to read it.
    std::optional<CodeSet> personnel;
    if (checked(RecordKind::Hoghughi) || checked(RecordKind::Vamp)) {
        bool tell = !checked(RecordKind::Persenel);
        personnel = personnelCodes(tell);
        if (!personnel && tell) status = 2;
    }
    bool anyFile = false;
    for (const KindColumns& kind : kinds) {
        anyFile = anyFile || !absent(kindStore(kind.kind).fileName);
        status = std::max(status, checkFile(kind, out, personnel));
    }
    flush(out);
    if (!anyFile && out.error == 0)
        writeMessage({.command = "check", .what = "no data files in this folder"});
    if (out.error == 0) return status;
    writeMessage({.command = "check", .what = "can't write the output", .reason = std::strerror(out.error)});
    return 2;
}
