// Who may use the finder page: a local server that can reconfigure devices
// must not be reachable from another computer, from a page of another site
// in the same browser, or through a name that was made to point at
// 127.0.0.1 (DNS rebinding).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace finder {

// The run's secrets: the token in the printed address, and the session that
// a browser gets as a cookie for it.
struct Secrets {
    uint16_t port = 0;
    std::string token;
    std::string session;

    // Nothing when the kernel gives no random numbers.
    static std::optional<Secrets> Make(uint16_t port);
    // "http://127.0.0.1:PORT"
    std::string Origin() const;
    // "zeb_session_PORT": a cookie's name, for cookies are not kept apart by port
    std::string CookieName() const;
    // What the browser keeps: the session, for this server only, never for scripts or other sites.
    std::string SetCookie() const;
};

// What a request shows of itself.
struct Request {
    std::string method;
    std::string path;
    std::string remote_address;
    std::string host;           // the Host header
    std::string origin;         // the Origin header, "" if none
    std::string fetch_site;     // Sec-Fetch-Site, "" if none
    std::string cookie;         // the Cookie header
    std::string content_type;   // for requests that change something
    std::optional<std::string> token{}; // ?token=, if given
};

struct Verdict {
    enum Kind {
        kServe,         // go on
        kStartSession,  // the right token: set the cookie, send the browser to "/"
        kRefuse,        // status and reason
    } kind = kServe;
    int status = 200;
    std::string reason;
};

Verdict Judge(const Request& request, const Secrets& secrets);

} // namespace finder
