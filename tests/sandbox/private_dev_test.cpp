// The sandbox's own /dev: the usual devices work, and nothing made there
// reaches the host.
#include "private_dev.h"
#include "sandbox.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sstream>
#include <filesystem>
#include <fstream>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>

namespace {

// Counts the mounts in /proc/self/mountinfo whose mount point is `target` and whose source is
// `source`; more than one means a mount was stacked twice.
int MountsOn(const std::string& target, const std::string& source)
{
    std::ifstream mountinfo("/proc/self/mountinfo");
    int count = 0;
    // Fields: id parent major:minor root target options ... - type source options
    for (std::string line; std::getline(mountinfo, line);) {
        std::istringstream fields(line);
        std::string id, parent, device, root, point, word;
        // The fifth field is the mount point; the optional fields after the mount options vary in
        // number, hence the skip below.
        fields >> id >> parent >> device >> root >> point;
        // Skips up to the lone "-" that ends the optional fields; after it come the filesystem
        // type and the source.
        while (fields >> word && word != "-") {
        }
        std::string type, from;
        fields >> type >> from;
        if (point == target && from == source)
            ++count;
    }
    return count;
}

TEST(PrivateDev, RefusesOutsideASandbox)
{
    // PrivateDev must end the process itself when not in a sandbox, so it runs in a death test
    // that checks both exit code and message.
    EXPECT_EXIT(sandbox::PrivateDev(), testing::ExitedWithCode(126), "refusing to replace /dev outside a sandbox");
}

TEST(PrivateDev, HoldsTheUsualDevicesAndKeepsNewFilesFromTheHost)
{
    sandbox::Expect([] {
        sandbox::PrivateDev();
        // The second call must not stack another tmpfs on /dev, which MountsOn checks just below.
        sandbox::PrivateDev(); // a second call changes nothing
        EXPECT_EQ(MountsOn("/dev", "sandbox-dev"), 1);

        struct stat st {};
        for (const char* device : {"/dev/null", "/dev/zero", "/dev/full", "/dev/random", "/dev/urandom", "/dev/tty",
                                   "/dev/fuse"})
            EXPECT_TRUE(::stat(device, &st) == 0 && S_ISCHR(st.st_mode)) << device;
        // Writing to /dev/null must succeed and four bytes read from /dev/zero must all be zero,
        // through a real shell.
        EXPECT_EQ(sandbox::Shell("echo gone >/dev/null && head -c 4 /dev/zero | od -An -tx1 | grep -q '00 00 00 00'"),
                  0);

        // A terminal from the sandbox's own devpts.
        int master = ::posix_openpt(O_RDWR | O_NOCTTY);
        ASSERT_GE(master, 0) << std::strerror(errno);
        ASSERT_EQ(::grantpt(master), 0);
        ASSERT_EQ(::unlockpt(master), 0);
        // rfind at position 0 is a prefix test: the pty's name must lie under the sandbox's own
        // /dev/pts.
        EXPECT_EQ(std::string(::ptsname(master)).rfind("/dev/pts/", 0), 0u);
        ::close(master);

        struct statfs fs {};
        ASSERT_EQ(::statfs("/dev/shm", &fs), 0);
        // /dev/shm must be its own tmpfs, not a plain folder on the /dev tmpfs.
        EXPECT_EQ(fs.f_type, TMPFS_MAGIC);
        EXPECT_EQ(std::filesystem::read_symlink("/dev/fd"), "/proc/self/fd");
        EXPECT_EQ(std::filesystem::read_symlink("/dev/stderr"), "/proc/self/fd/2");

        sandbox::WriteFile("/dev/sandbox-private-marker", "x");
        EXPECT_TRUE(std::filesystem::exists("/dev/sandbox-private-marker"));
        // /dev/kmsg is not among the bound devices, so the private /dev must lack it.
        EXPECT_FALSE(std::filesystem::exists("/dev/kmsg")) << "only the devices named are there";
    });
    // Outside Expect, back in the host's view: a file made in the private /dev must not show up
    // here.
    EXPECT_FALSE(std::filesystem::exists("/dev/sandbox-private-marker"));
}

} // namespace
