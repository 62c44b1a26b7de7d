// A kind's list: its records 50 to a page, with a search by code or by text
// and, for the salaries, the page's sums.
#pragma once

#include "web/pages.h"

// The links to the new-record form and to each record's change and delete
// carry the page as their `return` (pages.h).
PageResponse listPage(RecordKind kind, const PageRequest& request);
