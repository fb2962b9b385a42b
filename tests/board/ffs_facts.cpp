// ffs-facts: what the kernel's FunctionFS does, one "what: result" line per
// fact, for the board's suite to hold against what the FunctionFS stand-in
// claims. It makes a gadget of its own ("facts", function ffs.facts,
// mounted at /run/ffs-facts) on the board's controller, so the board's own
// gadget must be down, and removes it at the end. Results are errno names,
// file lists, event names, or "waits" for a call still blocked after a
// second.
#include "facts.h"
#include "ffs_test_blocks.h"

#include "kel/unique_fd.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// The gadget's configfs directory; the function, configuration and symlink below live inside it,
// so the destructor must remove them before it.
const std::string kGadget = "/sys/kernel/config/usb_gadget/facts";
const std::string kFunction = kGadget + "/functions/ffs.facts";
const std::string kConfig = kGadget + "/configs/c.1";
const std::string kMount = "/run/ffs-facts";

using Bytes = std::vector<uint8_t>;
using facts::ErrorName;
using facts::Fact;
using facts::Within;

// The flush comes before the check so that an error the kernel returns for the sysfs write shows
// up as false.
bool WriteFile(const std::string& path, const std::string& text)
{
    std::ofstream file(path);
    file << text;
    file.flush();
    return static_cast<bool>(file);
}

// The gadget, made on construction and taken apart on destruction.
struct Gadget {
    // Every step's failure is ignored except the mount; ok reports only whether FunctionFS
    // mounted, and main stops when it did not.
    Gadget()
    {
        ::mkdir(kGadget.c_str(), 0755);
        WriteFile(kGadget + "/idVendor", "0x1d6b");
        WriteFile(kGadget + "/idProduct", "0x0105");
        ::mkdir(kConfig.c_str(), 0755);
        ::mkdir(kFunction.c_str(), 0755);
        ::symlink(kFunction.c_str(), (kConfig + "/ffs.facts").c_str());
        ::mkdir(kMount.c_str(), 0755);
        // The source "facts" names the same instance as the function directory ffs.facts.
        ok = ::mount("facts", kMount.c_str(), "functionfs", 0, nullptr) == 0;
        if (!ok)
            std::fprintf(stderr, "ffs-facts: mounting FunctionFS: %s\n", std::strerror(errno));
    }
    // Teardown runs in reverse order of construction: unbind, unmount, then the symlink before the
    // configuration and function directories it points between, and the gadget directory last.
    ~Gadget()
    {
        Unbind();
        ::umount(kMount.c_str());
        ::rmdir(kMount.c_str());
        ::unlink((kConfig + "/ffs.facts").c_str());
        ::rmdir(kConfig.c_str());
        ::rmdir(kFunction.c_str());
        ::rmdir(kGadget.c_str());
    }
    Gadget(const Gadget&) = delete;
    Gadget& operator=(const Gadget&) = delete;

    // Keeps the last entry of /sys/class/udc that readdir returns, skipping dot entries; with no
    // entry or no directory it writes nothing and returns false.
    static bool Bind()
    {
        DIR* udcs = ::opendir("/sys/class/udc");
        std::string udc;
        while (dirent* entry = udcs ? ::readdir(udcs) : nullptr)
            if (entry->d_name[0] != '.')
                udc = entry->d_name;
        if (udcs)
            ::closedir(udcs);
        return !udc.empty() && WriteFile(kGadget + "/UDC", udc);
    }
    // Writing a newline to UDC detaches the gadget from its controller; the destructor calls this
    // whether or not Bind succeeded.
    static void Unbind() { WriteFile(kGadget + "/UDC", "\n"); }

    bool ok = false;
};

// Sorting makes the line independent of readdir order, e.g. "ep0 ep1 ep2"; an unreadable or empty
// mount gives an empty string.
std::string Files()
{
    std::vector<std::string> names;
    if (DIR* dir = ::opendir(kMount.c_str())) {
        while (dirent* entry = ::readdir(dir))
            if (entry->d_name[0] != '.')
                names.emplace_back(entry->d_name);
        ::closedir(dir);
    }
    std::sort(names.begin(), names.end());
    std::string list;
    for (const auto& name : names)
        list += (list.empty() ? "" : " ") + name;
    return list;
}

// A failed open hands -1 to the UniqueFd, so later calls on it report an errno name rather than
// the program stopping.
kel::UniqueFd Open(const std::string& file, int flags)
{
    return kel::UniqueFd(::open((kMount + "/" + file).c_str(), flags | O_CLOEXEC));
}

std::string Write(int fd, const Bytes& bytes)
{
    return Within([&] { return ::write(fd, bytes.data(), bytes.size()); });
}

// The data read is thrown away; only the count, the errno name or "waits" is reported.
std::string Read(int fd, size_t size)
{
    Bytes buffer(size);
    return Within([&] { return ::read(fd, buffer.data(), buffer.size()); });
}

// Names event types 0 to 6 in the kernel's FunctionFS order; any larger type shows as "?".
const char* EventName(uint8_t type)
{
    static const char* const names[] = {"BIND", "UNBIND", "ENABLE", "DISABLE", "SETUP", "SUSPEND", "RESUME"};
    return type < 7 ? names[type] : "?";
}

// The events queued once `seconds` have passed, oldest first: what a
// daemon busy for that long would read.
std::string Events(int ep0, int seconds)
{
    // Sleeping first lets events pile up, so the line shows everything queued in that time, not
    // only the first event.
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    std::string names;
    pollfd ready{ep0, POLLIN, 0};
    // A zero timeout means the loop never blocks: it reads up to four events at a time until
    // nothing is ready, and an empty or failed read ends it.
    while (::poll(&ready, 1, 0) == 1 && (ready.revents & POLLIN)) {
        usb_functionfs_event events[4];
        ssize_t got = ::read(ep0, events, sizeof events);
        if (got <= 0)
            break;
        for (ssize_t i = 0; i < got / static_cast<ssize_t>(sizeof events[0]); ++i)
            names += (names.empty() ? "" : " ") + std::string(EventName(events[i].type));
    }
    return names.empty() ? "none" : names;
}

// Only POLLIN and POLLOUT are reported, so both set gives "POLLIN POLLOUT", while no readiness, or
// only other bits, gives "nothing".
std::string PollResult(int fd, short events)
{
    pollfd ready{fd, events, 0};
    if (::poll(&ready, 1, 0) < 0)
        return ErrorName(errno);
    std::string result;
    if (ready.revents & POLLIN)
        result += "POLLIN ";
    if (ready.revents & POLLOUT)
        result += "POLLOUT ";
    return result.empty() ? "nothing" : result.substr(0, result.size() - 1);
}

// The block is taken by value, so the shared descriptor template stays unchanged; only the 32-bit
// little-endian word at kFlagsAt is replaced.
Bytes Flags(Bytes block, uint32_t flags)
{
    ffs_test::SetLe32(block, ffs_test::kFlagsAt, flags);
    return block;
}

void BlockFacts()
{
    {
        auto ep0 = Open("ep0", O_RDWR);
        Fact("files before the blocks", Files());
        Fact("ep0 read before the blocks", Read(ep0.get(), 48));
        Fact("ep0 poll before the blocks", PollResult(ep0.get(), POLLIN | POLLOUT));
    }
    // Each bad variant is the first write on a fresh open of ep0.
    for (const auto& bad : ffs_test::BadDescriptorBlocks()) {
        Bytes block = ffs_test::Descriptors();
        bad.change(block);
        auto ep0 = Open("ep0", O_RDWR);
        Fact(std::string("descriptors ") + bad.name, Write(ep0.get(), block));
    }
    for (const auto& bad : ffs_test::BadStringBlocks()) {
        if (bad.needed != 1) // our descriptors use one string
            continue;
        Bytes block = ffs_test::Strings();
        bad.change(block);
        auto ep0 = Open("ep0", O_RDWR);
        // Valid descriptors go first and their result is not recorded, so the fact is about the
        // strings block alone.
        Write(ep0.get(), ffs_test::Descriptors());
        Fact(std::string("strings ") + bad.name, Write(ep0.get(), block));
    }
    {
        auto ep0 = Open("ep0", O_RDWR);
        Bytes bad = ffs_test::Descriptors();
        // Cut to 12 bytes, this write is meant to be refused; the fact is whether the next write
        // on the same fd is still accepted.
        bad.resize(12);
        Write(ep0.get(), bad);
        Fact("descriptors again after a refusal", Write(ep0.get(), ffs_test::Descriptors()));
        Fact("ep0 poll before the strings", PollResult(ep0.get(), POLLIN | POLLOUT));
        Write(ep0.get(), ffs_test::Strings());
        Fact("files with flags 0x13", Files());
    }
    Fact("files when every file is closed", Files());
    auto ep0 = Open("ep0", O_RDWR);
    // These writes record no fact; only the file list they produce is recorded.
    Write(ep0.get(), Flags(ffs_test::Descriptors(), 0x03));
    Write(ep0.get(), ffs_test::Strings());
    Fact("files with flags 0x03", Files());
}

void EventFacts()
{
    auto ep0 = Open("ep0", O_RDWR);
    Write(ep0.get(), Flags(ffs_test::Descriptors(), 0x03));
    Write(ep0.get(), ffs_test::Strings());
    Fact("ep0 read of 11 bytes", Read(ep0.get(), 11));
    Fact("ep0 read with no event", Read(ep0.get(), 48));
    Fact("ep0 write with no request", Write(ep0.get(), Bytes{1}));
    auto in = Open("ep1", O_RDWR);
    auto out = Open("ep2", O_RDWR);
    Fact("endpoint read before the host enables the function", Read(out.get(), 512));
    // Without a bound controller none of the later facts can happen, so the function records the
    // error name and stops.
    if (!Gadget::Bind()) {
        Fact("bind", ErrorName(errno));
        return;
    }
    Fact("events on bind", Events(ep0.get(), 3));
    Fact("endpoint poll", PollResult(out.get(), POLLIN | POLLOUT));
    Fact("read of the IN endpoint", Read(in.get(), 512));
    Fact("write to the OUT endpoint", Write(out.get(), Bytes{1}));
    std::string waiting;
    // A plain blocking read with no alarm, so the thread stays in the kernel until Unbind ends it;
    // the result records what unbinding does to a waiting read.
    std::thread reader([&] {
        Bytes buffer(512);
        ssize_t got = ::read(out.get(), buffer.data(), buffer.size());
        waiting = got < 0 ? ErrorName(errno) : std::to_string(got) + " bytes";
    });
    // The half second gives the thread time to enter its read; if it has not, the fact instead
    // records a read made after unbinding.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    Gadget::Unbind();
    // join waits until the read returns, so a read that unbinding does not end leaves the program
    // blocked here.
    reader.join();
    Fact("read waiting at unbind", waiting);
    Fact("events on unbind", Events(ep0.get(), 2));
    Fact("read after unbind", Read(out.get(), 512));
}

} // namespace

int main()
{
    // The destructor unbinds and removes the gadget when main returns, including through the
    // return 1 path.
    Gadget gadget;
    if (!gadget.ok)
        return 1;
    BlockFacts();
    EventFacts();
    return 0;
}
