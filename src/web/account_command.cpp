// The account subcommands: their table, the password read from the terminal
// or a pipe and hashed, and the accounts file changed under its folder's
// lock through a work file.

#include "web/account_command.h"

#include "data/help.h"
#include "data/journal.h"
#include "data/messages.h"
#include "records/posix.h"
#include "web/accounts.h"
#include "web/files.h"

#include <sodium.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <optional>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>
#include <variant>

namespace {

constexpr int done = 0, refused = 1, usageStatus = 2;

constexpr const char* usage = "usage: personnel-web account add NAME --role ROLE --accounts FILE\n"
                              "       personnel-web account passwd NAME --accounts FILE\n"
                              "       personnel-web account role NAME ROLE --accounts FILE\n"
                              "       personnel-web account remove NAME --accounts FILE\n"
                              "       personnel-web account list --accounts FILE\n";

constexpr std::size_t shortestPassword = 10, longestPassword = 128;

// How a subcommand takes its role, if it takes one.
enum class RoleTaken : std::uint8_t { None, Option, Positional };

enum class Action : std::uint8_t { Add, Passwd, SetRole, Remove, List };

struct Subcommand {
    const char* name;
    const char* description;
    Action action;
    bool takesName;
    RoleTaken role;
};

constexpr std::array<Subcommand, 5> subcommandTable = {{
    {"add",
     "adds the account NAME with the role ROLE and a new password (the file is made, mode 0600, when "
     "missing)",
     Action::Add, true, RoleTaken::Option},
    {"passwd", "gives the account NAME a new password", Action::Passwd, true, RoleTaken::None},
    {"role", "gives the account NAME the role ROLE", Action::SetRole, true, RoleTaken::Positional},
    {"remove", "removes the account NAME", Action::Remove, true, RoleTaken::None},
    {"list", "prints each account as NAME ROLE, a line each, in the file's order", Action::List, false,
     RoleTaken::None},
}};

// ---- messages ----------------------------------------------------------------------------

int say(int status, const std::string& what, const std::string& reason = {}) {
    writeMessage({.command = "personnel-web", .what = what, .reason = reason});
    return status;
}

// An accounts file that fails its rules: refused as the server refuses it.
int fileRefused(const std::string& path, const std::string& problem) {
    return say(usageStatus, "--accounts " + path, problem);
}

// ---- the stop signals ----------------------------------------------------------------------

sigset_t stopSignals() {
    sigset_t stops;
    sigemptyset(&stops);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&stops, sig);
    return stops;
}

// The terminal's settings before the echo went off, for a stop signal that
// comes while a password is typed.
struct termios echoing;
volatile sig_atomic_t echoOff = 0;

void restoreEchoAndStop(int sig) {
    if (echoOff) (void)tcsetattr(STDIN_FILENO, TCSAFLUSH, &echoing);
    signal(sig, SIG_DFL);
    raise(sig);
}

// ---- passwords ---------------------------------------------------------------------------

// A password as typed: up to one byte more than the longest allowed, so that
// a longer one is told apart; wiped when it goes.
struct Password {
    std::array<char, longestPassword + 1> bytes{};
    std::size_t size = 0;
    bool longer = false; // more bytes came than `bytes` holds
    Password() = default;
    Password(const Password&) = delete;
    Password& operator=(const Password&) = delete;
    ~Password() { sodium_memzero(bytes.data(), bytes.size()); }
    std::string_view text() const { return {bytes.data(), size}; }
};

// One line from standard input, without its line end; false, with errno,
// when the read fails. Read a byte at a time, so that nothing after the
// line is taken.
bool readLine(Password& password) {
    for (;;) {
        char c;
        ssize_t n = read(STDIN_FILENO, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0 || c == '\n') return true;
        if (password.size < password.bytes.size())
            password.bytes[password.size++] = c;
        else
            password.longer = true;
    }
}

// The same on the terminal, with its echo off (the line end still shows).
bool readWithoutEcho(Password& password, const char* prompt) {
    (void)writeAll(STDERR_FILENO, prompt);
    struct termios quiet = echoing;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK);
    quiet.c_lflag |= ECHONL;
    echoOff = 1;
    // TCSAFLUSH: keys typed ahead, which the terminal echoed, are dropped.
    bool ok = tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0 && readLine(password);
    int error = errno;
    (void)tcsetattr(STDIN_FILENO, TCSAFLUSH, &echoing);
    echoOff = 0;
    errno = error;
    return ok;
}

// The new password, hashed; or the status of the refusal, told.
std::variant<std::string, int> newPasswordHash(const std::string& command) {
    Password first, again;
    bool terminal = isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &echoing) == 0;
    // A stop signal while the echo is off puts it back before the end.
    sigset_t stops = stopSignals();
    if (terminal)
        for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) signal(sig, restoreEchoAndStop);
    sigprocmask(SIG_UNBLOCK, &stops, nullptr);
    bool read = terminal ? readWithoutEcho(first, "Password: ") : readLine(first);
    int error = errno;
    bool fits = first.size >= shortestPassword && first.size <= longestPassword && !first.longer;
    if (read && fits && terminal) {
        read = readWithoutEcho(again, "Again: ");
        error = errno;
    }
    sigprocmask(SIG_BLOCK, &stops, nullptr);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) signal(sig, SIG_DFL);
    if (!read) return say(refused, command + ": can't read the password", std::strerror(error));
    if (!fits)
        return say(refused, command,
                   "a password has " + std::to_string(shortestPassword) + " to " +
                       std::to_string(longestPassword) + " bytes");
    if (terminal && first.text() != again.text()) return say(refused, command, "the two passwords differ");
    std::array<char, crypto_pwhash_STRBYTES> hash{};
    if (crypto_pwhash_str(hash.data(), first.bytes.data(), first.size, crypto_pwhash_OPSLIMIT_INTERACTIVE,
                          crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0)
        return say(refused, command + ": can't hash the password", std::strerror(ENOMEM));
    return std::string(hash.data());
}

// ---- the file ------------------------------------------------------------------------------

std::string folderOf(const std::string& path) {
    std::string folder = std::filesystem::path(path).parent_path().string();
    return folder.empty() ? "." : folder;
}

// What a change makes of the accounts: written, nothing to write, or
// refused (told already, with its status).
struct Change {
    enum class End : std::uint8_t { Write, Unchanged, Refused };
    End end = End::Write;
    int status = done;
};

// Writes `text` as the accounts file at `path` through a work file in its
// folder: mode 0600 and the old file's owner and group (`old`, when there is
// one), synced, renamed over the file, then the folder (`folder`, open)
// synced. False, with the reason, when the file is left as it was.
bool replaceAccounts(const std::string& path, int folder, const std::optional<struct stat>& old,
                     const std::string& text, std::string& why) {
    // A name of its own for each run, so that nothing another user put in
    // a sticky folder can stand in its way, and no leftover of a killed run.
    std::array<unsigned char, 8> random;
    randombytes_buf(random.data(), random.size());
    std::array<char, 2 * random.size() + 1> hex;
    sodium_bin2hex(hex.data(), hex.size(), random.data(), random.size());
    std::string work = path + ".work-" + hex.data();
    FileError error;
    // O_EXCL and O_NOFOLLOW: never another file, never through a link.
    int fd = openDescriptor(work.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600, error);
    if (fd < 0) {
        why = "can't write " + work + ": " + errorReason(error);
        return false;
    }
    struct stat made;
    if (fstat(fd, &made) != 0) error = failure(FileCall::Stat);
    // The owner before the mode: a change of owner clears the set-id bits.
    if (!error.failed() && old) error = giveOwnership(fd, made, *old);
    if (!error.failed() && fchmod(fd, 0600) != 0) error = failure(FileCall::Mode);
    if (!error.failed())
        error = writeFully(fd, {reinterpret_cast<const unsigned char*>(text.data()), text.size()}).error;
    if (!error.failed()) error = syncAll(fd);
    if (close(fd) != 0 && !error.failed() && errno != EINTR) error = failure(FileCall::Write);
    if (!error.failed() && rename(work.c_str(), path.c_str()) != 0) error = failure(FileCall::Rename);
    if (error.failed()) {
        (void)unlink(work.c_str());
        why = "can't write " + path + ": " + failureReason(error, FileCall::Write);
        return false;
    }
    // The rename stands even when this sync fails: the new file is whole.
    (void)syncAll(folder);
    return true;
}

// Changes the accounts file under its folder's lock: the file is read once
// the lock is held, so that a change made meanwhile by another
// administrator is kept, then `change` works on its accounts, and the file
// is replaced with them. A missing file has no accounts when `create`;
// otherwise it fails its rules as any other.
int changeAccounts(const std::string& command, const std::string& path, bool create,
                   const std::function<Change(std::vector<Account>&)>& change) {
    std::string folderPath = folderOf(path);
    FileError error;
    int folder = openDescriptor(folderPath.c_str(), O_RDONLY | O_DIRECTORY, 0, error);
    if (folder < 0) return fileRefused(path, "can't open its folder: " + errorReason(error));
    // The wait for another administrator may be given up with a stop signal;
    // once the lock is held the change runs to its end.
    sigset_t stops = stopSignals();
    sigprocmask(SIG_UNBLOCK, &stops, nullptr);
    Lock lock = lockExclusive(folder, error);
    sigprocmask(SIG_BLOCK, &stops, nullptr);
    // A file system without locks: the change goes on unlocked, as the
    // record store's do.
    if (lock == Lock::None && error.failed()) {
        close(folder);
        return say(refused, command + ": can't lock the folder of " + path, errorReason(error));
    }
    std::vector<Account> accounts;
    std::optional<struct stat> old;
    struct stat st;
    int status = done;
    bool there = lstat(path.c_str(), &st) == 0;
    if (!there && errno == ENOENT && create) {
        if (std::string problem = secretFolderProblem(path); !problem.empty())
            status = fileRefused(path, problem);
    } else {
        AccountsRead read = readAccounts(path);
        if (!read.problem.empty()) status = fileRefused(path, read.problem);
        accounts = std::move(read.accounts);
        if (there) old = st;
    }
    if (status == done) {
        Change outcome = change(accounts);
        std::string why;
        if (outcome.end == Change::End::Refused)
            status = outcome.status;
        else if (outcome.end == Change::End::Write &&
                 !replaceAccounts(path, folder, old, accountsText(accounts), why))
            status = say(refused, command, why);
    }
    close(folder); // and the lock with it
    return status;
}

// The accounts file read for a look before the lock (a name that is not
// there, or there already, is told before a password is asked), and read
// again under the lock for the change.
std::optional<std::vector<Account>> accountsNow(const std::string& path, bool missingIsEmpty, int& status) {
    struct stat st;
    if (missingIsEmpty && lstat(path.c_str(), &st) != 0 && errno == ENOENT) {
        if (std::string problem = secretFolderProblem(path); !problem.empty()) {
            status = fileRefused(path, problem);
            return std::nullopt;
        }
        return std::vector<Account>{};
    }
    AccountsRead read = readAccounts(path);
    if (!read.problem.empty()) {
        status = fileRefused(path, read.problem);
        return std::nullopt;
    }
    return std::move(read.accounts);
}

Account* named(std::vector<Account>& accounts, const std::string& name) {
    for (Account& a : accounts)
        if (a.name == name) return &a;
    return nullptr;
}

int nameExists(const std::string& command, const std::string& name) {
    return say(refused, command + ": " + name, "the name exists");
}
int noSuchName(const std::string& command, const std::string& name) {
    return say(refused, command + ": " + name, "no such name");
}

// The change's `account` line, in the folder's journal when it has one:
// status 1 when it could not be written (the accounts file is changed).
int journalled(const std::string& command, const std::string& folder, const std::string& name,
               const std::string& change) {
    std::string path = folder + "/" + journalFileName;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 && errno == ENOENT) return done;
    Journal journal;
    if (openJournal(journal, folder, false)) {
        JournalEntry entry;
        entry.who = runningUserName();
        entry.program = "personnel-web";
        entry.action = "account";
        entry.name = name;
        entry.change = change;
        (void)appendEntry(journal, entry);
        closeJournal(journal);
    }
    if (journal.error.empty()) return done;
    return say(refused, command, "can't write journal.log: " + journal.error);
}

int list(const std::string& path) {
    int status = done;
    std::optional<std::vector<Account>> accounts = accountsNow(path, false, status);
    if (!accounts) return status;
    std::string text;
    for (const Account& a : *accounts) text += a.name + " " + std::string(roleName(a.role)) + "\n";
    if (int failed = writeAll(STDOUT_FILENO, text)) return say(refused, "write error", std::strerror(failed));
    return done;
}

int run(const Subcommand& sub, const AccountCommand& c, Role role) {
    std::string command = std::string("account ") + sub.name;
    if (sub.action == Action::List) return list(c.accounts);
    int status = done;
    std::string hash;
    if (sub.action == Action::Add || sub.action == Action::Passwd) {
        bool adding = sub.action == Action::Add;
        std::optional<std::vector<Account>> before = accountsNow(c.accounts, adding, status);
        if (!before) return status;
        Account* there = named(*before, c.name);
        if (adding && there) return nameExists(command, c.name);
        if (!adding && !there) return noSuchName(command, c.name);
        std::variant<std::string, int> made = newPasswordHash(command);
        if (const int* failed = std::get_if<int>(&made)) return *failed;
        hash = std::get<std::string>(made);
    }
    auto refuse = [](int s) { return Change{Change::End::Refused, s}; };
    auto edit = [&](std::vector<Account>& accounts) {
        Account* there = named(accounts, c.name);
        if (sub.action == Action::Add) {
            if (there) return refuse(nameExists(command, c.name));
            accounts.push_back({c.name, role, hash});
            return Change{};
        }
        if (!there) return refuse(noSuchName(command, c.name));
        switch (sub.action) {
        case Action::Passwd: there->hash = hash; break;
        case Action::SetRole:
            if (there->role == role) return Change{Change::End::Unchanged};
            there->role = role;
            break;
        case Action::Remove: accounts.erase(accounts.begin() + (there - accounts.data())); break;
        case Action::Add:
        case Action::List: break;
        }
        return Change{};
    };
    bool changed = false;
    status =
        changeAccounts(command, c.accounts, sub.action == Action::Add, [&](std::vector<Account>& accounts) {
            Change made = edit(accounts);
            changed = made.end == Change::End::Write;
            return made;
        });
    if (status != done || !changed) return status;
    std::string change = sub.name;
    if (sub.action == Action::SetRole) change += " " + std::string(roleName(role));
    return journalled(command, c.dir, c.name, change);
}

} // namespace

void addAccountCommand(CLI::App& app, AccountCommand& c) {
    c.account = app.add_subcommand(
        "account",
        "keeps the accounts file: add, passwd, role, remove, list (see personnel-web account --help)");
    c.account->require_subcommand(1);
    for (const Subcommand& sub : subcommandTable) {
        CLI::App* s = c.account->add_subcommand(sub.name, sub.description);
        if (sub.takesName) s->add_option("NAME", c.name, "the account's name")->required();
        if (sub.role == RoleTaken::Option)
            s->add_option("--role", c.role, "the account's role: " + roleNames())
                ->type_name("ROLE")
                ->required();
        if (sub.role == RoleTaken::Positional)
            s->add_option("ROLE", c.role, "the account's new role: " + roleNames())->required();
        s->add_option("--accounts", c.accounts, "the accounts file")->type_name("FILE")->required();
        s->add_option("--dir", c.dir,
                      "the folder whose journal.log records the change (default: the current one)")
            ->type_name("DIR");
        c.subcommands.push_back(s);
    }
}

bool accountCommandGiven(const AccountCommand& c) { return c.account != nullptr && c.account->parsed(); }

int accountUsageError(const std::string& what) {
    writeMessage({.command = "personnel-web", .what = what, .after = usage});
    return usageStatus;
}

int runAccountCommand(const CLI::App& app, const AccountCommand& c) {
    // The server's options mean nothing here: a command line that gives one
    // was meant for something else.
    for (const CLI::Option* option : app.get_options())
        if (option->count() > 0)
            return accountUsageError("account: " + option->get_name() + " is an option of the server");
    for (std::size_t i = 0; i < subcommandTable.size(); ++i) {
        const Subcommand& sub = subcommandTable[i];
        if (!c.subcommands[i]->parsed()) continue;
        std::string command = std::string("account ") + sub.name + ": ";
        if (sub.takesName && !validAccountName(c.name))
            return accountUsageError(command + c.name +
                                     ": not an account name ([a-z][a-z0-9._-]{0,31}, and not token)");
        Role role = Role::Viewer;
        if (sub.role != RoleTaken::None) {
            std::optional<Role> r = roleNamed(c.role);
            if (!r) return accountUsageError(command + c.role + ": not a role (" + roleNames() + ")");
            role = *r;
        }
        return run(sub, c, role);
    }
    return accountUsageError("account: a subcommand is needed");
}
