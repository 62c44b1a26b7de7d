// The people page: report's table of codes (data/codes.h), a page of its
// rows at a time, with the totals of the whole folder under each page.
//
// The table is read once and kept until one of the three data files
// changes. Every page read opens the files as report does, so that a file
// that cannot be read gives its error page at once, and compares what fstat
// tells of each with what it told when the kept table was read: device,
// inode, size, and the modification and change times in nanoseconds. The
// change time also catches a rewrite of the same size whose modification
// time was set back (cp -p, touch -r); a file that is missing and one that
// is there differ too.
//
// A file system keeps its times in steps, so a write just after a read
// could leave a file's times as they were: a table read from a file whose
// last change was less than a step before the read is not taken by a later
// request for its key alone. On a file system that keeps whole seconds
// (its times show no nanoseconds; FAT keeps two) the step is taken as 2 s,
// on one with finer times as 50 ms (Linux moves them a clock tick at a
// time, 10 ms at most).
//
// Threads: the kept table is never changed once read, and is shared by
// the pages that show it (a shared_ptr); a mutex guards the pointer and
// whether a read is under way. One read at a time: a request that finds
// the kept table stale while another one reads waits for that read, and
// takes its table when it matches the files the request saw, or when its
// files were opened after the request's own; otherwise it opens the files
// again and looks once more, so that a read right after a change is
// followed by one read whose table the others take, not one each. The
// stale table is let go when a read begins, so that the server holds at
// most the table being read and the one that pages still being written
// hold.

#include "web/people.h"

#include "web/html.h"

#include "data/codes.h"

#include <array>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <sys/stat.h>

namespace {

using Clock = std::chrono::steady_clock;

// How long after a file's last change its times may still be those of the
// change, on file systems that keep whole seconds and finer ones.
constexpr std::int64_t wholeSecondsStep = std::chrono::nanoseconds(std::chrono::seconds(2)).count();
constexpr std::int64_t finerStep = std::chrono::nanoseconds(std::chrono::milliseconds(50)).count();

// What fstat tells of a data file that bears on its records.
struct FileKey {
    bool present = false; // a file is there, and was opened
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    std::int64_t modified = 0; // nanoseconds since the epoch
    std::int64_t changed = 0;
    bool operator==(const FileKey&) const = default;
};
using FolderKey = std::array<FileKey, recordKindCount>;

std::int64_t nanoseconds(const timespec& t) { return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; }

// The three files as one request opened them.
struct OpenedFiles {
    Clock::time_point at; // taken before the first open
    CodeFiles files;
    FolderKey key;
    bool settled = true; // every file's last change lies a step before the opens
};

// The table and what the files were when it was read.
struct People {
    CodeTable codes;
    FolderKey key;
    bool settled = false;
    Clock::time_point openedAt;
};

struct Kept {
    std::mutex mutex;
    std::condition_variable readEnded;
    std::shared_ptr<const People> people;
    bool reading = false;
};

Kept& kept() {
    // Never destroyed: a worker may still be reading when the server ends.
    static Kept* kept = new Kept;
    return *kept;
}

// Opens the files and tells what they are; false with the error of the
// first that cannot be opened, after report's message for each.
bool openFolder(OpenedFiles& opened, FileError& error) {
    opened.at = Clock::now();
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    opened.files = openCodeFiles();
    CodeReads failed;
    bool good = true;
    for (std::size_t i = 0; i < opened.files.size(); ++i) {
        const RecordFile& file = opened.files[i];
        if (file.openFailed()) {
            if (good) error = file.error();
            failed[i].error = file.error();
            good = false;
        }
        if (!file.usable()) continue; // no file there: no records
        FileKey& key = opened.key[i];
        key.present = true;
        struct stat st;
        if (!file.status(st)) {
            opened.settled = false; // a file that cannot be told is read each time
            continue;
        }
        key.device = st.st_dev;
        key.inode = st.st_ino;
        key.size = st.st_size;
        key.modified = nanoseconds(st.st_mtim);
        key.changed = nanoseconds(st.st_ctim);
        bool wholeSeconds = st.st_mtim.tv_nsec == 0 && st.st_ctim.tv_nsec == 0;
        if (key.changed + (wholeSeconds ? wholeSecondsStep : finerStep) > nanoseconds(now))
            opened.settled = false;
    }
    if (!good) warnCodeReads("report", failed);
    return good;
}

// The table for the files opened: the kept one when it is theirs, or one
// that a read under way gives when it is. After a wait for a read whose
// table is not theirs, none, with `again` set: the files are to be opened
// again. Otherwise the table read from them now, and kept; null, with the
// error of the first file that could not be read, when one could not.
std::shared_ptr<const People> peopleOf(OpenedFiles& opened, FileError& error, bool& again) {
    Kept& k = kept();
    std::unique_lock lock(k.mutex);
    for (bool waited = false;; waited = true) {
        const std::shared_ptr<const People>& people = k.people;
        if (people && ((people->settled && people->key == opened.key) || people->openedAt >= opened.at))
            return people;
        if (!k.reading) {
            if (!waited) break;
            again = true;
            return nullptr;
        }
        k.readEnded.wait(lock);
    }
    k.reading = true;
    std::shared_ptr<const People> stale = std::move(k.people);
    lock.unlock();
    stale.reset(); // freed, when no page holds it, outside the lock
    // Whatever ends the read, the next request may read.
    struct ReadEnds {
        Kept& k;
        ~ReadEnds() {
            {
                std::lock_guard ended(k.mutex);
                k.reading = false;
            }
            k.readEnded.notify_all();
        }
    } ends{k};
    auto people = std::make_shared<People>();
    people->key = opened.key;
    people->settled = opened.settled;
    people->openedAt = opened.at;
    CodeReads reads;
    bool readable = readCodeTable(opened.files, people->codes, reads);
    warnCodeReads("report", reads);
    if (!readable) {
        for (const CodeFileRead& read : reads)
            if (read.error.failed()) {
                error = read.error;
                break;
            }
        return nullptr;
    }
    std::lock_guard keep(k.mutex);
    k.people = people;
    return people;
}

void textCell(Html& row, std::string_view text) { row += "<td dir=\"auto\">" + shownHtml(text) + "</td>"; }

// A row's notes, as report gives them (data/codes.h's appendNotes) in
// English: no personnel record, or more than one, and more than one salary
// record.
std::string notesOf(const CodeRow& row, Language lang) {
    std::string notes;
    if (row.personnel == 0) notes += words(Text::NoPersonnelRecord, lang);
    if (row.personnel > 1)
        notes += wordsWith(
            Text::PersonnelRecords, lang,
            {numberText(static_cast<std::int64_t>(row.personnel), scriptOf(lang), Grouping::Plain)});
    if (row.salaries > 1) {
        if (row.personnel != 1) notes += words(Text::NotesSeparator, lang);
        notes +=
            wordsWith(Text::SalaryRecords, lang,
                      {numberText(static_cast<std::int64_t>(row.salaries), scriptOf(lang), Grouping::Plain)});
    }
    return notes;
}

} // namespace

PageResponse peoplePage(const PageRequest& request) {
    Language lang = request.lang;
    std::string title(words(Text::People, lang));
    std::size_t shownPage = 1;
    if (std::string pageText = formValue(request.query, "page").value_or(""); !pageText.empty()) {
        std::optional<std::size_t> n = numberIn(pageText);
        if (!n) return plainPage(lang, 404, title, Text::NoSuchPage);
        shownPage = *n;
    }
    std::shared_ptr<const People> people;
    FileError error;
    for (bool again = true; again;) {
        OpenedFiles opened;
        if (!openFolder(opened, error)) return failurePage(lang, title, error, FileCall::Read);
        again = false;
        people = peopleOf(opened, error, again);
        for (RecordFile& file : opened.files) (void)closeFile(file); // only read: nothing to sync
    }
    if (!people) return failurePage(lang, title, error, FileCall::Read);
    const CodeTable& codes = people->codes;
    std::size_t pages = lastPage(codeCount(codes));
    if (shownPage > pages) return plainPage(lang, 404, title, Text::NoSuchPage);

    Html body = pagingNav(lang, "/people", shownPage, pages, "");
    body += "<div class=\"scroll\"><table>\n<thead><tr>";
    for (Text head : {Text::FieldCode, Text::FieldName, Text::FieldFamily, Text::FieldSemat, Text::HeadPay,
                      Text::HeadLoans, Text::HeadNotes})
        body += "<th scope=\"col\">" + textHtml(head, lang) + "</th>";
    body += "</tr></thead>\n<tbody>\n";
    std::size_t from = (shownPage - 1) * recordsPerPage;
    for (std::size_t i = from; i < codeCount(codes) && i < from + recordsPerPage; ++i) {
        const CodeRow& row = codeRow(codes, i);
        body += "<tr>";
        addCodeCell(body, row.code, scriptOf(lang));
        for (std::size_t column = 1; column <= 3; ++column) textCell(body, personnelText(codes, row, column));
        addNumberCell(body, signedSum(row.pay), scriptOf(lang), Grouping::Grouped);
        addNumberCell(body, signedSum(row.loans), scriptOf(lang), Grouping::Grouped);
        textCell(body, notesOf(row, lang));
        body += "</tr>\n";
    }
    body += "<tr><td class=\"number\">" + textHtml(Text::Total, lang) + "</td>";
    for (int text = 0; text < 3; ++text) textCell(body, "");
    addNumberCell(body, signedSum(codes.pay), scriptOf(lang), Grouping::Grouped);
    addNumberCell(body, signedSum(codes.loans), scriptOf(lang), Grouping::Grouped);
    textCell(body, "");
    body += "</tr>\n</tbody>\n</table></div>\n";
    return {200, page(lang, title, "", body), "text/html; charset=utf-8", {}, {}};
}
