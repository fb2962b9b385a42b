// Device identity: the board and image identity files, parsed into one
// cache. The parsing is a plain function of the text.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace vantrel {

// Strings are heap strings owned by the record (null when no source gives
// them); ReleaseStrings() frees them.
struct PlatformInfo {
    char* productName;
    char* boardName;
    char serialNumber[13]; // 12 upper-case hex digits and a NUL; empty without eth0's MAC
    uint32_t usbProductId;
    int32_t projectId;
    uint8_t boardRevision;
    uint8_t resetGpioPin;
    char* displayName;
    char* versionText;
    std::atomic<uint32_t> platformVersion; // major | minor << 8 | patch << 16, parsed on first use
    char* bootloaderName;
    char* bootloaderVersionText;
    std::atomic<uint32_t> bootloaderVersion;
    char* buildNumber;
    char* buildType;
    char* buildImage;
    char* timestampText;
    std::tm buildTime;
    char* deviceInfo;
    uint8_t appTextLength;
    char* appText;
};

void ReleaseStrings(PlatformInfo& info);

enum class IdentityFile { kBoard, kImage };

// Parses the text of /bootloader/boardinfo.txt or /etc/vela-info into `info`,
// read as the device reads it: pieces of at most 99 characters, '=' the only
// delimiter, later keys replacing earlier ones.
void ParseIdentityText(std::string_view text, IdentityFile file, PlatformInfo& info);

// Stores a new heap string through `destination` (freeing the old one): the
// value, or in quoted mode what lies between its first and last double
// quote, cut at its first character outside printable ASCII.
void CopyInfoValue(std::string_view value, char** destination, bool quoted);

// Major, minor and patch from a dotted version text ("2.10" gives 2, 10, 0).
std::array<uint8_t, 3> ParseVersion(const char* text);

// The device-information text, or nothing while a build value is missing.
std::optional<std::string> DeviceInfoText(const PlatformInfo& info, const char* app_text);

} // namespace vantrel
