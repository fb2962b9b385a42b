// The identity cache: loaded once per process, on the first call that needs
// it, then served without a lock.
#include "vantrel.h"

#include "identity.h"
#include "kel/unique_fd.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <string>
#include <unistd.h>

namespace vantrel {

namespace {

// Constant-initialised and trivially destructible: nothing runs before the
// library's constructor or after its destructor.
constinit PlatformInfo gInfo{};
std::atomic<uint8_t> gLoaded{0};
// The identity lock, around the first load. Constant-initialised, it exists
// before the library's constructor runs and needs no teardown, so explicit
// calls of InitVantrel and DestroyVantrel, once or many times, are safe.
constinit std::mutex gIdentityLock;

// Identity files are a few hundred bytes; anything past this is not one.
constexpr size_t kLargestIdentityFile = 64 * 1024;

std::optional<std::string> ReadSmallFile(const char* path, size_t limit)
{
    kel::UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
    if (!fd)
        return std::nullopt;
    std::string text;
    char chunk[512];
    while (text.size() < limit) {
        ssize_t n = ::read(fd.get(), chunk, std::min(sizeof chunk, limit - text.size()));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        text.append(chunk, static_cast<size_t>(n));
    }
    return text;
}

void ParseFile(const char* path, IdentityFile file)
{
    if (auto text = ReadSmallFile(path, kLargestIdentityFile))
        ParseIdentityText(*text, file, gInfo);
}

void ResetInfo()
{
    ReleaseStrings(gInfo);
    std::memset(gInfo.serialNumber, 0, sizeof gInfo.serialNumber);
    gInfo.usbProductId = 0;
    gInfo.projectId = 0;
    gInfo.boardRevision = 0;
    gInfo.resetGpioPin = 0;
    gInfo.platformVersion.store(0, std::memory_order_relaxed);
    gInfo.bootloaderVersion.store(0, std::memory_order_relaxed);
    gInfo.buildTime = std::tm{};
    gInfo.appTextLength = 0;
}

void LoadPlatformInfo()
{
    std::lock_guard lock(gIdentityLock);
    if (gLoaded.load(std::memory_order_acquire))
        return; // another thread loaded while this one waited
    ResetInfo();
    ParseFile("/bootloader/boardinfo.txt", IdentityFile::kBoard);
    ParseFile("/etc/vela-info", IdentityFile::kImage);
    uint8_t mac[6];
    if (kel_plt_GetMacAddress("eth0", mac)) {
        for (int i = 0; i < 6; ++i)
            std::snprintf(gInfo.serialNumber + 2 * i, 3, "%02X", mac[i]);
    }
    gLoaded.store(1, std::memory_order_release);
}

const PlatformInfo& Info()
{
    if (!gLoaded.load(std::memory_order_acquire))
        LoadPlatformInfo();
    return gInfo;
}

// The version bytes are parsed on first use, outside the lock: threads that
// race store the same value.
std::array<uint8_t, 3> CachedVersion(std::atomic<uint32_t>& cache, const char* text)
{
    uint32_t packed = cache.load(std::memory_order_relaxed);
    if (packed == 0) {
        auto parts = ParseVersion(text);
        packed = uint32_t{parts[0]} | uint32_t{parts[1]} << 8 | uint32_t{parts[2]} << 16;
        cache.store(packed, std::memory_order_relaxed);
    }
    return {static_cast<uint8_t>(packed), static_cast<uint8_t>(packed >> 8), static_cast<uint8_t>(packed >> 16)};
}

} // namespace

} // namespace vantrel

using namespace vantrel;

extern "C" __attribute__((constructor)) int InitVantrel(void)
{
    return 0; // the identity lock is ready from the start
}

// Empties the identity cache; the next getter loads it again.
extern "C" __attribute__((destructor)) int DestroyVantrel(void)
{
    std::lock_guard lock(gIdentityLock);
    gLoaded.store(0, std::memory_order_release);
    ReleaseStrings(gInfo);
    return 0;
}

extern "C" void kel_plt_GetPlatformProductName(char** name)
{
    *name = Info().productName;
}

extern "C" int kel_plt_GetSerialNumber(char* serial)
{
    const PlatformInfo& info = Info();
    std::memcpy(serial, info.serialNumber, 12);
    return info.serialNumber[0] ? 12 : 0;
}

extern "C" void kel_plt_GetPlatformVersion(uint8_t* major, uint8_t* minor, uint8_t* patch, uint8_t* fourth)
{
    auto version = CachedVersion(gInfo.platformVersion, Info().versionText);
    *major = version[0];
    *minor = version[1];
    *patch = version[2];
    *fourth = 0;
}

extern "C" void kel_plt_GetBootloaderVersion(uint8_t* major, uint8_t* minor, uint8_t* patch)
{
    auto version = CachedVersion(gInfo.bootloaderVersion, Info().bootloaderVersionText);
    *major = version[0];
    *minor = version[1];
    *patch = version[2];
}

extern "C" uint32_t kel_plt_GetUsbProductId(void)
{
    return Info().usbProductId;
}

extern "C" uint8_t kel_plt_GetBoardRevision(void)
{
    return Info().boardRevision;
}

extern "C" uint8_t kel_plt_GetResetGpioPin(void)
{
    return Info().resetGpioPin;
}

extern "C" void kel_plt_GetDeviceInfo(char** text)
{
    Info();
    // Callers must not overlap here: the texts are replaced without the lock.
    std::free(gInfo.appText);
    gInfo.appText = nullptr;
    gInfo.appTextLength = 0;
    kel::UniqueFd app(::open("/mnt/user/app-info", O_RDONLY | O_CLOEXEC));
    if (app) {
        char buffer[256] = {};
        if (::read(app.get(), buffer, 255) > 0) {
            gInfo.appText = ::strdup(buffer);
            gInfo.appTextLength = static_cast<uint8_t>(gInfo.appText ? std::strlen(gInfo.appText) : 0);
        }
    }

    std::free(gInfo.deviceInfo);
    gInfo.deviceInfo = nullptr;
    if (auto info = DeviceInfoText(gInfo, gInfo.appText))
        gInfo.deviceInfo = ::strdup(info->c_str());
    *text = gInfo.deviceInfo;
}
