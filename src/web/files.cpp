// The pages' reads and writes of the data files, through the record store.

#include "web/files.h"

#include "console/console.h"

#include <cerrno>
#include <cstring>
#include <limits>
#include <openssl/evp.h>

namespace {

std::size_t recordSize(RecordKind kind) { return kindStore(kind).recordSize; }

void keep(FileError* error, const FileError& what) {
    if (error) *error = what;
}

StoredRecord stored(std::size_t number, std::span<const unsigned char> bytes) {
    StoredRecord r;
    r.number = number;
    r.size = bytes.size();
    std::copy(bytes.begin(), bytes.end(), r.bytes.begin());
    return r;
}

bool containsWithoutCase(std::string_view haystack, std::string_view needle) {
    auto lower = [](unsigned char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + 32) : c;
    };
    if (needle.size() > haystack.size()) return false;
    for (std::size_t i = 0; i + needle.size() <= haystack.size(); ++i) {
        std::size_t k = 0;
        while (k < needle.size() && lower(static_cast<unsigned char>(haystack[i + k])) ==
                                        lower(static_cast<unsigned char>(needle[k])))
            ++k;
        if (k == needle.size()) return true;
    }
    return false;
}

} // namespace

std::size_t largestRecordNumber(RecordKind kind) {
    return static_cast<std::size_t>(std::numeric_limits<off_t>::max()) / recordSize(kind);
}

std::optional<std::size_t> recordCount(RecordKind kind, FileError* error) {
    RecordFile file = openForReading(kind);
    if (!file.usable()) {
        if (file.absent()) return 0;
        if (error) *error = file.error();
        return std::nullopt;
    }
    off_t length = file.length();
    (void)closeFile(file); // only read: nothing to sync
    return length < 0 ? 0 : static_cast<std::size_t>(length) / recordSize(kind);
}

std::string fileRefusal(RecordKind kind, std::string_view what) {
    FileError error;
    std::string text(what);
    // Looked at again only for the words: nothing is read or written here.
    if (!recordCount(kind, &error) &&
        (error.problem == FileProblem::ForeignLink || error.problem == FileProblem::LinkToLink))
        text += std::string(": ") + linkReason(error.problem);
    return text;
}

bool readRecords(RecordKind kind, std::size_t first, std::size_t count, std::vector<StoredRecord>& out,
                 FileError* error) {
    if (first == 0 || first > largestRecordNumber(kind)) return true;
    RecordFile file = openForReading(kind);
    if (!file.usable()) {
        if (!file.absent()) keep(error, file.error());
        return file.absent();
    }
    std::array<unsigned char, largestRecord> buffer{};
    RecordBytes bytes{buffer.data(), recordSize(kind)};
    if (!seekRecord(file, first - 1)) {
        keep(error, file.error());
        return false;
    }
    for (std::size_t n = first; n < first + count && readRecord(file, bytes); ++n)
        out.push_back(stored(n, bytes));
    bool ok = !file.readFailed();
    if (!ok) keep(error, file.error());
    (void)closeFile(file);
    return ok;
}

bool textMatches(std::span<const unsigned char> record, RecordKind kind, std::string_view text) {
    for (const RecordField& field : recordFields(kind)) {
        if (field.type != FieldType::Text) continue;
        if (containsWithoutCase(storedText(TextField{record.data() + field.offset, field.width}), text))
            return true;
    }
    return false;
}

bool findRecords(RecordKind kind, std::optional<std::int32_t> code, std::optional<std::string> text,
                 std::vector<StoredRecord>& out, FileError* error) {
    RecordFile file = openForReading(kind);
    if (!file.usable()) {
        if (!file.absent()) keep(error, file.error());
        return file.absent();
    }
    std::array<unsigned char, largestRecord> buffer{};
    RecordBytes bytes{buffer.data(), recordSize(kind)};
    for (std::size_t n = 1; readRecord(file, bytes); ++n) {
        if (code && recordCode(bytes) != *code) continue;
        if (text && !textMatches(bytes, kind, *text)) continue;
        out.push_back(stored(n, bytes));
    }
    bool ok = !file.readFailed();
    if (!ok) keep(error, file.error());
    (void)closeFile(file);
    return ok;
}

std::string fingerprint(std::span<const unsigned char> record) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(record.data(), record.size(), digest, &length, EVP_sha256(), nullptr);
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 15];
    }
    return out;
}

Write appendRecord(RecordKind kind, std::span<const unsigned char> record, FileError* error) {
    RecordFile file = openForAppend(kind);
    if (!file.usable()) {
        keep(error, file.error());
        return Write::Refused;
    }
    std::array<unsigned char, largestRecord> buffer{};
    std::copy(record.begin(), record.end(), buffer.begin());
    bool written = writeRecord(file, {buffer.data(), record.size()});
    FileError why = file.error();
    bool closed = closeFile(file);
    if (written && closed) return Write::Done;
    keep(error, written ? file.error() : why);
    return Write::Refused;
}

Write changeRecord(RecordKind kind, std::size_t number, std::string_view expected,
                   const std::function<Applied(std::span<unsigned char> record)>& apply,
                   StoredRecord& current, bool& formBad, FileError* error) {
    formBad = false;
    if (number == 0 || number > largestRecordNumber(kind)) return Write::Gone;
    RecordFile file = openForUpdate(kind);
    if (!file.usable()) {
        if (file.absent()) return Write::Gone;
        keep(error, file.error());
        return Write::Refused;
    }
    std::array<unsigned char, largestRecord> buffer{};
    RecordBytes bytes{buffer.data(), recordSize(kind)};
    if (!seekRecord(file, number - 1) || !readRecord(file, bytes)) {
        (void)closeFile(file);
        return Write::Gone;
    }
    current = stored(number, bytes);
    if (apply(bytes) == Applied::Bad) {
        formBad = true;
        (void)closeFile(file);
        return Write::Changed;
    }
    if (fingerprint(current.view()) != expected) {
        (void)closeFile(file);
        return Write::Changed;
    }
    // The rewrite itself checks, under the lock, that the file still holds
    // the record as it was read.
    bool rewritten = rewriteLastRead(file, bytes);
    FileError why = file.error();
    bool closed = closeFile(file);
    if (rewritten) {
        if (closed) return Write::Done;
        keep(error, file.error());
        return Write::Refused;
    }
    if (why.problem == FileProblem::RecordChanged || why.problem == FileProblem::Replaced) {
        // Show the record as it is now, if there still is one.
        std::vector<StoredRecord> now;
        if (readRecords(kind, number, 1, now) && !now.empty()) {
            current = now.front();
            return Write::Changed;
        }
        return Write::Gone;
    }
    keep(error, why);
    return Write::Refused;
}

Write deleteRecord(RecordKind kind, std::size_t number, std::string_view expected, FileError* error) {
    WorkFile work = openTemp();
    RecordFile data = openForUpdate(kind);
    (void)lockForReplacing(data); // a failed lock refuses the replacement below
    std::array<unsigned char, largestRecord> buffer{};
    RecordBytes bytes{buffer.data(), recordSize(kind)};
    bool found = false, changed = false;
    for (std::size_t n = 1; readRecord(data, bytes); ++n) {
        if (n != number) {
            (void)writeRecord(work, bytes); // a refused write leaves the work file unsound
            continue;
        }
        found = true;
        changed = fingerprint(bytes) != expected;
        if (changed) break; // nothing is written: the scan need not go on
    }
    if (!found || changed || data.readFailed()) {
        discardTemp(work);
        FileError why = data.error();
        (void)closeFile(data);
        if (data.readFailed()) {
            keep(error, why);
            return Write::Refused;
        }
        return found ? Write::Changed : Write::Gone;
    }
    FileError why;
    if (replaceWithTemp(kindStore(kind).fileName, data, work, why)) return Write::Done;
    keep(error, why);
    return Write::Refused;
}

std::string_view callWords(const FileError& error, FileCall otherwise) {
    switch (error.call == FileCall::None ? otherwise : error.call) {
    case FileCall::None: break;
    case FileCall::Open: return "open";
    case FileCall::Stat: return "stat";
    case FileCall::Read: return "read";
    case FileCall::Write: return "write";
    case FileCall::Truncate: return "truncate";
    case FileCall::Sync: return "sync";
    case FileCall::Lock: return "lock";
    case FileCall::Link: return "link";
    case FileCall::Rename: return "rename";
    case FileCall::Unlink: return "unlink";
    case FileCall::Owner: return "chown";
    case FileCall::Mode: return "chmod";
    case FileCall::Attributes: return "copy the attributes of";
    case FileCall::Memory: return "allocate memory for";
    }
    return "read";
}

std::string errorReason(const FileError& error) {
    switch (error.problem) {
    case FileProblem::None: break;
    case FileProblem::NotRegular: return "it is not a regular file";
    case FileProblem::SymbolicLink: return "it is a symbolic link, which the new file would replace";
    case FileProblem::OtherLinks: return "it has other hard links, which would keep the old records";
    case FileProblem::WorkFileInUse: return std::string(workFileName) + " in its folder is not a work file";
    case FileProblem::Replaced: return "another program replaced it meanwhile";
    case FileProblem::RecordChanged: return "the record changed meanwhile";
    case FileProblem::NotOpen: return std::string(workFileName) + " could not be made";
    case FileProblem::ForeignLink:
    case FileProblem::LinkToLink: return linkReason(error.problem);
    }
    return std::strerror(error.code != 0 ? error.code : EIO);
}

std::string failureReason(const FileError& error, FileCall otherwise) {
    return std::string(callWords(error, otherwise)) + ": " + errorReason(error);
}

FileError readError(RecordKind kind) {
    FileError error;
    if (recordCount(kind, &error) || !error.failed()) error = {FileCall::Read, EIO, FileProblem::None};
    return error;
}
