// personnel-web's account subcommands, run as the program: the password from
// a pipe and from a terminal, the file's owner, group and mode kept through
// its replacement, two administrators at once, the refusals and their
// statuses, and a list that never shows a hash.

#include "support/harness.h"
#include "support/web_run.h"
#include "web/accounts.h"

#include <gtest/gtest.h>

#include <sodium.h>

#include <algorithm>
#include <filesystem>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace harness;

namespace {

// A group for root to give the accounts file, so that a replacement file made with the process's
// own group would show up in the ownership test.
constexpr gid_t nogroup = 65534;

// A folder that only its user may write, as an accounts file's must be.
struct AccountsDir : TempDir {
    // account refuses a folder that others may write and that is not sticky, so the mode is set
    // here. A test that wants this refusal loosens the mode again afterwards.
    AccountsDir() { chmod(path().c_str(), 0700); }
    // Only the path: the file is absent until an add makes it or a test writes it.
    std::string accounts() const { return file("accounts"); }
};

// `personnel-web account ARGS... --accounts FILE`, `input` on standard input.
DataRun account(const AccountsDir& dir, std::vector<std::string> args, const std::string& input = {}) {
    // Callers give just the subcommand and its arguments: {"passwd", "ana"} runs as `account
    // passwd ana --accounts DIR/accounts`. A command line that must lack either part cannot go
    // through this helper.
    args.insert(args.begin(), "account");
    args.insert(args.end(), {"--accounts", dir.accounts()});
    DataOptions options;
    options.input = {{input}};
    return runApart(webProgramPath(), dir.path(), args, options);
}

bool verifies(const std::string& hash, const std::string& password) {
    // The salt and the cost are read from the hash string itself. The password goes in by length,
    // so a trailing CR or LF counts as part of it. Tests call sodium_init before they use this.
    return crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
}

// The marker keeps a missing file apart from an empty one, which is a valid file without accounts.
std::string fileText(const std::string& path) { return exists(path) ? text(readBytes(path)) : "(none)"; }

// The names in the folder, the accounts file's among them: no work file left.
std::vector<std::string> namesIn(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    // A directory iterator gives names in no set order, so they are sorted to be compared with a
    // fixed list.
    std::sort(names.begin(), names.end());
    return names;
}

// ana, a clerk, and bob, an admin, added through the program.
void addAnaAndBob(const AccountsDir& dir) {
    // The order matters to the tests that list the file: ana comes first, then bob. A failed
    // ASSERT here leaves only this helper, not the test that called it.
    ASSERT_EQ(account(dir, {"add", "ana", "--role", "clerk"}, "ana's password\n").ending.status, 0);
    ASSERT_EQ(account(dir, {"add", "bob", "--role", "admin"}, "bob's password\n").ending.status, 0);
}

} // namespace

// The limits of 10 and 128 count bytes after the one LF is cut. "with a CR\r" has exactly 10 bytes
// with its CR, so a program that cut the CR too would see 9 and refuse it.
TEST(WebAccountCommand, APasswordFromAPipeIsOneLineWithoutItsLineEnd) {
    // The test itself verifies hashes with libsodium. A second call in the same process returns 1,
    // so only a negative result is a failure.
    if (sodium_init() < 0) FAIL() << "sodium_init";
    struct Case {
        std::string input;
        std::string password; // what the hash verifies; none: refused
    };
    std::string longest(128, 'x');
    for (const Case& c : std::vector<Case>{
             {"secret-password\n", "secret-password"},
             {"secret-password", "secret-password"},      // no line end at all
             {"first line\nsecond line\n", "first line"}, // the first line only
             {"with a CR\r\n", "with a CR\r"},            // only the LF goes
             {" spaced  out \t\n", " spaced  out \t"},    // blanks are the password's
             {"0123456789\n", "0123456789"},              // 10 bytes
             {longest + "\n", longest},                   // 128 bytes
             {"\xd8\xb1\xd9\x85\xd8\xb2 \xd8\xb9\xd8\xa8\xd9\x88\xd8\xb1\n",
              "\xd8\xb1\xd9\x85\xd8\xb2 \xd8\xb9\xd8\xa8\xd9\x88\xd8\xb1"},
             {"012345678\n", ""},   // 9 bytes
             {longest + "y\n", ""}, // 129 bytes
             {"\n", ""},
             {"", ""},
         }) {
        // A folder for each case, since a second add of ana to the same file would be refused
        // because the name exists.
        AccountsDir dir;
        DataRun run = account(dir, {"add", "ana", "--role", "clerk"}, c.input);
        if (c.password.empty()) {
            EXPECT_EQ(run.ending.status, 1) << c.input;
            EXPECT_EQ(run.err, "personnel-web: account add: a password has 10 to 128 bytes\n") << c.input;
            // The refusal must come before the file is made, not leave an empty one behind. There
            // is then no hash to check, so the case ends here.
            EXPECT_FALSE(exists(dir.accounts())) << c.input;
            continue;
        }
        EXPECT_EQ(run.ending.status, 0) << c.input << run.err;
        // Success is silent on both streams; in particular no prompt is written when the password
        // comes from a pipe.
        EXPECT_EQ(run.out + run.err, "") << c.input;
        AccountsRead read = readAccounts(dir.accounts());
        ASSERT_EQ(read.problem, "") << c.input;
        // ASSERT rather than EXPECT, since the lines below index the first account.
        ASSERT_EQ(read.accounts.size(), 1u);
        EXPECT_TRUE(read.accounts[0].hash.starts_with("$argon2id$")) << read.accounts[0].hash;
        EXPECT_TRUE(verifies(read.accounts[0].hash, c.password)) << c.input;
        // The hash must not verify with a line end added, which shows that the LF was cut before
        // hashing and not hashed along with the password.
        EXPECT_FALSE(verifies(read.accounts[0].hash, c.password + "\n")) << c.input;
    }
}

// On a terminal the password is asked twice with the echo off, and the
// terminal has its echo back at the end, however the run ends.
TEST(WebAccountCommand, APasswordFromATerminalIsTypedTwiceWithoutEcho) {
    if (sodium_init() < 0) FAIL() << "sodium_init";
    struct Case {
        std::string what;
        std::vector<std::string> args;
        std::vector<std::string> typed; // after each prompt in turn
        // An exit status when zero or more, else the negated number of the signal that ended the
        // program, as -SIGINT below.
        int status;
        std::string message; // the end of the output
    };
    // The cases run in this order on one accounts file: the first makes ana, the second changes
    // her password, and the rest must leave the file as the second left it. A case that changes
    // the file has to come before the refused ones. The \x03 is Ctrl-C, which the terminal turns
    // into SIGINT.
    std::vector<Case> cases = {
        {"add",
         {"add", "ana", "--role", "payroll"},
         {"typed password\r", "typed password\r"},
         0,
         "Again: \r\n"},
        {"passwd", {"passwd", "ana"}, {"a new password\r", "a new password\r"}, 0, "Again: \r\n"},
        {"two that differ",
         {"passwd", "ana"},
         {"typed password\r", "typed passw0rd\r"},
         1,
         "personnel-web: account passwd: the two passwords differ\r\n"},
        {"one too short, not asked again",
         {"passwd", "ana"},
         {"too short\r"},
         1,
         "personnel-web: account passwd: a password has 10 to 128 bytes\r\n"},
        {"a stop signal while typing", {"passwd", "ana"}, {"typed pa\x03"}, -SIGINT, ""},
    };
    AccountsDir dir;
    std::string before;
    for (const Case& c : cases) {
        // execv takes the whole argument list, so the program's name stands first here, unlike in
        // account().
        std::vector<std::string> args = {"personnel-web", "account"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.insert(args.end(), {"--accounts", dir.accounts()});
        std::string folder = dir.path();
        PtyOptions options;
        // The terminal's settings are read once more after the program has ended, so the terminal
        // has to outlast it.
        options.holdTerminal = true;
        Pty pty(
            [&] {
                std::vector<char*> argv;
                // The pointers lead into `args`, which outlives the exec; execv asks for non-const
                // char pointers but does not change the strings.
                for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
                argv.push_back(nullptr);
                // _exit leaves without running the exit handlers or flushing the buffers copied
                // from the test process. 125 is none of the statuses that the cases expect.
                if (chdir(folder.c_str()) != 0) _exit(125);
                execv(webProgramPath(), argv.data());
            },
            options);
        // One prompt for each typed line, so a case may type two lines at most.
        const char* prompts[] = {"Password: ", "Again: "};
        for (std::size_t i = 0; i < c.typed.size(); ++i) {
            ASSERT_TRUE(pty.waitForText(prompts[i])) << c.what;
            // The prompt alone does not show that the program has begun to read. The echo is
            // checked, and the line typed, only once it waits for input, so that neither runs
            // ahead of the program's change to the terminal.
            ASSERT_TRUE(pty.waitForRead(false)) << c.what;
            EXPECT_EQ(pty.settings().c_lflag & ECHO, 0u) << c.what;
            pty.type(c.typed[i]);
        }
        Ending ending = pty.waitForEnd();
        if (c.status >= 0) {
            EXPECT_TRUE(ending.exited && ending.status == c.status) << c.what << ": " << describe(ending);
        } else {
            EXPECT_EQ(ending.signal, -c.status) << c.what << ": " << describe(ending);
        }
        // For the signal case the message is empty, so this holds whatever was printed; the
        // signal's number above is what that case checks.
        EXPECT_TRUE(pty.output().ends_with(c.message)) << c.what << ":\n" << pty.output();
        // The words looked for here and on the next line are in the typed passwords but in none of
        // the expected messages, so finding one means that the terminal echoed it.
        EXPECT_EQ(pty.output().find("typed"), std::string::npos) << c.what << ": echoed:\n" << pty.output();
        EXPECT_EQ(pty.output().find("new password"), std::string::npos) << c.what << ":\n" << pty.output();
        EXPECT_NE(pty.settings().c_lflag & ECHO, 0u) << c.what << ": the echo stayed off";
        AccountsRead read = readAccounts(dir.accounts());
        ASSERT_EQ(read.problem, "") << c.what;
        ASSERT_EQ(read.accounts.size(), 1u) << c.what;
        if (c.what == "add") {
            EXPECT_EQ(read.accounts[0].role, Role::Payroll);
            EXPECT_TRUE(verifies(read.accounts[0].hash, "typed password"));
        } else if (c.what == "passwd") {
            EXPECT_TRUE(verifies(read.accounts[0].hash, "a new password"));
            // The refused cases after this one are compared with this text, hash included.
            before = fileText(dir.accounts());
        } else {
            EXPECT_EQ(fileText(dir.accounts()), before) << c.what << ": refused, yet written";
        }
    }
}

// Each change replaces the file with one of mode 0600 and the old file's
// group, and leaves no work file behind; a new file is 0600 whatever the
// umask.
TEST(WebAccountCommand, TheFileKeepsItsOwnerGroupAndModeThroughEachChange) {
    AccountsDir dir;
    // With this umask a file created with mode 0600 comes out as 0400 (0600 & ~0277), so 0600 is
    // reached only if the program sets the mode itself. The child inherits the umask, and it is
    // put back before the first ASSERT, so that a failure cannot leave it set for later tests.
    mode_t umaskBefore = umask(0277);
    DataRun made = account(dir, {"add", "ana", "--role", "clerk"}, "ana's password\n");
    umask(umaskBefore);
    ASSERT_EQ(made.ending.status, 0) << made.err;
    struct stat st;
    ASSERT_EQ(stat(dir.accounts().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, geteuid());
    // Only root can be sure of being allowed to give the file to a group it is not in. Others go
    // through the same changes with the group the file has.
    bool otherGroup = geteuid() == 0;
    if (otherGroup) {
        // An owner of -1 leaves the owner as it is and changes the group alone.
        ASSERT_EQ(chown(dir.accounts().c_str(), static_cast<uid_t>(-1), nogroup), 0);
    }
    gid_t group = otherGroup ? nogroup : st.st_gid;
    ino_t inode = st.st_ino;
    // The changes build on one another: bob joins, ana gets a new password, bob becomes admin, ana
    // goes. That leaves "bob admin" for the list at the end. The input is given to all four,
    // though role and remove ask for no password.
    for (std::vector<std::string> change : {std::vector<std::string>{"add", "bob", "--role", "viewer"},
                                            {"passwd", "ana"},
                                            {"role", "bob", "admin"},
                                            {"remove", "ana"}}) {
        DataRun run = account(dir, change, "a new password\n");
        ASSERT_EQ(run.ending.status, 0) << change[0] << ": " << run.err;
        ASSERT_EQ(stat(dir.accounts().c_str(), &st), 0);
        // The new file exists beside the old one before it takes its place, so their inode numbers
        // differ. Each is compared with the one just before it, since a number freed earlier may
        // be used again.
        EXPECT_NE(st.st_ino, inode) << change[0] << ": not replaced";
        inode = st.st_ino;
        EXPECT_EQ(st.st_mode & 07777, 0600u) << change[0];
        EXPECT_EQ(st.st_uid, geteuid()) << change[0];
        EXPECT_EQ(st.st_gid, group) << change[0];
        EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"accounts"}) << change[0];
    }
    EXPECT_EQ(account(dir, {"list"}).out, "bob admin\n");
    // Reached after the checks above have run; the skip only reports that the kept group was not
    // put to the test.
    if (!otherGroup) GTEST_SKIP() << "the group kept needs a group to chown to, which root has";
}

// Two adds wait for the folder's lock at once, each having read the file
// before: each reads it again under the lock, so that both accounts stay.
TEST(WebAccountCommand, TwoAddsAtOnceKeepBothAccounts) {
    AccountsDir dir;
    ASSERT_EQ(account(dir, {"add", "ana", "--role", "clerk"}, "ana's password\n").ending.status, 0);
    // "password-1" has 10 bytes, the shortest allowed. The file lies in the accounts folder, so it
    // is among the names expected at the end.
    writeBytes(dir.file("password"), Bytes{'p', 'a', 's', 's', 'w', 'o', 'r', 'd', '-', '1', '\n'});
    // Taken before the adders start, so that neither can finish before the other has come to wait.
    LockHolder lock(dir.path());
    ASSERT_TRUE(lock.held());
    std::vector<pid_t> adders;
    for (const char* name : {"bob", "cid"}) {
        ChildStart start;
        start.program = webProgramPath();
        start.args = {"account", "add", name, "--role", "viewer", "--accounts", dir.accounts()};
        start.dir = dir.path();
        start.inFile = dir.file("password");
        start.errFile = "/dev/null";
        adders.push_back(startChild(start));
    }
    for (pid_t pid : adders) {
        auto deadline = std::chrono::steady_clock::now() + waitTimeout;
        // The lock is let go only after both adders are seen blocked in flock, or the time-out has
        // passed. Releasing it sooner could let one add finish before the other starts, and the
        // test would pass without the two ever meeting.
        while (!blockedInSyscall(pid, SYS_flock) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_TRUE(blockedInSyscall(pid, SYS_flock)) << pid << " never waited for the lock";
    }
    lock.letGo();
    for (pid_t pid : adders) {
        int status = 0;
        // Both children are reaped here even if one was not seen waiting, since the check above is
        // an EXPECT and does not leave the test.
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << describe(endingOf(status));
    }
    DataRun list = account(dir, {"list"});
    // Which waiter gets the lock first is not fixed, so bob and cid may stand in either order; ana
    // was there before them.
    EXPECT_TRUE(list.out == "ana clerk\nbob viewer\ncid viewer\n" ||
                list.out == "ana clerk\ncid viewer\nbob viewer\n")
        << list.out;
    EXPECT_EQ(namesIn(dir.path()), (std::vector<std::string>{"accounts", "password"}));
}

// Status 1 is for a well-formed command that the accounts or the password turn down, such as a
// name that exists; status 2 is for a command line that is wrong in itself, and comes with the
// usage.
TEST(WebAccountCommand, RefusalsTellWhyWithTheirStatusAndLeaveTheFileAsItWas) {
    AccountsDir dir;
    addAnaAndBob(dir);
    std::string accounts = dir.accounts();
    // The line for add stands for the whole usage: it is expected with each status 2, whichever
    // subcommand was refused.
    const std::string usageTail = "usage: personnel-web account add NAME --role ROLE --accounts FILE\n";
    struct Case {
        std::vector<std::string> args; // --accounts FILE follows, but for a command line given whole
        std::string input;
        int status;
        std::string err; // the first line of standard error
        // Set when `args` is the full command line, for the cases that leave out --accounts or the
        // subcommand, or put a server option first. Such a run gets no input.
        bool whole = false;
    };
    std::string pw = "a long enough password\n";
    std::vector<Case> cases = {
        {{"add", "ana", "--role", "viewer"}, pw, 1, "personnel-web: account add: ana: the name exists"},
        {{"passwd", "zoe"}, pw, 1, "personnel-web: account passwd: zoe: no such name"},
        {{"role", "zoe", "admin"}, "", 1, "personnel-web: account role: zoe: no such name"},
        {{"remove", "zoe"}, "", 1, "personnel-web: account remove: zoe: no such name"},
        {{"add", "zoe", "--role", "viewer"},
         "too short\n",
         1,
         "personnel-web: account add: a password has 10 to 128 bytes"},
        {{"passwd", "ana"},
         std::string(129, 'x'),
         1,
         "personnel-web: account passwd: a password has 10 to 128 bytes"},
        {{"add", "Zoe", "--role", "viewer"},
         pw,
         2,
         "personnel-web: account add: Zoe: not an account name ([a-z][a-z0-9._-]{0,31}, and not token)"},
        {{"add", "token", "--role", "admin"},
         pw,
         2,
         "personnel-web: account add: token: not an account name ([a-z][a-z0-9._-]{0,31}, and not token)"},
        {{"remove", "a:b"},
         "",
         2,
         "personnel-web: account remove: a:b: not an account name ([a-z][a-z0-9._-]{0,31}, and not token)"},
        {{"role", "ana", "Admin"},
         "",
         2,
         "personnel-web: account role: Admin: not a role (viewer, clerk, payroll, admin)"},
        {{"add", "zoe", "--role", "boss"},
         pw,
         2,
         "personnel-web: account add: boss: not a role (viewer, clerk, payroll, admin)"},
        {{"add", "zoe"}, pw, 2, "personnel-web: --role is required"},
        {{"role", "ana"}, "", 2, "personnel-web: ROLE is required"},
        {{"add", "zoe", "--role", "viewer", "--password", "secret-password"},
         pw,
         2,
         "personnel-web: The following arguments were not expected: secret-password --password"},
        {{"account", "list"}, "", 2, "personnel-web: --accounts is required", true},
        {{"account"}, "", 2, "personnel-web: A subcommand is required", true},
        {{"--dir", ".", "account", "list", "--accounts", accounts},
         "",
         2,
         "personnel-web: account: --dir is an option of the server",
         true},
    };
    // Read once for all the cases, since none of them may change the file. After a case that did,
    // the later ones would fail as well.
    std::string before = fileText(accounts);
    for (const Case& c : cases) {
        DataRun run =
            c.whole ? runApart(webProgramPath(), dir.path(), c.args, {}) : account(dir, c.args, c.input);
        // A bare {"account"} has no second argument, hence the check of the size.
        std::string what = c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : "");
        EXPECT_TRUE(run.ending.exited && run.ending.status == c.status)
            << what << ": " << describe(run.ending);
        // With status 2 the usage follows the message, so only the first line is compared.
        EXPECT_EQ(run.err.substr(0, run.err.find('\n')), c.err) << what;
        if (c.status == 2) {
            EXPECT_NE(run.err.find(usageTail), std::string::npos) << what << ": no usage";
        }
        EXPECT_EQ(run.out, "") << what;
        EXPECT_EQ(fileText(accounts), before) << what;
    }
}

// A file that fails its rules is refused as the server refuses it, by every
// subcommand, `add` included, and nothing is written.
TEST(WebAccountCommand, AFileThatFailsItsRulesIsRefusedByEverySubcommand) {
    struct Case {
        std::string what;
        // The same marker as fileText gives for a missing file, so one comparison after the run
        // covers both the files that must stay as written and the one that must stay absent.
        std::string text; // none: no file
        mode_t mode;
        std::string reason;
    };
    // The group-readable file is empty, which is valid content, so its mode is the only reason to
    // refuse it.
    std::vector<Case> files = {
        {"missing", "(none)", 0600, "no such file"},
        {"group-readable", "", 0640, "the group or others may read it"},
        {"not accounts", "ana:clerk:x\n", 0600, "line 1: not an account"},
    };
    for (const Case& f : files) {
        for (std::vector<std::string> args : {std::vector<std::string>{"add", "ana", "--role", "clerk"},
                                              {"passwd", "ana"},
                                              {"role", "ana", "admin"},
                                              {"remove", "ana"},
                                              {"list"}}) {
            if (f.what == "missing" && args[0] == "add") continue; // add makes it
            AccountsDir dir;
            if (f.text != "(none)") {
                writeBytes(dir.accounts(), Bytes(f.text.begin(), f.text.end()));
                // Set after the write, so that the umask has no say in the mode.
                chmod(dir.accounts().c_str(), f.mode);
            }
            DataRun run = account(dir, args, "a long enough password\n");
            EXPECT_EQ(run.ending.status, 2) << f.what << ", " << args[0];
            // The whole of standard error is compared: unlike a wrong command line, a refused file
            // has status 2 without the usage.
            EXPECT_EQ(run.err, "personnel-web: --accounts " + dir.accounts() + ": " + f.reason + "\n")
                << f.what << ", " << args[0];
            EXPECT_EQ(fileText(dir.accounts()), f.text) << f.what << ", " << args[0];
        }
    }
    // A missing file is made only in a folder that passes the rules.
    AccountsDir open;
    // Undoes the 0700 of AccountsDir; without the sticky bit, others could rename or remove files
    // in the folder.
    chmod(open.path().c_str(), 0777);
    DataRun run = account(open, {"add", "ana", "--role", "clerk"}, "a long enough password\n");
    EXPECT_EQ(run.ending.status, 2);
    EXPECT_EQ(run.err, "personnel-web: --accounts " + open.accounts() +
                           ": its folder may be written by others and is not sticky\n");
    EXPECT_FALSE(exists(open.accounts()));
}

// list shows NAME ROLE in the file's order, which the changes keep, and
// never a hash.
TEST(WebAccountCommand, ListShowsNamesAndRolesInFileOrderAndNeverAHash) {
    AccountsDir dir;
    addAnaAndBob(dir);
    ASSERT_EQ(account(dir, {"add", "cid", "--role", "viewer"}, "cid's password\n").ending.status, 0);
    // A new role and then a new password for the first account: an update that removed and
    // appended the entry would move ana to the end of the list below.
    ASSERT_EQ(account(dir, {"role", "ana", "payroll"}).ending.status, 0);
    ASSERT_EQ(account(dir, {"passwd", "ana"}, "ana's new password\n").ending.status, 0);
    DataRun list = account(dir, {"list"});
    EXPECT_EQ(list.ending.status, 0);
    EXPECT_EQ(list.out, "ana payroll\nbob admin\ncid viewer\n");
    EXPECT_EQ(list.err, "");
    ASSERT_EQ(account(dir, {"remove", "bob"}).ending.status, 0);
    list = account(dir, {"list"});
    EXPECT_EQ(list.out, "ana payroll\ncid viewer\n");
    // A stored hash begins with `$`, and neither an account name nor a role can hold one, so a
    // single `$` would give a hash away.
    EXPECT_EQ((list.out + list.err).find('$'), std::string::npos);
    // A role set to the one it has is done, and nothing is written.
    struct stat before, after;
    ASSERT_EQ(stat(dir.accounts().c_str(), &before), 0);
    EXPECT_EQ(account(dir, {"role", "cid", "viewer"}).ending.status, 0);
    ASSERT_EQ(stat(dir.accounts().c_str(), &after), 0);
    // A real change puts a new file in place of the old one, so the same inode means that nothing
    // was written.
    EXPECT_EQ(after.st_ino, before.st_ino);
    // The last account removed leaves a file without accounts.
    ASSERT_EQ(account(dir, {"remove", "ana"}).ending.status, 0);
    ASSERT_EQ(account(dir, {"remove", "cid"}).ending.status, 0);
    list = account(dir, {"list"});
    EXPECT_EQ(list.ending.status, 0);
    EXPECT_EQ(list.out, "");
    // An empty text means that the file is still there; a removed one would read "(none)".
    EXPECT_EQ(fileText(dir.accounts()), "");
}

// The subcommands' options are in their help, in the manual page and in the
// README's section on personnel-web.
TEST(WebAccountCommand, TheOptionsAreDocumented) {
    std::string here = __FILE__;
    // The part of the source path before its last "/tests/" is the project's root:
    // /src/tests/a.cpp gives /src. The manual page and the README are read from there, so the
    // sources must be present where the test runs.
    std::string root = here.substr(0, here.rfind("/tests/"));
    TempDir dir;
    std::string help = runApart(webProgramPath(), dir.path(), {"account", "add", "--help"}, {}).out;
    std::string manual = text(readBytes(root + "/man/personnel-web.1"));
    std::string readme = text(readBytes(root + "/README.md"));
    // Without this heading, find gives npos and substr throws, which fails the test.
    readme = readme.substr(readme.find("## personnel-web"));
    // Cut at the next heading of the same level. A "### " heading does not match, so subsections
    // stay in; if no heading follows, the rest of the file is kept.
    readme = readme.substr(0, readme.find("\n## "));
    expectDocumented(help, manual, readme, {"accounts", "role", "dir"});
    for (const char* sub : {"add", "passwd", "role", "remove", "list"})
        EXPECT_NE(readme.find(std::string("account ") + sub), std::string::npos) << sub;
}
