// Data entry's appends: a data file opened to add records (a part-record at
// its end padded first), and each record appended under the lock, synced
// with the folder of a file this run created, or cut back whole.

#include "records/data_file.h"

#include <cassert>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using records_detail::DataFile;
using State = DataFile::State;

namespace {

// Locks the data file that an append goes to. Whatever went to an old file
// that another instance replaced was copied by the delete that replaced it,
// which held the lock while it read.
bool lockAppendTarget(DataFile& file) {
    return records_detail::lockFileAtPath(file, O_WRONLY | O_APPEND, true) == records_detail::Locked::Yes;
}

// Appends bytes whole or not at all: bytes of a refused append that went in
// are cut off again, so the file keeps whole records only. With O_APPEND the
// position after a write is the end of what it wrote.
FileError appendWhole(int fd, std::span<const unsigned char> bytes) {
    Transfer t = writeFully(fd, bytes);
    if (t.done > 0 && t.error.failed()) {
        off_t end = lseek(fd, 0, SEEK_CUR);
        if (end >= static_cast<off_t>(t.done)) (void)ftruncate(fd, end - static_cast<off_t>(t.done));
    }
    return t.error;
}

// Pads a part-record at the file's end with zero bytes, so that new records
// start on a record boundary and no byte of the file is lost. Under the lock.
FileError padPartRecord(DataFile& file) {
    struct stat st;
    if (fstat(file.fd, &st) != 0) return failure(FileCall::Stat);
    auto part = static_cast<std::size_t>(st.st_size % static_cast<off_t>(file.recordSize));
    if (part == 0) return {};
    const unsigned char zeros[largestRecord] = {};
    file.pendingSync = true;
    return appendWhole(file.fd, {zeros, file.recordSize - part});
}

// Appends whole records under the lock, all or nothing: padding, records and
// their sync (with the folder's, for a file this run created), and on any
// failure the file is cut back to its length before the call. A record on
// the disk before the next one is written can never be followed by one that
// reached the disk while it did not. `cutBack` tells whether a refusal left
// the file as it was.
FileError appendSynced(DataFile& file, std::span<const unsigned char> records, bool& cutBack) {
    cutBack = true;
    struct stat st;
    if (fstat(file.fd, &st) != 0) return failure(FileCall::Stat); // nothing written
    file.pendingSync = true;
    FileError error = padPartRecord(file);
    if (!error.failed()) error = appendWhole(file.fd, records);
    if (!error.failed()) error = syncData(file.fd);
    if (!error.failed() && file.folderPending) {
        error = syncFolder(records_detail::folderOf(file.path).c_str());
        if (!error.failed()) file.folderPending = false;
    }
    if (!error.failed()) return {};
    cutBack = ftruncate(file.fd, st.st_size) == 0 && !syncData(file.fd).failed();
    return error;
}

} // namespace

RecordFile openForAppend(RecordKind kind) {
    KindStore store = kindStore(kind);
    // O_APPEND: every record goes to the file's end as it is then, even when
    // another program appended to the file meanwhile.
    bool created = false;
    RecordFile file = records_detail::openedFile(openOrCreate(store.fileName, O_WRONLY | O_APPEND, created),
                                                 Access::Append, store.fileName, store.recordSize);
    DataFile& d = records_detail::parts(file);
    if (d.fd < 0) return file; // EACCES, EISDIR, EROFS, ENOSPC, not a regular file ...
    d.folderPending = created;
    // A part-record is padded now, under the lock, so that a file that
    // cannot take the padding cannot be opened.
    bool ready = lockAppendTarget(d);
    if (ready) {
        FileError error = padPartRecord(d);
        if (error.failed()) d.error = error;
        ready = !error.failed();
    }
    unlockFile(d.fd, d.lock);
    if (!ready) {
        if (d.pendingSync) (void)syncData(d.fd); // nothing of this run went in: the padding was cut off again
        records_detail::release(d);
        d.state = State::Unopened;
    }
    return file;
}

namespace {

bool writeRecordUnderLock(RecordFile& file, RecordBytes buffer, const UnderLock* steps) {
    DataFile& d = records_detail::parts(file);
    assert((d.fd < 0 || d.access == Access::Append) && "a record is written to a file opened for writing");
    if (d.state != State::Open || d.access != Access::Append) return false;
    bool cutBack = true;
    FileError error;
    if (lockAppendTarget(d)) {
        if (steps && steps->locked) steps->locked();
        error = appendSynced(d, buffer, cutBack);
        if (!error.failed() && steps && steps->written) steps->written();
    } else {
        error = d.error;
    }
    unlockFile(d.fd, d.lock);
    d.error = error; // a success clears the refusal before it
    // A refusal that left the file as it was costs this record only: the
    // next one is tried afresh, as space may be free again by then.
    if (error.failed() && !cutBack) records_detail::spend(d);
    return !error.failed();
}

} // namespace

bool writeRecord(RecordFile& file, RecordBytes buffer) { return writeRecordUnderLock(file, buffer, nullptr); }

bool writeRecord(RecordFile& file, RecordBytes buffer, const UnderLock& steps) {
    return writeRecordUnderLock(file, buffer, &steps);
}
