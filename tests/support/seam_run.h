// One record operation run in-process in a forked child, on the system-call
// seam: in its own working directory, with its answers from a file, its
// screen output to a file, and a fault planned or the calls recorded.
#pragma once

#include "data/commands.h"
#include "records/records.h"
#include "support/harness.h"
#include "support/seam.h"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace seam {

// Import and Scrub are personnel-data's: the answers are import's CSV (scrub
// reads none), and their messages go to the output with the screen's.
// WebDelete and WebChange are personnel-web's delete and change of one
// record (web/files.h), in seam builds that have personnel-web
// (PERSONNEL_SEAM_WEB): the answers are the record's number and the
// fingerprint of the record as its page showed it, "N FINGERPRINT"; a
// change gives the record's first text the text webChangedText. The output
// is the answer's word (Done, Changed, Gone, Refused, Busy) and, after a
// refusal, ": " and its reason.
enum class Operation : std::uint8_t {
    Entry,
    List,
    Search,
    Delete,
    Change,
    Import,
    Scrub,
    WebDelete,
    WebChange
};

inline constexpr const char* webChangedText = "changed on the web";

struct RunOptions {
    std::optional<Fault> fault;
    bool record = false;     // hand back every counted call
    bool recordData = false; // with the bytes written
    std::chrono::milliseconds timeout{20000};
    // false: the file system holds no files without a name (unnamedFiles).
    bool unnamedFiles = true;
    // When given, the answers come through a pipe, and this is called once
    // the operation has taken them all and waits for more (a key, say), with
    // the output so far; the input ends after it.
    std::function<void(const std::string& output)> whileWaiting;
    // Import's options (--replace, --dry-run, ...); its input is the answers
    // and its data file the kind's.
    ImportSettings import;
};

struct Run {
    harness::Ending ending;
    bool timedOut = false;
    bool crashed = false;  // ended at the planned crash point
    bool faultMet = false; // the planned call was made
    std::string output;
    std::vector<Event> events;
    int status = -1; // Import and Scrub: the status the command returned
};

// Runs `operation` for `kind` in `dir` with `answers` as the whole of
// standard input (keys are taken from its lines).
Run runOperation(const std::string& dir, Operation operation, RecordKind kind, const std::string& answers,
                 const RunOptions& options = {});

} // namespace seam
