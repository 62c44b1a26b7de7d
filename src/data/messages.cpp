// Every message of personnel-data goes out through writeMessage: one format,
// and one place where a file name is made safe to show.

#include "data/messages.h"

#include "records/text.h"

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
    // A name from the command line may hold anything a file name can: it
    // goes out as personnel shows a stored text, never as bytes that could
    // move the cursor, recolour or clear the screen, turn the text around or
    // start a line of its own.
    part(shownText(message.path));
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
