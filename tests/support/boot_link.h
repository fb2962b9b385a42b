// The boot link as the tests set it up and read it back.
#pragma once

#include <string>
#include <sys/utsname.h>
#include <unistd.h>

namespace testing_support {

// The normal image named after the running kernel: "zImage-" and its release.
inline std::string ReleaseImage()
{
    utsname system{};
    ::uname(&system);
    return std::string("zImage-") + system.release;
}

// The text of /boot/zImage, or "" when it is no link.
inline std::string BootLinkText()
{
    char text[256] = {};
    return ::readlink("/boot/zImage", text, sizeof text - 1) > 0 ? text : "";
}

} // namespace testing_support
