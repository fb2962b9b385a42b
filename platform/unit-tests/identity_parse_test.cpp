// The identity files' line syntax, driven by a table of fixture files.
#include "identity.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace {

using vantrel::IdentityFile;
using vantrel::PlatformInfo;

std::string Fixture(const std::string& name)
{
    // Binary mode hands CR and control bytes to the parser unchanged; a missing fixture fails the
    // test and yields empty text.
    std::ifstream in(std::string(IDENTITY_FIXTURES) + "/" + name, std::ios::binary);
    EXPECT_TRUE(in.good()) << name;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Every field that holds something, one per line.
std::string Describe(const PlatformInfo& info)
{
    std::ostringstream out;
    // Null strings and zero numbers are left out, so an untouched PlatformInfo describes as empty
    // text and an expected string lists only what the files set.
    auto text = [&](const char* key, const char* value) {
        if (value)
            out << key << "=" << value << "\n";
    };
    auto number = [&](const char* key, long value) {
        if (value)
            out << key << "=" << value << "\n";
    };
    text("product", info.productName);
    text("board", info.boardName);
    if (info.usbProductId)
        out << "usb=0x" << std::hex << info.usbProductId << std::dec << "\n";
    number("project", info.projectId);
    number("rev", info.boardRevision);
    number("pin", info.resetGpioPin);
    text("display", info.displayName);
    text("version", info.versionText);
    text("bootloader", info.bootloaderName);
    text("blversion", info.bootloaderVersionText);
    text("number", info.buildNumber);
    text("type", info.buildType);
    text("image", info.buildImage);
    text("timestamp", info.timestampText);
    const std::tm& t = info.buildTime;
    // Any non-zero year, month, day, hour or minute prints the time; tm_year counts from 1900 and
    // tm_mon from 0, so 202312081230 shows as y123 m11 d8 H12 M30.
    if (t.tm_year || t.tm_mon || t.tm_mday || t.tm_hour || t.tm_min)
        out << "time=y" << t.tm_year << " m" << t.tm_mon << " d" << t.tm_mday << " H" << t.tm_hour << " M"
            << t.tm_min << "\n";
    return out.str();
}

struct Case {
    const char* board; // fixture names, nullptr for an absent file
    const char* image;
    std::string expected;
};

// gtest names each instance by its two fixture names, with - for an absent file.
void PrintTo(const Case& c, std::ostream* out) { *out << (c.board ? c.board : "-") << " + " << (c.image ? c.image : "-"); }

class IdentityFiles : public testing::TestWithParam<Case> {};

TEST_P(IdentityFiles, ParseIntoTheCache)
{
    const Case& c = GetParam();
    PlatformInfo info{};
    // The board file is parsed before the image file, the order the mixed cases expect when both
    // carry a product name and USB id.
    if (c.board)
        vantrel::ParseIdentityText(Fixture(c.board), IdentityFile::kBoard, info);
    if (c.image)
        vantrel::ParseIdentityText(Fixture(c.image), IdentityFile::kImage, info);
    EXPECT_EQ(Describe(info), c.expected);
    // The strings the parser set are released at the end of each case.
    vantrel::ReleaseStrings(info);
}

// Every field vela-full.txt sets besides product and usb.
const std::string kImageFields = "display=Demo\nversion=2.10\nbootloader=u-boot\nblversion=1.4.2\nnumber=42\n"
                                 "type=release\nimage=base\ntimestamp=202312081230\ntime=y123 m11 d8 H12 M30\n";

INSTANTIATE_TEST_SUITE_P(
    Fixtures, IdentityFiles,
    testing::Values(
        Case{"board-full.txt", nullptr, "product=Demo Controller\nboard=KEL-B200\nusb=0x1a2b\nproject=42\nrev=3\npin=17\n"},
        // A blank before '=' ends the key; a blank after it is the value's.
        Case{"board-blanks.txt", nullptr, "usb=0xc1\npin=5\n"},
        // Failed conversions keep the earlier value; %hhu wraps.
        Case{"board-repeat.txt", nullptr, "project=-7\nrev=3\npin=44\n"},
        Case{"board-equals.txt", nullptr, "product=Demo\nboard=\n"},
        // 99 characters a read: the rest of a line is a line of its own.
        Case{"board-long-lines.txt", nullptr, "board=" + std::string(89, 'A') + "\nrev=4\n"},
        Case{"board-control-chars.txt", nullptr, "product=Demo\nboard=B\n"},
        Case{nullptr, "vela-full.txt", "product=Vela Product\nusb=0xc1\n" + kImageFields},
        // The board's product name and USB id win over the image's.
        Case{"board-full.txt", "vela-full.txt",
             "product=Demo Controller\nboard=KEL-B200\nusb=0x1a2b\nproject=42\nrev=3\npin=17\n" + kImageFields},
        Case{"board-zero-usb.txt", "vela-full.txt", "product=Board Name\nusb=0xc1\n" + kImageFields},
        Case{nullptr, "vela-quotes.txt",
             "product=First\nusb=0x12\ndisplay=\nversion=3.0\ntype=a\"b\"c\nimage=\ntimestamp=2023x\n"
             "time=y123 m0 d0 H0 M0\n"},
        Case{nullptr, nullptr, ""}));

TEST(IdentityFiles, KeysOfTheOtherFileAreIgnored)
{
    PlatformInfo info{};
    // Each reader takes only its own file's keys, so lines meant for the other file leave info
    // unchanged.
    vantrel::ParseIdentityText("VERSION=\"1.0\"\nPRODUCT=\"x\"\n", IdentityFile::kBoard, info);
    vantrel::ParseIdentityText("BoardRev=3\nProductName=y\n", IdentityFile::kImage, info);
    EXPECT_EQ(Describe(info), "");
    vantrel::ReleaseStrings(info);
}

TEST(CopyInfoValue, QuotedAndUnquoted)
{
    struct Row {
        const char* value;
        bool quoted;
        const char* result;
    };
    // Quoted values keep what lies between the first and the last quote (x"a"b"y gives a"b), stop
    // at a tab, and give empty text without a closing quote. Unquoted values end at the first
    // control or non-ASCII byte, so CR, DEL and the bytes of é all cut. Each row starts from
    // earlier, so an empty result shows it was replaced.
    for (Row row : {Row{"\"Demo\"\n", true, "Demo"}, Row{"x\"a\"b\"y", true, "a\"b"}, Row{"\"one\n", true, ""},
                    Row{"none\n", true, ""}, Row{"\"\"", true, ""}, Row{"\"tab\there\"", true, "tab"},
                    Row{"plain text\r\n", false, "plain text"}, Row{"\x7f" "x", false, ""},
                    Row{"caf\xc3\xa9", false, "caf"}}) {
        char* field = strdup("earlier");
        vantrel::CopyInfoValue(row.value, &field, row.quoted);
        EXPECT_STREQ(field, row.result) << row.value;
        free(field);
    }
}

TEST(Version, ThreePartsFromTheDottedText)
{
    struct Row {
        const char* text;
        std::array<uint8_t, 3> version;
    };
    // Empty parts are skipped (..3 gives 3, 0, 0). A part's number ends at its first non-digit
    // (1-rc2.4 gives 1 and 4), and a leading blank is allowed. Only three parts count, and 300
    // wraps to 44 in a byte; null and empty give zeros.
    for (Row row : {Row{"2.10", {2, 10, 0}}, Row{"1.2.3.4", {1, 2, 3}}, Row{"1..5.7", {1, 5, 7}},
                    Row{"..3", {3, 0, 0}}, Row{"1-rc2.4", {1, 4, 0}}, Row{"a.2.b", {0, 2, 0}},
                    Row{" 7. 8", {7, 8, 0}}, Row{"", {0, 0, 0}}, Row{"300.1", {44, 1, 0}}, Row{nullptr, {0, 0, 0}}})
        EXPECT_EQ(vantrel::ParseVersion(row.text), row.version) << (row.text ? row.text : "(null)");
}

void BuildImage(PlatformInfo& info)
{
    // One image holding the display name and all four build values DeviceInfoText needs.
    vantrel::ParseIdentityText("DISPLAY_NAME=\"Demo\"\nBUILD_NUMBER=\"42\"\nBUILD_TYPE=\"release\"\n"
                               "BUILD_IMAGE=\"base\"\nTIMESTAMP=\"202312081230\"\n",
                               IdentityFile::kImage, info);
}

TEST(DeviceInfo, DisplayNameDateBuildAndImage)
{
    PlatformInfo info{};
    BuildImage(info);
    // The first line is the display name and the build time as dd Mon yyyy HH:MM; a null or empty
    // application text leaves out the Application part.
    EXPECT_EQ(vantrel::DeviceInfoText(info, nullptr), "Demo (08 Dec 2023 12:30)\nBuild:\t42 (release)\nImage:\tbase\n");
    EXPECT_EQ(vantrel::DeviceInfoText(info, ""), "Demo (08 Dec 2023 12:30)\nBuild:\t42 (release)\nImage:\tbase\n");
    EXPECT_EQ(vantrel::DeviceInfoText(info, "Pump control 1.2"),
              "Demo (08 Dec 2023 12:30)\nBuild:\t42 (release)\nImage:\tbase\n\nApplication:\nPump control 1.2");
    vantrel::ReleaseStrings(info);
}

TEST(DeviceInfo, CutAt255Characters)
{
    PlatformInfo info{};
    BuildImage(info);
    std::string app(255, 'a');
    // The whole text is cut to 255 characters: the header through Application: and its line feed
    // takes 71, leaving room for 184 a's.
    auto text = vantrel::DeviceInfoText(info, app.c_str());
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(text->size(), 255u);
    EXPECT_EQ(text->substr(0, 73), "Demo (08 Dec 2023 12:30)\nBuild:\t42 (release)\nImage:\tbase\n\nApplication:\naa");

    vantrel::CopyInfoValue("\"" + std::string(300, 'n') + "\"", &info.buildNumber, true);
    // A 300-character build number is cut the same way: 32 characters come before it, so 223 n's
    // remain and nothing follows.
    text = vantrel::DeviceInfoText(info, nullptr);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, "Demo (08 Dec 2023 12:30)\nBuild:\t" + std::string(255 - 32, 'n'));
    vantrel::ReleaseStrings(info);
}

TEST(DeviceInfo, NeedsAllFourBuildValues)
{
    for (char* PlatformInfo::*field :
         {&PlatformInfo::timestampText, &PlatformInfo::buildNumber, &PlatformInfo::buildType, &PlatformInfo::buildImage}) {
        PlatformInfo info{};
    BuildImage(info);
        free(info.*field);
        info.*field = nullptr;
        EXPECT_FALSE(vantrel::DeviceInfoText(info, "app").has_value());
        vantrel::ReleaseStrings(info);
    }
}

TEST(DeviceInfo, WithoutDisplayNameTheProductNameOrAPlainWordStands)
{
    PlatformInfo info{};
    BuildImage(info);
    free(info.displayName);
    info.displayName = nullptr;
    EXPECT_EQ(vantrel::DeviceInfoText(info, nullptr)->substr(0, 30), "Unknown device (08 Dec 2023 12");
    vantrel::ParseIdentityText("ProductName=Demo Controller\n", IdentityFile::kBoard, info);
    EXPECT_EQ(vantrel::DeviceInfoText(info, nullptr)->substr(0, 31), "Demo Controller (08 Dec 2023 12");
    vantrel::ReleaseStrings(info);
}

TEST(DeviceInfo, UnparsedTimestampShowsZeroFields)
{
    PlatformInfo info{};
    BuildImage(info);
    // A zeroed tm has tm_year 0 and tm_mon 0, which print as 1900 and Jan.
    info.buildTime = std::tm{};
    EXPECT_EQ(vantrel::DeviceInfoText(info, nullptr)->substr(0, 24), "Demo (00 Jan 1900 00:00)");
    vantrel::ReleaseStrings(info);
}

} // namespace
