// A kind's list: its records 50 to a page, with a search by code or by text
// and, for the salaries, the page's sums.
#pragma once

#include "web/pages.h"

PageResponse listPage(RecordKind kind, const PageRequest& request, Sessions& sessions);
