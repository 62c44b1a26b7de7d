// Whole records under faults: writes that the file system refuses, files that
// the program may not touch, and the program killed or interrupted in the
// middle of its file work. After every case each data file holds its old
// records or its intended new ones, whole, and the operator was told of every
// record that did not reach its file.

#include "support/harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <iostream>
#include <poll.h>
#include <random>
#include <set>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <tuple>
#include <unistd.h>

using namespace harness;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uid_t nobody = 65534;

std::set<std::string> entries(const std::string& dir) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) names.insert(entry.path().filename());
    return names;
}

void chownToNobody(const std::string& path) { ASSERT_EQ(lchown(path.c_str(), nobody, nobody), 0) << path; }

// ---- the record kinds ---------------------------------------------------------

// The values one record is entered with, and those a change gives a match.
const RecordValues entered{5, "nam", "fam", "sem", 100, 20, 10, 300};
const RecordValues changedTo{9, "new name", "fam", "sem", 1, 2, 3, 4};

std::string kindName(const ::testing::TestParamInfo<RecordKindInfo>& info) { return info.param.name; }

// Two records entered, the second one after a "y", then N and Exit.
std::string twoEntries(const RecordKindInfo& kind) {
    std::string record = answerLines(kind.entryAnswers(entered));
    return "1\n" + kind.choice + "\n" + record + "y\n" + record + "N\n4\n";
}

} // namespace

// ---- writes the file system refuses ---------------------------------------------

// The file-size limit stands at the file's end, or inside the second new
// record: the file system refuses every record that does not fit (the kernel
// takes part of the one the limit falls in and refuses the rest), the
// operator is told of each one, and no part of one stays in the file.
struct EntryLimit {
    const char* name;
    int fitting;  // new records below the limit
    bool partWay; // the limit falls halfway into the next one
};

void PrintTo(const EntryLimit& c, std::ostream* os) { *os << c.name; }

class RefusedEntry : public ::testing::TestWithParam<std::tuple<RecordKindInfo, EntryLimit>> {};

TEST_P(RefusedEntry, EveryRecordThatDoesNotFitIsReportedAndLeavesNoPart) {
    const auto& [kind, c] = GetParam();
    TempDir dir;
    Bytes old = samples(kind, {1, 2});
    writeBytes(dir.file(kind.file), old);
    PipeOptions options;
    options.fileSizeLimit =
        old.size() + static_cast<std::size_t>(c.fitting) * kind.size + (c.partWay ? kind.size / 2 : 0);
    PipeRun run = runPiped(dir.path(), twoEntries(kind), options);
    EXPECT_TRUE(run.ending.exited && run.ending.status == 1) << describe(run.ending) << "\n" << run.output;
    EXPECT_EQ(refusedRecords(run.output, kind.lastEntryPrompt()), (std::vector<bool>{c.fitting < 1, true}))
        << run.output;
    Bytes expected = old;
    for (int i = 0; i < c.fitting; ++i) expected = concat({expected, kind.image(entered)});
    EXPECT_EQ(readBytes(dir.file(kind.file)), expected);
    EXPECT_EQ(entries(dir.path()), std::set<std::string>{kind.file});
}

INSTANTIATE_TEST_SUITE_P(Limits, RefusedEntry,
                         ::testing::Combine(::testing::ValuesIn(recordKinds()),
                                            ::testing::Values(EntryLimit{"AtTheFileEnd", 0, false},
                                                              EntryLimit{"InsideTheSecondRecord", 1, true})),
                         [](const auto& p) {
                             return std::string(std::get<1>(p.param).name) + "_" + std::get<0>(p.param).name;
                         });

class RefusedWrite : public ::testing::TestWithParam<RecordKindInfo> {};

// The limit lies below the matching record: Linux checks a write's offset
// against it, so the rewrite in place is refused and must be reported.
TEST_P(RefusedWrite, ChangeBelowTheFileSizeLimitReportsTheRewrite) {
    const RecordKindInfo& kind = GetParam();
    TempDir dir;
    Bytes old = samples(kind, {1, 0, 2});
    writeBytes(dir.file(kind.file), old);
    PipeOptions options;
    options.fileSizeLimit = kind.size;
    PipeRun run = runPiped(
        dir.path(), "4\n" + kind.choice + "\n0\n" + answerLines(kind.changeAnswers(changedTo)), options);
    EXPECT_TRUE(run.ending.exited && run.ending.status == 0) << describe(run.ending) << "\n" << run.output;
    EXPECT_EQ(occurrences(run.output, newDataLine, Overlaps::Skipped), 1u) << run.output;
    EXPECT_EQ(occurrences(run.output, cantWrite, Overlaps::Skipped), 1u) << run.output;
    EXPECT_GT(run.output.rfind(cantWrite), run.output.find(newDataLine)) << run.output;
    EXPECT_EQ(readBytes(dir.file(kind.file)), old);
    EXPECT_EQ(entries(dir.path()), std::set<std::string>{kind.file});
}

// The new data file would be larger than the limit: the work file cannot be
// written whole and must not replace the old file.
TEST_P(RefusedWrite, DeletePastTheFileSizeLimitKeepsTheOldFile) {
    const RecordKindInfo& kind = GetParam();
    TempDir dir;
    Bytes old;
    for (std::int32_t i = 0; i < 2000; ++i) {
        Bytes r = kind.sample(i % 10);
        old.insert(old.end(), r.begin(), r.end());
    }
    writeBytes(dir.file(kind.file), old);
    PipeOptions options;
    options.fileSizeLimit = 1000 * kind.size;
    // The empty line is the key after the message; 4 then ends from the menu.
    PipeRun run = runPiped(dir.path(), "3\n" + kind.choice + "\n3\n\n4\n", options);
    EXPECT_TRUE(run.ending.exited && run.ending.status == 1) << describe(run.ending) << "\n" << run.output;
    EXPECT_TRUE(readBytes(dir.file(kind.file)) == old) << "the data file changed";
    EXPECT_EQ(occurrences(run.output, cantWrite, Overlaps::Skipped), 1u) << run.output;
    EXPECT_EQ(occurrences(run.output, "<DELETE>", Overlaps::Skipped), 2u) << run.output;
    EXPECT_LT(run.output.find(cantWrite), run.output.rfind("<DELETE>")) << run.output;
    EXPECT_FALSE(exists(dir.file("temp.dat")));
}

INSTANTIATE_TEST_SUITE_P(Kinds, RefusedWrite, ::testing::ValuesIn(recordKinds()), kindName);

// ---- permissions, for an unprivileged user ------------------------------------------

// Root passes every permission check, so these runs drop to user nobody.

class LockedDirectory : public ::testing::TestWithParam<bool> {};

TEST_P(LockedDirectory, DeleteKeepsTheDataFileWholeAndSaysSo) {
    bool leftoverWorkFile = GetParam();
    TempDir dir;
    const RecordKindInfo& kind = persenelKind();
    std::string locked = dir.file("locked");
    ASSERT_EQ(mkdir(locked.c_str(), 0755), 0);
    Bytes old = samples(kind, {1, 2, 1, 3});
    writeBytes(locked + "/" + kind.file, old);
    if (leftoverWorkFile) {
        // A work file of the user's own from before: it can be emptied and
        // written, but the locked directory still refuses the renaming.
        writeBytes(locked + "/temp.dat", samples(kind, {7}));
        chownToNobody(locked + "/temp.dat");
    }
    ASSERT_EQ(chmod(locked.c_str(), 0555), 0);
    PipeOptions options;
    options.user = nobody;
    PipeRun run = runPiped(locked, "3\n1\n1\n\n4\n", options);
    EXPECT_TRUE(run.ending.exited && run.ending.status == 1) << describe(run.ending) << "\n" << run.output;
    EXPECT_EQ(readBytes(locked + "/" + kind.file), old);
    EXPECT_EQ(occurrences(run.output, cantWrite, Overlaps::Skipped), 1u) << run.output;
    EXPECT_EQ(occurrences(run.output, "<DELETE>", Overlaps::Skipped), 2u) << run.output;
    if (!leftoverWorkFile) {
        EXPECT_FALSE(exists(locked + "/temp.dat"));
    }
}

INSTANTIATE_TEST_SUITE_P(WorkFile, LockedDirectory, ::testing::Values(false, true),
                         [](const auto& param) { return param.param ? "LeftoverWorkFile" : "NoWorkFile"; });

// A "temp.dat" that cannot serve as the work file: the delete either happens
// or is reported, and nothing outside the data file is harmed.
class UnusableWorkFile : public ::testing::TestWithParam<bool> {};

TEST_P(UnusableWorkFile, DeleteReplacesTheDataFileOrSaysItDidNot) {
    bool symlinkToAnotherFile = GetParam();
    TempDir dir;
    const RecordKindInfo& kind = persenelKind();
    Bytes old = samples(kind, {1, 2, 1, 3});
    Bytes remaining = samples(kind, {2, 3});
    Bytes otherFile = samples(kind, {8, 9});
    writeBytes(dir.file(kind.file), old);
    if (symlinkToAnotherFile) {
        writeBytes(dir.file("other.dat"), otherFile);
        ASSERT_EQ(symlink("other.dat", dir.file("temp.dat").c_str()), 0);
    } else {
        ASSERT_EQ(mkdir(dir.file("temp.dat").c_str(), 0755), 0);
    }
    PipeRun run = runPiped(dir.path(), "3\n1\n1\n\n4\n");
    EXPECT_TRUE(run.ending.exited && run.ending.status == 1) << describe(run.ending) << "\n" << run.output;
    Bytes now = readBytes(dir.file(kind.file));
    EXPECT_TRUE(now == old || now == remaining) << "the data file holds " << now.size() << " bytes";
    if (now == old) {
        EXPECT_EQ(occurrences(run.output, cantWrite, Overlaps::Skipped), 1u)
            << "the records were not removed, silently";
    }
    struct stat st;
    ASSERT_EQ(lstat(dir.file(kind.file).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    if (symlinkToAnotherFile) {
        EXPECT_EQ(readBytes(dir.file("other.dat")), otherFile);
    }
}

INSTANTIATE_TEST_SUITE_P(Obstacles, UnusableWorkFile, ::testing::Values(false, true), [](const auto& param) {
    return param.param ? "SymlinkToAnotherFile" : "Directory";
});

namespace {

// ReadOnly: another user's file that the running user may read, not write,
// in a folder the running user may write, with a group the running user may
// give a new file: a delete must not replace it all the same.
enum class Setup { DataFileIsADirectory, DataFileUnreadable, DataFileReadOnly };

struct UntouchableCase {
    const char* name;
    Setup setup;
    std::string input;
    int status;
    std::string shown;    // must appear in the output; empty: nothing required
    std::string notShown; // must not appear
};

void PrintTo(const UntouchableCase& c, std::ostream* os) { *os << c.name; }

const std::string changeInput = "4\n1\n5\n9\nnew name\nfam\nsem\n";

const std::vector<UntouchableCase> untouchableCases = {
    {"DirectoryEntry", Setup::DataFileIsADirectory, "1\n1\nx\n", 0, notFoundTheFile, "Enter Code="},
    {"DirectoryList", Setup::DataFileIsADirectory, "5\n1\n", 0, "", "next user"},
    {"DirectorySearch", Setup::DataFileIsADirectory, "2\n1\n5\nx\n", 0, cantOpen, "code= "},
    // A file that is there but cannot be opened is no file without records:
    // delete and change say so (delete then waits for a key).
    {"DirectoryDelete", Setup::DataFileIsADirectory, "3\n1\n5\n\n4\n", 1, cantWrite, ""},
    {"DirectoryChange", Setup::DataFileIsADirectory, changeInput, 0, cantWrite, "new data"},
    {"UnreadableSearch", Setup::DataFileUnreadable, "2\n1\n5\nx\n", 0, cantOpen, "code= "},
    {"UnreadableList", Setup::DataFileUnreadable, "5\n1\n", 0, "", "next user"},
    {"UnreadableDelete", Setup::DataFileUnreadable, "3\n1\n5\n\n4\n", 1, cantWrite, ""},
    {"UnreadableChange", Setup::DataFileUnreadable, changeInput, 0, cantWrite, "new data"},
    {"ReadOnlyDelete", Setup::DataFileReadOnly, "3\n1\n5\n\n4\n", 1, cantWrite, ""},
    {"ReadOnlyDeleteWithoutAMatch", Setup::DataFileReadOnly, "3\n1\n7\n\n4\n", 1, cantWrite, ""},
    {"ReadOnlyChange", Setup::DataFileReadOnly, changeInput, 0, cantWrite, "new data"},
    {"ReadOnlyList", Setup::DataFileReadOnly, "5\n1\n", 0, "next user", cantWrite},
};

} // namespace

class UntouchableDataFile : public ::testing::TestWithParam<UntouchableCase> {};

TEST_P(UntouchableDataFile, NothingIsCreatedOrChanged) {
    const UntouchableCase& c = GetParam();
    TempDir dir;
    std::string data = dir.file("persenel.dat");
    Bytes old = samples(persenelKind(), {5, 6, 5});
    mode_t mode = 0200;
    uid_t owner = nobody;
    if (c.setup == Setup::DataFileIsADirectory) {
        ASSERT_EQ(mkdir(data.c_str(), 0777), 0);
        chownToNobody(data);
    } else if (c.setup == Setup::DataFileUnreadable) {
        writeBytes(data, old);
        chownToNobody(data);
        ASSERT_EQ(chmod(data.c_str(), mode), 0); // its owner may write it, not read it
    } else {
        writeBytes(data, old);
        mode = 0644; // another user's, in nobody's group: nobody may only read it
        owner = 4243;
        ASSERT_EQ(chown(data.c_str(), owner, nobody), 0);
        ASSERT_EQ(chmod(data.c_str(), mode), 0);
    }
    PipeOptions options;
    options.user = nobody;
    PipeRun run = runPiped(dir.path(), c.input, options);
    EXPECT_TRUE(run.ending.exited && run.ending.status == c.status) << describe(run.ending) << "\n"
                                                                    << run.output;
    if (!c.shown.empty()) {
        EXPECT_NE(run.output.find(c.shown), std::string::npos) << run.output;
    }
    if (!c.notShown.empty()) {
        EXPECT_EQ(run.output.find(c.notShown), std::string::npos) << run.output;
    }

    EXPECT_EQ(entries(dir.path()), std::set<std::string>{"persenel.dat"});
    struct stat st;
    ASSERT_EQ(lstat(data.c_str(), &st), 0);
    if (c.setup == Setup::DataFileIsADirectory) {
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_TRUE(entries(data).empty());
    } else {
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, mode);
        EXPECT_EQ(st.st_uid, owner);
        EXPECT_EQ(readBytes(data), old);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, UntouchableDataFile, ::testing::ValuesIn(untouchableCases),
                         [](const auto& param) { return std::string(param.param.name); });

// ---- SIGKILL in the middle of the file work -------------------------------------------

namespace {

// The program on pipes, with standard input left open once the answers are
// sent, so that it waits at its next question instead of ending.
class Background {
  public:
    Background(const std::string& dir, std::string input) : input_(std::move(input)) {
        started_ = Clock::now();
        Child child = startOnPipes(dir);
        pid_ = child.pid;
        in_ = child.in;
        out_ = child.out;
        fcntl(in_, F_SETFL, O_NONBLOCK);
        fcntl(out_, F_SETFL, O_NONBLOCK);
    }
    ~Background() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (in_ >= 0) close(in_);
        if (out_ >= 0) close(out_);
    }
    Background(const Background&) = delete;
    Background& operator=(const Background&) = delete;

    Clock::time_point started() const { return started_; }
    const std::string& output() const { return output_; }

    // Feeds the answers and collects the output until `done` holds, the
    // output ends (the program ended) or the deadline passes.
    bool pumpUntil(Clock::time_point deadline, const std::function<bool(const std::string&)>& done = {}) {
        for (;;) {
            if (done && done(output_)) return true;
            auto now = Clock::now();
            if (now >= deadline || out_ < 0) return false;
            bool feeding = in_ >= 0 && sent_ < input_.size();
            struct pollfd fds[2] = {{out_, POLLIN, 0}, {in_, POLLOUT, 0}};
            auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - now).count();
            struct timespec ts = {static_cast<time_t>(left / 1000000000),
                                  static_cast<long>(left % 1000000000)};
            int r = ppoll(fds, feeding ? 2 : 1, &ts, nullptr);
            if (r < 0) {
                if (errno == EINTR) continue;
                return false;
            }
            if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) readOutput(out_, output_);
            if (feeding && (fds[1].revents & (POLLOUT | POLLERR | POLLHUP))) {
                ssize_t n = write(in_, input_.data() + sent_, input_.size() - sent_);
                if (n > 0)
                    sent_ += static_cast<std::size_t>(n);
                else if (n < 0 && errno != EAGAIN)
                    sent_ = input_.size(); // the program no longer reads
            }
        }
    }

    // Kills the program (if it still runs) and reaps it.
    Ending kill9() {
        kill(pid_, SIGKILL);
        int wstatus = 0;
        waitpid(pid_, &wstatus, 0);
        pid_ = -1;
        return endingOf(wstatus);
    }

  private:
    std::string input_;
    std::size_t sent_ = 0;
    std::string output_;
    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    Clock::time_point started_;
};

constexpr std::size_t bigRecords = 100000;
constexpr std::size_t recordSize = 72;
constexpr std::int32_t wantedCode = 7; // every 100th record has it
constexpr int killsPerOperation = 40;
constexpr std::uint32_t killSeed = 20240611;

bool matches(std::size_t i) { return i % 100 == 0; }

// The large file, the file after deleting the wanted code, the file after
// changing every match, and the answers for that change.
struct BigFile {
    Bytes old;
    Bytes afterDelete;
    Bytes afterChange;
    std::string changeAnswers;
};

const BigFile& bigFile() {
    static const BigFile file = [] {
        BigFile f;
        f.old.reserve(bigRecords * recordSize);
        f.afterDelete.reserve(bigRecords * recordSize);
        f.afterChange.reserve(bigRecords * recordSize);
        std::size_t match = 0;
        for (std::size_t i = 0; i < bigRecords; ++i) {
            auto n = static_cast<std::int32_t>(i);
            Bytes r = persenel(matches(i) ? wantedCode : 100 + n % 900, "name" + std::to_string(i),
                               "family" + std::to_string(i % 37), "semat" + std::to_string(i % 13));
            f.old.insert(f.old.end(), r.begin(), r.end());
            if (!matches(i)) {
                f.afterDelete.insert(f.afterDelete.end(), r.begin(), r.end());
                f.afterChange.insert(f.afterChange.end(), r.begin(), r.end());
                continue;
            }
            // The answers go over the record just read: the bytes behind each
            // new text's zero byte stay those of the old record.
            std::string j = std::to_string(match);
            std::int32_t newCode = 70000 + static_cast<std::int32_t>(match++);
            putInt(r, 0, newCode);
            putText(r, 4, "changed " + j);
            putText(r, 24, "fam" + j);
            putText(r, 49, "sem" + j);
            f.afterChange.insert(f.afterChange.end(), r.begin(), r.end());
            f.changeAnswers += std::to_string(newCode) + "\nchanged " + j + "\nfam" + j + "\nsem" + j + "\n";
        }
        return f;
    }();
    return file;
}

// How a file compares with the old and the new content, record by record.
struct Comparison {
    bool sameLength = false;
    std::size_t changed = 0; // records that hold their new bytes
    std::size_t foreign = 0; // records that hold neither
};

Comparison compareRecords(const Bytes& now, const Bytes& old, const Bytes& changed) {
    Comparison c;
    c.sameLength = now.size() == old.size();
    if (!c.sameLength) return c;
    for (std::size_t at = 0; at < now.size(); at += recordSize) {
        if (std::memcmp(now.data() + at, old.data() + at, recordSize) == 0) continue;
        if (std::memcmp(now.data() + at, changed.data() + at, recordSize) == 0)
            ++c.changed;
        else
            ++c.foreign;
    }
    return c;
}

std::string deleteInput() { return "3\n1\n" + std::to_string(wantedCode) + "\n"; }
std::string changeInputFor(const BigFile& f) {
    return "4\n1\n" + std::to_string(wantedCode) + "\n" + f.changeAnswers;
}

bool deleteMenuBack(const std::string& output) {
    return occurrences(output, "<DELETE>", Overlaps::Skipped) >= 2;
}

} // namespace

// One run left alone gives the span over which the kills are spread, from
// before the file work to after it, and shows that its result is the
// intended new file.
TEST(KilledMidway, DeleteOfALargeFileLeavesTheOldOrTheNewFile) {
    const BigFile& f = bigFile();
    std::chrono::nanoseconds span;
    {
        TempDir dir;
        writeBytes(dir.file("persenel.dat"), f.old);
        Background run(dir.path(), deleteInput());
        ASSERT_TRUE(run.pumpUntil(Clock::now() + 60s, deleteMenuBack)) << run.output();
        span = Clock::now() - run.started();
        ASSERT_TRUE(readBytes(dir.file("persenel.dat")) == f.afterDelete) << "the delete itself went wrong";
        EXPECT_FALSE(exists(dir.file("temp.dat")));
    }

    std::mt19937 rng(killSeed);
    std::uniform_int_distribution<long long> delay(0, span.count() * 13 / 10);
    int asBefore = 0, asAfter = 0;
    for (int k = 0; k < killsPerOperation; ++k) {
        std::chrono::nanoseconds after{delay(rng)};
        TempDir dir;
        writeBytes(dir.file("persenel.dat"), f.old);
        Background run(dir.path(), deleteInput());
        run.pumpUntil(run.started() + after);
        Ending ending = run.kill9();
        Bytes now = readBytes(dir.file("persenel.dat"));
        bool isOld = now == f.old, isNew = now == f.afterDelete;
        EXPECT_TRUE(isOld || isNew) << "seed " << killSeed << ", kill " << k << " after " << after.count()
                                    << " ns (" << describe(ending) << "): data file of " << now.size()
                                    << " bytes is neither the old nor the new one";
        asBefore += isOld;
        asAfter += isNew;
    }
    std::cout << "delete of " << bigRecords << " records, " << span.count() / 1000
              << " us; kills that left the old file: " << asBefore << ", the new file: " << asAfter << "\n";
}

TEST(KilledMidway, ChangeOfALargeFileLeavesEveryRecordOldOrNew) {
    const BigFile& f = bigFile();
    std::chrono::nanoseconds span;
    {
        TempDir dir;
        writeBytes(dir.file("persenel.dat"), f.old);
        Background run(dir.path(), changeInputFor(f));
        run.pumpUntil(Clock::now() + 60s);
        span = Clock::now() - run.started();
        Ending ending = run.kill9();
        ASSERT_TRUE(ending.exited && ending.status == 0) << describe(ending);
        ASSERT_TRUE(readBytes(dir.file("persenel.dat")) == f.afterChange) << "the change itself went wrong";
    }

    std::mt19937 rng(killSeed + 1);
    std::uniform_int_distribution<long long> delay(0, span.count() * 13 / 10);
    int untouched = 0, partly = 0, complete = 0;
    const std::size_t matchCount = bigRecords / 100;
    for (int k = 0; k < killsPerOperation; ++k) {
        std::chrono::nanoseconds after{delay(rng)};
        TempDir dir;
        writeBytes(dir.file("persenel.dat"), f.old);
        Background run(dir.path(), changeInputFor(f));
        run.pumpUntil(run.started() + after);
        Ending ending = run.kill9();
        Comparison c = compareRecords(readBytes(dir.file("persenel.dat")), f.old, f.afterChange);
        std::string where = "seed " + std::to_string(killSeed + 1) + ", kill " + std::to_string(k) +
                            " after " + std::to_string(after.count()) + " ns (" + describe(ending) + ")";
        EXPECT_TRUE(c.sameLength) << where << ": the file's length changed";
        EXPECT_EQ(c.foreign, 0u) << where << ": records that are neither old nor new";
        untouched += c.changed == 0;
        complete += c.changed == matchCount;
        partly += c.changed > 0 && c.changed < matchCount;
    }
    std::cout << "change of " << matchCount << " records in " << bigRecords << ", " << span.count() / 1000
              << " us; kills with no record changed: " << untouched << ", some: " << partly
              << ", all: " << complete << "\n";
}

// ---- SIGINT, SIGTERM and SIGHUP on a terminal -------------------------------------------

namespace {

// The program on a pseudo-terminal of 30 rows of 80 columns with the
// system's settings. The test keeps the terminal's other end open, so its
// settings can be read after the program is gone.
PtyOptions heldTerminal() {
    PtyOptions options;
    options.rows = 30;
    options.holdTerminal = true;
    options.ignoreBrokenPipe = true;
    return options;
}

void expectSameSettings(const struct termios& before, const struct termios& after) {
    EXPECT_EQ(before.c_iflag, after.c_iflag);
    EXPECT_EQ(before.c_oflag, after.c_oflag);
    EXPECT_EQ(before.c_cflag, after.c_cflag);
    EXPECT_EQ(before.c_lflag, after.c_lflag);
    for (std::size_t i = 0; i < NCCS; ++i) EXPECT_EQ(before.c_cc[i], after.c_cc[i]) << "c_cc[" << i << "]";
}

// Answers a question once its nth occurrence is on the screen.
bool answerAt(Pty& t, const std::string& prompt, std::size_t nth, const std::string& line) {
    if (!t.waitForText(prompt, nth, Overlaps::Skipped)) return false;
    t.type(line + "\n");
    return true;
}

enum class Moment { EntryAtContinueKey, EntryMidAnswer, ChangeMidAnswer, SearchAtFinalKey };

const char* momentName(Moment moment) {
    switch (moment) {
    case Moment::EntryAtContinueKey: return "EntryAtContinueKey";
    case Moment::EntryMidAnswer: return "EntryMidAnswer";
    case Moment::ChangeMidAnswer: return "ChangeMidAnswer";
    case Moment::SearchAtFinalKey: return "SearchAtFinalKey";
    }
    return "";
}

void PrintTo(Moment moment, std::ostream* os) { *os << momentName(moment); }

const Bytes existing = persenel(1, "Ali", "Karimi", "modir");
const Bytes matchA = persenel(5, "Reza", "Ahmadi", "karmand");
const Bytes other = persenel(6, "Sara", "Moradi", "hesabdar");
const Bytes matchC = persenel(5, "Mina", "Rahimi", "monshi");

// The records data entry makes from the answers below, in a fresh buffer.
Bytes firstEntered() { return persenel(21, "name one", "family one", "semat one"); }
Bytes secondEntered() {
    Bytes r = firstEntered();
    putInt(r, 0, 22);
    putText(r, 24, "fam2");
    putText(r, 49, "sem2");
    putText(r, 4, "n2");
    return r;
}
Bytes matchAChanged() {
    Bytes r = matchA;
    putInt(r, 0, 50);
    putText(r, 4, "new name");
    putText(r, 24, "fam");
    putText(r, 49, "sem");
    return r;
}

bool enterFirstRecord(Pty& t) {
    return answerAt(t, selectNumberPrompt, 1, "1") && answerAt(t, selectNumberPrompt, 2, "1") &&
           answerAt(t, "Enter Code=  ", 1, "21") && answerAt(t, "Enter Fmily=  ", 1, "family one") &&
           answerAt(t, "Enter semat=  ", 1, "semat one") && answerAt(t, "Enter Name=  ", 1, "name one") &&
           t.waitForText(continueQuestion, 1, Overlaps::Skipped) && t.waitForKeyWait();
}

// Leads the program to the moment; true when it waits there.
bool driveTo(Pty& t, Moment moment) {
    switch (moment) {
    case Moment::EntryAtContinueKey:
        if (!enterFirstRecord(t)) return false;
        t.type("y");
        return answerAt(t, "Enter Code=  ", 2, "22") && answerAt(t, "Enter Fmily=  ", 2, "fam2") &&
               answerAt(t, "Enter semat=  ", 2, "sem2") && answerAt(t, "Enter Name=  ", 2, "n2") &&
               t.waitForText(continueQuestion, 2, Overlaps::Skipped) && t.waitForKeyWait();
    case Moment::EntryMidAnswer:
        if (!enterFirstRecord(t)) return false;
        t.type("y");
        return answerAt(t, "Enter Code=  ", 2, "22") && answerAt(t, "Enter Fmily=  ", 2, "fam2") &&
               t.waitForText("Enter semat=  ", 2, Overlaps::Skipped);
    case Moment::ChangeMidAnswer:
        // "family= " and "semat= " are labels of the old values too.
        return answerAt(t, selectNumberPrompt, 1, "4") && answerAt(t, selectPrompt, 1, "1") &&
               answerAt(t, changePrompt, 1, "5") && answerAt(t, "code:", 1, "50") &&
               answerAt(t, "name:", 1, "new name") && answerAt(t, "family= ", 2, "fam") &&
               answerAt(t, "semat= ", 2, "sem") && answerAt(t, "code:", 2, "51") &&
               t.waitForText("name:", 2, Overlaps::Skipped);
    case Moment::SearchAtFinalKey:
        return answerAt(t, selectNumberPrompt, 1, "2") && answerAt(t, selectPrompt, 1, "1") &&
               answerAt(t, searchPrompt, 1, "5") && t.waitForKeyWait();
    }
    return false;
}

bool atKeyWait(Moment moment) {
    return moment == Moment::EntryAtContinueKey || moment == Moment::SearchAtFinalKey;
}

} // namespace

class Interrupted : public ::testing::TestWithParam<std::tuple<int, Moment>> {};

TEST_P(Interrupted, TerminalSettingsComeBackAndFilesStayWhole) {
    auto [sig, moment] = GetParam();
    TempDir dir;
    std::string data = dir.file("persenel.dat");
    bool entry = moment == Moment::EntryAtContinueKey || moment == Moment::EntryMidAnswer;
    Bytes old = entry ? existing : concat({matchA, other, matchC});
    writeBytes(data, old);

    Pty t(Pty::program(dir.path()), heldTerminal());
    ASSERT_TRUE(t.waitForText(selectNumberPrompt, 1, Overlaps::Skipped));
    struct termios before = t.settings();
    ASSERT_TRUE(driveTo(t, moment));
    // The program waits where it should: a key wait has the terminal out of
    // canonical mode, a typed answer in it.
    EXPECT_EQ(t.canonical(), !atKeyWait(moment));

    ASSERT_EQ(kill(t.pid(), sig), 0);
    t.waitForEnd(OnTimeOut::Quiet);
    ASSERT_TRUE(t.ended()) << "the program did not end after signal " << sig;
    expectSameSettings(before, t.settings());

    Bytes now = readBytes(data);
    switch (moment) {
    case Moment::EntryAtContinueKey:
        EXPECT_EQ(now, concat({existing, firstEntered(), secondEntered()}));
        break;
    case Moment::EntryMidAnswer: EXPECT_EQ(now, concat({existing, firstEntered()})); break;
    case Moment::ChangeMidAnswer:
        // The first match was answered in full: old or new. The second was
        // not: it must stay as it was.
        ASSERT_EQ(now.size(), old.size());
        EXPECT_TRUE(Bytes(now.begin(), now.begin() + 72) == matchA ||
                    Bytes(now.begin(), now.begin() + 72) == matchAChanged());
        EXPECT_EQ(Bytes(now.begin() + 72, now.end()), concat({other, matchC}));
        break;
    case Moment::SearchAtFinalKey: EXPECT_EQ(now, old); break;
    }
    EXPECT_EQ(entries(dir.path()), std::set<std::string>{"persenel.dat"});
}

INSTANTIATE_TEST_SUITE_P(
    Signals, Interrupted,
    ::testing::Combine(::testing::Values(SIGINT, SIGTERM, SIGHUP),
                       ::testing::Values(Moment::EntryAtContinueKey, Moment::EntryMidAnswer,
                                         Moment::ChangeMidAnswer, Moment::SearchAtFinalKey)),
    [](const auto& param) {
        int sig = std::get<0>(param.param);
        std::string name = sig == SIGINT ? "SIGINT" : sig == SIGTERM ? "SIGTERM" : "SIGHUP";
        return name + "_" + momentName(std::get<1>(param.param));
    });
