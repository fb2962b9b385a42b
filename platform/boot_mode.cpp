// Boot mode: the link /boot/zImage names the recovery image or a normal one.
// Every event goes to the journal with its source location.
#include "vantrel.h"

#include "kel/atomic_file.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

namespace vantrel {

namespace {

constexpr const char* kBootLink = "/boot/zImage";
constexpr const char* kRecoveryImage = "zImage-recovery";
constexpr const char* kCodeFile = "CODE_FILE=/usr/src/debug/libvantrel/14-r0/git/src/Vantrel";

__attribute__((format(printf, 4, 5))) void Journal(int priority, const char* line, const char* function,
                                                   const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    ::sd_journal_printv_with_location(priority, kCodeFile, line, function, format, arguments);
    va_end(arguments);
}

// The link's text, or "" when it cannot be read.
std::string ReadBootLink(const char* function, const char* line_read, const char* line_unreadable)
{
    char text[256] = {};
    if (::readlink(kBootLink, text, sizeof text - 1) > 0) {
        Journal(7, line_read, function, "Current image symlink is \"%s\"\n", text);
        return text;
    }
    Journal(5, line_unreadable, function, "Failed to read the image symlink, so creating a new one\n");
    return {};
}

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

} // namespace

// Picks the normal image: the running kernel's own, else the first
// "zImage-" entry of /boot that is not the recovery image.
bool FindImageBootFile(char (&name)[256])
{
    utsname system{};
    if (::uname(&system) == 0) {
        char path[1024];
        std::snprintf(path, sizeof path, "%s%s-%s", "/boot/", "zImage", system.release);
        Journal(7, "CODE_LINE=954", "FindImageBootFile", "FindImageBootFile kernel image path: %s", path);
        struct stat st {};
        if (::stat(path, &st) == 0) {
            std::snprintf(name, sizeof name, "%s-%s", "zImage", system.release);
            return true;
        }
    }

    std::unique_ptr<DIR, DirCloser> boot(::opendir("/boot/"));
    if (!boot) {
        Journal(4, "CODE_LINE=1005", "FindImageBootFile", "Could not open the boot directory.");
        return false;
    }
    while (const dirent* entry = ::readdir(boot.get())) {
        if (std::strncmp(entry->d_name, "zImage-", 7) == 0 && std::strcmp(entry->d_name, kRecoveryImage) != 0) {
            std::snprintf(name, sizeof name, "%s", entry->d_name);
            Journal(7, "CODE_LINE=990", "FindImageBootFile", "FindImageBootFile found file: %s", name);
            return true;
        }
    }
    Journal(4, "CODE_LINE=998", "FindImageBootFile", "Could not find kernel boot image.");
    return false;
}

} // namespace vantrel

using namespace vantrel;

extern "C" int kel_plt_GetCurrentMode(void)
{
    std::string link = ReadBootLink("kel_plt_GetCurrentMode", "CODE_LINE=469", "CODE_LINE=473");
    return link == kRecoveryImage ? 0 : 1;
}

extern "C" int kel_plt_ToggleMode(int mode)
{
    constexpr const char* kFunction = "kel_plt_ToggleMode";
    std::string old_link = ReadBootLink(kFunction, "CODE_LINE=521", "CODE_LINE=525");

    char target[256];
    if (mode == 0) {
        std::snprintf(target, sizeof target, "%s", kRecoveryImage);
    } else {
        if (!FindImageBootFile(target)) {
            Journal(3, "CODE_LINE=542", kFunction, "ToggleBootloader: There is no target boot file");
            return -1;
        }
        Journal(5, "CODE_LINE=534", kFunction, "Found boot image file: %s", target);
    }
    if (old_link == target)
        return 0;

    // The new link takes the old one's place in one step, so a power cut
    // leaves either link and the device can always boot.
    std::string temp = kel::CreateSymlinkBeside(kBootLink, target);
    if (temp.empty()) {
        Journal(4, "CODE_LINE=563", kFunction, "Failed to create symlink to recovery image. Restore link to %s",
                old_link.c_str());
        return -1;
    }
    if (kel::RenameIntoPlace(temp, kBootLink) != 0) {
        Journal(4, "CODE_LINE=554", kFunction, "Failed to remove the existing boot symlink\n");
        return -1;
    }
    kel::SyncFolderOf(kBootLink);
    return 0;
}
