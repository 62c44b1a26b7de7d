// Fetches one page over HTTP/1.1 on loopback, with a cookie, and writes its
// body to standard output: a client that starts about as fast as cat, so
// that a page's time is the server's, not a client's start (curl's start
// alone takes several times a page).
//
//   fetch PORT PATH COOKIE      exit status 0 for a 200 answer, 1 otherwise

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fputs("usage: fetch PORT PATH COOKIE\n", stderr);
        return 2;
    }
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int yes = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(std::atoi(argv[1])));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 1;
    std::string request = std::string("GET ") + argv[2] + " HTTP/1.1\r\nHost: 127.0.0.1:" + argv[1] +
                          "\r\nCookie: " + argv[3] + "\r\nConnection: close\r\n\r\n";
    if (write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) return 1;
    std::string answer;
    char buf[65536];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
    close(fd);
    std::size_t body = answer.find("\r\n\r\n");
    if (body == std::string::npos || answer.compare(0, 12, "HTTP/1.1 200") != 0) return 1;
    std::fwrite(answer.data() + body + 4, 1, answer.size() - body - 4, stdout);
    return 0;
}
