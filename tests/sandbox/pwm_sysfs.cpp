/*
 * Serves a PWM chip through a FuseDevice mounted at /sys/class/pwm on the sandbox's private
 * /sys/class. Impl registers pwmchip0's export, unexport and npwm files, and a folder per channel
 * holding period, duty_cycle, enable and polarity that stays hidden until the channel is exported.
 * Every write goes through Attribute, which applies a failure set by FailWrites or else the file's
 * store function, and records the outcome in the history. Text is parsed the way the kernel's
 * sysfs files parse it. Public methods take the device lock, which the file callbacks also run
 * under.
 */
#include "pwm_sysfs.h"

#include "fuse_device.h"
#include "namespaces.h"
#include "private_sys_class.h"

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <map>
#include <optional>

namespace sandbox {

namespace {

constexpr const char* kClassFolder = "/sys/class/pwm";

// Parsed as the kernel's kstrto*(text, 0, ...) parse: C syntax (0x hex, a
// leading 0 octal), '+' allowed, one line end at the end allowed.
std::optional<uint64_t> ParseUnsigned(std::string_view text)
{
    // One trailing line end is dropped first, so "12\n" parses as 12.
    if (!text.empty() && text.back() == '\n')
        text.remove_suffix(1);
    if (!text.empty() && text.front() == '+')
        text.remove_prefix(1);
    int base = 10;
    // "0x1F" is hex and gives 31; "017" is octal and gives 15; "0" alone stays decimal. "0x" with
    // no digits is read as octal "x" and refused.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    } else if (text.size() > 1 && text[0] == '0') {
        base = 8;
        text.remove_prefix(1);
    }
    uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    // Empty text is refused, so "", "\n" and "+" all fail. from_chars also refuses a minus sign,
    // trailing text and values beyond 64 bits.
    if (text.empty() || error != std::errc{} || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

// Strips one leading '-' and parses the rest as unsigned: "-1\n" gives -1. A magnitude above
// INT64_MAX is refused, so INT64_MIN itself is not accepted.
std::optional<int64_t> ParseSigned(std::string_view text)
{
    bool negative = !text.empty() && text.front() == '-';
    if (negative)
        text.remove_prefix(1);
    std::optional<uint64_t> magnitude = ParseUnsigned(text);
    if (!magnitude || *magnitude > uint64_t{INT64_MAX})
        return std::nullopt;
    return negative ? -static_cast<int64_t>(*magnitude) : static_cast<int64_t>(*magnitude);
}

// sysfs_streq(): equal but for one line end at the end of either.
bool SameWord(std::string_view text, std::string_view word)
{
    // Only the line end of `text` is stripped: "inversed\n" matches "inversed".
    if (!text.empty() && text.back() == '\n')
        text.remove_suffix(1);
    return text == word;
}

// Paths relative to the mount point: channel 2 gives "pwmchip0/pwm2".
std::string ChannelFolder(size_t channel) { return "pwmchip0/pwm" + std::to_string(channel); }

} // namespace

struct PwmSysfs::Impl {
    // Everything below is guarded by the device's lock, under which every
    // file callback runs.
    History history;
    // std::less<> lets find take a std::string_view key without building a string.
    std::map<std::string, int, std::less<>> failing; // file to errno
    FuseDevice device; // last: it stops serving before the state above goes

    // Mountpoint() runs before the device is built, so the mount folder exists on the private
    // /sys/class by then.
    explicit Impl(unsigned channels) : device(Mountpoint())
    {
        // One default Channel per channel; the vector is not resized later.
        history.channels.resize(channels);
        device.Add("pwmchip0/export", Attribute("pwmchip0/export", 0200, nullptr,
                                                [this](std::string_view text) { return Export(text, true); }));
        device.Add("pwmchip0/unexport", Attribute("pwmchip0/unexport", 0200, nullptr,
                                                  [this](std::string_view text) { return Export(text, false); }));
        // npwm is read-only and has no store, so a write to it fails with EACCES.
        device.Add("pwmchip0/npwm",
                   Attribute("pwmchip0/npwm", 0444, [this] { return std::to_string(history.channels.size()); },
                             nullptr));
        for (size_t channel = 0; channel < channels; ++channel)
            AddChannel(channel);
    }

    static std::string Mountpoint()
    {
        RequireSandbox("stand in for the PWM class");
        PrivateSysClass();
        // The private /sys/class starts with only `net`, so the pwm folder must be created to
        // mount on.
        std::filesystem::create_directories(kClassFolder);
        return kClassFolder;
    }

    // A file that shows `show()` and a line end, and passes what is written
    // to `store` (0 or -errno); either may be missing.
    FuseFile Attribute(std::string path, mode_t mode, std::function<std::string()> show,
                       std::function<int(std::string_view)> store)
    {
        // Seekable, so reads at an offset return the rest of the text.
        FuseFile file{.mode = mode, .seekable = true};
        if (show)
            file.read = [show](const FuseOpen&, size_t size, int64_t offset) -> std::optional<FuseAnswer> {
                // Built anew on each read, so a read shows the value current at that moment. For
                // "1000\n", offset 3 and size 10 return "0\n"; an offset past the end returns
                // nothing, and a negative one counts as 0.
                std::string text = show() + "\n";
                size_t from = std::min(text.size(), static_cast<size_t>(std::max<int64_t>(offset, 0)));
                size_t length = std::min(size, text.size() - from);
                return FuseAnswer{.data = std::vector<uint8_t>(text.begin() + static_cast<long>(from),
                                                               text.begin() + static_cast<long>(from + length))};
            };
        file.write = [this, path, store](const FuseOpen&, std::span<const uint8_t> bytes, int64_t) -> ssize_t {
            std::string text(bytes.begin(), bytes.end());
            // With no store function and no injected failure a write fails with EACCES.
            int error = EACCES;
            // An injected failure wins, and then the store is not called, so the value stays
            // unchanged.
            if (auto failure = failing.find(path); failure != failing.end())
                error = failure->second;
            else if (store)
                error = -store(text);
            // Every write is recorded, failed ones too, with the errno the writer got or 0.
            history.writes.push_back({path, text, error, std::chrono::steady_clock::now()});
            // Success reports the whole buffer written.
            return error != 0 ? -error : static_cast<ssize_t>(bytes.size());
        };
        return file;
    }

    int Export(std::string_view text, bool exporting)
    {
        std::optional<uint64_t> number = ParseUnsigned(text);
        if (!number)
            return -EINVAL;
        // With 4 channels "4" gets ENODEV; text that does not parse already got EINVAL.
        if (*number >= history.channels.size())
            return -ENODEV;
        Channel& channel = history.channels[*number];
        // Exporting twice gets EBUSY; unexporting a channel not exported gets ENODEV.
        if (channel.exported == exporting)
            return exporting ? -EBUSY : -ENODEV;
        // Both export and unexport reset period, duty cycle, enable and polarity to their
        // defaults.
        channel = Channel{.exported = exporting};
        device.SetVisible(ChannelFolder(*number), exporting);
        return 0;
    }

    void AddChannel(size_t number)
    {
        std::string folder = ChannelFolder(number);
        // Looks the channel up afresh on each call instead of holding a reference into the vector.
        auto channel = [this, number]() -> Channel& { return history.channels[number]; };
        auto add = [&](const char* name, std::function<std::string()> show, std::function<int(std::string_view)> store) {
            std::string path = folder + "/" + name;
            device.Add(path, Attribute(path, 0644, std::move(show), std::move(store)));
        };
        add("period", [channel] { return std::to_string(channel().period); },
            [channel](std::string_view text) {
                std::optional<uint64_t> period = ParseUnsigned(text);
                // The period may not drop below the duty cycle, and 0 is refused while the channel
                // is on: with duty 500, writing 400 gets EINVAL.
                if (!period || *period < channel().duty_cycle || (*period == 0 && channel().enabled))
                    return -EINVAL;
                channel().period = *period;
                return 0;
            });
        add("duty_cycle", [channel] { return std::to_string(channel().duty_cycle); },
            [channel](std::string_view text) {
                std::optional<uint64_t> duty = ParseUnsigned(text);
                // The duty cycle may not exceed the period: with period 0 only 0 is accepted.
                if (!duty || *duty > channel().period)
                    return -EINVAL;
                channel().duty_cycle = *duty;
                return 0;
            });
        add("enable", [channel] { return std::string(channel().enabled ? "1" : "0"); },
            [channel](std::string_view text) {
                std::optional<int64_t> enable = ParseSigned(text);
                // Only 0 and 1 are accepted, in any form the parser takes ("01" or "+1" as well),
                // and 1 needs a non-zero period.
                if (!enable || (*enable != 0 && *enable != 1) || (*enable == 1 && channel().period == 0))
                    return -EINVAL;
                channel().enabled = *enable == 1;
                return 0;
            });
        add("polarity", [channel] { return std::string(channel().inversed ? "inversed" : "normal"); },
            [channel](std::string_view text) {
                // Only "normal" or "inversed", with an optional line end; any other word gets
                // EINVAL.
                if (!SameWord(text, "normal") && !SameWord(text, "inversed"))
                    return -EINVAL;
                channel().inversed = SameWord(text, "inversed");
                return 0;
            });
        // Channel folders start hidden; Export shows and hides them.
        device.SetVisible(folder, false);
    }
};

PwmSysfs::PwmSysfs(unsigned channels) : impl_(std::make_unique<Impl>(channels)) {}

PwmSysfs::~PwmSysfs() = default;

bool PwmSysfs::Mounted() const { return impl_->device.Mounted(); }

// `file` is relative to the class folder: "pwmchip0/export" gives
// "/sys/class/pwm/pwmchip0/export".
std::string PwmSysfs::PathOf(std::string_view file) { return std::string(kClassFolder) + "/" + std::string(file); }

// `file` must match the attribute path exactly as registered, such as "pwmchip0/pwm0/period"; 0
// removes the injected failure.
void PwmSysfs::FailWrites(std::string_view file, int error)
{
    auto lock = impl_->device.Hold();
    if (error != 0)
        impl_->failing[std::string(file)] = error;
    else
        impl_->failing.erase(std::string(file));
}

PwmSysfs::History PwmSysfs::Snapshot() const
{
    auto lock = impl_->device.Hold();
    // Returns a copy taken under the lock, so the caller may read it while the device keeps
    // serving.
    return impl_->history;
}

bool PwmSysfs::WaitUntil(const std::function<bool(const History&)>& ready, std::chrono::milliseconds timeout) const
{
    auto lock = impl_->device.Hold();
    // `ready` sees the live history under the lock each time the wait checks it.
    return impl_->device.Wait(lock, timeout, [&] { return ready(impl_->history); });
}

} // namespace sandbox
