// What the finder page shows and does, apart from HTTP: the devices on the
// wire as the watch sees them, and the commands given from the page, each
// run on a thread of its own with the command line's own code and words.
#pragma once

#include "device_watch.h"
#include "network_commands.h"
#include "usb_boards.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <list>
#include <mutex>
#include <string>
#include <thread>

namespace finder {

class Finder {
public:
    // Looks on `interface`, or on every usable one when it is "".
    Finder(std::string interface, zebclient::Options options);
    ~Finder(); // stops the looking and every command, and waits for them
    Finder(const Finder&) = delete;
    Finder& operator=(const Finder&) = delete;

    // {"where", "error", "devices": [as discover --json], "usb": {"error",
    // "problems", "boards": [as usb show --json]}, "jobs": [...]}
    nlohmann::json State() const;

    // A command from the page for a device on the network ("mac") or a board
    // attached by USB ("board", its path, and "interface" for the settings):
    // {"command": "set-static" | "set-dhcp" | "mode" | "reboot", "address",
    // "gateway", "image", "confirmed"}. 202 {"job"} when it runs; 409
    // {"confirm"} when it needs a second confirmation; else a refusal
    // {"text"}, in the command line's words.
    std::pair<int, nlohmann::json> Command(const nlohmann::json& request);

private:
    struct Job {
        int id = 0;
        std::string who; // a MAC address, or a USB board's path
        bool usb = false;
        std::string command;
        std::string state = "running"; // "done", "failed"
        std::string text;              // the outcome, or how far it has come
        std::chrono::steady_clock::time_point start;
        std::jthread thread;
    };

    void Look(std::stop_token stop);
    std::pair<int, nlohmann::json> Check(const nlohmann::json& request, const std::string& command);
    std::pair<int, nlohmann::json> CheckUsb(const nlohmann::json& request, const std::string& command);
    void Run(Job& job, zebclient::Mac mac, nlohmann::json request, std::stop_token stop);
    void RunUsb(Job& job, nlohmann::json request, std::stop_token stop);
    // A restart's looks, told as progress: "WHO: gone; waiting ...".
    std::function<void(bool)> Progress(Job& job);
    bool UsbBusy() const;
    void Update(Job& job, const std::string& state, const std::string& text);
    std::optional<zebclient::Device> Present(const zebclient::Mac& mac) const;

    const std::string interface_;
    const zebclient::Options options_;

    mutable std::mutex mutex_;
    std::string where_;
    std::string error_;
    std::vector<zebclient::Device> devices_;
    nlohmann::json usb_ = nlohmann::json::object();
    std::list<Job> jobs_;
    int next_job_ = 1;

    std::jthread looking_; // last: it starts once everything above is there
};

} // namespace finder
