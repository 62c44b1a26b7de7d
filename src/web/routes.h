// The routes: one table of each method and path pattern with its handler,
// from which every page comes, and every "no such page" (404) and "method
// not allowed" (405, with the Allow header of the methods the path takes).
#pragma once

#include "web/pages.h"
#include "web/sessions.h"

#include <optional>

// The answer to a request that needs no data file, for the thread that
// checked it: a path that no route has (404), a method that none of the
// path's routes take (405), a record number that is no record's (404),
// and the stylesheet. nullopt when the request's page reads or writes the
// data files, for respond on a worker. The checks that call it put the
// language link on its answers.
std::optional<PageResponse> answerAtOnce(const PageRequest& request, Sessions& sessions);

// What the server answers, answerAtOnce's answers included, with the link
// to the other language; `sessions`
// keeps each session's message for its next page ("saved", "deleted 1
// record"). It finds the route again on the worker: the walk of the table
// reads no file, and allocates nothing for a route it finds.
PageResponse respond(const PageRequest& request, Sessions& sessions);
