// Test support: what the program shows, and the helpers that read a run's
// output.
#pragma once

#include <string>
#include <vector>

namespace harness {

// The sequence that clears the screen, and the output of a run split at it:
// one part per screen, the text before the first clear included.
inline const std::string clearSequence = "\x1b[H\x1b[2J";
std::vector<std::string> splitScreens(const std::string& output);

} // namespace harness
