// The record store on real files: what each open does to an absent or present
// file, how records go to and from the files byte for byte, the rewrite in
// place, the work file's replacement and every failure path that must leave
// a data file intact, and the lock deadline that bounds every wait for a
// lock another process holds.

#include "records/records.h"
#include "support/harness.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sys/file.h>
#include <sys/syscall.h>
#include <thread>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

using namespace harness;

namespace {

// Every test works inside its own directory, since the store uses bare
// relative names.
class RecordStore : public ::testing::Test {
  protected:
    // getcwd with a null buffer allocates the string itself, hence the free once oldDir_ holds a
    // copy. The old directory must be saved before chdir, because TearDown needs it to get back. A
    // failed ASSERT here keeps the test body from running.
    void SetUp() override {
        char* cwd = getcwd(nullptr, 0);
        ASSERT_NE(cwd, nullptr);
        oldDir_ = cwd;
        free(cwd);
        ASSERT_EQ(chdir(dir_.path().c_str()), 0);
    }
    // Runs before the fixture's members are destroyed, so dir_ is no longer the process's working
    // directory when its destructor runs.
    void TearDown() override { ASSERT_EQ(chdir(oldDir_.c_str()), 0); }

    // The harness helpers take this full name, while the store opens the same file by its bare
    // name through the working directory set in SetUp.
    std::string path(const std::string& name) const { return dir_.file(name); }

    TempDir dir_;

  private:
    std::string oldDir_;
};

// Puts a record where the store's callers expect it, in the kind's shared buffer. The memcpy goes
// through a local KindStore, yet buffered() finds the bytes through a new one, since the buffer
// member is a view of storage that both reach. The size must match exactly: a mismatch records a
// failure and returns from load alone, so the calling test goes on with the old buffer.
void load(RecordKind kind, const Bytes& record) {
    KindStore store = kindStore(kind);
    ASSERT_EQ(record.size(), store.recordSize);
    std::memcpy(store.buffer.data(), record.data(), record.size());
}

// Returns a copy, so a record taken here keeps its bytes when the next readRecord or load
// overwrites the shared buffer.
Bytes buffered(RecordKind kind) {
    RecordBytes b = kindStore(kind).buffer;
    return Bytes(b.begin(), b.end());
}

// Appends the records through one openForAppend and closes the file.
void appendAll(RecordKind kind, const std::vector<Bytes>& records) {
    // One handle serves the whole list, and each record passes through the kind's buffer just
    // before its write, so whatever the buffer held earlier is lost. A failed ASSERT leaves only
    // this helper, not the test that called it.
    RecordFile file = openForAppend(kind);
    ASSERT_TRUE(file.usable());
    for (const Bytes& r : records) {
        load(kind, r);
        EXPECT_TRUE(writeRecord(file, kindStore(kind).buffer));
    }
    EXPECT_TRUE(closeFile(file));
}

// Every record one scan delivers, in order.
std::vector<Bytes> scan(RecordKind kind) {
    // The loop ends at the first false from readRecord. An unusable file gives false at once, so
    // an absent file and an empty one both yield an empty list here; tests that must tell them
    // apart check usable() themselves.
    std::vector<Bytes> records;
    RecordFile file = openForReading(kind);
    while (readRecord(file, kindStore(kind).buffer)) records.push_back(buffered(kind));
    (void)closeFile(file); // its outcome is not what this test checks
    return records;
}

// A kind as the tests know it, with the store's name for it.
struct KindCase : RecordKindInfo {
    // KindCase stays an aggregate with a base class, so in kindCases the first initializer fills
    // the base and the second fills this field.
    RecordKind kind;
};

// Each info must stand beside the matching enumerator. The record sizes differ (72, 36 and 56
// bytes), so a mixed-up pair fails the size check in load.
const KindCase kindCases[] = {
    {persenelKind(), RecordKind::Persenel},
    {hoghughiKind(), RecordKind::Hoghughi},
    {vampKind(), RecordKind::Vamp},
};

void PrintTo(const KindCase& k, std::ostream* os) { *os << k.file; }

// Drops the last four characters, so "persenel.dat" gives "persenel". The dot has to go because
// GoogleTest accepts only letters, digits and underscores in a parameter's name.
std::string kindName(const ::testing::TestParamInfo<KindCase>& info) {
    return info.param.file.substr(0, info.param.file.size() - 4);
}

// RecordStore already derives from ::testing::Test, so the parameter comes in through
// WithParamInterface; TestWithParam would add a second Test base.
class EveryKind : public RecordStore, public ::testing::WithParamInterface<KindCase> {};

} // namespace

// ---- adding and reading --------------------------------------------------------

TEST_P(EveryKind, AppendToAnAbsentFileCreatesItWithTheRecordsBackToBack) {
    const KindCase& k = GetParam();
    // Proves that the file found later was created by the append and was not there before.
    ASSERT_FALSE(exists(path(k.file)));
    std::vector<Bytes> records = {k.sample(1), k.sample(2), k.sample(3)};
    appendAll(k.kind, records);
    Bytes file = readBytes(path(k.file));
    // Three records must take exactly three record sizes, for example 3 * 72 = 216 bytes for
    // persenel, which leaves no room for a header or separators. The ASSERT stops here on a wrong
    // size, before the byte comparison.
    ASSERT_EQ(file.size(), 3 * k.size);
    EXPECT_EQ(file, concat(records));
    EXPECT_EQ(scan(k.kind), records);
}

// Two separate appendAll calls open the file twice, so the second open must also keep what the
// first one added. The expected order is the order of writing: 10 and 11 from before, then 20 to
// 22, then 30.
TEST_P(EveryKind, AppendKeepsTheOldRecordsAndPutsTheNewOnesBehindEveryTime) {
    const KindCase& k = GetParam();
    std::vector<Bytes> old = {k.sample(10), k.sample(11)};
    writeBytes(path(k.file), concat(old));
    appendAll(k.kind, {k.sample(20), k.sample(21), k.sample(22)});
    appendAll(k.kind, {k.sample(30)});
    EXPECT_EQ(readBytes(path(k.file)),
              concat({k.sample(10), k.sample(11), k.sample(20), k.sample(21), k.sample(22), k.sample(30)}));
}

// The file is read through a second handle while the store's own is still open. Bytes held back in
// a user-space buffer until close would not show up in that read.
TEST_P(EveryKind, AnAppendedRecordIsInTheFileBeforeTheFileIsClosed) {
    const KindCase& k = GetParam();
    RecordFile file = openForAppend(k.kind);
    load(k.kind, k.sample(5));
    ASSERT_TRUE(writeRecord(file, kindStore(k.kind).buffer));
    EXPECT_EQ(readBytes(path(k.file)), k.sample(5));
    EXPECT_TRUE(closeFile(file));
}

// An empty file is not treated like an absent one: it opens as usable, the very first read returns
// false, and closing still succeeds.
TEST_P(EveryKind, AnEmptyFileYieldsNoRecord) {
    const KindCase& k = GetParam();
    writeBytes(path(k.file), {});
    RecordFile file = openForReading(k.kind);
    EXPECT_TRUE(file.usable());
    EXPECT_FALSE(readRecord(file, kindStore(k.kind).buffer));
    EXPECT_TRUE(closeFile(file));
}

INSTANTIATE_TEST_SUITE_P(Kinds, EveryKind, ::testing::ValuesIn(kindCases), kindName);

// The buffer gets a known record first, so the last check can show that failed reads left it
// alone. openForAppend is not in the loop because it creates an absent file. Closing a handle that
// never opened counts as success.
TEST_F(RecordStore, ReadingAndUpdatingAnAbsentFileFailAndCreateNothing) {
    load(RecordKind::Vamp, vamp(9, "keep", "this", 1));
    for (auto opener : {openForReading, openForUpdate}) {
        RecordFile file = opener(RecordKind::Vamp);
        EXPECT_FALSE(file.usable());
        EXPECT_FALSE(readRecord(file, kindStore(RecordKind::Vamp).buffer));
        EXPECT_TRUE(closeFile(file));
    }
    EXPECT_FALSE(exists(path("vamp.dat")));
    EXPECT_EQ(buffered(RecordKind::Vamp), vamp(9, "keep", "this", 1));
}

TEST_F(RecordStore, APartRecordAtTheEndIsNeverReturnedAndLandsAtTheBufferFront) {
    Bytes first = persenel(1, "Ali", "Ahmadi", "modir");
    // The 28 bytes run from 0xA0 to 0xBB, all different, so a part that landed even one byte off
    // would show in the comparison.
    Bytes part(28);
    for (std::size_t i = 0; i < part.size(); ++i) part[i] = static_cast<unsigned char>(0xA0 + i);
    writeBytes(path("persenel.dat"), concat({first, part}));

    RecordFile file = openForReading(RecordKind::Persenel);
    RecordBytes buffer = kindStore(RecordKind::Persenel).buffer;
    ASSERT_TRUE(readRecord(file, buffer));
    EXPECT_EQ(buffered(RecordKind::Persenel), first);

    EXPECT_FALSE(readRecord(file, buffer));
    EXPECT_FALSE(file.usable());
    // After the failed read the buffer is a mix: bytes 0 to 27 come from the part-record, and
    // bytes 28 to 71 are still those of the first record. A false result therefore does not mean
    // that the buffer is unchanged.
    Bytes expected = first;
    std::copy(part.begin(), part.end(), expected.begin());
    EXPECT_EQ(buffered(RecordKind::Persenel), expected);

    // Once false, always false, and the buffer is left alone.
    EXPECT_FALSE(readRecord(file, buffer));
    EXPECT_EQ(buffered(RecordKind::Persenel), expected);
    (void)closeFile(file); // its outcome is not what this test checks
    // 72 + 28 = 100 bytes: reading leaves the part-record at its length. Only an open for
    // appending pads it to a whole record.
    EXPECT_EQ(readBytes(path("persenel.dat")).size(), 100u);
}

TEST_F(RecordStore, RecordsWithEqualCodesAreAllReturnedInFileOrder) {
    // Three records share code 7 with a record of code 3 between them, so a scan that sorted by
    // code or dropped duplicates would return a different list.
    std::vector<Bytes> records = {persenel(7, "a", "b", "c"), persenel(3, "d", "e", "f"),
                                  persenel(7, "g", "h", "i"), persenel(7, "j", "k", "l")};
    // Leftovers of a longer text behind a zero byte travel with the record.
    putText(records[2], 4, "longer name here");
    putText(records[2], 4, "g");
    appendAll(RecordKind::Persenel, records);
    // Whole records are compared, not just the texts, so the bytes behind a text's zero byte must
    // survive both the write and the scan.
    EXPECT_EQ(readBytes(path("persenel.dat")), concat(records));
    EXPECT_EQ(scan(RecordKind::Persenel), records);
}

TEST_F(RecordStore, FullWidthTextsKeepTheirZeroByteInTheAreasLastByte) {
    // Each text is one character short of its area, which leaves the last byte for the zero. In
    // persenel the four-byte code comes first, then 19 + 1 bytes fill 4 to 23, 24 + 1 fill 24 to
    // 48 and 22 + 1 fill 49 to 71, which makes 72.
    Bytes p = persenel(1, std::string(19, 'n'), std::string(24, 'f'), std::string(22, 's'));
    Bytes h = hoghughi(2, 0, 0, 0, std::string(19, 'n'));
    Bytes v = vamp(3, std::string(19, 'n'), std::string(27, 'f'), 0);
    // These checks concern the test's own sample, before the store is involved: a zero byte in the
    // wrong place would make the later comparisons prove something else.
    ASSERT_EQ(p[23], 0);
    ASSERT_EQ(p[48], 0);
    ASSERT_EQ(p[71], 0);
    appendAll(RecordKind::Persenel, {p});
    appendAll(RecordKind::Hoghughi, {h});
    appendAll(RecordKind::Vamp, {v});
    EXPECT_EQ(readBytes(path("persenel.dat")), p);
    EXPECT_EQ(readBytes(path("hoghughi.dat")), h);
    EXPECT_EQ(readBytes(path("vamp.dat")), v);
    EXPECT_EQ(scan(RecordKind::Persenel), std::vector<Bytes>{p});
    EXPECT_EQ(scan(RecordKind::Hoghughi), std::vector<Bytes>{h});
    EXPECT_EQ(scan(RecordKind::Vamp), std::vector<Bytes>{v});
}

TEST_F(RecordStore, IntegersAtBothEndsOfTheRangeAndLineEndBytesPassUnchanged) {
    // The values are built from carriage return (0x0D), line feed (0x0A) and 0x1A, which some
    // systems treat as end of file in text mode. Any translation or early stop at these bytes
    // would change the file or cut the scan short.
    std::vector<Bytes> records = {hoghughi(INT32_MIN, INT32_MAX, 0, -1, "min max"),
                                  hoghughi(10, 13, 0x0D0A0D0A, -13, "a\rb\nc"),
                                  hoghughi(0, 0x1A1A1A1A, 0x0A000D00, INT32_MIN, "\x1a\x0d\x0a")};
    appendAll(RecordKind::Hoghughi, records);
    EXPECT_EQ(readBytes(path("hoghughi.dat")), concat(records));
    std::vector<Bytes> back = scan(RecordKind::Hoghughi);
    EXPECT_EQ(back, records);
    ASSERT_EQ(back.size(), 3u);
    // RecordBytes is only a view here, so the vectors in back must outlive the call. The code is
    // decoded at the lowest 32-bit value to show that the sign survives.
    EXPECT_EQ(recordCode(RecordBytes(back[0].data(), back[0].size())), INT32_MIN);
    EXPECT_EQ(recordCode(RecordBytes(back[1].data(), back[1].size())), 10);
}

// ---- rewriting in place ----------------------------------------------------------

namespace {

struct RewriteCase {
    std::size_t target; // index of the record rewritten
    const char* name;
};

void PrintTo(const RewriteCase& c, std::ostream* os) { *os << c.name << " record"; }

std::string rewriteName(const ::testing::TestParamInfo<RewriteCase>& p) { return p.param.name; }

class RewriteInPlace : public RecordStore, public ::testing::WithParamInterface<RewriteCase> {};

} // namespace

// The position of the rewrite follows from the last read and not from the record's code, which
// here changes to 99. The three targets matter separately: the last one must not lengthen the
// file, and the next read must still find the end.
TEST_P(RewriteInPlace, OverwritesExactlyTheRecordJustReadAndReadingGoesOn) {
    std::vector<Bytes> records = {vamp(1, "a", "b", 100), vamp(2, "c", "d", 200), vamp(3, "e", "f", 300)};
    writeBytes(path("vamp.dat"), concat(records));
    Bytes changed = vamp(99, "changed", "family", -5);

    RecordFile file = openForUpdate(RecordKind::Vamp);
    ASSERT_TRUE(file.usable());
    RecordBytes buffer = kindStore(RecordKind::Vamp).buffer;
    std::vector<std::int32_t> seen;
    while (readRecord(file, buffer)) {
        seen.push_back(recordCode(buffer));
        // The code was pushed just before, so the size of seen is one more than the index of the
        // record just read: for target 1 the rewrite happens when seen holds two codes.
        if (seen.size() == GetParam().target + 1) {
            // This replaces the record that was read with the new one in the same buffer. Its old
            // code is already in seen, which is why the list still ends up as 1, 2, 3.
            load(RecordKind::Vamp, changed);
            ASSERT_TRUE(rewriteLastRead(file, buffer));
            // Handed to the file at once, not at close.
            EXPECT_EQ(readBytes(path("vamp.dat")).size(), 3 * 56u);
            Bytes now = readBytes(path("vamp.dat"));
            // Cuts out the rewritten record alone: for the middle target that is bytes 56 to 111
            // of 168.
            EXPECT_EQ(Bytes(now.begin() + static_cast<long>(56 * GetParam().target),
                            now.begin() + static_cast<long>(56 * (GetParam().target + 1))),
                      changed);
        }
    }
    // A rewrite that left the read position wrong would show here, either as 99 read back or as a
    // code that was skipped.
    EXPECT_EQ(seen, (std::vector<std::int32_t>{1, 2, 3}));
    EXPECT_TRUE(closeFile(file));

    records[GetParam().target] = changed;
    EXPECT_EQ(readBytes(path("vamp.dat")), concat(records));
}

INSTANTIATE_TEST_SUITE_P(Places, RewriteInPlace,
                         ::testing::Values(RewriteCase{0, "First"}, RewriteCase{1, "Middle"},
                                           RewriteCase{2, "Last"}),
                         rewriteName);

TEST_F(RecordStore, RewriteNeedsARecordJustRead) {
    Bytes original = concat({persenel(1, "a", "b", "c"), persenel(2, "d", "e", "f")});
    writeBytes(path("persenel.dat"), original);
    RecordBytes buffer = kindStore(RecordKind::Persenel).buffer;

    RecordFile update = openForUpdate(RecordKind::Persenel);
    // The file is open and usable, so it is only the lack of a preceding read that makes this call
    // return false.
    EXPECT_FALSE(rewriteLastRead(update, buffer)); // nothing read yet
    ASSERT_TRUE(readRecord(update, buffer));
    ASSERT_TRUE(readRecord(update, buffer));
    // The third read meets the end of the file and cancels the right to rewrite. Otherwise the
    // next call could still overwrite the second record.
    EXPECT_FALSE(readRecord(update, buffer));
    EXPECT_FALSE(rewriteLastRead(update, buffer)); // the last read returned false
    (void)closeFile(update);                       // its outcome is not what this test checks
    EXPECT_EQ(readBytes(path("persenel.dat")), original);
}

// ---- scans by code ----------------------------------------------------------------

namespace {

// What a scan delivers: each record read with its position, and the buffer,
// the state and the error it ends with.
struct Scan {
    std::vector<std::pair<Bytes, off_t>> delivered;
    Bytes bufferAtEnd;
    bool usable;
    bool readFailed;
    bool operator==(const Scan&) const = default;
};

} // namespace

// A scan by code passes over the other records where they lie in the read
// block, yet leaves everything as a scan of every record filtered by code
// does: the same records at the same positions, each rewritten in its
// place, and at the end the same buffer, whose bytes behind a text's zero
// the next data entry writes out. The file fills several read blocks;
// matches lie first, side by side, across each offset where a 256 KiB read
// ends, and last.
TEST_P(EveryKind, AScanByCodeDeliversAndLeavesWhatAScanOfEveryRecordDoes) {
    const KindCase& k = GetParam();
    constexpr std::int32_t wanted = -7;
    const std::size_t count = 3 * 262144 / k.size + 5;
    std::set<std::size_t> matches = {0, 1, 2, count / 2, count - 1};
    for (std::size_t end = 262144; end < count * k.size; end += 262144) {
        matches.insert(end / k.size);
        matches.insert(end / k.size + 1);
    }
    std::vector<Bytes> records;
    for (std::size_t i = 0; i < count; ++i) {
        Bytes r(k.size);
        for (std::size_t j = 0; j < r.size(); ++j) r[j] = static_cast<unsigned char>(i * 7 + j);
        putInt(r, 0, matches.count(i) ? wanted : static_cast<std::int32_t>(i + 1));
        records.push_back(r);
    }
    Bytes part(k.size / 2, 0xEE);
    RecordBytes buffer = kindStore(k.kind).buffer;
    auto scanned = [&](bool byCode, std::int32_t code, Bytes* rewritten) {
        std::fill(buffer.begin(), buffer.end(), 0x5A);
        Scan scan;
        RecordFile file = rewritten ? openForUpdate(k.kind) : openForReading(k.kind);
        EXPECT_TRUE(file.usable());
        for (;;) {
            bool read = byCode ? readRecordWithCode(file, buffer, code) : readRecord(file, buffer);
            if (!read) break;
            if (recordCode(buffer) != code) continue;
            scan.delivered.emplace_back(Bytes(buffer.begin(), buffer.end()), file.position());
            if (rewritten) {
                // The record keeps its code and gets the number of its place.
                auto place = static_cast<std::size_t>(file.position()) / k.size - 1;
                Bytes changed(buffer.begin(), buffer.end());
                putInt(changed, k.size - 4, static_cast<std::int32_t>(place));
                std::copy(changed.begin(), changed.end(), buffer.begin());
                EXPECT_TRUE(rewriteLastRead(file, buffer));
                std::copy(changed.begin(), changed.end(),
                          rewritten->begin() + static_cast<long>(place * k.size));
            }
        }
        scan.bufferAtEnd.assign(buffer.begin(), buffer.end());
        scan.usable = file.usable();
        scan.readFailed = file.readFailed();
        EXPECT_TRUE(closeFile(file));
        return scan;
    };
    for (bool withPart : {false, true}) {
        Bytes original = concat(records);
        if (withPart) original.insert(original.end(), part.begin(), part.end());
        for (std::int32_t code : {wanted, std::int32_t{-8}}) {
            SCOPED_TRACE(testing::Message()
                         << (withPart ? "with" : "without") << " a part-record, code " << code);
            writeBytes(path(k.file), original);
            Scan every = scanned(false, code, nullptr);
            EXPECT_EQ(every.delivered.size(), code == wanted ? matches.size() : 0u);
            EXPECT_EQ(scanned(true, code, nullptr), every);

            Bytes expected = original;
            Scan rewriting = scanned(true, code, &expected);
            EXPECT_EQ(rewriting.delivered, every.delivered);
            EXPECT_EQ(readBytes(path(k.file)), expected);
        }
    }
}

// A record index whose offset would pass the largest file offset has no
// record: the product must never wrap round to a byte inside the file, where
// a read would deliver the end of one record and the start of the next and a
// rewrite would write over both.
TEST_F(RecordStore, ASeekPastTheLargestOffsetFindsNoRecordAndNeverWrapsRound) {
    Bytes original =
        concat({persenel(1, "a", "b", "c"), persenel(2, "d", "e", "f"), persenel(3, "g", "h", "i")});
    writeBytes(path("persenel.dat"), original);
    RecordBytes buffer = kindStore(RecordKind::Persenel).buffer;
    constexpr auto offsetMax = static_cast<std::size_t>(std::numeric_limits<off_t>::max());
    // 256204778801521552 * 72 wraps to 56, inside record 1.
    for (std::size_t index :
         {std::size_t{256204778801521552u}, offsetMax / 72, SIZE_MAX, SIZE_MAX / 72 + 1}) {
        SCOPED_TRACE(index);
        RecordFile update = openForUpdate(RecordKind::Persenel);
        EXPECT_FALSE(seekRecord(update, index));
        EXPECT_FALSE(readRecord(update, buffer)); // not the first record either
        EXPECT_FALSE(rewriteLastRead(update, buffer));
        (void)closeFile(update);
        EXPECT_EQ(readBytes(path("persenel.dat")), original);
    }
    // An index past the last record is a place all the same: it reads as the end.
    RecordFile update = openForUpdate(RecordKind::Persenel);
    EXPECT_TRUE(seekRecord(update, 3));
    EXPECT_FALSE(readRecord(update, buffer));
    (void)closeFile(update);
    EXPECT_EQ(readBytes(path("persenel.dat")), original);
}

// A page of records is read at its place in one read: whole records only,
// none past the end, and never at an offset past the largest one. The scan
// itself is left where it was.
TEST_F(RecordStore, ReadingRecordsAtTheirPlaceGivesWholeRecordsOnly) {
    Bytes records = concat({vamp(1, "a", "b", 1), vamp(2, "c", "d", 2), vamp(3, "e", "f", 3)});
    writeBytes(path("vamp.dat"), concat({records, Bytes(20, 'x')}));
    RecordFile file = openForReading(RecordKind::Vamp);
    std::array<unsigned char, 56 * 4> out{};
    std::size_t got = 9;
    ASSERT_TRUE(readRecordsAt(file, 1, out, got));
    EXPECT_EQ(got, 2u) << "the part-record at the end is not a record";
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 112), Bytes(records.begin() + 56, records.end()));
    ASSERT_TRUE(readRecordsAt(file, 3, out, got));
    EXPECT_EQ(got, 0u);
    constexpr auto offsetMax = static_cast<std::size_t>(std::numeric_limits<off_t>::max());
    EXPECT_FALSE(readRecordsAt(file, offsetMax / 56, out, got))
        << "the records would end past the largest offset";
    EXPECT_FALSE(readRecordsAt(file, SIZE_MAX, out, got));
    RecordBytes buffer = kindStore(RecordKind::Vamp).buffer;
    ASSERT_TRUE(readRecord(file, buffer));
    EXPECT_EQ(recordCode(buffer), 1) << "the scan starts at the first record still";
    (void)closeFile(file);
}

// When another instance's replacement puts a new file under the name, an
// append and a change move to it; but another user's symbolic link put there
// is not followed, and nothing goes to the file it points at.
TEST_F(RecordStore, AFileReplacedByAnotherUsersLinkIsNotFollowedOnTheReopen) {
    constexpr uid_t nobody = 65534;
    Bytes records = concat({persenel(1, "a", "b", "c"), persenel(2, "d", "e", "f")});
    Bytes victim = concat({persenel(8, "v", "i", "c")});
    RecordBytes buffer = kindStore(RecordKind::Persenel).buffer;
    for (Access access : {Access::Append, Access::Update}) {
        SCOPED_TRACE(access == Access::Append ? "append" : "change");
        writeBytes(path("persenel.dat"), records);
        writeBytes(path("victim"), victim);
        RecordFile file = access == Access::Append ? openForAppend(RecordKind::Persenel)
                                                   : openForUpdate(RecordKind::Persenel);
        ASSERT_TRUE(file.usable());
        ASSERT_EQ(symlink("victim", path("link").c_str()), 0);
        ASSERT_EQ(lchown(path("link").c_str(), nobody, nobody), 0);
        ASSERT_EQ(rename(path("link").c_str(), path("persenel.dat").c_str()), 0);
        load(RecordKind::Persenel, persenel(9, "x", "y", "z"));
        if (access == Access::Append) {
            EXPECT_FALSE(writeRecord(file, buffer));
        } else {
            std::array<unsigned char, 72> read{};
            ASSERT_TRUE(readRecord(file, {read.data(), read.size()}));
            EXPECT_FALSE(rewriteLastRead(file, {read.data(), read.size()}));
        }
        (void)closeFile(file);
        EXPECT_EQ(readBytes(path("victim")), victim);
        ASSERT_EQ(unlink(path("persenel.dat").c_str()), 0);
    }
}

// Writing to a file opened for reading is a programming error: it stops a
// debug build at once, and does nothing in a release build.
TEST_F(RecordStore, AWriteToAFileOpenedForReadingIsAMisuse) {
    Bytes original = concat({persenel(1, "a", "b", "c"), persenel(2, "d", "e", "f")});
    writeBytes(path("persenel.dat"), original);
    RecordBytes buffer = kindStore(RecordKind::Persenel).buffer;
    RecordFile reading = openForReading(RecordKind::Persenel);
    // A record is read first, so the refusals below come from the way the file was opened and not
    // from the lack of a record to rewrite.
    ASSERT_TRUE(readRecord(reading, buffer));
#ifdef NDEBUG
    EXPECT_FALSE(rewriteLastRead(reading, buffer));
    EXPECT_FALSE(writeRecord(reading, buffer));
#else
    // EXPECT_DEATH runs the statement in a child process, so the handle here survives and can
    // still be closed below. The text is a pattern looked for in the child's error output, so
    // rewording the store's assertion messages means changing these lines too.
    EXPECT_DEATH((void)rewriteLastRead(reading, buffer), "opened for updating");
    EXPECT_DEATH((void)writeRecord(reading, buffer), "opened for writing");
#endif
    EXPECT_TRUE(closeFile(reading));
    EXPECT_EQ(readBytes(path("persenel.dat")), original);
}

// ---- the work file ---------------------------------------------------------------

TEST_F(RecordStore, OpenTempEmptiesAnExistingWorkFile) {
    // Stands for a work file left by an earlier run. If its 500 bytes stayed, they would end up in
    // front of the records kept by the next replacement.
    writeBytes(path("temp.dat"), Bytes(500, 'x'));
    WorkFile work = openTemp();
    EXPECT_TRUE(work.usable());
    EXPECT_TRUE(exists(path("temp.dat")));
    EXPECT_EQ(readBytes(path("temp.dat")).size(), 0u);
    discardTemp(work);
    EXPECT_FALSE(exists(path("temp.dat")));
}

// Whatever the umask, no other user can read the records while they are
// copied, nor in a work file a killed delete leaves behind.
TEST_F(RecordStore, TheWorkFileIsPrivateWhileItIsWritten) {
    // With the mask at 0, the mode read below is exactly the one openTemp asked for; a usual mask
    // could hide a request that was too wide. The old mask is put back straight after the open,
    // before an ASSERT can leave the test.
    mode_t mask = umask(0);
    WorkFile work = openTemp();
    umask(mask);
    ASSERT_TRUE(work.usable());
    struct stat st;
    ASSERT_EQ(lstat(path("temp.dat").c_str(), &st), 0);
    // 07777 strips the file type but keeps the special bits, so the comparison demands read and
    // write for the owner and nothing else.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    discardTemp(work);
    EXPECT_FALSE(exists(path("temp.dat")));
}

TEST_F(RecordStore, ReplaceWithTempPutsTheWorkFileInPlaceWithTheDataFilesPermissions) {
    writeBytes(path("hoghughi.dat"), concat({hoghughi(1, 1, 1, 1, "old"), hoghughi(2, 2, 2, 2, "old")}));
    // 0640 differs from the work file's own 0600, so the check at the end can tell permissions
    // carried over from the data file from those the work file started with.
    ASSERT_EQ(chmod(path("hoghughi.dat").c_str(), 0640), 0);
    std::vector<Bytes> kept = {hoghughi(5, 6, 7, 8, "new"), hoghughi(-1, 0, 0, 0, "")};

    WorkFile work = openTemp();
    for (const Bytes& r : kept) {
        load(RecordKind::Hoghughi, r);
        EXPECT_TRUE(writeRecord(work, kindStore(RecordKind::Hoghughi).buffer));
    }
    // The order matters: the work file is complete, then the data file is opened and locked, and
    // only then replaced. replaceWithTemp ends both handles, whatever they were opened for, as the
    // two isOpen checks show.
    RecordFile data = openForReading(RecordKind::Hoghughi);
    ASSERT_TRUE(lockForReplacing(data));
    EXPECT_TRUE(replaceWithTemp(RecordKind::Hoghughi, data, work));
    EXPECT_FALSE(work.isOpen());
    EXPECT_FALSE(data.isOpen());

    EXPECT_EQ(readBytes(path("hoghughi.dat")), concat(kept));
    EXPECT_FALSE(exists(path("temp.dat")));
    struct stat st;
    ASSERT_EQ(stat(path("hoghughi.dat").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

// This is the state after the last record is deleted: the data file must remain with zero bytes
// instead of vanishing, since reading an absent file fails to open.
TEST_F(RecordStore, AnEmptyWorkFileLeavesAnEmptyDataFile) {
    writeBytes(path("vamp.dat"), vamp(1, "a", "b", 2));
    WorkFile work = openTemp();
    RecordFile data = openForReading(RecordKind::Vamp);
    ASSERT_TRUE(lockForReplacing(data));
    EXPECT_TRUE(replaceWithTemp(RecordKind::Vamp, data, work));
    EXPECT_TRUE(exists(path("vamp.dat")));
    EXPECT_EQ(readBytes(path("vamp.dat")).size(), 0u);
    EXPECT_FALSE(exists(path("temp.dat")));
}

TEST_F(RecordStore, DiscardTempRemovesTheWorkFileAndTouchesNoDataFile) {
    Bytes p = persenel(1, "a", "b", "c"), h = hoghughi(2, 3, 4, 5, "d"), v = vamp(6, "e", "f", 7);
    writeBytes(path("persenel.dat"), p);
    writeBytes(path("hoghughi.dat"), h);
    writeBytes(path("vamp.dat"), v);
    WorkFile work = openTemp();
    load(RecordKind::Persenel, persenel(9, "x", "y", "z"));
    // A record is put in the work file so that there is something to throw away; it must reach
    // none of the three data files.
    writeRecord(work, kindStore(RecordKind::Persenel).buffer);
    discardTemp(work);
    EXPECT_FALSE(exists(path("temp.dat")));
    EXPECT_EQ(readBytes(path("persenel.dat")), p);
    EXPECT_EQ(readBytes(path("hoghughi.dat")), h);
    EXPECT_EQ(readBytes(path("vamp.dat")), v);
}

// ---- the delete ---------------------------------------------------------------------

namespace {

using End = DeleteOutcome::End;

// A folder (the working directory), and a delete that drops the records of
// one code, stops at another and keeps the rest.
struct DeleteCase {
    const char* name;
    std::function<void()> setUp;
    std::int32_t dropCode;
    std::int32_t stopCode;
    End end;
    std::size_t dropped;
    std::optional<Bytes> after; // persenel.dat afterwards; nullopt: no such file
};

void PrintTo(const DeleteCase& c, std::ostream* os) { *os << c.name; }

const Bytes partRecord = {'p', 'a', 'r', 't', 0, 1, 2};
Bytes threeRecords() {
    return concat({persenel(1, "Ali", "Karimi", "modir"), persenel(2, "Sara", "Moradi", "hesabdar"),
                   persenel(3, "Reza", "Ahmadi", "karmand")});
}
Bytes withoutTheSecond() {
    return concat({persenel(1, "Ali", "Karimi", "modir"), persenel(3, "Reza", "Ahmadi", "karmand")});
}
void threeRecordsAnd(const Bytes& tail) { writeBytes("persenel.dat", concat({threeRecords(), tail})); }

const DeleteCase deleteCases[] = {
    {"ARecordGoes", [] { threeRecordsAnd({}); }, 2, 0, End::Deleted, 1, withoutTheSecond()},
    {"EveryRecordWithTheCodeGoes",
     [] {
         threeRecordsAnd(concat({persenel(2, "again", "b", "c"), persenel(2, "and", "again", "c")}));
     },
     2, 0, End::Deleted, 3, withoutTheSecond()},
    // A part-record goes with a record that goes, and stays when none does.
    {"APartRecordGoesWithARecord", [] { threeRecordsAnd(partRecord); }, 2, 0, End::Deleted, 1,
     withoutTheSecond()},
    {"NoRecordGoesAndThePartRecordStays", [] { threeRecordsAnd(partRecord); }, 9, 0, End::NoneDropped, 0,
     concat({threeRecords(), partRecord})},
    // Stop calls the delete off, whatever was dropped before it.
    {"StopLeavesTheFileAsItWas", [] { threeRecordsAnd(partRecord); }, 1, 2, End::Stopped, 1,
     concat({threeRecords(), partRecord})},
    {"NoDataFileIsNoneDroppedAndMakesNone", [] {}, 2, 0, End::NoneDropped, 0, std::nullopt},
    {"ADataFileThatCannotBeOpened", [] { ASSERT_EQ(mkdir("persenel.dat", 0755), 0); }, 2, 0, End::CannotOpen,
     0, std::nullopt},
    // A second hard link would keep the deleted record: the replacement is
    // refused and the file stays as it was.
    {"AReplacementThatIsRefused",
     [] {
         threeRecordsAnd({});
         ASSERT_EQ(link("persenel.dat", "second-name"), 0);
     },
     2, 0, End::Refused, 1, threeRecords()},
};

class Deletes : public RecordStore, public ::testing::WithParamInterface<DeleteCase> {};

} // namespace

// The delete reads each whole record into the caller's buffer (the console
// passes its record buffer), and leaves no work file behind whatever its
// end.
TEST_P(Deletes, DropTheChosenRecordsOrLeaveTheFileAsItWas) {
    const DeleteCase& c = GetParam();
    c.setUp();
    unsigned char buffer[sizeof(PersenelRecord)] = {};
    std::int32_t lastSeen = 0;
    DeleteOutcome outcome =
        deleteRecords(RecordKind::Persenel, buffer, [&](std::span<const unsigned char> r) {
            EXPECT_EQ(r.data(), buffer) << "the record is not in the caller's buffer";
            lastSeen = recordCode(r);
            if (lastSeen == c.stopCode) return Verdict::Stop;
            return lastSeen == c.dropCode ? Verdict::Drop : Verdict::Keep;
        });
    EXPECT_EQ(outcome.end, c.end);
    EXPECT_EQ(outcome.dropped, c.dropped);
    EXPECT_EQ(outcome.error.failed(), c.end == End::CannotOpen || c.end == End::Refused);
    if (c.after) {
        EXPECT_EQ(readBytes(path("persenel.dat")), *c.after);
    } else {
        EXPECT_TRUE(!exists(path("persenel.dat")) || std::filesystem::is_directory(path("persenel.dat")));
    }
    EXPECT_FALSE(exists(path("temp.dat")));
}

INSTANTIATE_TEST_SUITE_P(Cases, Deletes, ::testing::ValuesIn(deleteCases),
                         [](const auto& p) { return std::string(p.param.name); });

// ---- a file that ends in a part-record ------------------------------------------

TEST_F(RecordStore, AppendPadsAPartRecordWithZerosToAWholeRecordFirst) {
    Bytes whole = persenel(1, "a", "b", "c");
    Bytes part = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    writeBytes(path("persenel.dat"), concat({whole, part}));
    Bytes added = persenel(2, "new", "one", "here");
    appendAll(RecordKind::Persenel, {added});

    // The 10 bytes gain 62 zeros to make 72, so the new record starts at byte 144. Without the
    // padding it would start at 82, and a scan in steps of 72 would mix the part with the new
    // record. The padded part then counts as a record of its own in the scan.
    Bytes padded = part;
    padded.resize(72, 0);
    Bytes file = readBytes(path("persenel.dat"));
    EXPECT_EQ(file, concat({whole, padded, added}));
    EXPECT_EQ(scan(RecordKind::Persenel), (std::vector<Bytes>{whole, padded, added}));
}

// ---- failures ----------------------------------------------------------------------

namespace {

// Runs `work` in a child under a file-size limit and returns its exit status.
int underFileSizeLimit(rlim_t limit, const std::function<int()>& work) {
    // The limit is set in a child because it binds the whole process: the test runner itself must
    // go on writing files freely.
    pid_t pid = fork();
    if (pid == 0) {
        struct rlimit rl = {limit, limit};
        setrlimit(RLIMIT_FSIZE, &rl);
        // By default this signal ends a process that writes past its limit. Ignored, it lets the
        // write fail with an error that the store can report.
        signal(SIGXFSZ, SIG_IGN);
        // _exit ends the child without running the exit handlers or flushing the output buffers it
        // inherited from the test runner, so nothing is reported twice.
        _exit(work());
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A child killed by a signal gives 128 plus the signal's number, for example 139 for signal
    // 11, so a crash cannot pass for the expected 0.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

} // namespace

// A refused append leaves the file as it was and usable: the next record is
// tried afresh, and stored once there is room again (here the soft file-size
// limit is raised in between).
TEST_F(RecordStore, ARefusedAppendReportsFalseAndTheNextRecordIsTriedAfresh) {
    Bytes old = vamp(7, "old", "one", 1);
    writeBytes(path("vamp.dat"), old);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        signal(SIGXFSZ, SIG_IGN);
        // The soft limit equals the file's present 56 bytes, so an append has no room at all. The
        // hard limit stays high because an unprivileged process cannot raise it again once
        // lowered, and the soft limit is lifted below.
        struct rlimit rl = {old.size(), RLIM_INFINITY};
        setrlimit(RLIMIT_FSIZE, &rl);
        RecordFile file = openForAppend(RecordKind::Vamp);
        if (!file.usable()) _exit(1);
        RecordBytes buffer = kindStore(RecordKind::Vamp).buffer;
        load(RecordKind::Vamp, vamp(1, "refused", "b", 2));
        bool first = writeRecord(file, buffer);
        bool usable = file.usable();
        rl.rlim_cur = RLIM_INFINITY;
        setrlimit(RLIMIT_FSIZE, &rl);
        load(RecordKind::Vamp, vamp(2, "stored", "c", 3));
        bool second = writeRecord(file, buffer);
        bool closed = closeFile(file);
        // Each outcome has its own bit and 0 means that all were as wanted. The first write is the
        // odd one out, as its success is what counts as wrong.
        _exit((first ? 2 : 0) | (usable ? 0 : 4) | (second ? 0 : 8) | (closed ? 0 : 16));
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: not opened, 2: the refused write reported as taken, 4: not "
                                         "usable after it, 8: the next record refused, 16: close failed";
    EXPECT_EQ(readBytes(path("vamp.dat")), concat({old, vamp(2, "stored", "c", 3)}));
}

TEST_F(RecordStore, ARefusedRewriteReportsFalseAndEndsTheScan) {
    Bytes old = concat({hoghughi(1, 1, 1, 1, "a"), hoghughi(2, 2, 2, 2, "b"), hoghughi(3, 3, 3, 3, "c")});
    writeBytes(path("hoghughi.dat"), old);
    // 36 bytes is exactly the first record. The second, at bytes 36 to 71, lies wholly beyond the
    // limit, so nothing of its rewrite can be taken, while reading is not limited.
    int result = underFileSizeLimit(36, [] {
        RecordFile file = openForUpdate(RecordKind::Hoghughi);
        RecordBytes buffer = kindStore(RecordKind::Hoghughi).buffer;
        if (!file.usable() || !readRecord(file, buffer) || !readRecord(file, buffer)) return 1;
        // The buffer still holds the second record as it was read, so the return value, and not
        // the file's content, tells whether the write was refused.
        bool rewritten = rewriteLastRead(file, buffer);
        bool usable = file.usable();
        bool more = readRecord(file, buffer);
        (void)closeFile(file); // its outcome is not what this test checks
        // All three bits mark unwanted outcomes. A refused rewrite makes the handle unusable and
        // stops the scan, unlike a refused append, after which the file can still be written.
        return (rewritten ? 2 : 0) | (usable ? 4 : 0) | (more ? 8 : 0);
    });
    EXPECT_EQ(result, 0) << "1: not read, 2: rewrite reported as done, 4: still usable, 8: the scan went on";
    EXPECT_EQ(readBytes(path("hoghughi.dat")), old);
}

// A rewrite that the file system takes only in part (here the file-size
// limit falls inside the record) is undone: the record keeps its old bytes.
TEST_F(RecordStore, ARewriteRefusedPartWayLeavesTheOldRecord) {
    Bytes data = concat(
        {persenel(1, "first", "f", "s"), persenel(2, "second", "f", "s"), persenel(3, "third", "f", "s")});
    writeBytes(path("persenel.dat"), data);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        struct rlimit limit = {72 + 30, 72 + 30}; // 30 bytes into the second record
        setrlimit(RLIMIT_FSIZE, &limit);
        signal(SIGXFSZ, SIG_IGN);
        RecordFile file = openForUpdate(RecordKind::Persenel);
        RecordBytes buffer = kindStore(RecordKind::Persenel).buffer;
        // load returns nothing, so the comma with true lets it stand in the middle of the
        // condition: read, then fill the buffer, then rewrite. The first record ends at byte 72,
        // inside the limit of 102, so this rewrite is taken.
        bool first = readRecord(file, buffer) &&
                     (load(RecordKind::Persenel, persenel(1, "FIRST", "F", "S")), true) &&
                     rewriteLastRead(file, buffer);
        // The second record covers bytes 72 to 143, of which the limit lets 72 to 101 through.
        // Putting the old bytes back stays within those same 30 bytes, so the limit does not stand
        // in the way of the undo.
        bool second =
            readRecord(file, buffer) &&
            (load(RecordKind::Persenel, persenel(9, "NEW SECOND NAME", "NEW FAMILY", "NEW SEMAT")), true) &&
            rewriteLastRead(file, buffer);
        (void)closeFile(file); // its outcome is not what this test checks
        // Here the bits report success, so the expected status is 1 and not 0: the first rewrite
        // taken, the second refused.
        _exit((first ? 1 : 0) | (second ? 2 : 0));
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1) << "the first rewrite is taken, the second refused";
    Bytes expected = concat(
        {persenel(1, "FIRST", "F", "S"), persenel(2, "second", "f", "s"), persenel(3, "third", "f", "s")});
    EXPECT_EQ(readBytes(path("persenel.dat")), expected);
}

// Records go to the file's end as it is at each write: what another program
// appended meanwhile stays.
TEST_F(RecordStore, AppendGoesBehindWhatAnotherWriterAppendedMeanwhile) {
    RecordFile file = openForAppend(RecordKind::Vamp);
    ASSERT_TRUE(file.usable());
    load(RecordKind::Vamp, vamp(1, "ours", "first", 10));
    ASSERT_TRUE(writeRecord(file, kindStore(RecordKind::Vamp).buffer));
    Bytes theirs = vamp(2, "theirs", "other", 20);
    {
        // A separate stream plays the other program. The block closes it, and so flushes its 56
        // bytes, before the store writes again. A store that kept its own offset would now write
        // at byte 56, over this record, instead of at 112.
        std::ofstream other(path("vamp.dat"), std::ios::binary | std::ios::app);
        other.write(reinterpret_cast<const char*>(theirs.data()),
                    static_cast<std::streamsize>(theirs.size()));
    }
    load(RecordKind::Vamp, vamp(3, "ours", "second", 30));
    ASSERT_TRUE(writeRecord(file, kindStore(RecordKind::Vamp).buffer));
    EXPECT_TRUE(closeFile(file));
    EXPECT_EQ(readBytes(path("vamp.dat")),
              concat({vamp(1, "ours", "first", 10), theirs, vamp(3, "ours", "second", 30)}));
}

TEST_F(RecordStore, AWorkFileThatCannotBeCreatedNeverReplacesTheDataFile) {
    Bytes data = concat({persenel(1, "a", "b", "c"), persenel(2, "d", "e", "f")});
    writeBytes(path("persenel.dat"), data);
    // A directory under the work file's name makes the open fail for every user, root included,
    // which a mere lack of permissions would not do.
    ASSERT_EQ(mkdir(path("temp.dat").c_str(), 0755), 0);

    WorkFile work = openTemp();
    EXPECT_FALSE(work.usable());
    load(RecordKind::Persenel, persenel(3, "g", "h", "i"));
    // Writing to a work file that never opened just returns false, so a caller's copy loop needs
    // no separate check to learn of it. replaceWithTemp must refuse as well, or the data would be
    // lost.
    EXPECT_FALSE(writeRecord(work, kindStore(RecordKind::Persenel).buffer));
    RecordFile file = openForReading(RecordKind::Persenel);
    ASSERT_TRUE(lockForReplacing(file));
    EXPECT_FALSE(replaceWithTemp(RecordKind::Persenel, file, work));
    EXPECT_EQ(readBytes(path("persenel.dat")), data);
    EXPECT_TRUE(std::filesystem::is_directory(path("temp.dat")));
}

TEST_F(RecordStore, AWorkFileWithARefusedWriteIsRemovedAndTheDataFileStays) {
    Bytes data = concat({hoghughi(1, 2, 3, 4, "keep"), hoghughi(5, 6, 7, 8, "these")});
    writeBytes(path("hoghughi.dat"), data);
    // In a child, so that the file-size limit binds only the work file.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The limit leaves room for 27 records of 36 bytes, 972 in all. The 28th would reach 1008,
        // so it is refused and the loop stops. The data file's 72 bytes are well below the limit.
        struct rlimit limit = {1000, 1000};
        setrlimit(RLIMIT_FSIZE, &limit);
        signal(SIGXFSZ, SIG_IGN);
        WorkFile work = openTemp();
        bool allTaken = work.usable();
        for (int i = 0; i < 50 && allTaken; ++i) {
            load(RecordKind::Hoghughi, hoghughi(i, i, i, i, "record"));
            allTaken = writeRecord(work, kindStore(RecordKind::Hoghughi).buffer);
        }
        RecordFile file = openForReading(RecordKind::Hoghughi);
        bool locked = lockForReplacing(file);
        // The work file remembers its refused write: although it holds 27 good records, it must
        // not replace the data file, because it is incomplete.
        bool replaced = replaceWithTemp(RecordKind::Hoghughi, file, work);
        _exit((locked ? 0 : 1) | (replaced ? 2 : 0) | (allTaken ? 0 : 4));
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    int result = WEXITSTATUS(status);
    // Bit 4 is expected, since the 28th write is refused, so only the lock's bit and the
    // replacement's bit are tested.
    EXPECT_EQ(result & 3, 0) << "the lock failed or replaceWithTemp reported success (" << result << ")";
    EXPECT_EQ(readBytes(path("hoghughi.dat")), data);
    EXPECT_FALSE(exists(path("temp.dat")));
}

TEST_F(RecordStore, AWorkFileThatIsASymbolicLinkIsNotFollowed) {
    Bytes victim = Bytes(300, 'v');
    writeBytes(path("victim"), victim);
    Bytes data = vamp(1, "a", "b", 2);
    writeBytes(path("vamp.dat"), data);
    // The target is relative to the link's own directory, so it names the 300-byte file written
    // above. Following the link while emptying the work file would wipe that file.
    ASSERT_EQ(symlink("victim", path("temp.dat").c_str()), 0);

    WorkFile work = openTemp();
    EXPECT_FALSE(work.usable());
    load(RecordKind::Vamp, vamp(3, "c", "d", 4));
    writeRecord(work, kindStore(RecordKind::Vamp).buffer);
    RecordFile file = openForReading(RecordKind::Vamp);
    ASSERT_TRUE(lockForReplacing(file));
    EXPECT_FALSE(replaceWithTemp(RecordKind::Vamp, file, work));
    EXPECT_EQ(readBytes(path("victim")), victim);
    // is_symlink looks at the link itself and not at its target, so this shows that the refused
    // replacement left the link where it was.
    EXPECT_TRUE(std::filesystem::is_symlink(path("temp.dat")));
    EXPECT_EQ(readBytes(path("vamp.dat")), data);
}

TEST_F(RecordStore, CloseReportsSuccessOnEveryKindOfOpenFile) {
    writeBytes(path("persenel.dat"), persenel(1, "a", "b", "c"));
    RecordBytes buffer = kindStore(RecordKind::Persenel).buffer;

    RecordFile append = openForAppend(RecordKind::Persenel);
    load(RecordKind::Persenel, persenel(2, "d", "e", "f"));
    ASSERT_TRUE(writeRecord(append, buffer));
    EXPECT_TRUE(closeFile(append));

    RecordFile reading = openForReading(RecordKind::Persenel);
    ASSERT_TRUE(readRecord(reading, buffer));
    EXPECT_TRUE(closeFile(reading));

    RecordFile update = openForUpdate(RecordKind::Persenel);
    ASSERT_TRUE(readRecord(update, buffer));
    ASSERT_TRUE(rewriteLastRead(update, buffer));
    EXPECT_TRUE(closeFile(update));

    WorkFile work = openTemp();
    ASSERT_TRUE(writeRecord(work, buffer));
    EXPECT_TRUE(closeFile(work));
    // Closing a work file does not remove it; discardTemp still has to be called, and it works on
    // a handle that is already closed.
    discardTemp(work);
    EXPECT_FALSE(exists(path("temp.dat")));
}

TEST_F(RecordStore, ADataFileThatIsADirectoryOpensForNothing) {
    ASSERT_EQ(mkdir(path("persenel.dat").c_str(), 0755), 0);
    RecordBytes buffer = kindStore(RecordKind::Persenel).buffer;
    // Calls on a handle that did not open return false, even a write through openForReading. On a
    // usable file that write would trip the debug assertion, so the store must look at usability
    // before it looks at the way the file was opened.
    for (auto opener : {openForReading, openForUpdate, openForAppend}) {
        RecordFile file = opener(RecordKind::Persenel);
        EXPECT_FALSE(file.usable());
        EXPECT_FALSE(readRecord(file, buffer));
        EXPECT_FALSE(writeRecord(file, buffer));
        (void)closeFile(file); // its outcome is not what this test checks
    }
    struct stat st;
    ASSERT_EQ(stat(path("persenel.dat").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
}

// ---- files dropped without their calls ---------------------------------------------

namespace {

// The directory iterator needs a descriptor of its own, which appears in the set. It takes the
// lowest free number, so two calls give equal sets if nothing was left open between them, while a
// leaked descriptor adds one more number.
std::set<std::string> openDescriptors() {
    std::set<std::string> fds;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        fds.insert(entry.path().filename());
    return fds;
}

// Whether another open file description can take the file's lock at once.
bool lockIsFree(const std::string& path) {
    // An flock lock belongs to the open file description, so opening the file anew conflicts with
    // a lock held through another handle even in the same process. LOCK_NB makes the call return
    // instead of waiting, and close gives back a lock taken here. A file that cannot be opened
    // counts as not free.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool free = flock(fd, LOCK_EX | LOCK_NB) == 0;
    close(fd);
    return free;
}

// The states in which a handle can be dropped. A closed work file has no descriptor or lock left,
// but its name still stands in the directory for the destructor to remove.
enum class Dropped { Reading, Updating, Appending, LockedForReplacing, OpenWorkFile, ClosedWorkFile };

struct DroppedCase {
    const char* name;
    Dropped what;
};

void PrintTo(const DroppedCase& c, std::ostream* os) { *os << c.name; }

const DroppedCase droppedCases[] = {
    {"DataFileForReading", Dropped::Reading},     {"DataFileForUpdating", Dropped::Updating},
    {"DataFileForAppending", Dropped::Appending}, {"DataFileLockedForReplacing", Dropped::LockedForReplacing},
    {"OpenWorkFile", Dropped::OpenWorkFile},      {"ClosedWorkFile", Dropped::ClosedWorkFile},
};

class DroppedFile : public RecordStore, public ::testing::WithParamInterface<DroppedCase> {};

} // namespace

// A file dropped without closeFile, replaceWithTemp or discardTemp leaves no
// descriptor open, no lock held and no work file of this run.
TEST_P(DroppedFile, LeavesNoDescriptorNoLockAndNoWorkFile) {
    const DroppedCase& c = GetParam();
    Bytes old = concat({persenel(1, "a", "b", "c"), persenel(2, "d", "e", "f")});
    writeBytes(path("persenel.dat"), old);
    // Taken before the store opens anything, so that any extra number afterwards belongs to the
    // dropped handle.
    std::set<std::string> before = openDescriptors();
    {
        // Every case has its own braces, so leaving it destroys the handle before the checks
        // below. Nothing may be declared outside them, or the drop would come too late.
        switch (c.what) {
        case Dropped::Reading: {
            RecordFile file = openForReading(RecordKind::Persenel);
            ASSERT_TRUE(file.usable());
            ASSERT_TRUE(readRecord(file, kindStore(RecordKind::Persenel).buffer));
            break;
        }
        case Dropped::Updating: {
            RecordFile file = openForUpdate(RecordKind::Persenel);
            ASSERT_TRUE(file.usable());
            break;
        }
        case Dropped::Appending: {
            RecordFile file = openForAppend(RecordKind::Persenel);
            ASSERT_TRUE(file.usable());
            break;
        }
        case Dropped::LockedForReplacing: {
            RecordFile file = openForUpdate(RecordKind::Persenel);
            ASSERT_TRUE(lockForReplacing(file));
            // Shows that the lock is really held while the handle lives; without this, finding it
            // free at the end would prove nothing about the drop.
            EXPECT_FALSE(lockIsFree(path("persenel.dat")));
            break;
        }
        case Dropped::OpenWorkFile:
        case Dropped::ClosedWorkFile: {
            WorkFile work = openTemp();
            ASSERT_TRUE(work.usable());
            load(RecordKind::Persenel, persenel(9, "x", "y", "z"));
            ASSERT_TRUE(writeRecord(work, kindStore(RecordKind::Persenel).buffer));
            // closeFile gives up the lock at once but leaves the file in place, as the exists
            // check below confirms, so its removal at the end is the destructor's work.
            if (c.what == Dropped::ClosedWorkFile) {
                EXPECT_TRUE(closeFile(work));
                EXPECT_TRUE(lockIsFree(path("temp.dat")));
            }
            ASSERT_TRUE(exists(path("temp.dat")));
            break;
        }
        }
    }
    EXPECT_EQ(openDescriptors(), before);
    EXPECT_TRUE(lockIsFree(path("persenel.dat")));
    EXPECT_FALSE(exists(path("temp.dat")));
    EXPECT_EQ(readBytes(path("persenel.dat")), old);
}

INSTANTIATE_TEST_SUITE_P(Cases, DroppedFile, ::testing::ValuesIn(droppedCases),
                         [](const auto& p) { return std::string(p.param.name); });

// A work file dropped when its name no longer holds it, or in a process that
// did not make it (a child after a fork), leaves what stands under the name
// alone.
TEST_F(RecordStore, ADroppedWorkFileRemovesOnlyItsOwnFileUnderItsName) {
    {
        WorkFile work = openTemp();
        ASSERT_TRUE(work.usable());
        // The open handle keeps the unlinked file alive, so the new file under the same name is
        // certain to be a different one. Dropping the handle must notice that and leave the new
        // file alone.
        ASSERT_EQ(unlink(path("temp.dat").c_str()), 0);
        writeBytes(path("temp.dat"), Bytes(10, 'o')); // another file under the name
    }
    EXPECT_EQ(readBytes(path("temp.dat")), Bytes(10, 'o'));
    ASSERT_EQ(unlink(path("temp.dat").c_str()), 0);

    WorkFile work = openTemp();
    ASSERT_TRUE(work.usable());
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        { WorkFile inChild = std::move(work); } // dropped in a process that did not make it
        // Leaving with _exit keeps the child from destroying the fixture, dir_ included, which
        // still belongs to the parent.
        _exit(exists(path("temp.dat")) ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child removed its parent's work file";
    EXPECT_TRUE(exists(path("temp.dat")));
    // The parent made the file, so here the removal must still work, even after a child has
    // dropped its copy of the handle.
    discardTemp(work);
    EXPECT_FALSE(exists(path("temp.dat")));
}

// A program started without standard input, output or error: no file of the
// store takes one of their numbers, so no screen text can land in it.
TEST_F(RecordStore, NoOpenTakesAStandardDescriptor) {
    writeBytes(path("persenel.dat"), persenel(1, "a", "b", "c"));
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // An open takes the lowest free number, so with these three closed the next one would get
        // 0, 1 or 2 unless the store moves it higher.
        close(STDIN_FILENO);
        close(STDOUT_FILENO);
        close(STDERR_FILENO);
        auto stillClosed = [] {
            // fcntl gives -1 for a descriptor that is not open, so any other answer means that one
            // of the three numbers is in use.
            for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd)
                if (fcntl(fd, F_GETFD) != -1) return false;
            return true;
        };
        // The handles stay open together until the block ends, so each later open runs with the
        // earlier ones still held. Each kind of open sets its own bit, and as standard error is
        // closed, the exit status is the child's only way to report.
        int failed = 0;
        {
            RecordFile reading = openForReading(RecordKind::Persenel);
            failed |= !reading.usable() || !stillClosed() ? 1 : 0;
            RecordFile updating = openForUpdate(RecordKind::Persenel);
            failed |= !updating.usable() || !stillClosed() ? 2 : 0;
            RecordFile appending = openForAppend(RecordKind::Hoghughi); // created
            failed |= !appending.usable() || !stillClosed() ? 4 : 0;
            WorkFile work = openTemp();
            failed |= !work.usable() || !stillClosed() ? 8 : 0;
            discardTemp(work);
        }
        _exit(failed);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0)
        << "1 read, 2 update, 4 append, 8 work file: took a standard descriptor";
}

// ---- files past 2 GiB --------------------------------------------------------------

TEST_F(RecordStore, RecordsPastTwoGibibytesAreScannedRewrittenAndAppendedInPlace) {
    // A sparse file: zero records up to just past 2 GiB, then three real ones.
    constexpr off_t recordSize = 72;
    // Rounds 2 GiB up to a multiple of 72, so that the real records start on a record boundary:
    // 2147483648 + 71 divided by 72 gives 29826162, and times 72 that is 2147483664, 16 bytes past
    // the mark.
    constexpr off_t tail = (2147483648LL + recordSize - 1) / recordSize * recordSize;
    // Makes sure that the offset does not fit a signed 32-bit integer; otherwise the test would
    // pass with a store that counts in 32 bits.
    static_assert(tail > INT32_MAX);
    std::vector<Bytes> last = {persenel(501, "a", "b", "c"), persenel(502, "d", "e", "f"),
                               persenel(503, "g", "h", "i")};
    {
        int fd = open(path("persenel.dat").c_str(), O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        // Lengthening the file this way leaves a hole that reads as zeros, and on file systems
        // with sparse files it takes almost no disk space.
        ASSERT_EQ(ftruncate(fd, tail), 0);
        Bytes all = concat(last);
        ASSERT_EQ(pwrite(fd, all.data(), all.size(), tail), static_cast<ssize_t>(all.size()));
        close(fd);
    }

    RecordFile file = openForUpdate(RecordKind::Persenel);
    ASSERT_TRUE(file.usable());
    RecordBytes buffer = kindStore(RecordKind::Persenel).buffer;
    Bytes changed = persenel(602, "changed", "past", "two gib");
    long long count = 0;
    std::vector<std::int32_t> codes;
    while (readRecord(file, buffer)) {
        ++count;
        std::int32_t code = recordCode(buffer);
        // The records in the hole are all zeros and so have code 0. Only the three real ones get
        // past this line.
        if (code == 0) continue;
        codes.push_back(code);
        // The rewrite happens past 2 GiB, at tail + 72. An offset cut to 32 bits would put the
        // record elsewhere and leave the old one in place.
        if (code == 502) {
            load(RecordKind::Persenel, changed);
            EXPECT_TRUE(rewriteLastRead(file, buffer));
        }
    }
    // The loop also ends when a read goes wrong, so its end alone does not prove that the whole
    // file was scanned.
    EXPECT_FALSE(file.readFailed());
    EXPECT_TRUE(closeFile(file));
    // 29826162 records from the hole and the three real ones make 29826165; a skipped or repeated
    // record would show in this count.
    EXPECT_EQ(count, tail / recordSize + 3);
    EXPECT_EQ(codes, (std::vector<std::int32_t>{501, 502, 503}));

    Bytes added = persenel(504, "j", "k", "l");
    appendAll(RecordKind::Persenel, {added});

    int fd = open(path("persenel.dat").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    struct stat st;
    ASSERT_EQ(fstat(fd, &st), 0);
    EXPECT_EQ(st.st_size, tail + 4 * recordSize);
    // Only the last 288 bytes are read, three records and the added one, since loading the whole
    // file would take more than 2 GiB of memory.
    Bytes end(4 * 72);
    ASSERT_EQ(pread(fd, end.data(), end.size(), tail), static_cast<ssize_t>(end.size()));
    close(fd);
    EXPECT_EQ(end, concat({last[0], changed, last[2], added}));
}

// ---- lock deadlines ------------------------------------------------------------------

namespace {

// What a case keeps open from before the other process takes its lock.
struct Ongoing {
    RecordFile data;
};

// The store's delete of record 2: its refusal, or none.
FileError deleteSecondRecord() {
    int n = 0;
    return deleteRecords(
               RecordKind::Persenel, kindStore(RecordKind::Persenel).buffer,
               [&](std::span<const unsigned char>) { return ++n == 2 ? Verdict::Drop : Verdict::Keep; })
        .error;
}

struct DeadlineCase {
    const char* name;
    const char* held;                    // the file whose lock another process holds
    std::function<void(Ongoing&)> start; // before it takes the lock
    std::function<FileError(Ongoing&)> call;
    std::vector<int> after; // persenel.dat's codes once the call is done
};

void PrintTo(const DeadlineCase& c, std::ostream* os) { *os << c.name; }

Bytes persenelCodes(const std::vector<int>& codes) {
    Bytes all;
    for (int code : codes) all = concat({all, persenel(code, "n" + std::to_string(code), "f", "s")});
    return all;
}

FileError appendNine(RecordFile& file) {
    load(RecordKind::Persenel, persenelCodes({9}));
    (void)writeRecord(file, kindStore(RecordKind::Persenel).buffer);
    return file.error();
}

const DeadlineCase deadlineCases[] = {
    {"OpenToAppend",
     "persenel.dat",
     nullptr,
     [](Ongoing& o) {
         o.data = openForAppend(RecordKind::Persenel);
         return o.data.usable() ? appendNine(o.data) : o.data.error();
     },
     {1, 2, 3, 9}},
    {"Append",
     "persenel.dat",
     [](Ongoing& o) { o.data = openForAppend(RecordKind::Persenel); },
     [](Ongoing& o) { return appendNine(o.data); },
     {1, 2, 3, 9}},
    // The file opened was replaced meanwhile: the wait for the lock of the
    // file now under the name is bounded as well.
    {"AppendAfterAReplacement",
     "persenel.dat",
     [](Ongoing& o) {
         o.data = openForAppend(RecordKind::Persenel);
         writeBytes("replacement", persenelCodes({1, 2, 3}));
         ASSERT_EQ(rename("replacement", "persenel.dat"), 0);
     },
     [](Ongoing& o) { return appendNine(o.data); },
     {1, 2, 3, 9}},
    {"Rewrite",
     "persenel.dat",
     [](Ongoing& o) {
         o.data = openForUpdate(RecordKind::Persenel);
         ASSERT_TRUE(readRecord(o.data, kindStore(RecordKind::Persenel).buffer));
     },
     [](Ongoing& o) {
         load(RecordKind::Persenel, persenelCodes({7}));
         (void)rewriteLastRead(o.data, kindStore(RecordKind::Persenel).buffer);
         return o.data.error();
     },
     {7, 2, 3}},
    {"DeleteLockingTheDataFile",
     "persenel.dat",
     nullptr,
     [](Ongoing&) { return deleteSecondRecord(); },
     {1, 3}},
    {"DeleteWaitingForALiveWorkFile",
     "temp.dat",
     nullptr,
     [](Ongoing&) { return deleteSecondRecord(); },
     {1, 3}},
    {"Rebuild",
     "persenel.dat",
     nullptr,
     [](Ongoing&) {
         Bytes added = persenelCodes({9});
         return appendRecords("persenel.dat", added.size(), added).error;
     },
     {1, 2, 3, 9}},
};

class LockDeadlines : public RecordStore, public ::testing::WithParamInterface<DeadlineCase> {
  protected:
    // Three records, and under temp.dat a live delete's work file when
    // that is the file held.
    void SetUp() override {
        RecordStore::SetUp();
        writeBytes(path("persenel.dat"), persenelCodes({1, 2, 3}));
        if (std::string(GetParam().held) == "temp.dat") writeBytes(path("temp.dat"), Bytes(8, 'w'));
        if (GetParam().start) GetParam().start(ongoing_);
    }
    Ongoing ongoing_;
};

using Seconds = std::chrono::duration<double>;

} // namespace

// Under a deadline the call gives up once it has passed: Busy, nothing
// written, no work file of its own left, and the holder's file as it was.
TEST_P(LockDeadlines, AHeldLockRefusesTheCallAsBusyOnceTheDeadlinePasses) {
    const DeadlineCase& c = GetParam();
    Bytes before = readBytes(path("persenel.dat"));
    Bytes heldBefore = readBytes(path(c.held));
    LockHolder holder(path(c.held));
    ASSERT_TRUE(holder.held());
    auto start = std::chrono::steady_clock::now();
    FileError error;
    {
        LockDeadline deadline(start + std::chrono::milliseconds(300));
        error = c.call(ongoing_);
    }
    Seconds took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(error.call, FileCall::Lock);
    EXPECT_EQ(error.problem, FileProblem::Busy);
    EXPECT_GE(took.count(), 0.3);
    EXPECT_LT(took.count(), 3.0);
    (void)closeFile(ongoing_.data);
    EXPECT_EQ(readBytes(path("persenel.dat")), before) << "something was written";
    EXPECT_EQ(readBytes(path(c.held)), heldBefore);
    if (std::string(c.held) != "temp.dat") {
        EXPECT_FALSE(exists(path("temp.dat")));
    }
}

// With no deadline in its thread (one in another thread does not reach it)
// the same call waits in flock past any deadline, and does its work once
// the holder lets go.
TEST_P(LockDeadlines, WithoutADeadlineTheCallWaitsAndIsDoneOnceTheLockIsLetGo) {
    const DeadlineCase& c = GetParam();
    LockHolder holder(path(c.held));
    ASSERT_TRUE(holder.held());
    LockDeadline elsewhere(std::chrono::steady_clock::now() + std::chrono::milliseconds(100));
    std::atomic<pid_t> tid{0};
    std::atomic<bool> done{false};
    FileError error;
    std::thread waiting([&] {
        tid = gettid();
        error = c.call(ongoing_);
        done = true;
    });
    auto giveUp = std::chrono::steady_clock::now() + waitTimeout;
    while (!done && !(tid != 0 && blockedInSyscall(tid, SYS_flock)) &&
           std::chrono::steady_clock::now() < giveUp)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_FALSE(done) << "the call did not wait for the lock";
    EXPECT_TRUE(blockedInSyscall(tid, SYS_flock));
    holder.letGo();
    waiting.join();
    EXPECT_FALSE(error.failed()) << static_cast<int>(error.call) << " " << error.code;
    (void)closeFile(ongoing_.data);
    EXPECT_EQ(readBytes(path("persenel.dat")), persenelCodes(c.after));
    EXPECT_FALSE(exists(path("temp.dat")));
}

INSTANTIATE_TEST_SUITE_P(Calls, LockDeadlines, ::testing::ValuesIn(deadlineCases),
                         [](const auto& p) { return std::string(p.param.name); });
