// The table of codes that report writes and personnel-web's people page
// shows: one row per code of the three data files, in code order, with the
// code's pay and loans summed in 64 bits, its record counts for the notes,
// and its first personnel record's number and texts; and the totals.
//
// The files are read once each and only one row per distinct code is held:
// a row is a few integers, and the texts of the first personnel record are
// kept as stored, up to their zero bytes, in blocks of their own. A table,
// once read, is not changed: threads may read one at once.
#pragma once

#include "data/columns.h"
#include "records/records.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

// Memory straight from the system (an anonymous mapping), given back to
// it whole when freed. A table of millions of codes freed by one thread
// and read anew by another would otherwise stay with the first thread's
// malloc arena, and a server whose workers take turns at reading it would
// grow by a table each time. Throws std::bad_alloc when there is none.
void* mapMemory(std::size_t bytes);
void unmapMemory(void* memory, std::size_t bytes) noexcept;

template <typename T> struct MappedAllocator {
    using value_type = T;
    MappedAllocator() = default;
    template <typename U> MappedAllocator(const MappedAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) { return static_cast<T*>(mapMemory(n * sizeof(T))); }
    void deallocate(T* memory, std::size_t n) noexcept { unmapMemory(memory, n * sizeof(T)); }
    template <typename U> bool operator==(const MappedAllocator<U>&) const noexcept { return true; }
};

template <typename T> using MappedVector = std::vector<T, MappedAllocator<T>>;

// Elements kept in blocks of a fixed number each: growing never moves or
// copies what is held already, where a vector doubling would touch every
// page twice over. The elements are of a type that needs no destructor.
template <typename T> class Chunked {
  public:
    static constexpr std::size_t perBlock = 8192;

    Chunked() = default;
    Chunked(const Chunked&) = delete;
    Chunked& operator=(const Chunked&) = delete;
    ~Chunked() {
        for (T* block : blocks_) MappedAllocator<T>{}.deallocate(block, perBlock);
    }

    std::size_t size() const { return count_; }
    T& operator[](std::size_t i) { return blocks_[i / perBlock][i % perBlock]; }
    const T& operator[](std::size_t i) const { return blocks_[i / perBlock][i % perBlock]; }
    T& push_back(const T& value) {
        static_assert(std::is_trivially_destructible_v<T> && std::is_trivially_copyable_v<T>);
        if (count_ % perBlock == 0) {
            T* block = MappedAllocator<T>{}.allocate(perBlock);
            try {
                blocks_.push_back(block);
            } catch (...) {
                MappedAllocator<T>{}.deallocate(block, perBlock);
                throw;
            }
        }
        T* added = &(*this)[count_++];
        return *new (added) T(value);
    }

  private:
    std::vector<T*> blocks_;
    std::size_t count_ = 0;
};

// Pieces of bytes kept in blocks, each piece whole within one block, and
// found again by the place add() gave: growing never moves what is held.
class KeptBytes {
  public:
    static constexpr std::size_t blockSize = std::size_t{1} << 20;

    KeptBytes() = default;
    KeptBytes(const KeptBytes&) = delete;
    KeptBytes& operator=(const KeptBytes&) = delete;
    ~KeptBytes();

    // Room for `size` bytes (at most blockSize) and its place.
    std::uint64_t add(std::size_t size);
    unsigned char* at(std::uint64_t place) { return blocks_[place / blockSize] + place % blockSize; }
    const unsigned char* at(std::uint64_t place) const {
        return blocks_[place / blockSize] + place % blockSize;
    }

  private:
    std::vector<unsigned char*> blocks_;
    std::size_t used_ = blockSize; // of the last block
};

// What the table holds of one code.
struct CodeRow {
    // Sums in unsigned arithmetic, which wraps where a signed sum could not;
    // they are read as signed 64-bit values (signedSum).
    std::uint64_t pay = 0;
    std::uint64_t loans = 0;
    std::uint64_t personnel = 0; // personnel records with the code
    std::uint64_t salaries = 0;  // salary records with the code
    // With personnel > 0: the place in CodeTable::kept of the first
    // personnel record's number in persenel.dat (from 1, 8 bytes) and its
    // texts, each followed by a zero byte.
    std::uint64_t kept = 0;
    std::int32_t code = 0;
};

struct CodeTable {
    Chunked<CodeRow> rows;             // in the order the files met the codes
    MappedVector<std::uint32_t> order; // the rows' indexes in code order
    KeptBytes kept;
    std::uint64_t pay = 0; // the totals, summed as the rows' sums are
    std::uint64_t loans = 0;
};

inline std::int64_t signedSum(std::uint64_t sum) { return static_cast<std::int64_t>(sum); }

// The codes in code order: how many, and the i-th (from 0).
inline std::size_t codeCount(const CodeTable& table) { return table.order.size(); }
inline const CodeRow& codeRow(const CodeTable& table, std::size_t i) { return table.rows[table.order[i]]; }

// The personnel kind's text column `column` (its index in the kind's
// columns: name 1, family 2, semat 3) of the code's first personnel record,
// as stored up to its zero byte; empty for a code without one.
std::string_view personnelText(const CodeTable& table, const CodeRow& row, std::size_t column);
// That record's number in persenel.dat, from 1; 0 for a code without one.
std::size_t firstPersonnelNumber(const CodeTable& table, const CodeRow& row);

// Appends the code's notes: "no personnel record" or "N personnel
// records", then "N salary records", joined by "; "; several loan records
// give none.
void appendNotes(std::string& out, const CodeRow& row);

// The three kinds' data files in allKinds() order, each opened once to be
// read; one with no file under its name is not opened (a RecordFile that
// never opened, with no error). A dangling symbolic link is a file that
// cannot be read.
using CodeFiles = std::array<RecordFile, recordKindCount>;
CodeFiles openCodeFiles();

// What reading one of them came to.
struct CodeFileRead {
    FileError error;          // failed(): it could not be opened or read
    bool readFailed = false;  // the error came from a read, after the open
    std::size_t trailing = 0; // bytes of a part-record at its end, left out
};
using CodeReads = std::array<CodeFileRead, recordKindCount>;

// Reads every file into the table and closes it, each one that can be read
// even when another cannot, so that each is told; true when all were read,
// and the table is then in code order with its totals. A missing file
// holds no records.
bool readCodeTable(CodeFiles& files, CodeTable& table, CodeReads& reads);

// Tells each file that could not be read, and each part-record left out,
// on standard error as COMMAND's messages, in the files' order.
void warnCodeReads(std::string_view command, const CodeReads& reads);
