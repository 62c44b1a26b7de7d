// The pages, apart from HTTP: a request as the checks have let it through
// (its session known, a POST's CSRF token checked) becomes a response.
#pragma once

#include "records/records.h"
#include "web/forms.h"
#include "web/sessions.h"

#include <string>
#include <utility>
#include <vector>

struct PageRequest {
    std::string method; // "GET" or "POST"
    std::string path;
    FormFields query;
    FormFields form; // a POST's body
    std::string session;
    std::string csrf; // the session's token, for the forms of the page
};

struct PageResponse {
    int status = 200;
    std::string body;
    std::string contentType = "text/html; charset=utf-8";
    std::vector<std::pair<std::string, std::string>> headers;
    // Why a 4xx or 5xx was answered, for the server's log line: "no such
    // record", "changed meanwhile", "write: No space left on device".
    std::string reason;
};

inline constexpr std::size_t recordsPerPage = 50;

// What the server answers; `sessions` keeps each session's message for its
// next page ("saved", "deleted 1 record").
PageResponse respond(const PageRequest& request, Sessions& sessions);

// The pages that show a form, a record or a list, and the ones that answer
// a form: each in the file that builds it.
PageResponse indexPage();
PageResponse listPage(RecordKind kind, const PageRequest& request, Sessions& sessions);
PageResponse newRecordPage(RecordKind kind, const PageRequest& request, Sessions& sessions);
PageResponse editPage(RecordKind kind, std::size_t number, const PageRequest& request, Sessions& sessions);
PageResponse deletePage(RecordKind kind, std::size_t number, const PageRequest& request, Sessions& sessions);
PageResponse download(RecordKind kind, bool json);

// Small pieces the pages share. A plain page of a 4xx or 5xx gives its text
// as its reason unless one is given.
PageResponse plainPage(int status, std::string_view title, std::string_view text, std::string reason = {});
// The 500 page of a store call that failed: "The server could not write the
// file: No space left on device", and the same call and reason for the log.
// `otherwise` names the call when the error names none.
PageResponse failurePage(std::string_view title, const FileError& error, FileCall otherwise);
PageResponse redirect(std::string location);
std::string recordRowCells(RecordKind kind, std::span<const unsigned char> record);
std::string tableHead(RecordKind kind);
// The list page that holds record `number`, of a file of `count` records.
std::size_t pageOf(std::size_t number);
std::size_t lastPage(std::size_t count);
