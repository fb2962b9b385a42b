#include "server.h"

#include "cli.h"
#include "finder.h"
#include "guard.h"
#include "page.h"

#include <httplib.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace finder {

namespace {

// Requests are small: a command is a few fields.
constexpr size_t kLargestRequest = 16 * 1024;

// Shown with every answer: the page runs only its own files, in no frame.
void Harden(httplib::Response& response)
{
    response.set_header("Content-Security-Policy",
                        "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
                        "connect-src 'self'; form-action 'none'; frame-ancestors 'none'; base-uri 'none'");
    response.set_header("X-Content-Type-Options", "nosniff");
    response.set_header("Referrer-Policy", "no-referrer");
    response.set_header("Cache-Control", "no-store");
}

Request Facts(const httplib::Request& request)
{
    Request facts{.method = request.method,
                  .path = request.path,
                  .remote_address = request.remote_addr,
                  .host = request.get_header_value("Host"),
                  .origin = request.get_header_value("Origin"),
                  .fetch_site = request.get_header_value("Sec-Fetch-Site"),
                  .cookie = request.get_header_value("Cookie"),
                  .content_type = request.get_header_value("Content-Type")};
    if (request.has_param("token"))
        facts.token = request.get_param_value("token");
    return facts;
}

void SendJson(httplib::Response& response, int status, const nlohmann::json& body)
{
    response.status = status;
    // A product name that is not UTF-8 becomes U+FFFD instead of ending the answer.
    response.set_content(body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), "application/json");
}

// Opens the page in the desktop's browser, if there is a desktop. The
// opener is a grandchild, so it is never waited for and never a zombie.
void OpenInBrowser(const std::string& address)
{
    if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY"))
        return;
    pid_t child = ::fork();
    if (child == 0) {
        if (::fork() == 0) {
            int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
            ::setsid();
            ::execlp("xdg-open", "xdg-open", address.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::_exit(0);
    }
    if (child > 0)
        ::waitpid(child, nullptr, 0);
}

} // namespace

int ServePage(const PageOptions& options)
{
    // The stop signals are taken by sigwait below, never by a server thread.
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);

    httplib::Server server;
    // The library's default adds SO_REUSEPORT, with which a second server
    // (this program's, or any of the same user's) would share the port and
    // take some of the page's requests: only a quick restart's reuse is allowed.
    server.set_socket_options([](int socket) {
        int on = 1;
        ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    });
    server.set_payload_max_length(kLargestRequest);
    server.set_read_timeout(std::chrono::seconds(10));
    int port = options.port == 0 ? server.bind_to_any_port("127.0.0.1")
                                 : server.bind_to_port("127.0.0.1", options.port) ? options.port : -1;
    if (port <= 0)
        return zebclient::Fail("cannot listen on 127.0.0.1" +
                               (options.port ? ":" + std::to_string(options.port) : std::string()) +
                               (errno ? std::string(": ") + std::strerror(errno) : std::string()));
    auto secrets = Secrets::Make(static_cast<uint16_t>(port));
    if (!secrets)
        return zebclient::Fail("no random numbers for the page's token");

    Finder finder(options.interface, options.options);

    server.set_pre_routing_handler([&](const httplib::Request& request, httplib::Response& response) {
        Harden(response);
        Verdict verdict = Judge(Facts(request), *secrets);
        if (verdict.kind == Verdict::kServe)
            return httplib::Server::HandlerResponse::Unhandled;
        if (verdict.kind == Verdict::kStartSession) {
            // The token leaves the address bar and the history at once.
            response.set_header("Set-Cookie", secrets->SetCookie());
            response.set_redirect("/", 303);
        } else {
            response.status = verdict.status;
            response.set_content("zeb-config ui: " + verdict.reason + "\n", "text/plain; charset=utf-8");
        }
        return httplib::Server::HandlerResponse::Handled;
    });
    for (const PageFile& file : kPageFiles)
        server.Get(std::string(file.path), [&file](const httplib::Request&, httplib::Response& response) {
            response.set_content(file.body.data(), file.body.size(), std::string(file.type).c_str());
        });
    server.Get("/api/state", [&](const httplib::Request&, httplib::Response& response) {
        SendJson(response, 200, finder.State());
    });
    server.Post("/api/command", [&](const httplib::Request& request, httplib::Response& response) {
        auto body = nlohmann::json::parse(request.body, nullptr, false);
        if (body.is_discarded())
            return SendJson(response, 400, {{"text", "a command is a JSON object"}});
        auto [status, answer] = finder.Command(body);
        SendJson(response, status, answer);
    });

    const std::string address = secrets->Origin() + "/?token=" + secrets->token;
    std::printf("zeb-config: the finder page is at %s (Ctrl-C ends it)\n", address.c_str());
    std::fflush(stdout);
    OpenInBrowser(address);

    std::thread serving([&] { server.listen_after_bind(); });
    int signal = 0;
    sigwait(&stops, &signal);
    server.stop();
    serving.join();
    return 0;
}

} // namespace finder
