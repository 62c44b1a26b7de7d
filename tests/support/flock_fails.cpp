// Preloaded into the program by tests of a file system without lock
// support: every flock call fails, with the errno named by FLOCK_FAILS_WITH
// ("ENOLCK" or "EOPNOTSUPP", as such a file system gives, or "EIO" for a
// lock call that fails for another reason). A run that preloads this without
// naming one of them ends at its first lock call, so that no test can pass
// with locks that quietly work.

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {

int chosenError() {
    const char* name = std::getenv("FLOCK_FAILS_WITH");
    if (name && std::strcmp(name, "ENOLCK") == 0) return ENOLCK;
    if (name && std::strcmp(name, "EOPNOTSUPP") == 0) return EOPNOTSUPP;
    if (name && std::strcmp(name, "EIO") == 0) return EIO;
    static const char message[] = "flock_fails: FLOCK_FAILS_WITH names no errno it knows\n";
    (void)!write(STDERR_FILENO, message, sizeof message - 1);
    std::abort();
}

} // namespace

extern "C" int flock(int, int) {
    static const int error = chosenError();
    errno = error;
    return -1;
}
