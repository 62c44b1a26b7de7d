// check on whole and damaged files: one line per problem with the record and
// its first byte, codes on several personnel or salary records and codes
// without a personnel record as information, each file's lines ended by its
// count of records and of those lines, and the status (0 clean, 1 a problem,
// 2 a file that cannot be read).

#include "support/data_run.h"
#include "support/harness.h"

#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <string>
#include <sys/stat.h>
#include <vector>

using namespace harness;

namespace {

// A data file's bytes, or a directory or a FIFO in its place.
struct FileSetup {
    // Relative to the test's own folder. The name also selects the kind under test, since check
    // looks for the three data files by their fixed names.
    std::string name;
    // Used only when special is 0. An empty value still makes a file, of 0 bytes, which check
    // reports as 0 records; leaving the file out of the case means it doesn't exist.
    Bytes bytes;
    // Zero, the default, means a regular file, so most entries give just a name and bytes.
    mode_t special = 0; // S_IFDIR or S_IFIFO
};

// One run of check: the folder's files before it, the arguments, and the exact output and status
// it must give. The two output streams are compared separately, so a case says nothing about how
// their lines interleave.
struct CheckCase {
    // Becomes the last part of the test's name, so it must be unique in the table and hold only
    // letters, digits and underscores, or GoogleTest rejects it.
    const char* name;
    std::vector<FileSetup> files;
    // The whole argument list after the program's name, with the subcommand first.
    std::vector<std::string> args;
    // Compared whole, so the order of lines counts: the files follow the order in which their
    // kinds are first named, and without names the order is persenel, hoghughi, vamp.
    std::string out;
    std::string err;
    // An unreadable file's 2 outranks a bad record's 1, whichever file comes first. Lines about
    // codes alone leave it at 0.
    int status;
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter. Without it, a
// failure would show the struct as a dump of raw bytes.
void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.name; }

// Takes the record by value, so the caller's stays as it was, and overwrites the half-open range
// from..to. Nothing checks the range: to must not pass the record's size. For a persenel record of
// 72 bytes, 4 to 24 covers all of name and 49 to 72 all of semat, which leaves no zero byte in
// that field.
Bytes filled(Bytes record, std::size_t from, std::size_t to, unsigned char byte) {
    for (std::size_t i = from; i < to; ++i) record[i] = byte;
    return record;
}

Bytes leftovers() {
    Bytes r = persenel(4, "ok", "", "");
    // The name starts at byte 4, so "ok" fills bytes 4 and 5 and its zero byte is at 6; byte 7 is
    // the first one behind it.
    r[7] = 0x1B; // behind the zero byte: never shown, so no problem
    return r;
}

// With no kind named, check goes through all three. This must stay above checkCases: both are
// initialised at run time in the order they are defined, and the table copies this vector.
const std::vector<std::string> all = {"check"};

// Byte offsets are (record number - 1) times the record size: 72 for persenel, 36 for hoghughi, 56
// for vamp. In PartRecord, 76 bytes make one whole vamp record and 20 left over, so the tail is
// told as record 2 at byte 56 but the count stays 1. Its 2 problems are the tail and code 1, as a
// missing persenel.dat means that no code has a personnel record. When persenel.dat exists but
// can't be read, those lines are left out instead. A record with a damaged name still vouches for
// its code, as code 2 does in ProblemsCountEveryLineOfTheirFile. Codes sort as signed numbers.
const CheckCase checkCases[] = {
    {"NoFiles", {}, all, "", "check: no data files in this folder\n", 0},
    {"WholeAndCleanFiles",
     {{"persenel.dat",
       concat({persenel(1, "ali", "\xC3\xA9t\xC3\xA9", "a\tb"), persenel(2, "\xD8\xB9", "", "")})},
      {"vamp.dat", {}}},
     all,
     "persenel.dat: 2 records, 0 problems\nvamp.dat: 0 records, 0 problems\n",
     "",
     0},
    {"LeftoversAreNotLookedAt",
     {{"persenel.dat", leftovers()}},
     all,
     "persenel.dat: 1 records, 0 problems\n",
     "",
     0},
    {"PartRecord",
     {{"vamp.dat", concat({vamp(1, "a", "b", 2), Bytes(20, 0)})}},
     all,
     "vamp.dat: record 2 at byte 56: a part-record of 20 bytes\n"
     "vamp.dat: code 1 has no personnel record\nvamp.dat: 1 records, 2 problems\n",
     "",
     1},
    {"AreasWithoutZeroByte",
     {{"persenel.dat", concat({persenel(1, "a", "b", "c"), filled(persenel(2, "", "", ""), 4, 24, 'x'),
                               filled(persenel(3, "", "", ""), 49, 72, 's')})}},
     all,
     "persenel.dat: record 2 at byte 72: field name has no zero byte\n"
     "persenel.dat: record 3 at byte 144: field semat has no zero byte\n"
     "persenel.dat: 3 records, 2 problems\n",
     "",
     1},
    {"ControlBytes",
     {{"persenel.dat", samples(persenelKind(), {1, 2, 3, 4, 5, 6, 7, 8})},
      {"hoghughi.dat",
       concat({hoghughi(1, 0, 0, 0, "a\x1b[2J"), hoghughi(2, 0, 0, 0, "del\x7f"),
               hoghughi(3, 0, 0, 0, "c1 \xC2\x85"), hoghughi(4, 0, 0, 0, "lone \x85"),
               hoghughi(5, 0, 0, 0, "line\nend"), hoghughi(6, 0, 0, 0, "fine \xC3\xA9 \xD8\xB9"),
               hoghughi(7, 0, 0, 0, "latin-1 \xE9"), hoghughi(8, 0, 0, 0, "bidi \xE2\x80\xAE")})}},
     all,
     "persenel.dat: 8 records, 0 problems\n"
     "hoghughi.dat: record 1 at byte 0: field name holds text that personnel shows with a ?\n"
     "hoghughi.dat: record 2 at byte 36: field name holds text that personnel shows with a ?\n"
     "hoghughi.dat: record 3 at byte 72: field name holds text that personnel shows with a ?\n"
     "hoghughi.dat: record 4 at byte 108: field name holds text that personnel shows with a ?\n"
     "hoghughi.dat: record 5 at byte 144: field name holds text that personnel shows with a ?\n"
     "hoghughi.dat: record 7 at byte 216: field name holds text that personnel shows with a ?\n"
     "hoghughi.dat: record 8 at byte 252: field name holds text that personnel shows with a ?\n"
     "hoghughi.dat: 8 records, 7 problems\n",
     "",
     1},
    // Several loans of one code are normal: only their missing personnel
    // record is told.
    {"RepeatedLoanCodesAreNotTold",
     {{"vamp.dat", concat({vamp(5, "a", "", 0), vamp(-3, "b", "", 0), vamp(5, "c", "", 0),
                           vamp(9, "d", "", 0), vamp(-3, "e", "", 0), vamp(5, "f", "", 0)})}},
     all,
     "vamp.dat: code -3 has no personnel record\nvamp.dat: code 5 has no personnel record\n"
     "vamp.dat: code 9 has no personnel record\nvamp.dat: 6 records, 3 problems\n",
     "",
     0},
    // M counts each line of its file: record lines, repeated codes and the
    // codes without a personnel record alike; only the record lines make the
    // status 1.
    {"ProblemsCountEveryLineOfTheirFile",
     {{"persenel.dat",
       concat({persenel(1, "a", "", ""), persenel(1, "b", "", ""),
               filled(persenel(2, "", "", ""), 4, 24, 'x'), persenel(3, "", "", ""), Bytes(5, 0)})},
      {"hoghughi.dat",
       concat({hoghughi(1, 0, 0, 0, "a\x1b"), hoghughi(7, 0, 0, 0, ""), hoghughi(7, 0, 0, 0, "")})},
      {"vamp.dat", concat({vamp(2, "", "", 0), vamp(2, "", "", 0), vamp(9, "", "", 0)})}},
     all,
     "persenel.dat: record 3 at byte 144: field name has no zero byte\n"
     "persenel.dat: record 5 at byte 288: a part-record of 5 bytes\n"
     "persenel.dat: code 1 on 2 records\n"
     "persenel.dat: 4 records, 3 problems\n"
     "hoghughi.dat: record 1 at byte 0: field name holds text that personnel shows with a ?\n"
     "hoghughi.dat: code 7 on 2 records\n"
     "hoghughi.dat: code 7 has no personnel record\n"
     "hoghughi.dat: 3 records, 3 problems\n"
     "vamp.dat: code 9 has no personnel record\n"
     "vamp.dat: 3 records, 1 problems\n",
     "",
     1},
    {"RepeatedCodesAloneLeaveTheStatusZero",
     {{"persenel.dat", samples(persenelKind(), {4, 4})},
      {"hoghughi.dat", samples(hoghughiKind(), {4, 4, 4})}},
     all,
     "persenel.dat: code 4 on 2 records\npersenel.dat: 2 records, 1 problems\n"
     "hoghughi.dat: code 4 on 3 records\nhoghughi.dat: 3 records, 1 problems\n",
     "",
     0},
    {"OnlyTheNamedKinds",
     {{"persenel.dat", Bytes(5, 0)},
      {"hoghughi.dat", hoghughi(1, 0, 0, 0, "")},
      {"vamp.dat", vamp(1, "", "", 0)}},
     {"check", "vamp", "hoghughi", "vamp"},
     "vamp.dat: code 1 has no personnel record\nvamp.dat: 1 records, 1 problems\n"
     "hoghughi.dat: code 1 has no personnel record\nhoghughi.dat: 1 records, 1 problems\n",
     "",
     0},
    {"AProblemStaysAfterCleanFiles",
     {{"persenel.dat", Bytes(5, 0)}, {"hoghughi.dat", {}}, {"vamp.dat", vamp(1, "", "", 0)}},
     all,
     "persenel.dat: record 1 at byte 0: a part-record of 5 bytes\npersenel.dat: 0 records, 1 problems\n"
     "hoghughi.dat: 0 records, 0 problems\n"
     "vamp.dat: code 1 has no personnel record\nvamp.dat: 1 records, 1 problems\n",
     "",
     1},
    {"UnreadableFileWinsOverAProblem",
     {{"persenel.dat", Bytes(5, 0)}, {"hoghughi.dat", {}, S_IFDIR}, {"vamp.dat", vamp(1, "", "", 0)}},
     all,
     "persenel.dat: record 1 at byte 0: a part-record of 5 bytes\npersenel.dat: 0 records, 1 problems\n"
     "vamp.dat: code 1 has no personnel record\nvamp.dat: 1 records, 1 problems\n",
     "check: hoghughi.dat: can't read the file: not a regular file\n",
     2},
    {"UnreadableFileWinsOverALaterProblem",
     {{"persenel.dat", {}, S_IFDIR}, {"vamp.dat", concat({vamp(1, "", "", 0), Bytes(3, 0)})}},
     all,
     "vamp.dat: record 2 at byte 56: a part-record of 3 bytes\nvamp.dat: 1 records, 1 problems\n",
     "check: persenel.dat: can't read the file: not a regular file\n",
     2},
    // Salary and loan codes are checked against persenel.dat, named or not,
    // one line per code in order, after the repeated codes.
    {"CodesWithoutAPersonnelRecord",
     {{"persenel.dat", samples(persenelKind(), {1, 3, 4})},
      {"hoghughi.dat", samples(hoghughiKind(), {5, 1, 2, 2, -9})},
      {"vamp.dat", samples(vampKind(), {3, 4, 12})}},
     {"check", "vamp", "hoghughi"},
     "vamp.dat: code 12 has no personnel record\nvamp.dat: 3 records, 1 problems\n"
     "hoghughi.dat: code 2 on 2 records\nhoghughi.dat: code -9 has no personnel record\n"
     "hoghughi.dat: code 2 has no personnel record\nhoghughi.dat: code 5 has no personnel record\n"
     "hoghughi.dat: 5 records, 4 problems\n",
     "",
     0},
    {"PersenelThatCannotBeReadForItsCodes",
     {{"persenel.dat", {}, S_IFDIR}, {"vamp.dat", vamp(1, "", "", 0)}},
     {"check", "vamp"},
     "vamp.dat: 1 records, 0 problems\n",
     "check: persenel.dat: can't read the file: not a regular file\n",
     2},
    {"NoneOfTheNamedFilesExists",
     {{"persenel.dat", persenel(1, "", "", "")}},
     {"check", "vamp", "hoghughi"},
     "",
     "check: no data files in this folder\n",
     0},
    {"FifoIsNotReadNorWaitedFor",
     {{"persenel.dat", {}, S_IFIFO}, {"vamp.dat", vamp(1, "", "", 0)}},
     all,
     "vamp.dat: 1 records, 0 problems\n",
     "check: persenel.dat: can't read the file: not a regular file\n",
     2},
};

// Adds nothing to the base class; it ties the parameter type to the suite name that TEST_P and the
// instantiation below share.
class Check : public ::testing::TestWithParam<CheckCase> {};

TEST_P(Check, ReportsAndStatus) {
    const CheckCase& c = GetParam();
    TempDir dir;
    // Holds regular files only: a directory has no bytes to read back, and opening a FIFO without
    // a writer would block the test.
    std::map<std::string, Bytes> before;
    for (const FileSetup& f : c.files) {
        if (f.special == S_IFDIR) {
            ASSERT_EQ(mkdir(dir.file(f.name).c_str(), 0755), 0);
        } else if (f.special == S_IFIFO) {
            // Nothing ever writes to this FIFO, so a plain blocking open for reading would not
            // return. The case ends only if check finds out the file's type without such an open.
            ASSERT_EQ(mkfifo(dir.file(f.name).c_str(), 0644), 0);
        } else {
            writeBytes(dir.file(f.name), f.bytes);
            before[f.name] = f.bytes;
        }
    }
    DataRun run = runData(dir.path(), c.args);
    // Tells a normal exit from death by a signal, so that a crash is not judged by its status
    // alone.
    EXPECT_TRUE(run.ending.exited);
    EXPECT_EQ(run.ending.status, c.status);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, c.err);
    // check must only read: damaged files too have to keep their bytes, part-records and leftovers
    // included.
    for (const auto& [name, bytes] : before)
        EXPECT_EQ(readBytes(dir.file(name)), bytes) << name << " changed";
}

// The outer param is GoogleTest's info object and the inner one the CheckCase, which gives names
// such as Cases/Check.ReportsAndStatus/NoFiles in place of bare indexes.
INSTANTIATE_TEST_SUITE_P(Cases, Check, ::testing::ValuesIn(checkCases),
                         [](const auto& param) { return std::string(param.param.name); });

} // namespace
