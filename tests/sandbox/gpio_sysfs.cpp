/*
 * Serves a GPIO sysfs tree through a FUSE device: "export" and "unexport" control files, plus
 * "direction", "edge" and "value" files for each exported pin, whose reads, writes and polls
 * follow the kernel's rules. Impl keeps a record per pin and a record per open file handle, and
 * appends every call to an access log. Writes pass through Word and Number into Store. Drive
 * raises a pin's value-file event count when the pin's edge selects the change, and Poll compares
 * that count with the count each open handle saw at its last read. Each public method takes the
 * device lock through Hold() before touching Impl.
 */
#include "gpio_sysfs.h"

#include "failure.h"
#include "fuse_device.h"
#include "namespaces.h"
#include "private_sys_class.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <poll.h>

namespace sandbox {

namespace {

// kAttributes doubles as the count of attribute kinds and sizes the arrays below. The enum order
// must match kAttributeNames, because PinFile and FailReads index one by the other.
enum Attribute { kDirection, kEdge, kValue, kAttributes };
constexpr std::array<std::string_view, kAttributes> kAttributeNames{"direction", "edge", "value"};

// What the kernel's poll reports for every sysfs file (DEFAULT_POLLMASK).
constexpr unsigned kAlwaysReady = POLLIN | POLLOUT | POLLRDNORM | POLLWRNORM;
// Store refuses any other word written to "edge" with EINVAL.
constexpr std::array<std::string_view, 4> kEdges{"none", "rising", "falling", "both"};

// FUSE answers carry errors as negatives, so Fail(EIO) answers -EIO.
FuseAnswer Fail(int error) { return {.result = -error}; }

std::string Bytes(std::span<const uint8_t> bytes) { return {reinterpret_cast<const char*>(bytes.data()), bytes.size()}; }

// The written word as sysfs compares it: one trailing newline dropped.
std::string_view Word(std::span<const uint8_t> bytes)
{
    // Only one newline goes: "18\n" becomes "18", but "18\n\n" keeps "18\n", which Number then
    // refuses.
    std::string_view word(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (word.ends_with('\n'))
        word.remove_suffix(1);
    return word;
}

// A number as the kernel's kstrtol(text, 0) takes it: decimal, 0x hex or 0 octal.
std::optional<long> Number(std::string_view word)
{
    std::string text(word);
    // strtol would skip leading whitespace. Requiring a digit or sign first makes "" and " 5"
    // fail.
    if (text.empty() || !(std::isdigit(static_cast<unsigned char>(text.front())) || text.front() == '+' ||
                          text.front() == '-'))
        return std::nullopt;
    char* end = nullptr;
    // Cleared so that a stale errno is not taken for an ERANGE from this call.
    errno = 0;
    long number = std::strtol(text.c_str(), &end, 0);
    // Trailing text is refused: "12x" fails, "0x1f" gives 31, "010" gives 8.
    if (errno != 0 || *end != '\0')
        return std::nullopt;
    return number;
}

std::string PinFolder(int pin) { return "gpio" + std::to_string(pin); }

std::string PinFile(int pin, Attribute attribute)
{
    // Names are relative to the mount, e.g. (17, kValue) gives "gpio17/value"; the access log uses
    // the same names.
    return PinFolder(pin) + "/" + std::string(kAttributeNames[attribute]);
}

// Runs while Impl's initializer builds the device, so the sandbox check, the private /sys/class
// and the mount directory all exist before FuseDevice is constructed.
std::string PrepareMountpoint(const std::string& path)
{
    RequireSandbox("stand in for sysfs GPIO");
    PrivateSysClass();
    std::filesystem::create_directories(path);
    return path;
}

} // namespace

struct GpioSysfs::Impl {
    struct PinRecord {
        Pin state;
        bool exported = false;
        // Each file's event count: sysfs starts it at 1, an open file at 0.
        std::array<unsigned, kAttributes> events{1, 1, 1};
        // The errno to answer for reads of each attribute; 0 means reads succeed.
        std::array<int, kAttributes> failing_reads{};
    };

    // One per FUSE open id, made on open and erased on release.
    struct OpenFile {
        int pin = 0;
        Attribute attribute = kValue;
        unsigned seen = 0;       // the file's event count at its last read
        bool idle_poll = false;  // its last poll, since that read, found nothing pending
    };

    // Everything below is guarded by the device's lock, under which every
    // file callback runs.
    std::string path;
    // Unexported pins stay here with exported false, so State still answers for them; Exported()
    // is the check for a live pin.
    std::map<int, PinRecord> pins;
    std::map<uint64_t, OpenFile> opens; // by open id
    // Appended in arrival order and never trimmed.
    std::vector<Access> accesses;
    FuseDevice device; // last: it stops serving before the state above goes

    // Only the control files exist at first; each pin's files are added when it is exported.
    explicit Impl(const std::string& where) : path(where), device(PrepareMountpoint(where))
    {
        device.Add("export", ControlFile("export", [this](int pin) { return ExportWritten(pin); }));
        device.Add("unexport", ControlFile("unexport", [this](int pin) { return UnexportWritten(pin); }));
    }

    void Record(Access access) { accesses.push_back(std::move(access)); }

    // Null both for unknown pins and for unexported ones; callers turn that into ENODEV, EINVAL or
    // a test failure.
    PinRecord* Exported(int pin)
    {
        auto record = pins.find(pin);
        return (record != pins.end() && record->second.exported) ? &record->second : nullptr;
    }

    void Export(int pin, const Pin& state)
    {
        // Creates the record if absent. The assignment below replaces it whole, so a re-export
        // restarts event counts at 1 and clears read failures set by FailReads.
        PinRecord& record = pins[pin];
        record = PinRecord{.state = state, .exported = true};
        for (int attribute = 0; attribute < kAttributes; ++attribute)
            device.Add(PinFile(pin, Attribute(attribute)), PinAttributeFile(pin, Attribute(attribute)));
        // Unexport hides this folder rather than removing the files, so handles opened earlier
        // keep working and find the pin gone (ENODEV).
        device.SetVisible(PinFolder(pin), true);
    }

    void Unexport(int pin)
    {
        PinRecord* record = Exported(pin);
        if (record == nullptr) {
            // The test asked to unexport a pin that is not exported, so this is reported through
            // Fail(). A write to "unexport" checks this case first and answers EINVAL instead.
            Fail() << "GpioSysfs: pin " << pin << " is not exported";
            return;
        }
        record->exported = false;
        device.SetVisible(PinFolder(pin), false);
    }

    int ExportWritten(int pin)
    {
        if (Exported(pin) != nullptr)
            return -EBUSY;
        // The kernel's own export gives the default Pin: input, edge "none", level 0.
        Export(pin, Pin{});
        return 0;
    }

    int UnexportWritten(int pin)
    {
        if (Exported(pin) == nullptr)
            return -EINVAL;
        Unexport(pin);
        return 0;
    }

    // "export" and "unexport": write-only, one pin number per write.
    FuseFile ControlFile(std::string name, std::function<int(int)> act)
    {
        return {
            .mode = 0200,
            .write =
                [this, name, act](const FuseOpen&, std::span<const uint8_t> bytes, int64_t) -> ssize_t {
                    std::optional<long> pin = Number(Word(bytes));
                    // Pins 0 to 65535 only. Negative, larger or non-numeric text gets EINVAL
                    // without calling act.
                    int result = (pin && *pin >= 0 && *pin <= 0xffff) ? act(static_cast<int>(*pin)) : -EINVAL;
                    // The error is logged positive (-result), 0 on success.
                    Record({.kind = Access::kWrite, .file = name, .bytes = Bytes(bytes), .error = -result});
                    // Success reports the whole write taken, newline included: "18\n" returns 3.
                    return result < 0 ? result : static_cast<ssize_t>(bytes.size());
                },
        };
    }

    static std::string Text(const Pin& state, Attribute attribute)
    {
        switch (attribute) {
        case kDirection:
            return state.direction + "\n";
        case kEdge:
            return state.edge + "\n";
        default:
            // The value attribute; the level is kept 0 or 1 by Store and Drive.
            return std::to_string(state.level) + "\n";
        }
    }

    std::optional<FuseAnswer> Read(const FuseOpen& open, int pin, Attribute attribute, size_t size, int64_t offset)
    {
        std::string file = PinFile(pin, attribute);
        PinRecord* record = Exported(pin);
        // A missing or unexported pin answers ENODEV before any injected failure. A failed read
        // leaves seen unchanged, so poll stays pending.
        int error = record == nullptr ? ENODEV : record->failing_reads[attribute];
        if (error != 0) {
            Record({.kind = Access::kRead, .file = file, .error = error});
            return Fail(error);
        }
        // Storing the current event count here re-arms poll: Poll finds nothing pending while seen
        // equals the pin's count.
        opens[open.id].seen = record->events[attribute];
        // Clears the mark so IdleValuePoller ignores a poll made before this read.
        opens[open.id].idle_poll = false;
        std::string text = Text(record->state, attribute);
        // The offset is clamped into [0, size]. For text "1\n", offset 1 answers "\n" and offset 5
        // answers nothing (end of file).
        size_t from = std::min(static_cast<size_t>(std::max<int64_t>(offset, 0)), text.size());
        std::string answered = text.substr(from, size);
        Record({.kind = Access::kRead, .file = file, .bytes = answered});
        return FuseAnswer{.data = std::vector<uint8_t>(answered.begin(), answered.end())};
    }

    // The kernel's direction, edge and value stores.
    int Store(PinRecord& record, Attribute attribute, std::string_view word)
    {
        Pin& pin = record.state;
        switch (attribute) {
        case kDirection: {
            if (word == "in") {
                pin.direction = "in";
                return 0;
            }
            // "out" and "low" both set level 0, "high" sets 1; all three make the pin an output.
            if (word != "out" && word != "low" && word != "high")
                return -EINVAL;
            // Even a pin that serves an interrupt (its edge word stays).
            pin.direction = "out";
            pin.level = word == "high" ? 1 : 0;
            return 0;
        }
        case kEdge:
            if (std::find(kEdges.begin(), kEdges.end(), word) == kEdges.end())
                return -EINVAL;
            // Order matters: an unknown word fails first with EINVAL and leaves the edge alone.
            // Only a valid non-"none" word on an output reaches the EIO case, which resets the
            // edge.
            if (word != "none" && pin.direction == "out") {
                // The old interrupt is let go before the new one is refused.
                pin.edge = "none";
                return -EIO; // an output cannot serve an interrupt
            }
            pin.edge = std::string(word);
            return 0;
        default: {
            // Checked before parsing, so "abc" written to an input gets EPERM, not EINVAL.
            if (pin.direction != "out")
                return -EPERM;
            std::optional<long> number = Number(word);
            if (!number)
                return -EINVAL;
            // Any non-zero number sets 1: "5", "-1" and "0x10" all do, and "0" sets 0.
            pin.level = *number != 0 ? 1 : 0;
            return 0;
        }
        }
    }

    ssize_t Write(int pin, Attribute attribute, std::span<const uint8_t> bytes)
    {
        PinRecord* record = Exported(pin);
        // A handle whose pin was unexported gets ENODEV. The write is logged either way.
        int result = record == nullptr ? -ENODEV : Store(*record, attribute, Word(bytes));
        Record({.kind = Access::kWrite, .file = PinFile(pin, attribute),
                .bytes = Bytes(bytes), .error = -result});
        return result < 0 ? result : static_cast<ssize_t>(bytes.size());
    }

    unsigned Poll(const FuseOpen& open, int pin, Attribute attribute)
    {
        PinRecord* record = Exported(pin);
        // A gone pin always reports pending, so pollers wake and their next read fails with
        // ENODEV.
        if (record == nullptr)
            return kAlwaysReady | POLLERR | POLLPRI;
        OpenFile& file = opens[open.id];
        // A new open has seen 0 against a count that starts at 1, so it is pending until its first
        // read. Each selected edge in Drive makes it pending again.
        file.idle_poll = file.seen == record->events[attribute];
        return file.idle_poll ? kAlwaysReady : kAlwaysReady | POLLERR | POLLPRI;
    }

    FuseFile PinAttributeFile(int pin, Attribute attribute)
    {
        std::string file = PinFile(pin, attribute);
        return {
            .mode = 0644,
            .seekable = true,
            .open =
                [this, pin, attribute, file](const FuseOpen& open) {
                    // Overwrites any earlier record for this id and starts seen at 0.
                    opens[open.id] = {.pin = pin, .attribute = attribute};
                    Record({.kind = Access::kOpen, .file = file, .flags = open.flags});
                    return 0;
                },
            .release =
                [this, file](const FuseOpen& open) {
                    // Dropping the record makes IdleValuePoller forget the handle once it is
                    // closed.
                    opens.erase(open.id);
                    Record({.kind = Access::kClose, .file = file});
                },
            .read = [this, pin, attribute](const FuseOpen& open, size_t size,
                                           int64_t offset) { return Read(open, pin, attribute, size, offset); },
            .write = [this, pin, attribute](const FuseOpen&, std::span<const uint8_t> bytes,
                                            int64_t) { return Write(pin, attribute, bytes); },
            .poll = [this, pin, attribute](const FuseOpen& open) { return Poll(open, pin, attribute); },
        };
    }

    static bool Selects(std::string_view edge, int from, int to)
    {
        // Examples: "rising" with 0 to 1 is true, any edge with 1 to 1 is false, and "none" is
        // never true.
        return from != to && (edge == "both" || (edge == "rising" && to == 1) || (edge == "falling" && to == 0));
    }

    void Drive(int pin, int level)
    {
        PinRecord* record = Exported(pin);
        if (record == nullptr) {
            Fail() << "GpioSysfs: pin " << pin << " is not exported";
            return;
        }
        // Any non-zero level becomes 1, so Drive(17, 5) stores 1.
        level = level != 0 ? 1 : 0;
        // Computed before the level is stored, because Selects compares old with new. An output
        // takes the level but never produces an edge.
        bool edge = record->state.direction == "in" && Selects(record->state.edge, record->state.level, level);
        record->state.level = level;
        if (edge) {
            // Only the value file's count moves; the direction and edge files keep their starting
            // counts.
            ++record->events[kValue];
            device.Changed(PinFile(pin, kValue));
        }
    }

    // An open value file of the pin, read since the last edge, whose last
    // poll found nothing pending. (A woken poller polls once more before it
    // returns, and that poll is kept as waiting too until the file is
    // closed: only the answer tells the two apart.)
    bool IdleValuePoller(int pin) const
    {
        auto record = pins.find(pin);
        if (record == pins.end())
            return false;
        // Any open handle of the pin's value file qualifies.
        return std::any_of(opens.begin(), opens.end(), [&](const auto& entry) {
            const OpenFile& open = entry.second;
            return open.pin == pin && open.attribute == kValue && open.idle_poll &&
                   open.seen == record->second.events[kValue];
        });
    }
};

GpioSysfs::GpioSysfs(const std::string& path) : impl_(std::make_unique<Impl>(path)) {}

// Defaulted here, where Impl is complete, as std::unique_ptr<Impl> requires.
GpioSysfs::~GpioSysfs() = default;

bool GpioSysfs::Mounted() const { return impl_->device.Mounted(); }

std::string GpioSysfs::PathOf(int pin, std::string_view attribute) const
{
    // Neither the attribute name nor the export state is checked; this only builds the path.
    return impl_->path + "/" + PinFolder(pin) + "/" + std::string(attribute);
}

void GpioSysfs::Export(int pin) { Export(pin, Pin{}); }

void GpioSysfs::Export(int pin, const Pin& state)
{
    auto lock = impl_->device.Hold();
    impl_->Export(pin, state);
}

void GpioSysfs::Unexport(int pin)
{
    auto lock = impl_->device.Hold();
    impl_->Unexport(pin);
}

void GpioSysfs::Drive(int pin, int level)
{
    auto lock = impl_->device.Hold();
    impl_->Drive(pin, level);
}

GpioSysfs::Pin GpioSysfs::State(int pin) const
{
    auto lock = impl_->device.Hold();
    // After an unexport this still returns the last state; a pin never seen gives a default Pin.
    auto record = impl_->pins.find(pin);
    return record != impl_->pins.end() ? record->second.state : Pin{};
}

void GpioSysfs::FailReads(int pin, std::string_view attribute, int error)
{
    auto lock = impl_->device.Hold();
    // Exact match against kAttributeNames; the found index equals the Attribute value because both
    // share one order.
    auto name = std::find(kAttributeNames.begin(), kAttributeNames.end(), attribute);
    if (name == kAttributeNames.end()) {
        Fail() << "GpioSysfs: no attribute " << attribute;
        return;
    }
    // pins[pin] creates an unexported record for an unknown pin. A later Export replaces the
    // record, which clears this setting, so it must follow Export.
    impl_->pins[pin].failing_reads[static_cast<size_t>(name - kAttributeNames.begin())] = error;
}

std::vector<GpioSysfs::Access> GpioSysfs::Accesses() const
{
    auto lock = impl_->device.Hold();
    // A copy, so the caller can inspect it after the lock is released.
    return impl_->accesses;
}

bool GpioSysfs::WaitUntil(const std::function<bool(const std::vector<Access>&)>& ready,
                          std::chrono::milliseconds timeout) const
{
    auto lock = impl_->device.Hold();
    return impl_->device.Wait(lock, timeout, [&] { return ready(impl_->accesses); });
}

bool GpioSysfs::WaitForEdgeWaiter(int pin, std::chrono::milliseconds timeout) const
{
    auto lock = impl_->device.Hold();
    std::string file = PinFile(pin, kValue);
    // Both checks are needed. idle_poll alone also holds for a poll that has already returned, so
    // the device must also report a poll on the file actually waiting.
    return impl_->device.Wait(lock, timeout,
                              [&] { return impl_->IdleValuePoller(pin) && impl_->device.WaitingPolls(file) > 0; });
}

} // namespace sandbox
