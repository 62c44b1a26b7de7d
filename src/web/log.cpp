// The log's lines and the thread that writes them.

#include "web/log.h"

#include "data/help.h"
#include "records/text.h"

#include <cstdio>
#include <ctime>
#include <thread>
#include <unistd.h>

namespace {

constexpr std::size_t mostQueued = 4096;

std::string utc(std::chrono::system_clock::time_point when) {
    std::time_t t = std::chrono::system_clock::to_time_t(when);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

// The path with the token left out, in the "?" rule; a tab is a "?" too,
// so that every field of the line is one word.
std::string shownPath(std::string path, std::string_view token) {
    if (!token.empty())
        for (std::size_t at; (at = path.find(token)) != std::string::npos;)
            path.replace(at, token.size(), "-");
    std::string shown = shownText(path);
    for (char& c : shown)
        if (c == '\t' || c == ' ') c = '?';
    return shown.empty() ? "-" : shown;
}

} // namespace

std::string accessLine(const AccessEntry& entry, std::string_view token) {
    bool answered = entry.status != 0;
    std::string line = "personnel-web: " + utc(entry.when) + " " + entry.address + " ";
    if (entry.method.empty())
        line += "- -";
    else
        line += shownText(entry.method) + " " + shownPath(entry.path, token);
    line += " " + (answered ? std::to_string(entry.status) : std::string("-"));
    char ms[32];
    std::snprintf(ms, sizeof ms, "%.1f", entry.milliseconds);
    line += " " + std::to_string(entry.bytes) + " " + ms;
    if (!entry.reason.empty()) line += " -- " + entry.reason;
    return line + "\n";
}

AccessLog::AccessLog(std::string token, bool quiet) : token_(std::move(token)), quiet_(quiet) {
    std::thread([this] { run(); }).detach();
}

void AccessLog::add(const AccessEntry& entry) {
    if (quiet_ && entry.status >= 200 && entry.status < 400 && entry.reason.empty()) return;
    std::string line = accessLine(entry, token_);
    {
        std::lock_guard lock(mutex_);
        if (lines_.size() >= mostQueued) {
            ++dropped_;
            return;
        }
        lines_.push_back(std::move(line));
        // A writer that is awake takes the line within its next pause: a
        // busy server wakes no thread per request for its log.
        if (!asleep_) return;
    }
    wake_.notify_one();
}

void AccessLog::note(std::string_view text) {
    std::string line =
        "personnel-web: " + utc(std::chrono::system_clock::now()) + " " + std::string(text) + "\n";
    {
        std::lock_guard lock(mutex_);
        lines_.push_back(std::move(line));
        if (!asleep_) return;
    }
    wake_.notify_one();
}

void AccessLog::flush(std::chrono::milliseconds most) {
    std::unique_lock lock(mutex_);
    drained_.wait_for(lock, most, [this] { return lines_.empty() && !writing_; });
}

namespace {

constexpr std::chrono::milliseconds writePause{5};

} // namespace

void AccessLog::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        // Lines that come while it writes, or within a short pause after,
        // are taken in the next write; only after a pause without any does
        // the writer sleep until the next line wakes it.
        if (lines_.empty()) wake_.wait_for(lock, writePause);
        if (lines_.empty()) {
            asleep_ = true;
            wake_.wait(lock, [this] { return !lines_.empty(); });
            asleep_ = false;
        }
        std::string text;
        while (!lines_.empty()) {
            text += lines_.front();
            lines_.pop_front();
        }
        if (dropped_ > 0) {
            text += "personnel-web: " + std::to_string(dropped_) +
                    " log lines left out: standard error was full\n";
            dropped_ = 0;
        }
        writing_ = true;
        lock.unlock();
        (void)writeAll(STDERR_FILENO, text);
        lock.lock();
        writing_ = false;
        drained_.notify_all();
    }
}
