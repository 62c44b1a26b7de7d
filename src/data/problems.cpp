// The problems import finds: counted, the first ones kept, written in the
// order they were found; and a value shown safely and briefly in them.

#include "data/problems.h"

#include "data/messages.h"
#include "records/text.h"

namespace {

constexpr std::size_t shownValueSize = 40;

bool continuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

} // namespace

void addProblem(Problems& problems, std::string line) {
    if (problems.count++ < shownProblems) problems.lines.push_back(std::move(line));
}

void writeProblems(const Problems& problems, std::string_view command) {
    for (const std::string& line : problems.lines) writeMessage({.command = command, .what = line});
    if (problems.count > problems.lines.size())
        writeMessage({.command = command,
                      .what = std::to_string(problems.count - problems.lines.size()) + " more problems"});
}

namespace {

std::string shownAndCut(std::string_view value, bool cut) {
    std::string shown = shownText(value);
    if (shown.size() > shownValueSize || cut) {
        // The shown text is valid UTF-8: the cut backs up to a character's
        // first byte.
        std::size_t end = std::min(shown.size(), shownValueSize);
        while (end > 0 && end < shown.size() && continuationByte(shown[end])) --end;
        shown.resize(end);
        shown += "...";
    }
    return shown;
}

} // namespace

std::string shownName(std::string_view name, bool cut) {
    if (name.empty() && !cut) return "\"\"";
    return shownAndCut(name, cut);
}

std::string quotedValue(std::string_view value, bool cut) {
    std::string shown = shownAndCut(value, cut);
    std::string quoted = "\"";
    for (char c : shown) {
        if (c == '"') quoted += '"';
        quoted += c;
    }
    return quoted + '"';
}
