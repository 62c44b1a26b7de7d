// personnel-web's accounts file: what readAccounts takes, what it refuses
// and in whose words, and the key that tells a server the file changed.

#include "support/harness.h"
#include "web/accounts.h"

#include <gtest/gtest.h>

#include <sodium.h>

#include <cstdio>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

using namespace harness;

namespace {

// Owner given to the file in the "another user's" case. That case runs only as root, so any id
// other than root's would serve.
constexpr uid_t nobody = 65534;

// One hash made with the limits `account add` uses.
const std::string& aHash() {
    // The hash is made on the first call and then shared by all tests. Password hashing is slow by
    // design and salts each result at random, so a second hash would cost time and differ from the
    // first, and the text comparisons below need one fixed value.
    static const std::string hash = [] {
        // sodium_init returns 1 when the library is already set up, so only a negative result is a
        // failure.
        if (sodium_init() < 0) throw std::runtime_error("sodium_init");
        char text[crypto_pwhash_STRBYTES];
        // 10 is the length of "a password" without its terminating zero.
        if (crypto_pwhash_str(text, "a password", 10, crypto_pwhash_OPSLIMIT_INTERACTIVE,
                              crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0)
            throw std::runtime_error("crypto_pwhash_str");
        // The hash is zero-terminated inside the larger buffer, so this constructor keeps the text
        // and drops what follows it.
        return std::string(text);
    }();
    return hash;
}

// A folder of the test's that only its user may write, as an accounts
// file's folder must be (TempDir's is open to every user).
struct PrivateDir : TempDir {
    PrivateDir() { chmod(path().c_str(), 0700); }
};

// `text` as the accounts file `path`, mode 0600.
void writeAccounts(const std::string& path, const std::string& text) {
    writeBytes(path, Bytes(text.begin(), text.end()));
    // The mode is set explicitly because the one a new file gets depends on the umask, and a file
    // that others may read is refused.
    chmod(path.c_str(), 0600);
}

} // namespace

TEST(WebAccountsFile, ReadsEachAccountInFileOrder) {
    PrivateDir dir;
    std::string path = dir.file("accounts");
    // The last line may lack its line end; an empty file holds no accounts.
    writeAccounts(path,
                  "zoe:payroll:" + aHash() + "\nana.b-2_x:viewer:" + aHash() + "\nbob:admin:" + aHash());
    AccountsRead read = readAccounts(path);
    ASSERT_EQ(read.problem, "");
    // Fatal on a mismatch, since the lines below index the first three accounts.
    ASSERT_EQ(read.accounts.size(), 3u);
    EXPECT_EQ(read.accounts[0].name, "zoe");
    EXPECT_EQ(read.accounts[0].role, Role::Payroll);
    EXPECT_EQ(read.accounts[1].name, "ana.b-2_x");
    EXPECT_EQ(read.accounts[1].role, Role::Viewer);
    EXPECT_EQ(read.accounts[2].role, Role::Admin);
    EXPECT_EQ(read.accounts[2].hash, aHash());
    // accountsText ends each line, the last one too, so the result is the input plus one line end.
    EXPECT_EQ(accountsText(read.accounts),
              "zoe:payroll:" + aHash() + "\nana.b-2_x:viewer:" + aHash() + "\nbob:admin:" + aHash() + "\n");

    writeAccounts(path, "");
    read = readAccounts(path);
    EXPECT_EQ(read.problem, "");
    EXPECT_TRUE(read.accounts.empty());
}

// Each case builds one broken setup in a folder of its own and expects the exact problem text, no
// accounts and no key. A single bad line thus discards the good lines around it as well.
TEST(WebAccountsFile, RefusesAFileThatIsNotTheRunningUsersAloneOrNotAccountsLineByLine) {
    std::string good = "ana:clerk:" + aHash() + "\n";
    struct Case {
        std::string what;
        std::function<void(const std::string& dir, const std::string& path)> make;
        std::string problem;
        bool needsRoot = false;
    };
    // Returns a maker that runs later, in the loop, so text and mode are captured by copy. The
    // chmod has to follow writeAccounts, which always sets 0600.
    auto file = [](std::string text, mode_t mode = 0600) {
        return [text, mode](const std::string&, const std::string& path) {
            writeAccounts(path, text);
            chmod(path.c_str(), mode);
        };
    };
    std::vector<Case> cases = {
        {"missing", [](const std::string&, const std::string&) {}, "no such file"},
        {"a folder", [](const std::string&, const std::string& path) { mkdir(path.c_str(), 0700); },
         "not a regular file"},
        {"a FIFO", [](const std::string&, const std::string& path) { mkfifo(path.c_str(), 0600); },
         "not a regular file"},
        {"a link to a good file",
         [&](const std::string& dir, const std::string& path) {
             // The target is a valid file with mode 0600, so the link itself is the only ground
             // for refusal. "real" is resolved relative to the link's own folder.
             writeAccounts(dir + "/real", good);
             (void)symlink("real", path.c_str());
         },
         "it is a symbolic link"},
        {"another user's",
         [&](const std::string&, const std::string& path) {
             // A group of -1 leaves the group unchanged, so only the owner differs. Giving a file
             // away takes root, hence the true at the end of the case.
             writeAccounts(path, good);
             (void)chown(path.c_str(), nobody, static_cast<gid_t>(-1));
         },
         "it is owned by another user", true},
        {"group-writable", file(good, 0620), "others may write it"},
        {"world-writable", file(good, 0602), "others may write it"},
        {"in a folder others may write, not sticky",
         [&](const std::string& dir, const std::string& path) {
             // The file itself is acceptable; only the folder's mode, 0777 without the sticky bit,
             // is at fault.
             writeAccounts(path, good);
             chmod(dir.c_str(), 0777);
         },
         "its folder may be written by others and is not sticky"},
        {"group-readable", file(good, 0640), "the group or others may read it"},
        {"world-readable", file(good, 0604), "the group or others may read it"},
        {"no hash", file("ana:clerk\n"), "line 1: not an account"},
        {"a blank line", file(good + "\n" + good), "line 2: not an account"},
        {"a blank last line", file(good + "\n"), "line 2: not an account"},
        {"a comment", file("# the office\n" + good), "line 1: not an account"},
        {"an unknown role", file(good + "bob:boss:" + aHash() + "\n"), "line 2: not an account"},
        {"a role in capitals", file("bob:Clerk:" + aHash() + "\n"), "line 1: not an account"},
        {"a name in capitals", file("Bob:clerk:" + aHash() + "\n"), "line 1: not an account"},
        {"a name that starts with a digit", file("1bob:clerk:" + aHash() + "\n"), "line 1: not an account"},
        {"the token user's name", file("token:admin:" + aHash() + "\n"), "line 1: not an account"},
        {"a name of 33 characters", file(std::string(33, 'a') + ":clerk:" + aHash() + "\n"),
         "line 1: not an account"},
        {"an empty name", file(":clerk:" + aHash() + "\n"), "line 1: not an account"},
        {"a hash that is not one", file("bob:clerk:$argon2id$v=19$nothing\n"), "line 1: not an account"},
        {"a plain password", file("bob:clerk:secret-password\n"), "line 1: not an account"},
        {"a hash and more", file("bob:clerk:" + aHash() + ":x\n"), "line 1: not an account"},
        {"a carriage return", file("bob:clerk:" + aHash() + "\r\n"), "line 1: not an account"},
        {"a name twice", file(good + "bob:viewer:" + aHash() + "\nana:admin:" + aHash() + "\n"),
         "line 3: ana is there twice"},
    };
    for (const Case& c : cases) {
        // Without root the chown would fail and leave a good file, which readAccounts would
        // accept.
        if (c.needsRoot && geteuid() != 0) continue;
        // A new folder for each case keeps files, links and modes from reaching the next one.
        PrivateDir dir;
        std::string path = dir.file("accounts");
        c.make(dir.path(), path);
        AccountsRead read = readAccounts(path);
        EXPECT_EQ(read.problem, c.problem) << c.what;
        EXPECT_TRUE(read.accounts.empty()) << c.what;
        EXPECT_FALSE(read.key) << c.what;
        // Undoes the folder mode that one of the cases opened to others.
        chmod(dir.path().c_str(), 0700);
    }
}

// A folder others may write passes when it is sticky, as /tmp is.
TEST(WebAccountsFile, AStickyFolderThatOthersMayWritePasses) {
    PrivateDir dir;
    std::string path = dir.file("accounts");
    writeAccounts(path, "ana:clerk:" + aHash() + "\n");
    // 01777 is the refused 0777 plus the sticky bit, which stops users from renaming or deleting
    // files they don't own there.
    chmod(dir.path().c_str(), 01777);
    AccountsRead read = readAccounts(path);
    // The mode is put back before the checks, right after the one read that needs it.
    chmod(dir.path().c_str(), 0700);
    EXPECT_EQ(read.problem, "");
    EXPECT_EQ(read.accounts.size(), 1u);
}

// The key of the file read is the key of the name while nothing changes,
// and another once the file is replaced, even by one of the same size.
TEST(WebAccountsFile, TheKeyChangesWhenTheFileIsReplaced) {
    PrivateDir dir;
    std::string path = dir.file("accounts");
    writeAccounts(path, "ana:clerk:" + aHash() + "\n");
    AccountsRead read = readAccounts(path);
    // Two empty keys would compare equal on the next line, so the key must be shown to exist
    // first.
    ASSERT_TRUE(read.key);
    EXPECT_EQ(read.key, accountsKeyOf(path));
    // "clerk" and "admin" are both five letters long, so the size stays the same. The new file is
    // written beside the old one and then renamed over it, so both exist at once and can't share
    // an inode number.
    writeAccounts(dir.file("new"), "ana:admin:" + aHash() + "\n");
    ASSERT_EQ(std::rename(dir.file("new").c_str(), path.c_str()), 0);
    EXPECT_NE(read.key, accountsKeyOf(path));
    EXPECT_EQ(readAccounts(path).key, accountsKeyOf(path));
    // With no file under the name there is no key, rather than the last one known.
    unlink(path.c_str());
    EXPECT_FALSE(accountsKeyOf(path));
}

TEST(WebAccountsFile, NamesAndRoles) {
    // Only the first entry names std::pair; the rest take their type from it. The two long names
    // mark the limit: 26 letters and 6 digits make 32 characters, which pass, and a seventh digit
    // makes 33. "tokens" shows that only the whole word "token" is reserved.
    for (auto [name, valid] : {std::pair{"a", true},
                               {"ana", true},
                               {"a0._-", true},
                               {"abcdefghijklmnopqrstuvwxyz012345", true},
                               {"abcdefghijklmnopqrstuvwxyz0123456", false},
                               {"", false},
                               {"token", false},
                               {"tokens", true},
                               {"_ana", false},
                               {"ana b", false},
                               {"ana:b", false},
                               {"an\xc3\xa4", false},
                               {"Ana", false}}) {
        EXPECT_EQ(validAccountName(name), valid) << name;
    }
    // Each role must survive the trip to its name and back, so that a written file reads as the
    // same roles.
    for (Role role : {Role::Viewer, Role::Clerk, Role::Payroll, Role::Admin})
        EXPECT_EQ(roleNamed(roleName(role)), role);
    EXPECT_EQ(roleNames(), "viewer, clerk, payroll, admin");
    // Role names match by exact case, and an empty name gives no role rather than a default one.
    EXPECT_FALSE(roleNamed("Admin"));
    EXPECT_FALSE(roleNamed(""));
}
