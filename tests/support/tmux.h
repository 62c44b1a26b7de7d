// Test support: the program inside tmux, on a real terminal emulator of a
// chosen size, typed at with send-keys and read with capture-pane.
#pragma once

#include "support/process.h"

#include <string>
#include <utility>
#include <vector>

namespace harness {

class Tmux {
  public:
    Tmux(const std::string& dir, int width = 80, int height = 30, const std::string& command = "");
    ~Tmux();
    Tmux(const Tmux&) = delete;
    Tmux& operator=(const Tmux&) = delete;

    // The screen's rows, trailing blanks removed; row 1 is element 0.
    std::vector<std::string> screen();
    std::string row(int row) { return screen().at(static_cast<std::size_t>(row - 1)); }
    // The cursor, 1-based column and row.
    std::pair<int, int> cursor();

    // Types text literally, and named keys ("Enter", "Up", "C-c").
    void type(const std::string& literal);
    void key(const std::string& name);
    // Types an answer line: the text, then Enter.
    void answer(const std::string& line);

    // Waits until the program waits for a typed line (canonical mode) or for
    // a key (non-canonical), with its output settled. Fails the test on time-out.
    void waitForLine();
    void waitForKey();
    // Waits until the screen holds `needle`.
    void waitForText(const std::string& needle);
    // Waits for the program to end and returns how.
    Ending waitForEnd();
    bool ended();

    // The terminal's settings as the program's terminal has them now.
    bool canonical();

  private:
    std::string run(const std::string& args);
    void settle();
    bool blockedInRead();
    std::string socket_;
    std::string dir_;
    std::string statusFile_;
    std::string ttyPath_;
    int ttyFd_ = -1;
    int panePid_ = 0;
};

// Checks the whole screen: `rows` at the top and nothing below them.
void expectScreen(Tmux& t, const std::vector<std::string>& rows);

} // namespace harness
