// The messages of personnel-data, all on standard error.
#pragma once

#include <string_view>

// One message, a line of the form COMMAND: PATH: WHAT: REASON; a part that is
// empty is left out together with its ": ". The path is shown as personnel
// shows a stored text (shownText): control characters, bidirectional controls
// and bytes that are not part of valid UTF-8 each as one "?", so that a file
// name cannot drive the terminal. The other parts are the program's own texts
// and go out as they are.
struct Message {
    std::string_view command = {}; // the subcommand, or "personnel-data" for the command line
    std::string_view path = {};    // the file the message is about
    std::string_view what = {};    // what happened, or where in the input
    std::string_view reason = {};  // why
    std::string_view after = {};   // lines that follow the message as they are (the usage)
};

// Writes out what standard output's streams hold, then the message and its
// line end in one write. A caller that buffers standard output of its own
// writes that out first, so that the two keep their order on one terminal.
void writeMessage(const Message& message);
