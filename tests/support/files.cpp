/*
 * Gives tests throwaway directories, whole-file input and output, and fixed-layout record images.
 * Each record builder starts from a zeroed buffer of its record's size and hands it to the
 * matching put function, which places numbers and texts at fixed offsets. Those placements never
 * resize the buffer, so one passed in for reuse must already have the full record size. The small
 * disk is mounted inside a temporary directory of its own, so it has to be unmounted before that
 * directory is removed.
 */
#include "support/files.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace harness {

namespace fs = std::filesystem;

TempDir::TempDir() {
    char pattern[] = "/tmp/personnel-test-XXXXXX";
    // mkdtemp fills in the X's in place, so the pattern must be a writable array; path_ keeps a
    // copy after it is gone.
    const char* made = mkdtemp(pattern);
    if (!made) throw std::runtime_error("mkdtemp failed");
    path_ = made;
    // Open to every user, so that a child that dropped its privileges can
    // still be placed in it by the tests that need one.
    chmod(path_.c_str(), 0777);
}

TempDir::~TempDir() {
    // Filesystem errors land here because an exception leaving a destructor would end the test
    // program.
    std::error_code ignored;
    // Directories made read-only by a test must be writable to be removed.
    for (auto it = fs::recursive_directory_iterator(path_, ignored); it != fs::recursive_directory_iterator();
         it.increment(ignored)) {
        // Both is_directory and permissions follow links, so without the symlink test a link could
        // change the mode of a directory outside. The bits are added before the next increment
        // descends into the directory.
        if (it->is_directory(ignored) && !it->is_symlink(ignored))
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(path_, ignored);
}

// lstat does not follow links, so a dangling link exists; any lstat failure gives false.
bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// The whole file in one read(2) of the size fstat gives; a last read that
// finds the end confirms it. A file that gives more than its size said (one
// that grows, or one of /proc) is read on to its end.
Bytes readBytes(const std::string& path) {
    Bytes bytes;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // An unopenable file gives the same empty result as an empty one.
    if (fd < 0) return bytes;
    struct stat st;
    std::size_t size = fstat(fd, &st) == 0 && st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : 0;
    // The spare byte leaves room for the read that finds the end: a 72-byte file gets 73, so no
    // growth is needed.
    bytes.resize(size + 1);
    std::size_t got = 0;
    for (;;) {
        // A full buffer must grow first, since a read of zero bytes returns 0 and would pass for
        // the end. From size 0, the buffer goes from 1 to 65538 bytes.
        if (got == bytes.size()) bytes.resize(2 * bytes.size() + 65536);
        ssize_t n = read(fd, bytes.data() + got, bytes.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    bytes.resize(got);
    close(fd);
    return bytes;
}

void writeBytes(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

Bytes concat(const std::vector<Bytes>& parts) {
    Bytes all;
    for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

std::string concat(const std::vector<std::string>& parts) {
    std::string all;
    for (const std::string& part : parts) all += part;
    return all;
}

std::string text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

std::string aclOf(const std::string& path) {
    std::string out;
    // An error message from getfacl becomes part of the returned text.
    FILE* pipe = popen(("getfacl --numeric --omit-header --absolute-names '" + path + "' 2>&1").c_str(), "r");
    if (!pipe) return "popen failed";
    char chunk[512];
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) out.append(chunk, n);
    pclose(pipe);
    return out;
}

std::string noteOf(const std::string& path, std::size_t room) {
    std::string value(room, '\0');
    ssize_t n = getxattr(path.c_str(), "user.note", value.data(), room);
    return n < 0 ? "none" : value.substr(0, static_cast<std::size_t>(n));
}

int shell(const std::string& command) { return std::system(command.c_str()); }

// With "abcdef" and then "ab", the area holds a, b, 0, d, e, f, 0. The record is a copy, so the
// caller's stays unchanged.
Bytes withLeftover(Bytes record, std::size_t offset, const std::string& longer, const std::string& text) {
    putText(record, offset, longer);
    putText(record, offset, text);
    return record;
}

// The text and its zero byte must fit: offset + value.size() has to be below record.size().
void putText(Bytes& record, std::size_t offset, const std::string& value) {
    std::memcpy(record.data() + offset, value.data(), value.size());
    record[offset + value.size()] = 0;
}

void putInt(Bytes& record, std::size_t offset, std::int32_t value) {
    // Unsigned shifts give the two's complement bytes, lowest first: 258 becomes 02 01 00 00 and
    // -2 becomes FE FF FF FF.
    auto u = static_cast<std::uint32_t>(value);
    for (int i = 0; i < 4; ++i)
        record[offset + static_cast<std::size_t>(i)] = static_cast<unsigned char>(u >> (8 * i));
}

void putPersenel(Bytes& r, std::int32_t code, const std::string& name, const std::string& family,
                 const std::string& semat) {
    putInt(r, 0, code);
    // The name has bytes 4 to 23, so 19 characters and the zero; a longer one runs into the
    // family, which is written next.
    putText(r, 4, name);
    putText(r, 24, family);
    putText(r, 49, semat);
}

void putHoghughi(Bytes& r, std::int32_t code, std::int32_t paie, std::int32_t ezafeh, std::int32_t padash,
                 const std::string& name) {
    putInt(r, 0, code);
    putInt(r, 4, paie);
    putInt(r, 8, ezafeh);
    putInt(r, 12, padash);
    putText(r, 16, name);
}

void putVamp(Bytes& r, std::int32_t code, const std::string& name, const std::string& family,
             std::int32_t mablagh) {
    putInt(r, 0, code);
    putText(r, 4, name);
    putText(r, 24, family);
    putInt(r, 52, mablagh);
}

Bytes persenel(std::int32_t code, const std::string& name, const std::string& family,
               const std::string& semat) {
    Bytes r(72, 0);
    putPersenel(r, code, name, family, semat);
    return r;
}

Bytes hoghughi(std::int32_t code, std::int32_t paie, std::int32_t ezafeh, std::int32_t padash,
               const std::string& name) {
    Bytes r(36, 0);
    putHoghughi(r, code, paie, ezafeh, padash, name);
    return r;
}

Bytes vamp(std::int32_t code, const std::string& name, const std::string& family, std::int32_t mablagh) {
    Bytes r(56, 0);
    putVamp(r, code, name, family, mablagh);
    return r;
}
SmallDisk::SmallDisk(const std::string& size) : path_(outer_.file("small")) {
    if (mkdir(path_.c_str(), 0755) != 0) {
        why = std::strerror(errno);
        return;
    }
    mounted_ = mount("tmpfs", path_.c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0;
    if (!mounted_) why = std::string("a tmpfs cannot be mounted here: ") + std::strerror(errno);
}

SmallDisk::~SmallDisk() {
    // A lazy unmount works even while a file there is still open; outer_ is destroyed after this
    // body and can then remove the folder.
    if (mounted_) umount2(path_.c_str(), MNT_DETACH);
}

void SmallDisk::fill() {
    int fd = open(file("filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    std::string block(4096, 'x');
    // A short write still counts as progress, so the loop ends only once nothing more can be
    // written.
    while (fd >= 0 && write(fd, block.data(), block.size()) > 0) {
    }
    if (fd >= 0) close(fd);
}

void SmallDisk::free() { unlink(file("filler").c_str()); }

} // namespace harness
