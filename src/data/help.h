// What personnel-data's and personnel-web's program entries share: a whole
// write to a descriptor, and the answer to a --help or --version, which
// CLI11 reports as a parse "error" of status 0.
#pragma once

#include "data/messages.h"
#include "records/records.h"

#include <CLI/CLI.hpp>

#include <cstring>
#include <sstream>
#include <string_view>
#include <unistd.h>

// Writes all of `text` to the descriptor; 0, or errno of the write that failed.
inline int writeAll(int fd, std::string_view text) {
    return writeFully(fd, {reinterpret_cast<const unsigned char*>(text.data()), text.size()}).error.code;
}

// Writes the help or version text to standard output: 0, or 1 after
// "PROGRAM: write error: REASON" when it cannot be written.
inline int writeHelpText(const CLI::App& app, const CLI::ParseError& error, std::string_view program) {
    std::ostringstream text;
    app.exit(error, text);
    if (int failed = writeAll(STDOUT_FILENO, text.str())) {
        writeMessage({.command = program, .what = "write error", .reason = std::strerror(failed)});
        return 1;
    }
    return 0;
}
