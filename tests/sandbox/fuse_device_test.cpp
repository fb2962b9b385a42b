// The FUSE core of the device stand-ins, seen through plain system calls.
#include "fuse_device.h"
#include "sandbox.h"
#include "standin_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <filesystem>
#include <poll.h>
#include <sys/select.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>

namespace {

using namespace std::chrono_literals;
using namespace standin_test;
using sandbox::FuseAnswer;
using sandbox::FuseDevice;
using sandbox::FuseFile;
using sandbox::FuseOpen;

// Long enough for a loaded machine or qemu; reached only when a test fails.
constexpr auto kPatience = 10s;

// Makes /tmp/<name> and any missing parents and returns the path; an existing folder is fine, and
// FuseDevice needs the mountpoint to exist already.
std::string Folder(const std::string& name)
{
    std::string path = "/tmp/" + name;
    std::filesystem::create_directories(path);
    return path;
}

// The entry names of `folder`, sorted so that tests compare against a fixed list whatever order
// the file system lists them in.
std::vector<std::string> Names(const std::string& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// 0 when stat succeeds, otherwise its errno, so a test can expect ENOENT directly.
int StatError(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? 0 : errno;
}

// A file handing out queued chunks, one per read; reads wait while none is queued.
struct Chunks {
    // The front chunk answers the next read; the test thread fills the deque under Hold() and the
    // callback empties it on the device's thread.
    std::deque<std::vector<uint8_t>> queued; // guarded by the device's lock

    // The callback keeps `this`, so each test declares its Chunks before the FuseDevice; locals
    // are destroyed in reverse order, so the device stops before the deque goes away.
    FuseFile File()
    {
        // Empty queue: std::nullopt, so the read waits until Changed(). Otherwise one whole chunk
        // is handed out, whatever size the read asked for.
        return {.read = [this](const FuseOpen&, size_t, int64_t) -> std::optional<FuseAnswer> {
            if (queued.empty())
                return std::nullopt;
            FuseAnswer answer{.data = std::move(queued.front())};
            queued.pop_front();
            return answer;
        }};
    }
};

// Blocks until exactly `readers` reads of `path` are kept waiting in the device, or false after
// kPatience. Wait() checks again after every answered request, so no polling loop is needed.
bool WaitForReaders(FuseDevice& dev, const std::string& path, size_t readers)
{
    auto lock = dev.Hold();
    return dev.Wait(lock, kPatience, [&] { return dev.WaitingReads(path) == readers; });
}

TEST(FuseDevice, RefusesToMountOutsideASandbox)
{
    // Not inside sandbox::Expect, so the constructor ends the process with code 126 and that
    // message instead of mounting.
    EXPECT_EXIT(FuseDevice dev("/tmp"), testing::ExitedWithCode(126), "refusing to mount a FUSE file system");
}

TEST(FuseDevice, HiddenFilesAreNotFoundUntilShown)
{
    sandbox::Expect([] {
        std::string root = Folder("hidden");
        {
            // Inner scope, so the device is destroyed before the last check that the mount is
            // gone.
            FuseDevice dev(root);
            ASSERT_TRUE(dev.Mounted());
            EXPECT_EQ(MountsAt(root), 1);
            dev.Add("now", FuseFile{});
            // Added hidden: lookups answer ENOENT and the folder listing leaves it out, as the
            // next two checks show.
            dev.Add("later", FuseFile{}, false);
            EXPECT_EQ(StatError(root + "/later"), ENOENT);
            EXPECT_EQ(Names(root), std::vector<std::string>{"now"});

            dev.SetVisible("later", true);
            struct stat st {};
            ASSERT_EQ(::stat((root + "/later").c_str(), &st), 0);
            EXPECT_TRUE(S_ISREG(st.st_mode));
            EXPECT_EQ(Names(root), (std::vector<std::string>{"later", "now"}));
            // Hidden right after a successful stat: with entry and attribute timeouts of 0 the
            // kernel asks again, so ENOENT comes at once.
            dev.SetVisible("later", false);
            EXPECT_EQ(StatError(root + "/later"), ENOENT) << "nothing cached";

            // Folders are made on the way, and hiding one hides what is below.
            dev.Add("gpio17/value", FuseFile{});
            // Adding "gpio17/value" made the folder gpio17.
            ASSERT_EQ(::stat((root + "/gpio17").c_str(), &st), 0);
            EXPECT_TRUE(S_ISDIR(st.st_mode));
            EXPECT_EQ(StatError(root + "/gpio17/value"), 0);
            // Hiding the folder makes its lookup fail, so nothing below it can be reached.
            dev.SetVisible("gpio17", false);
            EXPECT_EQ(StatError(root + "/gpio17/value"), ENOENT);
        }
        EXPECT_EQ(MountsAt(root), 0) << "unmounted when destroyed";
    });
}

TEST(FuseDevice, EachWriteArrivesWholeAndEachReadWithTheCallersSize)
{
    sandbox::Expect([] {
        std::vector<size_t> writes, reads;
        std::vector<int64_t> offsets;
        FuseDevice dev(Folder("whole"));
        // The same FuseFile goes in twice: Add takes it by value, so "stream" keeps seekable false
        // and only "seekable" gets true.
        FuseFile file{
            .read = [&](const FuseOpen&, size_t size, int64_t offset) -> std::optional<FuseAnswer> {
                reads.push_back(size);
                offsets.push_back(offset);
                // Always three bytes; the test looks at the size and offset the callback was
                // given.
                return FuseAnswer{.data = {'a', 'b', 'c'}};
            },
            .write = [&](const FuseOpen&, std::span<const uint8_t> data, int64_t) -> ssize_t {
                writes.push_back(data.size());
                return static_cast<ssize_t>(data.size());
            },
        };
        dev.Add("stream", file);
        file.seekable = true;
        dev.Add("seekable", file);

        kel::UniqueFd stream = Open("/tmp/whole/stream", O_RDWR);
        ASSERT_TRUE(stream);
        std::vector<uint8_t> big(128 * 1024, 0x5A); // the largest that arrives whole
        // 131072 bytes in one write() must arrive as one callback; the check at the end expects
        // exactly one entry of that size.
        EXPECT_EQ(Write(stream.get(), big).result, static_cast<long>(big.size()));
        EXPECT_EQ(Write(stream.get(), std::vector<uint8_t>{1, 2, 3}).result, 3);
        // Asks for 100 bytes: with direct I/O the callback sees 100 and its 3 bytes come back.
        Io read = Read(stream.get(), 100);
        EXPECT_EQ(read.data, (std::vector<uint8_t>{'a', 'b', 'c'}));
        // Not seekable, so lseek fails with ESPIPE.
        EXPECT_EQ(::lseek(stream.get(), 0, SEEK_SET), -1);
        EXPECT_EQ(errno, ESPIPE);

        kel::UniqueFd seekable = Open("/tmp/whole/seekable", O_RDONLY);
        ASSERT_TRUE(seekable);
        // Seeking to 5 makes the next read's callback see offset 5.
        EXPECT_EQ(::lseek(seekable.get(), 5, SEEK_SET), 5);
        EXPECT_EQ(Read(seekable.get(), 10).result, 3);

        // The vectors were filled on the device's thread under its lock, so they are read under it
        // too.
        auto lock = dev.Hold();
        EXPECT_EQ(writes, (std::vector<size_t>{big.size(), 3}));
        // One callback per read(): the 100 from the stream and the 10 from the seekable file.
        EXPECT_EQ(reads, (std::vector<size_t>{100, 10}));
        EXPECT_EQ(offsets.back(), 5);
    });
}

TEST(FuseDevice, ErrorsReachTheCallerUnchanged)
{
    // Probed before the sandbox starts; where ioctls do not reach the kernel, the ioctl checks in
    // the loop are skipped.
    bool ioctls = IoctlReachesKernel(_IO('x', 1));
    sandbox::Expect([ioctls] {
        int answer = 0; // the negative errno every call gets
        FuseDevice dev(Folder("errors"));
        dev.Add("file", {
                            .read = [&](const FuseOpen&, size_t, int64_t) -> std::optional<FuseAnswer> {
                                return FuseAnswer{.result = answer};
                            },
                            .write = [&](const FuseOpen&, std::span<const uint8_t>, int64_t) -> ssize_t {
                                return answer;
                            },
                            .ioctl = [&](const FuseOpen&, unsigned, std::span<const uint8_t>,
                                         size_t) { return FuseAnswer{.result = answer}; },
                        });
        kel::UniqueFd fd = Open("/tmp/errors/file", O_RDWR);
        ASSERT_TRUE(fd);
        // `error` is what the callbacks answer (negated), `seen` is the errno the caller must get.
        struct Case {
            int error, seen;
        };
        // Larger values are the kernel's own restart codes: they become EIO.
        for (Case c : {Case{EPERM, EPERM}, Case{EIO, EIO}, Case{EAGAIN, EAGAIN}, Case{EINTR, EINTR},
                       Case{ENODEV, ENODEV}, Case{ESHUTDOWN, ESHUTDOWN}, Case{EPROTO, EPROTO}, Case{511, 511},
                       Case{512, EIO}, Case{100000, EIO}}) {
            {
                // Changed under the lock because the callbacks read `answer` on the device's
                // thread.
                auto lock = dev.Hold();
                answer = -c.error;
            }
            // Even EAGAIN is a real answer here, not std::nullopt, so the read ends with it at
            // once instead of waiting.
            Io read = Read(fd.get(), 8);
            EXPECT_EQ(read.result, -1);
            EXPECT_EQ(read.error, c.seen) << "read answered " << c.error;
            Io write = Write(fd.get(), std::vector<uint8_t>{1});
            EXPECT_EQ(write.result, -1);
            EXPECT_EQ(write.error, c.seen) << "write answered " << c.error;
            if (ioctls) {
                Io ioctl = Ioctl(fd.get(), _IO('x', 1));
                EXPECT_EQ(ioctl.result, -1);
                EXPECT_EQ(ioctl.error, c.seen) << "ioctl answered " << c.error;
            }
        }
    });
}

TEST(FuseDevice, WaitingReadsAreAnsweredInOrderWhenChanged)
{
    sandbox::Expect([] {
        Chunks chunks;
        FuseDevice dev(Folder("waiting"));
        dev.Add("data", chunks.File());
        // Two opens: reads on one descriptor take turns in the kernel.
        kel::UniqueFd one = Open("/tmp/waiting/data", O_RDONLY);
        kel::UniqueFd two = Open("/tmp/waiting/data", O_RDONLY);
        ASSERT_TRUE(one && two);

        // The read runs on its own thread and waits there.
        BlockedCall first([&] { return Read(one.get(), 64); });
        // The second read starts only once the first is kept, which fixes the order in which they
        // wait.
        ASSERT_TRUE(WaitForReaders(dev, "data", 1));
        BlockedCall second([&] { return Read(two.get(), 64); });
        ASSERT_TRUE(WaitForReaders(dev, "data", 2));
        {
            auto lock = dev.Hold();
            // One Changed() answers both waiting reads in their order: the first gets {1}, the
            // second {2, 2}.
            chunks.queued = {{1}, {2, 2}};
        }
        dev.Changed("data");
        EXPECT_EQ(first.Join().data, std::vector<uint8_t>{1});
        EXPECT_EQ(second.Join().data, (std::vector<uint8_t>{2, 2}));
        EXPECT_EQ(dev.WaitingReads("data"), 0u);
    });
}

TEST(FuseDevice, SignalEndsAWaitingReadWithEintr)
{
    sandbox::Expect([] {
        Chunks chunks;
        FuseDevice dev(Folder("interrupt"));
        dev.Add("data", chunks.File());
        kel::UniqueFd fd = Open("/tmp/interrupt/data", O_RDONLY);
        ASSERT_TRUE(fd);

        BlockedCall reader([&] { return Read(fd.get(), 64); });
        ASSERT_TRUE(WaitForReaders(dev, "data", 1));
        // A signal to the reading thread ends its waiting read.
        reader.Interrupt();
        Io io = reader.Join();
        EXPECT_EQ(io.result, -1);
        EXPECT_EQ(io.error, EINTR);
        EXPECT_EQ(dev.WaitingReads("data"), 0u) << "the interrupted read is not kept";
        {
            auto lock = dev.Hold();
            // No Changed() is needed below: a new read asks the callback directly.
            chunks.queued = {{9}};
        }
        EXPECT_EQ(Read(fd.get(), 64).data, std::vector<uint8_t>{9}) << "the data goes to the next read";
    });
}

TEST(FuseDevice, NonBlockingReadGetsEagainInsteadOfWaiting)
{
    sandbox::Expect([] {
        Chunks chunks;
        FuseDevice dev(Folder("nonblock"));
        dev.Add("data", chunks.File());
        // With O_NONBLOCK the callback's std::nullopt becomes EAGAIN, and no read is kept.
        kel::UniqueFd fd = Open("/tmp/nonblock/data", O_RDONLY | O_NONBLOCK);
        ASSERT_TRUE(fd);
        Io io = Read(fd.get(), 64);
        EXPECT_EQ(io.result, -1);
        EXPECT_EQ(io.error, EAGAIN);
        EXPECT_EQ(dev.WaitingReads("data"), 0u);
    });
}

TEST(FuseDevice, PollAndSelectSeeTheFilesEventsAndWakeWhenChanged)
{
    sandbox::Expect([] {
        bool raised = false; // guarded by the device's lock
        FuseDevice dev(Folder("poll"));
        // As a sysfs GPIO value file signals an edge.
        dev.Add("value", {.poll = [&](const FuseOpen&) { return raised ? unsigned{POLLPRI | POLLERR} : 0u; }});
        kel::UniqueFd fd = Open("/tmp/poll/value", O_RDONLY);
        ASSERT_TRUE(fd);

        pollfd now{fd.get(), POLLPRI, 0};
        // Zero timeout and not raised: no descriptor ready.
        EXPECT_EQ(::poll(&now, 1, 0), 0);
        short revents = 0;
        BlockedCall waiter([&] {
            pollfd wait{fd.get(), POLLPRI, 0};
            Io io;
            // Waits up to 60 s for POLLPRI.
            io.result = ::poll(&wait, 1, 60'000);
            revents = wait.revents;
            return io;
        });
        auto lock = dev.Hold();
        // Holds off the change until the poller has asked to be woken, so Changed() reaches a poll
        // that really waits.
        ASSERT_TRUE(dev.Wait(lock, kPatience, [&] { return dev.WaitingPolls("value") == 1; }));
        raised = true;
        // Released before joining: the poll callback runs on the device's thread under this lock,
        // so holding it here would stop the poll from being answered.
        lock.unlock();
        dev.Changed("value");
        EXPECT_EQ(waiter.Join().result, 1);
        EXPECT_EQ(revents, POLLPRI | POLLERR);

        fd_set except;
        FD_ZERO(&except);
        FD_SET(fd.get(), &except);
        timeval zero{};
        // select's exceptfds ask for POLLPRI; `raised` is still true, so it returns 1 at once
        // despite the zero timeout.
        EXPECT_EQ(::select(fd.get() + 1, nullptr, nullptr, &except, &zero), 1);
        EXPECT_TRUE(FD_ISSET(fd.get(), &except));
    });
}

// The shapes of PTP_EXTTS_REQUEST (16 bytes in) and of a query with 8 bytes out.
constexpr unsigned long kSet = _IOW('x', 1, uint8_t[16]);
// _IOR with 8 bytes out, so the callback's out_size is 8.
constexpr unsigned long kGet = _IOR('x', 2, uint64_t);

TEST(FuseDevice, IoctlCarriesItsArgumentBothWays)
{
    // Either shape not passed to the kernel here skips the whole test.
    if (!IoctlReachesKernel(kSet) || !IoctlReachesKernel(kGet))
        GTEST_SKIP() << "qemu-user answers ioctls it does not know with ENOSYS and never passes them on";
    sandbox::Expect([] {
        std::vector<uint8_t> got;
        size_t room = 0;
        FuseDevice dev(Folder("ioctl"));
        // kSet keeps the 16 input bytes; any other request records out_size and answers 7 with
        // nine bytes.
        dev.Add("ptp0", {.ioctl = [&](const FuseOpen&, unsigned request, std::span<const uint8_t> in, size_t out_size) {
                     if (request == kSet) {
                         got.assign(in.begin(), in.end());
                         return FuseAnswer{};
                     }
                     room = out_size;
                     // Nine bytes for eight of room: only the first eight reach `value`, as
                     // checked below.
                     return FuseAnswer{.result = 7, .data = {1, 2, 3, 4, 5, 6, 7, 8, 9}};
                 }});
        kel::UniqueFd fd = Open("/tmp/ioctl/ptp0", O_RDWR);
        ASSERT_TRUE(fd);
        std::array<uint8_t, 16> set{};
        for (size_t i = 0; i < set.size(); ++i)
            set[i] = static_cast<uint8_t>(i + 1);
        // The default FuseAnswer has result 0, which ioctl() returns.
        EXPECT_EQ(::ioctl(fd.get(), kSet, set.data()), 0);
        uint64_t value = 0;
        EXPECT_EQ(::ioctl(fd.get(), kGet, &value), 7) << "the return value passes";
        uint8_t bytes[8];
        // Compared as bytes so the check does not depend on byte order.
        std::memcpy(bytes, &value, sizeof value);
        EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 8), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}))
            << "the out argument is cut to its size";
        auto lock = dev.Hold();
        EXPECT_EQ(got, std::vector<uint8_t>(set.begin(), set.end()));
        // The room the callback saw is the size coded in kGet, 8 bytes.
        EXPECT_EQ(room, sizeof value);
    });
}

TEST(FuseDevice, MountsOnASingleFile)
{
    sandbox::Expect([] {
        // An empty regular file is needed as the mountpoint for a single-file device.
        sandbox::WriteFile("/tmp/ptp0", "");
        // Like /dev/ptp0: reads return whole 32-byte events.
        auto events = [](const FuseOpen&, size_t size, int64_t) -> std::optional<FuseAnswer> {
            // Whole 32-byte events only: a read of 40 gets 40 / 32 * 32 = 32 bytes.
            return FuseAnswer{.data = std::vector<uint8_t>(size / 32 * 32, 0xEE)};
        };
        FuseDevice dev("/tmp/ptp0", {.read = events});
        ASSERT_TRUE(dev.Mounted());
        struct stat st {};
        ASSERT_EQ(::stat("/tmp/ptp0", &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        kel::UniqueFd fd = Open("/tmp/ptp0", O_RDONLY);
        ASSERT_TRUE(fd);
        EXPECT_EQ(Read(fd.get(), 40).data, std::vector<uint8_t>(32, 0xEE));
        dev.Changed(""); // the file itself
    });
}

TEST(FuseDevice, OpenAndReleaseSeeTheSameOpenFile)
{
    sandbox::Expect([] {
        std::vector<std::pair<uint64_t, int>> opens;
        std::vector<uint64_t> releases;
        bool refuse = false;
        FuseDevice dev(Folder("opens"));
        dev.Add("file", {.open =
                             [&](const FuseOpen& open) {
                                 if (refuse)
                                     return -EACCES;
                                 opens.emplace_back(open.id, open.flags);
                                 return 0;
                             },
                         .release = [&](const FuseOpen& open) { releases.push_back(open.id); }});
        {
            kel::UniqueFd first = Open("/tmp/opens/file", O_WRONLY);
            kel::UniqueFd second = Open("/tmp/opens/file", O_RDONLY);
            ASSERT_TRUE(first && second);
        }
        auto lock = dev.Hold();
        ASSERT_TRUE(dev.Wait(lock, kPatience, [&] { return releases.size() == 2; }));
        ASSERT_EQ(opens.size(), 2u);
        // Each open file description gets its own id.
        EXPECT_NE(opens[0].first, opens[1].first);
        EXPECT_EQ(opens[0].second & O_ACCMODE, O_WRONLY);
        EXPECT_EQ(opens[1].second & O_ACCMODE, O_RDONLY);
        // Sorted because the two releases may arrive in either order.
        std::sort(releases.begin(), releases.end());
        EXPECT_EQ(releases, (std::vector<uint64_t>{opens[0].first, opens[1].first}));
        // Set under the lock, then released so the open callback can run on the device's thread.
        refuse = true;
        lock.unlock();
        // The callback's -EACCES reaches open(), which fails with EACCES.
        EXPECT_FALSE(Open("/tmp/opens/file", O_RDONLY));
        EXPECT_EQ(errno, EACCES);
    });
}

TEST(FuseDevice, StopsWhileAFileIsOpenAndAReadWaits)
{
    sandbox::Expect([] {
        Chunks chunks;
        // Held by pointer so the device can be destroyed while the descriptor and the waiting
        // reader still live.
        auto dev = std::make_unique<FuseDevice>(Folder("stop"));
        dev->Add("data", chunks.File());
        kel::UniqueFd fd = Open("/tmp/stop/data", O_RDONLY);
        ASSERT_TRUE(fd);
        BlockedCall reader([&] { return Read(fd.get(), 64); });
        ASSERT_TRUE(WaitForReaders(*dev, "data", 1));

        // Destroying the device: the waiting read ends with ENODEV, later reads on the open
        // descriptor get ENOTCONN, and the mount is gone.
        dev.reset();
        Io waited = reader.Join();
        EXPECT_EQ(waited.result, -1);
        EXPECT_EQ(waited.error, ENODEV);
        Io later = Read(fd.get(), 64);
        EXPECT_EQ(later.result, -1);
        EXPECT_EQ(later.error, ENOTCONN);
        EXPECT_EQ(MountsAt("/tmp/stop"), 0);
    });
}

// A test process is client and server at once. Killed while one of its
// threads waits for an answer, it must still end: the kernel waits for the
// answer uninterruptibly, and only the end of the connection releases it.
TEST(FuseDevice, KilledProcessEndsWhileItsOwnReadWaits)
{
    sandbox::Expect([] {
        // The child writes one byte once its own read is waiting in its device.
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        std::string root = Folder("killed");
        // Flushed before fork so buffered output is not written twice.
        std::fflush(nullptr);
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        // The child is both server and client: its device answers its own reader thread.
        if (child == 0) {
            ::close(ready[0]);
            Chunks chunks;
            FuseDevice dev(root);
            dev.Add("data", chunks.File());
            kel::UniqueFd fd = Open(root + "/data", O_RDONLY);
            std::thread reader([&] { Read(fd.get(), 8); });
            // After signalling, the child pauses until killed; any failure exits with 1, which
            // closes the pipe and ends the parent's read with 0 bytes.
            if (WaitForReaders(dev, "data", 1) && ::write(ready[1], "r", 1) == 1)
                for (;;)
                    ::pause();
            ::_exit(1);
        }
        ::close(ready[1]);
        char byte = 0;
        ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "the child's read never waited";
        // The mount's st_dev names its connection folder under fusectl, used below only if the
        // child hangs.
        struct stat mounted {};
        ASSERT_EQ(::stat(root.c_str(), &mounted), 0);

        ::kill(child, SIGKILL);
        // Reaps the child without blocking, trying again until it ends or kPatience passes.
        bool ended = sandbox::WaitFor([&] { return ::waitpid(child, nullptr, WNOHANG) == child; }, kPatience);
        EXPECT_TRUE(ended) << "the killed process hangs on its own connection";
        // Writing to the connection's abort file ends it, which frees the child so waitpid can
        // return.
        if (!ended) {
            // Free it so the sandbox can end: abort the connection by hand.
            ::mkdir("/tmp/fusectl", 0700);
            ::mount("fusectl", "/tmp/fusectl", "fusectl", 0, nullptr);
            sandbox::WriteFile("/tmp/fusectl/" + std::to_string(mounted.st_dev) + "/abort", "1");
            ::waitpid(child, nullptr, 0);
        }
    });
}

} // namespace
