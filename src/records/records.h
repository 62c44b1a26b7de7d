// The record store: the three record kinds and their byte images, the shared
// record buffers, the data files and the work file. The one header that
// callers include.
//
//   layouts.h    the record kinds, their structs and one table of fields per kind
//   posix.h      FileError (what failed and why) and the store's POSIX layer
//   data_file.h  the buffers, and RecordFile: a data file opened to append,
//                read or update, with the calling sequences of the actions
//   work_file.h  WorkFile: "temp.dat", its replacement of a data file, its
//                signal-time cleanup, the delete of records, and import's
//                rebuild of a data file
//   text.h       stored texts: a text field read up to its zero byte, the
//                "?" rule that shows it safely, the match a search finds it by
//
// A file the store works on is one of two types: RecordFile for a data file
// and WorkFile for the work file. Each has one lifecycle, listed in its header
// with every legal state; the operations are free functions under their
// names, and the types have only constructors, move, a destructor (a safety
// net that closes, and removes an abandoned work file) and const queries.
//
// Sharing. Several instances may work in one directory; they meet through
// flock locks, never held while an operator types (see data_file.h and
// work_file.h). Threads: calls on different files may run in different
// threads at once; the record buffers are for the console program only, and
// other programs pass their own; a folder has at most one live work file per
// process, which the signal-time cleanup covers.
//
// Lock order, for every program: a journal, when there is one, first; then
// the work file "temp.dat"; then the data file. A writer holds at most one
// data file's lock at a time. Data entry and change lock only their data
// file, for one write; a delete, an import and a scrub take temp.dat's lock
// (openTemp, or the wait for another delete's work file) before their data
// file's (lockForReplacing) and keep both until the replacement; readers
// take none. personnel-web's writes take their turns among themselves in
// the same order. Taken in this one order, no two writers, in one program
// or in two, can each hold a lock the other waits for.
//
// Errors. Nothing in the store prints or ends the program. Every failure is a
// state of its file with a FileError: the failing call and its errno, or a
// reason without one.
#pragma once

#include "records/data_file.h"
#include "records/layouts.h"
#include "records/posix.h"
#include "records/text.h"
#include "records/work_file.h"
