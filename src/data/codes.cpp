// The table of codes: the three files read once each into one row per
// distinct code, then put in code order.

#include "data/codes.h"

#include "data/output.h"
#include "records/text.h"

#include <algorithm>
#include <cstring>
#include <sys/mman.h>

namespace {

// An index no row has: 2^32 - 1 rows would need far more memory than a
// process gets before the table could run out of indexes.
constexpr std::uint32_t emptySlot = UINT32_MAX;

// The codes met so far while the files are read, found by their code
// through an open-addressing table of row indexes, kept at most half full:
// four bytes a slot, where a node-based map takes a heap block per code,
// and a look-up touches one slot in the common case.
struct Finder {
    CodeTable& table;
    MappedVector<std::uint32_t> slots = MappedVector<std::uint32_t>(std::size_t{1} << 10, emptySlot);
    unsigned bits = 10; // the table has 2^bits slots
};

std::size_t slotOf(const Finder& finder, std::int32_t code) {
    // The code's bits folded onto the table's width: codes that follow one
    // another take slots that follow one another, which keeps a scan's
    // look-ups in the cache, and codes a power of two apart still part.
    unsigned bits = finder.bits;
    auto folded = static_cast<std::uint32_t>(code);
    for (unsigned high = bits; high < 32; high += bits) folded ^= static_cast<std::uint32_t>(code) >> high;
    return folded & (finder.slots.size() - 1);
}

// Doubles the table and puts every row back.
void growSlots(Finder& finder) {
    finder.slots.assign(finder.slots.size() * 2, emptySlot);
    ++finder.bits;
    std::size_t mask = finder.slots.size() - 1;
    const Chunked<CodeRow>& rows = finder.table.rows;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        std::size_t slot = slotOf(finder, rows[i].code);
        while (finder.slots[slot] != emptySlot) slot = (slot + 1) & mask;
        finder.slots[slot] = static_cast<std::uint32_t>(i);
    }
}

CodeRow& rowOf(Finder& finder, std::int32_t code) {
    Chunked<CodeRow>& rows = finder.table.rows;
    std::size_t mask = finder.slots.size() - 1;
    std::size_t slot = slotOf(finder, code);
    for (;;) {
        std::uint32_t at = finder.slots[slot];
        if (at == emptySlot) break;
        if (rows[at].code == code) return rows[at];
        slot = (slot + 1) & mask;
    }
    finder.slots[slot] = static_cast<std::uint32_t>(rows.size());
    CodeRow& added = rows.push_back(CodeRow{.code = code});
    if (2 * rows.size() > finder.slots.size()) growSlots(finder);
    return added;
}

std::int32_t numberAt(const unsigned char* record, std::size_t offset) {
    std::int32_t value;
    std::memcpy(&value, record + offset, sizeof value);
    return value;
}

std::uint64_t widened(std::int32_t value) { return static_cast<std::uint64_t>(std::int64_t{value}); }

// The personnel kind's columns, whose texts a row keeps.
std::span<const Column> personnelColumns() { return recordFields(RecordKind::Persenel); }

// Keeps the record's number and its texts as stored for the row.
void keepPersonnel(CodeTable& table, CodeRow& row, std::uint64_t number, const unsigned char* record) {
    std::string_view texts[std::size(persenelFields)];
    std::size_t size = sizeof number;
    for (std::size_t c = 1; c < personnelColumns().size(); ++c) {
        const Column& column = personnelColumns()[c];
        texts[c] = storedText(TextField{record + column.offset, column.width});
        size += texts[c].size() + 1;
    }
    row.kept = table.kept.add(size);
    unsigned char* to = table.kept.at(row.kept);
    std::memcpy(to, &number, sizeof number);
    to += sizeof number;
    for (std::size_t c = 1; c < personnelColumns().size(); ++c) {
        std::memcpy(to, texts[c].data(), texts[c].size());
        to += texts[c].size();
        *to++ = 0;
    }
}

// Adds the kind's file to the rows and closes it.
void addFile(Finder& finder, RecordKind kind, RecordFile& file, CodeFileRead& read) {
    if (!file.usable()) {
        read.error = file.error(); // none when there is no file
        (void)closeFile(file);
        return;
    }
    KindStore store = kindStore(kind);
    unsigned char record[largestRecord];
    RecordBytes buffer{record, store.recordSize};
    std::uint64_t number = 0;
    while (readRecord(file, buffer)) {
        ++number;
        CodeRow& row = rowOf(finder, recordCode(buffer));
        switch (kind) {
        case RecordKind::Persenel:
            if (row.personnel++ == 0) keepPersonnel(finder.table, row, number, record);
            break;
        case RecordKind::Hoghughi:
            ++row.salaries;
            row.pay += widened(numberAt(record, offsetof(HoghughiRecord, hoghughPaie))) +
                       widened(numberAt(record, offsetof(HoghughiRecord, ezafehKari))) +
                       widened(numberAt(record, offsetof(HoghughiRecord, padash)));
            break;
        case RecordKind::Vamp:
            row.loans += widened(numberAt(record, offsetof(VampRecord, mablaghVam)));
            break;
        }
    }
    if (file.readFailed()) {
        read.error = file.error();
        read.readFailed = true;
    } else {
        read.trailing = trailingBytes(file);
    }
    (void)closeFile(file); // only read: nothing to sync
}

// Puts the rows in code order and sums the totals.
void putInOrder(CodeTable& table) {
    // The code in the high half, so that sorting the keys sorts the codes;
    // the row's index in the low half.
    MappedVector<std::uint64_t> keys(table.rows.size());
    for (std::size_t i = 0; i < keys.size(); ++i) {
        auto ordered = static_cast<std::uint32_t>(table.rows[i].code) ^ 0x80000000u;
        keys[i] = std::uint64_t{ordered} << 32 | i;
    }
    // Files whose codes ascend, as data entry mostly leaves them, are in order
    // already.
    if (!std::is_sorted(keys.begin(), keys.end())) std::sort(keys.begin(), keys.end());
    table.order.resize(keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i) {
        table.order[i] = static_cast<std::uint32_t>(keys[i]);
        const CodeRow& row = table.rows[table.order[i]];
        table.pay += row.pay;
        table.loans += row.loans;
    }
}

} // namespace

void* mapMemory(std::size_t bytes) {
    void* memory = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) throw std::bad_alloc();
    return memory;
}

void unmapMemory(void* memory, std::size_t bytes) noexcept { munmap(memory, bytes); }

KeptBytes::~KeptBytes() {
    for (unsigned char* block : blocks_) unmapMemory(block, blockSize);
}

std::uint64_t KeptBytes::add(std::size_t size) {
    if (blockSize - used_ < size) {
        auto* block = static_cast<unsigned char*>(mapMemory(blockSize));
        try {
            blocks_.push_back(block);
        } catch (...) {
            unmapMemory(block, blockSize);
            throw;
        }
        used_ = 0;
    }
    std::uint64_t place = (blocks_.size() - 1) * blockSize + used_;
    used_ += size;
    return place;
}

std::string_view personnelText(const CodeTable& table, const CodeRow& row, std::size_t column) {
    if (row.personnel == 0) return ""; // an empty text, but a text: the writers copy from it
    const char* text = reinterpret_cast<const char*>(table.kept.at(row.kept)) + sizeof(std::uint64_t);
    for (std::size_t c = 1; c < column; ++c) text += std::strlen(text) + 1;
    return text;
}

std::size_t firstPersonnelNumber(const CodeTable& table, const CodeRow& row) {
    if (row.personnel == 0) return 0;
    std::uint64_t number;
    std::memcpy(&number, table.kept.at(row.kept), sizeof number);
    return static_cast<std::size_t>(number);
}

// The personnel note first, then the salary note.
void appendNotes(std::string& out, const CodeRow& row) {
    if (row.personnel == 0) out += "no personnel record";
    if (row.personnel > 1) {
        out += std::to_string(row.personnel);
        out += " personnel records";
    }
    if (row.salaries > 1) {
        if (row.personnel != 1) out += "; ";
        out += std::to_string(row.salaries);
        out += " salary records";
    }
}

CodeFiles openCodeFiles() {
    CodeFiles files;
    for (const KindColumns& kind : allKinds()) {
        const char* path = kindStore(kind.kind).fileName;
        if (!absent(path)) files[static_cast<std::size_t>(kind.kind)] = openForReading(path);
    }
    return files;
}

bool readCodeTable(CodeFiles& files, CodeTable& table, CodeReads& reads) {
    bool readable = true;
    {
        Finder finder{table};
        for (const KindColumns& kind : allKinds()) {
            auto at = static_cast<std::size_t>(kind.kind);
            addFile(finder, kind.kind, files[at], reads[at]);
            readable = readable && !reads[at].error.failed();
        }
    } // the slots go: no more look-ups
    if (readable) putInOrder(table);
    return readable;
}

void warnCodeReads(std::string_view command, const CodeReads& reads) {
    for (const KindColumns& kind : allKinds()) {
        const CodeFileRead& read = reads[static_cast<std::size_t>(kind.kind)];
        const char* path = kindStore(kind.kind).fileName;
        if (read.error.failed())
            warnUnreadable(command, path,
                           read.readFailed ? std::strerror(read.error.code) : unreadableReason(read.error));
        else if (read.trailing > 0)
            warnPartRecord(command, path, read.trailing);
    }
}
