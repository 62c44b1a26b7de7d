// The route table and the one routine that walks it.

#include "web/routes.h"

#include "web/edit.h"
#include "web/exports.h"
#include "web/files.h"
#include "web/index.h"
#include "web/journal_page.h"
#include "web/list.h"
#include "web/login_page.h"
#include "web/people.h"
#include "web/person_delete.h"
#include "web/person_page.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace {

// What a handler is given: the request, and what the path's placeholders
// took.
struct Call {
    const PageRequest& request;
    Sessions& sessions;
    RecordKind kind;    // KIND's
    std::size_t number; // N's
    std::int32_t code;  // CODE's
};

using Handler = PageResponse (*)(const Call& call);

// Where a route's answer is made: on a worker, since it reads or writes the
// data files, or at once, by the thread that checked the request.
enum class Where : std::uint8_t { Worker, AtOnce };

// A pattern is a path of segments, each matched whole: a word as it is,
// KIND a kind's name, which may have a suffix in the same segment
// ("KIND.csv"), N a record's number and CODE a person's code. A path matches with its empty
// segments left out, so "/persenel/" is "/persenel".
struct Route {
    std::string_view method;
    std::string_view pattern;
    Handler handler;
    Where where = Where::Worker;
};

constexpr Route routes[] = {
    {"GET", "/", [](const Call& c) { return indexPage(c.request); }},
    {"GET", "/style.css",
     [](const Call&) {
         return PageResponse{200, std::string(styleSheet()), "text/css; charset=utf-8", {}, {}};
     },
     Where::AtOnce},
    {"GET", "/language", [](const Call& c) { return languageChange(c.request); }, Where::AtOnce},
    {"GET", "/login", [](const Call& c) { return loginForm(c.request, c.sessions); }, Where::AtOnce},
    {"POST", "/login", [](const Call& c) { return logIn(c.request, c.sessions); }},
    {"POST", "/logout", [](const Call& c) { return logOut(c.request, c.sessions); }},
    {"GET", "/people", [](const Call& c) { return peoplePage(c.request); }},
    {"GET", "/person/CODE", [](const Call& c) { return personPage(c.code, c.request); }},
    {"GET", "/find", [](const Call& c) { return findPage(c.request); }},
    {"GET", "/journal", [](const Call& c) { return journalPage(c.request); }},
    {"GET", "/KIND", [](const Call& c) { return listPage(c.kind, c.request); }},
    {"GET", "/KIND.csv", [](const Call& c) { return download(c.kind, false, c.request.lang); }},
    {"GET", "/KIND.json", [](const Call& c) { return download(c.kind, true, c.request.lang); }},
    {"GET", "/KIND/new", [](const Call& c) { return newRecordForm(c.kind, c.request); }},
    {"POST", "/KIND/new", [](const Call& c) { return saveNewRecord(c.kind, c.request, c.sessions); }},
    {"GET", "/KIND/N/edit", [](const Call& c) { return changeForm(c.kind, c.number, c.request); }},
    {"POST", "/KIND/N/edit",
     [](const Call& c) { return saveChange(c.kind, c.number, c.request, c.sessions); }},
    {"GET", "/KIND/N/delete", [](const Call& c) { return deleteConfirmation(c.kind, c.number, c.request); }},
    {"POST", "/KIND/N/delete",
     [](const Call& c) { return deleteConfirmed(c.kind, c.number, c.request, c.sessions); }},
    {"GET", "/person/CODE/delete", [](const Call& c) { return personDeleteConfirmation(c.code, c.request); }},
    {"POST", "/person/CODE/delete", [](const Call& c) { return personDeleteConfirmed(c.code, c.request); }},
};

// The next segment of a path, past its slashes; empty at its end.
std::string_view nextSegment(std::string_view& path) {
    std::size_t start = path.find_first_not_of('/');
    if (start == std::string_view::npos) {
        path = {};
        return {};
    }
    path.remove_prefix(start);
    std::string_view segment = path.substr(0, path.find('/'));
    path.remove_prefix(segment.size());
    return segment;
}

// What a path's placeholders took.
struct Taken {
    RecordKind kind = RecordKind::Persenel;
    std::optional<std::string_view> number; // N's segment as it came
    std::optional<std::string_view> code;   // CODE's
};

// Whether `path` matches `pattern`, and what its placeholders took.
bool matches(std::string_view pattern, std::string_view path, Taken& taken) {
    for (;;) {
        std::string_view want = nextSegment(pattern), have = nextSegment(path);
        if (want.empty() || have.empty()) return want.empty() && have.empty();
        if (want == "N") {
            taken.number = have;
        } else if (want == "CODE") {
            taken.code = have;
        } else if (want.starts_with("KIND")) {
            std::string_view suffix = want.substr(4);
            if (!have.ends_with(suffix)) return false;
            std::optional<RecordKind> kind = kindFromName(have.substr(0, have.size() - suffix.size()));
            if (!kind) return false;
            taken.kind = *kind;
        } else if (want != have) {
            return false;
        }
    }
}

// A code in a path segment: "0", or ASCII digits without a leading zero
// after an optional "-", that fit a record's code, so that each person has
// one address.
std::optional<std::int32_t> codeIn(std::string_view segment) {
    std::string_view digits = segment.starts_with('-') ? segment.substr(1) : segment;
    if (digits.empty() || digits.size() > 10 ||
        digits.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    if (digits.front() == '0' && segment != "0") return std::nullopt;
    std::int64_t value = 0;
    for (char c : digits) value = value * 10 + (c - '0');
    if (segment.starts_with('-')) value = -value;
    if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max())
        return std::nullopt;
    return static_cast<std::int32_t>(value);
}

// The route of a request, or the answer that there is none for it.
struct Found {
    const Route* route = nullptr;
    Call call;
    std::optional<PageResponse> refusal;
};

Found find(const PageRequest& request, Sessions& sessions) {
    Found found{nullptr, {request, sessions, RecordKind::Persenel, 0, 0}, std::nullopt};
    std::string allow; // the methods of the routes that match the path, in the table's order
    Taken taken;
    for (const Route& route : routes) {
        taken = {};
        if (!matches(route.pattern, request.path, taken)) continue;
        if (route.method != request.method) {
            allow += (allow.empty() ? "" : ", ") + std::string(route.method);
            continue;
        }
        found.route = &route;
        found.call.kind = taken.kind;
        break;
    }
    if (!found.route) {
        if (allow.empty()) {
            found.refusal = plainPage(request.lang, 404, "personnel-web", Text::NoSuchPage);
        } else {
            found.refusal = plainPage(request.lang, 405, "personnel-web", Text::MethodNotAllowed);
            found.refusal->headers.emplace_back("Allow", std::move(allow));
        }
        return found;
    }
    if (taken.number) {
        // A number too large for its record's offset is no record of any
        // file: it never reaches the file, on a GET or a POST.
        std::optional<std::size_t> n = numberIn(*taken.number);
        if (!n || *n > largestRecordNumber(taken.kind))
            found.refusal =
                plainPage(request.lang, 404, kindWords(taken.kind, request.lang), Text::NoSuchRecord);
        else
            found.call.number = *n;
    }
    if (taken.code) {
        // A code is a signed 32-bit number written one way only; any other
        // segment is no person's page.
        std::optional<std::int32_t> code = codeIn(*taken.code);
        if (!code)
            found.refusal = plainPage(request.lang, 404, "personnel-web", Text::NoSuchPage);
        else
            found.call.code = *code;
    }
    return found;
}

// Every page of a session shows its user and the Log out button; the
// answer to the logout itself has no session left to show. A page that a
// GET is answered with shows the session's message, if one is waiting.
PageResponse withUserBar(PageResponse page, const PageRequest& request, Sessions& sessions) {
    if (showsMessage(request, page)) addMessage(page, sessions.takeMessage(request.session));
    if (request.path != "/logout") addUserBar(page, request);
    return page;
}

} // namespace

std::optional<PageResponse> answerAtOnce(const PageRequest& request, Sessions& sessions) {
    Found found = find(request, sessions);
    if (found.refusal) return withUserBar(std::move(*found.refusal), request, sessions);
    if (found.route->where == Where::AtOnce)
        return withUserBar(found.route->handler(found.call), request, sessions);
    return std::nullopt;
}

PageResponse respond(const PageRequest& request, Sessions& sessions) {
    Found found = find(request, sessions);
    PageResponse page = withUserBar(
        found.refusal ? std::move(*found.refusal) : found.route->handler(found.call), request, sessions);
    addLanguageLink(page, request.lang, request.back);
    return page;
}
