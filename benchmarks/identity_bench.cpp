// The identity parser on the files of a real image: board information and
// image information with the keys the library reads among many it does not.
#include "identity.h"

#include <benchmark/benchmark.h>

#include <string_view>

namespace {

// Board-information text, parsed with IdentityFile::kBoard. Its keys beyond those read add bytes
// that the parser must pass over.
constexpr std::string_view kBoardInfo =
    "ProjectId=42\n"
    "BoardRev=3\n"
    "ResetGpioPin=17\n"
    "UsbDeviceId=0x1A2B\n"
    "BoardName=KEL-B200\n"
    "ProductName=Demo Controller\n"
    "SerialFlash=mx25l6405d\n"
    "RamSize=512\n"
    "EthPhy0=0x01\n"
    "EthPhy1=0x02\n"
    "ManufacturingDate=2023-11-14\n"
    "TestStation=ICT-07\n";

constexpr std::string_view kImageInfo =
    "NAME=\"Vela Linux\"\n"
    "ID=vela\n"
    "PRODUCT=\"Vela Product\"\n"
    "USB_PRODUCT_ID=\"0x00C1\"\n"
    "VERSION=\"2.10.3\"\n"
    "VERSION_ID=2.10.3\n"
    "DISPLAY_NAME=\"Demo\"\n"
    "BOOTLOADER=\"u-boot\"\n"
    "BL_VERSION=\"1.4.2\"\n"
    "BUILD_NUMBER=\"1742\"\n"
    "BUILD_TYPE=\"release\"\n"
    "BUILD_IMAGE=\"base\"\n"
    "BUILD_HOST=\"builder-03\"\n"
    "TIMESTAMP=\"202312081230\"\n"
    "HOME_URL=\"https://example.com/vela\"\n";

// Each iteration parses into a zero-initialised PlatformInfo and calls ReleaseStrings before the
// next, so each pass starts from the same state.
void Parse(benchmark::State& state, std::string_view text, vantrel::IdentityFile file)
{
    for (auto _ : state) {
        vantrel::PlatformInfo info{};
        vantrel::ParseIdentityText(text, file, info);
        // Keeps the compiler from dropping the parse, whose result is otherwise unused.
        benchmark::DoNotOptimize(info.productName);
        vantrel::ReleaseStrings(info);
    }
    // Gives throughput: for example, 1000 iterations over a 300-byte text report 300000 bytes.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// Both files and what the cache then gives: the versions and the
// device-information text.
void ParseBothAndDescribe(benchmark::State& state)
{
    for (auto _ : state) {
        vantrel::PlatformInfo info{};
        // Both files fill one PlatformInfo, board first and image second. The version texts read
        // next come from the image file.
        vantrel::ParseIdentityText(kBoardInfo, vantrel::IdentityFile::kBoard, info);
        vantrel::ParseIdentityText(kImageInfo, vantrel::IdentityFile::kImage, info);
        benchmark::DoNotOptimize(vantrel::ParseVersion(info.versionText));
        benchmark::DoNotOptimize(vantrel::ParseVersion(info.bootloaderVersionText));
        auto text = vantrel::DeviceInfoText(info, "Demo application 1.0\n");
        benchmark::DoNotOptimize(text);
        vantrel::ReleaseStrings(info);
    }
}

} // namespace

// Each capture registers Parse with one text and its file kind under its own name.
BENCHMARK_CAPTURE(Parse, boardinfo_txt, kBoardInfo, vantrel::IdentityFile::kBoard);
BENCHMARK_CAPTURE(Parse, vela_info, kImageInfo, vantrel::IdentityFile::kImage);
BENCHMARK(ParseBothAndDescribe);
