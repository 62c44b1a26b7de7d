// scrub through the real program: the bytes behind each text's zero byte
// become zeros and are counted, everything else stays byte for byte (values,
// areas without a zero byte, a part-record), and the file is made anew with
// what it had, or refused where a rename would do harm.

#include "support/data_run.h"
#include "support/harness.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

using namespace harness;

namespace {

struct ScrubCase {
    const char* name;
    const char* kind;
    Bytes before;
    Bytes after;
    std::string err = {};
};

void PrintTo(const ScrubCase& c, std::ostream* os) { *os << c.name; }

Bytes withBytes(Bytes record, std::size_t offset, const std::string& bytes) {
    std::copy(bytes.begin(), bytes.end(), record.begin() + static_cast<long>(offset));
    return record;
}

std::vector<ScrubCase> scrubCases() {
    const RecordField& pName = persenelKind().field("name");
    const RecordField& pFamily = persenelKind().field("family");
    const RecordField& pSemat = persenelKind().field("semat");
    const RecordField& hName = hoghughiKind().field("name");
    const RecordField& vName = vampKind().field("name");
    const RecordField& vFamily = vampKind().field("family");
    // "ab", a zero, then "defgh" and the longer text's zero: 5 bytes to clear.
    Bytes leftovers = withLeftover(persenel(1, "", "", ""), pName.offset, "abcdefgh", "ab");
    // A zero among the leftovers stays, and only the bytes that were not zero
    // count: "x\0\0y\0z" behind "k" is 3 bytes.
    leftovers = withBytes(leftovers, pFamily.offset, std::string("k\0x\0\0y\0z", 8));
    leftovers = withBytes(leftovers, pSemat.offset, std::string(22, 's') + '\0');
    Bytes leftoversAfter = withBytes(persenel(1, "ab", "k", ""), pSemat.offset, std::string(22, 's') + '\0');
    // An area without a zero byte is left whole; the next one is scrubbed.
    Bytes noZero = withBytes(persenel(2, "", "", ""), pName.offset, std::string(20, 'n'));
    noZero = withLeftover(noZero, pFamily.offset, "old family", "new");
    Bytes noZeroAfter = withBytes(persenel(2, "", "new", ""), pName.offset, std::string(20, 'n'));
    // Numbers keep every byte, zeros and all, though they sit beside texts.
    Bytes salary = withLeftover(hoghughi(0x00FF00FF, -1, 0x01000000, 0, ""), hName.offset, "Mohammad", "Mo");
    Bytes loan = withLeftover(withLeftover(vamp(-2, "", "", 0x7F000000), vName.offset, "Abdolrahman", "Ab"),
                              vFamily.offset, "\xD8\xB9\xD9\x84\xDB\x8C", "\xD8\xB9");
    return {
        {"LeftoversInEveryTextField", "persenel", concat({leftovers, persenel(3, "clean", "", "")}),
         concat({leftoversAfter, persenel(3, "clean", "", "")})},
        {"AreaWithoutAZeroByteStaysWhole", "persenel", noZero, noZeroAfter},
        {"NumbersStayAsTheyAre", "hoghughi", salary, hoghughi(0x00FF00FF, -1, 0x01000000, 0, "Mo")},
        {"PersianLeftoversAndANumberAfterTheTexts", "vamp", loan, vamp(-2, "Ab", "\xD8\xB9", 0x7F000000)},
        {"PartRecordIsKeptByteForByte", "vamp",
         concat({withLeftover(vamp(1, "", "", 0), vName.offset, "long name", "n"), Bytes{'p', 0, 'q'}}),
         concat({vamp(1, "n", "", 0), Bytes{'p', 0, 'q'}}),
         "scrub: vamp.dat: 3 trailing bytes are not a whole record\n"},
        {"EmptyFile", "hoghughi", {}, {}},
    };
}

// The cleared count as the message gives it: the bytes that differ, every
// one of them a leftover that was not zero.
std::size_t changedBytes(const Bytes& a, const Bytes& b) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) n += a[i] != b[i];
    return n;
}

class Scrub : public ::testing::TestWithParam<ScrubCase> {};

TEST_P(Scrub, ClearsTheLeftoversAndKeepsEverythingElse) {
    const ScrubCase& c = GetParam();
    TempDir dir;
    std::string file = dir.file(std::string(c.kind) + ".dat");
    writeBytes(file, c.before);
    DataRun exportedBefore = runData(dir.path(), {"export", c.kind});
    struct stat before;
    ASSERT_EQ(stat(file.c_str(), &before), 0);

    DataRun run = runData(dir.path(), {"scrub", c.kind});
    EXPECT_EQ(run.ending.status, 0);
    EXPECT_EQ(run.out, "");
    std::size_t records = c.before.size() / kindOfFile(std::string(c.kind) + ".dat").size;
    EXPECT_EQ(run.err, c.err + "scrubbed " + c.kind + ".dat: " + std::to_string(records) + " records, " +
                           std::to_string(changedBytes(c.before, c.after)) + " bytes cleared\n");
    EXPECT_EQ(readBytes(file), c.after);
    struct stat after;
    ASSERT_EQ(stat(file.c_str(), &after), 0);
    EXPECT_NE(after.st_ino, before.st_ino) << "the file was not made anew";
    EXPECT_FALSE(exists(dir.file("temp.dat")));
    // The records' values are those the file had.
    EXPECT_EQ(runData(dir.path(), {"export", c.kind}).out, exportedBefore.out);
    // A second scrub finds nothing more to clear.
    DataRun again = runData(dir.path(), {"scrub", c.kind});
    EXPECT_EQ(again.err, c.err + "scrubbed " + c.kind + ".dat: " + std::to_string(records) +
                             " records, 0 bytes cleared\n");
    EXPECT_EQ(readBytes(file), c.after);
}

INSTANTIATE_TEST_SUITE_P(Cases, Scrub, ::testing::ValuesIn(scrubCases()),
                         [](const auto& p) { return std::string(p.param.name); });

Bytes dirty() { return withLeftover(persenel(1, "", "", ""), 4, "a long given name", "al"); }

// Root scrubs a file of another user's with an access control list and a
// user attribute: the new file has them all, with the same mode.
TEST(ScrubKeeps, OwnerGroupModeAccessControlListAndUserAttributes) {
    TempDir dir;
    std::string data = dir.file("staff.bin");
    writeBytes(data, dirty());
    ASSERT_EQ(chown(data.c_str(), 65534, 65534), 0);
    ASSERT_EQ(chmod(data.c_str(), 0640), 0);
    ASSERT_EQ(shell("setfacl -m u:4243:rw,g:4242:r '" + data + "'"), 0);
    ASSERT_EQ(setxattr(data.c_str(), "user.note", "payroll", 7, 0), 0);
    std::string acl = aclOf(data);
    struct stat before;
    ASSERT_EQ(stat(data.c_str(), &before), 0);

    DataRun run = runData(dir.path(), {"scrub", "persenel", "staff.bin"});
    EXPECT_EQ(run.ending.status, 0) << run.err;
    EXPECT_EQ(run.err, "scrubbed staff.bin: 1 records, 14 bytes cleared\n");
    EXPECT_EQ(readBytes(data), persenel(1, "al", "", ""));
    struct stat after;
    ASSERT_EQ(stat(data.c_str(), &after), 0);
    EXPECT_EQ(after.st_uid, 65534u);
    EXPECT_EQ(after.st_gid, 65534u);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(aclOf(data), acl);
    EXPECT_EQ(noteOf(data, 256), "payroll");
}

// What cannot be scrubbed is left as it is, with the reason, and status 1.
TEST(ScrubRefuses, MissingFilesLinksAndWhatIsNoRegularFile) {
    TempDir dir;
    DataRun missing = runData(dir.path(), {"scrub", "persenel"});
    EXPECT_EQ(missing.ending.status, 1);
    EXPECT_EQ(missing.err, "scrub: persenel.dat: can't read the file: No such file or directory\n");
    EXPECT_FALSE(exists(dir.file("persenel.dat")));

    writeBytes(dir.file("real.dat"), dirty());
    ASSERT_EQ(symlink("real.dat", dir.file("link.dat").c_str()), 0);
    DataRun linked = runData(dir.path(), {"scrub", "persenel", "link.dat"});
    EXPECT_EQ(linked.ending.status, 1);
    EXPECT_EQ(
        linked.err,
        "scrub: link.dat: can't write the file: it is a symbolic link, which the new file would replace\n");
    ASSERT_EQ(link(dir.file("real.dat").c_str(), dir.file("hard.dat").c_str()), 0);
    DataRun hard = runData(dir.path(), {"scrub", "persenel", "hard.dat"});
    EXPECT_EQ(hard.ending.status, 1);
    EXPECT_EQ(
        hard.err,
        "scrub: hard.dat: can't write the file: it has other hard links, which would keep the old records\n");
    EXPECT_EQ(readBytes(dir.file("real.dat")), dirty());

    ASSERT_EQ(mkdir(dir.file("vamp.dat").c_str(), 0755), 0);
    DataRun folder = runData(dir.path(), {"scrub", "vamp"});
    EXPECT_EQ(folder.ending.status, 1);
    EXPECT_EQ(folder.err, "scrub: vamp.dat: can't read the file: not a regular file\n");
    EXPECT_FALSE(exists(dir.file("temp.dat")));

    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"scrub"},
                                               {"scrub", ""},
                                               {"scrub", "persenel", ""},
                                               {"scrub", "staff"},
                                               {"scrub", "persenel", "a", "b"}}) {
        DataRun usage = runData(dir.path(), args);
        EXPECT_EQ(usage.ending.status, 2) << args.size();
        EXPECT_EQ(usage.err.rfind("personnel-data: ", 0), 0u) << usage.err;
    }
}

} // namespace
