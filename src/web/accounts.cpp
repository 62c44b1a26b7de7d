// The accounts file read and checked, the roles' names, the account names'
// rule, and the rules of a file that holds a secret, which the token file
// follows too.

#include "web/accounts.h"

#include "records/posix.h"

#include <sodium.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <unistd.h>

namespace {

// The position of each text is the numeric value of its Role, because roleNamed casts the index to
// the enum and roleName indexes by it. A role added or moved must change both lists alike.
constexpr std::array<std::string_view, 4> roleTexts = {"viewer", "clerk", "payroll", "admin"};

// More than any office's accounts (about 140 bytes each): a larger file is
// not one that the subcommands wrote.
constexpr std::size_t largestFile = 4 * 1024 * 1024;

// The seconds are widened to 64 bits before the multiplication, so the product is not computed in
// a narrower time_t. 2 s and 5 ns give 2000000005.
std::int64_t nanoseconds(const timespec& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// A crypto_pwhash_str string: its own characters only (base64, the
// parameters' digits and separators), and one that libsodium can take apart.
bool validHash(std::string_view hash) {
    // crypto_pwhash_STRBYTES counts the closing NUL, so the text itself must be shorter than that.
    if (hash.empty() || hash.size() >= crypto_pwhash_STRBYTES) return false;
    if (hash.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+/=$,") !=
        std::string_view::npos)
        return false;
    // The view points into the file's text and has no NUL after it, while libsodium takes a C
    // string; hence the copy.
    std::string text(hash);
    // Only -1 means that the string cannot be taken apart. A 1, for a hash made with other limits,
    // is accepted like a 0.
    return crypto_pwhash_str_needs_rehash(text.c_str(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                                          crypto_pwhash_MEMLIMIT_INTERACTIVE) != -1;
}

// NAME:ROLE:HASH, each part valid.
std::optional<Account> accountOf(std::string_view line) {
    // For "ana:clerk:HASH" the colons are at 3 and 9, so the role is the 5 characters from 4. A
    // third colon would stay in the hash, where validHash refuses it.
    std::size_t first = line.find(':');
    if (first == std::string_view::npos) return std::nullopt;
    std::size_t second = line.find(':', first + 1);
    if (second == std::string_view::npos) return std::nullopt;
    std::string_view name = line.substr(0, first), role = line.substr(first + 1, second - first - 1),
                     hash = line.substr(second + 1);
    std::optional<Role> r = roleNamed(role);
    if (!validAccountName(name) || !r || !validHash(hash)) return std::nullopt;
    return Account{std::string(name), *r, std::string(hash)};
}

// The whole file, or why it cannot be had.
bool readWhole(int fd, std::string& text, std::string& problem) {
    char buffer[16384];
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        // A signal that interrupts the read before any byte came is no failure; the read is made
        // again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            problem = std::string("can't read the file: ") + std::strerror(errno);
            return false;
        }
        if (n == 0) return true;
        text.append(buffer, static_cast<std::size_t>(n));
        // Checked after each append, so memory stays bounded even if the file grows while it is
        // read: at most one buffer past the limit. A file of exactly 4 MiB passes.
        if (text.size() > largestFile) {
            problem = "it is larger than 4 MiB";
            return false;
        }
    }
}

// The accounts of the file's text, or the first line that is not one.
void parseAccounts(std::string_view text, AccountsRead& read) {
    std::size_t number = 0;
    while (!text.empty()) {
        ++number;
        std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // Drops the line and its line end: "ab\ncd" has its end at 2 and loses 3 characters. The
        // last line may lack a line end, but an empty line anywhere is refused as not an account.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        std::optional<Account> account = accountOf(line);
        if (!account) {
            read.problem = "line " + std::to_string(number) + ": not an account";
            return;
        }
        for (const Account& earlier : read.accounts) {
            if (earlier.name == account->name) {
                read.problem = "line " + std::to_string(number) + ": " + account->name + " is there twice";
                return;
            }
        }
        read.accounts.push_back(std::move(*account));
    }
}

} // namespace

std::optional<Role> roleNamed(std::string_view name) {
    for (std::size_t i = 0; i < roleTexts.size(); ++i)
        if (roleTexts[i] == name) return static_cast<Role>(i);
    return std::nullopt;
}

std::string_view roleName(Role role) { return roleTexts[static_cast<std::size_t>(role)]; }

std::string roleNames() {
    std::string names;
    for (std::string_view name : roleTexts) {
        if (!names.empty()) names += ", ";
        names += name;
    }
    return names;
}

// The allowed characters leave out the colon and the line end, so a name can't break the
// NAME:ROLE:HASH form.
bool validAccountName(std::string_view name) {
    if (name.empty() || name.size() > 32 || name == "token") return false;
    if (name[0] < 'a' || name[0] > 'z') return false;
    return name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789._-") == std::string_view::npos;
}

AccountsKey accountsKeyOf(const struct stat& st) {
    return {st.st_dev, st.st_ino, st.st_size, nanoseconds(st.st_mtim), nanoseconds(st.st_ctim)};
}

std::optional<AccountsKey> accountsKeyOf(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return std::nullopt;
    return accountsKeyOf(st);
}

std::string secretFolderProblem(const std::string& path) {
    std::string folder = std::filesystem::path(path).parent_path().string();
    struct stat st;
    // A bare file name has an empty parent path, which stands for the current folder.
    if (stat(folder.empty() ? "." : folder.c_str(), &st) != 0) return {};
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0)
        return "its folder may be written by others and is not sticky";
    return {};
}

std::string secretFileProblem(const std::string& path, const struct stat& st) {
    // The first rule broken gives the message, so the order of these tests decides what is
    // reported.
    if (st.st_uid != geteuid()) return "it is owned by another user";
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return "others may write it";
    if (std::string folder = secretFolderProblem(path); !folder.empty()) return folder;
    if ((st.st_mode & (S_IRGRP | S_IROTH)) != 0) return "the group or others may read it";
    return {};
}

AccountsRead readAccounts(const std::string& path) {
    AccountsRead read;
    // The name is looked at first, so that a device is never opened at all;
    // O_NOFOLLOW refuses a link put under the name since, and the status of
    // the open file must be the one looked at.
    struct stat named;
    if (lstat(path.c_str(), &named) != 0) {
        read.problem =
            errno == ENOENT ? "no such file" : std::string("can't read the file: ") + std::strerror(errno);
        return read;
    }
    if (S_ISLNK(named.st_mode)) {
        read.problem = "it is a symbolic link";
        return read;
    }
    if (!S_ISREG(named.st_mode)) {
        read.problem = "not a regular file";
        return read;
    }
    FileError error;
    int fd = openDescriptor(path.c_str(), O_RDONLY | O_NOFOLLOW, 0, error);
    struct stat st;
    if (fd >= 0 && fstat(fd, &st) != 0) {
        // Taken before close, which may itself change errno.
        error = failure(FileCall::Stat);
        close(fd);
        fd = -1;
    }
    if (fd < 0) {
        read.problem = error.code == ELOOP ? "it is a symbolic link"
                       : error.code == ENOENT
                           ? "no such file"
                           : std::string("can't read the file: ") + std::strerror(error.code);
        return read;
    }
    // Device and inode must match those seen by lstat; a file renamed over the name between the
    // two calls is refused here.
    if (!S_ISREG(st.st_mode) || !sameFile(st, named.st_dev, named.st_ino)) {
        close(fd);
        read.problem = "the file changed while it was read";
        return read;
    }
    // Ownership and modes are judged on the open descriptor's status, before any content is read.
    read.problem = secretFileProblem(path, st);
    std::string text;
    if (read.problem.empty() && readWhole(fd, text, read.problem)) parseAccounts(text, read);
    close(fd);
    if (!read.problem.empty()) {
        // A failed read gives no accounts and no key, never the lines that parsed before the bad
        // one.
        read.accounts.clear();
        return read;
    }
    // This status was taken before the content was read, so a write during the read makes a later
    // key differ from this one, and the change is noticed.
    read.key = accountsKeyOf(st);
    return read;
}

// Writes the form that parseAccounts reads, without checking it: names and hashes must already be
// valid. No accounts give an empty text.
std::string accountsText(const std::vector<Account>& accounts) {
    std::string text;
    for (const Account& a : accounts) {
        text += a.name;
        text += ':';
        text += roleName(a.role);
        text += ':';
        text += a.hash;
        text += '\n';
    }
    return text;
}
