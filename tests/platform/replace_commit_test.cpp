// The rename is the commit of every replacement: when the folder cannot be
// synced after it, the new file or link is what every reader sees, so the
// writer reports success, the same in all three writers.
#include "boot_link.h"
#include "device.h"
#include "seccomp_fault.h"
#include "sandbox.h"
#include "vantrel.h"

#include <gtest/gtest.h>

#include <functional>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr int kNoSeccomp = 77;

struct Writer {
    const char* name;
    std::function<void()> prepare;
    // Descriptors the writer holds open before it locks the folder, whose
    // descriptor is the one synced.
    int opened_before;
    std::function<int()> write;
    int success;
    std::function<std::string()> result; // what readers see afterwards
    std::string expected;
};

TEST(ReplaceCommit, FailedFolderSyncAfterTheRenameCountsAsDone)
{
    const Writer writers[] = {
        {"network file", [] { sandbox::MountTmpfs("/etc/systemd/network"); }, 1,
         [] {
             uint8_t echoed = 0;
             return kel_plt_SetNetworkInfo("eth0", 1, 0, 0, 0, 1, &echoed);
         },
         1, [] { return sandbox::ReadFile("/etc/systemd/network/10-eth0.network").value_or(""); },
         "[Match]\nName=eth0\n\n[Network]\nDHCP=v4\n\n[DHCP]\nUseDomains=true\n"},
        {"DHCP client file",
         [] {
             sandbox::MountTmpfs("/etc/dhcp");
             sandbox::WriteFile("/etc/dhcp/eth0.conf", "interface \"eth0\" {\n}\n");
         },
         0,
         [] {
             static const uint8_t kIdentifier[] = {0x01, 0xAB};
             return kel_plt_SetInterfaceDhcpClientId("eth0", kIdentifier, sizeof kIdentifier);
         },
         1, [] { return sandbox::ReadFile("/etc/dhcp/eth0.conf").value_or(""); },
         "interface \"eth0\" {\n  send dhcp-client-identifier 00:01:AB;\n}\n"},
        {"boot link",
         [] {
             testing_support::MakeBootImages();
             kel_plt_ToggleMode(1); // the journal's socket is open from here on
         },
         0, [] { return kel_plt_ToggleMode(0); }, 0, [] { return testing_support::BootLinkText(); },
         "zImage-recovery"},
    };
    for (const Writer& writer : writers) {
        SCOPED_TRACE(writer.name);
        sandbox::Expect([&] {
            sandbox::AddLink("eth0");
            writer.prepare();
            pid_t child = ::fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                int next = ::dup(0);
                ::close(next);
                if (!testing_support::FailSyscall(__NR_fsync, EIO, static_cast<unsigned>(next + writer.opened_before)))
                    ::_exit(kNoSeccomp);
                ::_exit(writer.write() == writer.success ? 0 : 1);
            }
            int status = 0;
            ASSERT_EQ(::waitpid(child, &status, 0), child);
            ASSERT_TRUE(WIFEXITED(status)) << sandbox::DescribeStatus(status);
            if (WEXITSTATUS(status) == kNoSeccomp)
                GTEST_SKIP() << "no seccomp filters here";
            EXPECT_EQ(WEXITSTATUS(status), 0) << "the writer reported a failure";
            EXPECT_EQ(writer.result(), writer.expected);
        });
    }
}

} // namespace
