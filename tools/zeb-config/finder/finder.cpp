/*
 * Lets a web page find devices: a background thread (Look) discovers devices on the network, scans
 * the USB boards, and publishes a snapshot under mutex_. State turns the snapshot and the job list
 * into JSON. Command checks a request, allows at most one running job per device or board, and
 * starts a thread that runs the command and reports progress through Update. Jobs live in a
 * std::list, so the Job& that each thread holds stays valid while other jobs are added or removed.
 */
#include "finder.h"

#include "text.h"

#include "kel/ipv4.h"

#include <algorithm>

namespace finder {

namespace {

using nlohmann::json;
using zebclient::Outcome;

// Finished commands the page still shows.
constexpr size_t kKeptJobs = 50;

// A missing key or a value that is not a string gives "".
std::string Text(const json& request, const char* key)
{
    auto it = request.find(key);
    return it != request.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::pair<int, json> Refusal(int http_status, const std::string& text) { return {http_status, {{"text", text}}}; }

// The boards as usb show --json describes each: the same code writes them.
json UsbJson(const zebclient::UsbScan& scan)
{
    // Each board goes through the command line's JSON text and is parsed back, so the page sees
    // exactly what usb show --json prints.
    json boards = json::array();
    for (const zebclient::UsbBoard& board : scan.boards)
        boards.push_back(json::parse(zebclient::FormatBoardJson(board)));
    return {{"error", scan.error}, {"problems", scan.problems}, {"boards", std::move(boards)}};
}

} // namespace

// The thread runs Look at once, so every member Look uses must be declared, and so initialized,
// before looking_.
Finder::Finder(std::string interface, zebclient::Options options)
    : interface_(std::move(interface)), options_(options), looking_([this](std::stop_token stop) { Look(stop); })
{
}

Finder::~Finder()
{
    // No command comes any more (the server has stopped): every running one
    // hears the stop and is joined, outside the lock that its thread takes.
    looking_.request_stop();
    // Jobs are moved out under the lock and destroyed outside it. Destroying a jthread joins it,
    // and a job thread that calls Update would wait for mutex_ forever if the lock were still
    // held. splice moves the list nodes, so each thread's Job& still points to its job.
    std::list<Job> jobs;
    {
        std::lock_guard lock(mutex_);
        for (Job& job : jobs_)
            job.thread.request_stop();
        jobs.splice(jobs.end(), jobs_);
    }
    jobs.clear();
    // Look also takes mutex_, so it too is joined with the lock released.
    looking_.join();
}

void Finder::Look(std::stop_token stop)
{
    zebclient::DeviceWatch watch;
    while (!stop.stop_requested()) {
        // Afresh each round: without -i, interfaces that came up since count too.
        zebclient::Asking asking{.options = options_};
        std::string error = zebclient::OpenChannels(interface_, asking);
        std::vector<zebclient::Device> answered;
        if (error.empty())
            answered = zebclient::Discover(asking.channels, options_, error);
        else
            std::this_thread::sleep_for(options_.timeout);
        watch.Update(answered);
        // A board busy with a command would refuse the look (its function
        // is claimed): it keeps what was last read of it meanwhile.
        std::optional<json> usb;
        // Any running USB job skips the whole scan, for the idle boards too.
        if (!UsbBusy())
            usb = UsbJson(zebclient::ScanUsbBoards(options_.timeout));
        // Only this publishing step holds the lock; discovery and the USB scan run without it.
        std::lock_guard lock(mutex_);
        where_ = asking.where;
        error_ = error;
        devices_ = watch.Present();
        if (usb)
            usb_ = std::move(*usb);
    }
}

bool Finder::UsbBusy() const
{
    std::lock_guard lock(mutex_);
    return std::any_of(jobs_.begin(), jobs_.end(), [](const Job& job) { return job.usb && job.state == "running"; });
}

std::optional<zebclient::Device> Finder::Present(const zebclient::Mac& mac) const
{
    std::lock_guard lock(mutex_);
    for (const auto& device : devices_)
        if (device.mac == mac)
            return device;
    return std::nullopt;
}

// The seconds count from start, so a finished job's value keeps growing.
json Finder::State() const
{
    std::lock_guard lock(mutex_);
    json jobs = json::array();
    const auto now = std::chrono::steady_clock::now();
    for (const Job& job : jobs_)
        jobs.push_back({{"id", job.id},
                        {"who", job.who},
                        {"usb", job.usb},
                        {"command", job.command},
                        {"state", job.state},
                        {"text", job.text},
                        {"seconds", std::chrono::duration<double>(now - job.start).count()}});
    // The objects of discover --json, so that both ways in say the same.
    return {{"where", where_},
            {"error", error_},
            {"devices", json::parse(zebclient::FormatJson(devices_))},
            {"usb", usb_},
            {"jobs", std::move(jobs)}};
}

std::pair<int, json> Finder::Command(const json& request)
{
    if (!request.is_object())
        return Refusal(400, "a command is a JSON object");
    const std::string command = Text(request, "command");
    const bool usb = request.contains("board");
    // Whether "board" is present picks the USB checks; otherwise the request is a network command
    // addressed by MAC.
    if (auto refused = usb ? CheckUsb(request, command) : Check(request, command); refused.first != 0)
        return refused;
    // Check has already refused any MAC text that ParseMac rejects. FormatMac normalizes it, so
    // two spellings of one MAC count as the same device below.
    const std::string who = usb ? Text(request, "board") : zebclient::FormatMac(*zebclient::ParseMac(Text(request, "mac")));

    std::lock_guard lock(mutex_);
    for (const Job& job : jobs_)
        if (job.who == who && job.state == "running")
            return Refusal(409, who + ": a command for this device is still running");
    // Only finished jobs at the front are dropped. A running job there stops the trimming, so the
    // list can grow past kKeptJobs.
    while (jobs_.size() >= kKeptJobs && jobs_.front().state != "running")
        jobs_.pop_front();
    Job& job = jobs_.emplace_back();
    job.id = next_job_++;
    job.who = who;
    job.usb = usb;
    job.command = command;
    job.start = std::chrono::steady_clock::now();
    // The thread may start before Command returns, but its first Update waits for mutex_, which is
    // held until then. The request is copied into the thread.
    if (usb)
        job.thread = std::jthread([this, &job, request](std::stop_token stop) { RunUsb(job, request, stop); });
    else
        job.thread = std::jthread([this, &job, request](std::stop_token stop) {
            Run(job, *zebclient::ParseMac(Text(request, "mac")), request, stop);
        });
    return {202, {{"job", job.id}}};
}

// A network command's refusal, or {0} when it may run.
std::pair<int, json> Finder::Check(const json& request, const std::string& command)
{
    // A 409 with a "confirm" text asks the page to send the request again with "confirmed": true.
    const std::string mac_text = Text(request, "mac");
    auto mac = zebclient::ParseMac(mac_text);
    if (!mac)
        return Refusal(400, "not a MAC address: " + mac_text + " (write it as 02:00:00:00:00:01)");
    const std::string who = zebclient::FormatMac(*mac);
    const bool confirmed = request.value("confirmed", false) == true;
    auto device = Present(*mac);

    // The settings are fully checked here, so Run can read them again without checking the result.
    if (command == "set-static") {
        zebclient::StaticSettings settings;
        if (auto refused = zebclient::ReadStaticSettings(Text(request, "address"), Text(request, "gateway"), settings);
            refused.status != 0)
            return Refusal(422, refused.text);
        // The page found the device at its address: after this it may not.
        if (device && device->address != settings.address && !confirmed)
            return {409, {{"confirm", who + " answers at " + kel::DottedQuad(device->address) +
                                          " now. After this change it has " +
                                          zebclient::AddressWithPrefix(settings.address, settings.netmask) +
                                          ", and this computer may no longer reach it there."}}};
    } else if (command == "set-dhcp") {
        // The page asks only when a present device is not on DHCP yet.
        if (device && !device->dhcp && !confirmed)
            return {409, {{"confirm", who + " answers at " + kel::DottedQuad(device->address) +
                                          " now. With DHCP it may take another address when systemd-networkd next "
                                          "reads its configuration."}}};
    } else if (command == "mode") {
        const std::string image = Text(request, "image");
        if (image != "normal" && image != "recovery")
            return Refusal(400, "mode takes MAC and normal or recovery");
    } else if (command == "reboot") {
        if (!confirmed)
            return {409, {{"confirm", "Restart " + who + "? It answers nothing until it has started again."}}};
    } else {
        return Refusal(400, "unknown command: " + command);
    }
    return {0, nullptr};
}

// A USB command's refusal, or {0} when it may run.
std::pair<int, json> Finder::CheckUsb(const json& request, const std::string& command)
{
    const std::string board = Text(request, "board"), interface = Text(request, "interface");
    if (board.empty())
        return Refusal(400, "name the board by its path");
    if (command == "set-static") {
        if (interface.empty())
            return Refusal(400, "usb set-static takes INTERFACE ADDRESS/PREFIX [GATEWAY]");
        zebclient::StaticSettings settings;
        if (auto refused = zebclient::ReadStaticSettings(Text(request, "address"), Text(request, "gateway"), settings);
            refused.status != 0)
            return Refusal(422, refused.text);
    } else if (command == "set-dhcp") {
        if (interface.empty())
            return Refusal(400, "usb set-dhcp takes INTERFACE");
    } else if (command == "mode") {
        const std::string image = Text(request, "image");
        // Refused with its own explanation, before the generic refusal below.
        if (image == "normal")
            return Refusal(400, "over USB a board can only be switched to its recovery image; switch it back with "
                                "'zeb-config mode MAC normal' on its network");
        if (image != "recovery")
            return Refusal(400, "usb mode takes recovery");
    } else if (command == "reboot") {
        if (request.value("confirmed", false) != true)
            return {409, {{"confirm", "Restart the board at " + board + "? It leaves the bus until it has started again."}}};
    } else {
        return Refusal(400, "unknown usb command: " + command);
    }
    return {0, nullptr};
}

void Finder::Update(Job& job, const std::string& state, const std::string& text)
{
    std::lock_guard lock(mutex_);
    job.state = state;
    job.text = text;
}

// Each job opens its own channels. Check has let through only these four commands, so anything
// that reaches the end is reboot.
void Finder::Run(Job& job, zebclient::Mac mac, json request, std::stop_token stop)
{
    const std::string command = Text(request, "command");
    auto finish = [&](const Outcome& outcome) { Update(job, outcome.status == 0 ? "done" : "failed", outcome.text); };
    zebclient::Asking asking{.options = options_};
    if (std::string error = zebclient::OpenChannels(interface_, asking); !error.empty())
        return finish(zebclient::Failure(error));
    if (command == "set-static") {
        zebclient::StaticSettings settings;
        zebclient::ReadStaticSettings(Text(request, "address"), Text(request, "gateway"), settings);
        return finish(zebclient::SetStatic(asking, mac, settings));
    }
    if (command == "set-dhcp")
        return finish(zebclient::SetDhcp(asking, mac));
    if (command == "mode")
        return finish(zebclient::SelectImage(asking, mac, Text(request, "image") == "normal"));
    Outcome asked = zebclient::Reboot(asking, mac);
    if (asked.status != 0)
        return finish(asked);
    Update(job, "running", asked.text + "; waiting until it has gone");
    // The jthread's stop token reaches WaitForReturn, so ~Finder can end a wait that would
    // otherwise last as long as the board is gone.
    finish(zebclient::WaitForReturn(asking, mac, stop, Progress(job)));
}

// gone lives in the closure and is mutable, so the text changes only at the first round without an
// answer. A later answer changes nothing here; WaitForReturn's outcome gives the final text.
std::function<void(bool)> Finder::Progress(Job& job)
{
    return [this, &job, gone = false](bool answered) mutable {
        if (!answered && !gone) {
            gone = true;
            Update(job, "running", job.who + ": gone; waiting until it answers again");
        }
    };
}

// Like Run, but over USB; mode here is always recovery, because CheckUsb refuses normal.
void Finder::RunUsb(Job& job, json request, std::stop_token stop)
{
    const std::string command = Text(request, "command"), board = Text(request, "board");
    const std::string interface = Text(request, "interface");
    const auto timeout = options_.timeout;
    auto finish = [&](const Outcome& outcome) { Update(job, outcome.status == 0 ? "done" : "failed", outcome.text); };
    if (command == "set-static") {
        zebclient::StaticSettings settings;
        zebclient::ReadStaticSettings(Text(request, "address"), Text(request, "gateway"), settings);
        return finish(zebclient::UsbSetStatic(board, interface, settings, timeout));
    }
    if (command == "set-dhcp")
        return finish(zebclient::UsbSetDhcp(board, interface, timeout));
    if (command == "mode")
        return finish(zebclient::UsbRecovery(board, timeout));
    zebclient::UsbRestart restart;
    // UsbReboot fills restart with what UsbWaitForReturn needs to follow the board while it
    // restarts.
    Outcome asked = zebclient::UsbReboot(board, timeout, restart);
    if (asked.status != 0)
        return finish(asked);
    Update(job, "running", asked.text + "; waiting until it has gone");
    finish(zebclient::UsbWaitForReturn(restart, timeout, stop, Progress(job)));
}

} // namespace finder
