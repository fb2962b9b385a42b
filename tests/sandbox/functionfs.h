// FunctionFS for one USB function, served as the kernel serves it, with the
// test playing the gadget framework and the USB host. Mounted on the
// sandbox's private /dev, at /dev/ffs-kel unless told otherwise.
//
//   sandbox::Expect([] {
//       sandbox::FunctionFs ffs;
//       sandbox::Daemon daemon("build/kelusb", "/tmp/kelusb.log");
//       ASSERT_TRUE(ffs.WaitActive(5s));               // descriptors and strings taken
//       ffs.QueueEvent(FUNCTIONFS_ENABLE);
//       ffs.SendToDevice(request);                     // the next read of ep02
//       auto response = ffs.ReceiveFromDevice(5s);     // the next write to ep83
//   });
//
// As the kernel does:
// - Only ep0 exists until a descriptor block and then a strings block were
//   written to it, each in one write; a malformed block is refused (EINVAL,
//   ENOSYS for unknown flags, EBADF for an eventfd number that no process
//   has, ENOMEM for string counts past the kernel's allocation limit) and
//   may be written again. Then the endpoint
//   files appear: "ep02", "ep83" named after the addresses with
//   FUNCTIONFS_VIRTUAL_ADDR, else "ep1", "ep2".
// - Reading ep0 before that fails with EBADFD. Afterwards a read returns
//   whole 12-byte struct usb_functionfs_event records (EINVAL if not even one
//   fits), waiting until one is queued. Queued events coalesce as in the
//   kernel (ENABLE drops a BIND not yet read, and so on; at most four wait).
// - After a SETUP event was read the request is pending: the next ep0 read
//   returns the host's data stage for a host-to-device request, the next
//   write sends the reply for a device-to-host one; the other direction
//   stalls (EL2HLT). A write with no request pending fails with ESRCH; a new
//   event cancels a pending request (EIDRM).
// - poll on ep0: POLLIN with events queued or a request pending, POLLOUT
//   before the strings. The endpoint files have no poll support: poll and
//   select report them ready at once, and a read then waits for a transfer.
// - One host transfer per read of the OUT endpoint: bytes beyond the read
//   size stay for the next read (USB delivers them in the next packets). One
//   write to the IN endpoint is one transfer (zero-length writes never reach
//   a FUSE file system, so they cannot be seen). Reading the IN endpoint or
//   writing the OUT one fails with EBADMSG, as the halt it causes does.
// - When every file of the function is closed, it starts over: the endpoint
//   files vanish, queued events are dropped, and descriptors are expected
//   again.
// Not served: an eventfd that the writer may have open and whole Microsoft
// OS descriptors (EOPNOTSUPP); blocks that claim them but are malformed are
// refused as the kernel refuses them.
//
// The board's suite (FunctionFsIsAsTheStandInClaims) holds these claims
// against the kernel's own FunctionFS, through the same blocks.
//
// Under qemu-user the FunctionFS ioctls never reach any file: qemu forwards
// only ioctls it knows and answers ENOSYS itself.
//
// Every method may be called from any thread; waits take a timeout.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sandbox {

class FunctionFs {
public:
    // The bulk endpoints the host talks to unless told otherwise.
    static constexpr uint8_t kBulkOut = 0x02;
    static constexpr uint8_t kBulkIn = 0x83;

    // A control request from the host (struct usb_ctrlrequest).
    struct Setup {
        uint8_t request_type = 0; // USB_DIR_IN set: device to host
        uint8_t request = 0;
        uint16_t value = 0;
        uint16_t index = 0;
        uint16_t length = 0;
    };

    // A call on one of the function's files, in the order they arrived.
    struct FileCall {
        enum Kind { kOpen, kIoctl, kClose };
        Kind kind = kOpen;
        std::string path;     // "/dev/ffs-kel/ep02"
        int flags = 0;        // kOpen: the open flags (compare flags & O_ACCMODE)
        unsigned request = 0; // kIoctl: the request number
    };

    struct Ep0Write {
        std::vector<uint8_t> bytes;
        int error = 0; // the errno the writer got; 0 if taken
    };

    struct History {
        std::vector<uint8_t> descriptors; // the last blocks taken, exactly as written
        std::vector<uint8_t> strings;
        std::vector<Ep0Write> setup_writes;   // writes to ep0 before the strings were taken, refused ones too
        std::vector<Ep0Write> control_writes; // writes to ep0 afterwards
        std::vector<FileCall> calls;          // opens, ioctls and closes (the last close of an open file)
        unsigned shutdown_failures = 0;       // reads and writes failed with ESHUTDOWN
    };

    // Makes the private /dev (see PrivateDev()) and mounts there. Ends the
    // process when called outside a sandbox.
    explicit FunctionFs(const std::string& path = "/dev/ffs-kel");
    ~FunctionFs();
    FunctionFs(const FunctionFs&) = delete;
    FunctionFs& operator=(const FunctionFs&) = delete;

    bool Mounted() const;
    // "ep02" -> "/dev/ffs-kel/ep02".
    std::string PathOf(std::string_view file) const;

    // The gadget framework: events for ep0 readers (FUNCTIONFS_BIND ...).
    void QueueEvent(uint8_t type);
    // A control request; `data` is the host's data stage of a host-to-device one.
    void QueueSetup(const Setup& setup, std::vector<uint8_t> data = {});
    size_t QueuedEvents() const;

    // The host: a transfer that the next read of `endpoint` returns.
    void SendToDevice(std::span<const uint8_t> bytes, uint8_t endpoint = kBulkOut);
    // The oldest write to `endpoint` not yet received; nothing after `timeout`.
    std::optional<std::vector<uint8_t>> ReceiveFromDevice(std::chrono::milliseconds timeout,
                                                          uint8_t endpoint = kBulkIn);

    // Faults. While disconnected every read and write of an endpoint file,
    // waiting ones too, fails with ESHUTDOWN at once. (On the board only the
    // transfers in flight fail so; later ones wait for the next enable.)
    void Disconnect();
    void Reconnect();
    // The next read (or the one waiting) of an OUT endpoint, or the next write
    // to an IN endpoint, fails with `error`; later ones work again.
    void FailNextRead(int error, uint8_t endpoint = kBulkOut);
    void FailNextWrite(int error, uint8_t endpoint = kBulkIn);
    // FUNCTIONFS_FIFO_STATUS answers `answer`: bytes left unclaimed (>= 0, at
    // first 0), or -errno. A successful FUNCTIONFS_FIFO_FLUSH empties it.
    void SetFifoStatus(uint8_t endpoint, int answer);
    // FUNCTIONFS_FIFO_FLUSH answers `answer`: 0 (at first) or -errno.
    void SetFifoFlush(uint8_t endpoint, int answer);

    // Descriptors and strings taken, endpoint files present.
    bool Active() const;
    History Snapshot() const;
    // Waits until `ready` holds for the history. It is checked under the
    // stand-in's lock, so it must not wait or use the function's files.
    bool WaitUntil(const std::function<bool(const History&)>& ready, std::chrono::milliseconds timeout) const;
    bool WaitActive(std::chrono::milliseconds timeout) const;
    // Until a read of `file` ("ep0", "ep02") waits for data.
    bool WaitForReader(std::string_view file, std::chrono::milliseconds timeout) const;
    // Until a poll or select on `file` waits to be woken.
    bool WaitForPoller(std::string_view file, std::chrono::milliseconds timeout) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace sandbox
