// The README's analyst section, run as it stands: its shell lines load the
// three kinds' SQL exports into the real sqlite3 and into a throwaway
// PostgreSQL server, and its three queries must give the same, right
// answers in both. The same two databases read back every kind of text
// export writes, byte for byte, and Python's JSON parser reads the JSON.

#include "support/data_run.h"
#include "support/harness.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace harness;
namespace fs = std::filesystem;

namespace {

constexpr uid_t nobody = 65534;

// ---- the README's section -------------------------------------------------------------

struct Section {
    std::string sqliteLoad;           // the shell block that loads into sqlite3
    std::string postgresLoad;         // the shell block that loads into PostgreSQL
    std::vector<std::string> queries; // the SQL blocks, in order
};

Section analystSection() {
    std::ifstream in(std::string(PERSONNEL_SOURCE_DIR) + "/README.md");
    std::stringstream whole;
    whole << in.rdbuf();
    std::string readme = whole.str();
    std::size_t start = readme.find("\n## The analyst's path");
    EXPECT_NE(start, std::string::npos) << "the README has no analyst section";
    std::size_t end = readme.find("\n## ", start + 1);
    std::string text = readme.substr(start, end - start);
    Section section;
    for (std::size_t at = text.find("\n```"); at != std::string::npos; at = text.find("\n```", at + 1)) {
        std::size_t infoEnd = text.find('\n', at + 1);
        std::string info = text.substr(at + 4, infoEnd - at - 4);
        std::size_t close = text.find("\n```", infoEnd);
        std::string body = text.substr(infoEnd + 1, close - infoEnd);
        at = close + 1;
        if (info == "sql") section.queries.push_back(body);
        if (info == "sh" && body.find("sqlite3") != std::string::npos) section.sqliteLoad = body;
        if (info == "sh" && body.find("psql") != std::string::npos) section.postgresLoad = body;
    }
    return section;
}

// ---- the records the answers are checked on ------------------------------------------------

void writeRecords(const TempDir& dir) {
    writeBytes(
        dir.file("persenel.dat"),
        concat({persenel(1, "Ali", "Ahmadi", "hesabdar"),
                persenel(2, "\xD8\xB9\xD9\x84\xDB\x8C", "\xD8\xB1\xD8\xB6\xD8\xA7\xDB\x8C\xDB\x8C", "modir"),
                persenel(3, "Sean", "O'Brien", "a\\b")}));
    // Code 2's amounts pass 2^31 together; code 7 has no personnel record.
    writeBytes(dir.file("hoghughi.dat"),
               concat({hoghughi(1, 4000, 500, 100, "Ali"), hoghughi(1, 6000, 0, 0, "Ali"),
                       hoghughi(2, 2000000000, 2000000000, 1000, "Reza"), hoghughi(7, 300, 0, 0, "Ghost")}));
    // As text, "900000" would pass "2000000000": the columns must be numbers.
    writeBytes(dir.file("vamp.dat"), concat({vamp(1, "Ali", "Ahmadi", 5000), vamp(2, "Reza", "", 900000),
                                             vamp(3, "Sean", "O'Brien", 100), vamp(9, "x", "", 10)}));
}

const std::vector<std::string> answers = {
    "1|10600\n2|4000001000\n7|300\n",
    "1|Ali|Ahmadi|5000|4000\n",
    "7|Ghost|300|0|0\n",
};

// ---- children ----------------------------------------------------------------------

std::string inQuotes(const std::string& text) { return "'" + text + "'"; }

// personnel-data is found on the PATH, as after an install.
std::string pathWithTheProgram() { return fs::path(dataProgramPath()).parent_path().string(); }

// Runs a shell script in `dir`, with `input` on its standard input.
DataRun runShell(const std::string& dir, const std::string& script, const std::string& input = {}) {
    DataOptions options;
    options.input = {{input}};
    return runApart("/bin/bash", dir, {"-c", "set -eo pipefail\n" + script}, options);
}

// ---- a throwaway PostgreSQL server -------------------------------------------------------

// The binaries of the newest PostgreSQL installed; empty when there is none.
std::string postgresBinaries() {
    std::string found;
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator("/usr/lib/postgresql", ignored)) {
        std::string bin = entry.path().string() + "/bin";
        if (access((bin + "/initdb").c_str(), X_OK) == 0 && access((bin + "/postgres").c_str(), X_OK) == 0 &&
            bin > found)
            found = bin;
    }
    return found;
}

// A cluster made by initdb in a fresh folder under /tmp, served by a
// postgres of the tests' own that listens only on a Unix socket in that
// folder. Under root, the folder is nobody's and so are the server's
// processes.
class Postgres {
  public:
    explicit Postgres(std::string bin) : bin_(std::move(bin)) {
        char pattern[] = "/tmp/personnel-pg-XXXXXX";
        if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
        folder_ = pattern;
        if (geteuid() == 0) {
            user_ = nobody;
            if (chown(folder_.c_str(), nobody, nobody) != 0) throw std::runtime_error("chown failed");
        }
        chmod(folder_.c_str(), 0700);
        log_ = folder_ + "/server.log";
        writeBytes(log_, {});
    }
    ~Postgres() {
        if (server_ > 0) {
            kill(server_, SIGINT); // a fast shutdown
            int status;
            waitpid(server_, &status, 0);
        }
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
    }
    Postgres(const Postgres&) = delete;
    Postgres& operator=(const Postgres&) = delete;

    // Makes the cluster and starts the server; the reason when it fails.
    std::string start() {
        int status = runAsServer(
            "initdb", {"-D", folder_ + "/data", "-E", "UTF8", "--no-locale", "-A", "trust", "-U", "analyst"},
            true);
        if (status != 0)
            return "initdb ended with status " + std::to_string(status) + ":\n" + text(readBytes(log_));
        server_ = runAsServer("postgres",
                              {"-D", folder_ + "/data", "-k", folder_, "-c", "listen_addresses=", "-p",
                               "5432", "-c", "fsync=off"},
                              false);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            if (shell(inQuotes(bin_ + "/pg_isready") + " -q -h " + inQuotes(folder_) + " -p 5432") == 0)
                return "";
            int wstatus;
            if (waitpid(server_, &wstatus, WNOHANG) == server_) {
                server_ = -1;
                return "postgres ended at its start:\n" + text(readBytes(log_));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return "postgres did not take connections within 30 seconds:\n" + text(readBytes(log_));
    }

    // What a script needs to reach the server and its tools.
    std::string environment() const {
        return "export PATH=" + inQuotes(bin_ + ":" + pathWithTheProgram()) +
               ":\"$PATH\" PGHOST=" + inQuotes(folder_) +
               " PGPORT=5432 PGUSER=analyst PGCLIENTENCODING=UTF8\n";
    }

  private:
    // Starts one of the server's programs in its folder, as the server's
    // user; waits for it when `wait` says so and gives its status, or gives
    // its process id.
    int runAsServer(const std::string& program, const std::vector<std::string>& args, bool wait) {
        ChildStart start;
        start.program = bin_ + "/" + program;
        start.args = args;
        start.dir = folder_;
        start.outFile = log_;
        start.errFile = log_;
        start.user = user_;
        start.environment = {"LC_ALL=C"};
        pid_t pid = startChild(start);
        if (!wait) return pid;
        int wstatus;
        waitpid(pid, &wstatus, 0);
        Ending ending = endingOf(wstatus);
        return ending.exited ? ending.status : 128 + ending.signal;
    }

    std::string bin_;
    std::string folder_;
    std::string log_;
    std::optional<uid_t> user_;
    pid_t server_ = -1;
};

// The server for a test, or the reason it is skipped or failed.
#define START_POSTGRES(server)                                                                               \
    std::string bin = postgresBinaries();                                                                    \
    if (bin.empty()) GTEST_SKIP() << "PostgreSQL is not installed: no /usr/lib/postgresql/*/bin/initdb";     \
    Postgres server(bin);                                                                                    \
    if (std::string why = server.start(); !why.empty()) GTEST_FAIL() << why

const std::string psql = "psql -X -q -A -t -v ON_ERROR_STOP=1 records";

// ---- the tests --------------------------------------------------------------------

TEST(AnalystPath, TheReadmesLinesAnswerTheThreeQuestionsInSqlite) {
    ASSERT_EQ(std::system("command -v sqlite3 >/dev/null"), 0) << "sqlite3 is not installed";
    Section section = analystSection();
    ASSERT_FALSE(section.sqliteLoad.empty()) << "the section has no sqlite3 line";
    ASSERT_EQ(section.queries.size(), answers.size());
    TempDir dir;
    writeRecords(dir);
    DataRun load = runShell(dir.path(), "export PATH=" + inQuotes(pathWithTheProgram()) + ":\"$PATH\"\n" +
                                            section.sqliteLoad);
    ASSERT_EQ(load.ending.status, 0) << load.err;
    EXPECT_EQ(load.err, "");
    for (std::size_t i = 0; i < answers.size(); ++i) {
        DataRun query = runShell(dir.path(), "sqlite3 records.db", section.queries[i]);
        EXPECT_EQ(query.ending.status, 0) << query.err;
        EXPECT_EQ(query.out, answers[i]) << section.queries[i];
    }
}

TEST(AnalystPath, TheReadmesLinesGiveTheSameAnswersInPostgres) {
    ASSERT_EQ(std::system("command -v sqlite3 >/dev/null"), 0) << "sqlite3 is not installed";
    START_POSTGRES(server);
    Section section = analystSection();
    ASSERT_FALSE(section.postgresLoad.empty()) << "the section has no psql line";
    ASSERT_EQ(section.queries.size(), answers.size());
    TempDir dir;
    writeRecords(dir);
    DataRun load = runShell(dir.path(), server.environment() + section.postgresLoad);
    ASSERT_EQ(load.ending.status, 0) << load.err;
    EXPECT_EQ(load.err, "");
    ASSERT_EQ(runShell(dir.path(),
                       "export PATH=" + inQuotes(pathWithTheProgram()) + ":\"$PATH\"\n" + section.sqliteLoad)
                  .ending.status,
              0);
    for (std::size_t i = 0; i < answers.size(); ++i) {
        DataRun inPostgres = runShell(dir.path(), server.environment() + psql, section.queries[i]);
        EXPECT_EQ(inPostgres.ending.status, 0) << inPostgres.err;
        DataRun inSqlite = runShell(dir.path(), "sqlite3 records.db", section.queries[i]);
        EXPECT_EQ(inPostgres.out, inSqlite.out) << section.queries[i];
        EXPECT_EQ(inPostgres.out, answers[i]) << section.queries[i];
    }
}

// ---- report's CSV in a database ---------------------------------------------------

// report's CSV holds the codes' rows alone: loaded with sqlite3's .import,
// its pay column sums to the payroll exactly once, the salary records' pay
// that the first question answers per code, and a filter on its rows counts
// the codes it matches, never a total row as well.
TEST(ReportCsv, SumsToThePayrollOnceAndFiltersCountPeopleOnly) {
    ASSERT_EQ(std::system("command -v sqlite3 >/dev/null"), 0) << "sqlite3 is not installed";
    TempDir dir;
    writeRecords(dir);
    DataRun run = runShell(dir.path(), inQuotes(dataProgramPath()) +
                                           " report --format csv > report.csv\n"
                                           "sqlite3 -bail report.db '.import --csv report.csv report' "
                                           "'SELECT SUM(CAST(pay AS integer)), SUM(CAST(loans AS integer)) "
                                           "FROM report' "
                                           "'SELECT COUNT(*) FROM report WHERE CAST(pay AS integer) > 0' "
                                           "'SELECT COUNT(*) FROM report'");
    EXPECT_EQ(run.ending.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    // Pay: codes 1, 2 and 7 of the first question's answer, 10600 +
    // 4000001000 + 300; loans: 5000 + 900000 + 100 + 10. Three codes are
    // paid, of five.
    EXPECT_EQ(run.out, "4000011900|905110\n3\n5\n");
}

// ---- every kind of text, read back --------------------------------------------------

struct StoredText {
    std::string stored;
    std::string back; // what a database and a JSON parser read: valid UTF-8
};

const std::string fffd = "\xEF\xBF\xBD";

const StoredText storedTexts[] = {
    {"plain", "plain"},
    {"", ""},
    {"O'Brien ''", "O'Brien ''"},
    {"say \"hi\"", "say \"hi\""},
    {"back\\slash\\", "back\\slash\\"},
    {"\\'", "\\'"},
    {"\t\n\r\x01\x1b\x1f", "\t\n\r\x01\x1b\x1f"},
    {"a\r\nb", "a\r\nb"},
    {"\r\n'\r\r\n\n\r\n", "\r\n'\r\r\n\n\r\n"},
    {"\x7f\xC2\x85\xE2\x80\xAE", "\x7f\xC2\x85\xE2\x80\xAE"},
    {"\xD8\xB9\xD9\x84\xDB\x8C \xD8\xB1\xD8\xB6\xD8\xA7",
     "\xD8\xB9\xD9\x84\xDB\x8C \xD8\xB1\xD8\xB6\xD8\xA7"},
    {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
    {"\xE9t\xE9", fffd + "t" + fffd},
    {"\xC0\xAF\xED\xA0\x80", fffd + fffd + fffd + fffd + fffd},
};

std::string hexOf(const std::string& bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string hex;
    for (unsigned char c : bytes) {
        hex += digits[c >> 4];
        hex += digits[c & 0xF];
    }
    return hex;
}

// Each text as record N's family, and what "SELECT code, hex" gives back.
std::string writeTexts(const TempDir& dir) {
    Bytes file;
    std::string expected;
    std::int32_t code = 0;
    for (const StoredText& t : storedTexts) {
        Bytes r = persenel(++code, "n", t.stored, "s");
        file.insert(file.end(), r.begin(), r.end());
        expected += std::to_string(code) + "|" + hexOf(t.back) + "\n";
    }
    writeBytes(dir.file("persenel.dat"), file);
    return expected;
}

TEST(ExportedTexts, SqliteAndPythonsJsonReadThemBackByteForByte) {
    ASSERT_EQ(std::system("command -v sqlite3 >/dev/null"), 0) << "sqlite3 is not installed";
    ASSERT_EQ(std::system("command -v python3 >/dev/null"), 0) << "python3 is not installed";
    TempDir dir;
    std::string expected = writeTexts(dir);
    std::string program = inQuotes(dataProgramPath());
    DataRun sqlite =
        runShell(dir.path(), program + " export persenel --format sql 2>/dev/null | sqlite3 -bail db\n"
                                       "sqlite3 db 'SELECT code, hex(family) FROM persenel ORDER BY code'");
    EXPECT_EQ(sqlite.ending.status, 0) << sqlite.err;
    EXPECT_EQ(sqlite.out, expected);
    DataRun json = runShell(
        dir.path(), program + " export persenel --format json 2>/dev/null | python3 -c '"
                              "import json, sys\n"
                              "for line in sys.stdin.buffer:\n"
                              "    r = json.loads(line)\n"
                              "    print(\"%d|%s\" % (r[\"code\"], r[\"family\"].encode().hex().upper()))'");
    EXPECT_EQ(json.ending.status, 0) << json.err;
    EXPECT_EQ(json.out, expected);
}

TEST(ExportedTexts, PostgresReadsThemBackByteForByte) {
    START_POSTGRES(server);
    TempDir dir;
    std::string expected = writeTexts(dir);
    DataRun run =
        runShell(dir.path(), server.environment() + "createdb records\n" + inQuotes(dataProgramPath()) +
                                 " export persenel --format sql 2>/dev/null | " + psql + "\n" + psql +
                                 " -F '|' -c \"SELECT code, upper(encode(convert_to(family, 'UTF8'), "
                                 "'hex')) FROM persenel ORDER BY code\"");
    EXPECT_EQ(run.ending.status, 0) << run.err;
    EXPECT_EQ(run.out, expected);
}

// ---- texts full of CR LF, in whole INSERT statements ------------------------------------

// Texts with CR LF wherever it can stand: alone, at either end, twice, after
// a CR, beside quotes, behind Persian, and past the first 8 bytes.
const std::string crLfTexts[] = {
    "a\r\nb",
    "\r\n",
    "\r\n\r\n\r\n",
    "\r\r\n\n",
    "end\r\n",
    "\r\nstart",
    "'\r\n'",
    "''\r\n\r",
    "\n\r\n\r",
    "\xD8\xB9\r\n\xD9\x84",
    "abcdefgh\r\nijklm",
    "abcdefghijklmno\r\n",
};

// 1001 persenel records whose three texts are all of crLfTexts: two INSERT
// statements of 500 rows and one of a row. Gives what "SELECT code and the
// three texts in hex" gives back, a line per record.
std::string writeCrLfTexts(const TempDir& dir) {
    constexpr std::size_t count = 1001;
    constexpr std::size_t kinds = std::size(crLfTexts);
    Bytes file;
    std::string expected;
    for (std::size_t i = 0; i < count; ++i) {
        const std::string& name = crLfTexts[i % kinds];
        const std::string& family = crLfTexts[(i / kinds + i + 1) % kinds];
        const std::string& semat = crLfTexts[(i + 5) % kinds];
        auto code = static_cast<std::int32_t>(i + 1);
        Bytes r = persenel(code, name, family, semat);
        file.insert(file.end(), r.begin(), r.end());
        expected +=
            std::to_string(code) + "|" + hexOf(name) + "|" + hexOf(family) + "|" + hexOf(semat) + "\n";
    }
    writeBytes(dir.file("persenel.dat"), file);
    return expected;
}

TEST(ExportedTexts, CrLfInFullInsertsComesBackFromSqlite) {
    ASSERT_EQ(std::system("command -v sqlite3 >/dev/null"), 0) << "sqlite3 is not installed";
    TempDir dir;
    std::string expected = writeCrLfTexts(dir);
    DataRun run = runShell(dir.path(), inQuotes(dataProgramPath()) +
                                           " export persenel --format sql | sqlite3 -bail db\n"
                                           "sqlite3 db 'SELECT code, hex(name), hex(family), hex(semat) "
                                           "FROM persenel ORDER BY code'");
    EXPECT_EQ(run.ending.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out, expected);
}

TEST(ExportedTexts, CrLfInFullInsertsComesBackFromPostgres) {
    START_POSTGRES(server);
    TempDir dir;
    std::string expected = writeCrLfTexts(dir);
    auto hex = [](const char* column) {
        return "upper(encode(convert_to(" + std::string(column) + ", 'UTF8'), 'hex'))";
    };
    DataRun run =
        runShell(dir.path(), server.environment() + "createdb records\n" + inQuotes(dataProgramPath()) +
                                 " export persenel --format sql | " + psql + "\n" + psql +
                                 " -F '|' -c \"SELECT code, " + hex("name") + ", " + hex("family") + ", " +
                                 hex("semat") + " FROM persenel ORDER BY code\"");
    EXPECT_EQ(run.ending.status, 0) << run.err;
    EXPECT_EQ(run.out, expected);
}

} // namespace
