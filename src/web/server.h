// The HTTP side apart from the connections: every request passes the Host
// check, then the token or the session, then (for a POST) the CSRF check,
// then the role's rights, then the route table, in this order, before a
// page is built (in accounts mode, the login page and the stylesheet need
// no session); every
// response carries the same four security headers. Nothing here touches a
// data file: the checks run on the I/O threads, the pages (respond) on the
// workers.
#pragma once

#include "web/routes.h"
#include "web/sessions.h"

#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

struct WebSettings {
    std::string token;
    std::string host;    // ADDR:PORT as the open line shows it (an IPv6 address in brackets)
    std::string address; // ADDR as the open line shows it
    std::string port;
    bool loopback = false;
    bool tls = false;
    std::vector<std::string> hostNames; // --host-name, in lower case
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// A request as the connection read it: the target as it came (origin form,
// or absolute form), its header fields in order, its whole body.
struct WebRequest {
    std::string method;
    std::string target;
    HeaderList headers;
    std::string body;
    std::string client; // the client's address, as the log shows it
};

// The headers on every response.
const HeaderList& securityHeaders();

// Whether a Host value names this server: the address and port of the
// open line, localhost and the port on loopback, or a --host-name and the
// port (names without case); the bare name too where the port is the
// scheme's default (443 under TLS, 80 without).
bool hostAllowed(std::string_view host, const WebSettings& settings);

// The path of a target without its query, as it came (still
// percent-encoded); for an absolute-form target, the part after its
// authority.
std::string_view rawPath(std::string_view target);

// What the checks make of a request: an answer already (a refusal, the
// token's redirect, a 404 or 405 of the route table, the stylesheet), or a
// page for a worker to build.
using Checked = std::variant<PageResponse, PageRequest>;
Checked checkRequest(const WebRequest& request, const WebSettings& settings, Sessions& sessions);

// The checks and the page together, in the calling thread: what the
// handler tests (web_routes_test.cpp) run in-process. The server itself
// calls checkRequest on an I/O thread and respond on a worker.
PageResponse handleRequest(const WebRequest& request, const WebSettings& settings, Sessions& sessions);

// The language of a request: its personnel-web-lang cookie, else its
// Accept-Language fields (texts.h's chooseLanguage).
Language languageOf(const WebRequest& request);

// The page of an answer that no page builds (400, 408, 413, 431, 503):
// its status on the frame every page shares, in the request's language
// when its headers were read (`request`), and its reason for the log.
PageResponse statusPage(int status, std::string reason, const WebRequest* request = nullptr);
