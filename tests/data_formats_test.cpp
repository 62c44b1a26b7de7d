// export --format json and --format sql through the real program, byte for
// byte: the escaping of every kind of text, U+FFFD with its warning for
// bytes that are not UTF-8, the script's statements, the byte-order mark and
// the table name, and what each format does with a missing file or a
// part-record.

#include "support/data_run.h"
#include "support/harness.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

using namespace harness;

namespace {

// One text stored in persenel's family field (24 bytes and its zero), and
// how each format writes it.
struct TextCase {
    // Says which kind of text the entry stands for; the checks below find an entry by its position
    // in the table.
    const char* name;
    // At most 24 bytes, so that the text and its closing zero fit the family field.
    std::string stored;
    std::string json; // inside the quotes
    // Only the single quote changes here, by being doubled. Backslashes, double quotes and control
    // characters are expected as they were stored.
    std::string sql;  // inside the quotes
    // True when the stored bytes are not valid UTF-8. It asks for one warning for the field,
    // however many bytes are replaced: Latin1Bytes has two replacements and one warning line.
    bool replaced = false;
};

// U+FFFD in UTF-8. It must stay above textCases, whose entries are built from it when the program
// starts, in the order of definition.
const std::string fffd = "\xEF\xBF\xBD";

const TextCase textCases[] = {
    {"Plain", "Ahmadi", "Ahmadi", "Ahmadi"},
    {"Empty", "", "", ""},
    {"DoubleQuotes", "say \"hi\"", "say \\\"hi\\\"", "say \"hi\""},
    {"SingleQuotes", "O'Brien''", "O'Brien''", "O''Brien''''"},
    {"Backslashes", "a\\b\\", "a\\\\b\\\\", "a\\b\\"},
    {"BackslashBeforeQuote", "\\'\\\"", "\\\\'\\\\\\\"", "\\''\\\""},
    {"ControlCharacters", "\t\n\r\x01\x1b\x1f", "\\u0009\\u000a\\u000d\\u0001\\u001b\\u001f",
     "\t\n\r\x01\x1b\x1f"},
    {"DelC1AndBidiStayRaw", "\x7f\xC2\x85\xE2\x80\xAE\xE2\x81\xA6", "\x7f\xC2\x85\xE2\x80\xAE\xE2\x81\xA6",
     "\x7f\xC2\x85\xE2\x80\xAE\xE2\x81\xA6"},
    {"Persian", "\xD8\xB9\xD9\x84\xDB\x8C \xD8\xB1\xD8\xB6\xD8\xA7",
     "\xD8\xB9\xD9\x84\xDB\x8C \xD8\xB1\xD8\xB6\xD8\xA7",
     "\xD8\xB9\xD9\x84\xDB\x8C \xD8\xB1\xD8\xB6\xD8\xA7"},
    {"FourByteCharacter", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
    {"Latin1Bytes", "\xE9t\xE9", fffd + "t" + fffd, fffd + "t" + fffd, true},
    {"CutCharacterAtTheEnd", "ab\xD8", "ab" + fffd, "ab" + fffd, true},
    {"OverlongForm", "\xC0\xAF", fffd + fffd, fffd + fffd, true},
    {"Surrogate", "\xED\xA0\x80", fffd + fffd + fffd, fffd + fffd + fffd, true},
    {"AboveU10FFFF", "\xF4\x90\x80\x80", fffd + fffd + fffd + fffd, fffd + fffd + fffd + fffd, true},
    {"LoneContinuationAmongQuotes", "'\x85\"", "'" + fffd + "\\\"", "''" + fffd + "\"", true},
    // Texts of several 8-byte words, with what needs care in either word.
    {"LongPlainWithSpacesAndDel", "abc defg hij\x7fklm nopq", "abc defg hij\x7fklm nopq",
     "abc defg hij\x7fklm nopq"},
    {"LongQuotesInBothWords", "abcdefg'hijklmno\"pqrstu", "abcdefg'hijklmno\\\"pqrstu",
     "abcdefg''hijklmno\"pqrstu"},
    {"LongControlInTheSecondWord", "abcdefghij\x1fklmnopq", "abcdefghij\\u001fklmnopq",
     "abcdefghij\x1fklmnopq"},
    {"LongBackslashAndPersian", "abcdefgh\\\xD8\xB9xyz", "abcdefgh\\\\\xD8\xB9xyz", "abcdefgh\\\xD8\xB9xyz"},
    // The sqlite3 shell drops a CR at a line end, inside a string too: after
    // each CR that a LF follows, the string ends and goes on after ||.
    {"CrLf", "a\r\nb", "a\\u000d\\u000ab", "a\r' || '\nb"},
    {"CrLfAtBothEnds", "\r\nx\r\n", "\\u000d\\u000ax\\u000d\\u000a", "\r' || '\nx\r' || '\n"},
    {"CrLfTwiceAfterACr", "\r\r\n\r\n", "\\u000d\\u000d\\u000a\\u000d\\u000a", "\r\r' || '\n\r' || '\n"},
    {"CrWithoutLfStays", "\rb\n\rc\r", "\\u000db\\u000a\\u000dc\\u000d", "\rb\n\rc\r"},
    {"QuotesAroundCrLf", "'\r\n'", "'\\u000d\\u000a'", "''\r' || '\n''"},
    {"LongCrLfAcrossTwoWords", "abcdefg\r\nhijklmnop\r\n", "abcdefg\\u000d\\u000ahijklmnop\\u000d\\u000a",
     "abcdefg\r' || '\nhijklmnop\r' || '\n"},
    {"CrLfAfterLatin1", "\xE9\r\n", fffd + "\\u000d\\u000a", fffd + "\r' || '\n", true},
    {"LongLatin1InTheFirstWord",
     "abc\xE9"
     "efghijklmnop",
     "abc" + fffd + "efghijklmnop", "abc" + fffd + "efghijklmnop", true},
};

// Every case as one record (its number is its code, from 1) of one file:
// each line of each format is checked against its case.
TEST(ExportFormats, EscapeEveryKindOfTextAndReplaceWhatIsNotUtf8) {
    TempDir dir;
    Bytes file;
    // The expected outputs grow side by side with the data file in the loop below, so each record
    // and its lines come from the same entry.
    std::string json,
        sql = "BEGIN;\nCREATE TABLE IF NOT EXISTS \"persenel\" (code integer NOT NULL, name text "
              "NOT NULL, family text NOT NULL, semat text NOT NULL);\nINSERT INTO \"persenel\" VALUES ";
    std::string warnings;
    std::int32_t code = 0;
    // All entries fit in one INSERT, since there are far fewer than 500 of them. That is why the
    // expected script has a single VALUES list.
    for (const TextCase& c : textCases) {
        ++code;
        // Only family varies. The fixed "n" and "s" around it show that an escape or a replacement
        // does not spill into the neighbouring fields.
        Bytes record = persenel(code, "n", c.stored, "s");
        file.insert(file.end(), record.begin(), record.end());
        std::string number = std::to_string(code);
        json += "{\"code\":" + number + ",\"name\":\"n\",\"family\":\"" + c.json + "\",\"semat\":\"s\"}\n";
        // The comma goes in front of each row but the first, which leaves the list ready for the
        // closing semicolon after the loop.
        sql += (code > 1 ? ",(" : "(") + number + ",'n','" + c.sql + "','s')";
        // Warnings are expected in record order and name the record by its place in the file,
        // which here equals its code.
        if (c.replaced)
            warnings += "export: persenel.dat: record " + number +
                        ": field family is not valid UTF-8; written with "
                        "U+FFFD\n";
    }
    sql += ";\nCOMMIT;\n";
    writeBytes(dir.file("persenel.dat"), file);

    // The kind stands before the options here and after them in the SQL run, so both orders have
    // to be accepted.
    DataRun asJson = runData(dir.path(), {"export", "persenel", "--format", "json"});
    EXPECT_EQ(asJson.ending.status, 0);
    EXPECT_EQ(asJson.out, json);
    // Replaced text is a warning and not a failure: the status stays 0 and the whole output is
    // still written.
    EXPECT_EQ(asJson.err, warnings);
    DataRun asSql = runData(dir.path(), {"export", "--format", "sql", "persenel"});
    EXPECT_EQ(asSql.ending.status, 0);
    EXPECT_EQ(asSql.out, sql);
    EXPECT_EQ(asSql.err, warnings);
    // CSV keeps the stored bytes, and warns of nothing.
    DataRun asCsv = runData(dir.path(), {"export", "persenel", "--format", "csv"});
    EXPECT_EQ(asCsv.ending.status, 0);
    EXPECT_EQ(asCsv.err, "");
    // Row 11 is Latin1Bytes, the eleventh entry of textCases. Its two E9 bytes must come out
    // unchanged, where JSON and SQL write U+FFFD.
    EXPECT_NE(asCsv.out.find("\r\n11,n,\xE9t\xE9,s\r\n"), std::string::npos) << asCsv.out;
}

// Numbers as numbers in every kind, each kind's keys and columns in the
// header's order; a text runs up to its zero byte (the whole area without
// one), and a record with two bad fields gets a warning for each.
TEST(ExportFormats, EveryKindsColumnsNumbersAndTextAreas) {
    // Each case holds a whole data file and everything both formats should print for it. One err
    // serves both, because the warnings do not depend on the format.
    struct Case {
        const char* kind;
        Bytes file;
        std::string json;
        std::string sql;
        std::string err;
    };
    // The name is expected to come out as "ab", with nothing of the longer text that was there
    // before. The numbers are a negative code and the largest 32-bit value.
    Bytes leftover = withLeftover(vamp(-7, "", "fam", 2147483647), 4, "a longer name", "ab");
    // The smallest 32-bit value is written as a subtraction because 2147483648 itself does not fit
    // in a 32-bit int.
    Bytes full = hoghughi(-2147483647 - 1, -1, 0, 2147483647, "");
    const RecordField& name = hoghughiKind().field("name");
    // Fills the name area to its last byte, so no zero is left to end the text and the reader has
    // to stop at the width. Offset and width come from the kind's own description, not from
    // numbers repeated here.
    std::fill_n(full.begin() + static_cast<long>(name.offset), name.width, 'z');
    // The full width of the name area, one byte more than a text that still has its zero.
    const std::string z20(20, 'z');
    // The second record of each file carries the invalid bytes, so the warnings must say record 2.
    // For vamp, name is reported before family, in column order.
    const Case cases[] = {
        {"hoghughi", concat({full, hoghughi(1, 2, 3, 4, "\xFF")}),
         "{\"code\":-2147483648,\"hoghughPaie\":-1,\"ezafehKari\":0,\"padash\":2147483647,\"name\":\"" + z20 +
             "\"}\n{\"code\":1,\"hoghughPaie\":2,\"ezafehKari\":3,\"padash\":4,\"name\":\"" + fffd + "\"}\n",
         "BEGIN;\nCREATE TABLE IF NOT EXISTS \"hoghughi\" (code integer NOT NULL, hoghughPaie integer NOT "
         "NULL, "
         "ezafehKari integer NOT NULL, padash integer NOT NULL, name text NOT NULL);\nINSERT INTO "
         "\"hoghughi\" "
         "VALUES (-2147483648,-1,0,2147483647,'" +
             z20 + "'),(1,2,3,4,'" + fffd + "');\nCOMMIT;\n",
         "export: hoghughi.dat: record 2: field name is not valid UTF-8; written with U+FFFD\n"},
        {"vamp", concat({leftover, vamp(3, "\x80", "\xC3", 0)}),
         "{\"code\":-7,\"name\":\"ab\",\"family\":\"fam\",\"mablaghVam\":2147483647}\n"
         "{\"code\":3,\"name\":\"" +
             fffd + "\",\"family\":\"" + fffd + "\",\"mablaghVam\":0}\n",
         "BEGIN;\nCREATE TABLE IF NOT EXISTS \"vamp\" (code integer NOT NULL, name text NOT NULL, family "
         "text NOT "
         "NULL, mablaghVam integer NOT NULL);\nINSERT INTO \"vamp\" VALUES (-7,'ab','fam',2147483647),(3,'" +
             fffd + "','" + fffd + "',0);\nCOMMIT;\n",
         "export: vamp.dat: record 2: field name is not valid UTF-8; written with U+FFFD\n"
         "export: vamp.dat: record 2: field family is not valid UTF-8; written with U+FFFD\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        TempDir dir;
        // Export is given no file name below, so the data must lie under the kind's name with
        // .dat.
        writeBytes(dir.file(std::string(c.kind) + ".dat"), c.file);
        DataRun json = runData(dir.path(), {"export", c.kind, "--format", "json"});
        EXPECT_EQ(json.ending.status, 0);
        EXPECT_EQ(json.out, c.json);
        EXPECT_EQ(json.err, c.err);
        DataRun sql = runData(dir.path(), {"export", c.kind, "--format", "sql"});
        EXPECT_EQ(sql.ending.status, 0);
        EXPECT_EQ(sql.out, c.sql);
        EXPECT_EQ(sql.err, c.err);
    }
}

// Several rows to a statement, and a new statement every 500 rows.
TEST(ExportFormats, SqlInsertsTakeFiveHundredRowsEach) {
    TempDir dir;
    Bytes file;
    // 1001 rows make three statements: 500, 500 and a last one with a single row. That tests two
    // full statements and the start of a new one.
    std::string rows[3];
    for (std::int32_t code = 1; code <= 1001; ++code) {
        // The amount is the negated code, so a row that is lost, repeated or mixed with another
        // shows in both numbers.
        Bytes record = vamp(code, "n", "f", -code);
        file.insert(file.end(), record.begin(), record.end());
        // Subtracting 1 first keeps row 500 in the first statement: 499 / 500 is 0, while row 501
        // gives 1 and row 1001 gives 2.
        std::string& statement = rows[(code - 1) / 500];
        statement += statement.empty() ? "(" : ",(";
        statement += std::to_string(code);
        statement += ",'n','f',";
        statement += std::to_string(-code);
        statement += ')';
    }
    // The file's name differs from both the kind and the table, so the expected script can only
    // get loans_2 from --table.
    writeBytes(dir.file("loans.bin"), file);
    DataRun run =
        runData(dir.path(), {"export", "vamp", "loans.bin", "--format", "sql", "--table", "loans_2"});
    EXPECT_EQ(run.ending.status, 0);
    EXPECT_EQ(run.err, "");
    std::string expected =
        "BEGIN;\nCREATE TABLE IF NOT EXISTS \"loans_2\" (code integer NOT NULL, name text NOT NULL, "
        "family text NOT NULL, mablaghVam integer NOT NULL);\n";
    // Each statement repeats the table name and ends with its own semicolon; all three lie between
    // one BEGIN and one COMMIT.
    for (const std::string& r : rows) expected += "INSERT INTO \"loans_2\" VALUES " + r + ";\n";
    EXPECT_EQ(run.out, expected + "COMMIT;\n");
}

// What each format makes of a missing file, an empty one and one that ends in
// a part-record (left out, with the warning CSV gives).
TEST(ExportFormats, MissingEmptyAndPartRecordFilesInEveryFormat) {
    const std::string create =
        "CREATE TABLE IF NOT EXISTS \"persenel\" (code integer NOT NULL, name text NOT NULL, "
        "family text NOT NULL, semat text NOT NULL);\n";
    const std::string header = "code,name,family,semat\r\n";
    const std::string bom = "\xEF\xBB\xBF";
    // One entry per set of options, with what must come out when there are no records and when
    // there is exactly one.
    struct Case {
        std::vector<std::string> options;
        std::string none;    // missing and empty
        std::string partial; // one record and a part-record
    };
    // Without records JSON prints nothing, CSV still prints its header, and SQL still creates the
    // table but has no INSERT, as a VALUES list can't be empty. The entry without options shows
    // that CSV is the default, and --bom works with CSV chosen or implied.
    const Case cases[] = {
        {{"--format", "json"}, "", "{\"code\":1,\"name\":\"a\",\"family\":\"b\",\"semat\":\"c\"}\n"},
        {{"--format", "sql"},
         "BEGIN;\n" + create + "COMMIT;\n",
         "BEGIN;\n" + create + "INSERT INTO \"persenel\" VALUES (1,'a','b','c');\nCOMMIT;\n"},
        {{}, header, header + "1,a,b,c\r\n"},
        {{"--bom"}, bom + header, bom + header + "1,a,b,c\r\n"},
        {{"--format", "csv", "--bom"}, bom + header, bom + header + "1,a,b,c\r\n"},
    };
    for (const Case& c : cases) {
        std::string shown;
        for (const std::string& o : c.options) shown += " " + o;
        SCOPED_TRACE(shown);
        // Takes the leading arguments by value, so it can append the case's options to its own
        // copy and return that.
        auto args = [&c](std::vector<std::string> front) {
            front.insert(front.end(), c.options.begin(), c.options.end());
            return front;
        };
        TempDir dir;
        // Nothing has been written to the directory yet, so the default persenel.dat does not
        // exist.
        DataRun missing = runData(dir.path(), args({"export", "persenel"}));
        EXPECT_EQ(missing.ending.status, 0);
        EXPECT_EQ(missing.out, c.none);
        EXPECT_EQ(missing.err, "");
        // Exporting must not create the file it failed to find.
        EXPECT_FALSE(exists(dir.file("persenel.dat")));
        writeBytes(dir.file("empty.dat"), {});
        DataRun empty = runData(dir.path(), args({"export", "persenel", "empty.dat"}));
        EXPECT_EQ(empty.out, c.none);
        EXPECT_EQ(empty.err, "");
        // One whole record followed by 9 bytes, too few for another. The record is exported and
        // the rest only counted in the warning, with status 0.
        writeBytes(dir.file("part.dat"), concat({persenel(1, "a", "b", "c"), Bytes(9, 'x')}));
        DataRun partial = runData(dir.path(), args({"export", "persenel", "part.dat"}));
        EXPECT_EQ(partial.ending.status, 0);
        EXPECT_EQ(partial.out, c.partial);
        EXPECT_EQ(partial.err, "export: part.dat: 9 trailing bytes are not a whole record\n");
    }
}

// A backslash or a double quote among a name's first eight bytes, with
// nothing else there that needs escaping: the JSON line escapes it, and a
// JSON reader (Python's) gets the name back byte for byte.
TEST(ExportFormats, JsonEscapesABackslashOrAQuoteInATextsFirstEightBytes) {
    if (std::system("command -v python3 >/dev/null") != 0) GTEST_FAIL() << "python3 is not installed";
    const std::string names[] = {"ab\\cdefgh", "ab\"cdefgh"};
    TempDir dir;
    writeBytes(dir.file("persenel.dat"),
               concat({persenel(1, names[0], "f", "s"), persenel(2, names[1], "f", "s")}));
    DataRun run = runData(dir.path(), {"export", "persenel", "--format", "json"});
    EXPECT_EQ(run.ending.status, 0) << run.err;
    EXPECT_EQ(run.out, "{\"code\":1,\"name\":\"ab\\\\cdefgh\",\"family\":\"f\",\"semat\":\"s\"}\n"
                       "{\"code\":2,\"name\":\"ab\\\"cdefgh\",\"family\":\"f\",\"semat\":\"s\"}\n");
    writeBytes(dir.file("out.json"), Bytes(run.out.begin(), run.out.end()));
    ASSERT_EQ(shell("cd '" + dir.path() +
                    "' && python3 -c 'import json, sys\n"
                    "for line in open(\"out.json\", \"rb\"):\n"
                    "    sys.stdout.buffer.write(json.loads(line)[\"name\"].encode() + b\"\\0\")' > names"),
              0)
        << "Python cannot read the lines as JSON";
    EXPECT_EQ(text(readBytes(dir.file("names"))), names[0] + '\0' + names[1] + '\0');
}

// A script cut short by a failed read has no COMMIT: a database that runs it
// loads nothing.
TEST(ExportFormats, SqlOfAFileThatCannotBeReadEndsWithoutCommit) {
    TempDir dir;
    // On Linux a process can open its own /proc/self/mem, but reading at offset 0 fails because
    // nothing is mapped there. So the open succeeds and the first read gives the error.
    DataRun run = runData(dir.path(), {"export", "persenel", "/proc/self/mem", "--format", "sql"});
    EXPECT_EQ(run.ending.status, 1);
    EXPECT_EQ(run.err, "export: /proc/self/mem: can't read the file: Input/output error\n");
    EXPECT_EQ(run.out.find("COMMIT"), std::string::npos) << run.out;
    // A search with rfind from position 0 can match only at the start, which makes it a prefix
    // test. The script had already begun when the read failed.
    EXPECT_EQ(run.out.rfind("BEGIN;\n", 0), 0u) << run.out;
}

// The options that belong to another format, and table names outside
// [a-z_][a-z0-9_]{0,62}, are usage errors that write nothing.
TEST(ExportFormats, OptionsOfAnotherFormatAndBadTableNamesAreUsageErrors) {
    // First options that do not go with the format, in both orders and with CSV as the default,
    // then unknown formats, then table names. The last name has 64 characters, one more than the
    // limit of 63.
    const std::vector<std::vector<std::string>> refused = {
        {"--format", "json", "--bom"},
        {"--bom", "--format", "sql"},
        {"--table", "t"},
        {"--format", "csv", "--table", "t"},
        {"--format", "json", "--table", "t"},
        {"--format", "xml"},
        {"--format", "JSON"},
        {"--format", ""},
        {"--format", "sql", "--table", ""},
        {"--format", "sql", "--table", "Staff"},
        {"--format", "sql", "--table", "1st"},
        {"--format", "sql", "--table", "a-b"},
        {"--format", "sql", "--table", "a\"b"},
        {"--format", "sql", "--table", "\xC3\xA9"},
        {"--format", "sql", "--table", std::string(64, 'a')},
    };
    TempDir dir;
    // With a good record in place, the empty output below is due to the refused options and not to
    // a lack of data.
    writeBytes(dir.file("persenel.dat"), persenel(1, "a", "b", "c"));
    for (const auto& options : refused) {
        std::vector<std::string> args = {"export", "persenel"};
        args.insert(args.end(), options.begin(), options.end());
        std::string shown;
        // The quotes make an empty argument visible in a failure message.
        for (const std::string& o : options) shown += " '" + o + "'";
        DataRun run = runData(dir.path(), args);
        // Usage errors have status 2, apart from the 1 of an export that fails while reading.
        EXPECT_EQ(run.ending.status, 2) << shown;
        EXPECT_EQ(run.out, "") << shown;
        EXPECT_EQ(run.err.rfind("personnel-data: ", 0), 0u) << shown << "\n" << run.err;
        EXPECT_NE(run.err.find("\nusage: "), std::string::npos) << shown << "\n" << run.err;
    }
    // Names at the edges of the rule: a single character, a digit in second place, and the longest
    // length, 63.
    for (const std::string& name : {std::string("_"), std::string("a"), std::string("staff_2026"),
                                    std::string("_9"), std::string(63, 'z')}) {
        // --table comes before --format sql here, so whether it is allowed can be judged only
        // after all options are read.
        DataRun run = runData(dir.path(), {"export", "persenel", "--table", name, "--format", "sql"});
        EXPECT_EQ(run.ending.status, 0) << name << "\n" << run.err;
        EXPECT_NE(run.out.find("INSERT INTO \"" + name + "\" VALUES (1,'a','b','c');\n"), std::string::npos)
            << run.out;
    }
}

} // namespace
