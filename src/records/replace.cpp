// A data file replaced by its work file: the checks that a rename does no
// harm, the owner, attributes and mode given, the rename and the syncs; a
// delete, whose records that stay go through the work file; and import's
// rebuild of a data file through a work file, whose old bytes and new
// records then replace it the same way.

#include "records/work_file.h"

#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>

using records_detail::DataFile;
using records_detail::Work;
using State = Work::State;
using records_detail::atItsName;
using records_detail::drop;
using records_detail::flush;
using records_detail::withdraw;

namespace {

// Whether the data file is the one that was scanned, under the lock, and
// one that a rename can replace: a symbolic link would be broken, and
// another hard link would keep the old records.
FileError replaceable(const DataFile& data, const char* dataPath, struct stat& dataNow) {
    struct stat atName;
    if (fstat(data.fd, &dataNow) != 0) return failure(FileCall::Stat);
    if (lstat(dataPath, &atName) != 0) return failure(FileCall::Stat);
    if (S_ISLNK(atName.st_mode)) return problem(FileCall::Rename, FileProblem::SymbolicLink);
    if (!S_ISREG(atName.st_mode) || !sameFile(atName, dataNow.st_dev, dataNow.st_ino))
        return problem(FileCall::Rename, FileProblem::Replaced);
    // No link at all would be a file another instance replaced, which the
    // name check above has told already.
    if (dataNow.st_nlink > 1) return problem(FileCall::Rename, FileProblem::OtherLinks);
    return {};
}

} // namespace

bool replaceWithTemp(RecordKind kind, RecordFile& data, WorkFile& work) {
    FileError why;
    return replaceWithTemp(kindStore(kind).fileName, data, work, why);
}

bool replaceWithTemp(const char* dataPath, RecordFile& dataFile, WorkFile& workFile, FileError& why,
                     const std::function<void()>& beforeUnlock) {
    DataFile& data = records_detail::parts(dataFile);
    Work& work = records_detail::parts(workFile);
    struct stat dataNow, workNow;
    if (work.state == State::Open && !flush(work)) work.state = State::Unsound;
    if (work.state != State::Open) {
        why = work.state == State::Unsound && work.error.failed()
                  ? work.error
                  : problem(FileCall::Rename, FileProblem::NotOpen);
    } else if (dataFile.lockFailed()) {
        why = data.error;
    } else if (data.fd < 0) {
        why = problem(FileCall::Rename, FileProblem::NotOpen);
    } else {
        why = replaceable(data, dataPath, dataNow);
    }
    // Owner before the attributes and the mode: a change of owner clears the
    // set-id bits, and the mode set last agrees with the access control list.
    if (!why.failed() && fstat(work.fd, &workNow) != 0) why = failure(FileCall::Stat);
    if (!why.failed()) why = giveOwnership(work.fd, workNow, dataNow);
    if (!why.failed()) why = copyAttributes(data.fd, work.fd);
    if (!why.failed() && fchmod(work.fd, dataNow.st_mode & 07777) != 0) why = failure(FileCall::Mode);
    if (!why.failed()) why = syncAll(work.fd);
    if (!why.failed() && !atItsName(work)) why = problem(FileCall::Rename, FileProblem::Replaced);
    // rename replaces the data file atomically: at every moment the kind has
    // either its old data file or the new one, never none.
    if (!why.failed() && rename(work.path.c_str(), dataPath) != 0) why = failure(FileCall::Rename);
    if (why.failed()) {
        discardTemp(workFile);
        // A data file this run created for the purpose (an import into a
        // missing file) goes again while it is empty; under the lock,
        // nothing was added to it meanwhile.
        if (data.createdHere && data.fd >= 0 && fstat(data.fd, &dataNow) == 0 && dataNow.st_size == 0 &&
            records_detail::namesPath(data))
            (void)unlink(dataPath);
        (void)closeFile(dataFile); // only read: nothing to sync
        return false;
    }
    withdraw(work);
    work.state = State::Finished;
    // Make the rename itself durable. If this sync fails the rename has still
    // taken place and the new file is complete, so the replacement stands.
    (void)syncFolder(records_detail::folderOf(dataPath).c_str());
    if (beforeUnlock) beforeUnlock();
    // The locks go last: an instance waiting for either finds the new file.
    (void)closeFile(dataFile); // only read: nothing to sync
    drop(work);
    work.block.reset();
    return true;
}

DeleteOutcome deleteRecords(RecordKind kind, RecordBytes buffer,
                            const std::function<Verdict(std::span<const unsigned char>)>& choose) {
    return deleteRecords(kind, buffer, choose, UnderLock{});
}

DeleteOutcome deleteRecords(RecordKind kind, RecordBytes buffer,
                            const std::function<Verdict(std::span<const unsigned char>)>& choose,
                            const UnderLock& steps) {
    DeleteOutcome outcome;
    WorkFile work = openTemp();
    // Another delete's work file, held past the deadline: nothing of this
    // run was made.
    if (!work.usable() && work.error().problem == FileProblem::Busy) {
        outcome.end = DeleteOutcome::End::Refused;
        outcome.error = work.error();
        return outcome;
    }
    // Opened to write as well as to read: the file it is replaced by takes
    // its place, which only a user who may write it may do.
    RecordFile data = openForUpdate(kind);
    // Any other failed lock refuses the replacement below, once a record is
    // dropped; one held past the deadline ends the delete before its scan.
    bool locked = lockForReplacing(data);
    if (!locked && data.error().problem == FileProblem::Busy) {
        outcome.end = DeleteOutcome::End::Refused;
        outcome.error = data.error();
        discardTemp(work);
        (void)closeFile(data);
        return outcome;
    }
    if (locked && work.usable() && steps.locked) steps.locked();
    // A data file that exists but cannot be opened must not read as one in
    // which no record was to go; a missing one is a file without records.
    bool unopened = data.openFailed() && !data.absent();
    FileError openError = data.error();
    bool stopped = false;
    while (!stopped && readRecord(data, buffer)) {
        switch (choose(buffer)) {
        case Verdict::Keep: (void)writeRecord(work, buffer); break; // a refusal leaves the work file unsound
        case Verdict::Drop: ++outcome.dropped; break;
        case Verdict::Stop: stopped = true; break;
        }
    }
    // A scan cut short by a read error saw only part of the file: replacing
    // the data file with it would lose the records not read.
    bool readFailed = data.readFailed();
    if (outcome.dropped > 0 && !stopped && !readFailed) {
        // On a refusal the work file is gone too, and the data file closed.
        bool replaced = replaceWithTemp(kindStore(kind).fileName, data, work, outcome.error, steps.written);
        outcome.end = replaced ? DeleteOutcome::End::Deleted : DeleteOutcome::End::Refused;
        return outcome;
    }
    FileError readError = data.error();
    discardTemp(work);
    (void)closeFile(data); // only read: nothing to sync
    if (stopped) {
        outcome.end = DeleteOutcome::End::Stopped;
    } else if (unopened) {
        outcome.end = DeleteOutcome::End::CannotOpen;
        outcome.error = openError;
    } else if (readFailed) {
        outcome.end = DeleteOutcome::End::ReadFailed;
        outcome.error = readError;
    }
    return outcome;
}

namespace {

// Copies the data file's bytes, from its first, into the work file as the
// plan says: as they are, a part-record at the end padded with zero bytes as
// data entry pads it; or each whole record given to the plan's transform
// first, a part-record kept as it is.
FileError copyInto(Work& work, const DataFile& data, const RebuildPlan& plan) {
    std::size_t size = data.recordSize;
    bool transform = plan.old == RebuildPlan::Old::Transform;
    unsigned char* block = work.block.get();
    std::size_t space = records_detail::workBlockSize / size * size;
    std::size_t carry = 0; // the start of a record the last read cut
    off_t at = 0;
    for (;;) {
        std::size_t wanted = space - carry;
        Transfer got = preadFully(data.fd, {block + carry, wanted}, at);
        if (got.error.failed()) return got.error;
        at += static_cast<off_t>(got.done);
        std::size_t have = carry + got.done;
        std::size_t whole = transform ? have / size * size : have;
        for (std::size_t i = 0; transform && i < whole; i += size) plan.transform({block + i, size});
        Transfer put = writeFully(work.fd, {block, whole});
        if (put.error.failed()) return put.error;
        carry = have - whole;
        std::memmove(block, block + whole, carry);
        if (got.done < wanted) break; // the end of the file
    }
    if (carry > 0) return writeFully(work.fd, {block, carry}).error; // a part-record, kept
    auto part = static_cast<std::size_t>(at % static_cast<off_t>(size));
    if (part == 0 || transform) return {};
    const unsigned char zeros[largestRecord] = {};
    return writeFully(work.fd, {zeros, size - part}).error;
}

} // namespace

AppendOutcome appendRecords(const char* path, std::size_t recordSize,
                            std::span<const unsigned char> records) {
    return rebuildDataFile(path, recordSize, records, RebuildPlan{});
}

AppendOutcome rebuildDataFile(const char* path, std::size_t recordSize, std::span<const unsigned char> added,
                              const RebuildPlan& plan) {
    AppendOutcome outcome;
    // A name that a rename cannot replace is refused before anything is made.
    // A file with no link at all is one that another instance's rename
    // replaced as this look found it: the lock below is taken on the file
    // now under the name, and the check is made again there.
    struct stat named;
    if (lstat(path, &named) == 0) {
        outcome.opened = true;
        if (S_ISLNK(named.st_mode)) outcome.error = problem(FileCall::Rename, FileProblem::SymbolicLink);
        if (S_ISREG(named.st_mode) && named.st_nlink > 1)
            outcome.error = problem(FileCall::Rename, FileProblem::OtherLinks);
        if (outcome.error.failed()) return outcome;
    }
    bool created = false;
    Opened opened = plan.create ? openOrCreate(path, O_RDWR, created) : openRegular(path, O_RDWR);
    RecordFile dataFile = records_detail::openedFile(opened, Access::Update, path, recordSize);
    DataFile& data = records_detail::parts(dataFile);
    outcome.opened = data.fd >= 0;
    if (!outcome.opened) {
        outcome.error = data.error;
        return outcome;
    }
    data.createdHere = created;
    WorkFile workFile = openTemp(records_detail::folderOf(path).c_str());
    Work& work = records_detail::parts(workFile);
    bool locked = lockForReplacing(dataFile) && data.fd >= 0;
    FileError error = work.state != State::Open ? work.error : !locked ? data.error : FileError{};
    outcome.oldLength = error.failed() ? 0 : dataFile.length();
    // The old length is the caller's to report: a file whose length cannot
    // be told is not rebuilt.
    if (!error.failed() && outcome.oldLength < 0) {
        error = failure(FileCall::Stat);
        outcome.oldLength = 0;
    }
    if (!error.failed() && plan.locked) plan.locked(created);
    // The work file holds the old bytes (unless they are dropped) and then
    // the new records, written straight from the caller's memory.
    if (!error.failed() && plan.old != RebuildPlan::Old::Drop) error = copyInto(work, data, plan);
    if (!error.failed()) error = writeFully(work.fd, added).error;
    if (error.failed()) {
        if (work.state == State::Open) {
            work.state = State::Unsound;
            work.error = error;
        }
        FileError ignored;
        (void)replaceWithTemp(path, dataFile, workFile, ignored); // refused: removes what this run made
        outcome.error = error;
        return outcome;
    }
    outcome.written = replaceWithTemp(path, dataFile, workFile, outcome.error, plan.replaced);
    return outcome;
}
