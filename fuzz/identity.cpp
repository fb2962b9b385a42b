// The identity files' parser: the input read as /bootloader/boardinfo.txt
// and as /etc/vela-info into one record (each file ignores the other's
// keys), then the versions and the device-information text made from it.
#include "identity.h"
#include "require.h"

#include <string>

namespace {

bool Printable(const char* text)
{
    for (; text != nullptr && *text != '\0'; ++text)
        if (*text < 0x20 || *text > 0x7E)
            return false;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string_view text(reinterpret_cast<const char*>(data), size);
    vantrel::PlatformInfo info{};
    vantrel::ParseIdentityText(text, vantrel::IdentityFile::kBoard, info);
    vantrel::ParseIdentityText(text, vantrel::IdentityFile::kImage, info);

    for (const char* value : {info.productName, info.boardName, info.displayName, info.versionText,
                              info.bootloaderName, info.bootloaderVersionText, info.buildNumber, info.buildType,
                              info.buildImage, info.timestampText})
        fuzz::Require(Printable(value), "values are cut at their first character outside printable ASCII");

    vantrel::ParseVersion(info.versionText);
    vantrel::ParseVersion(info.bootloaderVersionText);
    // The application text as the library reads it: up to 255 bytes, to the first NUL.
    std::string app(text.substr(0, 255));
    if (auto device = vantrel::DeviceInfoText(info, app.c_str()))
        fuzz::Require(device->size() <= 255, "the device-information text fits its 255 characters");
    vantrel::ReleaseStrings(info);
    return 0;
}
