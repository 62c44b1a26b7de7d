// import under faults and beside a running personnel: a refused write leaves
// the data file exactly as it was, a memory limit costs a huge bad row or too
// many records nothing but a message, and an import that meets a delete of
// the same file is neither lost nor mixed into it.

#include "support/data_run.h"
#include "support/harness.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace harness;
using namespace std::chrono_literals;

namespace {

const std::string persenelHeader = "code,name,family,semat\r\n";

// Ten records to import, and the file they give.
std::string tenRows() {
    std::string csv = persenelHeader;
    for (int i = 0; i < 10; ++i)
        csv += std::to_string(100 + i) + ",name " + std::to_string(i) + ",family,semat\r\n";
    return csv;
}

// The file holds 100 bytes: one record and a 28-byte part-record, which
// import pads to 144 bytes before its 720 bytes of records. Limits inside the
// padding, at its end, inside the records and below the file's length.
TEST(ImportUnderFileSizeLimit, LeavesTheFileAsItWas) {
    for (rlim_t limit : {rlim_t{110}, rlim_t{144}, rlim_t{144 + 72 * 4 + 10}, rlim_t{50}}) {
        TempDir dir;
        std::string file = dir.file("persenel.dat");
        Bytes old = concat({persenel(1, "a", "b", "c"), Bytes(28, 0x5A)});
        writeBytes(file, old);
        DataRun run = runData(dir.path(), {"import", "persenel"}, tenRows(), limit);
        EXPECT_TRUE(run.ending.exited) << "limit " << limit << ": ended by signal " << run.ending.signal;
        EXPECT_EQ(run.ending.status, 1) << "limit " << limit;
        EXPECT_EQ(run.err, "import: persenel.dat: can't write the file: File too large\n")
            << "limit " << limit;
        EXPECT_EQ(readBytes(file), old) << "limit " << limit;
    }
    // With room for all of it, the same import goes in whole. The file is
    // outside the journalled folder, so the limit is the data file's room
    // alone.
    TempDir dir;
    ASSERT_EQ(mkdir(dir.file("sub").c_str(), 0700), 0);
    writeBytes(dir.file("sub/persenel.dat"), concat({persenel(1, "a", "b", "c"), Bytes(28, 0x5A)}));
    DataRun run = runData(dir.path(), {"import", "persenel", "--into", "sub/persenel.dat"}, tenRows(),
                          rlim_t{144 + 720});
    EXPECT_EQ(run.ending.status, 0) << run.err;
    EXPECT_EQ(readBytes(dir.file("sub/persenel.dat")).size(), 144u + 720u);
}

// Import under `ulimit -v` of 256 MB. AddressSanitizer needs far more
// address space than that and ends a process whose allocation fails instead
// of throwing, so its build runs the refusals without the limit and cannot
// run out of memory on purpose.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool addressSpaceLimits = false;
#elif defined(__has_feature)
constexpr bool addressSpaceLimits = !__has_feature(address_sanitizer);
#else
constexpr bool addressSpaceLimits = true;
#endif
constexpr rlim_t memoryLimit = rlim_t{256} << 20;

DataOptions underMemoryLimit(std::vector<InputPart> input) {
    DataOptions options;
    options.input = std::move(input);
    if (addressSpaceLimits) options.addressSpaceLimit = memoryLimit;
    return options;
}

// A bad row costs no more memory than a good one, however large it is: it
// keeps no field past the kind's columns and no more of a field than its
// problem line shows, and is read to its end, so that the rows after it are
// checked too; the file stays as it was.
TEST(ImportUnderMemoryLimit, RefusesAHugeRowAtItsFirstBytesTooMany) {
    constexpr std::size_t megabyte = std::size_t{1} << 20;
    constexpr std::size_t gigabyte = std::size_t{1} << 30;
    struct Case {
        const char* name;
        const char* kind;
        std::vector<InputPart> input;
        std::string err;
    };
    const Case cases[] = {
        {"CommasAfterTheHeader",
         "hoghughi",
         {{"code,hoghughPaie,ezafehKari,padash,name\r\n"}, {",", 100 * megabyte}},
         "import: line 2: expected 5 fields, found " + std::to_string(100 * megabyte + 1) + "\n"},
        {"TextOf1GB",
         "persenel",
         {{persenelHeader + "1,a,b,c\r\n2,"}, {"n", gigabyte}, {",f,s\r\nx,a,b,c\r\n"}},
         "import: line 3, column name: longer than 19 bytes: \"" + std::string(40, 'n') +
             "...\"\nimport: line 4, column code: not a decimal number: \"x\"\n"},
        {"QuotedTextOf1GB",
         "vamp",
         {{"code,name,family,mablaghVam\n1,a,\""}, {"f\n", gigabyte / 2}, {"\",5\n"}},
         "import: line 2, column family: longer than 27 bytes: "
         "\"f?f?f?f?f?f?f?f?f?f?f?f?f?f?f?f?f?f?f?f?...\"\n"},
        {"NumberOf1GB",
         "vamp",
         {{"code,name,family,mablaghVam\r\n1,a,b,"}, {"7", gigabyte}, {"\r\n"}},
         "import: line 2, column mablaghVam: not a decimal number: \"" + std::string(40, '7') + "...\"\n"},
        {"HeaderFieldOf1GB",
         "persenel",
         {{"code,name,family,"}, {"s", gigabyte}, {"\r\n"}},
         "import: line 1: unknown column " + std::string(40, 's') + "...\nimport: line 1: no column semat\n"},
        // Once a row is bad nothing will be written: the good rows after it
        // (288 MB of records) are checked and not kept.
        {"ABadRowBeforeFourMillionGoodOnes",
         "persenel",
         {{persenelHeader + "x,a,b,c\r\n"}, {"7,name,family,semat\r\n", 4000000}},
         "import: line 2, column code: not a decimal number: \"x\"\n"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        std::string file = dir.file(std::string(c.kind) + ".dat");
        Bytes old = concat({kindOfFile(std::string(c.kind) + ".dat").sample(1), Bytes(3, 0x5A)});
        writeBytes(file, old);
        DataRun run = runData(dir.path(), {"import", c.kind}, underMemoryLimit(c.input));
        EXPECT_TRUE(run.ending.exited) << c.name << ": ended by signal " << run.ending.signal;
        EXPECT_EQ(run.ending.status, 1) << c.name;
        EXPECT_EQ(run.err, c.err) << c.name;
        EXPECT_EQ(readBytes(file), old) << c.name;
    }
}

// Good records beyond the memory are refused whole with a message, never a
// crash; the same limit leaves room for an import of half a million.
TEST(ImportUnderMemoryLimit, RecordsBeyondTheMemoryAreRefusedWhole) {
    if (!addressSpaceLimits) GTEST_SKIP() << "AddressSanitizer cannot run under an address-space limit";
    TempDir dir;
    std::string file = dir.file("persenel.dat");
    Bytes old = persenel(1, "a", "b", "c");
    writeBytes(file, old);
    const std::string row = "7,name,family,semat\r\n";

    DataRun fits =
        runData(dir.path(), {"import", "persenel"}, underMemoryLimit({{persenelHeader}, {row, 500000}}));
    EXPECT_EQ(fits.ending.status, 0) << fits.err;
    EXPECT_EQ(fits.err, "imported 500000 records\n");
    EXPECT_EQ(readBytes(file).size(), 72u * 500001);

    writeBytes(file, old);
    // 4 million records of 72 bytes: 288 MB.
    DataRun over =
        runData(dir.path(), {"import", "persenel"}, underMemoryLimit({{persenelHeader}, {row, 4000000}}));
    EXPECT_TRUE(over.ending.exited) << "ended by signal " << over.ending.signal;
    EXPECT_EQ(over.ending.status, 1);
    EXPECT_EQ(over.err, "import: not enough memory\n");
    EXPECT_EQ(readBytes(file), old);
}

// personnel-data on pipes with its standard input open until it is closed,
// so that an import ends at a moment the test chooses; standard output and
// error are collected together.
class Driven {
  public:
    Driven(const std::string& dir, const std::vector<std::string>& argv) {
        signal(SIGPIPE, SIG_IGN);
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        ChildStart start;
        start.program = argv.at(0);
        start.args.assign(argv.begin() + 1, argv.end());
        start.dir = dir;
        start.ownSession = false;
        start.in = in[0];
        start.out = out[1];
        start.err = out[1];
        pid_ = startChild(start);
        close(in[0]);
        close(out[1]);
        in_ = in[1];
        out_ = out[0];
    }
    ~Driven() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        closeInput();
        if (out_ >= 0) close(out_);
    }
    Driven(const Driven&) = delete;
    Driven& operator=(const Driven&) = delete;

    void send(const std::string& bytes) {
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            ssize_t n = write(in_, bytes.data() + sent, bytes.size() - sent);
            if (n <= 0) break;
            sent += static_cast<std::size_t>(n);
        }
    }
    void closeInput() {
        if (in_ >= 0) close(in_);
        in_ = -1;
    }
    // Collects output until it holds `needle` `times` times, or the output
    // ends, or 20 seconds pass.
    bool waitFor(const std::string& needle, int times = 1) {
        auto deadline = std::chrono::steady_clock::now() + 20s;
        for (;;) {
            if (occurrences(output_, needle) >= static_cast<std::size_t>(times)) return true;
            if (out_ < 0 || std::chrono::steady_clock::now() > deadline) return false;
            struct pollfd p = {out_, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            char buf[65536];
            ssize_t n = read(out_, buf, sizeof buf);
            if (n > 0) {
                output_.append(buf, static_cast<std::size_t>(n));
            } else {
                close(out_);
                out_ = -1;
            }
        }
    }
    Ending wait() {
        while (waitFor("\x01never\x01")) {
        }
        int wstatus = 0;
        waitpid(pid_, &wstatus, 0);
        pid_ = -1;
        return endingOf(wstatus);
    }
    const std::string& output() const { return output_; }

  private:
    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    std::string output_;
};

// personnel deletes code 7 from a large file while an import into the same
// file finishes at moments spread over the delete. Either may come first,
// and both orders give the same file: the records that stay, then the
// imported ones.
TEST(ImportBesideDelete, NeitherIsLostNorMixed) {
    constexpr int records = 200000;
    Bytes file;
    Bytes afterDelete;
    file.reserve(records * 72);
    for (int i = 0; i < records; ++i) {
        Bytes r = persenel(i % 50 == 0 ? 7 : 1000 + i, "name", "family", "semat");
        file.insert(file.end(), r.begin(), r.end());
        if (i % 50 != 0) afterDelete.insert(afterDelete.end(), r.begin(), r.end());
    }
    std::string csv = persenelHeader;
    Bytes imported;
    for (int j = 0; j < 500; ++j) {
        csv += std::to_string(500000 + j) + ",imported,row,x\r\n";
        Bytes r = persenel(500000 + j, "imported", "row", "x");
        imported.insert(imported.end(), r.begin(), r.end());
    }
    Bytes expected = concat({afterDelete, imported});

    for (auto delay : {0ms, 2ms, 5ms, 10ms, 20ms, 40ms, 80ms}) {
        TempDir dir;
        writeBytes(dir.file("persenel.dat"), file);
        Session personnel(dir.path());
        personnel.send("3\n1\n");
        ASSERT_TRUE(personnel.waitFor("enter code to delete:")) << personnel.output();
        Driven import(dir.path(), {dataProgramPath(), "import", "persenel"});
        import.send(csv); // read and checked; nothing is appended before the input ends
        personnel.send("7\n");
        std::this_thread::sleep_for(delay);
        import.closeInput();
        ASSERT_TRUE(personnel.waitFor("<DELETE>", 2)) << personnel.output();
        personnel.send("4\n");
        Ending p = personnel.finish();
        Ending i = import.wait();
        EXPECT_EQ(p.status, 1) << "delay " << delay.count() << "ms";
        EXPECT_EQ(i.status, 0) << "delay " << delay.count() << "ms: " << import.output();
        EXPECT_EQ(import.output(), "imported 500 records\n");
        Bytes now = readBytes(dir.file("persenel.dat"));
        EXPECT_EQ(now.size(), expected.size()) << "delay " << delay.count() << "ms";
        EXPECT_TRUE(now == expected) << "delay " << delay.count()
                                     << "ms: the file is not the delete's records "
                                     << "followed by the imported ones";
    }
}

} // namespace
