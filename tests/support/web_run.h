// personnel-web as the tests run it: started on a free loopback port in a
// folder of the test's, its open line read for the port and the token, and
// stopped with SIGTERM at the end; and an HTTP client that keeps the
// session's cookie.
#pragma once

#include "support/harness.h"
#include "support/web_client.h"
#include "web/forms.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <poll.h>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace harness {

inline const char* webProgramPath() { return PERSONNEL_WEB_BINARY; }

// The server as a user other than root can run it: a copy in a folder of its
// own that every user may enter, since the build tree may lie in a private
// folder.
inline const char* webProgramForAnyUser() {
    static const std::string copy = [] {
        static TempDir home; // removed when the tests end
        std::string path = home.file("personnel-web");
        std::filesystem::copy_file(webProgramPath(), path, std::filesystem::copy_options::overwrite_existing);
        chmod(home.path().c_str(), 0755);
        chmod(path.c_str(), 0755);
        return path;
    }();
    return copy.c_str();
}

class WebServer {
  public:
    // Started as `user` when one is given (the tests run as root), listening
    // on `listen` (ADDR:PORT; beyond loopback it needs --cert and --key in
    // `args`).
    // NAME=VALUE pairs in `environment` are added to its own.
    explicit WebServer(const std::string& dir, std::vector<std::string> args = {},
                       std::optional<uid_t> user = std::nullopt, const std::string& listen = "127.0.0.1:0",
                       std::vector<std::string> environment = {})
        : address_(listen.substr(0, listen.rfind(':'))) {
        int out[2], err[2];
        if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        ChildStart start;
        start.program = user ? webProgramForAnyUser() : webProgramPath();
        start.user = user;
        start.args = {"--listen", listen};
        start.args.insert(start.args.end(), args.begin(), args.end());
        start.environment = std::move(environment);
        start.dir = dir;
        start.out = out[1];
        start.err = err[1];
        start.ownSession = false;
        pid_ = startChild(start);
        close(out[1]);
        close(err[1]);
        out_ = out[0];
        err_ = err[0];
        fcntl(err_, F_SETFL, O_NONBLOCK);
        // The open line, once the server listens.
        auto deadline = std::chrono::steady_clock::now() + waitTimeout;
        while (line_.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            struct pollfd p = {out_, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            char buf[256];
            ssize_t n = read(out_, buf, sizeof buf);
            if (n <= 0) break;
            line_.append(buf, static_cast<std::size_t>(n));
        }
        std::smatch m;
        if (std::regex_search(
                line_, m,
                std::regex(R"(^personnel-web: open https?://(.+):(\d+)/(?:\?token=([0-9a-f]{32}))?\n$)")) &&
            m[1] == address_) {
            port_ = std::stoi(m[2]);
            token_ = m[3];
        } else {
            ADD_FAILURE() << "no open line: " << line_ << stderrText();
        }
    }
    ~WebServer() { stop(); }
    WebServer(const WebServer&) = delete;
    WebServer& operator=(const WebServer&) = delete;

    int port() const { return port_; }
    const std::string& token() const { return token_; }
    const std::string& openLine() const { return line_; }
    // ADDR:PORT, as the open line shows them.
    std::string host() const { return address_ + ":" + std::to_string(port_); }
    pid_t pid() const { return pid_; }

    // Sends a stop signal of the test's own; stop() then waits for the end
    // without a second one, which would end the server at once.
    void signal(int sig) {
        kill(pid_, sig);
        signalled_ = true;
    }

    // Stops the server with SIGTERM (unless signalled already) and returns
    // how it ended.
    Ending stop() {
        if (pid_ < 0) return ending_;
        if (!signalled_) kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        ending_ = endingOf(status);
        stderrText();
        close(out_);
        close(err_);
        return ending_;
    }

    // What the server wrote to standard error so far.
    const std::string& stderrText() {
        char buf[4096];
        for (ssize_t n; (n = read(err_, buf, sizeof buf)) > 0;)
            err_text_.append(buf, static_cast<std::size_t>(n));
        return err_text_;
    }

  private:
    std::string address_;
    pid_t pid_ = -1;
    bool signalled_ = false;
    int out_ = -1, err_ = -1;
    int port_ = 0;
    std::string token_, line_, err_text_;
    Ending ending_;
};

// A browser's side of a session: the cookie the token gave, and the forms'
// CSRF token read off the pages.
class WebClient {
  public:
    explicit WebClient(const WebServer& server) : client_("127.0.0.1", server.port()) {
        client_.set_keep_alive(false);
    }
    // Logs in with a name and a password in accounts mode: the login page's
    // pre-login cookie and CSRF token, then the form; the session's cookie
    // kept when it answers 303. Returns the answer to the form.
    HttpResult logInAs(const std::string& name, const std::string& password, const std::string& back = "/") {
        HttpResult form = client_.Get("/login");
        if (!form) return form;
        std::string login = form->get_header_value("Set-Cookie");
        login = login.substr(0, login.find(';'));
        HttpHeaders h;
        h.emplace("Cookie", login);
        HttpResult r = client_.Post("/login", h,
                                    "csrf=" + csrfOf(form->body) + "&return=" + back + "&name=" + name +
                                        "&password=" + password,
                                    "application/x-www-form-urlencoded");
        if (r && r->status == 303) {
            std::string cookie = r->get_header_value("Set-Cookie");
            cookie_ = cookie.substr(0, cookie.find(';'));
        }
        return r;
    }
    // Opens the link: the token's redirect, and its cookie kept.
    void logIn(const WebServer& server) {
        HttpResult r = client_.Get("/?token=" + server.token());
        if (!r) {
            ADD_FAILURE() << "no answer to the token";
            return;
        }
        std::string cookie = r->get_header_value("Set-Cookie");
        cookie_ = cookie.substr(0, cookie.find(';'));
    }
    HttpResult get(const std::string& path) { return client_.Get(path, headers()); }
    HttpResult post(const std::string& path, const std::string& body) {
        return client_.Post(path, headers(), body, "application/x-www-form-urlencoded");
    }
    // The CSRF token of a page's form.
    static std::string csrfOf(const std::string& page) { return hiddenValue(page, "csrf"); }
    static std::string hiddenValue(const std::string& page, const std::string& name) {
        std::smatch m;
        std::regex r("name=\"" + name + "\" value=\"([^\"]*)\"");
        return std::regex_search(page, m, r) ? m[1].str() : std::string();
    }
    const std::string& cookie() const { return cookie_; }
    void setCookie(std::string cookie) { cookie_ = std::move(cookie); }

  private:
    HttpHeaders headers() const {
        HttpHeaders h;
        if (!cookie_.empty()) h.emplace("Cookie", cookie_);
        return h;
    }
    HttpClient client_;
    std::string cookie_;
};

// A form's body, each name and value percent-encoded.
inline std::string form(std::initializer_list<std::pair<std::string, std::string>> fields) {
    std::string out;
    for (const auto& [name, value] : fields)
        out += (out.empty() ? "" : "&") + urlEncode(name) + "=" + urlEncode(value);
    return out;
}

} // namespace harness
