// The fuzz targets that work on the data files by their bare names run in a
// private folder of their own under /dev/shm (or /tmp), made at start and
// removed with its files at exit. A run that crashed or was killed leaves
// its folder behind: the next run removes the files these targets make from
// the folders of processes that are gone, and the folders with them; a
// folder that holds anything else stays.
#pragma once

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace private_folder {

inline std::string target; // the fuzz target's name, for its messages
inline std::string folder;

[[noreturn]] inline void setupFailed(const char* what) {
    std::fprintf(stderr, "%s: %s: %s\n", target.c_str(), what, std::strerror(errno));
    std::abort();
}

// The data files and the work file in `dir`, then `dir` itself if that
// leaves it empty.
inline void removeFiles(const std::string& dir) {
    for (const char* file : {"persenel.dat", "hoghughi.dat", "vamp.dat", "temp.dat"})
        unlink((dir + "/" + file).c_str());
    rmdir(dir.c_str());
}

inline void removeStale(const std::string& base, std::string_view prefix) {
    DIR* dir = opendir(base.c_str());
    if (!dir) return;
    while (dirent* entry = readdir(dir)) {
        std::string_view name = entry->d_name;
        if (!name.starts_with(prefix)) continue;
        long pid = std::strtol(entry->d_name + prefix.size(), nullptr, 10);
        if (pid <= 0 || kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
        removeFiles(base + "/" + entry->d_name);
    }
    closedir(dir);
}

// Paths on the command line (corpus directories, inputs to run, the
// artifact prefix, the dictionary) are made absolute before the target
// leaves the folder it was started in, so that they keep meaning what they
// meant.
inline void makePathsAbsolute(int* argc, char*** argv) {
    char* here = getcwd(nullptr, 0);
    if (!here) setupFailed("getcwd");
    std::string cwd = here;
    std::free(here);
    auto absolute = [&](const std::string& path) {
        return path.empty() || path[0] == '/' ? path : cwd + "/" + path;
    };
    static std::vector<std::string> args;
    static std::vector<char*> pointers;
    constexpr std::string_view pathFlags[] = {"-artifact_prefix=", "-exact_artifact_path=", "-dict="};
    for (int i = 0; i < *argc; ++i) {
        std::string arg = (*argv)[i];
        if (i > 0 && arg.rfind('-', 0) != 0) {
            arg = absolute(arg);
        } else {
            for (std::string_view flag : pathFlags)
                if (arg.rfind(flag, 0) == 0) arg = std::string(flag) + absolute(arg.substr(flag.size()));
        }
        args.push_back(arg);
    }
    for (std::string& arg : args) pointers.push_back(arg.data());
    pointers.push_back(nullptr);
    *argv = pointers.data();
}

inline void removeAtExit() {
    if (!folder.empty() && chdir("/") == 0) removeFiles(folder);
}

// Makes the command line's paths absolute, then moves into a new private
// folder named PREFIX PID-XXXXXX, removed at exit.
inline void enter(const char* name, std::string_view prefix, int* argc, char*** argv) {
    target = name;
    makePathsAbsolute(argc, argv);
    struct stat st;
    std::string base = lstat("/dev/shm", &st) == 0 ? "/dev/shm" : "/tmp";
    removeStale(base, prefix);
    std::string pattern = base + "/" + std::string(prefix) + std::to_string(getpid()) + "-XXXXXX";
    if (!mkdtemp(pattern.data())) setupFailed("mkdtemp");
    folder = pattern;
    if (chdir(folder.c_str()) != 0) setupFailed("chdir");
    std::atexit(removeAtExit);
}

} // namespace private_folder
