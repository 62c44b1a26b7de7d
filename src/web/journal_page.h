// The journal page: journal.log's lines newest first, 50 a page with the
// list pages' paging (?page=N), filtered by code and by who (?code=C,
// ?who=NAME), each change with its record before and after.
#pragma once

#include "web/pages.h"

PageResponse journalPage(const PageRequest& request);
