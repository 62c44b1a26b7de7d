// Test support: what the program shows, written out here as the operator
// reads it (its messages, prompts and menus), and the helpers that read a
// run's output.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <vector>

namespace harness {

// ---- messages and prompts ----------------------------------------------------------

// A record, a delete or a change that did not reach its file.
inline const std::string cantWrite = "can't write the file";
// Data entry without a file it can open for its records.
inline const std::string notFoundTheFile = "not found the file";
// A search without a file it can read.
inline const std::string cantOpen = "can't open";
// Data entry's question after each record, answered with one key.
inline const std::string continueQuestion = "continue   ? (Y/N)";
// The line a change shows between a match's old values and its prompts.
inline const std::string newDataRule = "----------new data--------------";
inline const std::string newDataLine = "----------new data--------------\n";
// The line behind each record of a listing.
inline const std::string nextUserLine = "-----------------------next user-------------------\n";

// The prompts of the main and input menus, and of the other menus.
inline const std::string selectNumberPrompt = "SELECT a NUMBER:";
inline const std::string selectPrompt = "select:";
// The code each action asks for first.
inline const std::string searchPrompt = "enter code to search:";
inline const std::string deletePrompt = "enter code to delete:";
inline const std::string changePrompt = "enter code to change:";

// ---- the menus -----------------------------------------------------------------------

// Each menu's rows from the top of a cleared screen as a terminal shows
// them, trailing blanks removed.
const std::vector<std::string>& mainMenuRows();
const std::vector<std::string>& inputMenuRows();
const std::vector<std::string>& searchMenuRows();
const std::vector<std::string>& deleteMenuRows();
const std::vector<std::string>& changeMenuRows();
const std::vector<std::string>& displayMenuRows();

// The first `n` rows, or all of them when there are fewer.
std::vector<std::string> top(const std::vector<std::string>& rows, std::size_t n);

// ---- reading the output ----------------------------------------------------------------

// Whether occurrences that overlap an earlier one count.
enum class Overlaps : bool { Counted, Skipped };

// How often `needle` stands in `text`: at every place it begins, or with
// Skipped only where it begins behind the end of the last one counted.
std::size_t occurrences(const std::string& text, const std::string& needle,
                        Overlaps overlaps = Overlaps::Counted);

// For each continue question of a data entry, in order: whether "can't
// write the file" stands between the last `prompt` before it (one of the
// record's prompts, such as its kind's last) and the question, that is
// whether that record was refused.
std::vector<bool> refusedRecords(const std::string& output, const std::string& prompt);

// The sequence that clears the screen, and the output of a run split at it:
// one part per screen, the text before the first clear included.
inline const std::string clearSequence = "\x1b[H\x1b[2J";
std::vector<std::string> splitScreens(const std::string& output);

// Checks that each option (without its dashes) is in a program's --help
// text, in its manual page (where roff writes each dash as \-) and in its
// README section.
void expectDocumented(const std::string& help, const std::string& manual, const std::string& readme,
                      std::initializer_list<const char*> options);

} // namespace harness
