// Import makes its data file anew, as a delete does: a work file in the data
// file's folder takes the old records and then the new ones and replaces the
// data file in one rename. So the file holds its old records or all the new
// ones whatever stops the import, keeps its owner, group, mode, access
// control list and user attributes, and is refused where a rename would do
// harm.

#include "support/data_run.h"
#include "support/harness.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <utility>
#include <vector>

using namespace harness;

namespace {

constexpr uid_t nobody = 65534;
constexpr gid_t nogroup = 65534;

std::string csvRows(std::int32_t from, std::int32_t count) {
    std::string csv = "code,name,family,semat\n";
    for (std::int32_t code = from; code < from + count; ++code)
        csv += std::to_string(code) + ",name " + std::to_string(code) + ",family,semat\n";
    return csv;
}

Bytes records(std::int32_t from, std::int32_t count) {
    Bytes all;
    for (std::int32_t code = from; code < from + count; ++code) {
        Bytes r = persenel(code, "name " + std::to_string(code), "family", "semat");
        all.insert(all.end(), r.begin(), r.end());
    }
    return all;
}

struct stat statusOf(const std::string& path) {
    struct stat st = {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st;
}

} // namespace

// ---- ended in the middle -----------------------------------------------------------

namespace {

struct StopCase {
    const char* name;
    int signal;
    bool leftover; // a SIGKILL cannot remove the work file
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

const StopCase stopCases[] = {
    {"Sigterm", SIGTERM, false},
    {"Sigint", SIGINT, false},
    {"Sighup", SIGHUP, false},
    {"Sigkill", SIGKILL, true},
};

// Starts an import whose CSV comes from `csvPath`, stopped (SIGSTOP) at its
// first read of the data file: its work file is made and locked by then.
pid_t startStoppedImport(const std::string& dir, const std::string& csvPath) {
    ChildStart start;
    start.program = dataProgramPath();
    start.args = {"import", "persenel"};
    start.dir = dir;
    start.ownSession = false;
    start.inFile = csvPath;
    start.outFile = "/dev/null";
    start.errFile = "/dev/null";
    start.environment = {std::string("LD_PRELOAD=") + STOP_AT_READ_LIBRARY, "STOP_AT_READ_OF=persenel.dat",
                         "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0"};
    return startChild(start);
}

} // namespace

class ImportEnded : public ::testing::TestWithParam<StopCase> {};

// The import is stopped with its work file made, then ended by the signal:
// the data file is the old one, and the work file goes with the process
// unless nothing can run at its end; then the next import removes it.
TEST_P(ImportEnded, LeavesTheOldFileAndNoWorkFileBehind) {
    const StopCase& c = GetParam();
    TempDir dir, side;
    Bytes old = records(1, 5000);
    writeBytes(dir.file("persenel.dat"), old);
    std::string csv = csvRows(10000, 20000);
    writeBytes(side.file("in.csv"), Bytes(csv.begin(), csv.end()));

    pid_t pid = startStoppedImport(dir.path(), side.file("in.csv"));
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, WUNTRACED), pid);
    ASSERT_TRUE(WIFSTOPPED(status)) << "the import did not stop at its read of the data file";
    EXPECT_TRUE(exists(dir.file("temp.dat"))) << "the work file is not made yet";
    kill(pid, c.signal);
    kill(pid, SIGCONT);
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal) << "status " << status;

    EXPECT_TRUE(readBytes(dir.file("persenel.dat")) == old) << "the data file is not the old one";
    EXPECT_EQ(exists(dir.file("temp.dat")), c.leftover);

    // The next import takes the file as it is, and a leftover work file is
    // removed on the way.
    DataRun next = runData(dir.path(), {"import", "persenel"}, csvRows(90000, 2));
    EXPECT_EQ(next.ending.status, 0) << next.err;
    EXPECT_TRUE(readBytes(dir.file("persenel.dat")) == concat({old, records(90000, 2)}));
    EXPECT_FALSE(exists(dir.file("temp.dat")));
}

INSTANTIATE_TEST_SUITE_P(Signals, ImportEnded, ::testing::ValuesIn(stopCases),
                         [](const auto& p) { return std::string(p.param.name); });

// ---- what a rename would harm ------------------------------------------------------

// A symbolic link would be broken, and another hard link would keep the old
// records: the import and the restore are refused, as a delete is, and both
// names keep them.
TEST(ImportRefused, ThroughASymbolicLinkOrIntoAFileWithAnotherHardLink) {
    for (auto [symbolic, replace] : {std::pair{true, false}, {false, false}, {true, true}, {false, true}}) {
        SCOPED_TRACE(std::string(symbolic ? "symbolic link" : "hard link") + (replace ? ", --replace" : ""));
        TempDir dir;
        std::string data = dir.file("persenel.dat"), target = dir.file("records");
        Bytes old = records(1, 3);
        writeBytes(target, old);
        ASSERT_EQ(symbolic ? symlink("records", data.c_str()) : link(target.c_str(), data.c_str()), 0);
        std::vector<std::string> args = {"import", "persenel"};
        if (replace) args.push_back("--replace");
        DataRun run = runData(dir.path(), args, csvRows(7, 2));
        EXPECT_EQ(run.ending.status, 1);
        EXPECT_EQ(run.err, std::string("import: persenel.dat: can't write the file: ") +
                               (symbolic ? "it is a symbolic link, which the new file would replace\n"
                                         : "it has other hard links, which would keep the old records\n"));
        EXPECT_EQ(readBytes(target), old);
        EXPECT_EQ(S_ISLNK(statusOf(data).st_mode), symbolic);
        EXPECT_EQ(statusOf(target).st_nlink, symbolic ? 1u : 2u);
        EXPECT_FALSE(exists(dir.file("temp.dat")));
    }
}

// A symbolic link to a file that is not there: the import makes no file at
// the link's end and leaves the link as it is.
TEST(ImportRefused, ThroughASymbolicLinkToAMissingFile) {
    TempDir dir;
    ASSERT_EQ(symlink("missing.dat", dir.file("link").c_str()), 0);
    DataRun run = runData(dir.path(), {"import", "persenel", "--into", "link"}, csvRows(7, 2));
    EXPECT_EQ(run.ending.status, 1);
    EXPECT_EQ(
        run.err,
        "import: link: can't write the file: it is a symbolic link, which the new file would replace\n");
    EXPECT_TRUE(S_ISLNK(statusOf(dir.file("link")).st_mode));
    EXPECT_FALSE(exists(dir.file("missing.dat")));
    EXPECT_FALSE(exists(dir.file("temp.dat")));
}

// An import into a missing file that is refused once the file is made (here
// by a folder under the work file's name) takes the empty file away again:
// no data file comes of it.
TEST(ImportRefused, IntoAMissingFileLeavesNoFile) {
    TempDir dir;
    ASSERT_EQ(mkdir(dir.file("temp.dat").c_str(), 0755), 0);
    DataRun run = runData(dir.path(), {"import", "persenel"}, csvRows(7, 2));
    EXPECT_EQ(run.ending.status, 1);
    EXPECT_EQ(run.err, "import: persenel.dat: can't write the file: temp.dat in its folder is not a work "
                       "file of yours\n");
    EXPECT_FALSE(exists(dir.file("persenel.dat")));
    EXPECT_TRUE(S_ISDIR(statusOf(dir.file("temp.dat")).st_mode));
}

// Another instance's delete or import renames its new file over the data
// file just as this import's first look at the name finds the old one: the
// old file then has no link at all. That is no second hard link: the import
// goes on, under the lock, with the file now under the name. The same for a
// restore and a scrub.
TEST(ImportRaced, ByAReplacementAsItLooksAtTheNameGoesOnWithTheNewFile) {
    const std::vector<std::string> commands[] = {{"import", "persenel", "in.csv"},
                                                 {"import", "persenel", "in.csv", "--replace"},
                                                 {"scrub", "persenel"}};
    for (const std::vector<std::string>& args : commands) {
        SCOPED_TRACE(args.back());
        TempDir dir, side;
        writeBytes(dir.file("persenel.dat"), records(1, 3));
        writeBytes(dir.file("replacement"), records(50, 2));
        std::string csv = csvRows(7, 2);
        writeBytes(dir.file("in.csv"), Bytes(csv.begin(), csv.end()));
        writeBytes(side.file("out"), {});
        writeBytes(side.file("err"), {});
        ChildStart start;
        start.program = dataProgramPath();
        start.args = args;
        start.dir = dir.path();
        start.ownSession = false;
        start.inFile = "/dev/null";
        start.outFile = side.file("out");
        start.errFile = side.file("err");
        start.environment = {std::string("LD_PRELOAD=") + REPLACE_AT_LSTAT_LIBRARY,
                             "REPLACE_AT_LSTAT_OF=persenel.dat", "REPLACE_AT_LSTAT_WITH=replacement",
                             "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0"};
        pid_t pid = startChild(start);
        ASSERT_GT(pid, 0);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_FALSE(exists(dir.file("replacement"))) << "the race was not set up";
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text(readBytes(side.file("err")));
        Bytes expected = args[0] == "scrub"        ? records(50, 2)
                         : args.back() == "in.csv" ? concat({records(50, 2), records(7, 2)})
                                                   : records(7, 2);
        EXPECT_TRUE(readBytes(dir.file("persenel.dat")) == expected);
        EXPECT_FALSE(exists(dir.file("temp.dat")));
    }
}

// ---- what the new file keeps --------------------------------------------------------

// Root imports into a file of another user's with an access control list
// and a user attribute, and restores it: the new file has them all, with
// the same mode.
TEST(ImportKeeps, OwnerGroupModeAccessControlListAndUserAttributes) {
    for (bool replace : {false, true}) {
        SCOPED_TRACE(replace ? "--replace" : "appended");
        TempDir dir;
        std::string data = dir.file("persenel.dat");
        Bytes old = records(1, 3);
        writeBytes(data, old);
        ASSERT_EQ(chown(data.c_str(), nobody, nogroup), 0);
        ASSERT_EQ(chmod(data.c_str(), 0640), 0);
        ASSERT_EQ(shell("setfacl -m u:4243:rw,g:4242:r '" + data + "'"), 0);
        ASSERT_EQ(setxattr(data.c_str(), "user.note", "payroll", 7, 0), 0);
        std::string acl = aclOf(data);
        ASSERT_NE(acl.find("user:4243:rw-"), std::string::npos) << acl;
        struct stat before = statusOf(data);

        std::vector<std::string> args = {"import", "persenel"};
        if (replace) args.push_back("--replace");
        DataRun run = runData(dir.path(), args, csvRows(7, 2));
        EXPECT_EQ(run.ending.status, 0) << run.err;
        EXPECT_EQ(readBytes(data), replace ? records(7, 2) : concat({old, records(7, 2)}));
        struct stat after = statusOf(data);
        EXPECT_NE(after.st_ino, before.st_ino) << "the file was not made anew";
        EXPECT_EQ(after.st_uid, nobody);
        EXPECT_EQ(after.st_gid, nogroup);
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(aclOf(data), acl);
        EXPECT_EQ(noteOf(data, 256), "payroll");
    }
}

// A missing file is created with the mode data entry gives a new one.
TEST(ImportKeeps, AMissingFileGetsTheModeDataEntryGivesIt) {
    TempDir dir;
    mode_t mask = umask(027);
    DataRun run = runData(dir.path(), {"import", "persenel"}, csvRows(1, 2));
    umask(mask);
    EXPECT_EQ(run.ending.status, 0) << run.err;
    EXPECT_EQ(readBytes(dir.file("persenel.dat")), records(1, 2));
    EXPECT_EQ(statusOf(dir.file("persenel.dat")).st_mode & 07777, 0640u);
    EXPECT_FALSE(exists(dir.file("temp.dat")));
}

// ---- the work file lives in the data file's folder ----------------------------------

TEST(ImportWorkFile, IsMadeInTheDataFilesFolder) {
    TempDir dir;
    std::string sub = dir.file("sub");
    ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
    Bytes old = records(1, 2);
    writeBytes(sub + "/other.dat", old);

    // Something that is no work file under the name there refuses the import.
    ASSERT_EQ(mkfifo((sub + "/temp.dat").c_str(), 0600), 0);
    DataRun refused = runData(dir.path(), {"import", "persenel", "--into", "sub/other.dat"}, csvRows(5, 1));
    EXPECT_EQ(refused.ending.status, 1);
    EXPECT_EQ(refused.err,
              "import: sub/other.dat: can't write the file: temp.dat in its folder is not a work "
              "file of yours\n");
    EXPECT_EQ(readBytes(sub + "/other.dat"), old);
    EXPECT_TRUE(S_ISFIFO(statusOf(sub + "/temp.dat").st_mode));

    ASSERT_EQ(unlink((sub + "/temp.dat").c_str()), 0);
    DataRun run = runData(dir.path(), {"import", "persenel", "--into", "sub/other.dat"}, csvRows(5, 1));
    EXPECT_EQ(run.ending.status, 0) << run.err;
    EXPECT_EQ(readBytes(sub + "/other.dat"), concat({old, records(5, 1)}));
    EXPECT_FALSE(exists(sub + "/temp.dat"));
    EXPECT_FALSE(exists(dir.file("temp.dat")));
    EXPECT_FALSE(exists(dir.file("persenel.dat")));
}
