// personnel-web's checks and pages in-process, through handleRequest, on
// a folder of the test's own.
#pragma once

#include "support/harness.h"

#include "web/server.h"

#include <filesystem>
#include <string>

namespace harness {

// The folder of the test's data files as the working one, as personnel-web
// has its --dir, and a session of the checks' own.
class InProcess {
  public:
    InProcess() : before_(std::filesystem::current_path()) {
        std::filesystem::current_path(dir.path());
        settings.token = std::string(32, '7');
        settings.host = "127.0.0.1:8080";
        settings.address = "127.0.0.1";
        settings.port = "8080";
        settings.loopback = true;
        session = sessions.start();
        csrf = *sessions.csrfOf(session);
    }
    ~InProcess() { std::filesystem::current_path(before_); }
    InProcess(const InProcess&) = delete;
    InProcess& operator=(const InProcess&) = delete;

    WebRequest request(const std::string& method, const std::string& target, const std::string& body = {},
                       bool withSession = true) const {
        WebRequest r{method, target, {{"Host", settings.host}}, body, "127.0.0.1"};
        if (withSession) r.headers.emplace_back("Cookie", "personnel-web-session=" + session);
        return r;
    }
    PageResponse ask(const std::string& method, const std::string& target, const std::string& body = {},
                     bool withSession = true) {
        return handleRequest(request(method, target, body, withSession), settings, sessions);
    }

    TempDir dir;
    WebSettings settings;
    Sessions sessions;
    std::string session, csrf;

  private:
    std::filesystem::path before_;
};

// A header of an answer, or "(none)".
inline std::string header(const PageResponse& r, const std::string& name) {
    for (const auto& [field, value] : r.headers)
        if (field == name) return value;
    return "(none)";
}

} // namespace harness
