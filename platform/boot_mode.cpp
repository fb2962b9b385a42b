// Boot mode: the link /boot/zImage names the recovery image or a normal one.
// Every event goes to the journal with its source location.
#include "vantrel.h"

#include "kel/atomic_file.h"
#include "kel/unique_handle.h"
#include "system_libraries.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

namespace vantrel {

namespace {

constexpr const char* kBootLink = "/boot/zImage";
constexpr const char* kRecoveryImage = "zImage-recovery";

// Where each journal record claims to come from. The file and line fields
// are fixed identifiers that journal consumers filter on, the same in every
// build; they are not positions in this file.
constexpr const char* kCodeFile = "CODE_FILE=/usr/src/debug/libvantrel/14-r0/git/src/Vantrel";

struct Site {
    const char* line;
    const char* function;
};

namespace site {
constexpr Site kModeLinkRead{"CODE_LINE=469", "kel_plt_GetCurrentMode"};
constexpr Site kModeLinkUnreadable{"CODE_LINE=473", "kel_plt_GetCurrentMode"};
constexpr Site kToggleLinkRead{"CODE_LINE=521", "kel_plt_ToggleMode"};
constexpr Site kToggleLinkUnreadable{"CODE_LINE=525", "kel_plt_ToggleMode"};
constexpr Site kImageFound{"CODE_LINE=534", "kel_plt_ToggleMode"};
constexpr Site kNoTarget{"CODE_LINE=542", "kel_plt_ToggleMode"};
constexpr Site kOldLinkKept{"CODE_LINE=554", "kel_plt_ToggleMode"};
constexpr Site kNewLinkFailed{"CODE_LINE=563", "kel_plt_ToggleMode"};
constexpr Site kReleasePath{"CODE_LINE=954", "FindImageBootFile"};
constexpr Site kScanFound{"CODE_LINE=990", "FindImageBootFile"};
constexpr Site kScanFoundNothing{"CODE_LINE=998", "FindImageBootFile"};
constexpr Site kNoBootFolder{"CODE_LINE=1005", "FindImageBootFile"};
} // namespace site

__attribute__((format(printf, 3, 4))) void Journal(int priority, const Site& where, const char* format, ...)
{
    auto print = vantrel::JournalPrint();
    if (print == nullptr)
        return;
    va_list arguments;
    va_start(arguments, format);
    print(priority, kCodeFile, where.line, where.function, format, arguments);
    va_end(arguments);
}

// The link's text, or "" when it cannot be read.
std::string ReadBootLink(const Site& read, const Site& unreadable)
{
    char text[256] = {};
    if (::readlink(kBootLink, text, sizeof text - 1) > 0) {
        Journal(7, read, "Current image symlink is \"%s\"\n", text);
        return text;
    }
    Journal(5, unreadable, "Failed to read the image symlink, so creating a new one\n");
    return {};
}

// A bootable image: a regular file, or a link to one. A link to anything
// else would leave a device that cannot start.
bool IsImage(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

} // namespace

// Picks the normal image: the running kernel's own, else the first
// "zImage-" entry of /boot that is not the recovery image.
bool FindImageBootFile(char (&name)[256])
{
    utsname system{};
    if (::uname(&system) == 0) {
        char path[1024];
        std::snprintf(path, sizeof path, "%s%s-%s", "/boot/", "zImage", system.release);
        Journal(7, site::kReleasePath, "FindImageBootFile kernel image path: %s", path);
        if (IsImage(path)) {
            std::snprintf(name, sizeof name, "%s-%s", "zImage", system.release);
            return true;
        }
    }

    kel::UniqueHandle<DIR, ::closedir> boot(::opendir("/boot/"));
    if (!boot) {
        Journal(4, site::kNoBootFolder, "Could not open the boot directory.");
        return false;
    }
    while (const dirent* entry = ::readdir(boot.get())) {
        if (std::strncmp(entry->d_name, "zImage-", 7) == 0 && std::strcmp(entry->d_name, kRecoveryImage) != 0 &&
            IsImage(std::string("/boot/") + entry->d_name)) {
            std::snprintf(name, sizeof name, "%s", entry->d_name);
            Journal(7, site::kScanFound, "FindImageBootFile found file: %s", name);
            return true;
        }
    }
    Journal(4, site::kScanFoundNothing, "Could not find kernel boot image.");
    return false;
}

} // namespace vantrel

using namespace vantrel;

extern "C" int kel_plt_GetCurrentMode(void)
{
    std::string link = ReadBootLink(site::kModeLinkRead, site::kModeLinkUnreadable);
    return link == kRecoveryImage ? 0 : 1;
}

extern "C" int kel_plt_ToggleMode(int mode)
{
    std::string old_link = ReadBootLink(site::kToggleLinkRead, site::kToggleLinkUnreadable);

    char target[256];
    if (mode == 0) {
        std::snprintf(target, sizeof target, "%s", kRecoveryImage);
        // Never point the link at a recovery image that is not there.
        if (!IsImage(std::string("/boot/") + kRecoveryImage)) {
            Journal(3, site::kNoTarget, "ToggleBootloader: There is no target boot file");
            return -1;
        }
    } else {
        if (!FindImageBootFile(target)) {
            Journal(3, site::kNoTarget, "ToggleBootloader: There is no target boot file");
            return -1;
        }
        Journal(5, site::kImageFound, "Found boot image file: %s", target);
    }
    if (old_link == target) {
        // Nothing to replace; what a writer killed mid-write left is still
        // cleared, as any replacement would.
        kel::RemoveLeftovers(kBootLink);
        return 0;
    }

    // The new link takes the old one's place in one step, so a power cut
    // leaves either link and the device can always boot.
    kel::ReplaceStep failed{};
    if (kel::ReplaceSymlink(kBootLink, target, &failed) < 0) {
        if (failed == kel::ReplaceStep::kCreate) {
            Journal(4, site::kNewLinkFailed, "Failed to create symlink to recovery image. Restore link to %s",
                    old_link.c_str());
            return -1;
        }
        Journal(4, site::kOldLinkKept, "Failed to remove the existing boot symlink\n");
        return -1;
    }
    return 0;
}
