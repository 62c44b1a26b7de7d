// The checks every request passes, in the order the pages rely on.

#include "web/server.h"

#include "web/forms.h"
#include "web/html.h"
#include "web/login.h"
#include "web/routes.h"

#include <algorithm>
#include <cctype>
#include <optional>

namespace {

constexpr std::string_view cookieName = "personnel-web-session";
constexpr std::string_view loginCookieName = "personnel-web-login";
constexpr std::string_view languageCookieName = "personnel-web-lang";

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

std::string cookieValue(const WebRequest& request, std::string_view name) {
    for (std::string_view cookies : valuesOf(request, "Cookie")) {
        while (!cookies.empty()) {
            std::size_t semi = cookies.find(';');
            std::string_view one = cookies.substr(0, semi);
            cookies = semi == std::string_view::npos ? std::string_view{} : cookies.substr(semi + 1);
            while (!one.empty() && one.front() == ' ') one.remove_prefix(1);
            if (one.starts_with(name) && one.size() > name.size() && one[name.size()] == '=')
                return std::string(one.substr(name.size() + 1));
        }
    }
    return {};
}

// The paths that need no session in accounts mode; in token mode the
// language's link needs none either, so that the page asking for the link
// can be had in either language.
constexpr std::string_view languagePath = "/language";
bool openPath(std::string_view path) {
    return path == "/login" || path == "/style.css" || path == languagePath;
}

// Where the language link of a request's answer leads back to: its path and
// query as they came, the token left out.
std::string backOf(const WebRequest& request) {
    std::string_view target = request.target;
    if (std::optional<Absolute> absolute = absoluteForm(target)) target = absolute->rest;
    std::string back(rawPath(target));
    if (back.empty()) back = "/";
    if (std::string kept = withoutToken(rawQuery(target)); !kept.empty()) back += "?" + kept;
    return back;
}

std::string cookieHeader(std::string_view name, std::string_view value, bool tls) {
    std::string cookie = std::string(name) + "=" + std::string(value) + "; Path=/; HttpOnly; SameSite=Strict";
    if (tls) cookie += "; Secure";
    return cookie;
}

// The pages open to everyone in accounts mode: the login form, with a
// pre-login cookie when the browser has none (a POST's CSRF token is that
// cookie's HMAC, so nothing is kept for a visitor before a login), and the
// stylesheet.
Checked openPage(const WebRequest& request, PageRequest page, const WebSettings& settings,
                 Sessions& sessions) {
    Logins& logins = *sessions.logins();
    std::string cookie = cookieValue(request, loginCookieName);
    bool fresh = false;
    if (page.path == "/login") {
        Language lang = page.lang;
        if (cookie.size() != 32 || cookie.find_first_not_of("0123456789abcdef") != std::string::npos) {
            cookie = randomHex(16);
            fresh = true;
        }
        page.csrf = loginCsrf(logins, cookie);
        if (request.method == "POST") {
            page.form = parseForm(request.body);
            std::optional<std::string> sent = formValue(page.form, "csrf");
            if (fresh || !sent || !sameSecret(*sent, page.csrf)) {
                PageResponse answer =
                    plainPage(lang, 403, "personnel-web", Text::FormExpired, "bad CSRF token");
                answer.headers.emplace_back("Set-Cookie",
                                            cookieHeader(loginCookieName, cookie, settings.tls));
                return answer;
            }
        }
    }
    std::optional<PageResponse> answer = answerAtOnce(page, sessions);
    if (!answer) return page;
    if (fresh)
        answer->headers.emplace_back("Set-Cookie", cookieHeader(loginCookieName, cookie, settings.tls));
    return std::move(*answer);
}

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

Language languageOf(const WebRequest& request) {
    std::string accepted;
    for (std::string_view value : valuesOf(request, "Accept-Language"))
        accepted += (accepted.empty() ? "" : ",") + std::string(value);
    return chooseLanguage(cookieValue(request, languageCookieName), accepted);
}

PageResponse statusPage(int status, std::string reason, const WebRequest* request) {
    Language lang = request ? languageOf(*request) : Language::English;
    PageResponse answer{status,
                        page(lang, "personnel-web", "", "<p>" + sentenceNumber(status, lang) + "</p>\n"),
                        "text/html; charset=utf-8",
                        {},
                        std::move(reason)};
    addLanguageLink(answer, lang, request ? backOf(*request) : "/");
    return answer;
}

namespace {

// The checks themselves; checkRequest puts the language link on the
// answers they give.
Checked checks(const WebRequest& request, const WebSettings& settings, Sessions& sessions, Language lang,
               const std::string& back) {
    // 1. The Host, before anything else: never a cookie for another name.
    // An absolute-form target names the server too, and must name this one.
    std::vector<std::string_view> hosts = valuesOf(request, "Host");
    std::optional<Absolute> absolute = absoluteForm(request.target);
    if (hosts.size() != 1 || !hostAllowed(hosts.front(), settings) ||
        (absolute && !hostAllowed(absolute->authority, settings)))
        return plainPage(lang, 400, "personnel-web", Text::WrongHost);
    std::string_view target = absolute ? absolute->rest : std::string_view(request.target);
    std::string_view path = rawPath(target);
    if (path.empty()) path = "/";
    std::string_view query = rawQuery(target);
    FormFields fields = parseForm(query);
    Logins* logins = sessions.logins();
    // 2. In token mode the token opens a new session; in accounts mode a
    // login does, and the login page needs none. The session lets every
    // other request in.
    if (std::optional<std::string> token = formValue(fields, "token");
        !logins && token && request.method == "GET") {
        if (!sameSecret(*token, settings.token))
            return plainPage(lang, 401, "personnel-web", Text::OpenTheLink, "bad token");
        std::string session = sessions.start();
        std::string kept = withoutToken(query);
        PageResponse answer = redirect(std::string(path) + (kept.empty() ? "" : "?" + kept));
        answer.headers.insert(answer.headers.begin(),
                              {"Set-Cookie", cookieHeader(cookieName, session, settings.tls)});
        return answer;
    }
    auto framed = [&](PageRequest page) {
        page.lang = lang;
        page.back = back;
        page.tls = settings.tls;
        return page;
    };
    if (logins && openPath(decodedPath(path)))
        return openPage(
            request,
            framed({request.method, decodedPath(path), std::move(fields), {}, {}, {}, {}, request.client}),
            settings, sessions);
    if (!logins && decodedPath(path) == languagePath) {
        std::optional<PageResponse> answer = answerAtOnce(
            framed({request.method, decodedPath(path), std::move(fields), {}, {}, {}, {}, request.client}),
            sessions);
        if (answer) return std::move(*answer);
    }
    std::string session = cookieValue(request, cookieName);
    std::optional<SessionSeen> seen = sessions.seen(session);
    User user;
    if (seen && logins) {
        // The account as the file has it now: one removed, or whose
        // password has changed since this login, ends the session; a role
        // changed applies at once.
        std::optional<Account> account = logins->book.find(seen->name);
        if (!account || account->hash != seen->hash) {
            sessions.end(session);
            seen.reset();
        } else {
            user = User{account->name, account->role};
        }
    } else if (seen) {
        user = User{seen->name, std::nullopt};
    }
    if (!seen) {
        if (!logins) return plainPage(lang, 401, "personnel-web", Text::OpenTheLink, "no session");
        // After the login, the user lands where they were going; a POST
        // leads to its form's page.
        std::string_view rest = target.empty() ? std::string_view("/") : target;
        return redirect("/login?return=" + urlEncode(rest));
    }
    PageRequest page = framed({request.method,
                               decodedPath(path),
                               std::move(fields),
                               {},
                               session,
                               seen->csrf,
                               std::move(user),
                               request.client});
    // 3. A POST carries its session's CSRF token, or nothing of it is read.
    if (request.method == "POST") {
        page.form = parseForm(request.body);
        std::optional<std::string> sent = formValue(page.form, "csrf");
        if (!sent || sent->empty() || !sameSecret(*sent, seen->csrf))
            return plainPage(lang, 403, "personnel-web", Text::FormExpired, "bad CSRF token");
    }
    // 4. The role: a right it has not is refused before the route and the
    // record are looked at, so that a role learns nothing of a kind it may
    // not see.
    if (std::optional<Right> right = rightFor(page.method, page.path); right && !mayDo(page.user, *right)) {
        PageResponse answer = plainPage(lang, 403, "personnel-web", Text::NotTheRole, "not the role's");
        addUserBar(answer, page);
        return answer;
    }
    // 5. The route: a path or a method it has not, a number that is no
    // record's, and the stylesheet are answered here; a page that reads or
    // writes the data files is left to a worker. Any method but GET and
    // POST reaches here with no CSRF check, since no route takes it.
    if (std::optional<PageResponse> answer = answerAtOnce(page, sessions)) return std::move(*answer);
    return page;
}

} // namespace

Checked checkRequest(const WebRequest& request, const WebSettings& settings, Sessions& sessions) {
    Language lang = languageOf(request);
    std::string back = backOf(request);
    Checked checked = checks(request, settings, sessions, lang, back);
    if (PageResponse* answer = std::get_if<PageResponse>(&checked)) addLanguageLink(*answer, lang, back);
    return checked;
}

PageResponse handleRequest(const WebRequest& request, const WebSettings& settings, Sessions& sessions) {
    Checked checked = checkRequest(request, settings, sessions);
    if (PageResponse* answer = std::get_if<PageResponse>(&checked)) return std::move(*answer);
    return respond(std::get<PageRequest>(checked), sessions);
}
