// The first page: each kind with its count and its links.
#pragma once

#include "web/pages.h"

// Only the kinds the user may list are shown, and the people page when the
// user may see it.
PageResponse indexPage(const PageRequest& request);
