// The page of one person, /person/CODE: every record of the code in the
// kinds the role may list, the person's pay and loans summed, and the links
// that add a salary, a loan or a personnel record with the code and the
// name filled in; and the search of people that every page's box asks,
// /find?q=TEXT, by code or by name and family.
#pragma once

#include "web/pages.h"

#include <cstdint>
#include <optional>
#include <string_view>

// A code in a path: "0", or an optional "-" and digits without a leading
// zero, within a signed 32-bit number, so that each person has one address.
std::optional<std::int32_t> codeIn(std::string_view segment);

PageResponse personPage(std::int32_t code, const PageRequest& request);
// A TEXT that reads as a whole number (in any of the three scripts of
// digits, without groups) looks for the code; any other matches the names
// and families of the records. One person found is a 303 to their page;
// several are listed, at most a page of them.
PageResponse findPage(const PageRequest& request);
