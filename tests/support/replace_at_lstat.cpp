// Preloaded into the program by tests that race a replacement on purpose:
// the first lstat of the name REPLACE_AT_LSTAT_OF (as the program passes it)
// finds the file there, and just then the file REPLACE_AT_LSTAT_WITH is
// renamed over that name, as another instance's delete or import does. The
// program gets the status of the file it found, which the rename has just
// left with no link: what lstat reports when it races such a rename.

// Both names are defined here, so neither may stand for the other.
#undef _FILE_OFFSET_BITS

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool replaceNow(const char* path) {
    static const char* name = std::getenv("REPLACE_AT_LSTAT_OF");
    static const char* with = std::getenv("REPLACE_AT_LSTAT_WITH");
    static bool done = false;
    if (done || !name || !with || std::strcmp(path, name) != 0) return false;
    done = true;
    return true;
}

template <class Stat, class Real> int raced(const char* path, Stat* st, Real real) {
    if (!replaceNow(path)) return real(path, st);
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return real(path, st);
    int renamed = rename(std::getenv("REPLACE_AT_LSTAT_WITH"), path);
    int got = renamed == 0 ? fstat(fd, reinterpret_cast<struct stat*>(st)) : real(path, st);
    close(fd);
    return got;
}

} // namespace

extern "C" int lstat(const char* path, struct stat* st) {
    using Lstat = int (*)(const char*, struct stat*);
    static Lstat real = reinterpret_cast<Lstat>(dlsym(RTLD_NEXT, "lstat"));
    return raced(path, st, real);
}

// The programs are built with 64-bit file offsets: their lstat is lstat64.
extern "C" int lstat64(const char* path, struct stat64* st) {
    using Lstat = int (*)(const char*, struct stat64*);
    static Lstat real = reinterpret_cast<Lstat>(dlsym(RTLD_NEXT, "lstat64"));
    return raced(path, st, real);
}
