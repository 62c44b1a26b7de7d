// The people page: report's table of codes, 50 codes a page with the list
// pages' paging (?page=N), and the whole folder's totals on every page.
#pragma once

#include "web/pages.h"

PageResponse peoplePage(const PageRequest& request);
