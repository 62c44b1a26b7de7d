// export, import and check: each streams its file through the record store
// and reports in the exact forms of its messages; import checks every row
// before anything is written.

#include "data/commands.h"

#include "console/console.h"
#include "data/csv.h"
#include "data/messages.h"
#include "data/rows.h"
#include "records/records.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace {

constexpr std::size_t outputChunk = 256 * 1024;

// Buffered output to a descriptor; after a refused write nothing more is
// written and `error` holds the reason.
struct Output {
    int fd;
    std::string pending;
    int error = 0;
};

void flush(Output& out) {
    if (out.error == 0) {
        const auto* bytes = reinterpret_cast<const unsigned char*>(out.pending.data());
        out.error = writeFully(out.fd, {bytes, out.pending.size()}).error.code;
    }
    out.pending.clear();
}

void flushWhenFull(Output& out) {
    if (out.pending.size() >= outputChunk) flush(out);
}

// Why a file could not be opened or read, from the store's error: anything
// but a regular file is "not a regular file", otherwise the errno's text.
std::string unreadableReason(const FileError& error) {
    int code = error.code;
    if (error.problem == FileProblem::NotRegular || code == EISDIR || code == ENXIO || code == ENODEV)
        return "not a regular file";
    if (code != 0) return std::strerror(code);
    return "can't be opened";
}

// Why an import could not replace its data file.
std::string refusalReason(const FileError& error) {
    switch (error.problem) {
    case FileProblem::SymbolicLink: return "it is a symbolic link, which the new file would replace";
    case FileProblem::OtherLinks: return "it has other hard links, which would keep the old records";
    case FileProblem::WorkFileInUse:
        return std::string(workFileName) + " in its folder is not a work file of yours";
    default: break;
    }
    return std::strerror(error.code != 0 ? error.code : EIO);
}

bool absent(const char* path) {
    struct stat st;
    return lstat(path, &st) != 0 && errno == ENOENT;
}

std::size_t fileSize(const RecordFile& file) {
    off_t length = file.length();
    return length > 0 ? static_cast<std::size_t>(length) : 0;
}

// The bytes behind the last whole record a scan delivered, by the file's
// length now (none when it shrank meanwhile).
std::size_t trailingBytes(const RecordFile& file) {
    auto end = static_cast<std::size_t>(file.position());
    std::size_t size = fileSize(file);
    return size > end ? size - end : 0;
}

} // namespace

int exportRecords(const KindColumns& kind, const char* path) {
    KindStore store = kindStore(kind.kind);
    Output out{STDOUT_FILENO, {}};
    out.pending.reserve(outputChunk + 4096);
    appendHeaderRow(out.pending, kind);
    if (absent(path)) {
        flush(out);
        if (out.error == 0) return 0;
        writeMessage(
            {.command = "export", .what = "can't write the output", .reason = std::strerror(out.error)});
        return 1;
    }
    RecordFile file = openForReading(path);
    if (!file.usable()) {
        writeMessage({.command = "export",
                      .path = path,
                      .what = "can't read the file",
                      .reason = unreadableReason(file.error())});
        return 1;
    }
    unsigned char record[largestRecord];
    RecordBytes buffer{record, store.recordSize};
    // Rows are written straight into the output buffer, which always has room
    // for one more.
    std::size_t used = out.pending.size();
    out.pending.resize(outputChunk + maxRowSize);
    while (out.error == 0 && readRecord(file, buffer)) {
        used = static_cast<std::size_t>(writeRecordRow(out.pending.data() + used, kind, record) -
                                        out.pending.data());
        if (used >= outputChunk) {
            out.pending.resize(used);
            flush(out);
            out.pending.resize(outputChunk + maxRowSize);
            used = 0;
        }
    }
    out.pending.resize(used);
    bool readFailed = file.readFailed();
    flush(out);
    std::size_t trailing = readFailed ? 0 : trailingBytes(file);
    (void)closeFile(file); // only read: nothing to sync
    if (out.error != 0) {
        writeMessage(
            {.command = "export", .what = "can't write the output", .reason = std::strerror(out.error)});
        return 1;
    }
    if (readFailed) {
        writeMessage({.command = "export",
                      .path = path,
                      .what = "can't read the file",
                      .reason = std::strerror(file.error().code)});
        return 1;
    }
    if (trailing > 0)
        writeMessage({.command = "export",
                      .path = path,
                      .what = std::to_string(trailing) + " trailing bytes are not a whole record"});
    return 0;
}

namespace {

// Reads every row of the input and appends each record, on zeroed bytes, to
// `records`: 0 when the whole input is good, otherwise the status after the
// first bad row's message. A row is refused as soon as it passes its field
// limits, so that only the records held grow with the input.
int readRecords(const KindColumns& kind, int inputFd, std::vector<unsigned char>& records,
                std::size_t& count) {
    std::size_t recordSize = kindStore(kind.kind).recordSize;
    CsvReader reader = csvFromFd(inputFd);
    std::vector<std::string> fields;
    std::string header = headerOf(kind);
    std::vector<std::size_t> headerSizes = headerFieldSizes(kind);
    std::vector<std::size_t> rowSizes = rowFieldSizes(kind);
    bool sawHeader = false;
    for (;;) {
        RowResult row = readCsvRow(reader, fields, {kind.columns.size(), sawHeader ? rowSizes : headerSizes});
        if (row.status == RowStatus::End) break;
        auto where = [&row] { return "line " + std::to_string(row.line); };
        if (row.status == RowStatus::Error) {
            writeMessage({.command = "import", .what = where(), .reason = row.reason});
            return 1;
        }
        if (!sawHeader) {
            sawHeader = true;
            // A header that passes the limits names no column or names it wrongly.
            bool matches = row.status == RowStatus::Row && fields.size() == kind.columns.size();
            for (std::size_t i = 0; matches && i < fields.size(); ++i)
                matches = fields[i] == kind.columns[i].name;
            if (!matches) {
                writeMessage(
                    {.command = "import", .what = where(), .reason = "the header must be " + header});
                return 1;
            }
            continue;
        }
        if (row.status == RowStatus::FieldTooLong) {
            const Column& column = kind.columns[row.field];
            writeMessage({.command = "import",
                          .what = where() + ", column " + std::string(column.name),
                          .reason = fieldTooLong(column)});
            return 1;
        }
        // A row with too many fields is refused at the first field too many,
        // so its count is a lower bound.
        if (row.status == RowStatus::TooManyFields || fields.size() != kind.columns.size()) {
            std::size_t found = row.status == RowStatus::TooManyFields ? row.field + 1 : fields.size();
            writeMessage({.command = "import",
                          .what = where(),
                          .reason = "expected " + std::to_string(kind.columns.size()) + " fields, found " +
                                    std::to_string(found)});
            return 1;
        }
        // Each record on zeroed bytes: nothing but its fields goes to the file.
        records.resize(records.size() + recordSize, 0);
        if (auto error = buildRecord(kind, fields, records.data() + records.size() - recordSize)) {
            writeMessage({.command = "import",
                          .what = where() + ", column " + std::string(error->column),
                          .reason = error->reason});
            return 1;
        }
        ++count;
    }
    if (reader.readError != 0) {
        writeMessage(
            {.command = "import", .what = "can't read the input", .reason = std::strerror(reader.readError)});
        return 1;
    }
    return 0;
}

} // namespace

int importRecords(const KindColumns& kind, const char* path, int inputFd) {
    std::size_t recordSize = kindStore(kind.kind).recordSize;
    std::vector<unsigned char> records;
    std::size_t count = 0;
    try {
        if (int status = readRecords(kind, inputFd, records, count); status != 0) return status;
    } catch (const std::bad_alloc&) {
        // Nothing is written; the records' memory goes back before the message.
        std::vector<unsigned char>().swap(records);
        writeMessage({.command = "import", .what = "not enough memory"});
        return 1;
    }
    if (count > 0) {
        AppendOutcome outcome = appendRecords(path, recordSize, records);
        if (!outcome.opened) {
            writeMessage({.command = "import",
                          .path = path,
                          .what = "can't open the file",
                          .reason = unreadableReason(outcome.error)});
            return 1;
        }
        if (!outcome.written) {
            writeMessage({.command = "import",
                          .path = path,
                          .what = "can't write the file",
                          .reason = refusalReason(outcome.error)});
            return 1;
        }
    }
    writeMessage({.what = "imported " + std::to_string(count) + " records"});
    return 0;
}

namespace {

// Checks one kind's data file, when it exists, and writes its lines to `out`:
// 0 when it is whole and clean, 1 when it has a problem, 2 when it cannot be
// read.
int checkFile(const KindColumns& kind, Output& out) {
    KindStore store = kindStore(kind.kind);
    const char* path = store.fileName;
    if (absent(path)) return 0;
    RecordFile file = openForReading(path);
    if (!file.usable()) {
        flush(out);
        writeMessage({.command = "check",
                      .path = path,
                      .what = "can't read the file",
                      .reason = unreadableReason(file.error())});
        return 2;
    }
    std::string name = path;
    std::size_t size = fileSize(file);
    out.pending += name + ": " + std::to_string(size / store.recordSize) + " records\n";
    std::unordered_map<std::int32_t, std::size_t> codes;
    unsigned char record[largestRecord];
    RecordBytes buffer{record, store.recordSize};
    std::size_t index = 0;
    bool problem = false;
    auto report = [&](std::size_t n, std::size_t offset, const std::string& what) {
        out.pending += name + ": record " + std::to_string(n) + " at byte " + std::to_string(offset) + ": " +
                       what + "\n";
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
        writeMessage({.command = "check",
                      .path = path,
                      .what = "can't read the file",
                      .reason = std::strerror(file.error().code)});
        return 2;
    }
    if (trailing > 0) report(index + 1, end, "a part-record of " + std::to_string(trailing) + " bytes");
    std::vector<std::pair<std::int32_t, std::size_t>> repeated;
    for (const auto& [code, times] : codes)
        if (times > 1) repeated.emplace_back(code, times);
    std::sort(repeated.begin(), repeated.end());
    for (const auto& [code, times] : repeated)
        out.pending +=
            name + ": code " + std::to_string(code) + " on " + std::to_string(times) + " records\n";
    flush(out);
    return problem ? 1 : 0;
}

} // namespace

// The worst status of the files decides: one that cannot be read over one
// with a problem.
int checkFiles(std::span<const KindColumns> kinds) {
    int status = 0;
    Output out{STDOUT_FILENO, {}};
    for (const KindColumns& kind : kinds) status = std::max(status, checkFile(kind, out));
    flush(out);
    if (out.error == 0) return status;
    writeMessage({.command = "check", .what = "can't write the output", .reason = std::strerror(out.error)});
    return 2;
}
