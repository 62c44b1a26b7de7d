// Test support: what the program shows, and the helpers that read a run's
// output.
#pragma once

#include <string>
#include <vector>

namespace harness {

// Whether occurrences that overlap an earlier one count.
enum class Overlaps : bool { Counted, Skipped };

// How often `needle` stands in `text`: at every place it begins, or with
// Skipped only where it begins behind the end of the last one counted.
std::size_t occurrences(const std::string& text, const std::string& needle,
                        Overlaps overlaps = Overlaps::Counted);

// The sequence that clears the screen, and the output of a run split at it:
// one part per screen, the text before the first clear included.
inline const std::string clearSequence = "\x1b[H\x1b[2J";
std::vector<std::string> splitScreens(const std::string& output);

} // namespace harness
