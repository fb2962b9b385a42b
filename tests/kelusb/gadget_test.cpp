// The gadget set-up script against a configfs-like tmpfs tree: which steps
// it takes, in which order, and that teardown leaves nothing behind.
#include "private_dev.h"
#include "sandbox.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

namespace {

using testing::HasSubstr;

constexpr const char* kCalls = "/tmp/gadget-calls";
constexpr const char* kGadget = "/sys/kernel/config/usb_gadget/kel";

// Commands that act on mounts and modules only record their calls; rmdir
// removes a whole folder, as configfs drops a directory's attribute files
// with it.
void InstallStubs()
{
    const std::string record = std::string("echo \"$(basename \"$0\") $*\" >>") + kCalls + "\n";
    sandbox::WriteFile("/tmp/stubs/mount", "#!/bin/sh\n" + record + "touch /tmp/mounted\n");
    sandbox::WriteFile("/tmp/stubs/umount", "#!/bin/sh\n" + record + "rm -f /tmp/mounted\n");
    sandbox::WriteFile("/tmp/stubs/mountpoint",
                       "#!/bin/sh\n" + record + "[ \"$2\" = /dev/ffs-kel ] && [ -e /tmp/mounted ]\n");
    sandbox::WriteFile("/tmp/stubs/modprobe", "#!/bin/sh\n" + record);
    sandbox::WriteFile("/tmp/stubs/rmdir", "#!/bin/sh\n" + record + "rm -r \"$@\"\n");
    sandbox::Must("chmod +x /tmp/stubs/*");
}

void MakeConfigfsAndController()
{
    sandbox::MountTmpfs("/sys/kernel");
    std::filesystem::create_directories("/sys/kernel/config/usb_gadget");
    // /sys/class keeps net (eth0's address gives the serial) beside a udc.
    sandbox::Must("mkdir -p /tmp/class && mount --bind /sys/class /tmp/class");
    sandbox::MountTmpfs("/sys/class");
    sandbox::Must("mkdir -p /sys/class/net /sys/class/udc/musb-hdrc.0 && mount --bind /tmp/class/net /sys/class/net");
}

int Gadget(const std::string& step)
{
    return sandbox::Shell("PATH=/tmp/stubs:$PATH " KEL_GADGET_SCRIPT " " + step + " 2>>/tmp/gadget-errors");
}

TEST(GadgetSetUp, CreatesTheGadgetMountsFunctionFsAndBindsAfterKelusb)
{
    sandbox::Expect([] {
        sandbox::PrivateDev();
        sandbox::AddLink("eth0", {.mac = "02:00:00:00:00:0a", .up = true});
        InstallStubs();
        MakeConfigfsAndController();

        ASSERT_EQ(Gadget("setup"), 0) << sandbox::ReadFile("/tmp/gadget-errors").value_or("");
        auto read = [](const std::string& file) { return sandbox::ReadFile(std::string(kGadget) + "/" + file); };
        EXPECT_EQ(read("idVendor"), "0x1d6b\n");
        EXPECT_EQ(read("idProduct"), "0x0104\n");
        EXPECT_EQ(read("strings/0x409/serialnumber"), "02000000000A\n");
        EXPECT_EQ(read("strings/0x409/product"), "KEL controller\n");
        EXPECT_EQ(read("configs/c.1/strings/0x409/configuration"), "KEL management\n");
        EXPECT_TRUE(std::filesystem::is_directory(std::string(kGadget) + "/functions/ffs.kel"));
        EXPECT_EQ(std::filesystem::read_symlink(std::string(kGadget) + "/configs/c.1/ffs.kel"),
                  std::string(kGadget) + "/functions/ffs.kel");
        EXPECT_THAT(sandbox::ReadFile(kCalls).value_or(""), HasSubstr("mount -t functionfs kel /dev/ffs-kel\n"));

        // Binding waits for kelusb's endpoint files; without them it gives up.
        sandbox::WriteFile("/etc/default/kel-gadget", "KEL_USB_BIND_WAIT=1\n");
        EXPECT_EQ(Gadget("bind"), 1);
        EXPECT_THAT(sandbox::ReadFile("/tmp/gadget-errors").value_or(""),
                    HasSubstr("kelusb has not set up its function at /dev/ffs-kel within 1 s"));
        EXPECT_FALSE(read("UDC").has_value());
        sandbox::WriteFile("/dev/ffs-kel/ep2", "");
        EXPECT_EQ(Gadget("bind"), 0);
        EXPECT_EQ(read("UDC"), "musb-hdrc.0\n");

        EXPECT_EQ(Gadget("teardown"), 0) << sandbox::ReadFile("/tmp/gadget-errors").value_or("");
        EXPECT_FALSE(std::filesystem::exists(kGadget));
        std::string calls = sandbox::ReadFile(kCalls).value_or("");
        size_t unmount = calls.find("umount /dev/ffs-kel");
        size_t remove = calls.find("rmdir " + std::string(kGadget) + "/configs/c.1/strings/0x409");
        EXPECT_NE(unmount, std::string::npos) << calls;
        EXPECT_LT(unmount, remove) << "FunctionFS is unmounted before the gadget goes";
        // A second teardown has nothing left to do.
        EXPECT_EQ(Gadget("teardown"), 0);
    });
}

} // namespace
