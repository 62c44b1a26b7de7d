// Preloaded into the program by tests that need it stopped at an exact
// point: the first read (read or pread) of the file named by STOP_AT_READ_OF
// (a base name) raises SIGSTOP before it reads, so a test can set up a race
// on purpose, with the program in the middle of its scan or its copy.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <unistd.h>

namespace {

bool namesFile(int fd, const char* name) {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char target[4096];
    ssize_t length = readlink(link, target, sizeof target - 1);
    if (length <= 0) return false;
    target[length] = 0;
    const char* base = std::strrchr(target, '/');
    return base && std::strcmp(base + 1, name) == 0;
}

void stopAtFirstRead(int fd) {
    static const char* name = std::getenv("STOP_AT_READ_OF");
    static bool stopped = false;
    if (name && !stopped && namesFile(fd, name)) {
        stopped = true;
        raise(SIGSTOP);
    }
}

} // namespace

extern "C" ssize_t read(int fd, void* buffer, size_t size) {
    using Read = ssize_t (*)(int, void*, size_t);
    static Read real = reinterpret_cast<Read>(dlsym(RTLD_NEXT, "read"));
    stopAtFirstRead(fd);
    return real(fd, buffer, size);
}

// The programs are built with 64-bit file offsets: their pread is pread64.
extern "C" ssize_t pread64(int fd, void* buffer, size_t size, off_t offset) {
    using Pread = ssize_t (*)(int, void*, size_t, off_t);
    static Pread real = reinterpret_cast<Pread>(dlsym(RTLD_NEXT, "pread64"));
    stopAtFirstRead(fd);
    return real(fd, buffer, size, offset);
}
