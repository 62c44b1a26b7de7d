// The accounts file of personnel-web: one account a line, NAME:ROLE:HASH,
// HASH being libsodium's crypto_pwhash_str string (Argon2id). It holds what
// lets someone in, so it is read only when nobody but the running user could
// have put a line into it or could read its hashes: the same rules as the
// token file's, and no reading by the group or others.
//
// Sharing and threads: the functions keep no state; a server may read the
// file in any thread. The file is replaced whole by a rename (see
// account_command.h), so a read sees the old accounts or the new ones.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/types.h>
#include <vector>

enum class Role : std::uint8_t { Viewer, Clerk, Payroll, Admin };

// "viewer", "clerk", "payroll", "admin"; nothing for any other text.
std::optional<Role> roleNamed(std::string_view name);
std::string_view roleName(Role role);
// The four names, in the order of the roles, for messages: "viewer, clerk,
// payroll, admin".
std::string roleNames();

// [a-z][a-z0-9._-]{0,31}, and not "token", the user of the token mode.
bool validAccountName(std::string_view name);

struct Account {
    std::string name;
    Role role;
    std::string hash;
};

// What a file's status tells that bears on its accounts: another file under
// the name, or the same file written or changed in any way, gives another key.
struct AccountsKey {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    std::int64_t modifiedNs = 0;
    std::int64_t changedNs = 0;
    bool operator==(const AccountsKey&) const = default;
};

AccountsKey accountsKeyOf(const struct stat& st);
// The key of the name itself (lstat: a link put there is another file);
// nothing when the name cannot be looked at (a missing file).
std::optional<AccountsKey> accountsKeyOf(const std::string& path);

// Reads and checks the accounts file: no link; the running user's; nobody
// else may write it; a folder others may write must be sticky; the group
// and others may not read it; every line NAME:ROLE:HASH with a valid name,
// a role and a crypto_pwhash_str string; no name twice. An empty file holds
// no accounts. On success `problem` is empty and `key` is the key of the
// file that was read (its descriptor's status, so that it names the very
// accounts read); otherwise `problem` is the REASON of "personnel-web:
// --accounts FILE: REASON" ("line 3: not an account", "line 4: ana is there
// twice", "it is a symbolic link", ...).
struct AccountsRead {
    std::vector<Account> accounts;
    std::string problem;
    std::optional<AccountsKey> key;
};
AccountsRead readAccounts(const std::string& path);

// The accounts as the file holds them: NAME:ROLE:HASH and a line end each.
std::string accountsText(const std::vector<Account>& accounts);

// ---- the rules of a file that holds a secret ------------------------------------------

// Why the folder `path` lies in would let another user replace or remove a
// file in it: the group or others may write it and it is not sticky. Empty
// when it would not, or cannot be looked at (the open then fails).
std::string secretFolderProblem(const std::string& path);

// Why the open file at `path` whose status is `st` cannot be trusted with a
// secret, in this order: another user owns it, the group or others may
// write it, its folder fails secretFolderProblem, the group or others may
// read it. Empty when it can.
std::string secretFileProblem(const std::string& path, const struct stat& st);
