// Test support: temporary working directories, the record kinds and their
// images, and the program run from a pipe (no terminal), under a
// pseudo-terminal, and inside tmux.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <iosfwd>
#include <optional>
#include <string>
#include <sys/resource.h>
#include <sys/types.h>
#include <vector>

namespace harness {

using Bytes = std::vector<unsigned char>;

// The program under test, as built beside the tests.
const char* programPath();

// A fresh directory under /tmp, removed with everything in it at the end.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

// Files.
bool exists(const std::string& path);
Bytes readBytes(const std::string& path);
void writeBytes(const std::string& path, const Bytes& bytes);
Bytes concat(std::initializer_list<Bytes> parts);
std::string text(const Bytes& bytes);

// Record images, built byte by byte the way the files hold them.
Bytes persenel(std::int32_t code, const std::string& name, const std::string& family,
               const std::string& semat);
Bytes hoghughi(std::int32_t code, std::int32_t paie, std::int32_t ezafeh, std::int32_t padash,
               const std::string& name);
Bytes vamp(std::int32_t code, const std::string& name, const std::string& family, std::int32_t mablagh);
// The same fields written over an existing image: the bytes behind each
// text's zero byte keep what the image held, as a reused record buffer does.
void putPersenel(Bytes& record, std::int32_t code, const std::string& name, const std::string& family,
                 const std::string& semat);
void putHoghughi(Bytes& record, std::int32_t code, std::int32_t paie, std::int32_t ezafeh,
                 std::int32_t padash, const std::string& name);
void putVamp(Bytes& record, std::int32_t code, const std::string& name, const std::string& family,
             std::int32_t mablagh);
// Places `text` and a zero byte at `offset` of `record`, leaving the rest.
void putText(Bytes& record, std::size_t offset, const std::string& text);
void putInt(Bytes& record, std::size_t offset, std::int32_t value);

// ---- the record kinds ------------------------------------------------------------

// The values of one record of any kind; each kind uses its own fields.
struct RecordValues {
    std::int32_t code = 0;
    std::string name, family, semat;
    std::int32_t paie = 0, ezafeh = 0, padash = 0;
    std::int32_t mablagh = 0;
};

// One field of a record image: a 4-byte little-endian number or a text
// area (its text and a zero byte, so at most width - 1 characters).
struct RecordField {
    const char* name;
    std::size_t offset;
    std::size_t width;
    bool text;
};

// A record kind as the tests drive it: its menu entry, its file and layout,
// its records, and the questions of data entry and of change with the
// answers that give a set of values.
struct RecordKindInfo {
    std::string name;   // "Persenel": test names and messages
    std::string choice; // its number in every sub-menu ("1")
    std::string file;   // "persenel.dat"
    std::size_t size;   // bytes per record
    std::vector<RecordField> fields;
    std::size_t nameOffset;
    // Puts the values into their fields of a record image; every byte
    // behind a text's zero byte stays as it was.
    void (*put)(Bytes& record, const RecordValues& v);
    // The record the values make from a zero buffer.
    Bytes (*image)(const RecordValues& v);
    // Some record with this code, the same each time.
    Bytes (*sample)(std::int32_t code);
    std::vector<std::string> entryPrompts; // data entry, in asking order
    std::vector<std::string> (*entryAnswers)(const RecordValues& v);
    std::vector<std::string> changePrompts; // change, the new values in asking order
    std::vector<std::string> (*changeAnswers)(const RecordValues& v);

    const std::string& lastEntryPrompt() const { return entryPrompts.back(); }
    const RecordField& field(const std::string& fieldName) const;
};

// Persenel, Hoghughi and Vamp, in menu order.
const std::vector<RecordKindInfo>& recordKinds();
const RecordKindInfo& persenelKind();
const RecordKindInfo& hoghughiKind();
const RecordKindInfo& vampKind();
// The kind kept in this data file ("vamp.dat").
const RecordKindInfo& kindOfFile(const std::string& file);
void PrintTo(const RecordKindInfo& kind, std::ostream* os);

// Answers as typed: each followed by a line end.
std::string answerLines(const std::vector<std::string>& answers);
// The records of this kind with these codes, back to back.
Bytes samples(const RecordKindInfo& kind, std::initializer_list<std::int32_t> codes);

// How a run ended: the exit status, or the signal that ended it.
struct Ending {
    bool exited = false;
    int status = -1;
    int signal = 0;
};

// How a child ended, from the status waitpid gives.
Ending endingOf(int wstatus);

// Whether a process waits in the system call with this number (SYS_read,
// SYS_flock, ...), as /proc/PID/syscall tells; false while it runs.
bool blockedInSyscall(pid_t pid, long number);

struct PipeRun {
    Ending ending;
    std::string output;
};

struct PipeOptions {
    std::chrono::milliseconds timeout{20000};
    std::optional<rlim_t> fileSizeLimit;  // RLIMIT_FSIZE in bytes
    std::optional<uid_t> user;            // run as this user (and its group) when root
    std::vector<gid_t> groups;            // the user's supplementary groups (none when empty)
    std::vector<int> closed;              // standard descriptors the program starts without
    std::vector<std::string> environment; // NAME=VALUE added to the program's environment
};

// Starts the program in `dir` with standard input from `in` and standard
// output and error to `out`, in a session of its own (no controlling
// terminal: keys come from the input lines), set up as `options` say (the
// time-out is the caller's to keep). The caller reaps the child.
pid_t startProgram(const std::string& dir, const PipeOptions& options, int in, int out);

// The program started as startProgram does, on two pipes: `in` is the
// write end of its standard input, `out` the read end of its standard output
// and error. The caller closes both and reaps `pid`.
struct Child {
    pid_t pid = -1;
    int in = -1;
    int out = -1;
};
Child startOnPipes(const std::string& dir, const PipeOptions& options = {});

// Appends what can be read from a program's output pipe (non-blocking) to
// `output`; at its end or on an error the descriptor is closed and set to -1.
void readOutput(int& fd, std::string& output);

// The program run step by step on pipes, with no controlling terminal: the
// test sends each answer once the program's output shows its question.
class Session {
  public:
    explicit Session(const std::string& dir, const PipeOptions& options = {});
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    pid_t pid() const { return pid_; }
    const std::string& output() const { return output_; }

    void send(const std::string& text);
    // Waits until the output holds `text` `nth` times; fails the test on time-out.
    bool waitFor(const std::string& text, std::size_t nth = 1);
    // Waits until the program is stopped by a signal, or blocks in the system
    // call with this number.
    bool waitStopped();
    bool waitBlockedIn(long syscallNumber);
    void resume();
    // Closes standard input, collects the rest of the output and returns how
    // the program ended.
    Ending finish();

  private:
    void collect(int milliseconds);
    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    std::string output_;
    std::chrono::milliseconds timeout_;
};

// The program as a user other than root can run it: a copy in a directory
// of its own that every user may enter, since the build tree may lie in a
// private folder.
const char* programForAnyUser();

// Runs the program in `dir` with `input` on standard input, standard output
// collected, and no controlling terminal: keys come from the input lines.
PipeRun runPiped(const std::string& dir, const std::string& input, const PipeOptions& options = {});

// The sequence that clears the screen, and the output of a run split at it:
// one part per screen, the text before the first clear included.
inline const std::string clearSequence = "\x1b[H\x1b[2J";
std::vector<std::string> splitScreens(const std::string& output);

// A run inside tmux: the program on a real terminal emulator of the chosen
// size, typed at with send-keys and read with capture-pane.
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

} // namespace harness
