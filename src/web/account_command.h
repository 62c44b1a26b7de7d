// personnel-web's account subcommands, which keep the accounts file:
//
//   personnel-web account add NAME --role ROLE --accounts FILE
//   personnel-web account passwd NAME --accounts FILE
//   personnel-web account role NAME ROLE --accounts FILE
//   personnel-web account remove NAME --accounts FILE
//   personnel-web account list --accounts FILE
//
// Each takes --dir DIR (the current folder by default): a change is
// journalled in DIR's journal.log when DIR already holds one.
//
// Exit status: 0 done; 1 refused (the name exists, no such name, the
// password breaks its rule, the two passwords differ, the file could not be
// written); 2 usage, and an accounts file that fails its rules.
//
// A password is read from the terminal twice without echo ("Password: ",
// "Again: " on standard error), or, when standard input is not a terminal,
// once as a line without its final line end; it has 10 to 128 bytes and is
// kept as its crypto_pwhash_str hash (Argon2id, the interactive limits).
//
// The file is changed under an exclusive flock lock on its folder, read
// again once the lock is held, and replaced whole: a work file in the same
// folder (mode 0600, the old file's owner and group) is written, synced and
// renamed over it, and the folder synced. Two administrators at once never
// lose each other's change, and a reader sees the old file or the new one.
#pragma once

#include <CLI/CLI.hpp>

#include <string>

// The subcommands' places in the command line, filled by the parse.
struct AccountCommand {
    CLI::App* account = nullptr;
    std::vector<CLI::App*> subcommands; // in the order of the table in account_command.cpp
    std::string accounts, name, role;
    std::string dir = "."; // the folder whose journal.log, when it has one, gets a line for each change
};

// Adds `account` and its subcommands to the program's command line.
void addAccountCommand(CLI::App& app, AccountCommand& command);
// Whether the command line names the account command (after a parse that
// failed in it too).
bool accountCommandGiven(const AccountCommand& command);
// "personnel-web: WHAT", the account command's usage, and status 2.
int accountUsageError(const std::string& what);
// Runs the subcommand the command line named; `app` is the whole program's,
// whose server options do not go with it. The stop signals may be blocked
// when it is called: it takes them as the command needs them.
int runAccountCommand(const CLI::App& app, const AccountCommand& command);
