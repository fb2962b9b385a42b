// The finder page's server without a browser: who it refuses, in plain
// HTTP requests as another site's page, a rebound name or another computer
// would send them.
#include "finder_world.h"

#include "kel/unique_fd.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace finder_test {
namespace {

// The status stays 0 when the connection, the write or the status line fails, so such a failure
// shows as a wrong status in the tests.
struct Reply {
    int status = 0;
    std::string head; // the status line and headers
    std::string body;
};

// error is 0 or connect's errno, for example ECONNREFUSED where nothing listens; the descriptor is
// returned either way and closed by UniqueFd.
kel::UniqueFd Connect(const std::string& address, uint16_t port, int& error)
{
    kel::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    ::inet_pton(AF_INET, address.c_str(), &to.sin_addr);
    error = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 ? 0 : errno;
    return fd;
}

// Sends `request` as it stands and reads the reply until the server closes
// (or only sends it).
Reply Send(uint16_t port, const std::string& request, bool read_reply = true)
{
    int error = 0;
    auto fd = Connect("127.0.0.1", port, error);
    Reply reply;
    // After a failed connect or short write nothing is read, and an empty Reply with status 0
    // comes back.
    if (error != 0 || ::write(fd.get(), request.data(), request.size()) != static_cast<ssize_t>(request.size()))
        return reply;
    std::string text;
    // With read_reply false the request is only sent, and the connection closes when fd goes out
    // of scope.
    if (!read_reply)
        return reply;
    char buffer[4096];
    // Reads until end of file, so a reply is complete only once the server closes; the requests
    // built below ask for that with Connection: close.
    for (ssize_t n; (n = ::read(fd.get(), buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<size_t>(n));
    // The head is everything before the first blank line; with no blank line the whole text is the
    // head and the body is empty.
    auto split = text.find("\r\n\r\n");
    reply.head = text.substr(0, split);
    reply.body = split == std::string::npos ? "" : text.substr(split + 4);
    // The status is taken only from an HTTP/1.1 status line: "HTTP/1.1 " is 9 characters, so
    // "HTTP/1.1 403 Forbidden" gives 403.
    if (text.rfind("HTTP/1.1 ", 0) == 0)
        reply.status = std::atoi(text.c_str() + 9);
    return reply;
}

// What Start gathers for one session, so that each test can build requests as the page's own
// script would.
struct Page {
    uint16_t port;
    std::string token;
    std::string cookie; // "zeb_session_PORT=..."
    std::string Host() const { return "127.0.0.1:" + std::to_string(port); }
    // The headers of a change as the page's own script sends it.
    std::string ChangeHeaders() const
    {
        // Each line of extra headers ends in CRLF; these three are what the refusal cases in the
        // first test drop or change one at a time.
        return "Content-Type: application/json\r\nCookie: " + cookie + "\r\nOrigin: http://" + Host() + "\r\n";
    }
};

std::string Get(const std::string& path, const std::string& host, const std::string& extra = "")
{
    // extra must end each of its lines in CRLF itself; the final CRLF closes the headers.
    return "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n" + extra + "\r\n";
}

std::string Post(const Page& page, const std::string& headers, const std::string& body)
{
    // Content-Length is the body's size in bytes, so the server reads exactly that body; every
    // path is /api/command.
    return "POST /api/command HTTP/1.1\r\nHost: " + page.Host() + "\r\nConnection: close\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n" + headers + "\r\n" + body;
}

// The page served, and the session cookie its token buys.
Page Start(World& world)
{
    // The token is everything after the 6 characters of "token=": for example, an address ending
    // "?token=abc" gives "abc".
    std::string address = world.StartPage();
    Page page{world.port(), address.substr(address.find("token=") + 6), ""};
    // Exchanging the token must answer 303 with a session cookie and a redirect to /.
    Reply opened = Send(page.port, Get("/?token=" + page.token, page.Host()));
    EXPECT_EQ(opened.status, 303) << opened.head;
    auto at = opened.head.find("Set-Cookie: ");
    // Without a cookie the page comes back with an empty cookie, so the tests that use it fail
    // further on as well.
    if (at == std::string::npos) {
        ADD_FAILURE() << "no cookie for the token: " << opened.head;
        return page;
    }
    // The header's value runs from just after its 12-character name "Set-Cookie: " to the end of
    // that line.
    std::string line = opened.head.substr(at + 12, opened.head.find("\r\n", at) - at - 12);
    // For this server's own requests only, and never for scripts.
    EXPECT_NE(line.find("; HttpOnly"), std::string::npos) << line;
    EXPECT_NE(line.find("; SameSite=Strict"), std::string::npos) << line;
    EXPECT_NE(opened.head.find("\r\nLocation: /"), std::string::npos) << opened.head;
    // Only the name=value part, before the first ';', is sent back in Cookie headers.
    page.cookie = line.substr(0, line.find(';'));
    return page;
}

// Each case lacks or falsifies exactly one thing that the page's own requests carry; each must be
// refused with its own status and reason, and never with the device state.
TEST(FinderServer, RefusesWhatDoesNotComeFromItsOwnPage)
{
    sandbox::Expect([] {
        World world;
        Page page = Start(world);
        const std::string cookie = "Cookie: " + page.cookie + "\r\n";
        const std::string json = "Content-Type: application/json\r\n";
        const std::string origin = "Origin: http://" + page.Host() + "\r\n";
        // One reboot body serves every change case, so any difference in the answer comes from the
        // headers or the path alone.
        const std::string reboot = R"({"mac": "02:20:00:00:00:01", "command": "reboot"})";
        const std::string port = std::to_string(page.port);
        struct Case {
            const char* name;
            std::string request;
            int status;
            std::string says; // a part of the reason
        };
        // 403 is for a missing or false session, Origin or site, and 421 is for a Host that is not
        // the page's own name and port. 415 is for a body not sent as JSON. The last case inserts
        // the token at offset 17, just after "POST /api/command", so it rides on the change's path
        // and gets 400.
        const Case cases[] = {
            {"the page without the token", Get("/", page.Host()), 403, "no session"},
            {"a wrong token", Get("/?token=00" + page.token.substr(2), page.Host()), 403, "wrong token"},
            {"the state without the session", Get("/api/state", page.Host()), 403, "no session"},
            {"a session that is not this run's", Get("/api/state", page.Host(), "Cookie: zeb_session_" + port + "=" +
                                                                                   std::string(32, '0') + "\r\n"),
             403, "no session"},
            {"a rebound name", Get("/api/state", "finder.example.com:" + port, cookie), 421, "answers only to"},
            {"localhost by name", Get("/api/state", "localhost:" + port, cookie), 421, "answers only to"},
            {"another port", Get("/api/state", "127.0.0.1:80", cookie), 421, "answers only to"},
            {"no Host at all", "GET /api/state HTTP/1.0\r\n" + cookie + "\r\n", 421, "without a Host header"},
            {"a change without the session", Post(page, json + origin, reboot), 403, "no session"},
            {"a change without an Origin", Post(page, json + cookie, reboot), 403, "no Origin header"},
            {"a change from another site", Post(page, json + cookie + "Origin: http://finder.example.com\r\n", reboot),
             403, "not from http://finder.example.com"},
            {"a change from another site by fetch metadata",
             Post(page, json + cookie + origin + "Sec-Fetch-Site: cross-site\r\n", reboot), 403, "Sec-Fetch-Site"},
            {"a change as a form", Post(page, "Content-Type: text/plain\r\n" + cookie + origin, reboot), 415,
             "application/json"},
            {"the token on a change", Post(page, json + cookie + origin, reboot).replace(17, 0, "?token=" + page.token),
             400, "exchanged only"},
        };
        for (const Case& c : cases) {
            Reply reply = Send(page.port, c.request);
            EXPECT_EQ(reply.status, c.status) << c.name << "\n" << reply.head;
            EXPECT_NE(reply.body.find(c.says), std::string::npos) << c.name << ": " << reply.body;
            // "devices" is the key of the state at /api/state, so its presence in a refusal would
            // mean the state went out.
            EXPECT_EQ(reply.body.find("devices"), std::string::npos) << c.name << ": the state leaked";
        }

        // What the page itself sends is taken: a restart asks for a second confirmation first.
        Reply asked = Send(page.port, Post(page, json + cookie + origin + "Sec-Fetch-Site: same-origin\r\n", reboot));
        // The page's own request passes every check, yet the reboot is not run: 409 with a
        // "confirm" field asks first.
        EXPECT_EQ(asked.status, 409) << asked.head;
        EXPECT_NE(asked.body.find("\"confirm\""), std::string::npos) << asked.body;
        Reply state = Send(page.port, Get("/api/state", page.Host(), cookie));
        EXPECT_EQ(state.status, 200) << state.head;
        // The state carries a Content-Security-Policy that starts with default-src 'none'; with no
        // devices in the sandbox, its list is empty.
        EXPECT_NE(state.head.find("Content-Security-Policy: default-src 'none'"), std::string::npos) << state.head;
        EXPECT_NE(state.body.find("\"devices\":[]"), std::string::npos) << state.body;
    });
}

TEST(FinderServer, AnswersOnLoopbackOnly)
{
    sandbox::Expect([] {
        World world;
        Page page = Start(world);
        // The sandbox's address on the devices' bridge is this computer's too.
        int error = 0;
        // The server must not listen on the bridge address at all, so the connection is refused
        // there while loopback still serves the page's script.
        auto fd = Connect("10.77.0.1", page.port, error);
        EXPECT_EQ(error, ECONNREFUSED);
        EXPECT_EQ(Send(page.port, Get("/finder.js", page.Host())).status, 200);
    });
}

// Each bad body gets exactly one JSON object holding the command line's words, with 400 for a
// malformed command and 422 for an address that parses but is refused.
TEST(FinderServer, BadCommandsAreRefusedInTheCommandLinesWords)
{
    sandbox::Expect([] {
        World world;
        Page page = Start(world);
        const std::string headers = page.ChangeHeaders();
        struct Case {
            std::string body;
            int status;
            std::string text;
        };
        // A non-string address is read as empty, which is why that case's text has two spaces
        // before the parenthesis.
        const Case cases[] = {
            {"not json", 400, "a command is a JSON object"},
            {"[1, 2]", 400, "a command is a JSON object"},
            {R"({"mac": "02:20:00:00:00", "command": "reboot"})", 400,
             "not a MAC address: 02:20:00:00:00 (write it as 02:00:00:00:00:01)"},
            {R"({"mac": "02:20:00:00:00:01", "command": "format"})", 400, "unknown command: format"},
            {R"({"mac": "02:20:00:00:00:01", "command": "mode", "image": "other"})", 400,
             "mode takes MAC and normal or recovery"},
            {R"({"mac": "02:20:00:00:00:01", "command": "set-static", "address": "10.77.0.9"})", 422,
             "not an address with a prefix: 10.77.0.9 (write it as 192.168.1.10/24)"},
            {R"({"mac": "02:20:00:00:00:01", "command": "set-static", "address": "10.77.0.9/16", "gateway": "10.78.0.1"})",
             422, "refusing 10.77.0.9/16 gateway 10.78.0.1: the gateway is outside the subnet"},
            {R"({"mac": "02:20:00:00:00:01", "command": "set-static", "address": 7})", 422,
             "not an address with a prefix:  (write it as 192.168.1.10/24)"},
            {R"({"board": "", "command": "reboot"})", 400, "name the board by its path"},
            {R"({"board": "1-1", "command": "set-dhcp"})", 400, "usb set-dhcp takes INTERFACE"},
            {R"({"board": "1-1", "command": "mode", "image": "normal"})", 400,
             "over USB a board can only be switched to its recovery image; switch it back with 'zeb-config mode MAC "
             "normal' on its network"},
            {R"({"board": "1-1", "command": "set-static", "interface": "eth0", "address": "10.77.0.255/24"})", 422,
             "refusing 10.77.0.255/24: the address is the subnet's network or broadcast address"},
        };
        for (const Case& c : cases) {
            Reply reply = Send(page.port, Post(page, headers, c.body));
            EXPECT_EQ(reply.status, c.status) << c.body << "\n" << reply.head;
            // The whole body is compared with dump() of the expected object, so any extra field or
            // other wording fails.
            EXPECT_EQ(reply.body, nlohmann::json({{"text", c.text}}).dump()) << c.body;
        }
        // More than a command can be is not read.
        Reply large = Send(page.port, Post(page, headers, std::string(64 * 1024, ' ')));
        // A body of 65536 spaces must get 413 rather than be read as a command.
        EXPECT_EQ(large.status, 413) << large.head;
        // Bytes that are no HTTP at all leave it serving.
        Send(page.port, std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11) + std::string(3000, '\xff'), false);
        // The bytes above are sent without waiting for an answer; this request then proves the
        // server still serves the session.
        EXPECT_EQ(Send(page.port, Get("/api/state", page.Host(), "Cookie: " + page.cookie + "\r\n")).status, 200);
    });
}

// The command line's own refusals, before any page is served.
TEST(FinderServer, BadUseAndATakenPortEndItAtOnce)
{
    sandbox::Expect([] {
        World world;
        world.StartPage(); // holds 127.0.0.1:18000
        struct Case {
            const char* arguments;
            const char* said;
        };
        // Each case merges stderr into the output and echoes the exit code: 2 for bad arguments,
        // and 1 for the port held by the page started above.
        const Case cases[] = {
            {"ui --port 0", "zeb-config: --port takes a number from 1 to 65535 (see 'zeb-config --help')\n2\n"},
            {"ui --port 65536", "zeb-config: --port takes a number from 1 to 65535 (see 'zeb-config --help')\n2\n"},
            {"ui now", "zeb-config: ui takes no arguments (see 'zeb-config --help')\n2\n"},
            {"ui --port 18000", "zeb-config: cannot listen on 127.0.0.1:18000: Address already in use\n1\n"},
        };
        // Within seconds: one that serves instead ends by timeout's signal.
        for (const Case& c : cases)
            EXPECT_EQ(sandbox::Output("timeout 5 " + std::string(ZEB_CONFIG_COMMAND) + " " + c.arguments +
                                      " 2>&1; echo $?"),
                      c.said)
                << c.arguments;
    });
}

// A command the page gives ends in the line the command line prints for it.
TEST(FinderServer, ACommandEndsInTheCommandLinesWords)
{
    // Each command is accepted with 202 and a job id; /api/state is then polled for up to 10 s
    // until that job leaves running, and its end must match what zeb-config prints for the same
    // command.
    sandbox::Expect([] {
        World world;
        Page page = Start(world);
        const std::string headers = page.ChangeHeaders();
        struct Case {
            std::string body;
            std::string command_line; // the same command given to zeb-config
        };
        const Case cases[] = {
            {R"({"mac": "02:20:00:00:00:09", "command": "set-dhcp"})", "-i br0 set-dhcp 02:20:00:00:00:09"},
            {R"({"board": "9-9", "command": "set-dhcp", "interface": "eth0"})",
             "usb set-dhcp --device 9-9 eth0"},
        };
        for (const Case& c : cases) {
            Reply started = Send(page.port, Post(page, headers, c.body));
            ASSERT_EQ(started.status, 202) << started.head << started.body;
            // The job id from the 202 body is matched against the ids in the state's jobs list.
            const int job = nlohmann::json::parse(started.body).value("job", 0);
            nlohmann::json ended;
            sandbox::WaitFor(
                [&] {
                    auto state = nlohmann::json::parse(
                        Send(page.port, Get("/api/state", page.Host(), "Cookie: " + page.cookie + "\r\n")).body,
                        nullptr, false);
                    for (const auto& j : state.value("jobs", nlohmann::json::array()))
                        if (j.value("id", 0) == job && j.value("state", "") != "running")
                            ended = j;
                    return !ended.is_null();
                },
                std::chrono::seconds(10));
            ASSERT_FALSE(ended.is_null()) << c.body;
            std::string said = sandbox::Output(std::string(ZEB_CONFIG_COMMAND) + " " + c.command_line + " 2>&1; echo $?");
            // Both commands are expected to fail, and the job's text with the "zeb-config: "
            // prefix and exit code 1 must equal the command line's output exactly.
            EXPECT_EQ(ended.value("state", ""), "failed") << c.body;
            EXPECT_EQ("zeb-config: " + ended.value("text", "") + "\n1\n", said) << c.body;
        }
        // Stopped while a command still runs, it waits for the command and ends
        // cleanly (a sanitizer's leak check included).
        ASSERT_EQ(Send(page.port, Post(page, headers, cases[0].body)).status, 202);
        // The page is stopped while the first case's command still runs; the server process must
        // still exit normally with 0.
        auto stopped = world.StopPage();
        ASSERT_TRUE(stopped.has_value());
        EXPECT_TRUE(WIFEXITED(*stopped) && WEXITSTATUS(*stopped) == 0) << sandbox::DescribeStatus(*stopped);
    });
}

} // namespace
} // namespace finder_test
