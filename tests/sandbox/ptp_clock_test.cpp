// The PTP clock stand-in, seen through plain system calls as a program sees
// /dev/ptp0.
#include "ptp_clock.h"
#include "sandbox.h"
#include "standin_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <linux/ptp_clock.h>
#include <poll.h>
#include <sys/stat.h>

namespace {

using namespace std::chrono_literals;
using namespace standin_test;
using sandbox::PtpClock;

// How long the tests wait for the device's thread before counting a step as failed.
constexpr auto kPatience = 10s;

// Sends one PTP_EXTTS_REQUEST and keeps errno only when the call failed.
Io RequestExtts(int fd, uint32_t channel, uint32_t flags)
{
    ptp_extts_request request{};
    request.index = channel;
    request.flags = flags;
    Io io;
    io.result = ::ioctl(fd, PTP_EXTTS_REQUEST, &request);
    io.error = io.result < 0 ? errno : 0;
    return io;
}

TEST(PtpClock, ServesPushedEventsAsKernelRecords)
{
    sandbox::Expect([] {
        PtpClock clock;
        kel::UniqueFd fd = Open("/dev/ptp0", O_RDWR);
        ASSERT_TRUE(fd);
        clock.Push({.seconds = 1700000000, .nanoseconds = 123456789, .channel = 3, .flags = 1});
        clock.Push({.seconds = -2, .nanoseconds = 5, .channel = 1});

        // Room for three records with two queued: the read returns what is queued instead of
        // waiting to fill the buffer.
        Io io = Read(fd.get(), 3 * sizeof(ptp_extts_event)); // room for more than is queued
        // Both pushes come back from one read, in the order they were pushed.
        ASSERT_EQ(io.result, long{2 * sizeof(ptp_extts_event)});
        ptp_extts_event events[2];
        std::memcpy(events, io.data.data(), sizeof events);
        EXPECT_EQ(events[0].t.sec, 1700000000);
        EXPECT_EQ(events[0].t.nsec, 123456789u);
        EXPECT_EQ(events[0].index, 3u);
        EXPECT_EQ(events[0].flags, 1u);
        EXPECT_EQ(events[1].t.sec, -2);
        EXPECT_EQ(events[1].t.nsec, 5u);
        EXPECT_EQ(events[1].index, 1u);
        // Both records went out in that one read, and each is counted as taken.
        EXPECT_EQ(clock.Snapshot().taken, 2u);
    });
}

TEST(PtpClock, ReadsTakeWholeRecordsAndWaitForOne)
{
    sandbox::Expect([] {
        PtpClock clock;
        kel::UniqueFd fd = Open("/dev/ptp0", O_RDWR);
        ASSERT_TRUE(fd);
        // Neither 31 nor 33 is a multiple of 32, so both fail with EINVAL although nothing is
        // queued.
        EXPECT_EQ(Read(fd.get(), 31).error, EINVAL);
        EXPECT_EQ(Read(fd.get(), 33).error, EINVAL);

        pollfd ready{fd.get(), POLLIN, 0};
        // A zero timeout returns at once; this empty poll alone counts as a reader back for more.
        EXPECT_EQ(::poll(&ready, 1, 0), 0) << "nothing queued";
        EXPECT_TRUE(clock.WaitUntilDrained(kPatience)) << "a poll with nothing queued is a reader back for more";

        // The read blocks with nothing queued; WaitUntilDrained confirms it reached the device
        // before the push.
        BlockedCall reader([&] { return Read(fd.get(), 32); });
        ASSERT_TRUE(clock.WaitUntilDrained(kPatience));
        clock.Push({.nanoseconds = 7});
        Io io = reader.Join();
        ASSERT_EQ(io.result, 32);
        EXPECT_EQ(io.data, PtpClock::EventBytes({.nanoseconds = 7}));
        // The reader has taken the record and has not polled or read again, so reader_back is
        // false.
        EXPECT_FALSE(clock.WaitUntilDrained(0ms)) << "not back yet";

        clock.Push({.nanoseconds = 8});
        // Anything queued makes poll report the file readable.
        EXPECT_EQ(::poll(&ready, 1, 5000), 1);
        EXPECT_EQ(ready.revents, POLLIN);
    });
}

TEST(PtpClock, FaultsComeInTurnWithEvents)
{
    sandbox::Expect([] {
        PtpClock clock;
        kel::UniqueFd fd = Open("/dev/ptp0", O_RDWR);
        ASSERT_TRUE(fd);
        clock.Push({.nanoseconds = 1});
        clock.PushShortRead(20);
        clock.PushError(ENODEV);
        clock.Push({.nanoseconds = 2});

        // The read has room for two records, but the short record behind the first event ends the
        // run.
        EXPECT_EQ(Read(fd.get(), 64).result, 32) << "a fault ends a run of whole records";
        EXPECT_EQ(Read(fd.get(), 64).result, 20);
        EXPECT_EQ(Read(fd.get(), 64).error, ENODEV);
        // The last pushed event comes out only after the short record and the error were each
        // handed out.
        Io last = Read(fd.get(), 64);
        EXPECT_EQ(last.data, PtpClock::EventBytes({.nanoseconds = 2}));
    });
}

TEST(PtpClock, RunsAnActionAsTheNextEventIsTaken)
{
    sandbox::Expect([] {
        PtpClock clock;
        kel::UniqueFd fd = Open("/dev/ptp0", O_RDWR);
        ASSERT_TRUE(fd);
        // 99 shows whether the action never ran; the action writes it on the device's thread.
        std::atomic<size_t> taken_then = 99; // set on the device's thread
        clock.WhenEventTaken([&] { taken_then = clock.Snapshot().taken; });
        clock.Push({.nanoseconds = 1});
        clock.Push({.nanoseconds = 2});
        EXPECT_EQ(Read(fd.get(), 32).result, 32);
        EXPECT_EQ(Read(fd.get(), 32).result, 32);
        // 1 because the action runs after the first record was counted, and not again on the
        // second read.
        EXPECT_EQ(taken_then.load(), 1u) << "once, with the first event";
    });
}

TEST(PtpClock, ExternalTimestampRequestsSwitchChannels)
{
    // Under qemu-user this ioctl never reaches the device, so the checks below could not hold.
    if (!IoctlReachesKernel(PTP_EXTTS_REQUEST))
        GTEST_SKIP() << "qemu-user answers PTP_EXTTS_REQUEST itself (ENOSYS): it never reaches a device";
    sandbox::Expect([] {
        PtpClock clock("/dev/ptp0", 4);
        kel::UniqueFd fd = Open("/dev/ptp0", O_RDWR);
        ASSERT_TRUE(fd);
        EXPECT_EQ(RequestExtts(fd.get(), 3, PTP_ENABLE_FEATURE).result, 0);
        EXPECT_EQ(RequestExtts(fd.get(), 1, PTP_ENABLE_FEATURE | PTP_RISING_EDGE).result, 0);
        // Channels 3 and 1 were switched on; the history lists them in ascending order.
        EXPECT_EQ(clock.Snapshot().enabled, (std::vector<uint32_t>{1, 3}));
        // With 4 channels the valid indices are 0 to 3.
        EXPECT_EQ(RequestExtts(fd.get(), 4, PTP_ENABLE_FEATURE).error, EINVAL) << "beyond the clock's channels";
        EXPECT_EQ(RequestExtts(fd.get(), 1, 0).result, 0);
        EXPECT_EQ(clock.Snapshot().enabled, (std::vector<uint32_t>{3}));

        clock.FailRequests(false, EIO);
        EXPECT_EQ(RequestExtts(fd.get(), 3, 0).error, EIO);
        clock.FailRequests(true, EOPNOTSUPP);
        EXPECT_EQ(RequestExtts(fd.get(), 2, PTP_ENABLE_FEATURE).error, EOPNOTSUPP);
        // Neither refused request changed which channels are on.
        EXPECT_EQ(clock.Snapshot().enabled, (std::vector<uint32_t>{3})) << "refused requests change nothing";
        // Any ioctl but the external-timestamp requests is answered with ENOTTY.
        EXPECT_EQ(Ioctl(fd.get(), PTP_CLOCK_GETCAPS).error, ENOTTY);

        auto requests = clock.Snapshot().requests;
        // Six EXTTS requests were made, refused ones included; the GETCAPS call is not recorded.
        // Index 2 is the channel-4 request, index 5 the one failed with EOPNOTSUPP.
        ASSERT_EQ(requests.size(), 6u);
        EXPECT_EQ(requests[0].number, unsigned{PTP_EXTTS_REQUEST});
        EXPECT_EQ(requests[0].channel, 3u);
        EXPECT_EQ(requests[0].flags, unsigned{PTP_ENABLE_FEATURE});
        EXPECT_EQ(requests[2].error, EINVAL);
        EXPECT_EQ(requests[5].error, EOPNOTSUPP);
    });
}

TEST(PtpClock, ExistsOnlyWhileTheStandInLives)
{
    sandbox::Expect([] {
        struct stat st {};
        {
            PtpClock clock;
            ASSERT_TRUE(clock.Mounted());
            EXPECT_EQ(::stat("/dev/ptp0", &st), 0);
            kel::UniqueFd fd = Open("/dev/ptp0", O_RDWR);
            EXPECT_TRUE(fd);
            fd.reset();
            // The release reaches the device on its own thread after close returns, so the test
            // waits for it.
            EXPECT_TRUE(clock.WaitUntil([](const PtpClock::History& h) { return h.closes == 1; }, kPatience));
            EXPECT_EQ(clock.Snapshot().open_flags.size(), 1u);
            EXPECT_EQ(clock.Snapshot().open_flags[0] & O_ACCMODE, O_RDWR);
        }
        // The destructor unmounted the device and removed its file, so stat finds nothing.
        EXPECT_NE(::stat("/dev/ptp0", &st), 0);
        EXPECT_EQ(errno, ENOENT);
    });
}

} // namespace
