// The delete of a person: every record of a code in the three kinds, listed
// and confirmed on one page, then deleted kind by kind.
#pragma once

#include "web/pages.h"

#include <cstdint>

// GET /person/CODE/delete: the records of the code in the loans, the salary
// and the personnel files, each with its fingerprint in the form, and the
// button that deletes them. Only for a role that may write all three kinds
// (so that no other role learns of records in a kind it may not see): 403
// for any other. 404 when no file holds a record of the code.
PageResponse personDeleteConfirmation(std::int32_t code, const PageRequest& request);
// POST /person/CODE/delete, with the fingerprint of each listed record: one
// delete in each file, loans, salary, then personnel, each with its own
// locks let go before the next file's are taken, dropping the records of the
// code whose fingerprints were confirmed. The answer tells what went, and
// which records of the code were left for having changed or come meanwhile.
PageResponse personDeleteConfirmed(std::int32_t code, const PageRequest& request);
