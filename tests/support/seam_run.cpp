/*
 * Runs one operation of the store in a forked child, with the seam's fault plan set there, and
 * gathers what happened into a Run. The child works in the given directory, takes its input from a
 * file or a pipe, and leaves its output, status and recorded events in files of a side directory.
 * The parent polls until the child ends or the timeout passes, then reads those files back.
 * Whether the fault was met travels in the exit status, since the seam's state in the child is not
 * shared with the parent.
 */
#include "support/seam_run.h"

#include "console/console.h"
#include "data/commands.h"
#include "operations/operations.h"
#if PERSONNEL_SEAM_WEB
#include "web/files.h"
#endif

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace seam {

namespace {

// Exit statuses of the child besides the crash.
constexpr int ranStatus = 0;
constexpr int ranFaultMetStatus = 1;
// The child could not set up its files, run the web write or save its events. The parent sees it
// only in run.ending: it counts neither as a crash nor as a fault met.
constexpr int setupFailedStatus = 125;

Outcome runIt(Operation operation, RecordKind kind) {
    switch (operation) {
    case Operation::Entry: return enterRecords(kind);
    case Operation::List: return showList(kind);
    case Operation::Search: return searchByCode(kind);
    case Operation::Delete: return deleteByCode(kind);
    case Operation::Change: return changeByCode(kind);
    case Operation::Import:
    case Operation::Scrub:
    case Operation::WebDelete:
    case Operation::WebChange: break; // the other programs', run on their own below
    }
    // runOperation handles the four cases above itself and does not call runIt for them.
    return Outcome::NormalEnd;
}

// personnel-web's delete or change of the record the answers name; false
// when this seam build has no personnel-web.
bool runWebWrite(Operation operation, RecordKind kind, const std::string& answers) {
#if PERSONNEL_SEAM_WEB
    // The answers are split at white space: "3 abc" gives number 3 and shown "abc".
    std::istringstream in(answers);
    std::size_t number = 0;
    std::string shown;
    in >> number >> shown;
    FileError error;
    Write answer = Write::Refused;
    if (operation == Operation::WebDelete) {
        answer = deleteRecord(kind, number, shown, &error);
    } else {
        StoredRecord current;
        bool formBad = false;
        answer = changeRecord(
            kind, number, shown,
            [kind](std::span<unsigned char> record) {
                // Only the first text field changes: the new text goes in at its offset with a
                // zero byte right after it, and the rest of the record stays as it was.
                for (const RecordField& field : recordFields(kind)) {
                    if (field.type != FieldType::Text) continue;
                    std::string_view text = webChangedText;
                    std::copy(text.begin(), text.end(),
                              record.begin() + static_cast<std::ptrdiff_t>(field.offset));
                    record[field.offset + text.size()] = 0;
                    break;
                }
                return Applied::Good;
            },
            current, formBad, &error);
    }
    constexpr const char* words[] = {"Done", "Changed", "Gone", "Refused", "Busy"};
    // The value of the answer is the index, so the words must stay in the order of Write's
    // enumerators.
    print(words[static_cast<std::size_t>(answer)]);
    if (answer == Write::Refused) print(": " + failureReason(error, FileCall::Write));
    print("\n");
    return true;
#else
    (void)operation;
    (void)kind;
    (void)answers;
    return false;
#endif
}

} // namespace

Run runOperation(const std::string& dir, Operation operation, RecordKind kind, const std::string& answers,
                 const RunOptions& options) {
    harness::TempDir side; // answers, output and events, outside the working directory
    std::string answersPath = side.file("answers");
    std::string outputPath = side.file("output");
    std::string eventsPath = side.file("events");
    std::string statusPath = side.file("status");
    harness::writeBytes(answersPath, harness::Bytes(answers.begin(), answers.end()));
    // With a hook for the wait, the answers go through a pipe that stays open
    // until the hook has run.
    int answerPipe[2] = {-1, -1};
    if (options.whileWaiting && pipe2(answerPipe, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "no pipe for the answers";
        return {};
    }

    pid_t pid = fork();
    if (pid == 0) {
        // While the child held a copy of the write end, the parent's close would not bring it the
        // end of the input.
        if (answerPipe[1] >= 0) close(answerPipe[1]);
        int in = answerPipe[0] >= 0 ? answerPipe[0] : open(answersPath.c_str(), O_RDONLY | O_CLOEXEC);
        int out = open(outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (in < 0 || out < 0 || chdir(dir.c_str()) != 0) _exit(setupFailedStatus);
        useConsoleInput(in);
        useConsoleOutput(out);
        useKeyboard(-1);
        // This comes after the setup, so that counting starts with the operation. record has to
        // follow, because both plan and reset start afresh.
        if (options.fault)
            plan(*options.fault);
        else
            reset();
        if (options.record) record(options.recordData);
        unnamedFiles(options.unnamedFiles);
        int status = -1;
        if (operation == Operation::Import) {
            dup2(out, STDERR_FILENO);
            ImportSettings settings = options.import;
            settings.inputFd = in;
            // A relative name, which the chdir above places in the directory under test and which
            // the seam therefore counts.
            settings.into = kindStore(kind).fileName;
            status = importRecords(allKinds()[static_cast<std::size_t>(kind)], settings);
        } else if (operation == Operation::Scrub) {
            dup2(out, STDERR_FILENO);
            status = scrubRecords(allKinds()[static_cast<std::size_t>(kind)], kindStore(kind).fileName);
        } else if (operation == Operation::WebDelete || operation == Operation::WebChange) {
            if (!runWebWrite(operation, kind, answers)) _exit(setupFailedStatus);
        } else {
            (void)runIt(operation, kind);
        }
        // _exit does not flush buffers, so the output must be written out first. A planned crash
        // ends the process earlier, and then neither status nor events are saved.
        flushOutput();
        std::string shown = std::to_string(status);
        harness::writeBytes(statusPath, harness::Bytes(shown.begin(), shown.end()));
        if (options.record && !saveEvents(eventsPath)) _exit(setupFailedStatus);
        _exit(faultMet() ? ranFaultMetStatus : ranStatus);
    }

    Run run;
    // The parent keeps its read end open, so this write raises no SIGPIPE even if the child has
    // already ended.
    if (answerPipe[1] >= 0) {
        // Small answers fit in the pipe at once.
        if (write(answerPipe[1], answers.data(), answers.size()) != static_cast<ssize_t>(answers.size()))
            ADD_FAILURE() << "the answers did not fit in the pipe";
    }
    // The operation waits for more input once it blocks reading the pipe,
    // which it has emptied.
    auto waiting = [&] {
        // Both conditions are needed: a blocked read alone could be on another descriptor, and an
        // empty pipe alone could mean the child is still working on the last answer.
        int unread = -1;
        return harness::blockedInSyscall(pid, SYS_read) && ioctl(answerPipe[0], FIONREAD, &unread) == 0 &&
               unread == 0;
    };
    int wstatus = 0;
    auto deadline = std::chrono::steady_clock::now() + options.timeout;
    for (;;) {
        pid_t done = waitpid(pid, &wstatus, WNOHANG);
        if (done == pid) break;
        if (answerPipe[1] >= 0 && waiting()) {
            harness::Bytes sofar = harness::readBytes(outputPath);
            options.whileWaiting(std::string(sofar.begin(), sofar.end()));
            close(answerPipe[1]); // the end of the input
            // Marks the write end as closed, so the hook runs only once and the loop below does
            // not close it again.
            answerPipe[1] = -1;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            // This wait blocks, so the killed child is reaped and wstatus holds its real ending.
            waitpid(pid, &wstatus, 0);
            run.timedOut = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    for (int& end : answerPipe)
        if (end >= 0) close(end);
    run.ending = harness::endingOf(wstatus);
    run.crashed = run.ending.exited && run.ending.status == crashStatus;
    // A crash comes before the child can report the fault, so status 86 counts as met just as
    // status 1 does.
    run.faultMet = run.crashed || (run.ending.exited && run.ending.status == ranFaultMetStatus);
    harness::Bytes out = harness::readBytes(outputPath);
    run.output.assign(out.begin(), out.end());
    harness::Bytes status = harness::readBytes(statusPath);
    // With no status saved, as after a crash or a kill in mid-operation, run.status keeps its
    // initial value.
    if (!status.empty()) run.status = std::stoi(std::string(status.begin(), status.end()));
    if (options.record) run.events = loadEvents(eventsPath);
    return run;
}

} // namespace seam
