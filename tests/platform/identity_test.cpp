// Device identity from the real identity paths, in a sandbox of its own.
#include "sandbox.h"
#include "vantrel.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <latch>
#include <map>
#include <sys/inotify.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr const char* kBoardFile = "/bootloader/boardinfo.txt";
constexpr const char* kImageFile = "/etc/vela-info";
constexpr const char* kAppFile = "/mnt/user/app-info";

// UsbDeviceId in this board text, not USB_PRODUCT_ID in the image text, is what
// kel_plt_GetUsbProductId returns: 0x1A2B, printed as 6699 in the thread test.
constexpr const char* kBoard = "ProjectId=42\nBoardRev=3\nResetGpioPin=17\nUsbDeviceId=0x1A2B\n"
                               "BoardName=KEL-B200\nProductName=Demo Controller\n";
// VERSION "2.10" gives platform version {2, 10, 0, 0}, and BL_VERSION "1.4.2" gives bootloader
// version {1, 4, 2}.
constexpr const char* kImage = "VERSION=\"2.10\"\nDISPLAY_NAME=\"Demo\"\nBOOTLOADER=\"u-boot\"\nBL_VERSION=\"1.4.2\"\n"
                               "BUILD_NUMBER=\"42\"\nBUILD_TYPE=\"release\"\nBUILD_IMAGE=\"base\"\n"
                               "TIMESTAMP=\"202312081230\"\nUSB_PRODUCT_ID=\"0x00C1\"\n";
// DISPLAY_NAME with TIMESTAMP rendered as day, month name, year and time, then BUILD_NUMBER with
// BUILD_TYPE, then BUILD_IMAGE.
constexpr const char* kInfoText = "Demo (08 Dec 2023 12:30)\nBuild:\t42 (release)\nImage:\tbase\n";

std::array<uint8_t, 4> PlatformVersion()
{
    std::array<uint8_t, 4> v;
    // Prefilled with 0xff, so an all-zero result proves the function wrote zeros instead of
    // leaving the array untouched.
    v.fill(0xff);
    kel_plt_GetPlatformVersion(&v[0], &v[1], &v[2], &v[3]);
    return v;
}

std::array<uint8_t, 3> BootloaderVersion()
{
    std::array<uint8_t, 3> v;
    v.fill(0xff);
    kel_plt_GetBootloaderVersion(&v[0], &v[1], &v[2]);
    return v;
}

// The 12 bytes written, and the byte after them (never written).
std::pair<int, std::string> Serial()
{
    char serial[13];
    // All 13 bytes start as 'x'. The 13th must still be 'x' afterwards, so the serial is 12 bytes
    // with no terminator written.
    std::memset(serial, 'x', sizeof serial);
    int length = kel_plt_GetSerialNumber(serial);
    return {length, std::string(serial, sizeof serial)};
}

std::string ProductName()
{
    char* name = nullptr;
    // Fills in the pointer when it has a name; without a board file it stays null, shown as
    // "(null)".
    kel_plt_GetPlatformProductName(&name);
    return name ? name : "(null)";
}

std::string DeviceInfo()
{
    char* text = nullptr;
    kel_plt_GetDeviceInfo(&text);
    return text ? text : "(null)";
}

TEST(Identity, NoFilesGiveZerosButTheSerialComesFromEth0)
{
    sandbox::Expect([] {
        sandbox::AddLink("eth0", {.mac = "02:11:22:33:44:5a", .up = true});
        EXPECT_EQ(ProductName(), "(null)");
        EXPECT_EQ(kel_plt_GetUsbProductId(), 0u);
        EXPECT_EQ(kel_plt_GetBoardRevision(), 0);
        EXPECT_EQ(kel_plt_GetResetGpioPin(), 0);
        EXPECT_EQ(PlatformVersion(), (std::array<uint8_t, 4>{0, 0, 0, 0}));
        EXPECT_EQ(BootloaderVersion(), (std::array<uint8_t, 3>{0, 0, 0}));
        EXPECT_EQ(DeviceInfo(), "(null)");
        // MAC 02:11:22:33:44:5a becomes "02112233445A": the colons are dropped and the hex is
        // uppercased.
        EXPECT_EQ(Serial(), std::make_pair(12, std::string("02112233445Ax")));
    });
}

TEST(Identity, WithoutEth0TheSerialIsTwelveZeroBytes)
{
    sandbox::Expect([] {
        sandbox::AddLink("eth1");
        testing::internal::CaptureStderr();
        // Without eth0 the length is 0, and all 12 bytes are still written as NULs.
        EXPECT_EQ(Serial(), std::make_pair(0, std::string(12, '\0') + "x"));
        EXPECT_NE(testing::internal::GetCapturedStderr().find("eth0: Could not get interface's MAC address"),
                  std::string::npos);
    });
}

TEST(Identity, FilesAreReadOnceAndServedFromTheCache)
{
    sandbox::Expect([] {
        sandbox::AddLink("eth0", {.mac = "02:00:00:00:00:07", .up = true});
        sandbox::WriteFile(kBoardFile, kBoard);
        sandbox::WriteFile(kImageFile, kImage);

        EXPECT_EQ(ProductName(), "Demo Controller");
        EXPECT_EQ(kel_plt_GetUsbProductId(), 0x1A2Bu);
        EXPECT_EQ(kel_plt_GetBoardRevision(), 3);
        EXPECT_EQ(kel_plt_GetResetGpioPin(), 17);
        EXPECT_EQ(PlatformVersion(), (std::array<uint8_t, 4>{2, 10, 0, 0}));
        EXPECT_EQ(BootloaderVersion(), (std::array<uint8_t, 3>{1, 4, 2}));
        EXPECT_EQ(Serial(), std::make_pair(12, std::string("020000000007x")));
        EXPECT_EQ(DeviceInfo(), kInfoText);

        // A change to the identity files shows only in a new process.
        sandbox::WriteFile(kBoardFile, "BoardRev=9\nProductName=Other\n");
        sandbox::WriteFile(kImageFile, "VERSION=\"7.7.7\"\n");
        // Board and image values come from what the first calls loaded, not from the new file
        // contents.
        EXPECT_EQ(kel_plt_GetBoardRevision(), 3);
        EXPECT_EQ(ProductName(), "Demo Controller");
        EXPECT_EQ(PlatformVersion(), (std::array<uint8_t, 4>{2, 10, 0, 0}));
        EXPECT_EQ(DeviceInfo(), kInfoText);
    });
}

TEST(Identity, DeviceInfoReadsTheApplicationTextEveryTime)
{
    sandbox::Expect([] {
        sandbox::WriteFile(kImageFile, kImage);
        EXPECT_EQ(DeviceInfo(), kInfoText);

        sandbox::WriteFile(kAppFile, "Pump control 1.2\n");
        // Application text is read on each call and appended after a blank line and an
        // "Application:" header.
        EXPECT_EQ(DeviceInfo(), std::string(kInfoText) + "\nApplication:\nPump control 1.2\n");

        // Up to the first NUL, and at most 255 bytes of it.
        sandbox::WriteFile(kAppFile, std::string("short\0hidden", 12));
        // Cut at the NUL, with no newline added.
        EXPECT_EQ(DeviceInfo(), std::string(kInfoText) + "\nApplication:\nshort");
        sandbox::WriteFile(kAppFile, std::string(1000, 'a'));
        std::string text = DeviceInfo();
        // The whole returned text is 255 bytes: 71 bytes of image text and header, plus 184 of the
        // 1000 'a's.
        EXPECT_EQ(text.size(), 255u);
        EXPECT_EQ(text.substr(0, 73), std::string(kInfoText) + "\nApplication:\naa");

        // An empty application file adds no section at all.
        sandbox::WriteFile(kAppFile, "");
        EXPECT_EQ(DeviceInfo(), kInfoText);
    });
}

TEST(Identity, ExplicitSetUpAndTeardownMayRepeat)
{
    sandbox::Expect([] {
        sandbox::WriteFile(kBoardFile, kBoard);
        sandbox::WriteFile(kImageFile, kImage);
        EXPECT_EQ(ProductName(), "Demo Controller");
        // Teardown and set-up both return 0 when repeated.
        EXPECT_EQ(DestroyVantrel(), 0);
        EXPECT_EQ(DestroyVantrel(), 0);
        EXPECT_EQ(InitVantrel(), 0);
        EXPECT_EQ(InitVantrel(), 0);
        // The cache was emptied: the files are read again.
        sandbox::WriteFile(kBoardFile, "ProductName=Other Controller\n");
        EXPECT_EQ(ProductName(), "Other Controller");
        EXPECT_EQ(DestroyVantrel(), 0);
        EXPECT_EQ(ProductName(), "Other Controller") << "a getter after teardown loads again";
    });
}

TEST(Identity, ConcurrentFirstCallsLoadOnce)
{
    sandbox::Expect([] {
        sandbox::AddLink("eth0", {.mac = "02:00:00:00:00:07", .up = true});
        sandbox::WriteFile(kBoardFile, kBoard);
        sandbox::WriteFile(kImageFile, kImage);
        // Non-blocking, so the drain loop below ends once no events are left instead of blocking.
        int watcher = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        ASSERT_GE(watcher, 0);
        // IN_OPEN counts every open of each identity file.
        int board_watch = ::inotify_add_watch(watcher, kBoardFile, IN_OPEN);
        int image_watch = ::inotify_add_watch(watcher, kImageFile, IN_OPEN);

        constexpr int kThreads = 16;
        // The latch holds all 16 threads until each has arrived, so their first calls overlap.
        std::latch start(kThreads);
        std::vector<std::string> seen(kThreads);
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i) {
            threads.emplace_back([&, i] {
                start.arrive_and_wait();
                // i % 5 spreads five getters over 16 threads: getter 0 gets four threads, the
                // others three.
                switch (i % 5) {
                case 0: seen[i] = ProductName(); break;
                case 1: seen[i] = std::to_string(kel_plt_GetUsbProductId()); break;
                case 2: seen[i] = std::to_string(PlatformVersion()[1]); break;
                // Only the 12 written bytes are kept; the 13th is the untouched 'x'.
                case 3: seen[i] = Serial().second.substr(0, 12); break;
                case 4: seen[i] = std::to_string(BootloaderVersion()[2]); break;
                }
            });
        }
        for (std::thread& thread : threads)
            thread.join();

        for (int i = 0; i < kThreads; ++i) {
            const char* expected[] = {"Demo Controller", "6699", "10", "020000000007", "2"};
            EXPECT_EQ(seen[i], expected[i % 5]) << "thread " << i;
        }
        std::map<int, int> opens;
        // Aligned so each record can be cast to inotify_event.
        alignas(inotify_event) char events[4096];
        for (ssize_t n; (n = ::read(watcher, events, sizeof events)) > 0;) {
            for (char* p = events; p < events + n;) {
                auto* event = reinterpret_cast<inotify_event*>(p);
                ++opens[event->wd];
                // Each record is the fixed header plus len bytes of name.
                p += sizeof(inotify_event) + event->len;
            }
        }
        ::close(watcher);
        // Exactly one open per file means 16 concurrent first calls loaded the files once.
        EXPECT_EQ(opens[board_watch], 1);
        EXPECT_EQ(opens[image_watch], 1);
    });
}

} // namespace
