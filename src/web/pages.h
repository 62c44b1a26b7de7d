// What the pages share, apart from HTTP: a request as the checks have let
// it through (its session known, a POST's CSRF token checked) and the
// response a page makes of it, the plain pages, the redirect, a record's
// row, and the paging of a list. Each page is declared in the header of
// its own file, which only the route table (routes.cpp) includes.
#pragma once

#include "records/records.h"
#include "web/forms.h"
#include "web/html.h"
#include "web/rights.h"
#include "web/sessions.h"
#include "web/texts.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct PageRequest {
    std::string method; // as it came: the route table answers any but its own with 405
    std::string path;
    FormFields query;
    FormFields form; // a POST's body
    std::string session;
    std::string csrf; // the session's token, for the forms of the page
    User user;
    std::string client; // the client's address, as the log shows it
    // The language of the page (its cookie, else its Accept-Language), and
    // where the link to the other language leads back to: the path and
    // query as they came, without the token.
    Language lang = Language::English;
    std::string back = "/";
    bool tls = false; // the cookies it sets are then Secure
};

// The rest of a body too large to hold whole (a download), made on the
// workers a piece at a time once the piece before is sent: each call puts the
// next piece into `piece` and tells whether it is the last, or why the body
// cannot go on (for the log; the answer is then cut short).
struct BodyPiece {
    bool last = false;
    std::string failure;
};
using BodyStream = std::function<BodyPiece(std::string& piece)>;

struct PageResponse {
    int status = 200;
    std::string body;
    std::string contentType = "text/html; charset=utf-8";
    std::vector<std::pair<std::string, std::string>> headers;
    // Why a 4xx or 5xx was answered, for the server's log line: "no such
    // record", "changed meanwhile", "write: No space left on device".
    std::string reason;
    // When set, `body` is the first piece, and the answer goes out chunked.
    BodyStream more = nullptr;
};

inline constexpr std::size_t recordsPerPage = 50;

// A plain page of a 4xx or 5xx gives its text's English as its reason
// unless one is given.
PageResponse plainPage(Language lang, int status, std::string_view title, Text text, std::string reason = {});
PageResponse plainPage(Language lang, int status, std::string_view title, std::string_view text,
                       std::string reason);
// The 500 page of a store call that failed: "The server could not write the
// file: No space left on device", and the same call and reason in English
// for the log. `otherwise` names the call when the error names none.
PageResponse failurePage(Language lang, std::string_view title, const FileError& error, FileCall otherwise);
// A 303 to `location` when it is a path on this server, else to "/".
PageResponse redirect(std::string_view location);
// Where a record form leads back to. A page that links to a form (new,
// change, delete) gives the form's GET a query parameter `return`, its own
// path and query as they came, percent-encoded:
// `/vamp/3/edit?return=%2Fvamp%3Fcode%3D5%26page%3D2`. The form keeps it
// as a hidden field `return`, and its done write answers 303 to it when it
// is a path on this server, else to "/"; a form without one leads to the
// list page of its record, as before. `link` is the form's path.
std::string withReturn(std::string_view link, const PageRequest& request);
// The session's message from the write before (Sessions::setMessage) as
// the page's status, over any status it had: every page a write can lead
// back to shows it, so the route table adds it to each HTML page that a GET
// is answered with (the message is taken only then).
bool showsMessage(const PageRequest& request, const PageResponse& page);
void addMessage(PageResponse& page, std::string_view message);
// The user's name and role and the Log out button, put at the top of an
// HTML page, and the search of people (GET /find?q=) at its end.
void addUserBar(PageResponse& page, const PageRequest& request);
// The link to the same page in the other language, put at the top of an
// HTML page: GET /language, which sets the cookie and leads back to `back`.
void addLanguageLink(PageResponse& page, Language lang, std::string_view back);
// GET /language?set=fa|en&return=PATH: the language's cookie (Secure under
// TLS), and a 303 to PATH when it is a path on this server, else to "/". A
// `set` that is neither language sets no cookie.
PageResponse languageChange(const PageRequest& request);
// A role's name as a page shows it.
std::string_view roleWords(Role role, Language lang);

// A number field of a record.
std::int32_t numberAt(std::span<const unsigned char> record, const RecordField& field);
// A table's cell of a number, shown in the script and grouped when asked,
// added to the end of a row.
void addNumberCell(Html& row, std::int64_t value, Script script, Grouping grouping);
// A code's cell, its number shown as addNumberCell shows it inside the link
// to the person's page, /person/CODE.
void addCodeCell(Html& row, std::int32_t code, Script script);
std::string personPath(std::int32_t code);
// A record's cells in file order (numbers in the script, the amounts
// grouped, and texts with the "?" rule), the code linking to its person's
// page when asked, and the head of a table of such rows (the record's
// number first).
Html recordRowCells(RecordKind kind, std::span<const unsigned char> record, Script script,
                    bool codeLinks = false);
Html tableHead(RecordKind kind, Language lang);

// A number from 1 in a path segment or a query (of a page or a record):
// plain ASCII digits, no sign, no blank and no leading zero, so that each
// page and each record has one address.
std::optional<std::size_t> numberIn(std::string_view segment);
// The list page that holds record `number`, of a file of `count` records.
std::size_t pageOf(std::size_t number);
std::size_t lastPage(std::size_t count);
// The links to the first, previous, next and last pages of a list at
// `path` ("/vamp"), and "page N of M". `search` is what each link carries
// behind its page, percent-encoded ("&code=5&q=ali", or empty).
Html pagingNav(Language lang, std::string_view path, std::size_t page, std::size_t pages,
               std::string_view search);
