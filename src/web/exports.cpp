// The downloads and the people page: the records as personnel-data exports
// them, and its report.

#include "data/columns.h"
#include "data/rows.h"
#include "web/html.h"
#include "web/pages.h"

#include <cstdio>

PageResponse download(RecordKind kind, bool json) {
    if (json) return plainPage(501, "personnel-web", "not yet");
    const KindColumns& columns = allKinds()[static_cast<std::size_t>(kind)];
    std::string out;
    appendHeaderRow(out, columns);
    RecordFile file = openForReading(kind);
    if (file.usable()) {
        unsigned char record[largestRecord];
        RecordBytes buffer{record, kindStore(kind).recordSize};
        char row[maxRowSize];
        while (readRecord(file, buffer)) out.append(row, writeRecordRow(row, columns, record));
        (void)closeFile(file);
    }
    std::string name(kindName(kind));
    return {200,
            out,
            "text/csv; charset=utf-8",
            {{"Content-Disposition", "attachment; filename=\"" + name + ".csv\""}}};
}

PageResponse peoplePage() { return plainPage(501, "people", "not yet"); }
