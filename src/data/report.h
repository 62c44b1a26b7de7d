// report's writers: the table of codes as an aligned table for a terminal,
// its rows followed by the totals, and as CSV and as JSON Lines, the rows
// alone.
#pragma once

#include "data/codes.h"
#include "data/output.h"

#include <cstdint>
#include <string>
#include <string_view>

inline constexpr std::string_view reportHeaders[] = {"code", "name",  "family", "semat",
                                                     "pay",  "loans", "notes"};
inline constexpr std::string_view totalWord = "total";

void writeReportTable(Output& out, const CodeTable& table);
void writeReportCsv(Output& out, const CodeTable& table);
void writeReportJson(Output& out, const CodeTable& table);

// Appends a number in plain decimal.
void appendNumber(std::string& out, std::int64_t value);
