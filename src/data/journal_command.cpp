// personnel-data's side of the journal: its rebuilds of the folder's data
// files journalled, and the journal listed and verified.

#include "data/commands.h"

#include "data/journal.h"
#include "data/messages.h"
#include "records/records.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

void tellJournalUnwritable(const std::string& reason) {
    writeMessage({.command = "journal", .what = "can't write journal.log", .reason = reason});
}

// The folder part of a path, "." when it has none.
std::string folderPart(const std::string& path) {
    // Only the text is split, so nothing has to exist: "a/b.dat" gives "a", and a bare "b.dat"
    // gives ".".
    std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    // A slash at 0 means the file sits in the root; substr(0, 0) would give an empty path, which
    // stat cannot resolve.
    return slash == 0 ? "/" : path.substr(0, slash);
}

} // namespace

// The name must match the kind's file name exactly, but the folder is matched by device and inode,
// so "./NAME", an absolute path or a way round through ".." all count as the current folder. The
// data file itself need not exist. When either stat fails the answer is false, and
// rebuildJournalled then rebuilds without a journal line.
bool isFolderDataFile(RecordKind kind, const char* path) {
    std::string whole = path;
    std::size_t slash = whole.rfind('/');
    std::string name = slash == std::string::npos ? whole : whole.substr(slash + 1);
    if (name != kindStore(kind).fileName) return false;
    struct stat here, there;
    return stat(".", &here) == 0 && stat(folderPart(whole).c_str(), &there) == 0 &&
           here.st_dev == there.st_dev && here.st_ino == there.st_ino;
}

// The journal is opened before rebuildDataFile is called, which keeps the lock order of journal.h.
// The plan is a copy, so the two callbacks set here replace any the caller put in `locked` and
// `replaced`. Both capture locals by reference and must not outlive this call.
JournalledRebuild rebuildJournalled(RecordKind kind, const char* path, std::span<const unsigned char> added,
                                    RebuildPlan plan, const std::string& action,
                                    const std::function<void(JournalEntry&)>& complete) {
    JournalledRebuild result;
    if (!isFolderDataFile(kind, path)) {
        result.outcome = rebuildDataFile(path, kindStore(kind).recordSize, added, plan);
        return result;
    }
    result.journalled = true;
    Journal journal;
    if (!openJournal(journal, ".")) {
        // Nothing is changed when the journal cannot take the change.
        tellJournalUnwritable(journal.error);
        result.refused = true;
        return result;
    }
    std::size_t recordSize = kindStore(kind).recordSize;
    std::uint64_t before = 0;
    // The old count has to be taken here, because by the time `replaced` looks, the path shows the
    // new file. A file made just now counts as 0 records. The division drops a partial record at
    // the end: 250 bytes at 100 a record give 2.
    plan.locked = [&](bool created) {
        (void)noteOutside(journal, kind, created);
        std::optional<FileState> now = created ? std::nullopt : fileStateOf(path);
        before = now ? now->size / recordSize : 0;
    };
    plan.replaced = [&] {
        JournalEntry entry;
        entry.who = runningUserName();
        entry.program = "personnel-data";
        entry.action = action;
        entry.kind = kind;
        std::optional<FileState> now = fileStateOf(path);
        entry.records = now ? now->size / recordSize : 0;
        entry.beforeRecords = before;
        // Called after the common members are filled, so the caller can add to them or override
        // them before the line is written.
        if (complete) complete(entry);
        (void)appendEntry(journal, entry);
    };
    result.outcome = rebuildDataFile(path, recordSize, added, plan);
    closeJournal(journal);
    // The callbacks drop the results of noteOutside and appendEntry; their failure reaches the
    // caller only through this text.
    result.journalError = journal.error;
    return result;
}

// True means the data was written but the journal reported an error. A rebuild that wrote nothing
// gives false, even with an error set.
bool toldJournalUnwritable(const JournalledRebuild& rebuild) {
    if (!rebuild.outcome.written || rebuild.journalError.empty()) return false;
    tellJournalUnwritable(rebuild.journalError);
    return true;
}

int verifyJournalCommand() {
    Verdicts verdicts = verifyJournal(".");
    std::string out;
    for (const std::string& line : verdicts.lines) out += line + "\n";
    // The status picks one stream for all the lines; they are never split between the two.
    std::fputs(out.c_str(), verdicts.status == 0 ? stdout : stderr);
    return verdicts.status;
}

namespace {

// The fields that differ between before and after, `name: OLD -> NEW`.
std::string changes(std::optional<std::string_view> before, std::optional<std::string_view> after) {
    std::string out;
    for (const FieldChange& field : fieldChanges(before, after)) {
        if (!field.differs) continue;
        if (!out.empty()) out += ", ";
        // A side without the field shows as nothing, so a newly entered record gives `name:  ->
        // NEW`.
        out += std::string(field.name) + ": " + shownValue(field.before) + " -> " + shownValue(field.after);
    }
    return out;
}

} // namespace

// Lists the lines as they stand, without checking their hashes. Finding no match is still a
// success: the table then has only its heads, and the JSON form prints nothing.
int listJournal(const JournalFilter& filter) {
    JournalLines journal = readJournal(".");
    if (journal.missing) {
        writeMessage({.command = "journal", .what = "no journal.log"});
        return 1;
    }
    if (!journal.error.empty()) {
        writeMessage({.command = "journal", .what = "can't read journal.log", .reason = journal.error});
        return 1;
    }
    // Widths of the table's columns, from the rows shown.
    const char* heads[] = {"seq", "time", "who", "action", "kind", "record", "code", "changes"};
    std::vector<std::vector<std::string>> rows;
    std::string json;
    std::vector<JournalMember> members;
    for (const std::string& line : journal.lines) {
        // A line that does not parse is passed over silently, with no effect on the status.
        if (!parseJournalLine(line, members)) continue;
        std::string kind = shownValue(memberValue(members, "kind"));
        std::string who = shownValue(memberValue(members, "who"));
        std::string code = shownValue(memberValue(members, "code"));
        std::string time = shownValue(memberValue(members, "time"));
        // An empty filter lets everything through, and those given must all match. They compare
        // the shown text, so a code of "012" does not find 12.
        if (!filter.kind.empty() && kind != filter.kind) continue;
        if (!filter.who.empty() && who != filter.who) continue;
        if (!filter.code.empty() && code != filter.code) continue;
        // Only as many characters as the filter has are compared: with "2024-05", a time starting
        // "2024-05-03" is equal and stays, while "2024-04-30" is less and goes. A line without a
        // time is dropped.
        if (!filter.since.empty() && time.compare(0, filter.since.size(), filter.since) < 0) continue;
        if (filter.json) {
            json += line + "\n";
            continue;
        }
        // The cells must keep the number and order of `heads`, since `widths` has one entry for
        // each head and is indexed by cell.
        rows.push_back({shownValue(memberValue(members, "seq")), time, who,
                        shownValue(memberValue(members, "action")), kind,
                        shownValue(memberValue(members, "record")), code,
                        changes(memberValue(members, "before"), memberValue(members, "after"))});
    }
    if (filter.json) {
        std::fputs(json.c_str(), stdout);
        return 0;
    }
    // Columns are as wide as their cells' characters (the cells are UTF-8,
    // by the "?" rule), so that a name in Persian letters lines up too.
    auto characters = [](const std::string& cell) {
        // Bytes of the form 10xxxxxx continue a character and are not counted: the two bytes D8 B3
        // make one.
        return static_cast<std::size_t>(std::count_if(
            cell.begin(), cell.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
    };
    std::vector<std::size_t> widths;
    for (const char* head : heads) widths.push_back(std::string(head).size());
    for (const auto& row : rows)
        for (std::size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], characters(row[i]));
    std::string out;
    auto put = [&](const std::vector<std::string>& row) {
        std::string text;
        for (std::size_t i = 0; i < row.size(); ++i) {
            text += row[i];
            // The widths are the maximum over these same cells, so the unsigned subtraction cannot
            // wrap. A 3-character cell in a column of 6 gets 5 spaces; the last cell gets none.
            if (i + 1 < row.size()) text += std::string(widths[i] - characters(row[i]) + 2, ' ');
        }
        while (!text.empty() && text.back() == ' ') text.pop_back();
        out += text + "\n";
    };
    put(std::vector<std::string>(std::begin(heads), std::end(heads)));
    for (const auto& row : rows) put(row);
    std::fputs(out.c_str(), stdout);
    return 0;
}
