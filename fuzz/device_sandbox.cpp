/*
 * Builds a private device for a fuzzer to act on, so that nothing it changes reaches the host.
 * EnterDevice must run once, first: it moves the process into new mount and network namespaces and
 * builds an overlay root. It then creates veth interfaces whose far ends sit in a separate
 * namespace, writes the identity files and the boot link, and records a Snapshot as gBaseline.
 * RestoreDevice, called between inputs, compares a fresh Snapshot with gBaseline. It replays the
 * address batch and relinks /boot/zImage when they differ, and aborts when the device still
 * differs. gSocket and gBaseline are the state the two share.
 */
#include "device_sandbox.h"

#include "kel/unique_fd.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <spawn.h>
#include <string>
#include <string_view>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// Handed to posix_spawn so that ip runs with this process's environment.
extern char** environ;

namespace fuzz {

namespace {

// Callers set errno before calling so the message carries the right reason. The fflush is needed
// because std::_Exit does not flush stdio buffers.
[[noreturn]] void Die(const std::string& what)
{
    std::fprintf(stderr, "fuzz device: %s: %s\n", what.c_str(), std::strerror(errno));
    std::fflush(stderr);
    std::_Exit(125);
}

void Check(bool ok, const std::string& what)
{
    if (!ok)
        Die(what);
}

// A failed stat gives 0. If both the before and after inodes come out 0 they compare equal, so
// EnterDevice then dies and does not go on.
ino_t InodeOf(const char* path)
{
    struct stat st {};
    return ::stat(path, &st) == 0 ? st.st_ino : 0;
}

// Where the device keeps its state: these never pass through to the host.
constexpr std::string_view kDeviceFolders[] = {"/etc", "/boot", "/bootloader", "/mnt", "/run", "/proc", "/sys", "/dev"};

bool IsDeviceFolder(std::string_view path)
{
    if (path == "/")
        return true;
    return std::any_of(std::begin(kDeviceFolders), std::end(kDeviceFolders), [&](std::string_view folder) {
        // The '/' test keeps "/etcetera" from matching "/etc". Indexing at folder.size() stays in
        // range because the path starts with the folder and is not equal to it, so it is longer.
        return path == folder || (path.starts_with(folder) && path[folder.size()] == '/');
    });
}

// The folders libFuzzer may write: its working folder (artifacts by
// default), and every folder named by an argument or a flag's value, or
// holding the file it names (an artifact prefix, say). Parents first.
std::vector<std::string> WrittenFolders(int argc, char** argv)
{
    std::vector<std::string> candidates = {std::filesystem::current_path().string()};
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        // A flag without '=' names no path and is skipped. For "-artifact_prefix=out/crash-" only
        // "out/crash-" is kept.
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
        // Walks up to the nearest existing folder, and has_relative_path stops the walk at the
        // root. For example, /a/b/new/file becomes /a/b when only /a/b exists.
        while (!std::filesystem::is_directory(path, error) && path.has_relative_path())
            path = path.parent_path();
        candidates.push_back(path.string());
    }
    std::vector<std::string> folders;
    for (const std::string& candidate : candidates) {
        std::error_code error;
        // Resolving symlinks lets two spellings of one folder collapse into one entry, and lets
        // IsDeviceFolder judge the real location.
        std::filesystem::path real = std::filesystem::canonical(candidate, error);
        if (error || !std::filesystem::is_directory(real, error))
            continue;
        if (IsDeviceFolder(real.string())) {
            std::fprintf(stderr, "fuzz device: %s is the device's; what is written there is not kept\n",
                         real.c_str());
            continue;
        }
        folders.push_back(real.string());
    }
    // A parent's path is a prefix of its children's paths, so it sorts before them. Binding in
    // this order means a child's bind lands on top of its parent's bind and is not hidden by it.
    std::sort(folders.begin(), folders.end());
    folders.erase(std::unique(folders.begin(), folders.end()), folders.end());
    return folders;
}

// A copy-on-write root: the host's root file system below a tmpfs, the
// host's /proc and /dev, a sysfs of the new network namespace, an empty
// /run (no system bus, no journal socket of the host's), and the written
// folders bound through.
void EnterPrivateRoot(const std::vector<std::string>& written)
{
    std::string cwd = std::filesystem::current_path().string();
    // Both namespaces are unshared in one call. This needs root.
    Check(::unshare(CLONE_NEWNS | CLONE_NEWNET) == 0, "unshare (run as root)");
    // Recursive MS_PRIVATE stops every mount made below from propagating back into the host's
    // namespace.
    Check(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0, "make / private");
    // Opened in the new mount namespace (a bind takes its source from
    // there), before anything is mounted over them.
    std::vector<kel::UniqueFd> handles;
    for (const std::string& folder : written) {
        handles.emplace_back(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        Check(handles.back().valid(), "open " + folder);
    }
    // Upper and work live in this tmpfs, so every write through the overlay stays in memory, and
    // the host's root is only read.
    Check(::mount("fuzz-device", "/mnt", "tmpfs", 0, "mode=0755") == 0, "tmpfs for the layers");
    for (const char* dir : {"/mnt/upper", "/mnt/work", "/mnt/root"})
        Check(::mkdir(dir, 0755) == 0, std::string("mkdir ") + dir);
    Check(::mount("overlay", "/mnt/root", "overlay", 0, "lowerdir=/,upperdir=/mnt/upper,workdir=/mnt/work") == 0,
          "overlay root");
    Check(::mount("/proc", "/mnt/root/proc", nullptr, MS_BIND | MS_REC, nullptr) == 0, "bind /proc");
    Check(::mount("/dev", "/mnt/root/dev", nullptr, MS_BIND | MS_REC, nullptr) == 0, "bind /dev");
    // A fresh sysfs shows only the interfaces of the new network namespace.
    Check(::mount("sysfs", "/mnt/root/sys", "sysfs", 0, nullptr) == 0, "sysfs");
    Check(::mount("fuzz-device", "/mnt/root/run", "tmpfs", 0, "mode=0755") == 0, "tmpfs on /run");
    for (size_t i = 0; i < written.size(); ++i) {
        std::string target = "/mnt/root" + written[i];
        std::error_code error;
        std::filesystem::create_directories(target, error);
        // The bind source is the O_PATH handle opened earlier, not the path, which may now be
        // covered by the tmpfs on /mnt.
        std::string source = "/proc/self/fd/" + std::to_string(handles[i].get());
        Check(::mount(source.c_str(), target.c_str(), nullptr, MS_BIND | MS_REC, nullptr) == 0,
              "bind " + written[i] + " through");
    }
    Check(::chdir("/mnt/root") == 0, "chdir to the new root");
    // pivot_root with "." twice stacks the old root under the new one. The detached unmount then
    // drops it, leaving only the overlay visible.
    Check(::syscall(SYS_pivot_root, ".", ".") == 0, "pivot_root");
    Check(::umount2(".", MNT_DETACH) == 0, "detach the old root");
    // Falls back to / when the old working folder does not exist in the new root.
    Check(::chdir(cwd.c_str()) == 0 || ::chdir("/") == 0, "chdir back");
}

void WriteText(const std::string& path, std::string_view text)
{
    std::error_code error;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), error);
    kel::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    // A short write counts as a failure and ends the process.
    Check(fd.valid() && ::write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size()),
          "write " + path);
}

const char* IpProgram()
{
    for (const char* path : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
        if (::access(path, X_OK) == 0)
            return path;
    // Sets errno so that Die prints a reason that fits.
    errno = ENOENT;
    Die("ip (iproute2) not found");
}

// Runs ip with `arguments`; ends the process unless it succeeds.
void Ip(std::vector<std::string> arguments)
{
    arguments.insert(arguments.begin(), IpProgram());
    std::vector<char*> argv;
    for (std::string& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t child = -1;
    // posix_spawn returns its error number instead of setting errno, so it is stored in errno for
    // Check and Die.
    errno = ::posix_spawn(&child, argv[0], nullptr, nullptr, argv.data(), environ);
    Check(errno == 0, "start ip");
    int status = 0;
    while (::waitpid(child, &status, 0) < 0)
        Check(errno == EINTR, "wait for ip");
    // Clears errno so a failing exit status is not reported with an unrelated earlier error;
    // arguments.back() is the batch file, naming which run failed.
    errno = 0;
    Check(WIFEXITED(status) && WEXITSTATUS(status) == 0, "ip " + arguments.back());
}

// The far ends of the links live in a network namespace of their own,
// kept by a bind mount on the private /run (where ip -n looks for it), so
// that the device lists only its own interfaces.
void MakeFarNamespace()
{
    // Kept open so the process can return to the device's namespace after unsharing.
    kel::UniqueFd device(::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC));
    Check(device.valid(), "open the device's network namespace");
    Check(::unshare(CLONE_NEWNET) == 0, "unshare the far network");
    // An empty file is needed as the target of the bind mount.
    WriteText("/run/netns/far", "");
    // After the unshare, /proc/self/ns/net is the far namespace. The bind keeps it alive once this
    // process leaves it.
    Check(::mount("/proc/self/ns/net", "/run/netns/far", nullptr, MS_BIND, nullptr) == 0, "keep the far network");
    Check(::setns(device.get(), CLONE_NEWNET) == 0, "back to the device's network");
}

// The batch files sit on the private /run tmpfs, so they never reach the host.
constexpr const char* kLinksBatch = "/run/kel-fuzz/links.ip";
constexpr const char* kFarBatch = "/run/kel-fuzz/far.ip";
constexpr const char* kAddressesBatch = "/run/kel-fuzz/addresses.ip";

void WriteBatches()
{
    std::string links = "link set lo up\n";
    std::string far;
    std::string addresses;
    int index = 0;
    for (const DeviceInterface& interface : kDeviceInterfaces) {
        char mac[18];
        // 17 characters for six hex pairs and five colons, plus the terminating NUL.
        std::snprintf(mac, sizeof mac, "%02x:%02x:%02x:%02x:%02x:%02x", interface.mac[0], interface.mac[1],
                      interface.mac[2], interface.mac[3], interface.mac[4], interface.mac[5]);
        std::string peer = "far" + std::to_string(index++);
        links += std::string("link add ") + interface.name + " address " + mac + " type veth peer name " + peer +
                 " netns far\n";
        links += std::string("link set ") + interface.name + " up\n";
        far += "link set " + peer + " up\n";
        // Flushing the addresses also drops every route through the link.
        addresses += std::string("addr flush dev ") + interface.name + "\n";
        addresses += std::string("addr add ") + interface.cidr + " brd + dev " + interface.name;
        // A lease that outlasts any run (an infinite one would make the address static).
        addresses += interface.dynamic ? " valid_lft 4000000000 preferred_lft 4000000000\n" : "\n";
    }
    // Default routes are added after every address, because ip accepts a gateway only on a subnet
    // that is already on the link.
    for (const DeviceInterface& interface : kDeviceInterfaces)
        if (interface.gateway != nullptr)
            addresses += std::string("route add default via ") + interface.gateway + " dev " + interface.name + "\n";
    WriteText(kLinksBatch, links);
    WriteText(kFarBatch, far);
    WriteText(kAddressesBatch, addresses);
}

// Named after the running kernel's release: release "6.1.0" gives "zImage-6.1.0".
std::string ReleaseImage()
{
    utsname system{};
    ::uname(&system);
    return std::string("zImage-") + system.release;
}

void MakeIdentityAndBoot()
{
    WriteText("/bootloader/boardinfo.txt",
              "ProjectId=17\nBoardRev=3\nResetGpioPin=42\nUsbDeviceId=0x1A2B\nBoardName=kel-demo\n"
              "ProductName=Demo Controller\n");
    WriteText("/etc/vela-info", "VERSION=\"2.10.3\"\nDISPLAY_NAME=\"Demo\"\nBOOTLOADER=\"u-boot\"\n"
                                "BL_VERSION=\"1.4.2\"\nBUILD_NUMBER=\"42\"\nBUILD_TYPE=\"release\"\n"
                                "BUILD_IMAGE=\"base\"\nTIMESTAMP=\"202312081230\"\n");
    WriteText("/mnt/user/app-info", "Demo application 1.0\n");
    // The tmpfs hides the host's /boot, so boot-link changes stay on this device.
    Check(::mount("fuzz-device", "/boot", "tmpfs", 0, "mode=0755") == 0, "tmpfs on /boot");
    WriteText("/boot/zImage-recovery", "recovery\n");
    WriteText("/boot/" + ReleaseImage(), "kernel\n");
    // The link target is relative, just the file name inside /boot.
    Check(::symlink(ReleaseImage().c_str(), "/boot/zImage") == 0, "boot link");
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

uint32_t Query(const char* name, unsigned long request_code)
{
    ifreq request{};
    // Copies at most IFNAMSIZ-1 bytes, so the zeroed request keeps the name NUL-terminated.
    std::strncpy(request.ifr_name, name, IFNAMSIZ - 1);
    // A failed query gives 0, so an interface without an address still compares consistently.
    if (::ioctl(gSocket.get(), request_code, &request) != 0)
        return 0;
    uint32_t value;
    // Skips the two port bytes of sockaddr_in and reads sin_addr, which is in network byte order.
    std::memcpy(&value, request.ifr_addr.sa_data + 2, sizeof value);
    return value;
}

std::string ReadAll(const char* path)
{
    std::string text;
    kel::UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
    char chunk[4096];
    // Reads until end of file or an error. A file that cannot be opened gives empty text.
    for (ssize_t n; fd && (n = ::read(fd.get(), chunk, sizeof chunk)) > 0;)
        text.append(chunk, static_cast<size_t>(n));
    return text;
}

Snapshot Take()
{
    Snapshot snapshot;
    for (const DeviceInterface& interface : kDeviceInterfaces) {
        // Two entries per interface, address then netmask, in the order of kDeviceInterfaces.
        snapshot.addresses.push_back(Query(interface.name, SIOCGIFADDR));
        snapshot.addresses.push_back(Query(interface.name, SIOCGIFNETMASK));
    }
    // The route table is compared as whole text; any added, removed or changed route makes the
    // snapshots differ.
    snapshot.routes = ReadAll("/proc/net/route");
    char link[256] = {};
    // Reads at most sizeof link - 1 bytes so the zeroed buffer stays terminated. A failed readlink
    // leaves boot_link empty.
    if (::readlink("/boot/zImage", link, sizeof link - 1) > 0)
        snapshot.boot_link = link;
    return snapshot;
}

} // namespace

void EnterDevice(int argc, char** argv)
{
    // Namespace inodes are taken before entering, to prove afterwards that both namespaces really
    // changed.
    ino_t outside_net = InodeOf("/proc/self/ns/net");
    ino_t outside_mnt = InodeOf("/proc/self/ns/mnt");
    EnterPrivateRoot(WrittenFolders(argc, argv));
    // Cleared so that Die does not print a stale error.
    errno = 0;
    if (InodeOf("/proc/self/ns/net") == outside_net || InodeOf("/proc/self/ns/mnt") == outside_mnt)
        Die("the namespaces are not private");

    MakeFarNamespace();
    WriteBatches();
    // Links come first, which also moves the far ends into "far". Next those ends are brought up,
    // and only then are addresses and routes added.
    Ip({"-batch", kLinksBatch});
    Ip({"-n", "far", "-batch", kFarBatch});
    Ip({"-batch", kAddressesBatch});
    MakeIdentityAndBoot();

    // Created in the device's namespace, so the ioctls in Query see its interfaces.
    gSocket.reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    Check(gSocket.valid(), "socket");
    // Taken after all setup, so the baseline is the device as fully built.
    gBaseline = Take();
}

void RestoreDevice()
{
    // The common case: the input changed nothing.
    if (Take() == gBaseline)
        return;
    // Replaying the batch flushes and re-adds every address, and the routes with them.
    Ip({"-batch", kAddressesBatch});
    if (Take().boot_link != gBaseline.boot_link) {
        ::unlink("/boot/zImage");
        Check(::symlink(gBaseline.boot_link.c_str(), "/boot/zImage") == 0, "restore the boot link");
    }
    // A third snapshot confirms the repair before the next input runs.
    if (!(Take() == gBaseline)) {
        // A crash, so that libFuzzer keeps the input that left the device so.
        std::fprintf(stderr, "fuzz device: the device could not be put back as it was\n");
        std::abort();
    }
}

} // namespace fuzz
