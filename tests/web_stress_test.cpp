// Eight browsers' worth of HTTP clients enter and change records while two
// console instances delete, all on one folder. Every record the server
// reported saved is there once with its last saved values, every deleted
// record is gone, and the file holds whole records only.

#include "support/harness.h"
#include "support/web_run.h"

#include "web/forms.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <set>
#include <thread>

using namespace harness;

namespace {

// Together 160 entries, 80 changes and 30 deletes. changesEach may not be above entriesEach, since
// each change takes one of the client's own entries by index. The codes also set limits: up to
// 1000 entries a client and 100 deletes a deleter before their ranges meet.
constexpr int clients = 8;
constexpr int entriesEach = 20;
constexpr int changesEach = 10;
constexpr int deleters = 2;
constexpr int deletesEach = 15;

// The record number a search by code finds the one record with that code at.
std::optional<std::string> numberOf(WebClient& client, std::int32_t code) {
    // The number is the record's place in the file, so it holds only until a delete moves the
    // records. Nothing is returned when there is no answer or no edit link on the page.
    HttpResult r = client.get("/vamp?code=" + std::to_string(code));
    if (!r) return std::nullopt;
    std::smatch m;
    if (!std::regex_search(r->body, m, std::regex("href=\"/vamp/(\\d+)/edit\\?"))) return std::nullopt;
    return m[1].str();
}

} // namespace

TEST(WebStress, SavedRecordsStayOnceAndFilesStayWholeUnderConsoleDeletes) {
    TempDir dir;
    // Records for the console instances to delete, behind which the clients append.
    Bytes seeded;
    // The first deleter's codes are 900000 to 900014, the second's 900100 to 900114, far from the
    // clients' 1000 to 8019. No two threads work on the same code.
    for (int d = 0; d < deleters; ++d)
        for (int j = 0; j < deletesEach; ++j)
            seeded = concat({seeded, vamp(900000 + d * 100 + j, "del", "x", 1)});
    writeBytes(dir.file("vamp.dat"), seeded);
    WebServer server(dir.path());

    // Guards `expected` and `failures`, which the threads share. `fail` takes it itself, so it
    // must not be called with the lock held: the mutex is not recursive.
    std::mutex lock;
    std::map<std::int32_t, std::int32_t> expected; // code -> mablaghVam last reported saved
    std::vector<std::string> failures;
    auto fail = [&](std::string what) {
        std::lock_guard guard(lock);
        failures.push_back(std::move(what));
    };

    std::vector<std::thread> threads;
    for (int k = 0; k < clients; ++k) {
        // `k` is copied, because the loop changes it while the thread runs. The rest is shared by
        // reference and outlives the threads, which are joined below.
        threads.emplace_back([&, k] {
            WebClient client(server);
            client.logIn(server);
            HttpResult page = client.get("/vamp/new");
            // Ends this thread only. The others go on, and what this one has already recorded is
            // still checked at the end.
            if (!page) return fail("no new-record page");
            std::string csrf = WebClient::csrfOf(page->body);
            std::vector<std::int32_t> mine;
            for (int i = 0; i < entriesEach; ++i) {
                // Client 0 enters 1000 to 1019, client 7 enters 8000 to 8019.
                std::int32_t code = (k + 1) * 1000 + i;
                // These codes belong to no person, so without "anyway" the server would hold each
                // entry back with a warning instead of saving it.
                HttpResult r = client.post("/vamp/new", form({{"csrf", csrf},
                                                              {"code", std::to_string(code)},
                                                              {"name", "n"},
                                                              {"family", "f"},
                                                              {"mablaghVam", "1"},
                                                              {"anyway", "1"}}));
                if (!r || r->status != 303) return fail("an entry was not saved");
                // Recorded only after the 303, so `expected` never holds a record that the server
                // did not report saved.
                std::lock_guard guard(lock);
                expected[code] = 1;
                mine.push_back(code);
            }
            // The first ten codes are changed once each: 1003 ends with 103, while 1010 keeps its
            // 1. If all attempts at a change miss, `expected` keeps 1, which is then what the file
            // must hold.
            for (int i = 0; i < changesEach; ++i) {
                std::int32_t code = mine[static_cast<std::size_t>(i)];
                std::int32_t amount = 100 + i;
                // A change that finds its record moved by a delete is told so,
                // and tries again with the record's new place.
                for (int attempt = 0; attempt < 20; ++attempt) {
                    // Looked up anew in each attempt, since the place found before may be another
                    // record's by now.
                    std::optional<std::string> n = numberOf(client, code);
                    if (!n) return fail("a saved record is not found");
                    HttpResult edit = client.get("/vamp/" + *n + "/edit");
                    // Deletes make the file shorter, so the place may be past its end by now.
                    if (!edit || edit->status != 200) continue;
                    // A delete since the search may have moved another record to
                    // that place: this client changes only its own record.
                    if (edit->body.find("name=\"code\" dir=\"ltr\" value=\"" + std::to_string(code) + "\"") ==
                        std::string::npos)
                        continue;
                    // The fingerprint ties the change to the record as the edit page showed it. If
                    // another record has come to that place since, the answer is 409 and nothing
                    // is overwritten.
                    HttpResult r =
                        client.post("/vamp/" + *n + "/edit",
                                    form({{"csrf", csrf},
                                          {"fingerprint", WebClient::hiddenValue(edit->body, "fingerprint")},
                                          {"code", std::to_string(code)},
                                          {"name", "n"},
                                          {"family", "f"},
                                          {"mablaghVam", std::to_string(amount)},
                                          {"anyway", "1"}}));
                    if (!r) return fail("no answer to a change");
                    if (r->status == 303) {
                        std::lock_guard guard(lock);
                        expected[code] = amount;
                        break;
                    }
                    // Only a 409 is worth another attempt; any other status ends the thread as a
                    // failure.
                    if (r->status != 409) return fail("a change answered " + std::to_string(r->status));
                }
            }
        });
    }
    for (int d = 0; d < deleters; ++d) {
        threads.emplace_back([&, d] {
            for (int j = 0; j < deletesEach; ++j) {
                // Each delete is a run of its own, with the code as the third line of its input,
                // so the deletes fall between the clients' writes.
                PipeRun run = runPiped(dir.path(), "3\n3\n" + std::to_string(900000 + d * 100 + j) + "\n4\n");
                // Only a refused write is noticed here. Whether the record is really gone is seen
                // in the file at the end.
                if (run.output.find("can't write the file") != std::string::npos)
                    fail("a console delete was refused");
            }
        });
    }
    // After the joins no thread is left, so `failures` and `expected` are read without the lock.
    for (std::thread& t : threads) t.join();
    for (const std::string& f : failures) ADD_FAILURE() << f;

    Bytes file = readBytes(dir.file("vamp.dat"));
    // Must stop the test here: the loops below step by 56 bytes and would read past the end of a
    // part-record. With all 160 entries saved and all deletes done the file has 8960 bytes.
    ASSERT_EQ(file.size() % 56, 0u) << "a part-record";
    std::map<std::int32_t, std::vector<std::int32_t>> found;
    for (std::size_t at = 0; at < file.size(); at += 56) {
        // The code is the first four bytes of a record and the amount the last four, at 52. They
        // are copied out because the buffer promises no alignment for an integer.
        std::int32_t code, amount;
        std::memcpy(&code, file.data() + at, 4);
        std::memcpy(&amount, file.data() + at + 52, 4);
        found[code].push_back(amount);
    }
    for (const auto& [code, amount] : expected) {
        // A code missing from the file gets an empty list from found[code], so it counts as 0
        // times. A code that fails here is not erased, so the check for leftovers below fails as
        // well.
        if (found[code].size() != 1) {
            std::string where;
            // Lists each place where the code stands, counted from 1 as in the page addresses:
            // offset 112 is #3.
            for (std::size_t at = 0; at < file.size(); at += 56) {
                std::int32_t c, a;
                std::memcpy(&c, file.data() + at, 4);
                std::memcpy(&a, file.data() + at + 52, 4);
                if (c == code) where += " #" + std::to_string(at / 56 + 1) + " amount " + std::to_string(a);
            }
            ADD_FAILURE() << "code " << code << " is there " << found[code].size() << " times:" << where;
            continue;
        }
        EXPECT_EQ(found[code].front(), amount) << "code " << code << " lost its last change";
        found.erase(code);
    }
    // Every code saved and found once has been erased, so what is left is a seeded record that
    // outlived its delete, or an entry never reported saved.
    EXPECT_TRUE(found.empty()) << found.size() << " codes that nobody saved, a deleted one among them";
    EXPECT_FALSE(exists(dir.file("temp.dat")));
    EXPECT_TRUE(server.stop().exited);
}
