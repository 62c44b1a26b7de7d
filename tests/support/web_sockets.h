// Raw connections to personnel-web for the tests of its connections: made
// from a chosen loopback address, bytes sent as they are, and the answer
// read with a deadline, telling how the connection ended.
#pragma once

#include "support/web_wire.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <unistd.h>

namespace harness {

// A connection to 127.0.0.1:port from `from` (any loopback address); -1
// when it cannot be made.
inline int connectFrom(int port, const char* from = "127.0.0.1") {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, from, &local.sin_addr);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

struct Received {
    std::string bytes;
    bool ended = false; // the server closed the connection (an end or a reset)
    bool reset = false;
};

// What comes until the server closes the connection, or `most` passes.
inline Received receiveAll(int fd, std::chrono::milliseconds most) {
    Received r;
    auto deadline = std::chrono::steady_clock::now() + most;
    char buf[16384];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(std::max<long>(0, left.count()))) <= 0) {
            if (left.count() <= 0) return r;
            continue;
        }
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n > 0) {
            r.bytes.append(buf, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        r.ended = true;
        r.reset = n < 0;
        return r;
    }
}

// Whether the server has closed the connection (nothing else is waiting to
// be read) within `most`.
inline bool closedWithin(int fd, std::chrono::milliseconds most) {
    Received r = receiveAll(fd, most);
    return r.ended;
}

// The answers in `bytes`, each cut at its end by its Content-Length.
inline std::vector<std::string> answersIn(std::string bytes) {
    std::vector<std::string> answers;
    for (;;) {
        std::size_t end = bytes.find("\r\n\r\n");
        if (end == std::string::npos) return answers;
        std::string head = bytes.substr(0, end + 4);
        std::size_t at = head.find("Content-Length: ");
        std::size_t length = at == std::string::npos ? 0 : std::stoul(head.substr(at + 16));
        if (bytes.size() < end + 4 + length) return answers;
        answers.push_back(bytes.substr(0, end + 4 + length));
        bytes.erase(0, end + 4 + length);
    }
}

// The peak resident memory of a process, in KiB (VmHWM).
inline long peakMemoryKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
    return -1;
}

} // namespace harness
