/*
 * Turns the text of the board and image identity files into one PlatformInfo record, and derives
 * the version numbers and device text from it. ParseIdentityText cuts the text into pieces,
 * ParsePiece splits each into key and value, and the board or image handler stores the value, by
 * sscanf conversion or through CopyInfoValue. The image handler fills the product name and USB
 * product ID only while they are unset, so the board file must be parsed first. ReleaseStrings
 * frees every heap string the record owns.
 */
#include "identity.h"

#include <algorithm>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <locale.h>

namespace vantrel {

namespace {

// Nulling after the free lets ReleaseStrings run again on the same record, as ResetInfo after
// DestroyVantrel does, without a double free.
void FreeString(char*& field)
{
    std::free(field);
    field = nullptr;
}

// The conversions named by the file format, applied as the C library applies
// them; a failed conversion leaves the field as it was.
template <typename T>
void Convert(std::string_view value, const char* format, T& field)
{
    // sscanf needs a NUL-terminated string, which a string_view slice does not give.
    std::string text(value);
    T converted{};
    // Trailing text is ignored: "12\n" and "12abc" with %d give 12, while "abc" leaves the field
    // unchanged.
    if (std::sscanf(text.c_str(), format, &converted) == 1)
        field = converted;
}

void ApplyBoardValue(std::string_view key, std::string_view value, PlatformInfo& info)
{
    if (key == "ProjectId")
        Convert(value, "%d", info.projectId);
    else if (key == "BoardRev")
        Convert(value, "%hhu", info.boardRevision);
    else if (key == "ResetGpioPin")
        Convert(value, "%hhu", info.resetGpioPin);
    else if (key == "UsbDeviceId")
        Convert(value, "%X", info.usbProductId);
    else if (key == "BoardName")
        CopyInfoValue(value, &info.boardName, false);
    else if (key == "ProductName")
        CopyInfoValue(value, &info.productName, false);
}

void ApplyImageValue(std::string_view key, std::string_view value, PlatformInfo& info)
{
    struct Text {
        std::string_view key;
        // A pointer to member lets one loop serve all seven quoted text keys.
        char* PlatformInfo::*field;
    };
    static constexpr Text kTexts[] = {
        {"VERSION", &PlatformInfo::versionText},      {"DISPLAY_NAME", &PlatformInfo::displayName},
        {"BOOTLOADER", &PlatformInfo::bootloaderName}, {"BL_VERSION", &PlatformInfo::bootloaderVersionText},
        {"BUILD_NUMBER", &PlatformInfo::buildNumber}, {"BUILD_TYPE", &PlatformInfo::buildType},
        {"BUILD_IMAGE", &PlatformInfo::buildImage},
    };
    for (const Text& text : kTexts) {
        if (key == text.key) {
            CopyInfoValue(value, &(info.*text.field), true);
            return;
        }
    }
    if (key == "TIMESTAMP") {
        CopyInfoValue(value, &info.timestampText, true);
        // YYYYMMDDhhmm; a text that does not parse leaves what was not read.
        ::strptime(info.timestampText, "%4Y%2m%2d%2H%2M", &info.buildTime);
    } else if (key == "PRODUCT" && info.productName == nullptr) {
        // The board file's ProductName wins.
        CopyInfoValue(value, &info.productName, true);
    } else if (key == "USB_PRODUCT_ID" && info.usbProductId == 0) {
        // The quotes are stripped before the hex conversion, so a quoted 1A2B gives 0x1A2B; a
        // non-zero ID from the board's UsbDeviceId is kept.
        char* copy = nullptr;
        CopyInfoValue(value, &copy, true);
        Convert(copy, "%X", info.usbProductId);
        std::free(copy);
    }
}

// One read of at most 99 characters: '=' is the only delimiter; the key runs
// to the next '=', the value from after the '=' run to the next '=' or the
// end (the line end included).
void ParsePiece(std::string_view piece, IdentityFile file, PlatformInfo& info)
{
    // Reading stops at a NUL, as a C string would.
    piece = piece.substr(0, piece.find('\0'));
    size_t key_start = piece.find_first_not_of('=');
    if (key_start == std::string_view::npos)
        return;
    size_t key_end = piece.find('=', key_start);
    if (key_end == std::string_view::npos)
        return;
    // A run of '=' is one delimiter: "A==B" gives key A and value B, and a key followed only by
    // '=' is ignored.
    size_t value_start = piece.find_first_not_of('=', key_end);
    if (value_start == std::string_view::npos)
        return;
    std::string_view key = piece.substr(key_start, key_end - key_start);
    // With no further '=' the length is huge and substr stops at the piece's end, so "K=v\n" gives
    // "v\n" while "K=v=w" gives "v".
    std::string_view value = piece.substr(value_start, piece.find('=', value_start) - value_start);
    if (file == IdentityFile::kBoard)
        ApplyBoardValue(key, value, info);
    else
        ApplyImageValue(key, value, info);
}

} // namespace

void ReleaseStrings(PlatformInfo& info)
{
    // Every owned char* field of PlatformInfo must be in this list, or ResetInfo and
    // DestroyVantrel would not free it.
    for (char** field : {&info.productName, &info.boardName, &info.displayName, &info.versionText,
                         &info.bootloaderName, &info.bootloaderVersionText, &info.buildNumber, &info.buildType,
                         &info.buildImage, &info.timestampText, &info.deviceInfo, &info.appText})
        FreeString(*field);
}

void ParseIdentityText(std::string_view text, IdentityFile file, PlatformInfo& info)
{
    constexpr size_t kLongestRead = 99; // the reader's buffer holds 100 bytes
    while (!text.empty()) {
        size_t line_end = text.find('\n');
        // A 150-character line becomes pieces of 99 and 51 characters, and the second is parsed as
        // a line of its own; the line feed stays in its piece.
        size_t length = std::min(line_end == std::string_view::npos ? text.size() : line_end + 1, kLongestRead);
        ParsePiece(text.substr(0, length), file, info);
        text.remove_prefix(length);
    }
}

void CopyInfoValue(std::string_view value, char** destination, bool quoted)
{
    std::string_view result;
    if (!quoted) {
        result = value;
    } else {
        size_t first = value.find('"');
        size_t last = value.rfind('"');
        // A single quote, or none, leaves the result empty, so an empty string replaces the old
        // value.
        if (first != std::string_view::npos && last != first)
            result = value.substr(first + 1, last - first - 1);
    }
    size_t printable = 0;
    // Bytes from 0x80 up stop the copy whether char is signed or not, as does the line feed.
    while (printable < result.size() && result[printable] >= 0x20 && result[printable] <= 0x7E)
        ++printable;
    char* copy = static_cast<char*>(std::malloc(printable + 1));
    if (copy == nullptr)
        return; // keeps the earlier value
    result.copy(copy, printable);
    copy[printable] = '\0';
    // The old string is freed only once its replacement exists.
    std::free(*destination);
    *destination = copy;
}

std::array<uint8_t, 3> ParseVersion(const char* text)
{
    std::array<uint8_t, 3> version{};
    if (text == nullptr)
        return version;
    std::string_view rest(text);
    for (uint8_t& part : version) {
        // A run of dots is one separator; leading dots are skipped.
        size_t start = rest.find_first_not_of('.');
        if (start == std::string_view::npos)
            break;
        rest.remove_prefix(start);
        size_t end = rest.find('.');
        std::string piece(rest.substr(0, end));
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
        if (std::sscanf(piece.c_str(), "%hhu", &part) != 1)
            part = 0;
    }
    return version;
}

std::optional<std::string> DeviceInfoText(const PlatformInfo& info, const char* app_text)
{
    // Each of these four is required; the display name is not.
    if (!info.timestampText || !info.buildNumber || !info.buildType || !info.buildImage)
        return std::nullopt;

    // English month names whatever locale the calling program chose.
    char date[20] = {};
    // If the C locale cannot be made, the date stays empty.
    if (locale_t posix = ::newlocale(LC_ALL_MASK, "C", locale_t{})) {
        ::strftime_l(date, sizeof date, "%d %b %Y %H:%M", &info.buildTime, posix);
        ::freelocale(posix);
    }
    // Without a display name the text still says which device it is.
    const char* name = info.displayName ? info.displayName : info.productName ? info.productName : "Unknown device";

    char text[256];
    std::snprintf(text, sizeof text, "%s (%s)\nBuild:\t%s (%s)\nImage:\t%s\n", name, date, info.buildNumber,
                  info.buildType, info.buildImage);
    if (app_text != nullptr && app_text[0] != '\0') {
        size_t used = std::strlen(text);
        // The application text gets only the room left, so the whole text stays within 255
        // characters.
        std::snprintf(text + used, sizeof text - used, "\nApplication:\n%s", app_text);
    }
    return std::string(text);
}

} // namespace vantrel
