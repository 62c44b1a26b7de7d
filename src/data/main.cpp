// personnel-data: export, import, report, find, scrub and check the record
// files of personnel.

#include "data/commands.h"
#include "data/encoding.h"
#include "data/formats.h"
#include "data/help.h"
#include "data/journal.h"
#include "data/messages.h"
#include "data/output.h"
#include "records/records.h"
#include "records/text.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr const char* usage = "usage: personnel-data export KIND [FILE] [--format csv|json|sql] [--bom] "
                              "[--table NAME]\n"
                              "       personnel-data import KIND [CSV] [--into FILE] [OPTIONS]\n"
                              "       personnel-data report [--format table|csv|json]\n"
                              "       personnel-data find TEXT [KIND...] [--format table|csv|json]\n"
                              "       personnel-data scrub KIND [FILE]\n"
                              "       personnel-data check [KIND...]\n"
                              "       personnel-data journal [--format table|json] [--kind K] [--who NAME] "
                              "[--code C] [--since WHEN]\n"
                              "       personnel-data journal verify\n"
                              "KIND is persenel, hoghughi or vamp; --help tells more.\n"
                              "Every subcommand takes --dir DIR, to work on the data files of DIR.\n";

// Kept apart from status 1, which find gives when no record matches, so a script can tell a
// mistyped command from an empty result.
constexpr int usageStatus = 2;

// A write over the file-size limit must fail with EFBIG, so that import can
// report it, instead of the process being killed.
void ignoreFileSizeSignal() {
    struct sigaction action = {};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    sigaction(SIGXFSZ, &action, nullptr);
}

// An import ended by a signal takes its work file with it, then dies of the
// signal as if it were not handled.
void onEndingSignal(int sig) {
    // The removal has to come first, because the raise below ends the process. This runs inside a
    // signal handler, so removeWorkFileOnSignal must keep to async-signal-safe calls: no
    // allocation, no streams.
    removeWorkFileOnSignal();
    // Without the default action back in place, the raise would enter this handler again instead
    // of ending the process.
    signal(sig, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    // A signal is blocked while its own handler runs, so the raise would only stay pending until
    // the handler returned. Unblocked, it takes effect at once, and the parent sees a process
    // killed by that signal.
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    raise(sig);
}

// Covers signals whose default action is to end the process. SIGXFSZ is missing from the list on
// purpose: ignoreFileSizeSignal has it ignored, and a handler here would undo that. The handlers
// are installed for every subcommand, before the arguments are parsed.
void removeWorkFileOnEndingSignals() {
    struct sigaction action = {};
    action.sa_handler = onEndingSignal;
    sigemptyset(&action.sa_mask);
    for (int sig :
         {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE, SIGALRM, SIGUSR1, SIGUSR2, SIGXCPU, SIGVTALRM, SIGPROF})
        sigaction(sig, &action, nullptr);
}

// A usage error found after the parse: status 2, as the parser's own. `path`
// names the file of the command line it is about, if any.
int usageError(const std::string& what, std::string_view path = {}, std::string_view reason = {}) {
    writeMessage({.command = "personnel-data", .path = path, .what = what, .reason = reason, .after = usage});
    return usageStatus;
}

// A file of the command line: the path it is opened by, and its name as
// typed, which the messages give it. They differ under --dir only, where a
// relative name is taken from the folder the program was started in.
struct GivenFile {
    std::string path;
    std::string shown;
};

GivenFile given(const std::string& name) { return {name, name}; }

// The kind's data file in the current folder, when no file is named.
GivenFile givenOrDataFile(const GivenFile& file, const KindColumns& kind) {
    return file.path.empty() ? given(kindStore(kind.kind).fileName) : file;
}

// Makes the relative paths of the files named absolute, from the current
// folder, and then enters `dir`: the data files are then those of `dir`,
// and the files named are still the ones typed. Status 0, or 2 after the
// message.
int enterFolder(const std::string& dir, std::initializer_list<GivenFile*> files) {
    std::string start;
    for (GivenFile* file : files) {
        if (file->path.empty() || file->path == "-" || file->path[0] == '/') continue;
        if (start.empty()) {
            char* here = getcwd(nullptr, 0);
            if (here == nullptr) return usageError("can't tell the current folder", {}, std::strerror(errno));
            start = here;
            std::free(here);
        }
        file->path = start + "/" + file->path;
    }
    if (chdir(dir.c_str()) != 0) return usageError("can't use the folder", dir, std::strerror(errno));
    return 0;
}

// report and find of a folder that holds none of the three data files:
// "COMMAND: no data files in DIR", status 1, and nothing on standard output.
// The kinds named do not matter. True when it told so.
bool toldNoDataFiles(std::string_view command, const std::string& dir) {
    bool none = std::all_of(allKinds().begin(), allKinds().end(),
                            [](const KindColumns& kind) { return absent(kindStore(kind.kind).fileName); });
    if (none)
        writeMessage({.command = command, .what = "no data files in " + shownText(dir.empty() ? "." : dir)});
    return none;
}

// ---- files a command may not take ----

// The last part of a path: the file's name in its folder.
std::string_view nameInFolder(std::string_view path) {
    std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Whether `st` is the file under the work file's name in the folder of the
// data file at `dataPath`. A rebuild of that data file takes a lone file
// there for a killed delete's leftover and removes it, so a data file or a
// CSV that is that file would be lost (and a data file rebuilt through
// itself waits for its own lock). The name is looked at, not followed: a
// link there is never removed.
bool isWorkFileOf(const struct stat& st, const std::string& dataPath) {
    struct stat work;
    return lstat(workFilePathFor(dataPath.c_str()).c_str(), &work) == 0 &&
           sameFile(work, st.st_dev, st.st_ino);
}

constexpr const char* workFileRefusal = "can't use the work file's name";

// Refuses the file, a data file or a CSV, when it is under the work file's
// name in any folder or is the work file of the data file at `dataPath`.
// True when it told so.
bool refusedAsWorkFile(const GivenFile& file, const std::string& dataPath) {
    struct stat st;
    const std::string& path = file.path;
    // The journal's name too: a data file or a CSV there would be the journal.
    if (nameInFolder(path) == journalFileName) {
        (void)usageError("can't use the journal's name", file.shown);
        return true;
    }
    if (nameInFolder(path) != workFileName && !(stat(path.c_str(), &st) == 0 && isWorkFileOf(st, dataPath)))
        return false;
    (void)usageError(workFileRefusal, file.shown);
    return true;
}

// The same for a CSV on standard input, which is named by the path of the
// data file's work file.
bool refusedInputAsWorkFile(const GivenFile& data) {
    struct stat st;
    if (fstat(STDIN_FILENO, &st) != 0 || !isWorkFileOf(st, data.path)) return false;
    (void)usageError(workFileRefusal, workFilePathFor(data.shown.c_str()));
    return true;
}

// Refuses a file of the command line whose name is another kind's data
// file's, in any folder: its records are of another size. The name decides,
// never the file a link under it names. True when it told so.
bool refusedAsOtherKind(const KindColumns& kind, const GivenFile& file) {
    for (const KindColumns& other : allKinds()) {
        if (other.kind == kind.kind || nameInFolder(file.path) != kindStore(other.kind).fileName) continue;
        (void)usageError("is the data file of " + std::string(other.word), file.shown);
        return true;
    }
    return false;
}

// Whether a --since value is YYYY-MM-DD or the journal's time,
// YYYY-MM-DDTHH:MM:SS.mmmZ.
bool validJournalTime(const std::string& value) {
    constexpr std::string_view shape = "dddd-dd-ddTdd:dd:dd.dddZ";
    if (value.size() != 10 && value.size() != shape.size()) return false;
    for (std::size_t i = 0; i < value.size(); ++i) {
        bool digit = value[i] >= '0' && value[i] <= '9';
        if (shape[i] == 'd' ? !digit : value[i] != shape[i]) return false;
    }
    return true;
}

// The kinds named, in the order given and each once; all three when none is.
std::vector<KindColumns> namedKinds(const std::vector<std::string>& words) {
    // For example, the words vamp, persenel, vamp give vamp and then persenel, while no words at
    // all give allKinds() in its own order.
    std::vector<KindColumns> kinds;
    if (words.empty()) kinds.assign(allKinds().begin(), allKinds().end());
    for (const std::string& word : words) {
        // Dereferenced without a test: the words must already have passed the parser's IsMember
        // check, whose list is built from allKinds().
        KindColumns kind = *kindNamed(word);
        bool listed = std::any_of(kinds.begin(), kinds.end(),
                                  [&kind](const KindColumns& k) { return k.kind == kind.kind; });
        if (!listed) kinds.push_back(kind); // a kind named twice counts once
    }
    return kinds;
}

// Table is the fallback for "table" and for anything unknown. The IsMember checks on --format let
// only the three words through, so a new format needs a change both there and here.
ListFormat listFormatNamed(const std::string& word) {
    if (word == "csv") return ListFormat::Csv;
    if (word == "json") return ListFormat::Json;
    return ListFormat::Table;
}

} // namespace

int main(int argc, char** argv) {
    ignoreFileSizeSignal();
    removeWorkFileOnEndingSignals();

    CLI::App app{
        "Exports the records of personnel's data files as CSV, JSON or SQL, imports CSV into them, "
        "reports pay and loans by code, finds records by their texts, clears the leftovers behind their "
        "texts, and checks them for damage. The data files are persenel.dat, hoghughi.dat and vamp.dat in "
        "the current directory.",
        "personnel-data"};
    app.set_version_flag("--version", "personnel-data " PERSONNEL_VERSION);
    app.require_subcommand(1);
    std::vector<std::string> kindWords;
    for (const KindColumns& kind : allKinds()) kindWords.emplace_back(kind.word);

    // An empty argument (an unset shell variable) never stands for the
    // default: it is a usage error.
    const CLI::Validator notEmpty(
        [](const std::string& value) {
            return value.empty() ? std::string("must not be empty") : std::string();
        },
        "", "not empty");

    std::string kindWord;
    std::string file;
    CLI::App* exportCommand = app.add_subcommand(
        "export", "Write the records of FILE (default: the kind's data file) to standard output: as CSV, a "
                  "header row first, CRLF line ends; as JSON Lines, one object per record; or as an SQL "
                  "script for sqlite3 and psql that makes a typed table and loads the records.");
    exportCommand->add_option("KIND", kindWord, "persenel, hoghughi or vamp")
        ->required()
        ->check(CLI::IsMember(kindWords));
    exportCommand->add_option("FILE", file, "the file to read (not empty)")->check(notEmpty);

    // export's formats.
    std::string exportFormat = "csv";
    bool byteOrderMark = false;
    std::string table;
    exportCommand->add_option("--format", exportFormat, "csv (the default), json or sql")
        ->check(CLI::IsMember({"csv", "json", "sql"}));
    exportCommand->add_flag("--bom", byteOrderMark,
                            "csv only: a UTF-8 byte-order mark first, for spreadsheets to read Persian text");
    exportCommand
        ->add_option("--table", table,
                     "sql only: the table to load into (default: the kind's name), [a-z_][a-z0-9_]{0,62}")
        ->check(CLI::Validator(
            [](const std::string& name) {
                return validTableName(name) ? std::string() : std::string("must match [a-z_][a-z0-9_]{0,62}");
            },
            "NAME", "table name"));

    CLI::App* importCommand = app.add_subcommand(
        "import",
        "Read CSV from the file CSV (default or -: standard input) and append its records to the "
        "kind's data file, or to FILE: all of them, after every row is checked, or none. The header "
        "names the kind's columns, each once, in any order.");
    importCommand->add_option("KIND", kindWord, "persenel, hoghughi or vamp")
        ->required()
        ->check(CLI::IsMember(kindWords));
    ImportSettings importSettings;
    std::string csvFile, intoFile, delimiter;
    importCommand->add_option("CSV", csvFile, "the CSV file to read (not empty; -: standard input)")
        ->check(notEmpty);
    importCommand
        ->add_option("--into", intoFile, "the data file to write (default: the kind's data file; not empty)")
        ->type_name("FILE")
        ->check(notEmpty);
    const CLI::Validator knownCharacterSet(
        [](const std::string& value) {
            return knownEncoding(value) ? std::string() : "unknown character set " + shownText(value);
        },
        "", "known to iconv");
    importCommand
        ->add_option("--encoding", importSettings.encoding,
                     "the CSV's character set, converted to UTF-8 before it is read: any name iconv knows "
                     "(windows-1256, iso-8859-6, utf-16, ...; default: UTF-8, taken as it is)")
        ->type_name("NAME")
        ->check(notEmpty & knownCharacterSet);
    const CLI::Validator delimiterWord(
        [](const std::string& value) {
            return value == "," || value == ";" || value == "tab" ? std::string() : "must be , ; or tab";
        },
        "", ", ; or tab");
    importCommand
        ->add_option("--delimiter", delimiter, "the delimiter between fields: , (the default), ; or tab")
        ->type_name("C")
        ->check(delimiterWord);
    importCommand->add_flag(
        "--keep-bytes", importSettings.keepBytes,
        "store texts as the bytes given, with no check that personnel can show them (to move "
        "back a file that check flags)");
    importCommand->add_flag("--dry-run", importSettings.dryRun,
                            "check and convert everything and tell how many records would be written; "
                            "write nothing");
    importCommand->add_flag("--replace", importSettings.replace,
                            "make the data file exactly the CSV's records (a restore) in place of appending "
                            "to it: atomically, with its owner, group, mode and access control list");

    // report.
    std::string reportFormat = "table";
    CLI::App* reportCommand = app.add_subcommand(
        "report", "Write one row per code found in any of the three data files, in code order: the first "
                  "personnel record's name, family and semat, the pay (base salary, overtime and bonus of "
                  "every salary record) and the loans summed, and notes; the table ends with the totals, "
                  "CSV and JSON hold the codes' rows only.");
    reportCommand->add_option("--format", reportFormat, "table (the default), csv or json")
        ->check(CLI::IsMember({"table", "csv", "json"}));

    // find.
    std::string findText;
    std::vector<std::string> findWords;
    std::string findFormat = "table";
    CLI::App* findCommand = app.add_subcommand(
        "find",
        "Write every record in which a text field holds TEXT, read as a person types it (ASCII "
        "letters without case, Arabic and Persian letters and digits alike, joiners and marks not at all), "
        "with its kind and its number in its file. Status 0 when one was found, 1 when none was.");
    findCommand->add_option("TEXT", findText, "the text to look for (not empty)")
        ->required()
        ->check(notEmpty);
    findCommand->add_option("KIND", findWords, "persenel, hoghughi or vamp (default: all three)")
        ->check(CLI::IsMember(kindWords));
    findCommand->add_option("--format", findFormat, "table (the default), csv or json")
        ->check(CLI::IsMember({"table", "csv", "json"}));

    // scrub.
    std::string scrubWord;
    std::string scrubFile;
    CLI::App* scrubCommand = app.add_subcommand(
        "scrub",
        "Make FILE (default: the kind's data file) anew with every byte behind each text's zero byte "
        "set to zero, as a delete makes it: the leftovers of earlier texts go, the values stay.");
    scrubCommand->add_option("KIND", scrubWord, "persenel, hoghughi or vamp")
        ->required()
        ->check(CLI::IsMember(kindWords));
    scrubCommand->add_option("FILE", scrubFile, "the file to scrub (not empty)")->check(notEmpty);

    std::vector<std::string> checkWords;
    CLI::App* checkCommand = app.add_subcommand(
        "check", "Report the part-records, text areas without a zero byte and texts that personnel shows "
                 "with a ? of each data file that exists, the codes on several personnel or salary records, "
                 "and the salary and loan codes without a personnel record; each file's lines end with "
                 "FILE: N records, M problems.");
    checkCommand->add_option("KIND", checkWords, "persenel, hoghughi or vamp (default: all three)")
        ->check(CLI::IsMember(kindWords));

    // journal.
    JournalFilter journalFilter;
    std::string journalFormat = "table";
    CLI::App* journalCommand = app.add_subcommand(
        "journal", "List journal.log, the journal of who changed which data file's records and when, oldest "
                   "first; `journal verify` checks its chain of hashes and that the data files are as its "
                   "last lines hold them.");
    journalCommand
        ->add_option("--format", journalFormat, "table (the default) or json (the lines as they stand)")
        ->check(CLI::IsMember({"table", "json"}));
    journalCommand->add_option("--kind", journalFilter.kind, "only the lines of this kind")
        ->type_name("K")
        ->check(CLI::IsMember(kindWords));
    journalCommand->add_option("--who", journalFilter.who, "only the lines of this user or account")
        ->type_name("NAME");
    journalCommand->add_option("--code", journalFilter.code, "only the lines of this code")
        ->type_name("C")
        ->check(CLI::Validator(
            [](const std::string& value) {
                bool digits =
                    !value.empty() && value.size() < 12 &&
                    value.find_first_not_of("0123456789", value[0] == '-' ? 1 : 0) == std::string::npos &&
                    value != "-";
                return digits ? std::string() : std::string("must be a number");
            },
            "C", "code"));
    journalCommand
        ->add_option("--since", journalFilter.since,
                     "only the lines from WHEN on: YYYY-MM-DD, or YYYY-MM-DDTHH:MM:SS.mmmZ (UTC)")
        ->type_name("WHEN")
        ->check(CLI::Validator(
            [](const std::string& value) {
                return validJournalTime(value)
                           ? std::string()
                           : std::string("must be YYYY-MM-DD or YYYY-MM-DDTHH:MM:SS.mmmZ");
            },
            "WHEN", "time"));
    CLI::App* verifyCommand = journalCommand->add_subcommand(
        "verify", "Check every line's hash, prev and seq, and that each data file is as the journal last "
                  "recorded it. Status 0 when all holds, 1 otherwise.");

    // Every subcommand works on the data files of another folder with
    // --dir, as if started there.
    std::string dir;
    for (CLI::App* command : {exportCommand, importCommand, reportCommand, findCommand, scrubCommand,
                              checkCommand, journalCommand, verifyCommand})
        command
            ->add_option("--dir", dir,
                         "work on the data files of DIR, its temp.dat and its journal.log, as if started "
                         "there (not empty); a file named on the command line is still found from the "
                         "current folder")
            ->type_name("DIR")
            ->check(notEmpty);

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        // Help and version go to standard output with status 0, or status 1
        // when they cannot be written; every other outcome of the parser is a
        // usage error.
        if (error.get_exit_code() == 0) return writeHelpText(app, error, "personnel-data");
        writeMessage({.command = "personnel-data", .what = error.what(), .after = usage});
        return usageStatus;
    }

    GivenFile exportFile = given(file), csv = given(csvFile), into = given(intoFile),
              scrubbed = given(scrubFile);
    if (!dir.empty())
        if (int status = enterFolder(dir, {&exportFile, &csv, &into, &scrubbed})) return status;

    if (checkCommand->parsed()) return checkFiles(namedKinds(checkWords));

    if (verifyCommand->parsed()) return verifyJournalCommand();
    if (journalCommand->parsed()) {
        journalFilter.json = journalFormat == "json";
        return listJournal(journalFilter);
    }

    if (reportCommand->parsed()) {
        if (toldNoDataFiles("report", dir)) return 1;
        return reportCodes(listFormatNamed(reportFormat));
    }

    if (findCommand->parsed()) {
        if (toldNoDataFiles("find", dir)) return 1;
        return findRecords(findText, namedKinds(findWords), listFormatNamed(findFormat));
    }

    if (scrubCommand->parsed()) {
        KindColumns kind = *kindNamed(scrubWord);
        GivenFile data = givenOrDataFile(scrubbed, kind);
        if (refusedAsWorkFile(data, data.path) || refusedAsOtherKind(kind, data)) return usageStatus;
        return scrubRecords(kind, data.path.c_str(), data.shown.c_str());
    }

    KindColumns kind = *kindNamed(kindWord);

    if (exportCommand->parsed()) {
        GivenFile source = givenOrDataFile(exportFile, kind);
        ExportOptions options;
        options.format = exportFormat == "json"  ? ExportFormat::Json
                         : exportFormat == "sql" ? ExportFormat::Sql
                                                 : ExportFormat::Csv;
        if (byteOrderMark && options.format != ExportFormat::Csv)
            return usageError("--bom is for --format csv only");
        if (!exportCommand->get_option("--table")->empty() && options.format != ExportFormat::Sql)
            return usageError("--table is for --format sql only");
        // Export only reads: a file under the work file's name (a killed
        // delete's leftover, say) may be looked into.
        if (refusedAsOtherKind(kind, source)) return usageStatus;
        options.byteOrderMark = byteOrderMark;
        options.table = table;
        return exportRecords(kind, source.path.c_str(), options, source.shown.c_str());
    }

    GivenFile data = givenOrDataFile(into, kind);
    // The names are looked at before the CSV is read or anything is opened
    // to write: the data file and then the CSV against the work file, then
    // the data file against the other kinds'. A dry run refuses what the
    // import would.
    bool csvNamed = !csvFile.empty() && csvFile != "-";
    if (refusedAsWorkFile(data, data.path)) return usageStatus;
    if (csvNamed ? refusedAsWorkFile(csv, data.path) : refusedInputAsWorkFile(data)) return usageStatus;
    if (refusedAsOtherKind(kind, data)) return usageStatus;
    if (!csvFile.empty()) {
        importSettings.csv = csv.path.c_str();
        importSettings.csvShown = csv.shown.c_str();
    }
    importSettings.into = data.path.c_str();
    importSettings.intoShown = data.shown.c_str();
    importSettings.delimiter = delimiter == "tab" ? '\t' : delimiter.empty() ? ',' : delimiter[0];
    return importRecords(kind, importSettings);
}
