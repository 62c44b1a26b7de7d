// The journal's lines: made, sealed with libsodium's SHA-256, appended under
// the journal's lock, read back and verified.

#include "data/journal.h"

#include "records/text.h"

#include <sodium.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The prev of a journal's first entry, as there is no line before it to name. It has the 64 digits
// of a real hash; readLastLine and verifyJournal both start from it, so they must keep using the
// same value.
constexpr std::string_view zeroHash = "0000000000000000000000000000000000000000000000000000000000000000";
// What appendLine puts between the hashed part of a line and its hash, and what lineHash looks for
// to find that part again. The two must agree byte for byte, or no line verifies.
constexpr std::string_view hashMember = ",\"hash\":\"";
// These words are written into the journal and are the keys of its files member. With a word
// changed, statesOf would take older lines to hold no file of that kind.
constexpr const char* kindWords[] = {"persenel", "hoghughi", "vamp"};
constexpr RecordKind kinds[] = {RecordKind::Persenel, RecordKind::Hoghughi, RecordKind::Vamp};

// The enum's value is the index into kindWords and Journal::files, so the order of the words has
// to follow the enum.
std::size_t kindIndex(RecordKind kind) { return static_cast<std::size_t>(kind); }

// openJournal passes ENOLCK for a lock the file system does not support, so that it gets this
// wording rather than strerror's.
std::string reasonOf(int code) {
    if (code == ENOLCK || code == EOPNOTSUPP) return "locks are not supported";
    return std::strerror(code);
}

// Leaves the journal closed, with the reason kept. Closing also drops the lock, and the fd of -1
// makes noteOutside and appendEntry return false from then on instead of writing after a failed
// line.
void fail(Journal& journal, int code) {
    journal.error = reasonOf(code);
    if (journal.fd >= 0) close(journal.fd);
    journal.fd = -1;
}

void putJsonString(std::string& out, std::string_view text) {
    out += '"';
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
            out += escaped;
        } else {
            out += c;
        }
    }
    out += '"';
}

// Begins with the comma, so it fits only after a first member; appendLine writes seq by hand for
// that reason.
void putMember(std::string& out, std::string_view key) {
    out += ",\"";
    out += key;
    out += "\":";
}

// The time now as the line writes it, UTC with milliseconds. The tests fix
// it through PERSONNEL_JOURNAL_TEST_TIME, to compare whole lines.
std::string timeNow() {
    if (const char* fixed = std::getenv("PERSONNEL_JOURNAL_TEST_TIME")) return fixed;
    auto now = std::chrono::system_clock::now().time_since_epoch();
    // One count of milliseconds gives both parts, so they cannot disagree: 1700000000123 gives the
    // second 1700000000 and the fraction .123.
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
    std::time_t seconds = static_cast<std::time_t>(ms / 1000);
    struct tm utc;
    gmtime_r(&seconds, &utc);
    char text[96];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                  static_cast<int>(ms % 1000));
    return text;
}

// The digest's 32 bytes become 64 lower-case hex digits and a zero byte, hence the size of hex.
// Hashes are compared as text, so the case of the digits matters.
std::string hexSha256(std::string_view bytes) {
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    char hex[crypto_hash_sha256_BYTES * 2 + 1];
    sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
    return hex;
}

// A missing file is written as null, which statesOf reads back as no state, since null is not an
// object.
void putState(std::string& out, const std::optional<FileState>& state) {
    if (!state) {
        out += "null";
        return;
    }
    out += "{\"size\":" + std::to_string(state->size) + ",\"inode\":" + std::to_string(state->inode) +
           ",\"mtime_ns\":" + std::to_string(state->mtimeNs) +
           ",\"ctime_ns\":" + std::to_string(state->ctimeNs) + "}";
}

std::optional<std::uint64_t> jsonUnsigned(std::string_view value) {
    // Twenty digits are the length of the largest 64-bit number, 18446744073709551615. A sign, a
    // space or a fraction makes the value unreadable rather than partly read.
    if (value.empty() || value.size() > 20) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : value) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return n;
}

// The `files` member's states; a kind missing or unreadable counts as no file.
FilesState statesOf(std::string_view files) {
    FilesState states;
    std::vector<JournalMember> members;
    if (!parseJsonObject(files, members)) return states;
    for (std::size_t k = 0; k < 3; ++k) {
        std::optional<std::string_view> value = memberValue(members, kindWords[k]);
        std::vector<JournalMember> fields;
        if (!value || !parseJsonObject(*value, fields)) continue;
        FileState state;
        // The slots and the names run in parallel: the number found under names[i] goes to
        // slots[i], so a new member has to be added at the same place in both.
        std::uint64_t* slots[] = {&state.size, &state.inode, &state.mtimeNs, &state.ctimeNs};
        const char* names[] = {"size", "inode", "mtime_ns", "ctime_ns"};
        bool whole = true;
        for (std::size_t i = 0; i < 4; ++i) {
            std::optional<std::string_view> field = memberValue(fields, names[i]);
            std::optional<std::uint64_t> n = field ? jsonUnsigned(*field) : std::nullopt;
            if (n) *slots[i] = *n;
            whole = whole && n.has_value();
        }
        // A state counts only with all four numbers. With one missing the kind stays without a
        // state, as for a file that does not exist.
        if (whole) states[k] = state;
    }
    return states;
}

// Reads the last line of the journal (ending at `length`, an LF there) into
// the journal's seq, hash and files.
bool readLastLine(Journal& journal, off_t length) {
    // The values of an empty journal, whose first entry gets seq 1 and a prev of zeros. They also
    // stand when the last line cannot be parsed.
    journal.lastSeq = 0;
    journal.lastHash = std::string(zeroHash);
    journal.files = {};
    if (length == 0) return true;
    std::string tail;
    // Reads a window at the end of the file and doubles it until the whole last line is inside, so
    // a long journal is not read through. A last line of 5000 bytes does not fit the first 4096,
    // but does fit the next 8192.
    for (off_t want = 4096;; want *= 2) {
        off_t from = length > want ? length - want : 0;
        tail.resize(static_cast<std::size_t>(length - from));
        Transfer got =
            preadFully(journal.fd, {reinterpret_cast<unsigned char*>(tail.data()), tail.size()}, from);
        if (got.error.failed()) {
            fail(journal, got.error.code);
            return false;
        }
        tail.resize(got.done);
        // The search starts before the closing LF, which would otherwise be found as the line's
        // start. In "a\nbc\n" it begins at index 3 and finds the LF at 1, so the line is "bc\n".
        // With no earlier LF and from at 0, the file is a single line.
        std::size_t start = tail.size() >= 2 ? tail.rfind('\n', tail.size() - 2) : std::string::npos;
        if (start != std::string::npos || from == 0) {
            tail.erase(0, start == std::string::npos ? 0 : start + 1);
            break;
        }
    }
    if (!tail.empty() && tail.back() == '\n') tail.pop_back();
    std::vector<JournalMember> members;
    if (!parseJournalLine(tail, members)) return true; // a line that cannot be read: verify tells
    if (auto seq = memberValue(members, "seq")) journal.lastSeq = jsonUnsigned(*seq).value_or(0);
    if (auto hash = memberValue(members, "hash"))
        if (auto text = jsonString(*hash)) journal.lastHash = *text;
    if (auto files = memberValue(members, "files")) journal.files = statesOf(*files);
    return true;
}

// A missing journal made: 0600, with the group's read and write bits that
// hoghughi.dat has, in its group; the folder synced after.
int makeJournal(const Journal& journal) {
    // O_EXCL makes the creation fail with EEXIST when another writer got there first, and
    // openJournal then opens that writer's file. The mode starts at 0600, so the group gets no
    // access before the file is in the right group.
    int fd = open(journal.path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return -1;
    // The group bits are given only once the group itself is set: a model of 0664 gives 0660, one
    // of 0640 gives 0640. Without a model, or when the group can't be changed, the journal stays
    // at 0600 and is still used.
    struct stat model;
    std::string modelPath = dataPathIn(journal.folder, RecordKind::Hoghughi);
    if (stat(modelPath.c_str(), &model) == 0 && fchown(fd, static_cast<uid_t>(-1), model.st_gid) == 0)
        (void)fchmod(fd, 0600 | (model.st_mode & 0060));
    (void)syncFolder(journal.folder.c_str());
    return fd;
}

bool writeLine(Journal& journal, std::string_view line) {
    Transfer put = writeFully(journal.fd, {reinterpret_cast<const unsigned char*>(line.data()), line.size()});
    if (put.error.failed()) {
        int code = put.error.code;
        // A part-line left by a full disk is cut by the next writer.
        fail(journal, code);
        return false;
    }
    // The entry counts as written only when it has reached the disk. A failure here closes the
    // journal like a failed write, though the line may already be in the file.
    if (fdatasync(journal.fd) != 0) {
        fail(journal, errno);
        return false;
    }
    return true;
}

} // namespace

std::string dataPathIn(const std::string& folder, RecordKind kind) {
    const char* name = kindStore(kind).fileName;
    // For "." the bare name is used, so paths show no "./" before it.
    return folder == "." ? std::string(name) : folder + "/" + name;
}

// Any failure of stat gives no state, not only a missing file. Links are followed, so the state is
// that of the file they lead to.
std::optional<FileState> fileStateOf(const char* path) {
    struct stat st;
    if (stat(path, &st) != 0) return std::nullopt;
    auto ns = [](const struct timespec& t) {
        // Seconds and nanoseconds in one number: 1 s and 5 ns give 1000000005.
        return static_cast<std::uint64_t>(t.tv_sec) * 1000000000u + static_cast<std::uint64_t>(t.tv_nsec);
    };
    return FileState{static_cast<std::uint64_t>(st.st_size), static_cast<std::uint64_t>(st.st_ino),
                     ns(st.st_mtim), ns(st.st_ctim)};
}

std::string runningUserName() {
    uid_t uid = getuid();
    struct passwd entry;
    struct passwd* found = nullptr;
    std::vector<char> buffer(16384);
    // getpwuid_r returns 0 with a null result for a user without an entry, so both are tested;
    // such a user is shown by number. The name lies in buffer and is copied into the returned
    // string before buffer goes.
    if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr)
        return found->pw_name;
    return std::to_string(uid);
}

// On success the journal is open, locked and loaded with its last seq, hash and file states. The
// lock is held until closeJournal or a failure, so no other writer that takes it can add a line
// between this reading and the next append.
bool openJournal(Journal& journal, const std::string& folder, bool create) {
    journal = Journal{};
    journal.folder = folder;
    journal.path = folder == "." ? std::string(journalFileName) : folder + "/" + journalFileName;
    if (sodium_init() < 0) {
        journal.error = "libsodium cannot start";
        return false;
    }
    journal.fd = open(journal.path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
    if (journal.fd < 0 && errno == ENOENT) {
        // A missing journal that may not be created returns false with no reason set, unlike the
        // failures below.
        if (!create) return false;
        journal.fd = makeJournal(journal);
        if (journal.fd < 0 && errno == EEXIST) // made meanwhile by another writer
            journal.fd = open(journal.path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
    }
    if (journal.fd < 0) {
        fail(journal, errno);
        return false;
    }
    FileError lockError;
    // The lock comes before the size is taken and the last line read: another writer could
    // otherwise append in between, and two entries would get the same seq and prev.
    Lock lock = lockExclusive(journal.fd, lockError);
    if (lock != Lock::Held) {
        journal.busy = lockError.problem == FileProblem::Busy;
        // A busy lock is marked apart from other failures. This branch leaves the descriptor open
        // for the close below, while fail has already closed it and set it to -1.
        if (journal.busy)
            journal.error = "its lock is busy";
        else
            fail(journal, lock == Lock::Unsupported ? ENOLCK : lockError.code);
        if (journal.fd >= 0) close(journal.fd);
        journal.fd = -1;
        return false;
    }
    struct stat st;
    if (fstat(journal.fd, &st) != 0) {
        fail(journal, errno);
        return false;
    }
    // A torn last line (no LF at its end) is cut back to the last LF.
    off_t length = st.st_size;
    // Only the last byte is read to tell whether the last line is whole, as appendLine ends each
    // entry with an LF.
    if (length > 0) {
        char last = 0;
        Transfer got = preadFully(journal.fd, {reinterpret_cast<unsigned char*>(&last), 1}, length - 1);
        if (got.error.failed()) {
            fail(journal, got.error.code);
            return false;
        }
        if (last != '\n') {
            off_t cut = length;
            std::string block(4096, '\0');
            // Goes back block by block to the last LF. From a length of 10000 it reads bytes 5904
            // to 9999, then 1808 to 5903, then 0 to 1807. With no LF anywhere cut reaches 0 and
            // the file is emptied.
            while (cut > 0) {
                off_t from = cut > 4096 ? cut - 4096 : 0;
                auto size = static_cast<std::size_t>(cut - from);
                got = preadFully(journal.fd, {reinterpret_cast<unsigned char*>(block.data()), size}, from);
                if (got.error.failed()) {
                    fail(journal, got.error.code);
                    return false;
                }
                std::size_t at = std::string_view(block.data(), size).rfind('\n');
                if (at != std::string_view::npos) {
                    // One past the LF, so that the last whole line keeps its end.
                    cut = from + static_cast<off_t>(at) + 1;
                    break;
                }
                cut = from;
            }
            // The cut is synced before anything is appended. Left in place, the part-line would
            // run together with the next entry into one unreadable line.
            if (ftruncate(journal.fd, cut) != 0 || fsync(journal.fd) != 0) {
                fail(journal, errno);
                return false;
            }
            length = cut;
        }
    }
    return readLastLine(journal, length);
}

namespace {

// The entry's line, with the files as the journal holds them now, sealed and
// appended with one write, then synced.
bool appendLine(Journal& journal, const JournalEntry& entry) {
    std::string line;
    // The number after the last line's. It is raised in the journal only once the line is written,
    // so a failed append uses up no number.
    line += "{\"seq\":" + std::to_string(journal.lastSeq + 1);
    putMember(line, "time");
    putJsonString(line, timeNow());
    putMember(line, "who");
    putJsonString(line, entry.who);
    putMember(line, "program");
    putJsonString(line, entry.program);
    putMember(line, "address");
    putJsonString(line, entry.address);
    putMember(line, "action");
    putJsonString(line, entry.action);
    if (entry.kind) {
        putMember(line, "kind");
        putJsonString(line, kindWords[kindIndex(*entry.kind)]);
    }
    if (entry.record) {
        putMember(line, "record");
        line += std::to_string(*entry.record);
    }
    if (entry.code) {
        putMember(line, "code");
        line += std::to_string(*entry.code);
    }
    // before and after are JSON already and go in as they are, not as quoted strings. The caller
    // must pass a whole value without an LF, which would end the line early.
    if (!entry.before.empty()) {
        putMember(line, "before");
        line += entry.before;
    }
    if (!entry.after.empty()) {
        putMember(line, "after");
        line += entry.after;
    }
    const std::pair<const char*, const std::optional<std::uint64_t>*> counts[] = {
        {"records", &entry.records}, {"before_records", &entry.beforeRecords}, {"bytes", &entry.bytes}};
    for (const auto& [key, value] : counts) {
        // Only an absent count is left out; a count of 0 is written, as "records":0.
        if (!*value) continue;
        putMember(line, key);
        line += std::to_string(**value);
    }
    if (!entry.name.empty()) {
        putMember(line, "name");
        putJsonString(line, entry.name);
    }
    if (!entry.change.empty()) {
        putMember(line, "change");
        putJsonString(line, entry.change);
    }
    // Every entry carries the states of all three kinds, whichever it is about, so the last line
    // alone tells the next writer and verifyJournal what each file should look like.
    putMember(line, "files");
    line += "{";
    for (std::size_t k = 0; k < 3; ++k) {
        if (k > 0) line += ',';
        putJsonString(line, kindWords[k]);
        line += ':';
        putState(line, journal.files[k]);
    }
    line += "}";
    putMember(line, "prev");
    putJsonString(line, journal.lastHash);
    // The hash covers the line as a complete object without its hash member: for
    // {"seq":1,...,"prev":"00..." it is taken over that text and a closing brace. As prev is
    // inside, each hash depends on the line before it.
    std::string hash = hexSha256(line + "}");
    line += std::string(hashMember) + hash + "\"}\n";
    if (!writeLine(journal, line)) return false;
    // Moves on only after the write, so that the next entry appended through this journal follows
    // on from this one without reading the file again.
    ++journal.lastSeq;
    journal.lastHash = hash;
    return true;
}

} // namespace

// Compares the data file with the state last recorded and logs an "outside" entry when they
// differ. It has to run before the caller changes the file, or the caller's own change would be
// taken for someone else's. With createdHere the file counts as missing, although it is already on
// disk.
bool noteOutside(Journal& journal, RecordKind kind, bool createdHere) {
    if (journal.fd < 0) return false;
    std::string path = dataPathIn(journal.folder, kind);
    std::optional<FileState> now = createdHere ? std::nullopt : fileStateOf(path.c_str());
    const std::optional<FileState>& recorded = journal.files[kindIndex(kind)];
    // Nothing is written when the states agree, which includes no file now and none recorded.
    if (now == recorded) return true;
    std::size_t size = kindStore(kind).recordSize;
    JournalEntry entry;
    entry.action = "outside";
    entry.kind = kind;
    // Whole records only, by integer division: with records of 72 bytes, a file of 150 bytes
    // counts as 2.
    entry.beforeRecords = recorded ? recorded->size / size : 0;
    entry.records = now ? now->size / size : 0;
    // The line holds the state just looked at.
    journal.files[kindIndex(kind)] = now;
    return appendLine(journal, entry);
}

// Records the kind's file as it is now, so it has to be called after the change to that file is
// finished. A later write would show up as an outside change at the next noteOutside.
bool appendEntry(Journal& journal, const JournalEntry& entry) {
    if (journal.fd < 0) return false;
    if (entry.kind) {
        std::string path = dataPathIn(journal.folder, *entry.kind);
        journal.files[kindIndex(*entry.kind)] = fileStateOf(path.c_str());
    }
    return appendLine(journal, entry);
}

void closeJournal(Journal& journal) {
    if (journal.fd >= 0) close(journal.fd); // the lock goes with it
    // With the fd at -1 a second call does nothing.
    journal.fd = -1;
}

// ---- reading ----

namespace {

// The end of the JSON value that starts at `at`, or npos.
std::size_t valueEnd(std::string_view text, std::size_t at) {
    if (at >= text.size()) return std::string_view::npos;
    char c = text[at];
    if (c == '"') {
        for (std::size_t i = at + 1; i < text.size(); ++i) {
            // Steps over the escaped character, so that the \" inside a string does not end it.
            if (text[i] == '\\') {
                ++i;
            } else if (text[i] == '"') {
                return i + 1;
            }
        }
        return std::string_view::npos;
    }
    if (c == '{' || c == '[') {
        int depth = 0;
        for (std::size_t i = at; i < text.size(); ++i) {
            char d = text[i];
            if (d == '"') {
                // Strings inside an object or array are skipped whole, so that the brace in
                // {"a":"}"} does not count. The index is set to the string's last byte because the
                // loop then adds one.
                std::size_t end = valueEnd(text, i);
                if (end == std::string_view::npos) return end;
                i = end - 1;
            } else if (d == '{' || d == '[') {
                ++depth;
            } else if (d == '}' || d == ']') {
                if (--depth == 0) return i + 1;
            }
        }
        return std::string_view::npos;
    }
    // A number, true, false or null runs to the next comma or closing bracket. An empty value, as
    // in {"a":}, gives npos.
    std::size_t i = at;
    while (i < text.size() && text[i] != ',' && text[i] != '}' && text[i] != ']') ++i;
    return i == at ? std::string_view::npos : i;
}

} // namespace

// Splits one level only; nested values stay as raw text for another call. The members are views
// into object, which must outlive them. No spaces are accepted around keys, as appendLine writes
// none. On false, members may hold those read before the failure.
bool parseJsonObject(std::string_view object, std::vector<JournalMember>& members) {
    members.clear();
    if (object.size() < 2 || object.front() != '{' || object.back() != '}') return false;
    std::size_t at = 1;
    if (object.size() == 2) return true;
    for (;;) {
        std::size_t keyEnd = valueEnd(object, at);
        if (object[at] != '"' || keyEnd == std::string_view::npos || keyEnd >= object.size() ||
            object[keyEnd] != ':')
            return false;
        std::size_t valueAt = keyEnd + 1;
        std::size_t end = valueEnd(object, valueAt);
        if (end == std::string_view::npos || end >= object.size()) return false;
        // Cuts the quotes off the key. For {"seq":7} at is 1 and keyEnd 6, so the key is the 3
        // bytes from 2, seq, and the value is the one byte at 7. Escapes in a key are not decoded.
        members.push_back({object.substr(at + 1, keyEnd - at - 2), object.substr(valueAt, end - valueAt)});
        // Text after the closing brace makes the line unreadable, even if it ends in a brace too.
        if (object[end] == '}') return end + 1 == object.size();
        if (object[end] != ',') return false;
        at = end + 1;
    }
}

bool parseJournalLine(std::string_view line, std::vector<JournalMember>& members) {
    return parseJsonObject(line, members);
}

// The value is raw JSON, a string still in its quotes. When a key is repeated the first one
// counts.
std::optional<std::string_view> memberValue(const std::vector<JournalMember>& members, std::string_view key) {
    for (const JournalMember& member : members)
        if (member.key == key) return member.value;
    return std::nullopt;
}

// Only a quoted value gives a text; a number or null gives nullopt, which callers treat like a
// missing member.
std::optional<std::string> jsonString(std::string_view value) {
    if (value.size() < 2 || value.front() != '"' || value.back() != '"') return std::nullopt;
    std::string text;
    for (std::size_t i = 1; i + 1 < value.size(); ++i) {
        char c = value[i];
        if (c != '\\') {
            text += c;
            continue;
        }
        char e = value[++i];
        switch (e) {
        case 'n': text += '\n'; break;
        case 't': text += '\t'; break;
        case 'r': text += '\r'; break;
        case 'b': text += '\b'; break;
        case 'f': text += '\f'; break;
        case 'u': {
            unsigned code =
                static_cast<unsigned>(std::strtoul(std::string(value.substr(i + 1, 4)).c_str(), nullptr, 16));
            // Ends on the last of the four digits; the loop's own step moves past it.
            i += 4;
            if (code < 0x80) {
                text += static_cast<char>(code);
            } else if (code < 0x800) {
                text += static_cast<char>(0xc0 | (code >> 6));
                text += static_cast<char>(0x80 | (code & 0x3f));
            } else {
                text += static_cast<char>(0xe0 | (code >> 12));
                text += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
                text += static_cast<char>(0x80 | (code & 0x3f));
            }
            break;
        }
        // The quote, the backslash and the slash stand for themselves.
        default: text += e;
        }
    }
    return text;
}

std::string shownValue(std::optional<std::string_view> value) {
    // A missing member and a null both show as nothing.
    if (!value || *value == "null") return "";
    if (auto text = jsonString(*value)) return shownText(*text);
    return shownText(*value);
}

std::vector<FieldChange> fieldChanges(std::optional<std::string_view> before,
                                      std::optional<std::string_view> after) {
    std::vector<JournalMember> old, now;
    if (before) (void)parseJsonObject(*before, old);
    if (after) (void)parseJsonObject(*after, now);
    std::vector<FieldChange> fields;
    // The fields and their order come from the record after the change, or from the one before
    // when there is none after, as for a deletion.
    for (const JournalMember& member : now.empty() ? old : now) {
        FieldChange field{member.key, memberValue(old, member.key), memberValue(now, member.key)};
        // Compares the raw JSON, so no value is decoded. A field present on one side only counts
        // as different.
        field.differs = !(field.before && field.after && *field.before == *field.after);
        fields.push_back(field);
    }
    return fields;
}

std::optional<std::string> lineHash(std::string_view line) {
    // Searches from the end, because before and after are raw JSON and could hold such a member
    // earlier in the line. Inside a string the quotes are escaped, so the marker cannot match
    // there.
    std::size_t at = line.rfind(hashMember);
    if (at == std::string_view::npos) return std::nullopt;
    return hexSha256(std::string(line.substr(0, at)) + "}");
}

// Needs only read access and takes no lock, so an entry being appended at the same moment may be
// seen in part and reported as torn.
JournalLines readJournal(const std::string& folder) {
    JournalLines result;
    std::string path = folder == "." ? std::string(journalFileName) : folder + "/" + journalFileName;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // A missing journal sets both missing and error, so callers that tell them apart must look
        // at missing first.
        result.missing = errno == ENOENT;
        result.error = std::strerror(errno);
        return result;
    }
    std::string bytes;
    char block[65536];
    for (;;) {
        ssize_t got = read(fd, block, sizeof block);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            result.error = std::strerror(errno);
            close(fd);
            return result;
        }
        if (got == 0) break;
        bytes.append(block, static_cast<std::size_t>(got));
    }
    close(fd);
    std::size_t at = 0;
    while (at < bytes.size()) {
        std::size_t end = bytes.find('\n', at);
        if (end == std::string::npos) {
            // Bytes after the last LF are left out of lines, so a part-line is never checked as an
            // entry.
            result.torn = true;
            break;
        }
        result.lines.push_back(bytes.substr(at, end - at));
        at = end + 1;
    }
    return result;
}

// Checks each line's own hash, its link to the line before and its number, then compares the last
// recorded states with the files on disk. It goes on after a problem, so one run lists them all.
Verdicts verifyJournal(const std::string& folder) {
    Verdicts verdicts;
    JournalLines journal = readJournal(folder);
    if (journal.missing) {
        verdicts.lines.push_back("journal: no journal.log");
        verdicts.status = 1;
        return verdicts;
    }
    if (!journal.error.empty()) {
        verdicts.lines.push_back("journal: can't read journal.log: " + journal.error);
        verdicts.status = 1;
        return verdicts;
    }
    if (journal.torn) verdicts.lines.push_back("journal: torn last line ignored");
    std::string prevHash(zeroHash);
    FilesState states;
    // The last line that names each kind, for the message below; it stays 0 for a kind no entry
    // names.
    std::array<std::size_t, 3> lookedAt = {0, 0, 0};
    bool broken = false;
    std::vector<JournalMember> members;
    for (std::size_t i = 0; i < journal.lines.size(); ++i) {
        const std::string& line = journal.lines[i];
        std::string n = std::to_string(i + 1);
        bool parsed = parseJournalLine(line, members);
        std::optional<std::string> hash;
        std::optional<std::string> want = lineHash(line);
        if (parsed)
            if (auto value = memberValue(members, "hash")) hash = jsonString(*value);
        if (!parsed || !hash || !want || *hash != *want) {
            verdicts.lines.push_back("journal: line " + n + ": hash does not match");
            broken = true;
        }
        std::optional<std::string> prev;
        if (parsed)
            if (auto value = memberValue(members, "prev")) prev = jsonString(*value);
        if (!prev || *prev != prevHash) {
            verdicts.lines.push_back("journal: line " + n + ": prev is not line " + std::to_string(i) +
                                     "'s hash");
            broken = true;
        }
        std::optional<std::uint64_t> seq;
        if (parsed)
            if (auto value = memberValue(members, "seq")) seq = jsonUnsigned(*value);
        if (!seq || *seq != i + 1) {
            std::string shown = parsed && memberValue(members, "seq")
                                    ? std::string(*memberValue(members, "seq"))
                                    : std::string("missing");
            verdicts.lines.push_back("journal: line " + n + ": seq is " + shown + ", expected " + n);
            broken = true;
        }
        prevHash = hash.value_or("");
        if (!parsed) continue;
        // Each line replaces the states of the one before, so after the loop they are those of the
        // last line that holds any.
        if (auto files = memberValue(members, "files")) states = statesOf(*files);
        if (auto kind = memberValue(members, "kind"))
            for (std::size_t k = 0; k < 3; ++k)
                if (jsonString(*kind) == kindWords[k]) lookedAt[k] = i + 1;
    }
    for (std::size_t k = 0; k < 3; ++k) {
        std::string path = dataPathIn(folder, kinds[k]);
        // Size, inode and both times have to agree. A change of mode alone moves the ctime and so
        // counts as a change. A file missing on disk agrees only with a recorded null.
        if (fileStateOf(path.c_str()) == states[k]) continue;
        verdicts.lines.push_back("journal: " + std::string(kindStore(kinds[k]).fileName) +
                                 " changed since line " + std::to_string(lookedAt[k]));
        broken = true;
    }
    if (broken) {
        verdicts.status = 1;
        return verdicts;
    }
    // An empty journal also ends here when no data file exists, with 0 entries and the hash of
    // zeros.
    verdicts.lines.push_back("journal: " + std::to_string(journal.lines.size()) +
                             " entries, chain intact, last hash " + prevHash);
    return verdicts;
}
