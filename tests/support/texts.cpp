#include "support/texts.h"

namespace harness {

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
