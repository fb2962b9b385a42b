// usb-bench [-n ROUNDS] HEX...: the round trip of a request through the
// kernel's USB stack, kelusb against a bare function. The only attached
// board must have kelusb's function as interface 0 and usb-echo's as
// interface 1. Each request (HEX, as usb-probe takes it) goes to each in
// turn, ROUNDS times (500), so that both see the same machine at the same
// moments; prints a line per request: each one's median and 90th percentile
// in microseconds, and the ratio of the medians.
#include "usb_tool.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Function {
    const char* name;
    std::unique_ptr<kelusb::UsbTransport> transport;
    std::vector<double> micros;

    double Percentile(double p)
    {
        std::sort(micros.begin(), micros.end());
        return micros[static_cast<size_t>(p * static_cast<double>(micros.size() - 1))];
    }
};

// One request, its answer waited for; false with the reason printed.
bool RoundTrip(Function& function, const std::vector<uint8_t>& request)
{
    auto start = Clock::now();
    if (!function.transport->Send(request) || !function.transport->Receive(std::chrono::milliseconds(2000))) {
        std::fprintf(stderr, "usb-bench: %s: %s\n", function.name, function.transport->error().c_str());
        return false;
    }
    function.micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    long rounds = 500;
    int first = 1;
    if (argc > 2 && std::strcmp(argv[1], "-n") == 0) {
        rounds = std::atol(argv[2]);
        first = 3;
    }
    if (argc <= first || rounds < 1) {
        std::fprintf(stderr, "usage: usb-bench [-n ROUNDS] HEX...\n");
        return 2;
    }

    std::string error;
    auto usb = kelusb::Usb::Open(error);
    if (!usb) {
        std::fprintf(stderr, "usb-bench: %s\n", error.c_str());
        return 1;
    }
    Function functions[2] = {{"kelusb", nullptr, {}}, {"bare function", nullptr, {}}};
    for (int i = 0; i < 2; ++i) {
        functions[i].transport = usb_tool::OpenOnlyBoard(*usb, error, i);
        if (!functions[i].transport) {
            std::fprintf(stderr, "usb-bench: interface %d: %s\n", i, error.c_str());
            return 1;
        }
    }
    for (int r = first; r < argc; ++r) {
        std::vector<uint8_t> request = usb_tool::ParseHex(argv[r]);
        // A few unmeasured round trips first: the first transfers of a
        // configuration pay for setting it up.
        for (int i = 0; i < 10; ++i)
            for (auto& function : functions)
                if (!RoundTrip(function, request))
                    return 1;
        for (auto& function : functions)
            function.micros.clear();
        // Whose turn comes first alternates too.
        for (long i = 0; i < rounds; ++i) {
            Function& a = functions[i % 2];
            Function& b = functions[1 - i % 2];
            if (!RoundTrip(a, request) || !RoundTrip(b, request))
                return 1;
        }
        double kelusb = functions[0].Percentile(0.5);
        double bare = functions[1].Percentile(0.5);
        std::printf("%s: kelusb %.0f us (90%%: %.0f us), bare function %.0f us (90%%: %.0f us), ratio %.2f, "
                    "%ld rounds\n",
                    argv[r], kelusb, functions[0].Percentile(0.9), bare, functions[1].Percentile(0.9), kelusb / bare,
                    rounds);
    }
    return 0;
}
