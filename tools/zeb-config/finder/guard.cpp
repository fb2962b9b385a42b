#include "guard.h"

#include <cerrno>
#include <cstdio>
#include <sys/random.h>

namespace finder {

namespace {

// "" when the kernel has none to give.
std::string RandomHex(size_t bytes)
{
    std::string random(bytes, '\0');
    size_t got = 0;
    while (got < bytes) {
        ssize_t n = ::getrandom(random.data() + got, bytes - got, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return {};
        got += static_cast<size_t>(n);
    }
    std::string hex;
    for (unsigned char c : random) {
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02x", c);
        hex += pair;
    }
    return hex;
}

// Compares in a time that does not tell how much of a guess was right.
bool SameSecret(const std::string& a, const std::string& b)
{
    if (a.size() != b.size())
        return false;
    unsigned char difference = 0;
    for (size_t i = 0; i < a.size(); ++i)
        difference |= static_cast<unsigned char>(a[i] ^ b[i]);
    return difference == 0;
}

// The value of cookie `name` in a Cookie header, if it is there.
std::optional<std::string> CookieValue(const std::string& header, const std::string& name)
{
    size_t at = 0;
    while (at < header.size()) {
        size_t end = header.find(';', at);
        if (end == std::string::npos)
            end = header.size();
        std::string pair = header.substr(at, end - at);
        size_t first = pair.find_first_not_of(' ');
        if (first != std::string::npos && pair.compare(first, name.size() + 1, name + "=") == 0)
            return pair.substr(first + name.size() + 1);
        at = end + 1;
    }
    return std::nullopt;
}

bool IsLoopback(const std::string& address)
{
    return address.rfind("127.", 0) == 0 || address == "::1" || address.rfind("::ffff:127.", 0) == 0;
}

Verdict Refuse(int status, std::string reason) { return {Verdict::kRefuse, status, std::move(reason)}; }

} // namespace

std::optional<Secrets> Secrets::Make(uint16_t port)
{
    Secrets secrets{port, RandomHex(16), RandomHex(16)};
    if (secrets.token.empty() || secrets.session.empty())
        return std::nullopt;
    return secrets;
}

std::string Secrets::Origin() const { return "http://127.0.0.1:" + std::to_string(port); }

std::string Secrets::CookieName() const { return "zeb_session_" + std::to_string(port); }

std::string Secrets::SetCookie() const
{
    return CookieName() + "=" + session + "; Path=/; HttpOnly; SameSite=Strict";
}

Verdict Judge(const Request& request, const Secrets& secrets)
{
    if (!IsLoopback(request.remote_address))
        return Refuse(403, "only this computer may use the finder page");
    // A name that resolves to 127.0.0.1 would let another site's page read
    // and change this one: only the address itself is accepted.
    const std::string host = "127.0.0.1:" + std::to_string(secrets.port);
    if (request.host != host)
        return Refuse(421, "the finder page answers only to " + host + ", not to " +
                               (request.host.empty() ? std::string("a request without a Host header") : request.host));
    const bool reading = request.method == "GET" || request.method == "HEAD";
    if (!reading) {
        // Browsers name the page a request comes from; a change must come
        // from this server's own page.
        if (request.origin != secrets.Origin())
            return Refuse(403, request.origin.empty() ? "a change must come from the finder page (no Origin header)"
                                                      : "a change must come from the finder page, not from " +
                                                            request.origin);
        if (!request.fetch_site.empty() && request.fetch_site != "same-origin")
            return Refuse(403, "a change must come from the finder page (Sec-Fetch-Site: " + request.fetch_site + ")");
        if (request.content_type.rfind("application/json", 0) != 0)
            return Refuse(415, "a change is sent as application/json");
    }
    if (request.token) {
        if (!reading || request.path != "/")
            return Refuse(400, "the token is exchanged only by opening the printed address");
        if (!SameSecret(*request.token, secrets.token))
            return Refuse(403, "wrong token: open the address that zeb-config ui printed");
        return {Verdict::kStartSession, 303, {}};
    }
    // The page's style and script hold no secrets; everything else needs the session.
    if (reading && (request.path == "/finder.css" || request.path == "/finder.js"))
        return {};
    auto session = CookieValue(request.cookie, secrets.CookieName());
    if (!session || !SameSecret(*session, secrets.session))
        return Refuse(403, "no session: open the address that zeb-config ui printed, with its token");
    return {};
}

} // namespace finder
