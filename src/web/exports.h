// The downloads and the people page: the records exactly as personnel-data
// exports them, and its report.
#pragma once

#include "web/pages.h"

PageResponse download(RecordKind kind, bool json);
PageResponse peoplePage();
