// The three subcommands. Each returns the exit status.
#pragma once

#include "data/columns.h"

#include <span>

// Writes the records of the file at `path` to standard output as CSV.
int exportRecords(const KindColumns& kind, const char* path);

// Reads CSV from `inputFd` and appends its records to the file at `path`,
// all of them or none.
int importRecords(const KindColumns& kind, const char* path, int inputFd);

// Reports the records and problems of each kind's data file that exists.
int checkFiles(std::span<const KindColumns> kinds);
