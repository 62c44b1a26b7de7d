// Change by code, run end to end: each match shown and rewritten in its own
// place, the readers of the new values, the wanted code that stays fixed,
// the bytes behind a text's zero byte, the screen on a real terminal, answers
// without a number, the end of input halfway, and a rewrite that fails.

#include "support/harness.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

using namespace harness;

namespace {

using Values = RecordValues;

const Values stored[] = {
    {5, "Ali", "Ahmadi", "modir", 1000, 200, 30, 5000},
    {7, "Sara", "Karimi", "monshi", 1100, -5, 0, -1},
    {5, "Hasan", "Moradi", "kargar", 900, 0, 45, 2147483647},
    {9, "Mina", "Rostami", "ranandeh", 1200, 15, -30, 0},
};

const Values answered[] = {
    {6, "Reza", "Tehrani", "hesabdar", 1500, 250, 40, 7000},
    {8, "Zahra", "Jafari", "bazras", -1, 2147483647, -2147483648, 12},
};

std::string str(std::int32_t n) { return std::to_string(n); }

// What a change shows of a match before it asks for the new values.
struct Kind : RecordKindInfo {
    std::string (*oldValues)(const Values& v);
};

void PrintTo(const Kind& kind, std::ostream* os) { *os << kind.name; }

const Kind kinds[] = {
    {persenelKind(),
     [](const Values& v) {
         return "code= " + str(v.code) + "\nname= " + v.name + "\nfamily= " + v.family +
                "\nsemat= " + v.semat + "\n";
     }},
    {hoghughiKind(),
     [](const Values& v) {
         return " code= " + str(v.code) + "\nhoghugh paie= " + str(v.paie) + "\nezafeh= " + str(v.ezafeh) +
                "\npadash= " + str(v.padash) + "\nname= " + v.name + "\n";
     }},
    {vampKind(),
     [](const Values& v) {
         return " code= " + str(v.code) + "\nname= " + v.name + "\nfamily= " + v.family +
                "\nmablagh vam= " + str(v.mablagh) + "\n";
     }},
};

// A record image whose text areas hold the rest of longer texts behind their
// zero bytes, as a reused record buffer leaves them.
Bytes image(const Kind& kind, const Values& v) {
    Bytes r(kind.size, 0);
    Values longer{0, "Mohammadrezaaaa", "Abdolhosseinzadeh", "kharidar-e-arshad", 0, 0, 0, 0};
    kind.put(r, longer);
    kind.put(r, v);
    return r;
}

Bytes changed(const Kind& kind, Bytes record, const Values& v) {
    kind.put(record, v);
    return record;
}

std::string start(const Kind& kind, const std::string& code) {
    return std::string("4\n") + kind.choice + "\n" + code + "\n";
}

// What the change printed behind its first prompt. Typed answers are not
// echoed from a pipe, so this is the old values and the prompts.
std::string shown(const PipeRun& run) {
    std::size_t at = run.output.find(changePrompt);
    if (at == std::string::npos) return "<no prompt in: " + run.output + ">";
    return run.output.substr(at + changePrompt.size());
}

} // namespace

class ChangeByKind : public ::testing::TestWithParam<Kind> {};

TEST_P(ChangeByKind, RewritesEveryMatchInItsOwnPlaceAndNothingElse) {
    const Kind& kind = GetParam();
    TempDir dir;
    std::vector<Bytes> r;
    for (const Values& v : stored) r.push_back(image(kind, v));
    writeBytes(dir.file(kind.file), concat({r[0], r[1], r[2], r[3]}));

    PipeRun run = runPiped(dir.path(), start(kind, "5") + answerLines(kind.changeAnswers(answered[0])) +
                                           answerLines(kind.changeAnswers(answered[1])));

    std::string prompts = concat(kind.changePrompts);
    EXPECT_EQ(shown(run), kind.oldValues(stored[0]) + newDataLine + prompts + kind.oldValues(stored[2]) +
                              newDataLine + prompts);
    EXPECT_EQ(readBytes(dir.file(kind.file)),
              concat({changed(kind, r[0], answered[0]), r[1], changed(kind, r[2], answered[1]), r[3]}));
    EXPECT_TRUE(run.ending.exited);
    EXPECT_EQ(run.ending.status, 0);
}

TEST_P(ChangeByKind, WithoutAMatchNothingIsShownOrAskedAndTheFileStays) {
    const Kind& kind = GetParam();
    TempDir dir;
    Bytes data = concat({image(kind, stored[1]), image(kind, stored[3])});
    writeBytes(dir.file(kind.file), data);

    PipeRun run = runPiped(dir.path(), start(kind, "5"));

    EXPECT_EQ(shown(run), "");
    EXPECT_EQ(readBytes(dir.file(kind.file)), data);
    EXPECT_EQ(run.ending.status, 0);
}

// The part-record begins with the wanted code, but is no whole record: it is
// neither offered nor touched, and the file keeps its length.
TEST_P(ChangeByKind, APartRecordAtTheEndIsNeverShownOrChanged) {
    const Kind& kind = GetParam();
    TempDir dir;
    Bytes whole = image(kind, stored[0]);
    Bytes part = image(kind, stored[2]);
    part.resize(kind.size - 3);
    writeBytes(dir.file(kind.file), concat({whole, part}));

    PipeRun run = runPiped(dir.path(), start(kind, "5") + answerLines(kind.changeAnswers(answered[0])));

    EXPECT_EQ(shown(run), kind.oldValues(stored[0]) + newDataLine + concat(kind.changePrompts));
    EXPECT_EQ(readBytes(dir.file(kind.file)), concat({changed(kind, whole, answered[0]), part}));
    EXPECT_EQ(run.ending.status, 0);
}

TEST_P(ChangeByKind, AMissingFileShowsOnlyThePromptAndCreatesNothing) {
    const Kind& kind = GetParam();
    TempDir dir;

    PipeRun run = runPiped(dir.path(), start(kind, "5"));

    EXPECT_EQ(shown(run), "");
    EXPECT_EQ(run.ending.status, 0);
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// One match on a terminal: the prompt row with the code, the old values, the
// new-data row, then one row per prompt with its typed answer.
TEST_P(ChangeByKind, TheScreenOfOneMatch) {
    const Kind& kind = GetParam();
    TempDir dir;
    writeBytes(dir.file(kind.file), concat({image(kind, stored[1]), image(kind, stored[0])}));
    Tmux t(dir.path());
    t.answer("4");
    t.answer(kind.choice);
    t.answer("5");
    std::vector<std::string> answers = kind.changeAnswers(answered[0]);
    for (const std::string& a : answers) t.answer(a);
    Ending end = t.waitForEnd();

    std::vector<std::string> expected = {changePrompt + "5"};
    std::string old = kind.oldValues(stored[0]);
    for (std::size_t from = 0, to; (to = old.find('\n', from)) != std::string::npos; from = to + 1)
        expected.push_back(old.substr(from, to - from));
    expected.push_back(newDataLine.substr(0, newDataLine.size() - 1));
    for (std::size_t i = 0; i < answers.size(); ++i) expected.push_back(kind.changePrompts[i] + answers[i]);
    expected.resize(30);
    EXPECT_EQ(t.screen(), expected);
    EXPECT_TRUE(end.exited);
    EXPECT_EQ(end.status, 0);
}

INSTANTIATE_TEST_SUITE_P(Kinds, ChangeByKind, ::testing::ValuesIn(kinds),
                         [](const auto& p) { return std::string(p.param.name); });

// One record, one set of answers, and the exact bytes stored: which reader
// takes which answer, and what stays behind a shorter text's zero byte.
struct AnswerCase {
    std::string label;
    const Kind* kind;
    Bytes before;
    std::string answers;
    Bytes after;
};

void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.label; }

// `before` with `text` (and its zero byte) put straight over the bytes at
// `offset`, everything behind it kept.
Bytes overwritten(Bytes before, std::size_t offset, const std::string& text) {
    std::memcpy(before.data() + offset, text.data(), text.size());
    return before;
}

std::vector<AnswerCase> answerCases() {
    const Kind& p = kinds[0];
    const Kind& h = kinds[1];
    const Kind& v = kinds[2];
    std::vector<AnswerCase> cases;

    // A family name and a job title keep their first word only; a name keeps
    // its whole line, blanks at the start, inside and at the end included.
    Bytes pOld = image(p, stored[0]);
    cases.push_back({"PersenelFamilyAndSematTakeOneWordNameTakesTheLine", &p, pOld,
                     "6\n  Ali  Reza \nAhmadi Tehrani\n  modir arshad\n",
                     changed(p, pOld, {6, "  Ali  Reza ", "Ahmadi", "modir", 0, 0, 0, 0})});
    Bytes vOld = image(v, stored[0]);
    cases.push_back({"VampFamilyTakesOneWordNameTakesTheLine", &v, vOld,
                     "6\n Ali Reza\n  Ahmadi Tehrani\n7000\n",
                     changed(v, vOld, {6, " Ali Reza", "Ahmadi", "", 0, 0, 0, 7000})});
    Bytes hOld = image(h, stored[0]);
    cases.push_back({"HoghughiNumbersDropTheRestOfTheLineNameTakesTheLine", &h, hOld,
                     "6\n1500 rial\n+250\n-40 minus\n  Ali Reza  \n",
                     changed(h, hOld, {6, "  Ali Reza  ", "", "", 1500, 250, -40, 0})});

    // The name area holds "Mohammadreza" and zero bytes; the new name "Ali"
    // and its zero byte cover the first four bytes only, and the rest of the
    // old name stays behind them.
    for (const Kind* kind : {&p, &h, &v}) {
        Bytes old = image(*kind, stored[3]);
        std::fill_n(old.begin() + static_cast<long>(kind->nameOffset), kind->field("name").width, 0);
        putText(old, kind->nameOffset, "Mohammadreza");
        Values fresh = stored[3];
        fresh.name = "Ali";
        Bytes expected = overwritten(old, kind->nameOffset, std::string("Ali\0mmadreza\0", 13));
        cases.push_back({std::string(kind->name) + "ShorterNameKeepsTheOldTail", kind, old,
                         answerLines(kind->changeAnswers(fresh)), expected});
    }

    // The old values answered again: the record is written with the same bytes.
    cases.push_back({"HoghughiSameAnswersSameBytes", &h, image(h, stored[2]),
                     answerLines(h.changeAnswers(stored[2])), image(h, stored[2])});
    return cases;
}

class ChangeAnswers : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(ChangeAnswers, StoreExactlyTheseBytes) {
    const AnswerCase& c = GetParam();
    TempDir dir;
    writeBytes(dir.file(c.kind->file), c.before);
    std::int32_t code;
    std::memcpy(&code, c.before.data(), sizeof code);

    PipeRun run = runPiped(dir.path(), start(*c.kind, str(code)) + c.answers);

    EXPECT_EQ(readBytes(dir.file(c.kind->file)), c.after);
    EXPECT_EQ(run.ending.status, 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, ChangeAnswers, ::testing::ValuesIn(answerCases()),
                         [](const auto& p) { return p.param.label; });

// The code asked for stays the one compared with, whatever new code a match
// is given: a later record that has the new code is not offered.
TEST(ChangeWantedCode, ALaterRecordWithTheNewCodeIsNotOffered) {
    const Kind& kind = kinds[0];
    TempDir dir;
    Bytes first = image(kind, stored[0]);  // code 5
    Bytes second = image(kind, stored[1]); // code 7
    writeBytes(dir.file(kind.file), concat({first, second}));
    Values seven = answered[0];
    seven.code = 7;

    PipeRun run = runPiped(dir.path(), start(kind, "5") + answerLines(kind.changeAnswers(seven)));

    EXPECT_EQ(occurrences(run.output, newDataLine), 1u);
    EXPECT_EQ(readBytes(dir.file(kind.file)), concat({changed(kind, first, seven), second}));
    EXPECT_EQ(run.ending.status, 0);
}

// A match given the wanted code again is not looked at a second time, and the
// next match is still offered once: exactly two offers (a third would find
// the input ended and end the run with status 2).
TEST(ChangeWantedCode, AMatchKeepingTheWantedCodeIsOfferedOnceAndTheNextStillIs) {
    const Kind& kind = kinds[2];
    TempDir dir;
    Bytes first = image(kind, stored[0]);  // code 5
    Bytes second = image(kind, stored[2]); // code 5
    writeBytes(dir.file(kind.file), concat({first, second}));
    Values a = answered[0];
    Values b = answered[1];
    a.code = b.code = 5;

    PipeRun run = runPiped(dir.path(), start(kind, "5") + answerLines(kind.changeAnswers(a)) +
                                           answerLines(kind.changeAnswers(b)));

    EXPECT_EQ(occurrences(run.output, newDataLine), 2u);
    EXPECT_EQ(shown(run), kind.oldValues(stored[0]) + newDataLine + concat(kind.changePrompts) +
                              kind.oldValues(stored[2]) + newDataLine + concat(kind.changePrompts));
    EXPECT_EQ(readBytes(dir.file(kind.file)), concat({changed(kind, first, a), changed(kind, second, b)}));
    EXPECT_EQ(run.ending.status, 0);
}

// An answer without a number, to the wanted code or to a number prompt, is
// not taken: the same prompt is printed again and the next line is read.
TEST(ChangeNumbers, AnAnswerWithoutANumberIsAskedAgain) {
    const Kind& kind = kinds[1];
    TempDir dir;
    Bytes old = image(kind, stored[0]);
    writeBytes(dir.file(kind.file), old);

    PipeRun run = runPiped(dir.path(), "4\n2\nabc\n5\nx\n6\n1500\nzz\n250\n40\nReza\n");

    EXPECT_EQ(shown(run), changePrompt + kind.oldValues(stored[0]) + newDataLine +
                              "code:code:hoghugh paie= ezafeh kar= ezafeh kar= padash= name:");
    EXPECT_EQ(readBytes(dir.file(kind.file)), changed(kind, old, {6, "Reza", "", "", 1500, 250, 40, 0}));
    EXPECT_EQ(run.ending.status, 0);
}

// The input ends before a match has all its answers: that record keeps its
// bytes, one answered in full before it is rewritten, and the run ends with
// status 2.
struct EndCase {
    const char* label;
    std::size_t answeredInFull; // matches answered completely
    std::size_t answersOfNext;  // answers given to the next match
};

void PrintTo(const EndCase& c, std::ostream* os) { *os << c.label; }

class ChangeEndOfInput : public ::testing::TestWithParam<EndCase> {};

TEST_P(ChangeEndOfInput, LeavesTheHalfAnsweredRecordAsItWas) {
    const EndCase& c = GetParam();
    const Kind& kind = kinds[0];
    TempDir dir;
    Bytes first = image(kind, stored[0]);
    Bytes second = image(kind, stored[2]);
    writeBytes(dir.file(kind.file), concat({first, second}));
    std::string input = start(kind, "5");
    if (c.answeredInFull == 1) input += answerLines(kind.changeAnswers(answered[0]));
    std::vector<std::string> next = kind.changeAnswers(answered[c.answeredInFull]);
    next.resize(c.answersOfNext);
    input += answerLines(next);

    PipeRun run = runPiped(dir.path(), input);

    Bytes expectedFirst = c.answeredInFull == 1 ? changed(kind, first, answered[0]) : first;
    EXPECT_EQ(readBytes(dir.file(kind.file)), concat({expectedFirst, second}));
    EXPECT_TRUE(run.ending.exited);
    EXPECT_EQ(run.ending.status, 2);
}

INSTANTIATE_TEST_SUITE_P(Cases, ChangeEndOfInput,
                         ::testing::Values(EndCase{"AfterTheCodeOfTheFirstMatch", 0, 1},
                                           EndCase{"AfterTheNameOfTheSecondMatch", 1, 2},
                                           EndCase{"BeforeTheLastAnswerOfTheSecondMatch", 1, 3}),
                         [](const auto& p) { return std::string(p.param.label); });

// With a file-size limit of 0 bytes every write into a regular file is
// refused (EFBIG), while the file still opens for reading and writing and is
// read as usual: the rewrite fails, the record keeps its bytes, and the
// operator is told. The refused write leaves the file unusable, so the scan
// ends there.
TEST(ChangeFailure, ARefusedRewriteIsReportedAndLeavesTheFileAsItWas) {
    const Kind& kind = kinds[0];
    TempDir dir;
    Bytes data = concat({image(kind, stored[0]), image(kind, stored[2])});
    writeBytes(dir.file(kind.file), data);
    PipeOptions options;
    options.fileSizeLimit = 0;

    PipeRun run =
        runPiped(dir.path(), start(kind, "5") + answerLines(kind.changeAnswers(answered[0])), options);

    EXPECT_EQ(shown(run),
              kind.oldValues(stored[0]) + newDataLine + concat(kind.changePrompts) + cantWrite + "\n");
    EXPECT_EQ(readBytes(dir.file(kind.file)), data);
    EXPECT_TRUE(run.ending.exited);
    EXPECT_EQ(run.ending.status, 0);
}
