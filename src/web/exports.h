// The downloads: the records exactly as personnel-data exports them.
#pragma once

#include "web/pages.h"

// `lang` is the language of its error page.
PageResponse download(RecordKind kind, bool json, Language lang);
