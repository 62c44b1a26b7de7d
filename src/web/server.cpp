// The checks every request passes and the glue between cpp-httplib and the
// pages.

#include "web/server.h"

#include "web/forms.h"
#include "web/html.h"
#include "web/pages.h"

#include <algorithm>
#include <cctype>

namespace {

constexpr std::string_view cookieName = "personnel-web-session";

std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

// Host must be exactly the address and port the open line shows, or on
// loopback "localhost" (the name without case) and the port: a page served
// under any other name could be a DNS rebinding.
bool hostAllowed(const httplib::Request& request, const WebSettings& settings) {
    if (!request.has_header("Host")) return false;
    std::string host = request.get_header_value("Host");
    if (host == settings.host) return true;
    return settings.loopback && lower(host) == "localhost:" + settings.port;
}

// The query as it came in the request line, in order.
std::string_view rawQuery(const httplib::Request& request) {
    std::string_view target = request.target;
    std::size_t question = target.find('?');
    return question == std::string_view::npos ? std::string_view{} : target.substr(question + 1);
}

// The query without its token parameters, as it came, other parameters in
// their order.
std::string withoutToken(std::string_view query) {
    std::string kept;
    while (!query.empty()) {
        std::size_t amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        std::string_view name = pair.substr(0, pair.find('='));
        FormFields decoded = parseForm(name);
        if (pair.empty() || (!decoded.empty() && decoded.front().first == "token")) continue;
        if (!kept.empty()) kept += '&';
        kept += pair;
    }
    return kept;
}

std::string sessionCookie(const httplib::Request& request) {
    for (std::size_t i = 0; i < request.get_header_value_count("Cookie"); ++i) {
        std::string header = request.get_header_value("Cookie", i);
        std::string_view cookies = header;
        while (!cookies.empty()) {
            std::size_t semi = cookies.find(';');
            std::string_view one = cookies.substr(0, semi);
            cookies = semi == std::string_view::npos ? std::string_view{} : cookies.substr(semi + 1);
            while (!one.empty() && one.front() == ' ') one.remove_prefix(1);
            if (one.starts_with(cookieName) && one.size() > cookieName.size() &&
                one[cookieName.size()] == '=')
                return std::string(one.substr(cookieName.size() + 1));
        }
    }
    return {};
}

void answer(httplib::Response& response, const PageResponse& page) {
    response.status = page.status;
    for (const auto& [name, value] : page.headers) response.set_header(name, value);
    response.set_content(page.body, page.contentType);
}

void refuse(httplib::Response& response, int status, std::string_view title, std::string_view text) {
    answer(response, plainPage(status, title, text));
}

} // namespace

httplib::Headers securityHeaders() {
    return {
        {"Content-Security-Policy", "default-src 'self'; frame-ancestors 'none'"},
        {"X-Content-Type-Options", "nosniff"},
        {"Referrer-Policy", "no-referrer"},
        {"Cache-Control", "no-store"},
    };
}

void handleRequest(const httplib::Request& request, httplib::Response& response, const WebSettings& settings,
                   Sessions& sessions) {
    // 1. The Host, before anything else: never a cookie for another name.
    if (!hostAllowed(request, settings)) return refuse(response, 400, "personnel-web", "wrong Host");
    FormFields query = parseForm(rawQuery(request));
    // 2. The token opens a new session; the session lets every other request in.
    if (std::optional<std::string> token = formValue(query, "token"); token && request.method == "GET") {
        if (!sameSecret(*token, settings.token))
            return refuse(response, 401, "personnel-web",
                          "Open the link that personnel-web printed when it started.");
        std::string session = sessions.start();
        std::string cookie = std::string(cookieName) + "=" + session + "; Path=/; HttpOnly; SameSite=Strict";
        if (settings.tls) cookie += "; Secure";
        response.set_header("Set-Cookie", cookie);
        std::string rest = withoutToken(rawQuery(request));
        answer(response, redirect(request.path + (rest.empty() ? "" : "?" + rest)));
        return;
    }
    std::string session = sessionCookie(request);
    std::optional<std::string> csrf = sessions.csrfOf(session);
    if (!csrf)
        return refuse(response, 401, "personnel-web",
                      "Open the link that personnel-web printed when it started.");
    PageRequest page{request.method, request.path, std::move(query), {}, session, *csrf};
    // 3. A POST carries its session's CSRF token, or nothing of it is read.
    if (request.method == "POST") {
        page.form = parseForm(request.body);
        std::optional<std::string> sent = formValue(page.form, "csrf");
        if (!sent || sent->empty() || !sameSecret(*sent, *csrf))
            return refuse(response, 403, "personnel-web",
                          "This form has expired: reload the page and try again.");
    } else if (request.method != "GET") {
        return refuse(response, 405, "personnel-web", "method not allowed");
    }
    if (request.path == "/style.css" && request.method == "GET") {
        response.set_content(std::string(styleSheet()), "text/css; charset=utf-8");
        return;
    }
    answer(response, respond(page, sessions));
}

void setUpServer(httplib::Server& server, const WebSettings& settings, Sessions& sessions) {
    server.set_default_headers(securityHeaders());
    // SO_REUSEADDR only, never SO_REUSEPORT: a port another server holds
    // must refuse the bind, not be shared with it.
    server.set_socket_options([](socket_t sock) {
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    server.set_payload_max_length(64 * 1024);
    // Headers and body go out at once: with Nagle's algorithm a small answer
    // waits for the client's delayed acknowledgement.
    server.set_tcp_nodelay(true);
    server.set_read_timeout(10, 0);
    server.set_keep_alive_timeout(10);
    // Every GET and POST comes here, a POST with its body read (and refused
    // with 413 beyond the limit).
    auto handler = [&settings, &sessions](const httplib::Request& request, httplib::Response& response) {
        handleRequest(request, response, settings, sessions);
    };
    server.Get(".*", handler);
    server.Post(".*", handler);
    server.set_error_handler([](const httplib::Request&, httplib::Response& response) {
        // The library's own refusals (400, 404, 413, 431, ...) keep their
        // status and get a page; the pages' own answers keep theirs.
        if (!response.body.empty()) return;
        std::string title = std::to_string(response.status);
        response.set_content(page("personnel-web", "", "<p>" + title + "</p>\n"), "text/html; charset=utf-8");
    });
}
