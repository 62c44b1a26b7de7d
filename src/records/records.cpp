// Data files and the work file on POSIX file descriptors.
//
// Every failure of a file call is handled where it happens and turned into a
// state of the RecordFile or a result; nothing here prints or exits. The
// rules that keep records safe:
//   - an appended or rewritten record is handed to the kernel before the call
//     returns, so a killed program loses nothing it reported as stored;
//   - a refused append never leaves a part-record behind;
//   - the work file replaces a data file only after it was written, flushed
//     and synced without any failure, and then in a single rename.

#include "records/records.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

PersenelRecord persenelBuffer{};
HoghughiRecord hoghughiBuffer{};
VampRecord vampBuffer{};

namespace {

// Scans read and the work file writes in blocks of this size; it bounds the
// memory of every operation whatever the size of the file. A read block has
// room in front for the unread rest of the block before, so that a record
// always lies whole in the block while reads still go to an aligned address.
constexpr std::size_t blockSize = 256 * 1024;
constexpr std::size_t blockAlignment = 4096;
constexpr std::size_t readFront = blockAlignment;

// Whether the current work file has taken every record handed to it. Set by a
// successful openTemp, cleared by any failure on the work file and once the
// work file is replaced or discarded.
bool workFileSound = false;

// Writes all bytes, or as many as the file system takes: returns how many
// were written (size when all were). A refusal (ENOSPC, EFBIG, EIO, ...) may
// come after part of the bytes went in.
std::size_t writeSome(int fd, const unsigned char* data, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        ssize_t n = write(fd, data + done, size - done);
        if (n < 0) {
            if (errno == EINTR) continue; // interrupted before anything was written
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    return done;
}

bool writeAll(int fd, const unsigned char* data, std::size_t size) {
    return writeSome(fd, data, size) == size;
}

// The same at an absolute offset, leaving the file position alone.
std::size_t pwriteSome(int fd, const unsigned char* data, std::size_t size, off_t offset) {
    std::size_t done = 0;
    while (done < size) {
        ssize_t n = pwrite(fd, data + done, size - done, offset + static_cast<off_t>(done));
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    return done;
}

// Appends bytes whole or not at all: bytes of a refused append that went in
// are cut off again, so the file keeps whole records only. With O_APPEND the
// position after a write is the end of what it wrote.
bool appendWhole(int fd, const unsigned char* data, std::size_t size) {
    std::size_t done = writeSome(fd, data, size);
    if (done == size) return true;
    if (done > 0) {
        off_t end = lseek(fd, 0, SEEK_CUR);
        // On a device (such as /dev/full) there is nothing to cut: this fails harmlessly.
        if (end >= static_cast<off_t>(done)) (void)ftruncate(fd, end - static_cast<off_t>(done));
    }
    return false;
}

int openRetrying(const char* path, int flags, mode_t mode = 0) {
    int fd;
    do {
        fd = open(path, flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

RecordFile opened(int fd, Access access) {
    RecordFile file;
    file.fd = fd;
    file.access = access;
    file.usable = fd >= 0;
    file.readable = access == Access::Read || access == Access::Update;
    if (fd >= 0 && access != Access::Append) {
        // Page-aligned: the kernel copies into an aligned buffer markedly
        // faster than into one at malloc's usual offset.
        file.block.reset(
            static_cast<unsigned char*>(std::aligned_alloc(blockAlignment, readFront + blockSize)));
        if (!file.block) {
            close(fd);
            file.fd = -1;
            file.usable = false;
        }
        if (file.readable) file.blockStart = file.blockEnd = readFront;
    }
    return file;
}

// Refills the read-ahead block: the unread rest moves to just in front of
// the aligned read area, and the next bytes of the file follow it. False at
// the end of the file and on a read error; an error is remembered so that a
// caller can tell a cut-short scan from a complete one.
bool fillBlock(RecordFile& file) {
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
        file.readFailed = true; // EIO, EISDIR, ...
        return false;
    }
}

// Hands the buffered work-file records to the kernel.
bool flushBlock(RecordFile& file) {
    if (file.workFill == 0) return true;
    bool ok = writeAll(file.fd, file.block.get(), file.workFill);
    file.workFill = 0;
    return ok;
}

// Puts a file's bytes on the disk. fdatasync skips the times of the file but
// syncs its length with its bytes, which is all that reading it back needs.
bool syncData(int fd) {
    while (fdatasync(fd) != 0) {
        if (errno != EINTR) return false; // EIO, ENOSPC, EDQUOT: the bytes may not be on disk
    }
    return true;
}

// Puts a directory's entries on the disk, a rename among them.
bool syncDirectory(int fd) {
    while (fsync(fd) != 0) {
        if (errno != EINTR) return false;
    }
    return true;
}

} // namespace

void BlockRelease::operator()(unsigned char* block) const { std::free(block); }

KindStore kindStore(RecordKind kind) {
    switch (kind) {
    case RecordKind::Persenel: return {"persenel.dat", sizeof(PersenelRecord), recordBytes(persenelBuffer)};
    case RecordKind::Hoghughi: return {"hoghughi.dat", sizeof(HoghughiRecord), recordBytes(hoghughiBuffer)};
    case RecordKind::Vamp: return {"vamp.dat", sizeof(VampRecord), recordBytes(vampBuffer)};
    }
    return {"persenel.dat", sizeof(PersenelRecord), recordBytes(persenelBuffer)};
}

RecordFile openForAppend(RecordKind kind) {
    KindStore store = kindStore(kind);
    // O_APPEND: every record goes to the file's end as it is then, even when
    // another program appended to the file meanwhile.
    int fd = openRetrying(store.fileName, O_WRONLY | O_CREAT | O_APPEND, 0666);
    RecordFile file = opened(fd, Access::Append);
    if (fd < 0) return file; // EACCES, EISDIR, EROFS, ENOSPC ...: neither opened nor created
    struct stat st;
    if (fstat(fd, &st) != 0) {
        closeFile(file);
        file.usable = false;
        return file;
    }
    if (S_ISREG(st.st_mode)) {
        // A part-record at the end is padded with zero bytes, so that new
        // records start on a record boundary and no byte of the file is lost.
        auto part = static_cast<std::size_t>(st.st_size % static_cast<off_t>(store.recordSize));
        if (part != 0) {
            unsigned char zeros[sizeof(PersenelRecord)] = {};
            file.written = true;
            if (!appendWhole(fd, zeros, store.recordSize - part)) {
                closeFile(file);
                file.usable = false;
                return file;
            }
        }
    }
    return file;
}

RecordFile openForReading(RecordKind kind) {
    int fd = openRetrying(kindStore(kind).fileName, O_RDONLY);
    RecordFile file = opened(fd, Access::Read);
    if (fd < 0) return file; // ENOENT, EACCES, ...: nothing is created
    struct stat st;
    // A directory opens for reading but holds no records: treat as unreadable.
    if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        closeFile(file);
        file.usable = false;
    }
    return file;
}

RecordFile openForUpdate(RecordKind kind) {
    // No O_CREAT and no O_TRUNC: an absent file stays absent, a present one
    // keeps its length. A directory fails here with EISDIR.
    return opened(openRetrying(kindStore(kind).fileName, O_RDWR), Access::Update);
}

RecordFile openTemp() {
    // O_NOFOLLOW: a "temp.dat" that is a symbolic link is refused rather than
    // followed, so that emptying the work file can never empty another file.
    int fd = openRetrying(workFileName, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0666);
    RecordFile file = opened(fd, Access::Work);
    workFileSound = file.usable; // not when its block could not be had either
    return file;
}

bool readRecordFromFile(RecordFile& file, RecordBytes buffer) {
    if (!file.usable || !file.readable) return false;
    std::size_t size = buffer.size();
    while (file.blockEnd - file.blockStart < size && fillBlock(file)) {
    }
    std::size_t available = file.blockEnd - file.blockStart;
    if (available < size) {
        // The file ended (or failed) inside or right at the end of a record:
        // its bytes go to the buffer's front, the rest of the buffer is untouched.
        std::memcpy(buffer.data(), file.block.get() + file.blockStart, available);
        file.blockStart = file.blockEnd;
        file.usable = false;
        file.lastReadSize = 0;
        return false;
    }
    std::memcpy(buffer.data(), file.block.get() + file.blockStart, size);
    file.blockStart += size;
    file.position += static_cast<off_t>(size);
    file.lastReadSize = size;
    return true;
}

bool writeRecord(RecordFile& file, RecordBytes buffer) {
    if (!file.usable) {
        if (file.access == Access::Work) workFileSound = false;
        return false;
    }
    if (file.access == Access::Work) {
        if (file.workFill + buffer.size() > blockSize && !flushBlock(file)) {
            file.usable = false;
            workFileSound = false;
            return false;
        }
        std::memcpy(file.block.get() + file.workFill, buffer.data(), buffer.size());
        file.workFill += buffer.size();
        file.written = true;
        return true;
    }
    if (file.access != Access::Append) return false;
    file.written = true;
    if (!appendWhole(file.fd, buffer.data(), buffer.size())) {
        file.usable = false;
        return false;
    }
    return true;
}

bool rewriteLastRead(RecordFile& file, RecordBytes buffer) {
    if (!file.usable || file.access != Access::Update || file.lastReadSize != buffer.size()) return false;
    file.lastReadSize = 0;
    file.written = true;
    // pwrite goes to an absolute offset and leaves the read position alone,
    // so the next read continues with the record after this one.
    off_t offset = file.position - static_cast<off_t>(buffer.size());
    std::size_t done = pwriteSome(file.fd, buffer.data(), buffer.size(), offset);
    if (done == buffer.size()) return true;
    // Refused part-way: the bytes that went in are put back as they were, so
    // the record holds its old bytes, not a mix. The record just read still
    // lies whole in the read block.
    (void)pwriteSome(file.fd, file.block.get() + file.blockStart - buffer.size(), done, offset);
    file.usable = false;
    file.blockStart = file.blockEnd; // and reads return false from now on
    return false;
}

bool closeFile(RecordFile& file) {
    if (file.fd < 0) return true; // never opened: nothing to do
    bool ok = true;
    if (file.access == Access::Work) {
        ok = flushBlock(file) && syncData(file.fd);
    } else if (file.written) {
        ok = syncData(file.fd);
    }
    // close is not retried on EINTR: on Linux the descriptor is gone anyway.
    if (close(file.fd) != 0 && errno != EINTR) ok = false;
    if (file.access == Access::Work && !ok) workFileSound = false;
    file.fd = -1;
    file.usable = false;
    file.block.reset();
    file.blockStart = file.blockEnd = file.workFill = 0;
    return ok;
}

bool replaceWithTemp(RecordKind kind) {
    const char* dataFile = kindStore(kind).fileName;
    if (!workFileSound) {
        discardTemp();
        return false;
    }
    // The new data file keeps the permission bits of the old one.
    struct stat st;
    if (stat(dataFile, &st) == 0 && chmod(workFileName, st.st_mode & 07777) != 0) {
        discardTemp();
        return false;
    }
    // rename replaces the data file atomically: at every moment the kind has
    // either its old data file or the new one, never none.
    if (rename(workFileName, dataFile) != 0) {
        discardTemp();
        return false;
    }
    workFileSound = false;
    // Make the rename itself durable. If this sync fails the rename has still
    // taken place and the new file is complete, so the replacement stands.
    int dir = openRetrying(".", O_RDONLY | O_DIRECTORY);
    if (dir >= 0) {
        (void)syncDirectory(dir);
        close(dir);
    }
    return true;
}

void discardTemp() {
    workFileSound = false;
    // unlink never removes a directory of that name: it is left as it is.
    (void)unlink(workFileName);
}
