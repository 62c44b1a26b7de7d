// The pages that change records: data entry, change and delete, each a form
// (the GET) and the answer to it (a POST to the same address).
#pragma once

#include "web/pages.h"

PageResponse newRecordForm(RecordKind kind, const PageRequest& request);
PageResponse saveNewRecord(RecordKind kind, const PageRequest& request, Sessions& sessions);
PageResponse changeForm(RecordKind kind, std::size_t number, const PageRequest& request);
PageResponse saveChange(RecordKind kind, std::size_t number, const PageRequest& request, Sessions& sessions);
PageResponse deleteConfirmation(RecordKind kind, std::size_t number, const PageRequest& request);
PageResponse deleteConfirmed(RecordKind kind, std::size_t number, const PageRequest& request,
                             Sessions& sessions);
