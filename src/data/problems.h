// import's problems with its input: every one counted, the first ones kept
// to be shown, so that a large bad input costs no more memory than a short
// one.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

inline constexpr std::size_t shownProblems = 20;

struct Problems {
    std::vector<std::string> lines; // the first shownProblems, without the command
    std::size_t count = 0;
};

void addProblem(Problems& problems, std::string line);

// Writes the lines kept, then "N more problems" for those that were not.
void writeProblems(const Problems& problems, std::string_view command);

// A field's value as a problem line ends in it: in double quotes, inner
// quotes doubled, shown as personnel shows a stored text (shownText), and
// when that is over 40 bytes cut to its first 40, backed up to a whole UTF-8
// character, then "...". `cut`: the value's last bytes were not kept, so it
// is cut in any case.
std::string quotedValue(std::string_view value, bool cut = false);

// A column name from the header as a problem line shows it: shown and cut
// as a value, without the quotes, except that an empty name is "".
std::string shownName(std::string_view name, bool cut = false);
