// The HTTP side: every request passes the Host check, then the token or the
// session, then (for a POST) the CSRF check, in this order, before a page is
// built; every response carries the same four security headers.
#pragma once

#include "web/sessions.h"

#include <httplib.h>

#include <string>

struct WebSettings {
    std::string token;
    std::string host; // ADDR:PORT as the open line shows it (an IPv6 address in brackets)
    std::string port;
    bool loopback = false;
    bool tls = false;
};

// The headers on every response.
httplib::Headers securityHeaders();

// Routes every request of `server` through the checks to the pages.
void setUpServer(httplib::Server& server, const WebSettings& settings, Sessions& sessions);

// The same checks and pages for a request already parsed: the server's
// handler, and what the tests and the fuzz target call directly.
void handleRequest(const httplib::Request& request, httplib::Response& response, const WebSettings& settings,
                   Sessions& sessions);
