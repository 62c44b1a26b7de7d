// import: CSV checked row by row before anything is written, then added to
// the data file through the store's rebuild.

#include "data/commands.h"

#include "console/console.h"
#include "data/csv.h"
#include "data/messages.h"
#include "data/output.h"
#include "data/rows.h"
#include "records/records.h"

#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <unistd.h>
#include <vector>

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
