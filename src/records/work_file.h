// The work file "temp.dat": a delete (and an import) writes the records that
// stay into it and then puts it in the data file's place, so that at every
// moment the kind has its old data file or its new one, never none and
// never a mix.
//
// Calling sequence
//
//   delete   deleteRecords, which makes these calls: openTemp;
//            openForUpdate; lockForReplacing; readRecord until false, with
//            writeRecord to the work file for each record that stays; then
//            replaceWithTemp, which closes both files, or discardTemp and
//            closeFile on the data file
//   import   appendRecords, which does the same with the old file's bytes
//            and the new records
//
// replaceWithTemp and discardTemp finish a work file and report; closeFile
// on a work file closes it but leaves it under its name ("closed, still
// this run's"), from where discardTemp removes it. A WorkFile dropped
// without them is removed by its destructor, if its name still holds it
// and this process made it: a safety net, not a way to finish one.
//
// Sharing between instances
//
//   A work file is made without a name, locked, and only then linked under
//   its name, so no other instance can ever find it there unlocked; its lock
//   is held for its whole life. A "temp.dat" that another instance holds is
//   waited for, whatever its links; under a thread's lock deadline only
//   until then, and the work file then cannot be had (FileProblem::Busy),
//   with nothing of this run left. One that a killed delete left behind (a
//   regular file of the running user, with one link, that no delete holds)
//   is removed; anything else under the name is left as it is, and the work
//   file then cannot be had. Lock order: the work file, then the data file.
//   On a file system that cannot hold a file without a name, or without
//   /proc, the work file is created under its name, locked at once, and
//   checked to be still there.
//
// Threads
//
//   A folder has at most one live work file per process (a second one in
//   the same folder waits for the first one's lock). Work files in
//   different folders may be worked on in different threads at once; the
//   signal-time cleanup covers every live one.
//
// Errors
//
//   A work file that cannot be made is not usable (error() says why:
//   FileProblem::WorkFileInUse when something else stands under the name).
//   A refused write makes it unsound, and then it can only be discarded.
//   replaceWithTemp refuses, with the data file untouched and the work file
//   removed, when the work file is not open or not sound, the data file's
//   lock failed, the data file is a symbolic link or has other hard links,
//   or its owner's group or attributes cannot be given.
//
// States of a WorkFile (State)
//
//   Unopened  no work file: the open failed, or never opened.
//   Open      named, locked, taking records; -> Unsound by a refused write;
//             -> Finished by replaceWithTemp (as the data file) or
//             discardTemp; -> Closed by closeFile.
//   Unsound   named, locked; a write was refused: it can only be
//             discarded (replaceWithTemp refuses and removes it).
//   Closed    no descriptor, no lock; still this run's under its name:
//             discardTemp removes it, replaceWithTemp refuses it.
//   Finished  nothing of it is left to this run.
#pragma once

#include "records/data_file.h"

#include <functional>
#include <span>
#include <string>
#include <sys/types.h>

inline constexpr const char* workFileName = "temp.dat";

class WorkFile;

namespace records_detail {

// Records go to the kernel in blocks of this size.
inline constexpr std::size_t workBlockSize = 256 * 1024;

struct Work {
    enum class State : std::uint8_t { Unopened, Open, Unsound, Closed, Finished };
    State state = State::Unopened;
    Lock lock = Lock::None;
    int fd = -1;
    std::string path; // "temp.dat", or "FOLDER/temp.dat"
    dev_t device = 0; // the file this run made
    ino_t inode = 0;
    pid_t owner = 0; // the process that made it
    int slot = -1;   // its entry in the signal-time cleanup
    Block block;     // records not yet handed to the kernel
    std::size_t fill = 0;
    FileError error;
};

Work& parts(WorkFile& file) noexcept;
// Whether the work file's name still holds the file this run made.
bool atItsName(const Work& work) noexcept;
// Takes the work file out of the signal-time cleanup.
void withdraw(Work& work) noexcept;
// Closes the descriptor (and the lock with it) and withdraws the file.
void drop(Work& work) noexcept;
// Hands the buffered records to the kernel; false, with the error kept, when refused.
bool flush(Work& work) noexcept;

} // namespace records_detail

// The work file "temp.dat" of a delete, an import or a scrub: made without a
// name and linked once locked, in the states listed above.
class WorkFile {
  public:
    WorkFile() noexcept = default;
    WorkFile(WorkFile&& other) noexcept;
    WorkFile& operator=(WorkFile&& other) noexcept;
    WorkFile(const WorkFile&) = delete;
    WorkFile& operator=(const WorkFile&) = delete;
    ~WorkFile();

    bool usable() const noexcept { return w_.state == records_detail::Work::State::Open; }
    // It has taken every record handed to it.
    bool sound() const noexcept { return usable(); }
    bool isOpen() const noexcept { return w_.fd >= 0; }
    const FileError& error() const noexcept { return w_.error; }
    const std::string& path() const noexcept { return w_.path; }

  private:
    friend records_detail::Work& records_detail::parts(WorkFile& file) noexcept;
    records_detail::Work w_;
};

// Makes the work file "temp.dat" in the folder (the working directory
// unless an import names another), a new file of this run (mode 0600 while
// it is written), locked for its whole life from before it has its name.
[[nodiscard]] WorkFile openTemp(const char* folder = ".");
// The path of the work file that a rebuild of the data file at `dataPath`
// makes and clears: "temp.dat" in the data file's folder.
std::string workFilePathFor(const char* dataPath);
// Adds the record to the work file; its records go to the kernel in blocks.
// A refusal makes the work file unsound, which refuses its replacement.
bool writeRecord(WorkFile& work, RecordBytes buffer);
// Hands what is pending to the kernel, syncs and closes the work file; it
// stays under its name for discardTemp.
[[nodiscard]] bool closeFile(WorkFile& work);

// Puts the work file in the data file's place:
//   1. hands what is pending to the kernel;
//   2. gives the work file the data file's owner (where that can be given,
//      as root can) and group, its access control list and user
//      attributes, then its permission bits;
//   3. syncs the work file;
//   4. renames it over the data file, while both are open and locked;
//   5. syncs the folder;
//   6. closes the data file, then the work file, which releases the locks.
// Refused as the Errors above say; `why` then tells it.
[[nodiscard]] bool replaceWithTemp(RecordKind kind, RecordFile& data, WorkFile& work);
// `beforeUnlock`, when given, is called after step 5, with both locks still
// held: a journal records the file as it now stands under its name there.
[[nodiscard]] bool replaceWithTemp(const char* dataPath, RecordFile& data, WorkFile& work, FileError& why,
                                   const std::function<void()>& beforeUnlock = {});
// Removes the work file this run made (checked by device and inode, so that
// no other file under its name is touched) and closes it.
void discardTemp(WorkFile& work);

// For a signal that ends the program: removes every work file of this
// process still under its name. Safe in a signal handler.
void removeWorkFileOnSignal() noexcept;

// Adds records to the data file at `path` all at once, as a delete makes a
// file anew: a work file in the data file's folder takes the old file's
// bytes (a part-record padded with zero bytes) and then the records, and
// replaces the data file under the delete's locks. At every moment, and
// after a power loss, the file holds its old records or all the new ones; a
// signal removes the work file. The cost is one copy of the old file. A data
// file that does not exist is created with the mode data entry gives one; a
// symbolic link or a file with other hard links is refused before anything
// is made.
struct AppendOutcome {
    bool opened = false;  // the file could be opened (or created) as a regular file
    bool written = false; // every record is in the file and synced
    FileError error;      // why not
    off_t oldLength = 0;  // the data file's length when it was locked
};
[[nodiscard]] AppendOutcome appendRecords(const char* path, std::size_t recordSize,
                                          std::span<const unsigned char> records);

// The same rebuild with another plan for the old records: kept (appended
// to, as appendRecords does), dropped (the file becomes exactly the added
// records: a restore), or each whole record transformed on its way (a
// part-record at the end is then kept as it is). `create`: a missing data
// file is created; otherwise it cannot be opened (ENOENT). `locked`, when
// given, is called once the work file's and the data file's locks are both
// held, before anything is written (`created`: this run made the data file,
// empty, just now); `replaced` after the replacement, under both locks
// still. A journal notes a change nobody signed in the first, and the
// rebuild in the second.
struct RebuildPlan {
    enum class Old : std::uint8_t { Append, Drop, Transform };
    Old old = Old::Append;
    std::function<void(std::span<unsigned char> record)> transform;
    bool create = true;
    std::function<void(bool created)> locked;
    std::function<void()> replaced;
};
[[nodiscard]] AppendOutcome rebuildDataFile(const char* path, std::size_t recordSize,
                                            std::span<const unsigned char> added, const RebuildPlan& plan);

// A delete: the whole records of the kind's data file are read into
// `buffer` (a record's size) one by one, and for each `choose` says whether
// it stays (Keep), goes (Drop), or that the delete is called off (Stop: the
// scan ends there and nothing is replaced). The records that stay go to the
// work file, which takes the data file's place (replaceWithTemp) when the
// whole file was read and a record was dropped; with any other end the data
// file is left as it was and the work file removed. A part-record at the
// end of the file goes with a record that is dropped, and stays when none
// is. The calls, in order: openTemp, openForUpdate (only a user who may
// write the data file may replace it), lockForReplacing, the scan, then
// replaceWithTemp, or discardTemp and closeFile. Under a thread's lock
// deadline (posix.h), another delete's work file or the data file's lock
// held past it ends the delete before its scan (Refused with
// FileProblem::Busy), with nothing of this run left.
enum class Verdict : std::uint8_t { Keep, Drop, Stop };

struct DeleteOutcome {
    enum class End : std::uint8_t {
        Deleted,     // the dropped records went: the data file is the work file now
        NoneDropped, // the whole file was read and no record dropped, or there is no data file
        Stopped,     // `choose` said Stop
        CannotOpen,  // the data file exists but cannot be opened (`error`)
        ReadFailed,  // a read failed part-way (`error`): the records after it were never seen
        Refused,     // the work file, a lock or the replacement was refused (`error`)
    };
    End end = End::NoneDropped;
    std::size_t dropped = 0; // the whole records `choose` dropped; gone only when Deleted
    FileError error;
};

[[nodiscard]] DeleteOutcome
deleteRecords(RecordKind kind, RecordBytes buffer,
              const std::function<Verdict(std::span<const unsigned char>)>& choose);
// The same with a journal's steps: `locked` once the work file's and the
// data file's locks are both held, before the scan; `written` after the
// replacement, under both locks still.
[[nodiscard]] DeleteOutcome
deleteRecords(RecordKind kind, RecordBytes buffer,
              const std::function<Verdict(std::span<const unsigned char>)>& choose, const UnderLock& steps);
