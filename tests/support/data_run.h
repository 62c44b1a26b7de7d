// Runs personnel-data as a child: arguments, standard input, the working
// directory and optional resource limits in; standard output, standard error
// and how it ended out, each kept apart (runApart, process.h).
#pragma once

#include "support/harness.h"

#include <optional>
#include <string>
#include <sys/resource.h>
#include <vector>

namespace harness {

inline const char* dataProgramPath() { return PERSONNEL_DATA_BINARY; }

inline DataRun runData(const std::string& dir, const std::vector<std::string>& args,
                       const DataOptions& options) {
    return runApart(dataProgramPath(), dir, args, options);
}

// `input` goes to standard input, which is closed once it is written;
// `fileSizeLimit` is RLIMIT_FSIZE in bytes; `outputFile`, when given, takes
// standard output in place of the pipe.
inline DataRun runData(const std::string& dir, const std::vector<std::string>& args,
                       const std::string& input = {}, std::optional<rlim_t> fileSizeLimit = {},
                       const char* outputFile = nullptr) {
    DataOptions options;
    options.input = {{input}};
    options.fileSizeLimit = fileSizeLimit;
    options.outputFile = outputFile;
    return runData(dir, args, options);
}

} // namespace harness
