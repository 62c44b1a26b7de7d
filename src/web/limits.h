// What a connection is held to apart from time: the body of a request as it
// comes off the wire (its length or its chunks, within the body limit), and
// the table of open connections (how many, and how many from one address).
// Neither does any I/O: the connections feed them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

inline constexpr std::size_t headerLimit = 8 * 1024; // the request line and the header fields together
inline constexpr std::size_t bodyLimit = 64 * 1024;  // a body's bytes, chunk framing not counted
inline constexpr std::size_t chunkLineLimit =
    1024; // a chunk's size line, or a trailer line, without its CRLF
inline constexpr std::size_t trailerLimit = 8 * 1024;

// A request's body: a Content-Length's bytes, or chunks (a size line in
// hex with any extensions, the data, CRLF; a last chunk of size 0, then
// trailer lines up to an empty one). Lines end in CRLF.
class BodyReader {
  public:
    enum class State : std::uint8_t {
        Reading,
        Done,     // the whole body is in body()
        TooLarge, // past bodyLimit, or declared so
        BadChunk  // a size line too long or not a size, data not followed by CRLF, trailers too long
    };
    static BodyReader ofLength(std::uint64_t length);
    static BodyReader chunked();

    // Takes bytes off the wire; returns how many belong to the body (all of
    // them unless the body ends or is refused within them).
    std::size_t take(std::string_view bytes);
    State state() const { return state_; }
    std::string& body() { return body_; }

  private:
    enum class Part : std::uint8_t { Length, SizeLine, Data, DataEnd, Trailer };
    BodyReader() = default;
    bool endOfLine(std::size_t limit);
    void sizeLineDone();

    State state_ = State::Reading;
    Part part_ = Part::Length;
    std::uint64_t remaining_ = 0; // of the length, or of the chunk
    std::string line_;            // the line so far, up to its LF
    std::size_t trailers_ = 0;    // trailer bytes so far
    std::string body_;
};

// The open connections. At most `most`: when a new one would pass that, the
// one that has waited longest for a request's headers (from its accept, or
// from its last answer) is closed to make room, and when none waits, the
// new one is. At most `mostPerAddress` from one address, counted only for
// the addresses the caller counts (not loopback): a new one past that is
// closed. Every call may come from any thread.
class ConnectionTable {
  public:
    using Clock = std::chrono::steady_clock;
    explicit ConnectionTable(std::size_t most = 256, std::size_t mostPerAddress = 32)
        : most_(most), mostPerAddress_(mostPerAddress) {}

    struct Admission {
        bool admitted = false;
        std::optional<std::uint64_t> closed; // the connection to close to make room; out of the table already
    };
    Admission admit(std::uint64_t id, const std::string& address, bool counted, Clock::time_point now);
    // The connection waits for a request's headers again, from `now`.
    void waiting(std::uint64_t id, Clock::time_point now);
    // Its request's headers are read: it is not closed to make room.
    void headersRead(std::uint64_t id);
    void remove(std::uint64_t id);
    std::size_t size() const;
    std::vector<std::uint64_t> ids() const;

  private:
    struct Entry {
        std::string address;
        bool counted = false;
        std::optional<Clock::time_point> waitingSince;
    };
    void drop(std::map<std::uint64_t, Entry>::iterator it);

    std::size_t most_, mostPerAddress_;
    mutable std::mutex mutex_;
    std::map<std::uint64_t, Entry> open_;
    std::map<std::string, std::size_t, std::less<>> perAddress_;
};
