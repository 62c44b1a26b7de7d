// The body reader and the table of connections.

#include "web/limits.h"

#include <algorithm>

// Reads a request's body within fixed limits and keeps the table of open connections; the two
// halves share no state. A body reader starts from a declared length or in chunked form, and take
// is then fed bytes as they arrive until the state leaves Reading. In chunked form a size line
// leads to data, the CRLF after it and the next size line, until size 0 leads to the trailers. The
// connection table keeps its entries and the counts by address in step under one mutex.
BodyReader BodyReader::ofLength(std::uint64_t length) {
    BodyReader r;
    r.part_ = Part::Length;
    r.remaining_ = length;
    if (length > bodyLimit)
        r.state_ = State::TooLarge;
    else if (length == 0)
        r.state_ = State::Done;
    return r;
}

BodyReader BodyReader::chunked() {
    BodyReader r;
    r.part_ = Part::SizeLine;
    return r;
}

// Whether line_ holds a whole line now (its CRLF taken off). A line that
// passes `limit` before its end, or ends in a bare LF, refuses the body.
bool BodyReader::endOfLine(std::size_t limit) {
    if (line_.empty() || line_.back() != '\n') {
        // No LF yet, so the line may still turn out to be `limit` characters and a CR: with a
        // limit of 1024, 1025 bytes wait for more and 1026 refuse the body. Without this, line_
        // would grow with each call.
        if (line_.size() > limit + 1) state_ = State::BadChunk; // room for the CR
        return false;
    }
    line_.pop_back();
    if (line_.empty() || line_.back() != '\r' || line_.size() - 1 > limit) {
        state_ = State::BadChunk;
        return false;
    }
    line_.pop_back();
    return true;
}

void BodyReader::sizeLineDone() {
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::uint64_t size = 0;
    std::size_t i = 0;
    // "1a;x" gives 1, then 1 * 16 + 10 = 26, and stops at the ";".
    for (; i < line_.size() && digit(line_[i]) >= 0; ++i) {
        size = size * 16 + static_cast<std::uint64_t>(digit(line_[i]));
        if (size > bodyLimit) size = bodyLimit + 1; // no overflow: it is past the limit already
    }
    while (i < line_.size() && (line_[i] == ' ' || line_[i] == '\t')) ++i;
    if (i == 0 || (i < line_.size() && line_[i] != ';')) {
        state_ = State::BadChunk;
        return;
    }
    line_.clear();
    // Refuses on the size line alone, before the data comes: with 60000 bytes held, a chunk of
    // 6000 would make 66000, past 65536.
    if (body_.size() + size > bodyLimit) {
        state_ = State::TooLarge;
        return;
    }
    remaining_ = size;
    part_ = size == 0 ? Part::Trailer : Part::Data;
}

// remaining_ and line_ carry an unfinished part over to the next call, so a body may be cut at any
// byte. Bytes after the body's end are not used: "3\r\nabc\r\n0\r\n\r\nGET" returns 13 and leaves
// "GET" to the caller.
std::size_t BodyReader::take(std::string_view bytes) {
    std::size_t used = 0;
    while (state_ == State::Reading && used < bytes.size()) {
        std::string_view rest = bytes.substr(used);
        switch (part_) {
        case Part::Length:
        case Part::Data: {
            std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, rest.size()));
            body_.append(rest.substr(0, n));
            used += n;
            remaining_ -= n;
            if (remaining_ == 0) {
                if (part_ == Part::Length)
                    state_ = State::Done;
                else
                    part_ = Part::DataEnd;
            }
            break;
        }
        case Part::DataEnd:
            line_ += rest.front();
            ++used;
            // The CR and the LF may come in separate calls, so line_ holds the first until the
            // second is there.
            if (line_.size() == 2) {
                if (line_ != "\r\n") state_ = State::BadChunk;
                line_.clear();
                part_ = Part::SizeLine;
            }
            break;
        case Part::SizeLine:
        case Part::Trailer: {
            // Up to the line's end, or all that came.
            std::size_t lf = rest.find('\n');
            std::size_t n = lf == std::string_view::npos ? rest.size() : lf + 1;
            line_.append(rest.substr(0, n));
            used += n;
            if (!endOfLine(chunkLineLimit)) break;
            if (part_ == Part::SizeLine) {
                sizeLineDone();
            } else if (line_.empty()) {
                state_ = State::Done;
            } else {
                // The 2 is the CRLF that endOfLine took off.
                trailers_ += line_.size() + 2;
                if (trailers_ > trailerLimit) state_ = State::BadChunk;
                line_.clear();
            }
            break;
        }
        }
    }
    return used;
}

// The address limit is checked first, so a connection refused for its address pushes out no other.
// The id must be new to the table: overwriting an entry would leave its address counted.
ConnectionTable::Admission ConnectionTable::admit(std::uint64_t id, const std::string& address, bool counted,
                                                  Clock::time_point now) {
    std::lock_guard lock(mutex_);
    Admission admission;
    if (counted) {
        auto it = perAddress_.find(address);
        if (it != perAddress_.end() && it->second >= mostPerAddress_) return admission;
    }
    if (open_.size() >= most_) {
        auto oldest = open_.end();
        for (auto it = open_.begin(); it != open_.end(); ++it)
            if (it->second.waitingSince &&
                (oldest == open_.end() || *it->second.waitingSince < *oldest->second.waitingSince))
                oldest = it;
        if (oldest == open_.end()) return admission;
        // Copied before drop, which makes the iterator invalid.
        admission.closed = oldest->first;
        drop(oldest);
    }
    open_[id] = Entry{address, counted, now};
    if (counted) ++perAddress_[address];
    admission.admitted = true;
    return admission;
}

void ConnectionTable::waiting(std::uint64_t id, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    if (auto it = open_.find(id); it != open_.end()) it->second.waitingSince = now;
}

void ConnectionTable::headersRead(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    if (auto it = open_.find(id); it != open_.end()) it->second.waitingSince.reset();
}

// The caller holds mutex_, which cannot be locked twice. An address whose count reaches 0 is
// erased, so perAddress_ does not grow with addresses that have gone.
void ConnectionTable::drop(std::map<std::uint64_t, Entry>::iterator it) {
    if (it->second.counted) {
        auto count = perAddress_.find(it->second.address);
        if (count != perAddress_.end() && --count->second == 0) perAddress_.erase(count);
    }
    open_.erase(it);
}

// An id that admit has already dropped is not found here, so its address is not counted down
// twice.
void ConnectionTable::remove(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    if (auto it = open_.find(id); it != open_.end()) drop(it);
}

std::size_t ConnectionTable::size() const {
    std::lock_guard lock(mutex_);
    return open_.size();
}

std::vector<std::uint64_t> ConnectionTable::ids() const {
    std::lock_guard lock(mutex_);
    std::vector<std::uint64_t> out;
    for (const auto& [id, entry] : open_) out.push_back(id);
    return out;
}
