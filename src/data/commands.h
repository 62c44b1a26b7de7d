// The three subcommands. Each returns the exit status.
#pragma once

#include "data/columns.h"

#include <span>
#include <string>
#include <unistd.h>

// Writes the records of the file at `path` to standard output as CSV.
int exportRecords(const KindColumns& kind, const char* path);

// How an import reads its CSV and what it does with the records.
struct ImportSettings {
    const char* csv = nullptr;  // the CSV's file; none or "-": inputFd
    int inputFd = STDIN_FILENO; //
    const char* into = nullptr; // the data file
    std::string encoding;       // the input's character set as typed; empty: UTF-8
    char delimiter = ',';       // ',', ';' or '\t'
    bool keepBytes = false;     // texts as the bytes given, with no text check
    bool dryRun = false;        // check and count, write nothing
    bool replace = false;       // the data file becomes exactly the CSV's records
};

// Reads the CSV, checks every row, and then appends its records to the data
// file or replaces the file's records with them: all of them or none.
int importRecords(const KindColumns& kind, const ImportSettings& settings);

// Reports the records and problems of each kind's data file that exists.
int checkFiles(std::span<const KindColumns> kinds);
