// Every message of personnel-data goes out through writeMessage, in one format.

#include "data/messages.h"

#include <cerrno>
#include <iostream>
#include <string>
#include <unistd.h>

void writeMessage(const Message& message) {
    std::string line;
    auto part = [&line](std::string_view text) {
        if (text.empty()) return;
        if (!line.empty()) line += ": ";
        line += text;
    };
    part(message.command);
    part(message.path);
    part(message.what);
    part(message.reason);
    line += '\n';
    line += message.after;
    // Anything written through the standard streams comes first, as it would
    // before a write to std::cerr, which is tied to std::cout.
    std::cout.flush();
    std::string_view rest = line;
    while (!rest.empty()) {
        ssize_t n = write(STDERR_FILENO, rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return; // standard error is where a failure would be told
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
}
