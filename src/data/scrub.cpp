// scrub: the data file made anew through the work file, with the leftovers
// behind each text's zero byte (what the record buffer held there before)
// set to zero. The records' values stay as they are.

#include "data/commands.h"

#include "data/journal.h"
#include "data/messages.h"
#include "data/output.h"
#include "records/records.h"
#include "records/text.h"

#include <cstring>
#include <string>

namespace {

// Zeroes what lies behind the zero byte of each text area of the record, and
// counts the bytes that were not zero. An area without a zero byte is left
// as it is.
std::size_t scrubRecord(const KindColumns& kind, std::span<unsigned char> record) {
    std::size_t cleared = 0;
    for (const Column& column : kind.columns) {
        if (column.type != ColumnType::Text) continue;
        unsigned char* area = record.data() + column.offset;
        auto* zero = static_cast<unsigned char*>(std::memchr(area, 0, column.width));
        if (zero == nullptr) continue;
        for (unsigned char* byte = zero + 1; byte < area + column.width; ++byte) {
            if (*byte == 0) continue;
            *byte = 0;
            ++cleared;
        }
    }
    return cleared;
}

} // namespace

int scrubRecords(const KindColumns& kind, const char* path, const char* shown) {
    const char* name = shown != nullptr ? shown : path;
    std::size_t recordSize = kindStore(kind.kind).recordSize;
    // A file that cannot be read is told as such; the rebuild below opens it
    // to write as well, and its refusal is then one to write.
    {
        RecordFile file = openForReading(path);
        if (!file.usable()) {
            warnUnreadable("scrub", name, unreadableReason(file.error()));
            return 1;
        }
        (void)closeFile(file); // only read: nothing to sync
    }
    std::size_t cleared = 0;
    RebuildPlan plan;
    plan.old = RebuildPlan::Old::Transform;
    plan.create = false;
    plan.transform = [&](std::span<unsigned char> record) { cleared += scrubRecord(kind, record); };
    JournalledRebuild rebuild = rebuildJournalled(kind.kind, path, {}, plan, "scrub",
                                                  [&cleared](JournalEntry& entry) { entry.bytes = cleared; });
    if (rebuild.refused) return 1;
    const AppendOutcome& outcome = rebuild.outcome;
    if (!outcome.written) {
        writeMessage(
            {.command = "scrub",
             .path = name,
             .what = "can't write the file",
             .reason = outcome.opened ? refusalReason(outcome.error) : unreadableReason(outcome.error)});
        return 1;
    }
    auto length = static_cast<std::size_t>(outcome.oldLength);
    if (length % recordSize != 0) warnPartRecord("scrub", name, length % recordSize);
    writeMessage({.what = "scrubbed " + shownText(name) + ": " + std::to_string(length / recordSize) +
                          " records, " + std::to_string(cleared) + " bytes cleared"});
    return toldJournalUnwritable(rebuild) ? 1 : 0;
}
