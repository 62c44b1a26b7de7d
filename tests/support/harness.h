// Test support, the one header the tests include: temporary working
// directories and files, the record kinds and their images, the program run
// from pipes (no terminal), on a pseudo-terminal and inside tmux, and what
// the program shows.
//
// Each part has a header and a source of its own:
//   files.h    temporary directories, whole files, record images
//   kinds.h    the record kinds, their layouts, questions and answers
//   process.h  the program as a child process on pipes, and how it ended
//   pty.h      a child on a pseudo-terminal of its own
//   texts.h    the program's texts, and helpers that read its output
//   tmux.h     the program on a terminal emulator inside tmux
#pragma once

#include "support/files.h"
#include "support/kinds.h"
#include "support/process.h"
#include "support/pty.h"
#include "support/texts.h"
#include "support/tmux.h"
