// The five record operations, each for any record kind. Each one names its
// successor when it is done.
#pragma once

#include "console/menus/navigation.h"
#include "records/records.h"

Successor enterRecords(RecordKind kind);
Successor showList(RecordKind kind);
Successor searchByCode(RecordKind kind);
Successor deleteByCode(RecordKind kind);
Successor changeByCode(RecordKind kind);
