// The checks every request passes, in the order the pages rely on.

#include "web/server.h"

#include "web/forms.h"
#include "web/html.h"
#include "web/routes.h"

#include <algorithm>
#include <cctype>
#include <optional>

namespace {

constexpr std::string_view cookieName = "personnel-web-session";

std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

bool sameName(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(),
                      [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

std::vector<std::string_view> valuesOf(const WebRequest& request, std::string_view name) {
    std::vector<std::string_view> values;
    for (const auto& [field, value] : request.headers)
        if (sameName(field, name)) values.push_back(value);
    return values;
}

// An absolute-form target ("http://HOST/path?query"): its authority, and
// the rest from the path on. nullopt for any other form.
struct Absolute {
    std::string_view authority;
    std::string_view rest;
};
std::optional<Absolute> absoluteForm(std::string_view target) {
    std::size_t colon = target.find("://");
    if (colon == std::string_view::npos || target.starts_with('/')) return std::nullopt;
    std::string_view scheme = target.substr(0, colon);
    if (!sameName(scheme, "http") && !sameName(scheme, "https")) return std::nullopt;
    std::string_view after = target.substr(colon + 3);
    std::size_t end = after.find_first_of("/?");
    if (end == std::string_view::npos) return Absolute{after, {}};
    return Absolute{after.substr(0, end), after.substr(end)};
}

// The query as it came in the request line, in order.
std::string_view rawQuery(std::string_view target) {
    std::size_t question = target.find('?');
    return question == std::string_view::npos ? std::string_view{} : target.substr(question + 1);
}

// A path percent-decoded, as the pages route it ("+" stays a plus).
std::string decodedPath(std::string_view path) {
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    for (std::size_t i = 0; i < path.size(); ++i) {
        if (path[i] == '%' && i + 2 < path.size() && hex(path[i + 1]) >= 0 && hex(path[i + 2]) >= 0) {
            out += static_cast<char>(hex(path[i + 1]) * 16 + hex(path[i + 2]));
            i += 2;
        } else {
            out += path[i];
        }
    }
    return out;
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

// Where the token's redirect goes: always a path of this server. Every
// leading "/" and "\" of the path goes (a browser takes "//host" and "/\host"
// for another server), and a byte that has no place in a Location as it is
// goes percent-encoded.
std::string redirectTarget(std::string_view path, std::string_view query) {
    while (!path.empty() && (path.front() == '/' || path.front() == '\\')) path.remove_prefix(1);
    std::string location = "/";
    static constexpr char hex[] = "0123456789ABCDEF";
    for (unsigned char c : path) {
        if (c <= ' ' || c >= 0x7f || c == '"' || c == '<' || c == '>' || c == '`') {
            location += '%';
            location += hex[c >> 4];
            location += hex[c & 15];
        } else {
            location += static_cast<char>(c);
        }
    }
    if (!query.empty()) location += "?" + std::string(query);
    return location;
}

std::string sessionCookie(const WebRequest& request) {
    for (std::string_view cookies : valuesOf(request, "Cookie")) {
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

const std::string notLoggedIn = "Open the link that personnel-web printed when it started.";

} // namespace

const HeaderList& securityHeaders() {
    static const HeaderList headers = {
        {"Content-Security-Policy", "default-src 'self'; frame-ancestors 'none'"},
        {"X-Content-Type-Options", "nosniff"},
        {"Referrer-Policy", "no-referrer"},
        {"Cache-Control", "no-store"},
    };
    return headers;
}

// A page served under any other name than its own could be a DNS rebinding.
bool hostAllowed(std::string_view host, const WebSettings& settings) {
    if (host == settings.host) return true;
    std::string name = lower(host);
    bool defaultPort = settings.port == (settings.tls ? "443" : "80");
    auto allows = [&](std::string_view known) {
        return name == std::string(known) + ":" + settings.port || (defaultPort && name == known);
    };
    if (defaultPort && host == settings.address) return true;
    if (settings.loopback && allows("localhost")) return true;
    return std::any_of(settings.hostNames.begin(), settings.hostNames.end(), allows);
}

std::string_view rawPath(std::string_view target) {
    if (std::optional<Absolute> absolute = absoluteForm(target)) target = absolute->rest;
    return target.substr(0, target.find('?'));
}

PageResponse statusPage(int status, std::string reason) {
    return {status,
            page("personnel-web", "", "<p>" + numberHtml(status) + "</p>\n"),
            "text/html; charset=utf-8",
            {},
            std::move(reason)};
}

Checked checkRequest(const WebRequest& request, const WebSettings& settings, Sessions& sessions) {
    // 1. The Host, before anything else: never a cookie for another name.
    // An absolute-form target names the server too, and must name this one.
    std::vector<std::string_view> hosts = valuesOf(request, "Host");
    std::optional<Absolute> absolute = absoluteForm(request.target);
    if (hosts.size() != 1 || !hostAllowed(hosts.front(), settings) ||
        (absolute && !hostAllowed(absolute->authority, settings)))
        return plainPage(400, "personnel-web", "wrong Host");
    std::string_view target = absolute ? absolute->rest : std::string_view(request.target);
    std::string_view path = rawPath(target);
    if (path.empty()) path = "/";
    std::string_view query = rawQuery(target);
    FormFields fields = parseForm(query);
    // 2. The token opens a new session; the session lets every other request in.
    if (std::optional<std::string> token = formValue(fields, "token"); token && request.method == "GET") {
        if (!sameSecret(*token, settings.token))
            return plainPage(401, "personnel-web", notLoggedIn, "bad token");
        std::string session = sessions.start();
        std::string cookie = std::string(cookieName) + "=" + session + "; Path=/; HttpOnly; SameSite=Strict";
        if (settings.tls) cookie += "; Secure";
        PageResponse answer = redirect(redirectTarget(path, withoutToken(query)));
        answer.headers.insert(answer.headers.begin(), {"Set-Cookie", cookie});
        return answer;
    }
    std::string session = sessionCookie(request);
    std::optional<std::string> csrf = sessions.csrfOf(session);
    if (!csrf) return plainPage(401, "personnel-web", notLoggedIn, "no session");
    PageRequest page{request.method, decodedPath(path), std::move(fields), {}, session, *csrf};
    // 3. A POST carries its session's CSRF token, or nothing of it is read.
    if (request.method == "POST") {
        page.form = parseForm(request.body);
        std::optional<std::string> sent = formValue(page.form, "csrf");
        if (!sent || sent->empty() || !sameSecret(*sent, *csrf))
            return plainPage(403, "personnel-web", "This form has expired: reload the page and try again.",
                             "bad CSRF token");
    }
    // 4. The route: a path or a method it has not, a number that is no
    // record's, and the stylesheet are answered here; a page that reads or
    // writes the data files is left to a worker. Any method but GET and
    // POST reaches here with no CSRF check, since no route takes it.
    if (std::optional<PageResponse> answer = answerAtOnce(page, sessions)) return std::move(*answer);
    return page;
}

PageResponse handleRequest(const WebRequest& request, const WebSettings& settings, Sessions& sessions) {
    Checked checked = checkRequest(request, settings, sessions);
    if (PageResponse* answer = std::get_if<PageResponse>(&checked)) return std::move(*answer);
    return respond(std::get<PageRequest>(checked), sessions);
}
