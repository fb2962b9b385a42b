// The FunctionFS stand-in, used as a gadget daemon uses FunctionFS: a plain
// client opens ep0, writes the two blocks, reads events and moves bulk
// transfers, while the test plays the host.
#include "ffs_test_blocks.h"
#include "functionfs.h"
#include "sandbox.h"
#include "standin_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <linux/usb/ch9.h>
#include <linux/usb/functionfs.h>
#include <poll.h>
#include <set>
#include <sys/select.h>
#include <sys/stat.h>

namespace {

using namespace std::chrono_literals;
using namespace standin_test;
using sandbox::FunctionFs;
using Bytes = std::vector<uint8_t>;

// Long enough for a loaded machine or qemu; reached only when a test fails.
constexpr auto kPatience = 10s;
// Paths under the default mount. The endpoint names follow from the shared descriptors' virtual
// addresses.
const std::string kEp0 = "/dev/ffs-kel/ep0";
const std::string kEp02 = "/dev/ffs-kel/ep02";
const std::string kEp83 = "/dev/ffs-kel/ep83";

// Sorted because directory_iterator gives no order, so comparisons against a fixed list stay
// stable.
std::vector<std::string> Files()
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator("/dev/ffs-kel"))
        names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// ENOENT means the endpoint file is absent. 0 means it exists.
int StatError(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? 0 : errno;
}

// ep0 opened and the function set up, as the daemon does at start.
kel::UniqueFd SetUpFunction()
{
    // 66 and 25 are the byte sizes of the shared descriptors and strings blocks. A taken block's
    // write returns its whole length.
    kel::UniqueFd ep0 = Open(kEp0, O_RDWR);
    EXPECT_TRUE(ep0) << "open ep0: " << std::strerror(errno);
    EXPECT_EQ(Write(ep0.get(), ffs_test::Descriptors()).result, 66);
    EXPECT_EQ(Write(ep0.get(), ffs_test::Strings()).result, 25);
    return ep0;
}

// A struct usb_functionfs_event as read from ep0.
Bytes EventRecord(uint8_t type, Bytes setup = Bytes(8, 0))
{
    // Eight setup bytes (zero unless given), the type, then three padding bytes: the 12-byte
    // record an ep0 read returns.
    setup.insert(setup.end(), {type, 0, 0, 0});
    return setup;
}

TEST(FunctionFs, RefusesToStartOutsideASandbox)
{
    // EXPECT_EXIT runs the constructor in a child process. Outside sandbox::Expect it must exit
    // with 126 and print the refusal.
    EXPECT_EXIT(FunctionFs ffs, testing::ExitedWithCode(126), "refusing to stand in for FunctionFS");
}

TEST(FunctionFs, EndpointFilesAppearOnlyAfterDescriptorsAndStrings)
{
    sandbox::Expect([] {
        FunctionFs ffs;
        ASSERT_TRUE(ffs.Mounted());
        EXPECT_EQ(Files(), std::vector<std::string>{"ep0"});
        EXPECT_FALSE(ffs.Active());

        kel::UniqueFd ep0 = Open(kEp0, O_RDWR);
        ASSERT_TRUE(ep0);
        EXPECT_EQ(Write(ep0.get(), ffs_test::Descriptors()).result, 66);
        // The descriptors alone create no endpoint files. They appear only after the strings
        // block.
        EXPECT_EQ(StatError(kEp02), ENOENT) << "not before the strings";
        EXPECT_EQ(Write(ep0.get(), ffs_test::Strings()).result, 25);
        EXPECT_TRUE(ffs.WaitActive(kPatience));
        EXPECT_EQ(Files(), (std::vector<std::string>{"ep0", "ep02", "ep83"}));
        struct stat st {};
        ASSERT_EQ(::stat(kEp83.c_str(), &st), 0);
        // Endpoint files are created owner read and write only.
        EXPECT_EQ(st.st_mode & 0777, 0600u);

        FunctionFs::History history = ffs.Snapshot();
        EXPECT_EQ(history.descriptors, ffs_test::Descriptors());
        EXPECT_EQ(history.strings, ffs_test::Strings());
        // The two successful blocks. Both stages go to setup_writes, and nothing goes to
        // control_writes until the strings are taken.
        ASSERT_EQ(history.setup_writes.size(), 2u);
        EXPECT_EQ(history.setup_writes[1].error, 0);
        EXPECT_TRUE(history.control_writes.empty());
    });
}

TEST(FunctionFs, RefusesMalformedBlocksAndTakesGoodOnesAfterwards)
{
    sandbox::Expect([] {
        FunctionFs ffs;
        kel::UniqueFd ep0 = Open(kEp0, O_RDWR);
        ASSERT_TRUE(ep0);
        Bytes wrong_length = ffs_test::Descriptors();
        // 65 against a 66-byte block: the header length must match the write size exactly.
        ffs_test::SetLe32(wrong_length, 4, 65);
        Bytes unknown_flag = ffs_test::Descriptors();
        // 0x1000 is outside every known flag, so the block is refused with ENOSYS rather than
        // EINVAL.
        ffs_test::SetLe32(unknown_flag, ffs_test::kFlagsAt, 0x13 | 0x1000);
        Bytes missing_nul = ffs_test::Strings();
        // Removing the last byte drops the final NUL, so the last string never ends.
        missing_nul.pop_back();
        ffs_test::FixLength(missing_nul);

        struct Step {
            Bytes block;
            long result;
            int error;
        };
        // Order matters. Strings are refused before descriptors, descriptors are refused once
        // strings are expected, and an 8-byte write is shorter than the 16-byte minimum either
        // way. A refused block leaves the stage unchanged and may be written again.
        const Step steps[] = {
            {ffs_test::Strings(), -1, EINVAL}, // strings first
            {wrong_length, -1, EINVAL},
            {unknown_flag, -1, ENOSYS},
            {Bytes(8, 0), -1, EINVAL},
            {ffs_test::Descriptors(), 66, 0},
            {ffs_test::Descriptors(), -1, EINVAL}, // strings expected now
            {missing_nul, -1, EINVAL},
            {ffs_test::Strings(), 25, 0},
        };
        for (size_t i = 0; i < std::size(steps); ++i) {
            Io io = Write(ep0.get(), steps[i].block);
            EXPECT_EQ(io.result, steps[i].result) << "step " << i;
            EXPECT_EQ(io.error, steps[i].error) << "step " << i;
            // Until the last step no endpoint file may exist, however many blocks were refused.
            if (i + 1 < std::size(steps)) {
                EXPECT_EQ(StatError(kEp02), ENOENT) << "step " << i;
            }
        }
        EXPECT_TRUE(ffs.Active());
        FunctionFs::History history = ffs.Snapshot();
        // Every attempt is recorded in order with the errno its writer got, refused ones included.
        ASSERT_EQ(history.setup_writes.size(), std::size(steps));
        for (size_t i = 0; i < std::size(steps); ++i) {
            EXPECT_EQ(history.setup_writes[i].bytes, steps[i].block) << "step " << i;
            EXPECT_EQ(history.setup_writes[i].error, steps[i].error) << "step " << i;
        }
    });
}

TEST(FunctionFs, NumbersEndpointFilesWithoutVirtualAddresses)
{
    sandbox::Expect([] {
        FunctionFs ffs;
        kel::UniqueFd ep0 = Open(kEp0, O_RDWR);
        Bytes descriptors = ffs_test::Descriptors();
        // Only the flags change, so the length stays 66. Without FUNCTIONFS_VIRTUAL_ADDR the files
        // are numbered.
        ffs_test::SetLe32(descriptors, ffs_test::kFlagsAt, FUNCTIONFS_HAS_FS_DESC | FUNCTIONFS_HAS_HS_DESC);
        ASSERT_EQ(Write(ep0.get(), descriptors).result, 66);
        ASSERT_EQ(Write(ep0.get(), ffs_test::Strings()).result, 25);
        EXPECT_EQ(Files(), (std::vector<std::string>{"ep0", "ep1", "ep2"}));
        // ep1 is the first endpoint described: bulk IN 0x83.
        kel::UniqueFd in = Open("/dev/ffs-kel/ep1", O_WRONLY);
        ASSERT_TRUE(in);
        EXPECT_EQ(Write(in.get(), Bytes{7}).result, 1);
        // The write to ep1 arrives as a transfer on address 0x83, which confirms the numbering
        // follows descriptor order.
        EXPECT_EQ(ffs.ReceiveFromDevice(kPatience, 0x83), Bytes{7});
    });
}

TEST(FunctionFs, Ep0ReadsFailUntilTheFunctionIsSetUp)
{
    sandbox::Expect([] {
        FunctionFs ffs;
        // An event queued before setup does not make ep0 readable; the read still fails with
        // EBADFD.
        ffs.QueueEvent(FUNCTIONFS_BIND);
        kel::UniqueFd ep0 = Open(kEp0, O_RDWR);
        ASSERT_TRUE(ep0);
        Io io = Read(ep0.get(), 48);
        EXPECT_EQ(io.result, -1);
        EXPECT_EQ(io.error, EBADFD);
    });
}

TEST(FunctionFs, Ep0ReadsReturnQueuedEventsAsWholeRecords)
{
    sandbox::Expect([] {
        FunctionFs ffs;
        kel::UniqueFd ep0 = SetUpFunction();
        ffs.QueueEvent(FUNCTIONFS_BIND);
        ffs.QueueEvent(FUNCTIONFS_SUSPEND);
        // ENABLE drops the unread BIND but keeps SUSPEND, leaving SUSPEND then ENABLE.
        ffs.QueueEvent(FUNCTIONFS_ENABLE); // drops the BIND nobody read
        EXPECT_EQ(ffs.QueuedEvents(), 2u);

        // 11 bytes cannot hold one 12-byte record, so the read fails with EINVAL instead of
        // returning part of one.
        Io small = Read(ep0.get(), 11);
        EXPECT_EQ(small.result, -1);
        EXPECT_EQ(small.error, EINVAL) << "room for not even one record";
        // Room for 23 bytes gets one record only: reads return whole records.
        Io one = Read(ep0.get(), 12 + 11);
        EXPECT_EQ(one.data, EventRecord(FUNCTIONFS_SUSPEND));
        Io rest = Read(ep0.get(), 48);
        EXPECT_EQ(rest.data, EventRecord(FUNCTIONFS_ENABLE));

        ffs.QueueEvent(FUNCTIONFS_SUSPEND);
        ffs.QueueEvent(FUNCTIONFS_RESUME); // drops the SUSPEND
        ffs.QueueEvent(FUNCTIONFS_DISABLE);
        ffs.QueueEvent(FUNCTIONFS_UNBIND); // drops the DISABLE
        Bytes expected = EventRecord(FUNCTIONFS_RESUME);
        Bytes unbind = EventRecord(FUNCTIONFS_UNBIND);
        expected.insert(expected.end(), unbind.begin(), unbind.end());
        // RESUME and UNBIND arrive in one read, 24 bytes, because 48 bytes of room fit both. The
        // queue is then empty.
        EXPECT_EQ(Read(ep0.get(), 48).data, expected);
        EXPECT_EQ(ffs.QueuedEvents(), 0u);
    });
}

TEST(FunctionFs, Ep0ReadWaitsForAnEvent)
{
    sandbox::Expect([] {
        FunctionFs ffs;
        kel::UniqueFd ep0 = SetUpFunction();
        BlockedCall reader([&] { return Read(ep0.get(), 48); });
        // The event is queued only after the read waits, so the test covers a sleeping reader
        // being woken, not an event already queued.
        ASSERT_TRUE(ffs.WaitForReader("ep0", kPatience));
        ffs.QueueEvent(FUNCTIONFS_ENABLE);
        EXPECT_EQ(reader.Join().data, EventRecord(FUNCTIONFS_ENABLE));
    });
}

TEST(FunctionFs, SetupRequestsAreAnsweredOrStalledByDirection)
{
    sandbox::Expect([] {
        FunctionFs ffs;
        kel::UniqueFd ep0 = SetUpFunction();

        // Device to host: the record carries the request; a write answers it.
        ffs.QueueSetup({.request_type = USB_DIR_IN | USB_TYPE_VENDOR, .request = 0x33, .value = 0x1234, .index = 5,
                        .length = 4});
        // 0xC0 is USB_DIR_IN | USB_TYPE_VENDOR. The 16-bit fields are little-endian: value 0x1234
        // becomes 0x34, 0x12; index 5; length 4.
        EXPECT_EQ(Read(ep0.get(), 48).data, EventRecord(FUNCTIONFS_SETUP, {0xC0, 0x33, 0x34, 0x12, 5, 0, 4, 0}));
        // Six bytes are offered, and wLength 4 limits the reply to 4.
        EXPECT_EQ(Write(ep0.get(), Bytes{1, 2, 3, 4, 5, 6}).result, 4) << "cut to the request's length";
        // The answered request is no longer pending, so a second write has nothing to reply to.
        Io no_request = Write(ep0.get(), Bytes{1});
        EXPECT_EQ(no_request.error, ESRCH);

        // Host to device: the next read is the data stage.
        ffs.QueueSetup({.request_type = USB_TYPE_VENDOR, .request = 1, .length = 3}, {7, 8, 9});
        // The first read returns the SETUP record, the second its 3-byte data stage.
        EXPECT_EQ(Read(ep0.get(), 48).data.size(), 12u);
        EXPECT_EQ(Read(ep0.get(), 48).data, (Bytes{7, 8, 9}));

        // The wrong direction stalls.
        ffs.QueueSetup({.request_type = USB_DIR_IN | USB_TYPE_VENDOR, .request = 2, .length = 2});
        // This read takes the SETUP record. The next read then goes the wrong way for a
        // device-to-host request.
        Read(ep0.get(), 48);
        EXPECT_EQ(Read(ep0.get(), 48).error, EL2HLT);
        ffs.QueueSetup({.request_type = USB_TYPE_VENDOR, .request = 3});
        // A host-to-device request with no data stage. Writing to it stalls.
        Read(ep0.get(), 48);
        EXPECT_EQ(Write(ep0.get(), Bytes{1}).error, EL2HLT);

        // A new event cancels a pending request.
        ffs.QueueSetup({.request_type = USB_DIR_IN | USB_TYPE_VENDOR, .request = 4, .length = 2});
        Read(ep0.get(), 48);
        // The new event cancels the pending request: the write fails with EIDRM, then the event is
        // readable.
        ffs.QueueEvent(FUNCTIONFS_SUSPEND);
        EXPECT_EQ(Write(ep0.get(), Bytes{1}).error, EIDRM);
        EXPECT_EQ(Read(ep0.get(), 48).data, EventRecord(FUNCTIONFS_SUSPEND));

        std::vector<FunctionFs::Ep0Write> writes = ffs.Snapshot().control_writes;
        // Writes 780, 781, 795 and 801 in order. The stalled read at 792 is not a write, so only
        // one EL2HLT appears.
        ASSERT_EQ(writes.size(), 4u) << "every write after the strings is recorded";
        EXPECT_EQ(writes[0].bytes, (Bytes{1, 2, 3, 4, 5, 6}));
        EXPECT_EQ(writes[0].error, 0);
        EXPECT_EQ(writes[1].error, ESRCH);
        EXPECT_EQ(writes[2].error, EL2HLT);
        EXPECT_EQ(writes[3].error, EIDRM);
    });
}

TEST(FunctionFs, PollOnEp0ReportsEventsAndWakesAWaitingSelect)
{
    sandbox::Expect([] {
        FunctionFs ffs;
        kel::UniqueFd ep0 = Open(kEp0, O_RDWR);
        ASSERT_TRUE(ep0);
        pollfd before{ep0.get(), POLLIN | POLLOUT, 0};
        EXPECT_EQ(::poll(&before, 1, 0), 1);
        // Before the blocks ep0 accepts writes but has nothing to read.
        EXPECT_EQ(before.revents, POLLOUT) << "waiting for the blocks";
        ASSERT_EQ(Write(ep0.get(), ffs_test::Descriptors()).result, 66);
        ASSERT_EQ(Write(ep0.get(), ffs_test::Strings()).result, 25);
        pollfd idle{ep0.get(), POLLIN, 0};
        // After setup, with no event queued and no request pending, POLLIN is not set and a
        // zero-timeout poll reports nothing.
        EXPECT_EQ(::poll(&idle, 1, 0), 0);

        // As the daemon waits: select with a timeout.
        BlockedCall waiter([&] {
            fd_set readable;
            FD_ZERO(&readable);
            FD_SET(ep0.get(), &readable);
            timeval timeout{60, 0};
            Io io;
            io.result = ::select(ep0.get() + 1, &readable, nullptr, nullptr, &timeout);
            // error is reused here: 0 when select marked ep0 readable.
            io.error = FD_ISSET(ep0.get(), &readable) ? 0 : -1;
            return io;
        });
        // Queueing only after select waits checks that an event wakes a waiting select, not just
        // that it sees one already queued.
        ASSERT_TRUE(ffs.WaitForPoller("ep0", kPatience));
        ffs.QueueEvent(FUNCTIONFS_BIND);
        Io woken = waiter.Join();
        EXPECT_EQ(woken.result, 1);
        EXPECT_EQ(woken.error, 0);
    });
}

TEST(FunctionFs, EndpointFilesAreAlwaysReportedReady)
{
    sandbox::Expect([] {
        FunctionFs ffs;
        kel::UniqueFd ep0 = SetUpFunction();
        kel::UniqueFd out = Open(kEp02, O_RDONLY);
        ASSERT_TRUE(out);
        // FunctionFS gives endpoint files no poll support: select reports
        // them readable with no transfer waiting.
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(out.get(), &readable);
        timeval zero{};
        // A zero timeout: select returns 1 at once with no transfer queued.
        EXPECT_EQ(::select(out.get() + 1, &readable, nullptr, nullptr, &zero), 1);
    });
}

class BlockedRead : public testing::TestWithParam<std::string> {};

TEST_P(BlockedRead, EndsWithEintrOnASignal)
{
    sandbox::Expect([] {
        FunctionFs ffs;
        kel::UniqueFd ep0 = SetUpFunction();
        std::string file = GetParam();
        // ep0 is opened a second time for the read. The descriptor from SetUpFunction stays open
        // so the function stays set up.
        kel::UniqueFd fd = file == "ep0" ? Open(kEp0, O_RDWR) : Open(ffs.PathOf(file), O_RDONLY);
        ASSERT_TRUE(fd);
        BlockedCall reader([&] { return Read(fd.get(), 48); });
        ASSERT_TRUE(ffs.WaitForReader(file, kPatience));
        // The read must end with EINTR instead of waiting on.
        reader.Interrupt();
        Io io = reader.Join();
        EXPECT_EQ(io.result, -1);
        EXPECT_EQ(io.error, EINTR);
    });
}

INSTANTIATE_TEST_SUITE_P(FunctionFs, BlockedRead, testing::Values("ep0", "ep02"));

class NonBlockingRead : public testing::TestWithParam<std::string> {};

TEST_P(NonBlockingRead, GetsEagainWithNothingToRead)
{
    sandbox::Expect([] {
        FunctionFs ffs;
        kel::UniqueFd ep0 = SetUpFunction();
        // For "ep0" this opens a second, read-only, non-blocking ep0 descriptor. With no event
        // queued, and for ep02 with no transfer, the read fails with EAGAIN.
        kel::UniqueFd fd = Open(ffs.PathOf(GetParam()), O_RDONLY | O_NONBLOCK);
        ASSERT_TRUE(fd);
        Io io = Read(fd.get(), 48);
        EXPECT_EQ(io.result, -1);
        EXPECT_EQ(io.error, EAGAIN);
    });
}

INSTANTIATE_TEST_SUITE_P(FunctionFs, NonBlockingRead, testing::Values("ep0", "ep02"));

TEST(FunctionFs, BulkTransfersKeepTheirBoundariesBothWays)
{
    sandbox::Expect([] {
        FunctionFs ffs;
        kel::UniqueFd ep0 = SetUpFunction();
        kel::UniqueFd out = Open(kEp02, O_RDONLY);
        kel::UniqueFd in = Open(kEp83, O_WRONLY);
        ASSERT_TRUE(out && in);

        ffs.SendToDevice(Bytes{1, 2, 3});
        ffs.SendToDevice(Bytes{4, 5});
        // A zero-length transfer is a transfer of its own. It is read as a result of 0, not
        // skipped.
        ffs.SendToDevice(Bytes{});
        ffs.SendToDevice(Bytes(600, 0xAB));
        EXPECT_EQ(Read(out.get(), 512).data, (Bytes{1, 2, 3}));
        EXPECT_EQ(Read(out.get(), 512).data, (Bytes{4, 5}));
        Io empty = Read(out.get(), 512);
        EXPECT_EQ(empty.result, 0) << "a zero-length transfer";
        // The 600-byte transfer comes as 512 bytes, then the other 88 with the next read. Bytes of
        // one transfer never merge with the next transfer.
        EXPECT_EQ(Read(out.get(), 512).data, Bytes(512, 0xAB));
        EXPECT_EQ(Read(out.get(), 512).data, Bytes(88, 0xAB)) << "the rest comes with the next read";

        EXPECT_EQ(Write(in.get(), Bytes{9, 8, 7}).result, 3);
        EXPECT_EQ(Write(in.get(), Bytes(512, 0x11)).result, 512);
        EXPECT_EQ(ffs.ReceiveFromDevice(kPatience), (Bytes{9, 8, 7}));
        EXPECT_EQ(ffs.ReceiveFromDevice(kPatience), Bytes(512, 0x11));
        // Each write was received once, so nothing is left and the short timeout returns nullopt.
        EXPECT_EQ(ffs.ReceiveFromDevice(20ms), std::nullopt);
    });
}

TEST(FunctionFs, BulkReadWaitsForTheHost)
{
    sandbox::Expect([] {
        FunctionFs ffs;
        kel::UniqueFd ep0 = SetUpFunction();
        kel::UniqueFd out = Open(kEp02, O_RDONLY);
        ASSERT_TRUE(out);
        BlockedCall reader([&] { return Read(out.get(), 512); });
        ASSERT_TRUE(ffs.WaitForReader("ep02", kPatience));
        ffs.SendToDevice(Bytes{0x42});
        EXPECT_EQ(reader.Join().data, Bytes{0x42});
    });
}

TEST(FunctionFs, EndpointsRefuseTheWrongDirection)
{
    sandbox::Expect([] {
        FunctionFs ffs;
        kel::UniqueFd ep0 = SetUpFunction();
        // Both are opened read-write so the wrong-direction call reaches the endpoint file and
        // fails with EBADMSG instead of failing on access mode.
        kel::UniqueFd out = Open(kEp02, O_RDWR);
        kel::UniqueFd in = Open(kEp83, O_RDWR);
        ASSERT_TRUE(out && in);
        EXPECT_EQ(Write(out.get(), Bytes{1}).error, EBADMSG);
        EXPECT_EQ(Read(in.get(), 512).error, EBADMSG);
    });
}

TEST(FunctionFs, DisconnectFailsTransfersWithEshutdownUntilReconnected)
{
    sandbox::Expect([] {
        FunctionFs ffs;
        kel::UniqueFd ep0 = SetUpFunction();
        kel::UniqueFd out = Open(kEp02, O_RDONLY);
        kel::UniqueFd in = Open(kEp83, O_WRONLY);
        ASSERT_TRUE(out && in);

        BlockedCall reader([&] { return Read(out.get(), 512); });
        ASSERT_TRUE(ffs.WaitForReader("ep02", kPatience));
        ffs.Disconnect();
        // The read that was waiting fails as soon as the link drops.
        EXPECT_EQ(reader.Join().error, ESHUTDOWN) << "the transfer in flight";
        ffs.SendToDevice(Bytes{1});
        // The transfer queued while disconnected stays queued: this read fails without taking it,
        // and it is read after Reconnect.
        EXPECT_EQ(Read(out.get(), 512).error, ESHUTDOWN);
        EXPECT_EQ(Write(in.get(), Bytes{2}).error, ESHUTDOWN);
        // The waiting read, the later read and the write: three ESHUTDOWN failures.
        EXPECT_EQ(ffs.Snapshot().shutdown_failures, 3u);

        ffs.Reconnect();
        EXPECT_EQ(Read(out.get(), 512).data, Bytes{1});
        EXPECT_EQ(Write(in.get(), Bytes{2}).result, 1);
        EXPECT_EQ(ffs.ReceiveFromDevice(kPatience), Bytes{2});
    });
}

class InjectedError : public testing::TestWithParam<int> {};

TEST_P(InjectedError, FailsOnlyTheNextTransfer)
{
    sandbox::Expect([] {
        int error = GetParam();
        FunctionFs ffs;
        kel::UniqueFd ep0 = SetUpFunction();
        kel::UniqueFd out = Open(kEp02, O_RDONLY);
        kel::UniqueFd in = Open(kEp83, O_WRONLY);
        ASSERT_TRUE(out && in);

        ffs.SendToDevice(Bytes{1});
        ffs.FailNextRead(error);
        EXPECT_EQ(Read(out.get(), 512).error, error);
        // The failed read took nothing, so the queued byte comes with the next read.
        EXPECT_EQ(Read(out.get(), 512).data, Bytes{1}) << "the data waited";

        BlockedCall reader([&] { return Read(out.get(), 512); });
        ASSERT_TRUE(ffs.WaitForReader("ep02", kPatience));
        ffs.FailNextRead(error);
        // The injected error fails a read that is already waiting, without any transfer arriving.
        EXPECT_EQ(reader.Join().error, error) << "a waiting read fails at once";

        ffs.FailNextWrite(error);
        EXPECT_EQ(Write(in.get(), Bytes{2}).error, error);
        EXPECT_EQ(Write(in.get(), Bytes{3}).result, 1);
        // Only 3 is received, so the failed write sent nothing to the host.
        EXPECT_EQ(ffs.ReceiveFromDevice(kPatience), Bytes{3}) << "the failed write sent nothing";
    });
}

// Test names come from strerrorname_np, a GNU extension, for example "EIO".
INSTANTIATE_TEST_SUITE_P(FunctionFs, InjectedError, testing::Values(EIO, EPIPE, EOVERFLOW, ENODEV, EPROTO),
                         [](const auto& param_info) { return std::string(strerrorname_np(param_info.param)); });

TEST(FunctionFs, FifoIoctlsAnswerWhatTheTestChoseAndAreRecorded)
{
    // Checked outside Expect so the skip happens in the test process before any sandbox is made.
    if (!IoctlReachesKernel(FUNCTIONFS_FIFO_STATUS))
        GTEST_SKIP() << "qemu-user answers the FunctionFS ioctls with ENOSYS itself and never passes them on";
    sandbox::Expect([] {
        FunctionFs ffs;
        kel::UniqueFd ep0 = SetUpFunction();
        kel::UniqueFd out = Open(kEp02, O_RDONLY);
        kel::UniqueFd in = Open(kEp83, O_WRONLY);
        ASSERT_TRUE(out && in);

        // A FIFO status starts at 0 before any SetFifoStatus.
        EXPECT_EQ(Ioctl(out.get(), FUNCTIONFS_FIFO_STATUS).result, 0);
        ffs.SetFifoStatus(FunctionFs::kBulkOut, 7);
        EXPECT_EQ(Ioctl(out.get(), FUNCTIONFS_FIFO_STATUS).result, 7);
        EXPECT_EQ(Ioctl(out.get(), FUNCTIONFS_FIFO_FLUSH).result, 0);
        // A successful flush resets the chosen status of 7 back to 0.
        EXPECT_EQ(Ioctl(out.get(), FUNCTIONFS_FIFO_STATUS).result, 0) << "flushed";

        // A negative answer makes the ioctl fail with that errno instead of returning it.
        ffs.SetFifoStatus(FunctionFs::kBulkIn, -ENODEV);
        EXPECT_EQ(Ioctl(in.get(), FUNCTIONFS_FIFO_STATUS).error, ENODEV);
        ffs.SetFifoFlush(FunctionFs::kBulkIn, -EIO);
        EXPECT_EQ(Ioctl(in.get(), FUNCTIONFS_FIFO_FLUSH).error, EIO);
        // 3, the endpoint number in address 0x83.
        EXPECT_EQ(Ioctl(in.get(), FUNCTIONFS_ENDPOINT_REVMAP).result, 3);
        EXPECT_EQ(Ioctl(in.get(), _IO('g', 99)).error, ENOTTY);
        // Unknown requests, and the FIFO requests on ep0, fail with ENOTTY.
        EXPECT_EQ(Ioctl(ep0.get(), FUNCTIONFS_FIFO_STATUS).error, ENOTTY);

        std::vector<std::pair<std::string, unsigned>> ioctls;
        for (const FunctionFs::FileCall& call : ffs.Snapshot().calls)
            if (call.kind == FunctionFs::FileCall::kIoctl)
                ioctls.emplace_back(call.path, call.request);
        // Every ioctl is recorded in order, failed ones included, with the path of the file it was
        // made on.
        const std::vector<std::pair<std::string, unsigned>> expected = {
            {kEp02, FUNCTIONFS_FIFO_STATUS}, {kEp02, FUNCTIONFS_FIFO_STATUS}, {kEp02, FUNCTIONFS_FIFO_FLUSH},
            {kEp02, FUNCTIONFS_FIFO_STATUS}, {kEp83, FUNCTIONFS_FIFO_STATUS}, {kEp83, FUNCTIONFS_FIFO_FLUSH},
            {kEp83, FUNCTIONFS_ENDPOINT_REVMAP}, {kEp83, _IO('g', 99)},     {kEp0, FUNCTIONFS_FIFO_STATUS},
        };
        EXPECT_EQ(ioctls, expected);
    });
}

TEST(FunctionFs, RecordsOpensWithTheirFlagsAndCloses)
{
    sandbox::Expect([] {
        FunctionFs ffs;
        kel::UniqueFd ep0 = SetUpFunction();
        {
            kel::UniqueFd out = Open(kEp02, O_RDONLY);
            kel::UniqueFd in = Open(kEp83, O_WRONLY);
            // Leaving the scope closes both endpoint files; ep0 stays open.
            ASSERT_TRUE(out && in);
        }
        auto closes = [](const FunctionFs::History& history) {
            return std::count_if(history.calls.begin(), history.calls.end(),
                                 [](const auto& call) { return call.kind == FunctionFs::FileCall::kClose; });
        };
        // A close may be recorded some time after the descriptor is closed, so the test waits for
        // both instead of reading the history at once.
        ASSERT_TRUE(ffs.WaitUntil([&](const FunctionFs::History& history) { return closes(history) == 2; }, kPatience));
        std::vector<FunctionFs::FileCall> calls = ffs.Snapshot().calls;
        // Three opens and two closes. ep0 is still open, so it has no close record.
        ASSERT_EQ(calls.size(), 5u);
        EXPECT_EQ(calls[0].path, kEp0);
        EXPECT_EQ(calls[0].flags & O_ACCMODE, O_RDWR);
        EXPECT_EQ(calls[1].path, kEp02);
        EXPECT_EQ(calls[1].flags & O_ACCMODE, O_RDONLY);
        EXPECT_EQ(calls[2].path, kEp83);
        EXPECT_EQ(calls[2].flags & O_ACCMODE, O_WRONLY);
        // Compared as a set, since the two closes may be recorded in either order.
        std::set<std::string> closed = {calls[3].path, calls[4].path};
        EXPECT_EQ(closed, (std::set<std::string>{kEp02, kEp83}));
        EXPECT_EQ(calls[3].kind, FunctionFs::FileCall::kClose);
        EXPECT_EQ(calls[4].kind, FunctionFs::FileCall::kClose);
    });
}

TEST(FunctionFs, ClosingEveryFileStartsTheFunctionOver)
{
    sandbox::Expect([] {
        FunctionFs ffs;
        {
            kel::UniqueFd ep0 = SetUpFunction();
            kel::UniqueFd out = Open(kEp02, O_RDONLY);
            ASSERT_TRUE(out);
            // This ENABLE is queued but never read, so only the restart can remove it.
            ffs.QueueEvent(FUNCTIONFS_ENABLE);
        }
        // Opens of ep0 and ep02 plus their two closes. The restart follows the last close.
        ASSERT_TRUE(ffs.WaitUntil([](const FunctionFs::History& history) { return history.calls.size() == 4; },
                                  kPatience));
        EXPECT_FALSE(ffs.Active());
        EXPECT_EQ(StatError(kEp02), ENOENT);
        EXPECT_EQ(ffs.QueuedEvents(), 0u) << "events of the old set-up are dropped";

        kel::UniqueFd ep0 = SetUpFunction();
        EXPECT_TRUE(ffs.Active());
        // The history outlives the restart: two writes from before plus the two new ones.
        EXPECT_EQ(ffs.Snapshot().setup_writes.size(), 4u);
        EXPECT_EQ(StatError(kEp02), 0);
    });
}

} // namespace
