// The records as JSON Lines and as an SQL script, beside the CSV of rows.h.
// Both need valid UTF-8: each byte of a text that is not part of a valid
// UTF-8 character (a byte personnel shows as "?" for that reason) is written
// as U+FFFD, and the writer tells which fields it did that to, so that the
// command can warn about each.
#pragma once

#include "data/columns.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

// The fields, by their column's index, whose text had bytes written as
// U+FFFD; one bit a column.
using ReplacedFields = std::uint32_t;

// The most bytes one JSON object or one SQL row of any kind takes, with the
// start of an INSERT statement and a prefix of find's: a text byte becomes
// at most six (\u00xx), a number eleven, and a record holds at most 72
// bytes.
inline constexpr std::size_t maxFormattedRowSize = 1024;

// A text as a JSON string, in double quotes: `"` and `\` escaped with a
// backslash, U+0000 to U+001F as \u00xx in lower-case hex, every other
// character as its UTF-8 bytes, and U+FFFD for each byte that is not part of
// one. Sets `replaced` when it wrote a U+FFFD. Takes at most 6 * size + 2
// bytes.
char* writeJsonText(char* out, std::string_view text, bool& replaced);

// A text as an SQL string literal: in single quotes, inner quotes doubled,
// every other character as its UTF-8 bytes (control characters too, and no
// backslash escapes), and U+FFFD for each byte that is not part of one. After
// each CR that a LF follows, the literal ends and the text goes on in the
// next, after ||: 'a\r' || '\nb', as sqlite3 and psql both read it. Takes
// at most 4 * size + 2 bytes.
char* writeSqlText(char* out, std::string_view text, bool& replaced);

// The record's members as export's JSON object has them, `"code":1,...`,
// without the braces: keys as the CSV header names them, numbers as JSON
// numbers, texts as stored up to their zero byte.
char* writeJsonMembers(char* out, const KindColumns& kind, const unsigned char* record,
                       ReplacedFields& replaced);
// The whole object and its LF.
char* writeJsonRecord(char* out, const KindColumns& kind, const unsigned char* record,
                      ReplacedFields& replaced);

// The whole object alone, as a journal's line holds a record.
std::string jsonRecordObject(RecordKind kind, std::span<const unsigned char> record);

// The record as one row of an INSERT statement's VALUES, `(1,'Ali',...)`.
char* writeSqlRow(char* out, const KindColumns& kind, const unsigned char* record, ReplacedFields& replaced);

// Rows written in one INSERT statement.
inline constexpr std::size_t sqlRowsPerInsert = 500;

// Whether a name may stand as a table's: [a-z_][a-z0-9_]{0,62}.
bool validTableName(std::string_view name);
// The script's start: BEGIN, then the table of the kind's columns (texts
// `text`, numbers `integer`, none of them null) unless it exists.
std::string sqlScriptStart(const KindColumns& kind, std::string_view table);
// `INSERT INTO "NAME" VALUES `, before a statement's first row.
std::string sqlInsertStart(std::string_view table);
inline constexpr std::string_view sqlScriptEnd = "COMMIT;\n";

// Warns on standard error about each field in `fields` of record `record`
// (from 1): "COMMAND: FILE: record N: field NAME is not valid UTF-8; written
// with U+FFFD".
void warnReplacedFields(std::string_view command, const char* path, std::size_t record,
                        const KindColumns& kind, ReplacedFields fields);
