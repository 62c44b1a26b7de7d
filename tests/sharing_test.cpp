// Safe when shared: started without standard descriptors, run against files
// that are not what their names promise (FIFOs, devices, links, another
// user's files), deleting across owners and links, and several instances at
// work in one directory at once. Each data file ends as the old file or the
// intended new one, whole, and every refused action is reported.

#include "support/harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <thread>
#include <unistd.h>

using namespace harness;
using namespace std::chrono_literals;

namespace {

constexpr uid_t nobody = 65534;
constexpr gid_t nogroup = 65534;

struct stat statusOf(const std::string& path) {
    struct stat st = {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st;
}

std::string word(const char* prefix, int tag) {
    char text[16];
    std::snprintf(text, sizeof text, "%s%06d", prefix, tag % 1000000);
    return text;
}

// The values of a record from a code and a tag; texts of one fixed length,
// so that the bytes behind their zero bytes stay zero however often the
// program's buffer is reused.
RecordValues tagged(std::int32_t code, int tag) {
    return {code, word("n", tag), word("f", tag), word("s", tag), tag, 2 * tag, 3 * tag, 5 * tag};
}

// The record of a code, tagged with the code itself, and the answers that
// enter it or change a match into it.
Bytes recordOf(const RecordKindInfo& kind, std::int32_t code) { return kind.image(tagged(code, code)); }
std::string entryAnswers(const RecordKindInfo& kind, std::int32_t code) {
    return answerLines(kind.entryAnswers(tagged(code, code)));
}
std::string changeAnswers(const RecordKindInfo& kind, std::int32_t code) {
    return answerLines(kind.changeAnswers(tagged(code, code)));
}

Bytes recordsOf(const RecordKindInfo& kind, std::initializer_list<std::int32_t> codes) {
    Bytes all;
    for (std::int32_t code : codes) {
        Bytes r = recordOf(kind, code);
        all.insert(all.end(), r.begin(), r.end());
    }
    return all;
}

std::string enterInput(const RecordKindInfo& kind, std::initializer_list<std::int32_t> codes) {
    std::string input = "1\n" + kind.choice + "\n";
    for (std::int32_t code : codes) input += entryAnswers(kind, code) + "y\n";
    input.replace(input.size() - 2, 1, "N");
    return input + "4\n";
}

// A delete, then Exit; the extra line is the key after "can't write the file".
std::string deleteInput(const RecordKindInfo& kind, std::int32_t code) {
    return "3\n" + kind.choice + "\n" + std::to_string(code) + "\n4\n4\n";
}

std::string changeInput(const RecordKindInfo& kind, std::int32_t code, std::int32_t newCode) {
    return "4\n" + kind.choice + "\n" + std::to_string(code) + "\n" + changeAnswers(kind, newCode);
}

} // namespace

// ---- started without standard descriptors ------------------------------------------

namespace {

struct ClosedCase {
    const char* name;
    std::vector<int> closed;
    std::string input;
    Bytes before;
    Bytes after;
};

void PrintTo(const ClosedCase& c, std::ostream* os) { *os << c.name; }

std::vector<ClosedCase> closedCases() {
    const RecordKindInfo& k = persenelKind();
    Bytes three = recordsOf(k, {1, 2, 3});
    return {
        {"EntryWithoutOutput", {1}, enterInput(k, {7, 8}), three, concat({three, recordsOf(k, {7, 8})})},
        {"EntryWithoutOutputAndError", {1, 2}, enterInput(k, {7}), three, concat({three, recordsOf(k, {7})})},
        {"DeleteWithoutOutput", {1}, deleteInput(k, 2), three, recordsOf(k, {1, 3})},
        {"ChangeWithoutOutput", {1}, changeInput(k, 2, 9), three, recordsOf(k, {1, 9, 3})},
        {"ListWithoutOutput", {1}, "5\n1\n", three, three},
        {"SearchWithoutOutput", {1}, "2\n1\n2\n\n", three, three},
        {"DeleteWithoutError", {2}, deleteInput(k, 1), three, recordsOf(k, {2, 3})},
        {"WithoutInput", {0}, "", three, three},
    };
}

} // namespace

class ClosedDescriptors : public ::testing::TestWithParam<ClosedCase> {};

// A data file or work file that got descriptor 1 or 2 would take the screen's
// text; each file must hold exactly its records.
TEST_P(ClosedDescriptors, NoFileTakesTheScreenText) {
    const ClosedCase& c = GetParam();
    TempDir dir;
    writeBytes(dir.file("persenel.dat"), c.before);
    PipeOptions options;
    options.closed = c.closed;
    PipeRun run = runPiped(dir.path(), c.input, options);
    EXPECT_TRUE(run.ending.exited) << describe(run.ending);
    EXPECT_EQ(readBytes(dir.file("persenel.dat")), c.after);
    EXPECT_FALSE(exists(dir.file("temp.dat")));
}

INSTANTIATE_TEST_SUITE_P(Cases, ClosedDescriptors, ::testing::ValuesIn(closedCases()),
                         [](const auto& p) { return std::string(p.param.name); });

// On a terminal, started with standard output closed (1>&-): the screen text
// goes nowhere, and none of it reaches the terminal by another descriptor
// (the terminal opened for the keys, standard error), before the first key
// wait or after it. The terminal shows only its own echo of the typed
// lines. Each answer is typed once the program waits for it.
TEST(ClosedOutputOnATerminal, NoneOfTheScreenTextReachesTheTerminal) {
    const RecordKindInfo& kind = hoghughiKind();
    const RecordValues values = tagged(7, 7);
    TempDir dir;
    Pty t([path = dir.path()] {
        if (chdir(path.c_str()) != 0) _exit(125);
        close(STDOUT_FILENO);
        execl(programPath(), programPath(), static_cast<char*>(nullptr));
    });
    std::string echo;
    auto answer = [&](const std::string& line) {
        if (!t.waitForRead(false)) return false;
        t.type(line + "\n");
        echo += line + "\r\n";
        return true;
    };
    // Input data, the salaries, one record; N at the continue question, then
    // Exit from the input menu that follows.
    ASSERT_TRUE(answer("1") && answer(kind.choice));
    for (const std::string& a : kind.entryAnswers(values)) ASSERT_TRUE(answer(a)) << "at " << a;
    ASSERT_TRUE(t.waitForRead(true));
    t.type("N");
    ASSERT_TRUE(answer("4"));
    Ending end = t.waitForEnd();
    EXPECT_TRUE(end.exited && end.status == 1) << describe(end);
    EXPECT_EQ(t.output(), echo);
    EXPECT_EQ(readBytes(dir.file(kind.file)), kind.image(values));
}

// ---- data files that are not regular files ------------------------------------------

namespace {

// Terminal: a spare pseudo-terminal; opened without O_NOCTTY by a program
// with no controlling terminal, it would become the program's, and the next
// key would be awaited there.
enum class Special { Fifo, Zero, Full, Terminal };

struct SpecialCase {
    const char* name;
    Special special;
    std::string input;
    int status;
    std::string shown; // must appear; empty: only the screens of the run
    bool refused;      // "can't write the file" is shown once
};

void PrintTo(const SpecialCase& c, std::ostream* os) { *os << c.name; }

std::vector<SpecialCase> specialCases() {
    std::vector<SpecialCase> cases;
    struct Action {
        const char* name;
        std::string input;
        int status;
        std::string shown;
        bool refused;
    };
    // Delete and change cannot tell "no record has this code" from a file
    // they cannot open: they say they could not write it.
    const Action actions[] = {
        {"Entry", "1\n1\nx\n", 0, notFoundTheFile, false}, {"List", "5\n1\n", 0, "", false},
        {"Search", "2\n1\n0\nx\n", 0, cantOpen, false},    {"Delete", "3\n1\n0\n\n4\n", 1, "", true},
        {"Change", "4\n1\n0\n1\nn\nf\ns\n", 0, "", true},
    };
    static std::vector<std::string> names;
    for (auto [special, label] :
         {std::pair{Special::Fifo, "Fifo"}, std::pair{Special::Zero, "DevZero"},
          std::pair{Special::Full, "DevFull"}, std::pair{Special::Terminal, "Terminal"}})
        for (const Action& a : actions) {
            names.push_back(std::string(label) + a.name);
            cases.push_back({names.back().c_str(), special, a.input, a.status, a.shown, a.refused});
        }
    for (std::size_t i = 0; i < cases.size(); ++i) cases[i].name = names[i].c_str();
    return cases;
}

} // namespace

class SpecialDataFile : public ::testing::TestWithParam<SpecialCase> {};

// Every action ends at once, as for a file that cannot be opened, and the
// name keeps what it was.
TEST_P(SpecialDataFile, CannotBeOpenedAndNothingHangs) {
    const SpecialCase& c = GetParam();
    TempDir dir;
    int spareTerminal = -1; // its master end, held open while the program runs
    std::string data = dir.file("persenel.dat");
    switch (c.special) {
    case Special::Fifo: ASSERT_EQ(mkfifo(data.c_str(), 0666), 0); break;
    case Special::Zero: ASSERT_EQ(symlink("/dev/zero", data.c_str()), 0); break;
    case Special::Full: ASSERT_EQ(symlink("/dev/full", data.c_str()), 0); break;
    case Special::Terminal: {
        int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(master, 0);
        ASSERT_EQ(grantpt(master), 0);
        ASSERT_EQ(unlockpt(master), 0);
        spareTerminal = master;
        ASSERT_EQ(symlink(ptsname(master), data.c_str()), 0);
        break;
    }
    }
    PipeOptions options;
    options.timeout = 5s;
    PipeRun run = runPiped(dir.path(), c.input, options);
    EXPECT_TRUE(run.ending.exited && run.ending.status == c.status) << describe(run.ending);
    if (!c.shown.empty()) {
        EXPECT_NE(run.output.find(c.shown), std::string::npos) << run.output;
    }
    EXPECT_EQ(run.output.find("code= "), std::string::npos) << "a record was shown";
    EXPECT_EQ(occurrences(run.output, cantWrite), c.refused ? 1u : 0u) << run.output;
    struct stat st = statusOf(data);
    EXPECT_TRUE(c.special == Special::Fifo ? S_ISFIFO(st.st_mode) : S_ISLNK(st.st_mode));
    EXPECT_FALSE(exists(dir.file("temp.dat")));
    if (spareTerminal >= 0) close(spareTerminal);
}

INSTANTIATE_TEST_SUITE_P(Cases, SpecialDataFile, ::testing::ValuesIn(specialCases()),
                         [](const auto& p) { return std::string(p.param.name); });

// A FIFO that a reader already waits on in its open: an open to write would
// let that reader go on, to read from a program that never writes. Data
// entry takes it for a file it cannot open, and the reader still waits.
TEST(FifoWithAReader, IsNeverOpenedAndTheReaderStillWaits) {
    TempDir dir;
    std::string fifo = dir.file("persenel.dat");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
    pid_t reader = fork();
    if (reader == 0) {
        int fd = open(fifo.c_str(), O_RDONLY);
        _exit(fd >= 0 ? 0 : 1);
    }
    ASSERT_GT(reader, 0);
    auto deadline = std::chrono::steady_clock::now() + waitTimeout;
    while (!blockedInSyscall(reader, SYS_openat) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(blockedInSyscall(reader, SYS_openat)) << "the reader does not wait in its open";

    PipeRun run = runPiped(dir.path(), "1\n1\nx\n");
    EXPECT_TRUE(run.ending.exited && run.ending.status == 0) << describe(run.ending);
    EXPECT_NE(run.output.find(notFoundTheFile), std::string::npos) << run.output;
    // A reader let go ends at once; a second is time enough to see it.
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(waitpid(reader, nullptr, WNOHANG), 0) << "the reader's open returned: the FIFO was opened";
    kill(reader, SIGKILL);
    waitpid(reader, nullptr, 0);
    EXPECT_TRUE(S_ISFIFO(statusOf(fifo).st_mode));
    EXPECT_FALSE(exists(dir.file("temp.dat")));
}

// ---- what stands under the work file's name ------------------------------------------

namespace {

enum class Obstacle {
    HardLinkToData,
    HardLinkToOther,
    Fifo,
    OtherUsersFile,
    SymlinkToOther,
    DanglingSymlink
};

struct ObstacleCase {
    const char* name;
    Obstacle obstacle;
};

void PrintTo(const ObstacleCase& c, std::ostream* os) { *os << c.name; }

const ObstacleCase obstacleCases[] = {
    {"HardLinkToTheDataFile", Obstacle::HardLinkToData},
    {"HardLinkToAnotherFile", Obstacle::HardLinkToOther},
    {"Fifo", Obstacle::Fifo},
    {"AnotherUsersFile", Obstacle::OtherUsersFile},
    {"SymlinkToAnotherFile", Obstacle::SymlinkToOther},
    {"DanglingSymlink", Obstacle::DanglingSymlink},
};

} // namespace

class WorkFileName : public ::testing::TestWithParam<std::tuple<ObstacleCase, bool>> {};

// Nothing that is not a leftover of this user's killed delete is ever
// emptied, written or removed. With a match the delete is refused and says
// so; without one nothing shows.
TEST_P(WorkFileName, ThatIsNotALeftoverIsLeftAsItIs) {
    auto [c, match] = GetParam();
    const RecordKindInfo& kind = persenelKind();
    TempDir dir;
    std::string data = dir.file(kind.file), temp = dir.file("temp.dat"), other = dir.file("other");
    Bytes old = recordsOf(kind, {1, 2, 1}), otherBytes = Bytes(100, 'o');
    writeBytes(data, old);
    writeBytes(other, otherBytes);
    switch (c.obstacle) {
    case Obstacle::HardLinkToData: ASSERT_EQ(link(data.c_str(), temp.c_str()), 0); break;
    case Obstacle::HardLinkToOther: ASSERT_EQ(link(other.c_str(), temp.c_str()), 0); break;
    case Obstacle::Fifo: ASSERT_EQ(mkfifo(temp.c_str(), 0666), 0); break;
    case Obstacle::OtherUsersFile:
        writeBytes(temp, otherBytes);
        ASSERT_EQ(chown(temp.c_str(), nobody, nogroup), 0);
        break;
    case Obstacle::SymlinkToOther: ASSERT_EQ(symlink("other", temp.c_str()), 0); break;
    case Obstacle::DanglingSymlink: ASSERT_EQ(symlink("nowhere", temp.c_str()), 0); break;
    }
    struct stat before = statusOf(temp);
    PipeOptions options;
    options.timeout = 5s;
    PipeRun run = runPiped(dir.path(), deleteInput(kind, match ? 1 : 5), options);
    EXPECT_TRUE(run.ending.exited && run.ending.status == 1) << describe(run.ending) << run.output;
    EXPECT_EQ(occurrences(run.output, cantWrite), match ? 1u : 0u) << run.output;
    EXPECT_EQ(readBytes(data), old);
    EXPECT_EQ(readBytes(other), otherBytes);
    EXPECT_FALSE(exists(dir.file("nowhere")));
    struct stat after = statusOf(temp);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_uid, before.st_uid);
}

INSTANTIATE_TEST_SUITE_P(Obstacles, WorkFileName,
                         ::testing::Combine(::testing::ValuesIn(obstacleCases), ::testing::Bool()),
                         [](const auto& p) {
                             return std::string(std::get<0>(p.param).name) +
                                    (std::get<1>(p.param) ? "WithAMatch" : "WithoutAMatch");
                         });

// ---- owners, groups and links across a delete --------------------------------------------

namespace {

constexpr uid_t otherUser = 4243;
constexpr gid_t sharedGroup = 4242;

struct OwnerCase {
    const char* name;
    uid_t owner;
    gid_t group;
    mode_t mode;
    std::optional<uid_t> user; // the deleting user; root when empty
    std::vector<gid_t> groups; // that user's supplementary groups
    bool replaced;
    uid_t newOwner; // when replaced
};

void PrintTo(const OwnerCase& c, std::ostream* os) { *os << c.name; }

const OwnerCase ownerCases[] = {
    // Root gives the new file the old one's owner and group.
    {"RootKeepsTheOwnersFile", nobody, nogroup, 0640, std::nullopt, {}, true, nobody},
    // A change of owner clears the set-id bits: the mode is given after it.
    {"RootKeepsTheSetUserIdBit", nobody, nogroup, 04660, std::nullopt, {}, true, nobody},
    {"RootKeepsTheSetGroupIdBit", nobody, nogroup, 02770, std::nullopt, {}, true, nobody},
    // A member of the file's group in a shared folder: the file becomes the
    // running user's, with the group and mode that keep the owner's access.
    {"GroupMemberKeepsGroupAndMode", otherUser, sharedGroup, 0660, nobody, {sharedGroup}, true, nobody},
    // Without the group the others would lose their access: refused.
    {"OutsiderCannotGiveTheGroup", otherUser, sharedGroup, 0666, nobody, {}, false, 0},
};

} // namespace

class DeleteOwnership : public ::testing::TestWithParam<OwnerCase> {};

TEST_P(DeleteOwnership, TheNewFileKeepsOwnerGroupAndModeOrTheDeleteIsRefused) {
    const OwnerCase& c = GetParam();
    const RecordKindInfo& kind = persenelKind();
    TempDir dir;
    std::string data = dir.file(kind.file);
    Bytes old = recordsOf(kind, {1, 2, 3});
    writeBytes(data, old);
    ASSERT_EQ(chown(data.c_str(), c.owner, c.group), 0);
    ASSERT_EQ(chmod(data.c_str(), c.mode), 0);
    PipeOptions options;
    options.user = c.user;
    options.groups = c.groups;
    PipeRun run = runPiped(dir.path(), deleteInput(kind, 2), options);
    EXPECT_TRUE(run.ending.exited && run.ending.status == 1) << describe(run.ending) << run.output;
    struct stat st = statusOf(data);
    if (c.replaced) {
        EXPECT_EQ(readBytes(data), recordsOf(kind, {1, 3}));
        EXPECT_EQ(st.st_uid, c.newOwner);
        EXPECT_EQ(occurrences(run.output, cantWrite), 0u) << run.output;
    } else {
        EXPECT_EQ(readBytes(data), old);
        EXPECT_EQ(st.st_uid, c.owner);
        EXPECT_EQ(occurrences(run.output, cantWrite), 1u) << run.output;
    }
    EXPECT_EQ(st.st_gid, c.group);
    EXPECT_EQ(st.st_mode & 07777, c.mode);
    EXPECT_FALSE(exists(dir.file("temp.dat")));
}

INSTANTIATE_TEST_SUITE_P(Cases, DeleteOwnership, ::testing::ValuesIn(ownerCases),
                         [](const auto& p) { return std::string(p.param.name); });

// A rename would break a symbolic link or leave the records in the file's
// other hard link: the delete is refused and both names keep the records.
TEST(DeleteThroughLinks, ASymbolicLinkOrASecondHardLinkRefusesTheDelete) {
    const RecordKindInfo& kind = persenelKind();
    for (bool symbolic : {true, false}) {
        SCOPED_TRACE(symbolic ? "symbolic link" : "hard link");
        TempDir dir;
        std::string data = dir.file(kind.file), target = dir.file("records");
        Bytes old = recordsOf(kind, {1, 2, 3});
        writeBytes(target, old);
        ASSERT_EQ(symbolic ? symlink("records", data.c_str()) : link(target.c_str(), data.c_str()), 0);
        PipeRun run = runPiped(dir.path(), deleteInput(kind, 2));
        EXPECT_TRUE(run.ending.exited && run.ending.status == 1) << describe(run.ending);
        EXPECT_EQ(occurrences(run.output, cantWrite), 1u) << run.output;
        EXPECT_EQ(readBytes(target), old);
        EXPECT_EQ(readBytes(data), old);
        EXPECT_EQ(S_ISLNK(statusOf(data).st_mode), symbolic);
        EXPECT_FALSE(exists(dir.file("temp.dat")));
    }
}

// ---- symbolic links under a data file's name ----------------------------------------------

namespace {

// Who owns the link under the data file's name, and so whether it is
// followed: the running user's and the folder's owner's are; another user's,
// and any link to a link, behave as a data file that cannot be opened.
enum class LinkOwner { Runner, FolderOwner, Other };

struct LinkCase {
    const char* name;
    LinkOwner owner;
    bool toLink; // the link points at another (own) link to the file
    const char* action;
    bool followed;
};

const LinkCase linkCases[] = {
    {"OwnLinkEntry", LinkOwner::Runner, false, "Entry", true},
    {"FolderOwnersLinkEntry", LinkOwner::FolderOwner, false, "Entry", true},
    {"OwnLinkChange", LinkOwner::Runner, false, "Change", true},
    {"OtherUsersLinkEntry", LinkOwner::Other, false, "Entry", false},
    {"OtherUsersLinkList", LinkOwner::Other, false, "List", false},
    {"OtherUsersLinkSearch", LinkOwner::Other, false, "Search", false},
    {"OtherUsersLinkChange", LinkOwner::Other, false, "Change", false},
    {"OtherUsersLinkDelete", LinkOwner::Other, false, "Delete", false},
    {"OwnLinkToALinkEntry", LinkOwner::Runner, true, "Entry", false},
    {"OwnLinkToALinkSearch", LinkOwner::Runner, true, "Search", false},
};

void PrintTo(const LinkCase& c, std::ostream* os) { *os << c.name; }

} // namespace

class LinkUnderTheName : public ::testing::TestWithParam<LinkCase> {};

// In a folder that another user may write through its group (no sticky bit,
// so the kernel's own protection of links does not apply), that user points
// vamp.dat at a file the operator can write, or can read and the others
// cannot.
TEST_P(LinkUnderTheName, IsFollowedOnlyWhenItsOwnerCouldHavePutThereAnything) {
    const LinkCase& c = GetParam();
    const RecordKindInfo& kind = vampKind();
    TempDir dir;
    ASSERT_EQ(chown(dir.path().c_str(), c.owner == LinkOwner::FolderOwner ? nobody : 0, nogroup), 0);
    ASSERT_EQ(chmod(dir.path().c_str(), 0770), 0);
    std::string data = dir.file(kind.file), target = dir.file("victim");
    Bytes old = recordsOf(kind, {1, 2});
    writeBytes(target, old);
    ASSERT_EQ(chmod(target.c_str(), 0600), 0);
    if (c.toLink) {
        ASSERT_EQ(symlink("victim", dir.file("middle").c_str()), 0);
    }
    ASSERT_EQ(symlink(c.toLink ? "middle" : "victim", data.c_str()), 0);
    if (c.owner != LinkOwner::Runner) {
        ASSERT_EQ(lchown(data.c_str(), nobody, nogroup), 0);
    }

    std::string action = c.action;
    std::string input = action == "Entry"    ? enterInput(kind, {7})
                        : action == "List"   ? "5\n" + kind.choice + "\n"
                        : action == "Search" ? "2\n" + kind.choice + "\n1\nx\n"
                        : action == "Delete" ? deleteInput(kind, 2)
                                             : changeInput(kind, 2, 9);
    PipeOptions options;
    options.timeout = 5s;
    PipeRun run = runPiped(dir.path(), input, options);
    EXPECT_TRUE(run.ending.exited) << describe(run.ending);
    Bytes expected = old;
    if (c.followed)
        expected = action == "Entry" ? concat({old, recordsOf(kind, {7})}) : recordsOf(kind, {1, 9});
    EXPECT_EQ(readBytes(target), expected);
    EXPECT_TRUE(S_ISLNK(statusOf(data).st_mode));
    EXPECT_FALSE(exists(dir.file("temp.dat")));
    if (c.followed) return;
    // Refused as a file that exists and cannot be opened: no record shown.
    EXPECT_EQ(run.output.find("code= "), std::string::npos) << run.output;
    if (action == "Entry") {
        EXPECT_NE(run.output.find(notFoundTheFile), std::string::npos) << run.output;
    }
    if (action == "Search") {
        EXPECT_NE(run.output.find(cantOpen), std::string::npos) << run.output;
    }
    if (action == "Change" || action == "Delete") {
        EXPECT_EQ(occurrences(run.output, cantWrite), 1u) << run.output;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, LinkUnderTheName, ::testing::ValuesIn(linkCases),
                         [](const auto& p) { return std::string(p.param.name); });

// ---- access control lists and extended attributes across a delete -------------------------

namespace {} // namespace

// The users an access control list names keep their access after a delete,
// and the owning group does not gain the list's mask; the user's own
// attributes stay too. A folder's default list gives the new file nothing
// the old one did not have.
TEST(DeleteAttributes, TheAccessControlListAndUserAttributesComeThrough) {
    const RecordKindInfo& kind = persenelKind();
    for (bool withList : {true, false}) {
        SCOPED_TRACE(withList ? "a file with a list" : "a file without one, in a folder with a default list");
        TempDir dir;
        std::string data = dir.file(kind.file);
        writeBytes(data, recordsOf(kind, {1, 2, 3}));
        ASSERT_EQ(chmod(data.c_str(), 0640), 0);
        if (withList) {
            ASSERT_EQ(shell("setfacl -m u:4243:rw,g:4242:r '" + data + "'"), 0);
            ASSERT_EQ(setxattr(data.c_str(), "user.note", "payroll", 7, 0), 0);
        } else {
            ASSERT_EQ(shell("setfacl -d -m u:4244:rwx '" + dir.path() + "'"), 0);
        }
        std::string acl = aclOf(data);
        ASSERT_EQ(acl.find("user:4243:rw-") != std::string::npos, withList) << acl;
        mode_t mode = statusOf(data).st_mode;

        PipeRun run = runPiped(dir.path(), deleteInput(kind, 2));
        EXPECT_EQ(occurrences(run.output, cantWrite), 0u) << run.output;
        EXPECT_EQ(readBytes(data), recordsOf(kind, {1, 3}));
        EXPECT_EQ(aclOf(data), acl);
        EXPECT_EQ(statusOf(data).st_mode, mode);
        EXPECT_EQ(noteOf(data), withList ? "payroll" : "none");
        EXPECT_FALSE(exists(dir.file("temp.dat")));
    }
}

// ---- two instances in one directory ----------------------------------------------------------

// Records entered after another instance's delete replaced the file go to
// the new file, behind the records the delete kept.
TEST(TwoInstances, EntryGoesOnIntoTheFileAnotherInstancesDeleteLeft) {
    const RecordKindInfo& kind = persenelKind();
    TempDir dir;
    writeBytes(dir.file(kind.file), recordsOf(kind, {1, 2, 3}));
    Session entry(dir.path());
    entry.send("1\n1\n" + entryAnswers(kind, 10));
    ASSERT_TRUE(entry.waitFor(continueQuestion));

    PipeRun other = runPiped(dir.path(), deleteInput(kind, 2));
    EXPECT_EQ(occurrences(other.output, cantWrite), 0u) << other.output;
    EXPECT_EQ(readBytes(dir.file(kind.file)), recordsOf(kind, {1, 3, 10}));

    entry.send("y\n" + entryAnswers(kind, 11));
    ASSERT_TRUE(entry.waitFor(continueQuestion, 2));
    entry.send("N\n4\n");
    Ending end = entry.finish();
    EXPECT_TRUE(end.exited && end.status == 1) << describe(end);
    EXPECT_EQ(occurrences(entry.output(), cantWrite), 0u) << entry.output();
    EXPECT_EQ(readBytes(dir.file(kind.file)), recordsOf(kind, {1, 3, 10, 11}));
}

// A change whose file another instance replaced writes nothing and says so.
TEST(TwoInstances, ChangeOfAFileAnotherInstanceReplacedIsRefusedAndReported) {
    const RecordKindInfo& kind = persenelKind();
    TempDir dir;
    writeBytes(dir.file(kind.file), recordsOf(kind, {5, 6, 7}));
    Session change(dir.path());
    change.send("4\n1\n5\n");
    ASSERT_TRUE(change.waitFor("code:"));

    PipeRun other = runPiped(dir.path(), deleteInput(kind, 7));
    EXPECT_EQ(readBytes(dir.file(kind.file)), recordsOf(kind, {5, 6}));

    change.send(changeAnswers(kind, 50));
    Ending end = change.finish();
    EXPECT_TRUE(end.exited && end.status == 0) << describe(end);
    EXPECT_EQ(occurrences(change.output(), cantWrite), 1u) << change.output();
    EXPECT_EQ(readBytes(dir.file(kind.file)), recordsOf(kind, {5, 6}));
}

// While a change waits for the new values of a match, the file changes under
// it without being replaced: cut short (an import refused and cut back),
// copied over in place (a restore with cp), or the same record changed by
// another instance. The rewrite goes only over the record it showed, as it
// was: otherwise nothing is written and the operator is told.
namespace {

struct UnderChangeCase {
    const char* name;
    std::function<void(const TempDir&)> meanwhile;
    std::function<Bytes()> expected;
};

void PrintTo(const UnderChangeCase& c, std::ostream* os) { *os << c.name; }

const std::vector<UnderChangeCase> underChangeCases = {
    {"CutShort", [](const TempDir& dir) { ASSERT_EQ(truncate(dir.file("persenel.dat").c_str(), 72), 0); },
     [] { return recordsOf(persenelKind(), {4}); }},
    {"CopiedOverInPlace",
     [](const TempDir& dir) {
         std::string backup = dir.file("backup");
         writeBytes(backup, recordsOf(persenelKind(), {8, 9, 10, 11}));
         ASSERT_EQ(shell("cp '" + backup + "' '" + dir.file("persenel.dat") + "'"), 0);
     },
     [] {
         return recordsOf(persenelKind(), {8, 9, 10, 11});
     }},
    {"ChangedByAnotherInstance",
     [](const TempDir& dir) {
         PipeRun other = runPiped(dir.path(), changeInput(persenelKind(), 5, 60));
         EXPECT_EQ(occurrences(other.output, cantWrite), 0u) << other.output;
     },
     [] {
         return recordsOf(persenelKind(), {4, 60, 6});
     }},
    {"UntouchedForControl", [](const TempDir&) {},
     [] {
         return recordsOf(persenelKind(), {4, 50, 6});
     }},
};

} // namespace

class FileChangedUnderAChange : public ::testing::TestWithParam<UnderChangeCase> {};

TEST_P(FileChangedUnderAChange, TheRewriteGoesOnlyOverTheRecordItShowed) {
    const UnderChangeCase& c = GetParam();
    const RecordKindInfo& kind = persenelKind();
    TempDir dir;
    writeBytes(dir.file(kind.file), recordsOf(kind, {4, 5, 6}));
    Session change(dir.path());
    change.send("4\n1\n5\n");
    ASSERT_TRUE(change.waitFor("code:"));
    c.meanwhile(dir);
    change.send(changeAnswers(kind, 50));
    Ending end = change.finish();
    EXPECT_TRUE(end.exited && end.status == 0) << describe(end);
    bool refused = std::string(c.name) != "UntouchedForControl";
    EXPECT_EQ(occurrences(change.output(), cantWrite), refused ? 1u : 0u) << change.output();
    EXPECT_TRUE(readBytes(dir.file(kind.file)) == c.expected()) << "the data file is wrong";
}

INSTANTIATE_TEST_SUITE_P(Cases, FileChangedUnderAChange, ::testing::ValuesIn(underChangeCases),
                         [](const auto& p) { return std::string(p.param.name); });

// The races in the middle of a delete, set up on purpose: the first delete
// is stopped at its first read of its data file, with its work file made
// and both locks held; the second instance then must wait for it, and is
// let go only when the first finishes.
namespace {

struct MidDeleteCase {
    const char* name;
    int otherKind;            // the kind the second instance works on
    std::string otherInput;   // what it does
    Bytes (*expectedOther)(); // the second kind's file afterwards
    bool otherReports;        // whether it shows "can't write the file"
};

void PrintTo(const MidDeleteCase& c, std::ostream* os) { *os << c.name; }

Bytes bigPersenel(std::size_t n, std::int32_t skipCode) {
    Bytes all;
    all.reserve(n * 72);
    for (std::size_t i = 0; i < n; ++i) {
        auto code = static_cast<std::int32_t>(i % 1000);
        if (code == skipCode) continue;
        Bytes r = recordOf(persenelKind(), code);
        all.insert(all.end(), r.begin(), r.end());
    }
    return all;
}

constexpr std::size_t midRecords = 20000;
constexpr std::int32_t midCode = 7;

const MidDeleteCase midDeleteCases[] = {
    {"DeleteOfAnotherKindWaitsForTheWorkFile", 1, deleteInput(hoghughiKind(), 2),
     [] {
         return recordsOf(hoghughiKind(), {1, 3});
     },
     false},
    {"DeleteOfTheSameKindWaitsAndScansTheNewFile", 0, deleteInput(persenelKind(), 8),
     [] {
         Bytes all;
         for (std::size_t i = 0; i < midRecords; ++i) {
             auto code = static_cast<std::int32_t>(i % 1000);
             if (code == midCode || code == 8) continue;
             Bytes r = recordOf(persenelKind(), code);
             all.insert(all.end(), r.begin(), r.end());
         }
         return all;
     },
     false},
    {"EntryAppendsToTheNewFile", 0, enterInput(persenelKind(), {1001}),
     [] {
         return concat({bigPersenel(midRecords, midCode), recordOf(persenelKind(), 1001)});
     },
     false},
    {"ChangeIsRefusedOnTheReplacedFile", 0, changeInput(persenelKind(), 1, 2001),
     [] { return bigPersenel(midRecords, midCode); }, true},
};

} // namespace

class MidDelete : public ::testing::TestWithParam<MidDeleteCase> {};

TEST_P(MidDelete, TheSecondInstanceWaitsAndIsNeverMixedIn) {
    const MidDeleteCase& c = GetParam();
    TempDir dir;
    writeBytes(dir.file("persenel.dat"), bigPersenel(midRecords, -1));
    if (c.otherKind == 1) writeBytes(dir.file("hoghughi.dat"), recordsOf(hoghughiKind(), {1, 2, 3}));

    PipeOptions stopping;
    stopping.environment = {std::string("LD_PRELOAD=") + STOP_AT_READ_LIBRARY, "STOP_AT_READ_OF=persenel.dat",
                            "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0"};
    Session first(dir.path(), stopping);
    first.send(deleteInput(persenelKind(), midCode));
    ASSERT_TRUE(first.waitStopped());
    ASSERT_TRUE(exists(dir.file("temp.dat")));

    Session second(dir.path());
    second.send(c.otherInput);
    // The change opens the file and waits at its prompts without a lock; it
    // takes one only for its rewrite.
    ASSERT_TRUE(second.waitBlockedIn(SYS_flock));
    first.resume();

    Ending firstEnd = first.finish();
    Ending secondEnd = second.finish();
    EXPECT_TRUE(firstEnd.exited && firstEnd.status == 1) << describe(firstEnd);
    EXPECT_TRUE(secondEnd.exited) << describe(secondEnd);
    EXPECT_EQ(occurrences(first.output(), cantWrite), 0u) << first.output();
    EXPECT_EQ(occurrences(second.output(), cantWrite), c.otherReports ? 1u : 0u) << second.output();
    if (c.otherKind == 1) {
        EXPECT_TRUE(readBytes(dir.file("persenel.dat")) == bigPersenel(midRecords, midCode));
        EXPECT_EQ(readBytes(dir.file("hoghughi.dat")), c.expectedOther());
    } else {
        EXPECT_TRUE(readBytes(dir.file("persenel.dat")) == c.expectedOther()) << "the data file is wrong";
    }
    EXPECT_FALSE(exists(dir.file("temp.dat")));
}

INSTANTIATE_TEST_SUITE_P(Cases, MidDelete, ::testing::ValuesIn(midDeleteCases),
                         [](const auto& p) { return std::string(p.param.name); });

// A live work file of another instance is waited for, never taken over,
// whatever its links: an instance that makes its work file under a second
// name first holds its lock all the same.
TEST(TwoInstances, ALiveWorkFileIsWaitedForAndLeftToItsOwner) {
    const RecordKindInfo& kind = persenelKind();
    for (bool secondLink : {false, true}) {
        SCOPED_TRACE(secondLink ? "with a second link" : "with one link");
        TempDir dir;
        writeBytes(dir.file(kind.file), recordsOf(kind, {1, 2, 3}));
        int held = open(dir.file("temp.dat").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        ASSERT_GE(held, 0);
        ASSERT_EQ(write(held, "live", 4), 4);
        ASSERT_EQ(flock(held, LOCK_EX), 0);
        if (secondLink) {
            ASSERT_EQ(link(dir.file("temp.dat").c_str(), dir.file("private").c_str()), 0);
        }

        Session del(dir.path());
        del.send(deleteInput(kind, 2));
        ASSERT_TRUE(del.waitBlockedIn(SYS_flock));
        EXPECT_EQ(text(readBytes(dir.file("temp.dat"))), "live");
        // The other instance's delete ends: its work file goes away.
        ASSERT_EQ(unlink(dir.file("temp.dat").c_str()), 0);
        if (secondLink) {
            ASSERT_EQ(unlink(dir.file("private").c_str()), 0);
        }
        close(held);

        Ending end = del.finish();
        EXPECT_TRUE(end.exited && end.status == 1) << describe(end);
        EXPECT_EQ(occurrences(del.output(), cantWrite), 0u) << del.output();
        EXPECT_EQ(readBytes(dir.file(kind.file)), recordsOf(kind, {1, 3}));
        EXPECT_FALSE(exists(dir.file("temp.dat")));
    }
}

// Another program renames a file of its own over the work file's name
// while a delete has its work file there (stopped at its first read of the
// data file). Whether the delete then finds no match and drops its work
// file, or finds one and cannot put it in place, the file now under the
// name is not the delete's: it stays, and the data file keeps its records.
TEST(TwoInstances, AFileRenamedOverTheWorkFileStaysWhereItIs) {
    const RecordKindInfo& kind = persenelKind();
    for (bool match : {false, true}) {
        SCOPED_TRACE(match ? "with a match" : "without a match");
        TempDir dir;
        Bytes old = recordsOf(kind, {1, 2, 3}), otherBytes(100, 'o');
        writeBytes(dir.file(kind.file), old);
        writeBytes(dir.file("other"), otherBytes);
        PipeOptions stopping;
        stopping.environment = {std::string("LD_PRELOAD=") + STOP_AT_READ_LIBRARY,
                                "STOP_AT_READ_OF=persenel.dat",
                                "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0"};
        Session del(dir.path(), stopping);
        del.send(deleteInput(kind, match ? 2 : 9));
        ASSERT_TRUE(del.waitStopped());
        ASSERT_TRUE(exists(dir.file("temp.dat")));
        ASSERT_EQ(rename(dir.file("other").c_str(), dir.file("temp.dat").c_str()), 0);
        del.resume();

        Ending end = del.finish();
        EXPECT_TRUE(end.exited && end.status == 1) << describe(end);
        EXPECT_EQ(occurrences(del.output(), cantWrite), match ? 1u : 0u) << del.output();
        EXPECT_EQ(readBytes(dir.file(kind.file)), old);
        EXPECT_TRUE(readBytes(dir.file("temp.dat")) == otherBytes)
            << "the file renamed over the work file's name is gone or changed";
    }
}

// Many instances delete at once from one file, each its own codes, each
// delete after the other in one run: every one of them must find its work
// file its own, so no delete is refused, every code is gone and every other
// record stays, in order. (On tmpfs, where the calls are quickest and the
// moments between them shortest.)
TEST(ManyInstances, DeletingAtOnceNoneIsRefusedAndEveryOtherRecordStays) {
    constexpr int instances = 30;
    constexpr int codesEach = 20;
    const RecordKindInfo& kind = persenelKind();
    char folder[] = "/dev/shm/personnel-deletes.XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    ASSERT_EQ(chmod(folder, 0777), 0);
    std::string dir = folder;
    // Record i has code 1000 + i; instance k deletes the codes 1000 + 3 * (k * 20 + j).
    std::vector<std::int32_t> kept;
    Bytes all;
    for (std::int32_t i = 0; i < 3 * instances * codesEach; ++i) {
        Bytes r = recordOf(kind, 1000 + i);
        all.insert(all.end(), r.begin(), r.end());
        if (i % 3 != 0) kept.push_back(1000 + i);
    }
    writeBytes(dir + "/" + kind.file, all);
    std::vector<PipeRun> runs(instances);
    std::vector<std::thread> threads;
    for (int k = 0; k < instances; ++k)
        threads.emplace_back([&, k] {
            std::string input = "3\n";
            for (int j = 0; j < codesEach; ++j)
                input += kind.choice + "\n" + std::to_string(1000 + 3 * (k * codesEach + j)) + "\n";
            runs[static_cast<std::size_t>(k)] = runPiped(dir, input + "4\n");
        });
    for (std::thread& t : threads) t.join();
    for (int k = 0; k < instances; ++k) {
        const PipeRun& run = runs[static_cast<std::size_t>(k)];
        EXPECT_TRUE(run.ending.exited && run.ending.status == 1)
            << "instance " << k << ": " << describe(run.ending);
        EXPECT_EQ(occurrences(run.output, cantWrite), 0u)
            << "instance " << k << " had a delete refused: "
            << run.output.substr(run.output.size() > 1500 ? run.output.size() - 1500 : 0);
    }
    Bytes expected;
    for (std::int32_t code : kept) {
        Bytes r = recordOf(kind, code);
        expected.insert(expected.end(), r.begin(), r.end());
    }
    EXPECT_TRUE(readBytes(dir + "/" + kind.file) == expected) << "the data file is wrong";
    EXPECT_FALSE(exists(dir + "/temp.dat"));
    std::filesystem::remove_all(dir);
}

// ---- a file system without locks ------------------------------------------------------------

namespace {

// Every flock call of the program fails with this errno, through the
// preloaded library; ASAN_OPTIONS lets the sanitizer build run with a
// library loaded ahead of its runtime, as the mid-delete runs do.
PipeOptions flockFailsWith(const std::string& error) {
    PipeOptions options;
    options.environment = {std::string("LD_PRELOAD=") + FLOCK_FAILS_LIBRARY,
                           std::string("FLOCK_FAILS_WITH=") + error,
                           "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0"};
    return options;
}

// The files a run leaves, by name, byte for byte.
std::map<std::string, Bytes> filesIn(const std::string& dir) {
    std::map<std::string, Bytes> files;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        files[entry.path().filename().string()] = readBytes(entry.path().string());
    return files;
}

struct UnlockedCase {
    const char* name;
    std::map<std::string, Bytes> before; // the files at the start
    std::string input;
};

void PrintTo(const UnlockedCase& c, std::ostream* os) { *os << c.name; }

// Every action, over persenel records; change and delete with matches.
std::vector<UnlockedCase> unlockedCases() {
    const RecordKindInfo& k = persenelKind();
    const Bytes records = recordsOf(k, {1, 2, 3, 2});
    Bytes partRecord = recordsOf(k, {1, 2});
    partRecord.resize(partRecord.size() + k.size / 2, 'x');
    return {
        {"Entry", {{k.file, records}}, enterInput(k, {7, 8})},
        // The padding of the part-record is locked too.
        {"EntryAfterAPartRecord", {{k.file, partRecord}}, enterInput(k, {7})},
        {"List", {{k.file, records}}, "5\n1\n"},
        {"Search", {{k.file, records}}, "2\n1\n2\n\n"},
        {"Delete", {{k.file, records}}, deleteInput(k, 2)},
        // A killed delete's work file is taken for a leftover under its lock.
        {"DeleteAfterAKilledDelete", {{k.file, records}, {"temp.dat", recordsOf(k, {1})}}, deleteInput(k, 2)},
        {"Change", {{k.file, records}}, "4\n1\n2\n" + changeAnswers(k, 9) + changeAnswers(k, 10)},
    };
}

void writeFiles(const TempDir& dir, const std::map<std::string, Bytes>& files) {
    for (const auto& [name, bytes] : files) writeBytes(dir.file(name), bytes);
}

} // namespace

class WithoutLocks : public ::testing::TestWithParam<std::tuple<std::string, UnlockedCase>> {};

// Where flock fails with ENOLCK or EOPNOTSUPP, each action goes on unlocked
// and leaves what it leaves with locks, and shows the same screens.
TEST_P(WithoutLocks, EveryActionDoesItsWorkAsWithLocks) {
    const auto& [error, c] = GetParam();
    TempDir locked, unlocked;
    writeFiles(locked, c.before);
    writeFiles(unlocked, c.before);
    PipeRun normal = runPiped(locked.path(), c.input);
    PipeRun run = runPiped(unlocked.path(), c.input, flockFailsWith(error));

    EXPECT_TRUE(run.ending.exited && run.ending.status == normal.ending.status)
        << describe(run.ending) << " where a run with locks ends with " << describe(normal.ending);
    EXPECT_EQ(run.output, normal.output);
    EXPECT_EQ(occurrences(run.output, cantWrite), 0u) << run.output;
    EXPECT_FALSE(exists(unlocked.file("temp.dat")));
    EXPECT_TRUE(filesIn(unlocked.path()) == filesIn(locked.path()))
        << "the files differ from a run with locks";
}

INSTANTIATE_TEST_SUITE_P(
    Actions, WithoutLocks,
    ::testing::Combine(::testing::Values(std::string("ENOLCK"), std::string("EOPNOTSUPP")),
                       ::testing::ValuesIn(unlockedCases())),
    [](const auto& p) { return std::string(std::get<1>(p.param).name) + "_" + std::get<0>(p.param); });

// Any other failure of a lock call refuses the work, and says so: data
// entry cannot open its file, a delete and a change cannot write. It shows
// that the lock calls of all three are the preloaded library's, so the runs
// above did go without locks.
TEST(FailingLocks, AnyOtherErrorRefusesTheWorkAndSaysSo) {
    const RecordKindInfo& k = persenelKind();
    const Bytes records = recordsOf(k, {1, 2, 3, 2});
    const struct {
        const char* action;
        std::string input;
        std::string shown;
    } cases[] = {
        {"entry", enterInput(k, {7}), notFoundTheFile},
        {"delete", deleteInput(k, 2), cantWrite},
        {"change", "4\n1\n2\n" + changeAnswers(k, 9) + changeAnswers(k, 10), cantWrite},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.action);
        TempDir dir;
        writeBytes(dir.file(k.file), records);
        PipeRun run = runPiped(dir.path(), c.input, flockFailsWith("EIO"));
        EXPECT_TRUE(run.ending.exited) << describe(run.ending);
        EXPECT_NE(run.output.find(c.shown), std::string::npos) << run.output;
        EXPECT_EQ(readBytes(dir.file(k.file)), records);
        EXPECT_FALSE(exists(dir.file("temp.dat")));
    }
}

// ---- many instances at once ---------------------------------------------------------------------

// Several instances enter, delete and change records of every kind in one
// directory for a bounded time, each with codes of its own. Afterwards each
// instance's records stand in every file exactly as its own answers leave
// them, in order, and nothing else is there: no record lost, none mixed in,
// and every refusal was reported.
TEST(ManyInstances, EachInstancesRecordsAreExactlyWhatItsAnswersLeave) {
    constexpr int instances = 4;
    constexpr auto duration = 4s;
    constexpr std::uint32_t seed = 20261222;
    TempDir dir;
    // model[instance][kind]: the codes of that instance's records, in file order.
    std::vector<std::vector<std::vector<std::int32_t>>> model(instances,
                                                              std::vector<std::vector<std::int32_t>>(3));
    std::vector<int> runs(instances, 0), refused(instances, 0);
    std::mutex failures;
    std::vector<std::string> failed;
    auto work = [&](int me) {
        std::mt19937 rng(seed + static_cast<std::uint32_t>(me));
        std::int32_t next = (me + 1) * 100000;
        auto deadline = std::chrono::steady_clock::now() + duration;
        while (std::chrono::steady_clock::now() < deadline) {
            int k = static_cast<int>(rng() % 3);
            const RecordKindInfo& kind = recordKinds()[k];
            std::vector<std::int32_t>& mine =
                model[static_cast<std::size_t>(me)][static_cast<std::size_t>(k)];
            int action = mine.empty() ? 0 : static_cast<int>(rng() % 3);
            ++runs[static_cast<std::size_t>(me)];
            if (action == 0) {
                std::int32_t a = next++, b = next++;
                PipeRun run = runPiped(dir.path(), enterInput(kind, {a, b}));
                // Each record is stored unless refused after its first prompt.
                std::vector<bool> stored = refusedRecords(run.output, "Enter Code=");
                stored.flip();
                if (stored.size() != 2) {
                    std::lock_guard lock(failures);
                    failed.push_back("an entry run did not finish: " + run.output);
                    continue;
                }
                if (stored[0]) mine.push_back(a);
                if (stored[1]) mine.push_back(b);
                refused[static_cast<std::size_t>(me)] += !stored[0] + !stored[1];
            } else if (action == 1) {
                std::int32_t code = mine[rng() % mine.size()];
                PipeRun run = runPiped(dir.path(), deleteInput(kind, code));
                if (run.output.find(cantWrite) != std::string::npos) {
                    ++refused[static_cast<std::size_t>(me)];
                } else {
                    std::erase(mine, code);
                }
            } else {
                std::size_t at = rng() % mine.size();
                std::int32_t code = mine[at], newCode = next++;
                PipeRun run = runPiped(dir.path(), changeInput(kind, code, newCode));
                if (run.output.find(cantWrite) != std::string::npos) {
                    ++refused[static_cast<std::size_t>(me)];
                } else {
                    mine[at] = newCode;
                }
            }
        }
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < instances; ++i) threads.emplace_back(work, i);
    for (std::thread& t : threads) t.join();
    for (const std::string& f : failed) ADD_FAILURE() << f;

    for (int k = 0; k < 3; ++k) {
        const RecordKindInfo& kind = recordKinds()[k];
        Bytes file = readBytes(dir.file(kind.file));
        ASSERT_EQ(file.size() % kind.size, 0u) << kind.file;
        std::map<int, Bytes> seen;
        for (std::size_t at = 0; at < file.size(); at += kind.size) {
            std::int32_t code;
            std::memcpy(&code, file.data() + at, 4);
            seen[code / 100000 - 1].insert(seen[code / 100000 - 1].end(),
                                           file.begin() + static_cast<long>(at),
                                           file.begin() + static_cast<long>(at + kind.size));
        }
        for (int i = 0; i < instances; ++i) {
            Bytes expected;
            for (std::int32_t code : model[static_cast<std::size_t>(i)][static_cast<std::size_t>(k)]) {
                Bytes r = recordOf(kind, code);
                expected.insert(expected.end(), r.begin(), r.end());
            }
            EXPECT_TRUE(seen[i] == expected) << kind.file << ": the records of instance " << i << " differ";
            seen.erase(i);
        }
        EXPECT_TRUE(seen.empty()) << kind.file << " holds records of no instance";
    }
    EXPECT_FALSE(exists(dir.file("temp.dat")));
    int total = 0;
    for (int r : runs) total += r;
    std::cout << instances << " instances, " << total << " runs; refused and reported:";
    for (int r : refused) std::cout << " " << r;
    std::cout << "\n";
}
