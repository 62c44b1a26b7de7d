// Data files on POSIX descriptors: the opens, the scan's reads in blocks,
// data entry's synced appends, change's checked rewrites in place, and the
// locks that several instances meet through.
//
// The rules that keep records safe:
//   - an appended record is on the disk (written and synced, with the folder
//     of a file this run created) before the call returns, and a rewritten
//     one handed to the kernel, so neither a killed program nor a power loss
//     takes a record reported as stored;
//   - a refused append never leaves a part-record behind;
//   - a rewrite goes only over the record it replaces, as it was read;
//   - only regular files are opened, never in a way that can block.
//
// Locks are flock locks: they belong to an open file description, so no
// other close in the process can drop them.

#include "records/data_file.h"

#include <cassert>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

PersenelRecord persenelBuffer{};
HoghughiRecord hoghughiBuffer{};
VampRecord vampBuffer{};

using records_detail::DataFile;
using State = DataFile::State;

namespace {

// Scans read in blocks of this size; it bounds the memory of every
// operation whatever the size of the file. A read block has room in front
// for the unread rest of the block before, so that a record always lies
// whole in the block while reads still go to an aligned address (the kernel
// copies into an aligned buffer markedly faster).
constexpr std::size_t blockSize = 256 * 1024;
constexpr std::size_t blockAlignment = 4096;
constexpr std::size_t readFront = blockAlignment;

// Refills the read-ahead block: the unread rest moves to just in front of
// the aligned read area, and the next bytes of the file follow it. False at
// the end of the file and on a read error, which is kept as the file's
// error so that a caller can tell a cut-short scan from a complete one.
// The calling thread's spare read block, kept from its last scan.
struct SpareBlock {
    unsigned char* block = nullptr;
    ~SpareBlock() { std::free(block); }
};
thread_local SpareBlock spare;

unsigned char* takeReadBlock() {
    unsigned char* block = spare.block;
    spare.block = nullptr;
    if (!block)
        block = static_cast<unsigned char*>(std::aligned_alloc(blockAlignment, readFront + blockSize));
    return block;
}

bool fillBlock(DataFile& file) {
    if (!file.block) {
        file.block.reset(takeReadBlock());
        if (!file.block) {
            file.error = {FileCall::Read, ENOMEM, FileProblem::None};
            return false;
        }
        file.blockStart = file.blockEnd = readFront;
    }
    std::size_t rest = file.blockEnd - file.blockStart;
    std::memmove(file.block.get() + readFront - rest, file.block.get() + file.blockStart, rest);
    file.blockStart = readFront - rest;
    file.blockEnd = readFront;
    for (;;) {
        ssize_t n = read(file.fd, file.block.get() + readFront, blockSize);
        if (n > 0) {
            file.blockEnd = readFront + static_cast<std::size_t>(n);
            return true;
        }
        if (n == 0) return false;
        if (errno == EINTR) continue;
        file.error = failure(FileCall::Read); // EIO, ...
        return false;
    }
}

} // namespace

// ---- the type --------------------------------------------------------------------

void BlockRelease::operator()(unsigned char* block) const noexcept { std::free(block); }

void ReadBlockRelease::operator()(unsigned char* block) const noexcept {
    if (spare.block) {
        std::free(block);
    } else {
        spare.block = block;
    }
}

RecordFile::RecordFile(RecordFile&& other) noexcept : d_(std::move(other.d_)) {
    other.d_.fd = -1;
    other.d_.state = State::Unopened;
}

RecordFile& RecordFile::operator=(RecordFile&& other) noexcept {
    if (this != &other) {
        records_detail::release(d_);
        d_ = std::move(other.d_);
        other.d_.fd = -1;
        other.d_.state = State::Unopened;
    }
    return *this;
}

// Closes the descriptor, and with it the lock; never syncs, never retries.
RecordFile::~RecordFile() { records_detail::release(d_); }

off_t RecordFile::length() const noexcept {
    struct stat st;
    if (d_.fd < 0 || fstat(d_.fd, &st) != 0) return -1;
    return st.st_size;
}

bool RecordFile::status(struct stat& st) const noexcept { return d_.fd >= 0 && fstat(d_.fd, &st) == 0; }

namespace records_detail {

DataFile& parts(RecordFile& file) noexcept { return file.d_; }

// Locks the file now at the path: when another instance replaced the file
// since it was opened, the descriptor moves to the file now there (opened
// with `flags`, created when `create` says so and it is missing) and is
// locked again. Each time round means another instance
// finished a replacement meanwhile.
Locked lockFileAtPath(DataFile& file, int flags, bool create) {
    for (;;) {
        FileError error;
        file.lock = lockExclusive(file.fd, error);
        if (error.failed()) {
            file.error = error;
            return Locked::Failed;
        }
        if (namesPath(file)) return Locked::Yes;
        unlockFile(file.fd, file.lock);
        bool created = false;
        Opened now =
            create ? openOrCreate(file.path.c_str(), flags, created) : openRegular(file.path.c_str(), flags);
        if (now.fd < 0) {
            file.error = now.error;
            return Locked::Gone;
        }
        close(file.fd);
        file.fd = now.fd;
        file.folderPending |= created;
        file.device = now.st.st_dev;
        file.inode = now.st.st_ino;
    }
}

// The file stops taking reads and writes, and keeps its descriptor until
// closeFile.
void spend(DataFile& file) noexcept {
    file.state = State::Spent;
    file.blockStart = file.blockEnd;
    file.lastReadSize = 0;
}

std::string folderOf(const std::string& path) {
    std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

RecordFile openedFile(Opened opened, Access access, const char* path, std::size_t recordSize) {
    RecordFile file;
    DataFile& d = parts(file);
    d.access = access;
    d.path = path;
    d.recordSize = recordSize;
    d.error = opened.error;
    if (opened.fd < 0) return file;
    d.fd = opened.fd;
    d.device = opened.st.st_dev;
    d.inode = opened.st.st_ino;
    d.state = State::Open;
    // A read-ahead block comes with the first read: a file opened only to
    // be told its length, or to read a page at its place, needs none.
    d.blockStart = d.blockEnd = readFront;
    return file;
}

bool namesPath(const DataFile& file) noexcept {
    struct stat now;
    return !statRegular(file.path.c_str(), now).failed() && sameFile(now, file.device, file.inode);
}

void release(DataFile& file) noexcept {
    if (file.fd >= 0) close(file.fd); // not retried: on Linux the descriptor is gone anyway
    file.fd = -1;
    file.lock = Lock::None;
    file.block.reset();
    file.blockStart = file.blockEnd = 0;
}

} // namespace records_detail

// ---- the operations ------------------------------------------------------------------

KindStore kindStore(RecordKind kind) {
    switch (kind) {
    case RecordKind::Persenel: return {"persenel.dat", sizeof(PersenelRecord), recordBytes(persenelBuffer)};
    case RecordKind::Hoghughi: return {"hoghughi.dat", sizeof(HoghughiRecord), recordBytes(hoghughiBuffer)};
    case RecordKind::Vamp: return {"vamp.dat", sizeof(VampRecord), recordBytes(vampBuffer)};
    }
    return {"persenel.dat", sizeof(PersenelRecord), recordBytes(persenelBuffer)};
}

RecordFile openForReading(const char* path) {
    // ENOENT, EACCES, ...: nothing is created.
    return records_detail::openedFile(openRegular(path, O_RDONLY), Access::Read, path, 0);
}

RecordFile openForReading(RecordKind kind) {
    KindStore store = kindStore(kind);
    return records_detail::openedFile(openRegular(store.fileName, O_RDONLY), Access::Read, store.fileName,
                                      store.recordSize);
}

RecordFile openForUpdate(RecordKind kind) {
    // No O_CREAT and no O_TRUNC: an absent file stays absent, a present one
    // keeps its length.
    KindStore store = kindStore(kind);
    return records_detail::openedFile(openRegular(store.fileName, O_RDWR), Access::Update, store.fileName,
                                      store.recordSize);
}

bool lockForReplacing(RecordFile& data) {
    DataFile& d = records_detail::parts(data);
    if (d.fd < 0) return true; // no data file: nothing will be replaced
    // When another delete replaced the file meanwhile, the scan reads the new one.
    switch (records_detail::lockFileAtPath(d, d.access == Access::Update ? O_RDWR : O_RDONLY, false)) {
    case records_detail::Locked::Yes: return true;
    case records_detail::Locked::Gone: // gone: a file without records, or one that cannot be opened
        records_detail::release(d);
        d.state = State::Unopened;
        return true;
    case records_detail::Locked::Failed: break;
    }
    return false;
}

bool seekRecord(RecordFile& file, std::size_t index) {
    DataFile& d = records_detail::parts(file);
    if (d.state != State::Open || d.access == Access::Append || d.recordSize == 0) return false;
    // An index whose record would end past the largest offset has no record:
    // the product would wrap round to some byte inside the file.
    constexpr auto offsetMax = static_cast<std::size_t>(std::numeric_limits<off_t>::max());
    // The scan ends there, so that no later read delivers another record in
    // its place.
    if (index > (offsetMax - d.recordSize) / d.recordSize) {
        d.error = {FileCall::Read, EINVAL};
        records_detail::spend(d);
        return false;
    }
    auto offset = static_cast<off_t>(index * d.recordSize);
    if (lseek(d.fd, offset, SEEK_SET) != offset) {
        d.error = failure(FileCall::Read);
        records_detail::spend(d);
        return false;
    }
    d.position = offset;
    d.blockStart = d.blockEnd = readFront;
    d.lastReadSize = 0;
    return true;
}

bool readRecordsAt(RecordFile& file, std::size_t index, std::span<unsigned char> out, std::size_t& got) {
    DataFile& d = records_detail::parts(file);
    got = 0;
    std::size_t size = d.recordSize;
    if (d.state != State::Open || d.access == Access::Append || size == 0) return false;
    constexpr auto offsetMax = static_cast<std::size_t>(std::numeric_limits<off_t>::max());
    std::size_t wanted = out.size() / size;
    // The records must end within the largest offset: (index + wanted) * size.
    if (index > offsetMax / size || wanted > offsetMax / size - index) {
        d.error = {FileCall::Read, EINVAL};
        return false;
    }
    Transfer t = preadFully(d.fd, out.first(wanted * size), static_cast<off_t>(index * size));
    if (t.error.failed()) {
        d.error = t.error;
        return false;
    }
    got = t.done / size;
    return true;
}

bool readRecordFromFile(RecordFile& file, RecordBytes buffer) {
    DataFile& d = records_detail::parts(file);
    if (d.state != State::Open || d.access == Access::Append) return false;
    std::size_t size = buffer.size();
    while (d.blockEnd - d.blockStart < size && fillBlock(d)) {
    }
    std::size_t available = d.blockEnd - d.blockStart;
    if (available < size) {
        // The file ended (or failed) inside or right at the end of a record:
        // its bytes go to the buffer's front, the rest of the buffer is untouched.
        std::memcpy(buffer.data(), d.block.get() + d.blockStart, available);
        records_detail::spend(d);
        return false;
    }
    std::memcpy(buffer.data(), d.block.get() + d.blockStart, size);
    d.blockStart += size;
    d.position += static_cast<off_t>(size);
    d.lastReadSize = size;
    return true;
}

bool readRecordWithCode(RecordFile& file, RecordBytes buffer, std::int32_t code) {
    DataFile& d = records_detail::parts(file);
    std::size_t size = buffer.size();
    if (size < sizeof code) return false;
    for (;;) {
        // Of the whole records in the block, the ones before the first with
        // the code are passed over where they lie; that one, or else the
        // last of them, is read into the buffer.
        std::size_t whole = (d.blockEnd - d.blockStart) / size;
        if (whole > 1) {
            const unsigned char* first = d.block.get() + d.blockStart;
            std::size_t passed = 0;
            while (passed + 1 < whole && recordCode({first + passed * size, size}) != code) ++passed;
            d.blockStart += passed * size;
            d.position += static_cast<off_t>(passed * size);
        }
        // A block with less than a whole record left is filled again here.
        if (!readRecord(file, buffer)) return false;
        if (recordCode(buffer) == code) return true;
    }
}

namespace {

// Whether the file still holds, whole, the record a scan read at `offset`:
// a file cut short or copied over since holds another record there or none,
// and a change of another instance may have rewritten it.
bool recordStillThere(const DataFile& file, const unsigned char* read, std::size_t size, off_t offset) {
    unsigned char now[largestRecord];
    assert(size <= sizeof now);
    if (size > sizeof now) return false;
    return preadFully(file.fd, {now, size}, offset).done == size && std::memcmp(now, read, size) == 0;
}

} // namespace

namespace {

bool rewriteUnderLock(RecordFile& file, RecordBytes buffer, const UnderLock* steps) {
    DataFile& d = records_detail::parts(file);
    assert((d.fd < 0 || d.access == Access::Update) && "a rewrite needs a file opened for updating");
    if (d.state != State::Open || d.access != Access::Update || d.lastReadSize != buffer.size()) return false;
    d.lastReadSize = 0;
    FileError error;
    d.lock = lockExclusive(d.fd, error);
    // Nothing is ever written to a file that another instance replaced: the
    // record now lives in the new file, and this one is gone. Nor over any
    // record but the one shown, as it was read: the record just read still
    // lies whole in the read block.
    off_t offset = d.position - static_cast<off_t>(buffer.size());
    const unsigned char* shown = d.block.get() + d.blockStart - buffer.size();
    // A record starts at a whole multiple of its size: anything else would
    // write over the end of one record and the start of the next.
    if (offset < 0 || offset % static_cast<off_t>(buffer.size()) != 0) error = {FileCall::Write, EINVAL};
    if (!error.failed() && !records_detail::namesPath(d))
        error = problem(FileCall::Write, FileProblem::Replaced);
    if (!error.failed() && !recordStillThere(d, shown, buffer.size(), offset))
        error = problem(FileCall::Write, FileProblem::RecordChanged);
    if (!error.failed() && steps && steps->locked) steps->locked();
    if (!error.failed()) {
        d.pendingSync = true;
        // pwrite goes to an absolute offset and leaves the read position alone,
        // so the next read continues with the record after this one.
        Transfer t = pwriteFully(d.fd, buffer, offset);
        error = t.error;
        // Refused part-way: the bytes that went in are put back as they were,
        // so the record holds its old bytes, not a mix.
        if (error.failed()) (void)pwriteFully(d.fd, {shown, t.done}, offset);
    }
    // A journalled rewrite is durable before its line is written.
    if (!error.failed() && steps) {
        error = syncData(d.fd);
        if (!error.failed()) d.pendingSync = false;
        if (!error.failed() && steps->written) steps->written();
    }
    unlockFile(d.fd, d.lock);
    if (error.failed()) {
        d.error = error;
        records_detail::spend(d); // and reads return false from now on
    }
    return !error.failed();
}

} // namespace

bool rewriteLastRead(RecordFile& file, RecordBytes buffer) { return rewriteUnderLock(file, buffer, nullptr); }

bool rewriteLastRead(RecordFile& file, RecordBytes buffer, const UnderLock& steps) {
    return rewriteUnderLock(file, buffer, &steps);
}

bool closeFile(RecordFile& file) {
    DataFile& d = records_detail::parts(file);
    if (d.fd < 0) {
        d.state = State::Closed;
        return true; // never opened: nothing to do
    }
    bool ok = !d.pendingSync || !syncData(d.fd).failed();
    if (close(d.fd) != 0 && errno != EINTR) ok = false;
    d.fd = -1;
    records_detail::release(d);
    d.state = State::Closed;
    return ok;
}
