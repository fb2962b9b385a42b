// The demo device as tests, demos and fuzz targets build it inside a
// sandbox: interfaces (veth links whose far ends live on a peer host or in
// a namespace of their own), identity files and a /boot with both images.
#pragma once

#include "peer_host.h"

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace sandbox {

// The identity files of the demo device.
constexpr std::string_view kDemoBoardInfo = "UsbDeviceId=0x1A2B\nProductName=Demo Controller\n";
constexpr std::string_view kDemoImageInfo = "VERSION=\"2.10.3\"\nBL_VERSION=\"1.4.2\"\n";
// The same with the build values that make a device-information text:
// "Demo (08 Dec 2023 12:30)\nBuild:\t42 (release)\nImage:\tbase\n".
constexpr std::string_view kDemoImageInfoWithBuild =
    "VERSION=\"2.10.3\"\nDISPLAY_NAME=\"Demo\"\nBL_VERSION=\"1.4.2\"\nBUILD_NUMBER=\"42\"\n"
    "BUILD_TYPE=\"release\"\nBUILD_IMAGE=\"base\"\nTIMESTAMP=\"202312081230\"\n";
// Every field the files can hold, for a device that answers with all of them.
constexpr std::string_view kDemoBoardInfoInFull =
    "ProjectId=17\nBoardRev=3\nResetGpioPin=42\nUsbDeviceId=0x1A2B\nBoardName=kel-demo\n"
    "ProductName=Demo Controller\n";
constexpr std::string_view kDemoImageInfoInFull =
    "VERSION=\"2.10.3\"\nDISPLAY_NAME=\"Demo\"\nBOOTLOADER=\"u-boot\"\nBL_VERSION=\"1.4.2\"\n"
    "BUILD_NUMBER=\"42\"\nBUILD_TYPE=\"release\"\nBUILD_IMAGE=\"base\"\nTIMESTAMP=\"202312081230\"\n";

// Writes /bootloader/boardinfo.txt and /etc/vela-info.
void WriteIdentity(std::string_view board_info = kDemoBoardInfo, std::string_view image_info = kDemoImageInfo);

// The normal image named after the running kernel: "zImage-" and its release.
std::string ReleaseImage();
// The text of /boot/zImage, or "" when it is no link.
std::string BootLinkText();

// A tmpfs /boot with the recovery image and the running kernel's image,
// the boot link naming the latter.
void MakeBootImages();

struct Interface {
    std::string name{};
    std::string mac{};
    std::string cidr{};                    // empty: no IPv4 address
    std::optional<unsigned> lease{};       // a dynamic address with this lifetime
    std::string gateway{};                 // empty: no default route
    bool up = true;
    std::string peer_name{};               // the far end; empty: a namespace of its own
    std::string peer_cidr{};               // the far end's address, if any
};

// Adds the link, its address and route; the far end on `peer` when the
// interface names one.
void AddInterface(const Interface& interface, const PeerHost* peer = nullptr);

// Puts the interfaces' addresses and routes back as AddInterface made them,
// after the code under test changed them; one run of ip, for callers that
// do it often (a fuzz target, after each input that changed them).
void RestoreAddresses(std::span<const Interface> interfaces);

} // namespace sandbox
