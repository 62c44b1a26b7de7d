// Every file call of every operation failed on purpose. Each operation runs
// once without a fault while the seam records its calls; then each recorded
// call is failed in turn, with EIO, ENOSPC and EFBIG, and read, write and
// pwrite also with a short count and with a short count followed by a
// refusal. The table of cases comes from the recording, so it follows the
// store's calls as they are.
//
// After each case: the data file holds whole records, each old or new; the
// records the operator was not told about are the ones stored; no work file
// is left behind; the run ended by itself.

#include "data/journal.h"
#include "support/harness.h"
#include "support/seam.h"
#include "support/seam_run.h"
#if PERSONNEL_SEAM_WEB
#include "web/files.h"
#endif

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

using namespace harness;
using seam::Call;
using seam::Event;
using seam::Failure;
using seam::Fault;
using seam::Operation;

namespace {

constexpr std::size_t recordSize = 72;
const std::string dataFile = "persenel.dat";
constexpr std::int32_t wanted = 5;
constexpr mode_t dataMode = 0640; // not what a new file gets, so a lost mode shows

// A file of more than one read block (256 KiB), the matches in the first,
// the middle and the last record.
constexpr std::size_t bigCount = 4000;
const std::vector<std::size_t> matchAt = {0, bigCount / 2, bigCount - 1};

Bytes bigFile() {
    Bytes all;
    all.reserve(bigCount * recordSize);
    std::size_t next = 0;
    for (std::size_t i = 0; i < bigCount; ++i) {
        bool match = next < matchAt.size() && matchAt[next] == i;
        if (match) ++next;
        auto code = match ? wanted : static_cast<std::int32_t>(1000 + i);
        Bytes r = persenel(code, "name" + std::to_string(i), "family" + std::to_string(i), "semat");
        all.insert(all.end(), r.begin(), r.end());
    }
    return all;
}

Bytes record(const Bytes& file, std::size_t i) {
    auto at = file.begin() + static_cast<std::ptrdiff_t>(i * recordSize);
    return Bytes(at, at + static_cast<std::ptrdiff_t>(recordSize));
}

// The failures a recorded call meets.
struct Injection {
    Failure failure;
    int error;
    const char* name;
};

std::vector<Injection> injectionsFor(Call call) {
    std::vector<Injection> all = {
        {Failure::Error, EIO, "EIO"}, {Failure::Error, ENOSPC, "ENOSPC"}, {Failure::Error, EFBIG, "EFBIG"}};
    if (call == Call::Read || call == Call::Pread || call == Call::Write || call == Call::Pwrite) {
        all.push_back({Failure::ShortCount, 0, "a short count"});
        all.push_back({Failure::ShortThenError, ENOSPC, "a short count, then ENOSPC"});
    }
    return all;
}

// What a case is checked against: the files before and after the run
// without a fault, and that run's output.
struct Baseline {
    Bytes before;
    Bytes after;
    std::string output;
    std::vector<Event> calls;
    std::size_t firstRead = 0; // the first read of the data file, by position among the calls
};

// One failed call, as the checks see it.
struct Case {
    const Event& call;    // as recorded without a fault
    std::size_t position; // among the calls
    Injection injection;
    seam::Run run;
    Bytes now;
    mode_t mode;
    bool workFileLeft;
    std::string note; // the data file's user attribute afterwards
};

// A user attribute on the data file of a delete and an import, which the
// new file must keep.
const std::string note = "payroll";

bool isDataSync(const Event& e) {
    return (e.call == Call::Fdatasync || e.call == Call::Fsync) && !e.directory;
}

// A message that follows a failure at close belongs to no one record.
bool failsAtClose(const Event& e) { return isDataSync(e) || (e.call == Call::Close && !e.directory); }

using Check = std::function<void(const Baseline&, const Case&)>;

struct OperationCase {
    const char* name;
    Operation operation;
    Bytes before;
    std::string answers;
    Check check;
    bool attribute = false; // the data file has a user attribute
};

// ---- the checks of each operation ---------------------------------------------------

constexpr std::size_t entered = 3;

std::string entryAnswers() {
    std::string answers;
    for (std::size_t i = 0; i < entered; ++i) {
        std::string n = std::to_string(i + 1);
        answers += std::to_string(20 + i) + "\nfamily " + n + "\nsemat " + n + "\nname " + n + "\n";
        answers += i + 1 < entered ? "y\n" : "n\n";
    }
    return answers + "\n"; // a key for a pause, should there be one
}

void checkEntry(const Baseline& base, const Case& c) {
    const std::string& out = c.run.output;
    if (out.find(notFoundTheFile) != std::string::npos) {
        EXPECT_EQ(c.now, base.before) << "the file could not be opened, yet it changed";
        return;
    }
    std::vector<bool> refused = refusedRecords(out, persenelKind().lastEntryPrompt());
    ASSERT_EQ(refused.size(), entered) << out;
    // The old bytes (with the padding of a part-record), then each record
    // that was not reported as refused.
    std::size_t kept = base.after.size() - entered * recordSize;
    Bytes expected(base.after.begin(), base.after.begin() + static_cast<std::ptrdiff_t>(kept));
    for (std::size_t i = 0; i < entered; ++i) {
        if (refused[i]) continue;
        Bytes r = record(Bytes(base.after.begin() + static_cast<std::ptrdiff_t>(kept), base.after.end()), i);
        expected.insert(expected.end(), r.begin(), r.end());
    }
    EXPECT_EQ(c.now, expected) << "the file does not hold the old records plus those not reported refused";
    // Each record is synced as it is stored, and the file again at close: a
    // failed sync is reported with its record, or after the last question.
    if (isDataSync(c.call)) {
        EXPECT_NE(out.find(cantWrite), std::string::npos) << "a sync failed and the operator was not told";
    }
}

void checkChange(const Baseline& base, const Case& c) {
    ASSERT_EQ(c.now.size(), base.before.size()) << "the file changed its length";
    const std::string& out = c.run.output;
    // One segment per match shown: from its new-data line to the next.
    std::vector<std::string> segments;
    for (auto at = out.find(newDataRule); at != std::string::npos;) {
        auto next = out.find(newDataRule, at + 1);
        segments.push_back(out.substr(at, next == std::string::npos ? std::string::npos : next - at));
        at = next;
    }
    ASSERT_LE(segments.size(), matchAt.size());
    std::size_t match = 0;
    for (std::size_t i = 0; i < bigCount; ++i) {
        Bytes now = record(c.now, i);
        bool isMatch = match < matchAt.size() && matchAt[match] == i;
        if (!isMatch) {
            if (now != record(base.before, i))
                ADD_FAILURE() << "record " << i << " is not a match, yet it changed";
            continue;
        }
        bool shown = match < segments.size();
        bool refused = shown && !failsAtClose(c.call) && segments[match].find(cantWrite) != std::string::npos;
        const Bytes& want = shown && !refused ? base.after : base.before;
        EXPECT_EQ(now, record(want, i)) << "match " << match << " (record " << i << ") is "
                                        << (now == record(base.before, i)  ? "old"
                                            : now == record(base.after, i) ? "new"
                                                                           : "neither old nor new")
                                        << " though it was "
                                        << (!shown    ? "not shown"
                                            : refused ? "refused"
                                                      : "stored");
        ++match;
    }
    if (isDataSync(c.call)) {
        ASSERT_FALSE(segments.empty());
        EXPECT_NE(segments.back().find(cantWrite), std::string::npos)
            << "the sync at close failed and the operator was not told";
    }
}

// A data file that cannot be opened or read at all deletes as one without
// records, with no message. Once a match was read, the operator learns
// whether the file was rewritten.
void checkDelete(const Baseline& base, const Case& c) {
    bool told = c.run.output.find(cantWrite) != std::string::npos;
    bool matchRead = c.position > base.firstRead ||
                     (c.position == base.firstRead && c.injection.failure != Failure::Error);
    if (c.now == base.before) {
        EXPECT_TRUE(told || !matchRead)
            << "a match was read, the file was not rewritten and the operator was not told";
    } else if (c.now == base.after) {
        EXPECT_FALSE(told)
            << "the records were deleted, yet the operator was told the file could not be written";
        EXPECT_EQ(c.note, note) << "the new file lost the data file's user attribute";
    } else {
        ADD_FAILURE() << "the data file is neither its old nor its new content (" << c.now.size()
                      << " bytes)";
    }
}

// The journal's refusal: the change is not made (a journal that cannot be
// had), or it is made and told unjournalled after the command's own line.
const std::string journalUnwritable = "journal: can't write journal.log: ";

// A change that was made says so as the run without a fault does, and then,
// when its journal line could not be written, that alone.
void expectDoneOutput(const std::string& out, const std::string& expected, const char* what) {
    if (out.size() > expected.size() && out.compare(0, expected.size(), expected) == 0) {
        std::string rest = out.substr(expected.size());
        EXPECT_EQ(rest.rfind(journalUnwritable, 0), 0u) << what << ": " << out;
        EXPECT_EQ(rest.find('\n'), rest.size() - 1) << what << ": " << out;
        return;
    }
    EXPECT_EQ(out, expected) << what;
}

// An import's file is the old one, with the refusal reported, or holds every
// new record, with the attribute kept; never anything in between.
void checkImport(const Baseline& base, const Case& c) {
    const std::string& out = c.run.output;
    if (c.now == base.before) {
        EXPECT_TRUE(out.find("import: persenel.dat: ") != std::string::npos ||
                    out.find(journalUnwritable) != std::string::npos)
            << "the import did not happen and nothing says so: " << out;
    } else if (c.now == base.after) {
        expectDoneOutput(out, base.output, "the records were imported, yet the import says otherwise");
        EXPECT_EQ(c.note, note) << "the new file lost the data file's user attribute";
    } else {
        ADD_FAILURE() << "the data file is neither its old nor its new content (" << c.now.size()
                      << " bytes)";
    }
}

// A scrub's file is the old one, with the refusal reported, or the scrubbed
// one, with the attribute kept; never anything in between.
void checkScrub(const Baseline& base, const Case& c) {
    const std::string& out = c.run.output;
    if (c.now == base.before) {
        EXPECT_TRUE(out.find("scrub: persenel.dat: ") != std::string::npos ||
                    out.find(journalUnwritable) != std::string::npos)
            << "the scrub did not happen and nothing says so: " << out;
    } else if (c.now == base.after) {
        expectDoneOutput(out, base.output, "the file was scrubbed, yet the scrub says otherwise");
        EXPECT_EQ(c.note, note) << "the new file lost the data file's user attribute";
    } else {
        ADD_FAILURE() << "the data file is neither its old nor its new content (" << c.now.size()
                      << " bytes)";
    }
}

// Show list and search change nothing, and a failed read ends the scan with
// no message: what is shown is the start of the full output.
void checkReader(const Baseline& base, const Case& c) {
    EXPECT_EQ(c.now, base.before) << "a reading operation changed the file";
    const std::string& out = c.run.output;
    bool cannotOpen = out.size() >= 10 && out.ends_with(cantOpen) && out.find("code=") == std::string::npos;
    EXPECT_TRUE(base.output.starts_with(out) || cannotOpen)
        << "the output is not the start of the full output:\n"
        << out.substr(out.size() > 400 ? out.size() - 400 : 0);
}

// personnel-web's delete and change work on one record, a match in the
// middle of the file, against its fingerprint.
constexpr std::size_t webRecord = bigCount / 2;

// The answer's word: the output up to a reason or the line end.
std::string answerOf(const std::string& output) { return output.substr(0, output.find_first_of(":\n")); }

// An answer never says Done unless the data file holds what was written.
void checkWebAnswer(const Baseline& base, const Case& c, bool written) {
    ASSERT_EQ(answerOf(base.output), "Done") << "the write without a fault: " << base.output;
    if (!written) {
        EXPECT_NE(answerOf(c.run.output), "Done")
            << "the answer is Done, yet the file does not hold the write";
    }
}

// A web delete's file is the old one, or the new one with the attribute
// kept and the answer Done; never anything in between.
void checkWebDelete(const Baseline& base, const Case& c) {
    if (c.now == base.before) {
        checkWebAnswer(base, c, false);
    } else if (c.now == base.after) {
        EXPECT_EQ(answerOf(c.run.output), "Done")
            << "the record was deleted, yet the answer is " << c.run.output;
        EXPECT_EQ(c.note, note) << "the new file lost the data file's user attribute";
    } else {
        ADD_FAILURE() << "the data file is neither its old nor its new content (" << c.now.size()
                      << " bytes)";
    }
}

// A web change leaves every other record as it was, and its record old or
// new: new when the answer is Done, old when it is not, unless the data
// file's sync or close at the end failed after the record went in.
void checkWebChange(const Baseline& base, const Case& c) {
    ASSERT_EQ(c.now.size(), base.before.size()) << "the file changed its length";
    Bytes old = record(base.before, webRecord), now = record(c.now, webRecord);
    Bytes expected = base.before;
    std::copy(now.begin(), now.end(), expected.begin() + static_cast<std::ptrdiff_t>(webRecord * recordSize));
    EXPECT_TRUE(c.now == expected) << "a record the change did not name changed";
    bool isNew = now == record(base.after, webRecord);
    EXPECT_TRUE(now == old || isNew) << "the record is neither old nor new";
    checkWebAnswer(base, c, isNew);
    if (answerOf(c.run.output) == "Done") {
        EXPECT_TRUE(isNew) << "the answer is Done, yet the record is the old one";
    } else if (!failsAtClose(c.call)) {
        EXPECT_EQ(now, old) << "the answer is " << c.run.output << ", yet the record was changed";
    }
}

std::string describe(const Case& c, std::size_t nth) {
    std::ostringstream s;
    s << seam::callName(c.call.call) << " #" << nth;
    if (!c.call.path.empty())
        s << " (" << c.call.path << (c.call.target.empty() ? "" : " -> " + c.call.target) << ")";
    if (c.call.directory) s << " (the directory)";
    s << " fails with " << c.injection.name;
    return s.str();
}

void runTable(const OperationCase& op) {
    auto prepare = [&](const TempDir& dir) {
        writeBytes(dir.file(dataFile), op.before);
        ASSERT_EQ(chmod(dir.file(dataFile).c_str(), dataMode), 0);
        if (op.attribute) {
            ASSERT_EQ(setxattr(dir.file(dataFile).c_str(), "user.note", note.data(), note.size(), 0), 0);
        }
    };

    Baseline base;
    base.before = op.before;
    {
        TempDir dir;
        prepare(dir);
        seam::RunOptions recording;
        recording.record = true;
        seam::Run run =
            seam::runOperation(dir.path(), op.operation, RecordKind::Persenel, op.answers, recording);
        ASSERT_FALSE(run.timedOut);
        ASSERT_TRUE(run.ending.exited && run.ending.status == 0) << "the run without a fault did not end";
        base.after = readBytes(dir.file(dataFile));
        base.output = run.output;
        base.calls = run.events;
    }
    // The seam sees the store's calls: the store looks at a name or opens its
    // files first.
    ASSERT_FALSE(base.calls.empty()) << "no call of the store went through the seam";
    Call first = base.calls.front().call;
    ASSERT_TRUE(first == Call::Open || first == Call::Stat || first == Call::Lstat);

    for (std::size_t i = 0; i < base.calls.size(); ++i) {
        if (base.calls[i].call == Call::Read) {
            base.firstRead = i;
            break;
        }
    }

    std::map<Call, std::size_t> seen; // calls of each kind so far
    for (std::size_t position = 0; position < base.calls.size(); ++position) {
        const Event& call = base.calls[position];
        std::size_t nth = ++seen[call.call];
        for (const Injection& injection : injectionsFor(call.call)) {
            TempDir dir;
            prepare(dir);
            Fault fault{call.call, nth, injection.failure, injection.error};
            seam::RunOptions failing;
            failing.fault = fault;
            failing.timeout = std::chrono::seconds(10);
            seam::Run run =
                seam::runOperation(dir.path(), op.operation, RecordKind::Persenel, op.answers, failing);
            struct stat st {};
            stat(dir.file(dataFile).c_str(), &st);
            Case c{call,
                   position,
                   injection,
                   run,
                   readBytes(dir.file(dataFile)),
                   static_cast<mode_t>(st.st_mode & 07777),
                   exists(dir.file("temp.dat")),
                   noteOf(dir.file(dataFile))};
            SCOPED_TRACE(describe(c, nth));
            if (run.timedOut) {
                ADD_FAILURE() << "the run hung";
                continue;
            }
            if (!run.ending.exited || (run.ending.status != 0 && run.ending.status != 1)) {
                ADD_FAILURE() << "the run crashed: " << (run.ending.exited ? "status " : "signal ")
                              << (run.ending.exited ? run.ending.status : run.ending.signal);
                continue;
            }
            EXPECT_TRUE(run.faultMet) << "the planned call was not made";
            EXPECT_EQ(c.mode, dataMode) << "the data file lost its permission bits";
            bool removesWorkFile = call.call == Call::Unlink && call.path == "temp.dat";
            EXPECT_TRUE(!c.workFileLeft || removesWorkFile) << "temp.dat is left behind";
            op.check(base, c);
        }
    }
}

class EveryCallFails : public ::testing::TestWithParam<OperationCase> {};

TEST_P(EveryCallFails, RecordsStayWholeAndTheOperatorIsTold) { runTable(GetParam()); }

Bytes smallFile() {
    return concat({persenel(1, "Ali", "Karimi", "modir"), persenel(2, "Sara", "Moradi", "hesabdar"),
                   persenel(3, "Reza", "Ahmadi", "karmand")});
}

Bytes withPartRecord() {
    Bytes b = smallFile();
    b.insert(b.end(), {'p', 'a', 'r', 't', 0, 1, 2});
    return b;
}

// Leftovers behind every record's name, and a part-record, which scrub keeps.
Bytes withLeftovers() {
    Bytes b;
    for (std::int32_t code = 1; code <= 3000; ++code) {
        Bytes r = withLeftover(persenel(code, "", "family", "semat"), 4, "a long older name", "ab");
        b.insert(b.end(), r.begin(), r.end());
    }
    b.insert(b.end(), {'p', 'a', 'r', 't', 0, 1, 2});
    return b;
}

std::string importCsv() {
    std::string csv = "code,name,family,semat\n";
    for (int i = 0; i < 4000; ++i) csv += std::to_string(9000 + i) + ",imported,family,semat\n";
    return csv;
}

#if PERSONNEL_SEAM_WEB
std::string webAnswers() {
    return std::to_string(webRecord + 1) + " " + fingerprint(record(bigFile(), webRecord));
}
#endif

std::string changeAnswers() {
    std::string answers = "5\n";
    for (std::size_t i = 0; i < matchAt.size(); ++i)
        answers += "5\nnew name " + std::to_string(i) + "\nfamily\nsemat\n";
    return answers + "\n";
}

const std::vector<OperationCase> operationCases = {
    {"Entry", Operation::Entry, smallFile(), entryAnswers(), checkEntry},
    {"EntryAfterAPartRecord", Operation::Entry, withPartRecord(), entryAnswers(), checkEntry},
    {"List", Operation::List, bigFile(), "\n", checkReader},
    {"Search", Operation::Search, bigFile(), "5\n\n", checkReader},
    {"Delete", Operation::Delete, bigFile(), "5\n\n", checkDelete, true},
    {"Change", Operation::Change, bigFile(), changeAnswers(), checkChange},
    {"Import", Operation::Import, withPartRecord(), importCsv(), checkImport, true},
    {"Scrub", Operation::Scrub, withLeftovers(), "", checkScrub, true},
#if PERSONNEL_SEAM_WEB
    {"WebDelete", Operation::WebDelete, bigFile(), webAnswers(), checkWebDelete, true},
    {"WebChange", Operation::WebChange, bigFile(), webAnswers(), checkWebChange},
#endif
};

void PrintTo(const OperationCase& c, std::ostream* os) { *os << c.name; }

INSTANTIATE_TEST_SUITE_P(Operations, EveryCallFails, ::testing::ValuesIn(operationCases),
                         [](const auto& param) { return std::string(param.param.name); });

// ---- file systems without a feature ----------------------------------------------

namespace {

struct MissingFeature {
    const char* name;
    Call call;
    bool (*isTheCall)(const Event&);
    int error;
};

void PrintTo(const MissingFeature& c, std::ostream* os) { *os << c.name; }

const MissingFeature missingFeatures[] = {
    // No files without a name: the work file is made under its name.
    {"NoUnnamedFiles", Call::Open, [](const Event& e) { return e.path.ends_with("(unnamed)"); }, EOPNOTSUPP},
    // No /proc to link the unnamed file through: the same.
    {"NoProc", Call::Link, [](const Event&) { return true; }, ENOENT},
    // No extended attributes: there are none to copy.
    {"NoExtendedAttributes", Call::Listxattr, [](const Event&) { return true; }, ENOTSUP},
};

} // namespace

class WithoutAFeature : public ::testing::TestWithParam<MissingFeature> {};

TEST_P(WithoutAFeature, DeleteAndImportGoOnAsWithIt) {
    const MissingFeature& c = GetParam();
    for (auto [operation, answers] :
         {std::pair{Operation::Delete, std::string("5\n\n")}, std::pair{Operation::Import, importCsv()}}) {
        SCOPED_TRACE(operation == Operation::Delete ? "delete" : "import");
        Bytes expected;
        std::vector<Event> calls;
        {
            TempDir dir;
            writeBytes(dir.file(dataFile), bigFile());
            seam::RunOptions recording;
            recording.record = true;
            seam::Run run =
                seam::runOperation(dir.path(), operation, RecordKind::Persenel, answers, recording);
            expected = readBytes(dir.file(dataFile));
            calls = run.events;
        }
        std::size_t nth = 0;
        for (const Event& e : calls) {
            if (e.call != c.call) continue;
            ++nth;
            if (c.isTheCall(e)) break;
        }
        ASSERT_GT(nth, 0u) << "the call is not made";
        TempDir dir;
        writeBytes(dir.file(dataFile), bigFile());
        seam::RunOptions failing;
        failing.fault = Fault{c.call, nth, Failure::Error, c.error};
        seam::Run run = seam::runOperation(dir.path(), operation, RecordKind::Persenel, answers, failing);
        EXPECT_TRUE(run.faultMet);
        EXPECT_EQ(run.output.find(cantWrite), std::string::npos) << run.output;
        EXPECT_TRUE(readBytes(dir.file(dataFile)) == expected)
            << "the data file is not what it is with the feature";
        EXPECT_FALSE(exists(dir.file("temp.dat")));
    }
}

INSTANTIATE_TEST_SUITE_P(Features, WithoutAFeature, ::testing::ValuesIn(missingFeatures),
                         [](const auto& p) { return std::string(p.param.name); });

} // namespace

// ---- a work file made under its name ------------------------------------------------

namespace {

Bytes withWanted() {
    return concat({persenel(1, "Ali", "Karimi", "modir"), persenel(wanted, "Sara", "Moradi", "hesabdar"),
                   persenel(3, "Reza", "Ahmadi", "karmand")});
}

// Whether the run tried a file without a name and was refused one.
bool refusedAnUnnamedFile(const std::vector<Event>& events) {
    for (const Event& e : events)
        if (e.call == Call::Open && e.path.ends_with("(unnamed)") && e.error == EOPNOTSUPP) return true;
    return false;
}

} // namespace

// Where a file system has no files without a name, the work file is created
// under its name. A link someone put there leads to another file: that file
// is never opened, emptied or written through it, the link stays, and the
// delete is refused and says so.
TEST(WithoutUnnamedFiles, ALinkUnderTheWorkFilesNameIsLeftAsItIsAndTheDeleteRefused) {
    struct LinkCase {
        const char* name;
        const char* target; // the file the link leads to
        bool symbolic;
    };
    const LinkCase cases[] = {
        {"a symbolic link to another file", "victim.dat", true},
        {"a second hard link of another kind's data file", "vamp.dat", false},
    };
    const Bytes targetBytes = concat({vamp(1, "a", "b", 2), vamp(2, "c", "d", 3)});
    for (const LinkCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::string target = dir.file(c.target), temp = dir.file("temp.dat");
        writeBytes(dir.file(dataFile), withWanted());
        writeBytes(target, targetBytes);
        ASSERT_EQ(c.symbolic ? symlink(c.target, temp.c_str()) : link(target.c_str(), temp.c_str()), 0);
        struct stat before {};
        ASSERT_EQ(lstat(target.c_str(), &before), 0);
        seam::RunOptions options;
        options.unnamedFiles = false;
        options.record = true;
        options.timeout = std::chrono::seconds(5);
        seam::Run run =
            seam::runOperation(dir.path(), Operation::Delete, RecordKind::Persenel, "5\n\n", options);
        EXPECT_FALSE(run.timedOut) << "the delete hung";
        EXPECT_TRUE(refusedAnUnnamedFile(run.events)) << "the run never asked for a file without a name";
        EXPECT_EQ(occurrences(run.output, cantWrite), 1u) << run.output;
        EXPECT_TRUE(readBytes(target) == targetBytes) << c.target << " changed";
        EXPECT_TRUE(readBytes(dir.file(dataFile)) == withWanted()) << "the data file changed";
        struct stat now {};
        ASSERT_EQ(lstat(temp.c_str(), &now), 0) << "the link is gone";
        if (c.symbolic) {
            char to[64] = {};
            EXPECT_TRUE(S_ISLNK(now.st_mode));
            EXPECT_EQ(readlink(temp.c_str(), to, sizeof to - 1), static_cast<ssize_t>(std::strlen(c.target)));
            EXPECT_STREQ(to, c.target);
        } else {
            EXPECT_EQ(now.st_ino, before.st_ino);
            EXPECT_EQ(now.st_nlink, 2u);
        }
    }
}

// Made under its name, the work file can be seen in the folder while the
// records go into it: until it takes the data file's mode nobody but its
// owner may read it, whatever the umask. The run is ended at its first
// write.
TEST(WithoutUnnamedFiles, TheWorkFileIsPrivateWhileItIsWritten) {
    TempDir dir;
    writeBytes(dir.file(dataFile), bigFile());
    seam::RunOptions options;
    options.unnamedFiles = false;
    options.fault = Fault{Call::Write, 1, Failure::Crash, 0};
    mode_t mask = umask(0);
    seam::Run run = seam::runOperation(dir.path(), Operation::Delete, RecordKind::Persenel, "5\n\n", options);
    umask(mask);
    ASSERT_TRUE(run.crashed) << "the delete never wrote its work file";
    struct stat st {};
    ASSERT_EQ(lstat(dir.file("temp.dat").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_GT(st.st_size, 0) << "the run did not stop at the work file's write";
    EXPECT_EQ(st.st_mode & 077, 0u) << "mode " << std::oct << (st.st_mode & 07777);
    EXPECT_TRUE(readBytes(dir.file(dataFile)) == bigFile());
}

// ---- a refused delete ----------------------------------------------------------------

// A read error after a match refuses the delete. Its work file is gone
// while the operator reads why, not only once the key is pressed: another
// instance would find it, and a program that is killed at the key wait
// would leave it.
TEST(RefusedDelete, LeavesNoWorkFileWhileItWaitsForTheKey) {
    TempDir dir;
    writeBytes(dir.file(dataFile), bigFile());
    seam::RunOptions options;
    options.fault = Fault{Call::Read, 2, Failure::Error, EIO}; // the second block, behind the first match
    bool waited = false;
    options.whileWaiting = [&](const std::string& output) {
        waited = true;
        EXPECT_NE(output.find(cantWrite), std::string::npos) << "not waiting after the refusal: " << output;
        EXPECT_FALSE(exists(dir.file("temp.dat"))) << "the work file is there at the key wait";
    };
    seam::Run run = seam::runOperation(dir.path(), Operation::Delete, RecordKind::Persenel, "5\n", options);
    EXPECT_FALSE(run.timedOut);
    EXPECT_TRUE(run.faultMet);
    EXPECT_TRUE(waited) << "the delete never waited for a key";
    EXPECT_TRUE(readBytes(dir.file(dataFile)) == bigFile());
    EXPECT_FALSE(exists(dir.file("temp.dat")));
}

// ---- a full disk under the journal ---------------------------------------------------

namespace {

std::string csvOf(std::initializer_list<int> codes) {
    std::string csv = "code,name,family,semat\n";
    for (int code : codes) csv += std::to_string(code) + ",name,family,semat\n";
    return csv;
}

// A folder whose journal holds one import's line, in step with the data
// file; `outside`: a record added behind the journal's back since.
void journalledFolder(const TempDir& dir, bool outside) {
    seam::Run first = seam::runOperation(dir.path(), Operation::Import, RecordKind::Persenel, csvOf({1, 2}));
    ASSERT_EQ(first.status, 0) << first.output;
    if (outside)
        writeBytes(dir.file(dataFile), concat({readBytes(dir.file(dataFile)), persenel(3, "a", "b", "c")}));
}

// Each intact line of the folder's journal as "ACTION KIND".
std::vector<std::string> actionsIn(const std::string& folder) {
    std::vector<std::string> actions;
    std::vector<JournalMember> members;
    for (const std::string& line : readJournal(folder).lines) {
        if (!parseJournalLine(line, members)) {
            actions.push_back("(unreadable)");
            continue;
        }
        auto word = [&](const char* key) {
            return jsonString(memberValue(members, key).value_or("")).value_or("");
        };
        actions.push_back(word("action") + " " + word("kind"));
    }
    return actions;
}

struct FullDiskCase {
    const char* name;
    bool outside;             // the data file was changed behind the journal's back
    std::size_t journalWrite; // the run's write to journal.log that the disk refuses, from 1
    Failure failure;
    std::vector<std::string> kept; // the journal's intact lines afterwards
};

void PrintTo(const FullDiskCase& c, std::ostream* os) { *os << c.name; }

const FullDiskCase fullDiskCases[] = {
    {"TheImportsLineRefused", false, 1, Failure::Error, {"import persenel"}},
    {"TheImportsLineTorn", false, 1, Failure::ShortThenError, {"import persenel"}},
    {"TheOutsideLineRefused", true, 1, Failure::Error, {"import persenel"}},
    {"TheOutsideLineTorn", true, 1, Failure::ShortThenError, {"import persenel"}},
    {"TheImportsLineRefusedAfterAnOutsideLine",
     true,
     2,
     Failure::Error,
     {"import persenel", "outside persenel"}},
};

} // namespace

class JournalOnAFullDisk : public ::testing::TestWithParam<FullDiskCase> {};

// The disk refuses a line of the journal (at once, or after part of it went
// in): the import is made and says the journal could not be written, status
// 1. Verify then finds the data file changed since the last intact line (and
// the torn part, which it ignores); with room again, the next import cuts
// the torn part, notes the unsigned change as an `outside` line and then
// writes its own, and verify passes.
TEST_P(JournalOnAFullDisk, TheImportIsMadeAndTheNextOneShowsItAsOutside) {
    const FullDiskCase& c = GetParam();
    const std::string csv = csvOf({7, 8, 9, 10});
    std::size_t nth = 0;
    Bytes after;
    std::string output;
    {
        TempDir dir;
        journalledFolder(dir, c.outside);
        seam::RunOptions recording;
        recording.record = true;
        seam::Run run =
            seam::runOperation(dir.path(), Operation::Import, RecordKind::Persenel, csv, recording);
        ASSERT_EQ(run.status, 0) << run.output;
        after = readBytes(dir.file(dataFile));
        output = run.output;
        std::size_t writes = 0, journalWrites = 0;
        for (const Event& e : run.events) {
            if (e.call != Call::Write) continue;
            ++writes;
            if (e.path == journalFileName && ++journalWrites == c.journalWrite) nth = writes;
        }
        ASSERT_GT(nth, 0u) << "the run wrote " << journalWrites << " lines";
    }
    TempDir dir;
    journalledFolder(dir, c.outside);
    seam::RunOptions failing;
    failing.fault = Fault{Call::Write, nth, c.failure, ENOSPC};
    seam::Run run = seam::runOperation(dir.path(), Operation::Import, RecordKind::Persenel, csv, failing);
    EXPECT_TRUE(run.faultMet);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.output, output + "journal: can't write journal.log: No space left on device\n");
    EXPECT_TRUE(readBytes(dir.file(dataFile)) == after) << "the data file does not hold the import";
    EXPECT_EQ(actionsIn(dir.path()), c.kept);
    bool torn = c.failure == Failure::ShortThenError;
    EXPECT_EQ(readJournal(dir.path()).torn, torn);

    std::vector<std::string> verdicts = {"journal: persenel.dat changed since line " +
                                         std::to_string(c.kept.size())};
    if (torn) verdicts.insert(verdicts.begin(), "journal: torn last line ignored");
    Verdicts verify = verifyJournal(dir.path());
    EXPECT_EQ(verify.status, 1);
    EXPECT_EQ(verify.lines, verdicts);

    seam::Run next = seam::runOperation(dir.path(), Operation::Import, RecordKind::Persenel, csvOf({20}));
    EXPECT_EQ(next.status, 0) << next.output;
    std::vector<std::string> lines = c.kept;
    lines.push_back("outside persenel");
    lines.push_back("import persenel");
    EXPECT_EQ(actionsIn(dir.path()), lines);
    JournalLines journal = readJournal(dir.path());
    EXPECT_FALSE(journal.torn);
    ASSERT_EQ(journal.lines.size(), lines.size());
    std::string records = "\"records\":" + std::to_string(after.size() / recordSize) + ",";
    EXPECT_NE(journal.lines[lines.size() - 2].find(records), std::string::npos)
        << "the outside line does not count the import's records: " << journal.lines[lines.size() - 2];
    verify = verifyJournal(dir.path());
    EXPECT_EQ(verify.status, 0);
    ASSERT_EQ(verify.lines.size(), 1u);
    EXPECT_EQ(verify.lines[0].rfind("journal: " + std::to_string(lines.size()) + " entries, chain intact", 0),
              0u)
        << verify.lines[0];
}

INSTANTIATE_TEST_SUITE_P(Writes, JournalOnAFullDisk, ::testing::ValuesIn(fullDiskCases),
                         [](const auto& p) { return std::string(p.param.name); });
