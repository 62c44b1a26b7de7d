// The login form, the password check and the logout.

#include "web/login_page.h"

#include "web/files.h"
#include "web/login.h"

#include <sodium.h>

namespace {

Html hiddenInput(Literal name, std::string_view value) {
    return "<input type=\"hidden\" name=\"" + Html(name) + "\" value=\"" + escapeHtml(value) + "\">\n";
}

// The form, with the name kept and the password always empty.
PageResponse formPage(int status, const PageRequest& request, std::string_view message, std::string_view name,
                      std::string reason = {}) {
    Language lang = request.lang;
    std::string back =
        formValue(request.method == "POST" ? request.form : request.query, "return").value_or("");
    Html body("<form method=\"post\" action=\"/login\">\n");
    body += hiddenInput("csrf", request.csrf) + hiddenInput("return", back);
    body += "<p><label for=\"name\">" + textHtml(Text::LoginName, lang) +
            "</label><input type=\"text\" id=\"name\" name=\"name\" "
            "autocomplete=\"username\" value=\"" +
            escapeHtml(name) + "\"></p>\n";
    body += "<p><label for=\"password\">" + textHtml(Text::Password, lang) +
            "</label><input type=\"password\" id=\"password\" name=\"password\" "
            "autocomplete=\"current-password\" value=\"\"></p>\n";
    body += "<p><button type=\"submit\">" + textHtml(Text::LogIn, lang) + "</button></p>\n</form>\n";
    return {status,
            page(lang, words(Text::LogIn, lang), message, body),
            "text/html; charset=utf-8",
            {},
            std::move(reason)};
}

PageResponse noSuchPage(Language lang) { return plainPage(lang, 404, "personnel-web", Text::NoSuchPage); }

PageResponse locked(const PageRequest& request, std::string_view name, long seconds) {
    std::string n = std::to_string(seconds);
    PageResponse answer = formPage(429, request,
                                   wordsWith(Text::TooManyFailed, request.lang,
                                             {numberText(seconds, scriptOf(request.lang), Grouping::Plain)}),
                                   name, "locked");
    answer.headers.emplace_back("Retry-After", n);
    return answer;
}

// A login or logout whose journal line could not be written goes ahead; the
// log says why.
void noteUnjournalled(PageResponse& answer, const std::string& reason) {
    if (reason.empty()) return;
    std::string note = "journal: can't write journal.log: " + reason;
    answer.reason = answer.reason.empty() ? note : answer.reason + "; " + note;
}

} // namespace

PageResponse loginForm(const PageRequest& request, Sessions& sessions) {
    if (!sessions.logins()) return noSuchPage(request.lang);
    return formPage(200, request, "", "");
}

PageResponse logIn(const PageRequest& request, Sessions& sessions) {
    Logins* logins = sessions.logins();
    if (!logins) return noSuchPage(request.lang);
    std::string name = formValue(request.form, "name").value_or("");
    std::string password = formValue(request.form, "password").value_or("");
    std::string address = addressKey(request.client);
    // A locked name or address: the password is not checked, and the
    // attempt is not counted.
    LoginClock::time_point now = LoginClock::now();
    if (long seconds = logins->names.lockedFor(name, now)) return locked(request, name, seconds);
    if (long seconds = logins->addresses.lockedFor(address, now)) return locked(request, name, seconds);
    // Each check takes 64 MiB: beyond two at once, the login is refused.
    if (logins->checking.fetch_add(1) >= mostChecksAtOnce) {
        --logins->checking;
        PageResponse busy =
            formPage(503, request, words(Text::TooManyAtOnce, request.lang), name, "logins at once");
        busy.headers.emplace_back("Retry-After", "2");
        return busy;
    }
    // An unknown name is checked against the dummy hash, so that it takes
    // as long as a wrong password and gets the same answer.
    std::optional<Account> account = logins->book.find(name);
    const std::string& hash = account ? account->hash : logins->dummyHash;
    bool good = crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0 && account;
    --logins->checking;
    now = LoginClock::now();
    if (!good) {
        logins->names.fail(name, now);
        logins->addresses.fail(address, now);
        // The name goes into the journal only when it is an account's: what
        // was typed into it may be a password.
        std::string unjournalled =
            journalAccess("login-failed", {account ? account->name : std::string(), request.client, {}});
        PageResponse wrong =
            formPage(401, request, words(Text::WrongLogin, request.lang), name, "wrong name or password");
        noteUnjournalled(wrong, unjournalled);
        return wrong;
    }
    logins->names.clear(name);
    // A new session id at every login: no id that was known before a login
    // is one after it.
    std::string session = sessions.start(account->name, account->hash);
    std::string cookie = "personnel-web-session=" + session + "; Path=/; HttpOnly; SameSite=Strict";
    if (logins->tls) cookie += "; Secure";
    std::string back = formValue(request.form, "return").value_or("");
    PageResponse answer = redirect(back.empty() ? "/" : back);
    answer.headers.insert(answer.headers.begin(), {"Set-Cookie", cookie});
    noteUnjournalled(answer, journalAccess("login", {account->name, request.client, {}}));
    return answer;
}

PageResponse logOut(const PageRequest& request, Sessions& sessions) {
    sessions.end(request.session);
    std::string unjournalled;
    if (!request.user.name.empty())
        unjournalled = journalAccess("logout", {request.user.name, request.client, {}});
    PageResponse answer =
        sessions.logins() ? redirect("/login")
                          : plainPage(request.lang, 401, "personnel-web", Text::OpenTheLink, "logged out");
    noteUnjournalled(answer, unjournalled);
    return answer;
}
