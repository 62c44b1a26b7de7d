// Crashes on purpose. A delete, a change, a run of data entry, an import and
// a scrub are recorded through the seam, effect by effect (writes with their
// offsets and bytes, syncs, creates, renames, unlinks), and at every point of that
// sequence the states a power loss may leave on disk are built and checked:
//   - each write since its file's last sync is on disk or lost, whole and
//     independently of the others;
//   - a sync makes everything written to its file before it durable;
//   - a create, rename or unlink is durable once its directory is synced;
//     before that either name state may be found.
// Every subset of the pending writes is tried where there are at most 12;
// beyond that every prefix and 1,000 subsets drawn from a fixed seed.
//
// Beside the model, the process itself is ended right after its N-th file
// call, for every N of a delete and a change, and the files are checked as
// the next run would find them. personnel-web's delete and change of one
// record are checked both ways too.
//
// personnel-data's journalled import, restore and scrub are checked both
// ways with the journal beside the data file: in the model a line appended
// to the journal may also be found torn, and in every state the journal and
// the data file must agree as verify sees them.

#include "data/journal.h"
#include "support/harness.h"
#include "support/seam.h"
#include "support/seam_run.h"
#if PERSONNEL_SEAM_WEB
#include "web/files.h"
#endif

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <sys/stat.h>
#include <tuple>
#include <vector>

using namespace harness;
using seam::Call;
using seam::Event;
using seam::Operation;

namespace {

constexpr std::size_t recordSize = 72;
const std::string dataFile = "persenel.dat";
constexpr std::int32_t wanted = 5;

// More than four read blocks (256 KiB): a delete writes its work file in
// several blocks.
constexpr std::size_t bigCount = 15000;

Bytes bigFile(std::size_t everyNth) {
    Bytes all;
    all.reserve(bigCount * recordSize);
    for (std::size_t i = 0; i < bigCount; ++i) {
        auto code = i % everyNth == 7 ? wanted : static_cast<std::int32_t>(1000 + i);
        Bytes r = persenel(code, "name" + std::to_string(i), "family" + std::to_string(i), "semat");
        all.insert(all.end(), r.begin(), r.end());
    }
    return all;
}

std::size_t matchesIn(const Bytes& file) {
    std::size_t n = 0;
    for (std::size_t at = 0; at + recordSize <= file.size(); at += recordSize) {
        std::int32_t code;
        std::memcpy(&code, file.data() + at, sizeof code);
        if (code == wanted) ++n;
    }
    return n;
}

std::string changeAnswers(std::size_t matches) {
    std::string answers = "5\n";
    for (std::size_t i = 0; i < matches; ++i)
        answers += "5\nnew name " + std::to_string(i) + "\nfamily\nsemat\n";
    return answers;
}

constexpr std::size_t entered = 14; // more pending writes than are tried in every subset

std::string entryAnswers() {
    std::string answers;
    for (std::size_t i = 0; i < entered; ++i) {
        std::string n = std::to_string(i + 1);
        answers += std::to_string(20 + i) + "\nfamily " + n + "\nsemat " + n + "\nname " + n + "\n";
        answers += i + 1 < entered ? "y\n" : "n\n";
    }
    return answers;
}

// ---- the disk model ------------------------------------------------------------------

using Inode = std::uint64_t;

// A write or a cut of one file.
struct FileOp {
    Inode inode;
    bool truncate; // to `offset`
    long long offset;
    std::string data;
};

// A change of a directory entry.
struct NameOp {
    enum Kind : std::uint8_t { Link, Unlink, Rename } kind;
    std::string from, to;
    Inode inode; // Link
};

using Names = std::map<std::string, Inode>;

void applyName(Names& names, const NameOp& op) {
    switch (op.kind) {
    case NameOp::Link: names[op.from] = op.inode; break;
    case NameOp::Unlink: names.erase(op.from); break;
    case NameOp::Rename: {
        auto it = names.find(op.from);
        if (it == names.end()) break;
        Inode inode = it->second;
        names.erase(it);
        names[op.to] = inode;
        break;
    }
    }
}

void applyFile(Bytes& content, const FileOp& op) {
    auto offset = static_cast<std::size_t>(op.offset);
    if (op.truncate) {
        content.resize(offset);
        return;
    }
    if (content.size() < offset + op.data.size()) content.resize(offset + op.data.size());
    std::memcpy(content.data() + offset, op.data.data(), op.data.size());
}

struct Disk {
    Names names; // durable
    std::map<Inode, Bytes> files;
    std::vector<FileOp> pending; // writes not yet synced, in order
    std::vector<NameOp> pendingNames;
};

// What a crash may leave at one point: which pending writes reached the disk
// and how many of the pending name changes did. A write appended to the
// journal may also reach it in part (`torn`: its first half), as a power
// loss in the middle of a line leaves it.
struct CrashState {
    std::vector<bool> kept;
    std::size_t namesKept;
    std::optional<std::size_t> torn;
};

// The file a crash state has under `name`, and its inode (0 with no file).
std::pair<std::optional<Bytes>, Inode> fileIn(const Disk& disk, const CrashState& state,
                                              const std::string& name) {
    Names names = disk.names;
    for (std::size_t i = 0; i < state.namesKept; ++i) applyName(names, disk.pendingNames[i]);
    auto it = names.find(name);
    if (it == names.end()) return {std::nullopt, 0};
    auto file = disk.files.find(it->second);
    Bytes content = file == disk.files.end() ? Bytes{} : file->second;
    for (std::size_t i = 0; i < disk.pending.size(); ++i) {
        if (!state.kept[i] || disk.pending[i].inode != it->second) continue;
        FileOp op = disk.pending[i];
        if (state.torn == i) op.data.resize(op.data.size() / 2);
        applyFile(content, op);
    }
    return {content, it->second};
}

// The subsets of the pending writes that are tried.
std::vector<std::vector<bool>> subsets(std::size_t pending, std::mt19937_64& random) {
    std::vector<std::vector<bool>> all;
    if (pending <= 12) {
        for (std::size_t mask = 0; mask < (std::size_t{1} << pending); ++mask) {
            std::vector<bool> kept(pending);
            for (std::size_t i = 0; i < pending; ++i) kept[i] = (mask >> i) & 1;
            all.push_back(kept);
        }
        return all;
    }
    for (std::size_t n = 0; n <= pending; ++n) {
        std::vector<bool> kept(pending, false);
        std::fill(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(n), true);
        all.push_back(kept);
    }
    for (int i = 0; i < 1000; ++i) {
        std::vector<bool> kept(pending);
        for (std::size_t j = 0; j < pending; ++j) kept[j] = random() & 1;
        all.push_back(kept);
    }
    return all;
}

// What a crash state holds of the files the checks look at: the data file
// (nullopt when its name is missing) with its inode, and the journal.
struct Found {
    std::optional<Bytes> data;
    Inode dataInode = 0;
    std::optional<Bytes> journal;
};

// Checks the files found after a crash at one point; `final` is the point
// after the last effect. Returns a description of what is wrong.
using FoundCheck = std::function<std::string(const Found& found, bool final)>;
// The same for the data file alone.
using StateCheck = std::function<std::string(const std::optional<Bytes>& content, bool final)>;

struct ModelResult {
    std::size_t points = 0;
    std::size_t states = 0;
};

// Walks the recorded effects, checking the crash states before the first
// effect, after each one, and at the end. `withJournal`: the journal's
// states count too, its appended writes whole, lost or torn.
ModelResult walkCrashStates(Disk disk, const std::vector<Event>& events, const FoundCheck& check,
                            bool withJournal) {
    std::mt19937_64 random(20240611);
    ModelResult result;
    auto checkPoint = [&](const std::string& after, bool final) {
        ++result.points;
        std::vector<std::vector<bool>> tried = subsets(disk.pending.size(), random);
        // Only the writes to the files that the data file's name (and the
        // journal's) stand for make a difference: each such choice is
        // checked once.
        std::set<std::tuple<Inode, Inode, std::vector<bool>, std::size_t>> checked;
        std::size_t reported = 0;
        for (std::size_t names = 0; names <= disk.pendingNames.size(); ++names) {
            Names named = disk.names;
            for (std::size_t i = 0; i < names; ++i) applyName(named, disk.pendingNames[i]);
            auto inodeOf = [&](const std::string& name) {
                auto it = named.find(name);
                return it == named.end() ? Inode{0} : it->second;
            };
            Inode target = inodeOf(dataFile);
            Inode journal = withJournal ? inodeOf(journalFileName) : 0;
            for (const std::vector<bool>& kept : tried) {
                std::vector<bool> relevant;
                const std::size_t noneTorn = disk.pending.size();
                std::vector<std::size_t> tearable = {noneTorn}; // then each journal write in turn
                for (std::size_t i = 0; i < kept.size(); ++i) {
                    const FileOp& op = disk.pending[i];
                    if (op.inode != target && (journal == 0 || op.inode != journal)) continue;
                    relevant.push_back(kept[i]);
                    if (kept[i] && op.inode == journal && !op.truncate && op.data.size() > 1)
                        tearable.push_back(i);
                }
                for (std::size_t torn : tearable) {
                    if (!checked.insert({target, journal, relevant, torn}).second) continue;
                    ++result.states;
                    CrashState state{kept, names, std::nullopt};
                    if (torn != noneTorn) state.torn = torn;
                    Found found;
                    std::tie(found.data, found.dataInode) = fileIn(disk, state, dataFile);
                    if (withJournal) found.journal = fileIn(disk, state, journalFileName).first;
                    std::string wrong = check(found, final);
                    if (!wrong.empty() && ++reported <= 3) {
                        auto lost = std::count(relevant.begin(), relevant.end(), false);
                        ADD_FAILURE() << "power lost after " << after << ": " << wrong << " (" << lost
                                      << " of " << relevant.size() << " pending writes to it lost"
                                      << (state.torn ? ", a journal write torn, " : ", ") << names << " of "
                                      << disk.pendingNames.size() << " name changes durable)";
                    }
                }
            }
        }
    };

    checkPoint("nothing", false);
    for (const Event& e : events) {
        if (e.result < 0) continue;
        std::string what = seam::callName(e.call) + (e.path.empty() ? "" : " " + e.path);
        bool effect = true;
        switch (e.call) {
        case Call::Open:
            if (e.created) {
                disk.files.emplace(e.inode, Bytes{});
                disk.pendingNames.push_back({NameOp::Link, e.path, "", e.inode});
            }
            if (e.truncated) disk.pending.push_back({e.inode, true, 0, ""});
            effect = e.created || e.truncated;
            break;
        case Call::Write:
        case Call::Pwrite: disk.pending.push_back({e.inode, false, e.offset, e.data}); break;
        case Call::Ftruncate: disk.pending.push_back({e.inode, true, e.offset, ""}); break;
        case Call::Fdatasync:
        case Call::Fsync:
            if (e.directory) {
                for (const NameOp& op : disk.pendingNames) applyName(disk.names, op);
                disk.pendingNames.clear();
            } else {
                std::vector<FileOp> still;
                for (FileOp& op : disk.pending) {
                    if (op.inode == e.inode)
                        applyFile(disk.files[op.inode], op);
                    else
                        still.push_back(std::move(op));
                }
                disk.pending = std::move(still);
            }
            break;
        case Call::Link: disk.pendingNames.push_back({NameOp::Link, e.path, "", e.inode}); break;
        case Call::Rename: disk.pendingNames.push_back({NameOp::Rename, e.path, e.target, 0}); break;
        case Call::Unlink: disk.pendingNames.push_back({NameOp::Unlink, e.path, "", 0}); break;
        default: effect = false; break;
        }
        if (effect) checkPoint(what, false);
    }
    checkPoint("the end of the operation", true);
    return result;
}

ModelResult checkCrashStates(Disk disk, const std::vector<Event>& events, const StateCheck& check) {
    return walkCrashStates(
        std::move(disk), events, [&](const Found& found, bool final) { return check(found.data, final); },
        false);
}

// The directory as it is before the run: its files are all durable.
Disk diskOf(const TempDir& dir, const std::vector<std::string>& files) {
    Disk disk;
    for (const std::string& name : files) {
        struct stat st;
        if (stat(dir.file(name).c_str(), &st) != 0) continue;
        disk.names[name] = st.st_ino;
        disk.files[st.st_ino] = readBytes(dir.file(name));
    }
    return disk;
}

struct Recorded {
    Disk disk;
    Bytes before;
    Bytes after;
    std::vector<Event> events;
    std::vector<std::string> journal;
};

// The run in a folder that `prepare` makes; the journal's lines as it left them.
using Prepare = std::function<void(const TempDir& dir)>;

Recorded recordPrepared(Operation operation, const Prepare& prepare, const std::string& answers,
                        const ImportSettings& import = {}) {
    Recorded r;
    TempDir dir;
    prepare(dir);
    r.disk = diskOf(dir, {dataFile, journalFileName});
    r.before = readBytes(dir.file(dataFile));
    seam::RunOptions options;
    options.record = true;
    options.recordData = true;
    options.import = import;
    seam::Run run = seam::runOperation(dir.path(), operation, RecordKind::Persenel, answers, options);
    EXPECT_TRUE(!run.timedOut && run.ending.exited && run.ending.status == 0) << "the run did not end";
    r.after = readBytes(dir.file(dataFile));
    r.events = std::move(run.events);
    r.journal = readJournal(dir.path()).lines;
    return r;
}

// `absent`: the run starts without a data file (before is then empty).
// `import`: an import's options.
Recorded recordRun(Operation operation, const Bytes& before, const std::string& answers, bool absent = false,
                   const ImportSettings& import = {}) {
    return recordPrepared(
        operation,
        [&](const TempDir& dir) {
            if (!absent) writeBytes(dir.file(dataFile), before);
        },
        answers, import);
}

bool sameRecord(const Bytes& a, const Bytes& b, std::size_t i) {
    return std::memcmp(a.data() + i * recordSize, b.data() + i * recordSize, recordSize) == 0;
}

} // namespace

// ---- power loss -------------------------------------------------------------------

TEST(PowerLoss, ADeleteLeavesTheOldOrTheNewFileAndTheNewOneOnceItHasEnded) {
    Recorded r = recordRun(Operation::Delete, bigFile(1000), "5\n\n");
    ASSERT_LT(r.after.size(), r.before.size());
    checkCrashStates(r.disk, r.events, [&](const std::optional<Bytes>& content, bool final) -> std::string {
        if (!content) return "the data file is missing";
        if (*content == r.after) return "";
        if (*content == r.before) return final ? "the delete has ended, yet the old file may come back" : "";
        return "the data file is neither the old nor the new one (" + std::to_string(content->size()) +
               " bytes)";
    });
}

TEST(PowerLoss, AChangeLeavesEveryRecordOldOrNewAndAllNewOnceItHasEnded) {
    Bytes before = bigFile(1900); // 8 matches: every subset of the rewrites is tried
    std::size_t matches = matchesIn(before);
    ASSERT_LE(matches, 12u);
    Recorded r = recordRun(Operation::Change, before, changeAnswers(matches));
    ASSERT_NE(r.after, r.before);
    checkCrashStates(r.disk, r.events, [&](const std::optional<Bytes>& content, bool final) -> std::string {
        if (!content) return "the data file is missing";
        if (content->size() != r.before.size()) return "the data file changed its length";
        for (std::size_t i = 0; i < bigCount; ++i) {
            if (sameRecord(*content, r.after, i)) continue;
            if (!sameRecord(*content, r.before, i))
                return "record " + std::to_string(i) + " is neither old nor new";
            if (final) return "the change has ended, yet record " + std::to_string(i) + " may come back old";
        }
        return "";
    });
}

// Each record is synced before the next one is written, so a power loss
// leaves the old records and the first new ones, whole and in order, never
// a gap; and every record whose continue question was asked is there. A
// data file that data entry creates is in its folder for good before its
// first record counts as stored.
TEST(PowerLoss, DataEntryKeepsTheOldRecordsAndTheFirstNewOnesAndAllOnceItHasEnded) {
    for (bool absent : {false, true}) {
        SCOPED_TRACE(absent ? "from no data file" : "from a data file of two records");
        Bytes before =
            absent
                ? Bytes{}
                : concat({persenel(1, "Ali", "Karimi", "modir"), persenel(2, "Sara", "Moradi", "hesabdar")});
        Recorded r = recordRun(Operation::Entry, before, entryAnswers(), absent);
        ASSERT_EQ(r.after.size(), before.size() + entered * recordSize);
        checkCrashStates(r.disk, r.events,
                         [&](const std::optional<Bytes>& content, bool final) -> std::string {
                             if (!content) return absent && !final ? "" : "the data file is missing";
                             if (content->size() < before.size() || content->size() % recordSize != 0 ||
                                 !std::equal(content->begin(), content->end(), r.after.begin()))
                                 return "the file is not the old records and the first new ones, whole";
                             if (final && *content != r.after)
                                 return "data entry has ended, yet records may be lost";
                             return "";
                         });
    }
}

namespace {

constexpr std::int32_t imported = 3000; // the CSV's records, more than one work-file block

std::string importCsv() {
    std::string csv = "code,name,family,semat\n";
    for (std::int32_t i = 0; i < imported; ++i) csv += std::to_string(50000 + i) + ",name,family,semat\n";
    return csv;
}

ImportSettings replacing() {
    ImportSettings settings;
    settings.replace = true;
    return settings;
}

// The file an import leaves: the old records (a part-record padded) and the
// new ones, or with --replace the new ones alone.
std::size_t importedSize(const Bytes& before, bool replace) {
    std::size_t added = static_cast<std::size_t>(imported) * recordSize;
    return replace ? added : (before.size() + recordSize - 1) / recordSize * recordSize + added;
}

} // namespace

// An import makes the data file anew, and so does a restore (--replace):
// after a power loss at any moment the file is the old one or holds every
// new record, and the new one once the import has ended. From no data
// file, none or an empty one stands for the old.
TEST(PowerLoss, AnImportOrARestoreLeavesTheOldOrTheWholeNewFileAndTheNewOneOnceItHasEnded) {
    for (bool replace : {false, true}) {
        for (bool absent : {false, true}) {
            SCOPED_TRACE(std::string(replace ? "--replace, " : "") +
                         (absent ? "from no data file" : "from a large data file with a part-record"));
            Bytes before = absent ? Bytes{} : concat({bigFile(1000), Bytes{'p', 'a', 'r', 't'}});
            Recorded r = recordRun(Operation::Import, before, importCsv(), absent,
                                   replace ? replacing() : ImportSettings{});
            ASSERT_EQ(r.after.size(), importedSize(before, replace));
            checkCrashStates(
                r.disk, r.events, [&](const std::optional<Bytes>& content, bool final) -> std::string {
                    if (content && *content == r.after) return "";
                    bool old = absent ? !content || content->empty() : content && *content == r.before;
                    if (!old)
                        return content ? "the data file is neither the old nor the new one (" +
                                             std::to_string(content->size()) + " bytes)"
                                       : "the data file is missing";
                    return final ? "the import has ended, yet the old file may come back" : "";
                });
        }
    }
}

namespace {

// A large file whose every record has leftovers behind its name, and a
// part-record at its end, which scrub keeps.
Bytes leftoverFile() {
    Bytes all;
    all.reserve(bigCount * recordSize + 5);
    for (std::size_t i = 0; i < bigCount; ++i) {
        std::string older = "an older name ";
        older += std::to_string(i);
        Bytes r = withLeftover(persenel(static_cast<std::int32_t>(i), "", "family", "semat"), 4, older,
                               std::string(1, static_cast<char>('a' + i % 26)));
        all.insert(all.end(), r.begin(), r.end());
    }
    all.insert(all.end(), {'p', 'a', 'r', 't', 0});
    return all;
}

} // namespace

// A scrub makes the data file anew: after a power loss at any moment the
// file is the old one or the scrubbed one, and the scrubbed one once the
// scrub has ended.
TEST(PowerLoss, AScrubLeavesTheOldOrTheScrubbedFileAndTheScrubbedOneOnceItHasEnded) {
    Recorded r = recordRun(Operation::Scrub, leftoverFile(), "");
    ASSERT_EQ(r.after.size(), r.before.size());
    ASSERT_NE(r.after, r.before);
    checkCrashStates(r.disk, r.events, [&](const std::optional<Bytes>& content, bool final) -> std::string {
        if (!content) return "the data file is missing";
        if (*content == r.after) return "";
        if (*content == r.before) return final ? "the scrub has ended, yet the old file may come back" : "";
        return "the data file is neither the old nor the scrubbed one (" + std::to_string(content->size()) +
               " bytes)";
    });
}

// ---- the process ended after each call ----------------------------------------------------

namespace {

// Runs the operation once for every N, ended right after its N-th file call,
// in a folder that `prepare` makes, and checks the folder the next run finds.
void endAfterEveryCall(Operation operation, const Prepare& prepare, const std::string& answers,
                       const ImportSettings& import,
                       const std::function<void(const Recorded&, const TempDir&)>& check) {
    Recorded r = recordPrepared(operation, prepare, answers, import);
    ASSERT_FALSE(r.events.empty());
    for (std::size_t n = 1; n <= r.events.size(); ++n) {
        TempDir dir;
        prepare(dir);
        seam::RunOptions options;
        options.fault = seam::Fault{std::nullopt, n, seam::Failure::Crash, 0};
        options.import = import;
        seam::Run run = seam::runOperation(dir.path(), operation, RecordKind::Persenel, answers, options);
        const Event& call = r.events[n - 1];
        SCOPED_TRACE("ended after call " + std::to_string(n) + ": " + seam::callName(call.call) + " " +
                     call.path);
        ASSERT_TRUE(run.crashed) << "the run did not reach the call";
        check(r, dir);
    }
}

// The same from `before`, checking the data file alone.
template <class Check>
void crashAfterEveryCall(Operation operation, const Bytes& before, const std::string& answers, Check check,
                         const ImportSettings& import = {}) {
    endAfterEveryCall(
        operation, [&](const TempDir& dir) { writeBytes(dir.file(dataFile), before); }, answers, import,
        [&](const Recorded& r, const TempDir& dir) { check(r, readBytes(dir.file(dataFile))); });
}

} // namespace

TEST(EndedAfterEachCall, ADeleteLeavesTheOldOrTheNewFile) {
    crashAfterEveryCall(Operation::Delete, bigFile(1000), "5\n\n", [](const Recorded& r, const Bytes& now) {
        EXPECT_TRUE(now == r.before || now == r.after)
            << "the data file is neither the old nor the new one (" << now.size() << " bytes)";
    });
}

TEST(EndedAfterEachCall, AnImportOrARestoreLeavesTheOldOrTheWholeNewFile) {
    for (bool replace : {false, true}) {
        SCOPED_TRACE(replace ? "--replace" : "appended");
        crashAfterEveryCall(
            Operation::Import, bigFile(1000), importCsv(),
            [replace](const Recorded& r, const Bytes& now) {
                ASSERT_EQ(r.after.size(), importedSize(r.before, replace));
                EXPECT_TRUE(now == r.before || now == r.after)
                    << "the data file is neither the old nor the new one (" << now.size() << " bytes)";
            },
            replace ? replacing() : ImportSettings{});
    }
}

TEST(EndedAfterEachCall, AScrubLeavesTheOldOrTheScrubbedFile) {
    crashAfterEveryCall(Operation::Scrub, leftoverFile(), "", [](const Recorded& r, const Bytes& now) {
        EXPECT_TRUE(now == r.before || now == r.after)
            << "the data file is neither the old nor the scrubbed one (" << now.size() << " bytes)";
    });
}

TEST(EndedAfterEachCall, AChangeLeavesEveryRecordOldOrNew) {
    Bytes before = bigFile(1900);
    crashAfterEveryCall(Operation::Change, before, changeAnswers(matchesIn(before)),
                        [](const Recorded& r, const Bytes& now) {
                            ASSERT_EQ(now.size(), r.before.size());
                            for (std::size_t i = 0; i < bigCount; ++i)
                                if (!sameRecord(now, r.before, i) && !sameRecord(now, r.after, i))
                                    ADD_FAILURE() << "record " << i << " is neither old nor new";
                        });
}

// ---- the journal beside the data file -------------------------------------------------

namespace {

// Records whose names have leftovers behind them, which scrub clears and
// import keeps.
Bytes leftoverRecords(std::int32_t first, std::int32_t count) {
    Bytes all;
    for (std::int32_t code = first; code < first + count; ++code) {
        Bytes r = withLeftover(persenel(code, "", "family", "semat"), 4, "an older name", "n");
        all.insert(all.end(), r.begin(), r.end());
    }
    return all;
}

std::string csvOf(std::initializer_list<int> codes) {
    std::string csv = "code,name,family,semat\n";
    for (int code : codes) csv += std::to_string(code) + ",name,family,semat\n";
    return csv;
}

// A folder with a data file whose journal an import made: an outside line
// for the file it found, then its own, in step with the file.
void journalInStep(const TempDir& dir) {
    writeBytes(dir.file(dataFile), leftoverRecords(1, 3));
    seam::Run run = seam::runOperation(dir.path(), Operation::Import, RecordKind::Persenel, csvOf({100}));
    ASSERT_EQ(run.status, 0) << run.output;
}

struct JournalFixture {
    const char* name;
    void (*prepare)(const TempDir& dir);
};

const JournalFixture journalFixtures[] = {
    {"InStep", journalInStep},
    {"ChangedOutside", // the run writes an outside line first
     [](const TempDir& dir) {
         journalInStep(dir);
         writeBytes(dir.file(dataFile), concat({readBytes(dir.file(dataFile)), leftoverRecords(4, 1)}));
     }},
    {"TornLastLine", // the run cuts it first
     [](const TempDir& dir) {
         journalInStep(dir);
         std::string torn = "{\"seq\":3,\"time\":\"20";
         writeBytes(dir.file(journalFileName),
                    concat({readBytes(dir.file(journalFileName)), Bytes(torn.begin(), torn.end())}));
     }},
    {"NoJournal", // the run makes it
     [](const TempDir& dir) { writeBytes(dir.file(dataFile), leftoverRecords(1, 3)); }},
};

struct JournalledOperation {
    const char* name;
    Operation operation;
    bool replace;
    std::string answers;
};

const JournalledOperation journalledOperations[] = {
    {"Import", Operation::Import, false, csvOf({7, 8, 9})},
    {"Restore", Operation::Import, true, csvOf({7, 8, 9})},
    {"Scrub", Operation::Scrub, false, ""},
};

void PrintTo(const JournalFixture& f, std::ostream* os) { *os << f.name; }
void PrintTo(const JournalledOperation& o, std::ostream* os) { *os << o.name; }

using JournalledCase = std::tuple<JournalledOperation, JournalFixture>;

class JournalledRebuilds : public ::testing::TestWithParam<JournalledCase> {
  protected:
    const JournalledOperation& op() const { return std::get<0>(GetParam()); }
    const JournalFixture& fixture() const { return std::get<1>(GetParam()); }
    ImportSettings settings() const {
        ImportSettings s;
        s.replace = op().replace;
        return s;
    }
    Recorded record() const {
        Recorded r = recordPrepared(op().operation, fixture().prepare, op().answers, settings());
        EXPECT_NE(r.after, r.before) << "the run without a fault changed nothing";
        EXPECT_GE(r.journal.size(), 1u);
        return r;
    }
};

// The inode and size a journal line holds for persenel.dat; nullopt for no
// file.
std::optional<std::pair<std::uint64_t, std::uint64_t>> persenelStateIn(const std::string& line) {
    std::vector<JournalMember> members, files, state;
    if (!parseJournalLine(line, members)) return std::nullopt;
    auto filesValue = memberValue(members, "files");
    if (!filesValue || !parseJsonObject(*filesValue, files)) return std::nullopt;
    auto persenel = memberValue(files, "persenel");
    if (!persenel || !parseJsonObject(*persenel, state)) return std::nullopt;
    auto number = [&](const char* key) {
        return std::stoull(std::string(memberValue(state, key).value_or("0")));
    };
    return std::pair{number("inode"), number("size")};
}

// What verify says of the journal's chain: the lines about a line (hash,
// prev, seq), and whether it noted a torn last line.
struct ChainVerdict {
    std::vector<std::string> broken;
    bool tornNoted = false;
};

ChainVerdict chainOf(const Verdicts& verdicts) {
    ChainVerdict c;
    for (const std::string& line : verdicts.lines) {
        if (line == "journal: torn last line ignored") c.tornNoted = true;
        if (line.starts_with("journal: line ")) c.broken.push_back(line);
    }
    return c;
}

// After any crash the next import in the folder takes the journal as it
// stands, its intact lines kept, and verify then passes.
std::string nextImportVerifies(const TempDir& dir, const std::vector<std::string>& intact) {
    seam::Run next = seam::runOperation(dir.path(), Operation::Import, RecordKind::Persenel, csvOf({900}));
    if (next.status != 0) return "the next import failed: " + next.output;
    std::vector<std::string> now = readJournal(dir.path()).lines;
    if (now.size() < intact.size() || !std::equal(intact.begin(), intact.end(), now.begin()))
        return "the next import did not keep the journal's intact lines";
    Verdicts verify = verifyJournal(dir.path());
    if (verify.status == 0) return "";
    std::string said;
    for (const std::string& line : verify.lines) said += " " + line;
    return "after the next import verify says" + said;
}

// A crash state laid out in a folder of its own, as the next run finds it,
// and checked against the run's journal: the data file old or new; the
// journal's intact lines a start of the run's, sealed, with a torn last line
// noted exactly when there is one; the run's line only with the new file,
// and always once the run has ended; and a new file without its line one
// whose state the last line does not hold, so that verify shows it changed
// (a file rewritten in place, `inPlace`, keeps its inode and size: verify
// sees it by its times, which a crash state does not model). `wrong` says
// what is not so.
struct CrashFolder {
    TempDir dir;
    JournalLines journal;
    bool isNew = false;
    bool holdsLine = false;
    std::string wrong;
};

void layOut(CrashFolder& f, const Found& found, bool final, const Recorded& r, bool inPlace = false) {
    if (!found.data) {
        f.wrong = "the data file is missing";
        return;
    }
    f.isNew = *found.data == r.after;
    if (!f.isNew && *found.data != r.before) {
        f.wrong = "the data file is neither the old nor the new one (" + std::to_string(found.data->size()) +
                  " bytes)";
        return;
    }
    writeBytes(f.dir.file(dataFile), *found.data);
    if (found.journal) writeBytes(f.dir.file(journalFileName), *found.journal);
    f.journal = readJournal(f.dir.path());
    const std::vector<std::string>& lines = f.journal.lines;
    f.holdsLine = lines.size() == r.journal.size();
    ChainVerdict chain = chainOf(verifyJournal(f.dir.path()));
    if (lines.size() > r.journal.size() || !std::equal(lines.begin(), lines.end(), r.journal.begin()))
        f.wrong = "the journal's lines are not a start of the run's";
    else if (!chain.broken.empty())
        f.wrong = "verify says " + chain.broken.front();
    else if (chain.tornNoted != f.journal.torn)
        f.wrong = "verify does not note the torn last line";
    else if (f.holdsLine && !f.isNew)
        f.wrong = "the journal holds the run's line, the data file is the old one";
    else if (final && !f.holdsLine)
        f.wrong = "the run has ended, yet its line may be lost";
    else if (f.isNew && !f.holdsLine && !inPlace && !lines.empty() &&
             persenelStateIn(lines.back()) ==
                 std::pair<std::uint64_t, std::uint64_t>{found.dataInode, found.data->size()})
        f.wrong = "the data file is the new one, unsigned, and verify does not show it changed";
}

} // namespace

// A power loss at any point of a journalled import, restore or scrub leaves
// the data file old or new and the journal's intact lines a start of the
// run's, sealed (verify finds no line broken, and notes a torn last line
// exactly when the journal ends inside one). The journal and the file agree
// as verify sees them: when the journal holds the run's line, the file is
// the new one; when the file is the new one and the journal does not hold
// the line, its last line holds another file, so verify shows the file
// changed (a crash state keeps a file's inode and size, and the file is
// never written in place, so a line's state is the file's exactly when
// these two are). Once the run has ended its line is there. And from every
// journal found, the next import goes on to a journal verify passes.
TEST_P(JournalledRebuilds, APowerLossLeavesTheJournalHoldingTheChangeOrVerifyShowingIt) {
    Recorded r = record();
    // The journals the next import was run on, and whether the file was the new one.
    std::set<std::string> continued;
    std::size_t unsignedStates = 0, tornStates = 0;
    walkCrashStates(
        r.disk, r.events,
        [&](const Found& found, bool final) -> std::string {
            CrashFolder f;
            layOut(f, found, final, r);
            if (!f.wrong.empty()) return f.wrong;
            tornStates += f.journal.torn;
            unsignedStates += f.isNew && !f.holdsLine;
            if (!continued.insert(text(found.journal.value_or(Bytes{})) + (f.isNew ? "n" : "o")).second)
                return "";
            return nextImportVerifies(f.dir, f.journal.lines);
        },
        true);
    // The walk met the states that matter here.
    EXPECT_GT(tornStates, 0u) << "no state with a torn line";
    EXPECT_GT(unsignedStates, 0u) << "no state with the new file and without its line";
}

// The process ended right after each of its file calls: the journal holds
// the run's line only with the new file, the new file without it is shown
// by verify as changed since the last line, no line is broken, and the next
// import goes on to a journal verify passes.
TEST_P(JournalledRebuilds, EndedAfterEachCallTheJournalHoldsTheChangeOrVerifyShowsIt) {
    std::size_t unsignedEnds = 0;
    endAfterEveryCall(
        op().operation, fixture().prepare, op().answers, settings(),
        [&](const Recorded& rec, const TempDir& dir) {
            Bytes now = readBytes(dir.file(dataFile));
            bool isNew = now == rec.after;
            EXPECT_TRUE(isNew || now == rec.before)
                << "the data file is neither the old nor the new one (" << now.size() << " bytes)";
            std::vector<std::string> lines = readJournal(dir.path()).lines;
            bool holdsLine = lines.size() == rec.journal.size();
            EXPECT_LE(lines.size(), rec.journal.size());
            Verdicts verify = verifyJournal(dir.path());
            EXPECT_EQ(chainOf(verify).broken, std::vector<std::string>{});
            if (holdsLine) {
                EXPECT_TRUE(isNew) << "the journal holds the run's line, the file is old";
            }
            if (isNew && !holdsLine) {
                ++unsignedEnds;
                std::string changed =
                    "journal: persenel.dat changed since line " + std::to_string(lines.size());
                EXPECT_EQ(verify.status, 1);
                EXPECT_NE(std::find(verify.lines.begin(), verify.lines.end(), changed), verify.lines.end())
                    << "the new file is unsigned and verify does not say " << changed;
            }
            EXPECT_EQ(nextImportVerifies(dir, lines), "");
        });
    EXPECT_GT(unsignedEnds, 0u) << "no run ended with the new file and without its line";
}

INSTANTIATE_TEST_SUITE_P(Journal, JournalledRebuilds,
                         ::testing::Combine(::testing::ValuesIn(journalledOperations),
                                            ::testing::ValuesIn(journalFixtures)),
                         [](const auto& p) {
                             return std::string(std::get<0>(p.param).name) + "Into" +
                                    std::get<1>(p.param).name;
                         });

// ---- personnel-web's delete and change ------------------------------------------------

#if PERSONNEL_SEAM_WEB

namespace {

// A web write of one record, a match in the middle of the file, against its
// fingerprint: the file changes as a whole from old to new (a change of
// one record is the old file or the new one too).
struct WebWrite {
    const char* name;
    Operation operation;
};

void PrintTo(const WebWrite& w, std::ostream* os) { *os << w.name; }

const WebWrite webWrites[] = {{"Delete", Operation::WebDelete}, {"Change", Operation::WebChange}};

class WebWrites : public ::testing::TestWithParam<WebWrite> {
  protected:
    static constexpr std::size_t index = 7007; // a match of bigFile(1000)
    Bytes before = bigFile(1000);
    std::string answers() const {
        Bytes r(before.begin() + static_cast<std::ptrdiff_t>(index * recordSize),
                before.begin() + static_cast<std::ptrdiff_t>((index + 1) * recordSize));
        return std::to_string(index + 1) + " " + fingerprint(r);
    }
};

} // namespace

// The write is journalled too: its line is in the journal only once the new
// file is durable, and a delete's new file without its line is one verify
// shows changed (a change in place keeps the inode and size, and verify
// sees it by its times, which a crash state does not model).
TEST_P(WebWrites, APowerLossLeavesTheOldOrTheNewFileAndTheNewOneOnceTheWriteHasEnded) {
    Recorded r = recordRun(GetParam().operation, before, answers());
    ASSERT_NE(r.after, r.before) << "the write without a fault wrote nothing";
    ASSERT_EQ(r.journal.size(), 2u) << "an outside line for the file found, then the write's";
    bool inPlace = GetParam().operation == Operation::WebChange;
    walkCrashStates(
        r.disk, r.events,
        [&](const Found& found, bool final) {
            CrashFolder f;
            layOut(f, found, final, r, inPlace);
            return f.wrong;
        },
        true);
}

TEST_P(WebWrites, EndedAfterEachCallTheFileIsTheOldOrTheNewOne) {
    crashAfterEveryCall(GetParam().operation, before, answers(), [](const Recorded& r, const Bytes& now) {
        ASSERT_NE(r.after, r.before);
        EXPECT_TRUE(now == r.before || now == r.after)
            << "the data file is neither the old nor the new one (" << now.size() << " bytes)";
    });
}

INSTANTIATE_TEST_SUITE_P(Web, WebWrites, ::testing::ValuesIn(webWrites),
                         [](const auto& p) { return std::string(p.param.name); });

#endif
