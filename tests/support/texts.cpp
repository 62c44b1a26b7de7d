#include "support/texts.h"

#include <algorithm>

namespace harness {

std::size_t occurrences(const std::string& text, const std::string& needle, Overlaps overlaps) {
    std::size_t step = overlaps == Overlaps::Skipped ? std::max<std::size_t>(needle.size(), 1) : 1;
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + step)) ++n;
    return n;
}

std::vector<std::string> splitScreens(const std::string& output) {
    std::vector<std::string> parts;
    std::size_t from = 0;
    for (std::size_t at = output.find(clearSequence); at != std::string::npos;
         at = output.find(clearSequence, from)) {
        parts.push_back(output.substr(from, at - from));
        from = at + clearSequence.size();
    }
    parts.push_back(output.substr(from));
    return parts;
}

} // namespace harness
