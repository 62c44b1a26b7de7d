// The server's log: one line on standard error for each request once its
// answer is sent, and for each connection closed without an answer,
//
//   personnel-web: TIME ADDRESS METHOD PATH STATUS BYTES MS[ -- REASON]
//
// TIME in UTC to the second, ADDRESS without its port, PATH as it came
// without its query, shown with the "?" rule; BYTES counts the answer's
// body, MS the time to answer. A refusal, an error or an answer cut short
// after its head (a download) adds its reason. The lines go out from a
// thread of their own, so that a slow standard error never holds a
// connection.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>

struct AccessEntry {
    std::chrono::system_clock::time_point when;
    std::string address;
    std::string method; // empty: no request was read ("-")
    std::string path;   // the target without its query, as it came
    int status = 0;     // 0: no answer ("-")
    std::size_t bytes = 0;
    double milliseconds = 0;
    std::string reason; // for a 4xx or 5xx, an answer cut short, or a connection closed without an answer
};

// The line of an entry, with its line end. Every occurrence of `token` in
// the path is left out.
std::string accessLine(const AccessEntry& entry, std::string_view token);

// Lives to the end of the process: its thread is never joined, since a write
// that standard error holds may never end.
class AccessLog {
  public:
    AccessLog(std::string token, bool quiet);
    ~AccessLog() = delete;
    AccessLog(const AccessLog&) = delete;
    AccessLog& operator=(const AccessLog&) = delete;

    // Queues the entry's line; with --quiet, a 2xx or 3xx answer that went
    // well has none.
    // A line that finds the queue full is dropped and counted.
    void add(const AccessEntry& entry);
    // Queues a line of its own, "personnel-web: TIME TEXT", even with --quiet:
    // what the server wants its operator to know (an accounts file that has
    // become bad).
    void note(std::string_view text);
    // Waits up to `most` for the queued lines to be written.
    void flush(std::chrono::milliseconds most);

  private:
    void run();

    std::string token_;
    bool quiet_;
    std::mutex mutex_;
    std::condition_variable wake_, drained_;
    std::deque<std::string> lines_;
    std::size_t dropped_ = 0;
    bool writing_ = false;
    bool asleep_ = false; // the writer waits for a line with no time limit, and is woken for one
};
