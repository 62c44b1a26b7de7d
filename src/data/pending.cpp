// TEMPORARY stand-ins, see pending.h. Removed once the record store and the
// console layer provide the real operations.

#include "data/pending.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The read block as records.cpp lays it out: an aligned front area for the
// unread rest of the block before, then the read area.
constexpr std::size_t blockAlignment = 4096;
constexpr std::size_t readFront = blockAlignment;
constexpr std::size_t blockSize = 256 * 1024;

bool writeAll(int fd, const unsigned char* data, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        ssize_t n = write(fd, data + done, size - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace

RecordFile openForReading(const char* path) {
    RecordFile file;
    file.access = Access::Read;
    file.readable = true;
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return file;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return file;
    }
    file.block.reset(static_cast<unsigned char*>(std::aligned_alloc(blockAlignment, readFront + blockSize)));
    if (!file.block) {
        close(fd);
        return file;
    }
    file.fd = fd;
    file.usable = true;
    file.blockStart = file.blockEnd = readFront;
    return file;
}

AppendOutcome appendRecords(const char* path, std::size_t recordSize,
                            std::span<const unsigned char> records) {
    int fd = -1;
    // Locked, and still the file that the path names: another instance may
    // have replaced it while this one waited for the lock.
    for (;;) {
        fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
        if (fd < 0) return {false, false, errno};
        struct stat held, named;
        if (fstat(fd, &held) != 0 || !S_ISREG(held.st_mode)) {
            int error = errno;
            close(fd);
            return {false, false, error};
        }
        int locked;
        do {
            locked = flock(fd, LOCK_EX);
        } while (locked != 0 && errno == EINTR);
        if (locked != 0) {
            int error = errno;
            close(fd);
            return {false, false, error};
        }
        if (stat(path, &named) == 0 && named.st_dev == held.st_dev && named.st_ino == held.st_ino) break;
        close(fd);
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        int error = errno;
        close(fd);
        return {true, false, error};
    }
    off_t before = st.st_size;
    auto part = static_cast<std::size_t>(before % static_cast<off_t>(recordSize));
    bool ok = true;
    if (part != 0) {
        unsigned char zeros[sizeof(PersenelRecord)] = {};
        ok = writeAll(fd, zeros, recordSize - part);
    }
    ok = ok && writeAll(fd, records.data(), records.size());
    if (ok) {
        while ((ok = fdatasync(fd) == 0) == false && errno == EINTR) {
        }
    }
    int error = ok ? 0 : errno;
    if (!ok) (void)ftruncate(fd, before);
    close(fd);
    return {true, ok, error};
}

bool showsQuestionMark(std::span<const unsigned char> text) {
    const auto* zero = static_cast<const unsigned char*>(std::memchr(text.data(), 0, text.size()));
    std::size_t size = zero ? static_cast<std::size_t>(zero - text.data()) : text.size();
    std::size_t continuing = 0;
    for (std::size_t i = 0; i < size; ++i) {
        unsigned char c = text[i];
        bool continuation = (c & 0xC0) == 0x80;
        if (!continuation) continuing = 0;
        if (c == '\t' || (c >= 0x20 && c < 0x7F)) continue;
        if (c < 0x80) return true; // control bytes and DEL
        if (continuation && continuing > 0) {
            --continuing;
            continue;
        }
        if (c <= 0x9F) return true; // an 8-bit control code on its own
        if (c == 0xC2 && i + 1 < size && text[i + 1] >= 0x80 && text[i + 1] <= 0x9F) return true;
        continuing = c >= 0xC2 && c <= 0xDF ? 1 : c >= 0xE0 && c <= 0xEF ? 2 : c >= 0xF0 && c <= 0xF4 ? 3 : 0;
    }
    return false;
}
