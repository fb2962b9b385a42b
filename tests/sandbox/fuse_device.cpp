// libfuse needs a 64-bit off_t, also on 32-bit ARM; only this file sees its
// headers, and the public interface uses int64_t.
#define _FILE_OFFSET_BITS 64
// libfuse is built with the C library's default time_t, 32-bit on 32-bit
// ARM, and takes struct stat in that layout (with 64-bit times the inode
// number lies elsewhere, and directory entries would carry inode 0).
#undef _TIME_BITS
#define FUSE_USE_VERSION 35

#include "fuse_device.h"

#include "failure.h"
#include "namespaces.h"

#include "kel/unique_fd.h"

#include <fuse_lowlevel.h>
#include <linux/fuse.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <dirent.h>
#include <fcntl.h>
#include <future>
#include <list>
#include <map>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace sandbox {

namespace {

// The kernel refuses replies with larger errnos (those are its own
// restart codes), which would leave the caller with EINVAL.
constexpr long kLargestErrno = 511;

int ErrnoOf(long result)
{
    return (result < 0 && -result <= kLargestErrno) ? static_cast<int>(-result) : EIO;
}

// Writes up to this size arrive whole, as one request.
constexpr unsigned kWholeWrite = 128 * 1024;

// The kernel splits a write by pages too, and a buffer that does not start
// on a page boundary spans one page more.
unsigned LargestWrite() { return kWholeWrite + static_cast<unsigned>(::sysconf(_SC_PAGESIZE)); }

// Room for the largest write and the request's headers.
size_t RequestBuffer() { return LargestWrite() + static_cast<size_t>(::sysconf(_SC_PAGESIZE)); }

// What the kernel answers for a file without poll support.
constexpr unsigned kAlwaysReady = POLLIN | POLLOUT | POLLRDNORM | POLLWRNORM;

std::vector<std::string_view> Components(std::string_view path)
{
    std::vector<std::string_view> parts;
    while (!path.empty()) {
        size_t slash = path.find('/');
        std::string_view part = path.substr(0, slash);
        if (!part.empty())
            parts.push_back(part);
        path.remove_prefix(slash == std::string_view::npos ? path.size() : slash + 1);
    }
    return parts;
}

// One entry of a directory listing in the kernel's record format, written
// here rather than by fuse_add_direntry(): that one takes a struct stat,
// whose layout on 32-bit ARM differs between this build (64-bit time) and
// Debian 12's libfuse (32-bit time). It would find every inode number 0,
// and readdir() skips such entries. Returns the room the entry takes; it is
// written only if that fits in `room`.
size_t AddDirectoryEntry(std::span<char> room, std::string_view name, uint64_t ino, uint32_t type, uint64_t next)
{
    size_t needed = FUSE_DIRENT_ALIGN(FUSE_NAME_OFFSET + name.size());
    if (needed > room.size())
        return needed;
    fuse_dirent head{};
    head.ino = ino;
    head.off = next;
    head.namelen = static_cast<uint32_t>(name.size());
    head.type = type;
    std::memcpy(room.data(), &head, FUSE_NAME_OFFSET);
    std::memcpy(room.data() + FUSE_NAME_OFFSET, name.data(), name.size());
    std::fill(room.begin() + static_cast<long>(FUSE_NAME_OFFSET + name.size()),
              room.begin() + static_cast<long>(needed), 0);
    return needed;
}

} // namespace

struct FuseDevice::Impl {
    struct Node {
        std::string name;
        fuse_ino_t parent = 0; // 0 for the root
        bool folder = false;
        bool visible = true;
        FuseFile file{};
        std::map<std::string, fuse_ino_t, std::less<>> children{};
    };

    struct OpenFile {
        fuse_ino_t ino = 0;
        int flags = 0;
    };

    struct WaitingRead {
        fuse_req_t req = nullptr;
        fuse_ino_t ino = 0;
        FuseOpen open;
        size_t size = 0;
        int64_t offset = 0;
    };

    std::string mountpoint;
    mutable std::recursive_mutex mutex;
    mutable std::condition_variable_any updated;
    std::deque<Node> nodes; // inode number = index + 1; never removed, only hidden
    std::list<WaitingRead> waiting;
    std::map<uint64_t, OpenFile> opens;            // by open id
    std::map<uint64_t, fuse_pollhandle*> pollers;  // by open id
    uint64_t last_open = 0;
    std::vector<fuse_ino_t> to_recheck; // files Changed() named, for the serving thread
    bool stopping = false;
    bool unmounted = false; // by Stop()
    fuse_session* session = nullptr; // used by the serving thread only
    bool mounted = false;            // set before Start() returns
    kel::UniqueFd wake;
    std::thread loop;

    Impl(std::string where, Node root) : mountpoint(std::move(where))
    {
        RequireSandbox("mount a FUSE file system");
        nodes.push_back(std::move(root));
    }

    static Impl& Of(fuse_req_t req) { return *static_cast<Impl*>(fuse_req_userdata(req)); }

    Node* Find(fuse_ino_t ino)
    {
        return (ino >= 1 && ino <= nodes.size()) ? &nodes[ino - 1] : nullptr;
    }

    fuse_ino_t Resolve(std::string_view path)
    {
        fuse_ino_t ino = FUSE_ROOT_ID;
        for (std::string_view part : Components(path)) {
            auto child = nodes[ino - 1].children.find(part);
            if (child == nodes[ino - 1].children.end())
                return 0;
            ino = child->second;
        }
        return ino;
    }

    struct stat Attributes(fuse_ino_t ino)
    {
        const Node& node = nodes[ino - 1];
        struct stat st {};
        st.st_ino = ino;
        st.st_mode = node.folder ? (S_IFDIR | 0755) : (S_IFREG | (node.file.mode & 07777));
        st.st_nlink = node.folder ? 2 : 1;
        st.st_uid = ::getuid();
        st.st_gid = ::getgid();
        return st;
    }

    FuseOpen OpenOf(const fuse_file_info* fi)
    {
        auto open = opens.find(fi->fh);
        return {fi->fh, open != opens.end() ? open->second.flags : fi->flags};
    }

    static void Answer(fuse_req_t req, const FuseAnswer& answer, size_t size)
    {
        if (answer.result < 0)
            fuse_reply_err(req, ErrnoOf(answer.result));
        else
            fuse_reply_buf(req, reinterpret_cast<const char*>(answer.data.data()), std::min(size, answer.data.size()));
    }

    // Asks the kept reads of `ino` again, oldest first.
    void Retry(fuse_ino_t ino)
    {
        for (auto it = waiting.begin(); it != waiting.end();) {
            if (it->ino != ino) {
                ++it;
                continue;
            }
            auto read = nodes[ino - 1].file.read;
            std::optional<FuseAnswer> answer =
                read ? read(it->open, it->size, it->offset) : FuseAnswer{.result = -EINVAL};
            if (!answer) {
                ++it;
                continue;
            }
            Answer(it->req, *answer, it->size);
            it = waiting.erase(it);
        }
    }

    // A poll handle serves one wake-up; the kernel sends a new one when it
    // polls again.
    void WakePollers(fuse_ino_t ino)
    {
        for (auto it = pollers.begin(); it != pollers.end();) {
            auto open = opens.find(it->first);
            if (open == opens.end() || open->second.ino != ino) {
                ++it;
                continue;
            }
            fuse_lowlevel_notify_poll(it->second);
            fuse_pollhandle_destroy(it->second);
            it = pollers.erase(it);
        }
    }

    static void Init(void*, fuse_conn_info* connection)
    {
        connection->max_write = std::min(connection->max_write, LargestWrite());
    }

    static void Lookup(fuse_req_t req, fuse_ino_t parent, const char* name)
    {
        Impl& self = Of(req);
        Lock lock(self.mutex);
        Node* folder = self.Find(parent);
        fuse_ino_t ino = 0;
        if (folder != nullptr && folder->folder) {
            auto child = folder->children.find(std::string_view(name));
            if (child != folder->children.end() && self.nodes[child->second - 1].visible)
                ino = child->second;
        }
        if (ino == 0) {
            fuse_reply_err(req, ENOENT);
            return;
        }
        fuse_entry_param entry{};
        entry.ino = ino;
        entry.generation = 1;
        entry.attr = self.Attributes(ino); // both timeouts stay 0: nothing is cached
        fuse_reply_entry(req, &entry);
    }

    static void GetAttr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*)
    {
        Impl& self = Of(req);
        Lock lock(self.mutex);
        if (self.Find(ino) == nullptr) {
            fuse_reply_err(req, ENOENT);
            return;
        }
        struct stat st = self.Attributes(ino);
        fuse_reply_attr(req, &st, 0);
    }

    // Opening with O_TRUNC (a shell's ">") arrives as a size change: accepted
    // and ignored, as device files do.
    static void SetAttr(fuse_req_t req, fuse_ino_t ino, struct stat*, int, fuse_file_info* fi)
    {
        GetAttr(req, ino, fi);
    }

    static void ReadDir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, fuse_file_info*)
    {
        Impl& self = Of(req);
        Lock lock(self.mutex);
        Node* folder = self.Find(ino);
        if (folder == nullptr || !folder->folder) {
            fuse_reply_err(req, ENOTDIR);
            return;
        }
        fuse_ino_t parent = folder->parent != 0 ? folder->parent : ino;
        std::vector<std::pair<std::string, fuse_ino_t>> entries{{".", ino}, {"..", parent}};
        for (const auto& [name, child] : folder->children)
            if (self.nodes[child - 1].visible)
                entries.emplace_back(name, child);
        std::vector<char> buffer(size);
        size_t used = 0;
        for (size_t i = static_cast<size_t>(std::max<off_t>(offset, 0)); i < entries.size(); ++i) {
            struct stat st = self.Attributes(entries[i].second);
            size_t needed = AddDirectoryEntry(std::span(buffer).subspan(used), entries[i].first, st.st_ino,
                                              (st.st_mode & S_IFMT) >> 12, i + 1);
            if (needed > size - used)
                break;
            used += needed;
        }
        fuse_reply_buf(req, buffer.data(), used);
    }

    static void Open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi)
    {
        Impl& self = Of(req);
        Lock lock(self.mutex);
        Node* node = self.Find(ino);
        if (node == nullptr || node->folder) {
            fuse_reply_err(req, node == nullptr ? ENOENT : EISDIR);
            return;
        }
        FuseOpen open{++self.last_open, fi->flags};
        FuseFile file = node->file;
        if (file.open) {
            int result = file.open(open);
            if (result < 0) {
                fuse_reply_err(req, ErrnoOf(result));
                return;
            }
        }
        fi->fh = open.id;
        fi->direct_io = 1;
        fi->nonseekable = file.seekable ? 0 : 1;
        fi->keep_cache = 0;
        self.opens[open.id] = {ino, open.flags};
        if (fuse_reply_open(req, fi) != 0) {
            // The opener was killed meanwhile: no release will follow.
            self.opens.erase(open.id);
            if (file.release)
                file.release(open);
        }
    }

    static void Release(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi)
    {
        Impl& self = Of(req);
        Lock lock(self.mutex);
        FuseOpen open = self.OpenOf(fi);
        self.opens.erase(fi->fh);
        if (auto poller = self.pollers.find(fi->fh); poller != self.pollers.end()) {
            fuse_pollhandle_destroy(poller->second);
            self.pollers.erase(poller);
        }
        if (Node* node = self.Find(ino); node != nullptr && node->file.release) {
            auto release = node->file.release;
            release(open);
        }
        fuse_reply_err(req, 0);
    }

    static void Read(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, fuse_file_info* fi)
    {
        Impl& self = Of(req);
        // Registered before the read can be kept, and without the lock (libfuse
        // calls Interrupted() with its own lock held): from here on a signal to
        // the reader ends the read with EINTR.
        fuse_req_interrupt_func(req, Interrupted, &self);
        Lock lock(self.mutex);
        Node* node = self.Find(ino);
        if (node == nullptr || !node->file.read) {
            fuse_reply_err(req, EINVAL);
            return;
        }
        // Reads kept earlier come first, should the file have news for them.
        self.Retry(ino);
        FuseOpen open{fi->fh, fi->flags};
        auto read = node->file.read;
        if (std::optional<FuseAnswer> answer = read(open, size, offset)) {
            Answer(req, *answer, size);
            return;
        }
        if (open.flags & O_NONBLOCK) {
            fuse_reply_err(req, EAGAIN);
            return;
        }
        if (fuse_req_interrupted(req)) {
            fuse_reply_err(req, EINTR);
            return;
        }
        self.waiting.push_back({req, ino, open, size, offset});
    }

    static void Interrupted(fuse_req_t req, void* data)
    {
        Impl& self = *static_cast<Impl*>(data);
        Lock lock(self.mutex);
        auto kept = std::find_if(self.waiting.begin(), self.waiting.end(),
                                 [req](const WaitingRead& read) { return read.req == req; });
        if (kept == self.waiting.end())
            return; // already answered, or not kept yet (Read() checks again)
        self.waiting.erase(kept);
        fuse_reply_err(req, EINTR);
        self.updated.notify_all();
    }

    static void Write(fuse_req_t req, fuse_ino_t ino, const char* bytes, size_t size, off_t offset,
                      fuse_file_info* fi)
    {
        Impl& self = Of(req);
        Lock lock(self.mutex);
        Node* node = self.Find(ino);
        if (node == nullptr || !node->file.write) {
            fuse_reply_err(req, EINVAL);
            return;
        }
        auto write = node->file.write;
        ssize_t taken = write(FuseOpen{fi->fh, fi->flags},
                              std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes), size), offset);
        if (taken < 0)
            fuse_reply_err(req, ErrnoOf(taken));
        else
            fuse_reply_write(req, std::min(static_cast<size_t>(taken), size));
    }

    static void Ioctl(fuse_req_t req, fuse_ino_t ino, unsigned request, void*, fuse_file_info* fi, unsigned,
                      const void* in, size_t in_size, size_t out_size)
    {
        Impl& self = Of(req);
        Lock lock(self.mutex);
        Node* node = self.Find(ino);
        if (node == nullptr || !node->file.ioctl) {
            fuse_reply_err(req, ENOTTY);
            return;
        }
        auto ioctl = node->file.ioctl;
        FuseAnswer answer = ioctl(self.OpenOf(fi), request,
                                  std::span<const uint8_t>(static_cast<const uint8_t*>(in), in_size), out_size);
        if (answer.result < 0)
            fuse_reply_err(req, ErrnoOf(answer.result));
        else
            fuse_reply_ioctl(req, answer.result, answer.data.data(), std::min(out_size, answer.data.size()));
    }

    static void Poll(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi, fuse_pollhandle* handle)
    {
        Impl& self = Of(req);
        Lock lock(self.mutex);
        Node* node = self.Find(ino);
        unsigned ready = kAlwaysReady;
        if (node != nullptr && node->file.poll) {
            auto poll = node->file.poll;
            ready = poll(self.OpenOf(fi));
        }
        if (handle != nullptr) {
            fuse_pollhandle*& kept = self.pollers[fi->fh];
            if (kept != nullptr)
                fuse_pollhandle_destroy(kept);
            kept = handle;
        }
        fuse_reply_poll(req, ready);
    }

    // Mounts and serves on a thread of its own, which holds the connection
    // in a descriptor table of its own: if the process is killed while one
    // of its threads waits for an answer, that thread's end alone closes the
    // connection, and the waiting thread is released instead of hanging
    // unkillable. Child processes never inherit the connection either.
    bool Start()
    {
        wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        if (!wake) {
            Fail() << "eventfd: " << std::strerror(errno);
            return false;
        }
        std::promise<bool> started;
        std::future<bool> result = started.get_future();
        loop = std::thread([this, &started] { Serve(started); });
        mounted = result.get();
        if (!mounted)
            loop.join();
        return mounted;
    }

    void Serve(std::promise<bool>& started)
    {
        if (::unshare(CLONE_FILES) != 0) {
            Fail() << "unshare(CLONE_FILES): " << std::strerror(errno);
            started.set_value(false);
            return;
        }
        CloseCopiesExcept(wake.get());
        if (!Mount()) {
            started.set_value(false);
            return;
        }
        started.set_value(true);
        Loop();
        Finish();
    }

    // The copies of the process's descriptors that unshare() left here would
    // keep files open (and pipes unfinished) for as long as the device lives.
    static void CloseCopiesExcept(int keep)
    {
        std::vector<int> copies;
        if (DIR* fds = ::opendir("/proc/thread-self/fd")) {
            while (const dirent* entry = ::readdir(fds)) {
                int fd = std::atoi(entry->d_name);
                if (fd > STDERR_FILENO && fd != keep && fd != ::dirfd(fds))
                    copies.push_back(fd);
            }
            ::closedir(fds);
        }
        for (int fd : copies)
            ::close(fd);
    }

    // The connection's descriptor gets a number far above the ones the
    // process uses: it exists in this thread's table only, and a number that
    // the other table reuses would look like the same descriptor to tools
    // that track descriptors per process (ThreadSanitizer does).
    static int FarDescriptor(int fd)
    {
        static std::atomic<unsigned> devices{0};
        rlimit limit{};
        if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur < 64)
            return fd;
        unsigned half = static_cast<unsigned>(std::min<rlim_t>(limit.rlim_cur, 1u << 20) / 2);
        int far = ::fcntl(fd, F_DUPFD_CLOEXEC, static_cast<int>(half + devices++ % (half / 2)));
        if (far < 0)
            return fd;
        ::close(fd);
        return far;
    }

    // Mounted here rather than by libfuse, so that the connection gets its
    // far descriptor; libfuse serves it as "/dev/fd/N".
    bool Mount()
    {
        struct stat target {};
        if (::stat(mountpoint.c_str(), &target) != 0) {
            Fail() << "FuseDevice: no mount point " << mountpoint << ": " << std::strerror(errno);
            return false;
        }
        kel::UniqueFd connection(::open("/dev/fuse", O_RDWR | O_CLOEXEC));
        if (!connection) {
            Fail() << "FuseDevice: open /dev/fuse: " << std::strerror(errno);
            return false;
        }
        connection.reset(FarDescriptor(connection.release()));
        char options[128];
        std::snprintf(options, sizeof options, "fd=%d,rootmode=%o,user_id=%u,group_id=%u,allow_other",
                      connection.get(), target.st_mode & S_IFMT, ::getuid(), ::getgid());
        if (::mount("sandbox", mountpoint.c_str(), "fuse.sandbox", MS_NOSUID | MS_NODEV, options) != 0) {
            Fail() << "FuseDevice: mount on " << mountpoint << ": " << std::strerror(errno);
            return false;
        }

        fuse_lowlevel_ops ops{};
        ops.init = Init;
        ops.lookup = Lookup;
        ops.getattr = GetAttr;
        ops.setattr = SetAttr;
        ops.readdir = ReadDir;
        ops.open = Open;
        ops.release = Release;
        ops.read = Read;
        ops.write = Write;
        ops.ioctl = Ioctl;
        ops.poll = Poll;
        std::string name = "sandbox-fuse";
        char* argv[] = {name.data(), nullptr};
        fuse_args args = FUSE_ARGS_INIT(1, argv);
        session = fuse_session_new(&args, &ops, sizeof ops, this);
        fuse_opt_free_args(&args);
        std::string served = "/dev/fd/" + std::to_string(connection.get());
        if (session == nullptr || fuse_session_mount(session, served.c_str()) != 0) {
            Fail() << "FuseDevice: libfuse refused to serve " << mountpoint;
            if (session != nullptr)
                fuse_session_destroy(session);
            session = nullptr;
            connection.reset(); // ends the connection: the mount fails from now on
            ::umount2(mountpoint.c_str(), MNT_DETACH);
            return false;
        }
        connection.release(); // the session owns it now
        return true;
    }

    // fuse_session_loop() with one more way out (Stop() wakes it even while
    // clients keep files open), and reading the device itself: once the
    // connection is gone, that ends the loop quietly where libfuse would
    // complain on standard error.
    void Loop()
    {
        std::vector<char> request(RequestBuffer());
        pollfd fds[2] = {{fuse_session_fd(session), POLLIN, 0}, {wake.get(), POLLIN, 0}};
        while (!fuse_session_exited(session)) {
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR)
                    continue;
                break;
            }
            if (fds[1].revents != 0) {
                uint64_t count;
                [[maybe_unused]] ssize_t drained = ::read(wake.get(), &count, sizeof count);
                Lock lock(mutex);
                if (stopping)
                    break;
                Recheck();
            }
            if (fds[0].revents == 0)
                continue;
            ssize_t received = ::read(fds[0].fd, request.data(), request.size());
            if (received < 0) {
                if (errno == EINTR || errno == EAGAIN || errno == ENOENT) // ENOENT: the request was withdrawn
                    continue;
                break; // ENODEV, ECONNABORTED: unmounted, the connection is gone
            }
            fuse_buf buffer{};
            buffer.size = static_cast<size_t>(received);
            buffer.mem = request.data();
            fuse_session_process_buf(session, &buffer);
            Lock lock(mutex);
            Recheck();
        }
    }

    // Answers what Changed() made answerable. Replies go out on this thread
    // only: the connection's descriptor exists in this thread's table alone.
    void Recheck()
    {
        std::vector<fuse_ino_t> files = std::move(to_recheck);
        to_recheck.clear();
        for (fuse_ino_t ino : files) {
            Retry(ino);
            WakePollers(ino);
        }
        updated.notify_all();
    }

    void WakeLoop()
    {
        uint64_t one = 1;
        [[maybe_unused]] ssize_t woken = ::write(wake.get(), &one, sizeof one);
    }

    void Finish()
    {
        {
            Lock lock(mutex);
            fuse_session_exit(session); // replies to a closed connection are expected now
            for (const WaitingRead& read : waiting)
                fuse_reply_err(read.req, ENODEV);
            waiting.clear();
            for (const auto& [id, handle] : pollers)
                fuse_pollhandle_destroy(handle);
            pollers.clear();
            updated.notify_all();
        }
        // What fuse_session_unmount() does for a mount of its own: close the
        // connection (what is still open fails with ENOTCONN from now on),
        // then detach the mount if Stop() could not unmount it. A connection
        // that ended otherwise was unmounted or aborted by someone else.
        fuse_session_destroy(session);
        session = nullptr;
        bool detach;
        {
            Lock lock(mutex);
            detach = stopping && !unmounted;
        }
        if (detach)
            ::umount2(mountpoint.c_str(), MNT_DETACH);
    }

    void Stop()
    {
        if (!mounted)
            return;
        // With no file open this ends the connection, and with it the loop.
        // While a client keeps a file open it fails (EBUSY); the loop is then
        // woken, and Finish() detaches the mount instead.
        bool done = ::umount2(mountpoint.c_str(), 0) == 0;
        {
            Lock lock(mutex);
            unmounted = done;
            stopping = true;
        }
        WakeLoop();
        loop.join();
    }
};

FuseDevice::FuseDevice(const std::string& mountpoint)
    : impl_(std::make_unique<Impl>(mountpoint, Impl::Node{.name = "", .folder = true}))
{
    impl_->Start();
}

FuseDevice::FuseDevice(const std::string& mountpoint, FuseFile file)
    : impl_(std::make_unique<Impl>(mountpoint, Impl::Node{.name = "", .folder = false, .file = std::move(file)}))
{
    impl_->Start();
}

FuseDevice::~FuseDevice() { impl_->Stop(); }

bool FuseDevice::Mounted() const { return impl_->mounted; }

const std::string& FuseDevice::Mountpoint() const { return impl_->mountpoint; }

void FuseDevice::Add(std::string_view path, FuseFile file, bool visible)
{
    Lock lock(impl_->mutex);
    std::vector<std::string_view> parts = Components(path);
    fuse_ino_t ino = FUSE_ROOT_ID;
    for (size_t i = 0; i < parts.size(); ++i) {
        Impl::Node& parent = impl_->nodes[ino - 1];
        if (!parent.folder) {
            Fail() << "FuseDevice: " << path << " lies below a file";
            return;
        }
        bool last = i + 1 == parts.size();
        auto child = parent.children.find(parts[i]);
        if (child != parent.children.end()) {
            ino = child->second;
            continue;
        }
        impl_->nodes.push_back({.name = std::string(parts[i]), .parent = ino, .folder = !last});
        fuse_ino_t added = impl_->nodes.size();
        impl_->nodes[ino - 1].children.emplace(std::string(parts[i]), added);
        ino = added;
    }
    Impl::Node& node = impl_->nodes[ino - 1];
    if (node.folder) {
        Fail() << "FuseDevice: " << (path.empty() ? "the root" : path) << " is a folder";
        return;
    }
    node.file = std::move(file);
    node.visible = visible;
}

void FuseDevice::SetVisible(std::string_view path, bool visible)
{
    Lock lock(impl_->mutex);
    fuse_ino_t ino = impl_->Resolve(path);
    if (ino == 0) {
        Fail() << "FuseDevice: no file " << path;
        return;
    }
    impl_->nodes[ino - 1].visible = visible;
    impl_->updated.notify_all();
}

void FuseDevice::Changed(std::string_view path)
{
    Lock lock(impl_->mutex);
    fuse_ino_t ino = impl_->Resolve(path);
    if (ino != 0 && !impl_->nodes[ino - 1].folder) {
        impl_->to_recheck.push_back(ino);
        impl_->WakeLoop();
    }
    impl_->updated.notify_all();
}

size_t FuseDevice::WaitingReads(std::string_view path) const
{
    Lock lock(impl_->mutex);
    fuse_ino_t ino = impl_->Resolve(path);
    return static_cast<size_t>(std::count_if(impl_->waiting.begin(), impl_->waiting.end(),
                                             [ino](const Impl::WaitingRead& read) { return read.ino == ino; }));
}

size_t FuseDevice::WaitingPolls(std::string_view path) const
{
    Lock lock(impl_->mutex);
    fuse_ino_t ino = impl_->Resolve(path);
    size_t count = 0;
    for (const auto& [id, handle] : impl_->pollers) {
        auto open = impl_->opens.find(id);
        if (open != impl_->opens.end() && open->second.ino == ino)
            ++count;
    }
    return count;
}

FuseDevice::Lock FuseDevice::Hold() const { return Lock(impl_->mutex); }

bool FuseDevice::Wait(Lock& lock, std::chrono::milliseconds timeout, const std::function<bool()>& ready) const
{
    return impl_->updated.wait_until(lock, std::chrono::steady_clock::now() + timeout, ready);
}

void FuseDevice::Notify() const { impl_->updated.notify_all(); }

} // namespace sandbox
