// The first page: each kind with its count and its links.
#pragma once

#include "web/pages.h"

PageResponse indexPage();
