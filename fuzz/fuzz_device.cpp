#include "fuzz_device.h"

#include "failure.h"
#include "files.h"
#include "namespaces.h"

#include "kel/unique_fd.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <net/if.h>
#include <string>
#include <string_view>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <vector>

namespace fuzz {

namespace {

// A lease that outlasts any run (an infinite one would make the address static).
constexpr unsigned kLongLease = 4000000000u;

const sandbox::Interface kInterfaces[] = {
    {.name = "eth0", .mac = "02:00:00:00:00:01", .cidr = "192.168.77.10/24", .gateway = "192.168.77.1"},
    {.name = "eth1", .mac = "02:00:00:00:00:02", .cidr = "10.1.2.3/16", .lease = kLongLease},
    {.name = "usb0", .mac = "02:00:00:00:00:03", .cidr = "10.9.0.1/24"},
};

// The folders libFuzzer may write: its working folder (artifacts by
// default), and every folder named by an argument or a flag's value, or
// holding the file it names (an artifact prefix, say).
std::vector<std::string> WrittenFolders(int argc, char** argv)
{
    std::vector<std::string> folders = {std::filesystem::current_path().string()};
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg.starts_with('-')) {
            size_t equals = arg.find('=');
            if (equals == std::string_view::npos)
                continue;
            arg.remove_prefix(equals + 1);
        }
        if (arg.empty())
            continue;
        // A folder not made yet (libFuzzer may create it): the nearest one that is.
        std::error_code error;
        std::filesystem::path path = std::filesystem::absolute(arg, error);
        while (!std::filesystem::is_directory(path, error) && path.has_relative_path())
            path = path.parent_path();
        folders.push_back(path.string());
    }
    return folders;
}

// What a request can change, read cheaply: each interface's address and
// netmask, the route table, the boot link.
struct Snapshot {
    std::vector<uint32_t> addresses;
    std::string routes;
    std::string boot_link;
    bool operator==(const Snapshot&) const = default;
};

kel::UniqueFd gSocket;
Snapshot gBaseline;

uint32_t Query(const std::string& name, unsigned long request_code)
{
    ifreq request{};
    std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
    if (::ioctl(gSocket.get(), request_code, &request) != 0)
        return 0;
    uint32_t value;
    std::memcpy(&value, request.ifr_addr.sa_data + 2, sizeof value);
    return value;
}

Snapshot Take()
{
    Snapshot snapshot;
    for (const sandbox::Interface& interface : kInterfaces) {
        snapshot.addresses.push_back(Query(interface.name, SIOCGIFADDR));
        snapshot.addresses.push_back(Query(interface.name, SIOCGIFNETMASK));
    }
    snapshot.routes = sandbox::ReadFile("/proc/net/route").value_or("");
    snapshot.boot_link = sandbox::BootLinkText();
    return snapshot;
}

// Once the device stands, a step that fails while it is put back leaves a
// device unlike the one the next input expects: a crash, so that libFuzzer
// keeps the input that led there.
void Crash(const std::string& message)
{
    std::fprintf(stderr, "fuzz device: %s\n", message.c_str());
    std::abort();
}

} // namespace

std::span<const sandbox::Interface> DeviceInterfaces() { return kInterfaces; }

void EnterDevice(int argc, char** argv)
{
    sandbox::Enter(WrittenFolders(argc, argv));
    for (const sandbox::Interface& interface : kInterfaces)
        sandbox::AddInterface(interface);
    sandbox::WriteIdentity(sandbox::kDemoBoardInfoInFull, sandbox::kDemoImageInfoInFull);
    sandbox::WriteFile("/mnt/user/app-info", "Demo application 1.0\n");
    sandbox::MakeBootImages();

    gSocket.reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!gSocket)
        sandbox::Fail() << "socket: " << std::strerror(errno);
    gBaseline = Take();
    sandbox::SetFailureHandler(Crash);
}

void RestoreDevice()
{
    if (Take() == gBaseline)
        return;
    sandbox::RestoreAddresses(kInterfaces);
    if (Take().boot_link != gBaseline.boot_link) {
        ::unlink("/boot/zImage");
        if (::symlink(gBaseline.boot_link.c_str(), "/boot/zImage") != 0)
            sandbox::Fail() << "restore the boot link: " << std::strerror(errno);
    }
    if (!(Take() == gBaseline))
        sandbox::Fail() << "the device could not be put back as it was";
}

} // namespace fuzz
