// The downloads: the records exactly as personnel-data exports them.
#pragma once

#include "web/pages.h"

PageResponse download(RecordKind kind, bool json);
