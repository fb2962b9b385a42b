/*
 * Boots a throwaway systemd container whose root is an overlay on the host's root, with its
 * changes kept on a private tmpfs, and runs commands inside it. The constructor checks the host,
 * prepares the root (host units disabled, a tree, a CMake install and single files copied in,
 * units enabled), then forks a holder that is given the boot plan. A pipe carries init's PID back,
 * and a byte on a socket lets the boot go on once the optional network set-up is done. Running
 * reaps the holder without blocking and caches its status, and Wait, Poweroff, Exec and Kill all
 * go by it.
 */
#include "container.h"

#include "container_boot.h"
#include "container_cgroup.h"
#include "failure.h"
#include "files.h"
#include "internal.h"
#include "journal_export.h"
#include "namespaces.h"

#include <kel/unique_fd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sched.h>
#include <sstream>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace sandbox {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kNsenter = "/usr/bin/nsenter";
constexpr const char* kJournalctl = "/usr/bin/journalctl";
constexpr const char* kSetsid = "/usr/bin/setsid";

// Units of the host that have no place in a container: consoles, and mounts
// of file systems that belong to the whole machine.
constexpr std::array kMaskedUnits = {"getty.target",           "console-getty.service",
                                     "sys-kernel-debug.mount", "sys-kernel-tracing.mount",
                                     "sys-kernel-config.mount", "sys-fs-fuse-connections.mount",
                                     "dev-hugepages.mount"};

// A command's environment: nothing of the test's (sanitizer settings included).
constexpr std::array<const char*, 3> kCommandEnvironment = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LANG=C.UTF-8",
                                                            nullptr};

// Ends the whole process with status 126 after flushing the message, so a missing prerequisite
// stops the run instead of showing up as a test failure.
[[noreturn]] void Refuse(const std::string& why)
{
    std::fprintf(stderr, "sandbox: refusing to boot a container: %s\n", why.c_str());
    std::fflush(stderr);
    ::_exit(126);
}

void RequireContainerSupport()
{
    RequireSandbox("boot a container");
    if (::geteuid() != 0)
        Refuse("not root");
    // Only cgroup, uts and ipc namespaces are checked; an entry under /proc/self/ns exists only
    // when the kernel has that namespace type.
    for (const char* kind : {"cgroup", "uts", "ipc"})
        if (::access((std::string("/proc/self/ns/") + kind).c_str(), F_OK) != 0)
            Refuse(std::string("no ") + kind + " namespaces");
    for (const char* program : {kSystemd, kNsenter, kJournalctl, kSetsid})
        if (::access(program, X_OK) != 0)
            Refuse(std::string("no ") + program);
}

// A random version 4 ID in machine-id form, as systemd-id128 new makes it.
std::string NewMachineId()
{
    // Sets the version nibble to 4 and the variant bits to binary 10, as for a version 4 UUID,
    // then writes the 16 bytes as 32 lowercase hex digits without dashes.
    std::array<uint8_t, 16> id{};
    // A short read counts as a failure too. Fail reports it, and the ID is still built from the
    // array.
    if (::getrandom(id.data(), id.size(), 0) != static_cast<ssize_t>(id.size()))
        Fail() << "getrandom: " << std::strerror(errno);
    id[6] = static_cast<uint8_t>((id[6] & 0x0F) | 0x40);
    id[8] = static_cast<uint8_t>((id[8] & 0x3F) | 0x80);
    std::string hex;
    for (uint8_t byte : id) {
        static constexpr char kDigits[] = "0123456789abcdef";
        hex += kDigits[byte >> 4];
        hex += kDigits[byte & 0xF];
    }
    return hex;
}

// Copies a DESTDIR-style tree onto the root: folders merge (also through the
// root's /lib -> usr/lib links), files and links replace what is there.
bool CopyTree(const fs::path& tree, const fs::path& root)
{
    std::error_code error;
    auto it = fs::recursive_directory_iterator(tree, error);
    // increment(error) instead of ++ keeps a failing step from throwing. An error on an entry
    // returns inside the loop; an error in opening or advancing the iterator ends the loop and is
    // reported after it.
    for (; !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        const fs::path target = root / fs::relative(it->path(), tree);
        const bool link = it->is_symlink(error);
        // The link test comes first, because is_directory follows links: a link to a folder is
        // copied as a link, not merged.
        if (!error && !link && it->is_directory(error)) {
            fs::create_directories(target, error);
        } else if (!error) {
            // Never write through a link the root has there (/dev/null for a masked unit).
            fs::remove(target, error);
            // The earlier remove means neither copy meets an existing target, so a link in the
            // root is replaced, not written through.
            if (!error && link)
                fs::copy_symlink(it->path(), target, error);
            else if (!error)
                fs::copy_file(it->path(), target, error);
        }
        if (error) {
            Fail() << "copy " << it->path() << " into the container: " << error.message();
            return false;
        }
    }
    if (error)
        Fail() << "copy " << tree << " into the container: " << error.message();
    return !error;
}

// Single-quotes text for sh, with each quote inside it written as '\'' , so it's becomes
// 'it'\''s'.
std::string Quote(const std::string& text)
{
    std::string quoted = "'";
    for (char c : text)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// pread from an explicit offset reads the memfd from its start, whatever file offset the child's
// writes left; it stops at end of file or at the first error.
std::string ReadAll(int fd)
{
    std::string text;
    char chunk[4096];
    off_t offset = 0;
    for (ssize_t n; (n = ::pread(fd, chunk, sizeof chunk, offset)) > 0; offset += n)
        text.append(chunk, static_cast<size_t>(n));
    return text;
}

// The children of a process, as this PID namespace numbers them.
std::vector<pid_t> Children(pid_t parent)
{
    std::string id = std::to_string(parent);
    // The file lists the PIDs of the thread's children separated by spaces; a missing file reads
    // as no children.
    std::istringstream list(ReadFile("/proc/" + id + "/task/" + id + "/children").value_or(""));
    std::vector<pid_t> children;
    for (pid_t child; list >> child;)
        children.push_back(child);
    return children;
}

// Runs `argv` with both output streams captured and kills it after
// `timeout`. A stop is answered with SIGCONT: nsenter stops itself when its
// half inside the container is stopped (systemd-shutdown stops every
// process), and left stopped, it would never reap that half, which the
// shutdown then waits for.
ExecResult RunCaptured(const std::vector<std::string>& argv, std::chrono::milliseconds timeout)
{
    ExecResult result;
    // memfds instead of pipes, so the command can write any amount without blocking while the
    // parent only polls waitpid.
    kel::UniqueFd out(::memfd_create("out", MFD_CLOEXEC));
    kel::UniqueFd err(::memfd_create("err", MFD_CLOEXEC));
    kel::UniqueFd null(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!out || !err || !null) {
        result.err = std::string("capture: ") + std::strerror(errno);
        return result;
    }
    std::vector<char*> args;
    for (const std::string& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    // Flushing before fork keeps buffered output from being written twice, once by each process.
    std::fflush(stdout);
    std::fflush(stderr);
    pid_t child = ::fork();
    if (child < 0) {
        result.err = std::string("fork: ") + std::strerror(errno);
        return result;
    }
    // In the child, a process group of its own lets the parent's kill(-child) reach the command
    // and everything left in its group.
    if (child == 0) {
        ::setpgid(0, 0);
        if (::dup2(null.get(), STDIN_FILENO) < 0 || ::dup2(out.get(), STDOUT_FILENO) < 0 ||
            ::dup2(err.get(), STDERR_FILENO) < 0)
            ::_exit(127);
        ResetSignals();
        ::execve(args[0], args.data(), const_cast<char* const*>(kCommandEnvironment.data()));
        ::_exit(127);
    }
    // Past the deadline the command goes first (its process group, its own
    // session under nsenter), so that nsenter still reaps it: killed first,
    // nsenter would leave its half inside the container as a zombie of the
    // sandbox's init, and a PID namespace holding a zombie never ends.
    const auto deadline = Clock::now() + timeout;
    // running: before the deadline; command_killed: the processes inside were killed and nsenter
    // gets 2 s more to reap them; all_killed: nsenter's own group was killed too.
    enum class Phase { running, command_killed, all_killed } phase = Phase::running;
    auto pause = 1ms;
    for (;;) {
        int status = 0;
        // WUNTRACED reports stops as well as exits, so a stopped nsenter is seen and continued.
        pid_t done = ::waitpid(child, &status, WNOHANG | WUNTRACED);
        if (done == child && WIFSTOPPED(status)) {
            ::kill(child, SIGCONT);
            continue;
        }
        if (done == child) {
            // Any end after a kill gives -1, even a clean exit, so a command that ran past its
            // deadline never counts as success.
            result.status = phase == Phase::running && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            break;
        }
        // EINTR goes round again; any other error ends the loop with whatever status ExecResult
        // holds by default.
        if (done < 0 && errno != EINTR)
            break;
        const auto now = Clock::now();
        if (phase == Phase::running && now >= deadline) {
            // nsenter's children are its processes inside the container. Each is killed as a
            // process group and as a single process, so one that does not lead a group is still
            // reached.
            std::vector<pid_t> inside = Children(child);
            for (pid_t process : inside) {
                ::kill(-process, SIGKILL);
                ::kill(process, SIGKILL);
            }
            phase = Phase::command_killed;
            // With no child listed there is nothing for nsenter to reap, so its own group is
            // killed at once.
            if (inside.empty()) {
                ::kill(-child, SIGKILL);
                phase = Phase::all_killed;
            }
        } else if (phase == Phase::command_killed && now >= deadline + 2s) {
            ::kill(-child, SIGKILL);
            phase = Phase::all_killed;
        }
        // The pause doubles from 1 ms up to 16 ms, which then stays the polling step.
        std::this_thread::sleep_for(pause);
        pause = std::min<std::chrono::milliseconds>(pause * 2, 16ms);
    }
    result.out = ReadAll(out.get());
    result.err = ReadAll(err.get());
    if (phase != Phase::running)
        result.err += "(killed after " + std::to_string(timeout.count()) + " ms)\n";
    return result;
}

} // namespace

// A failed preparation is reported through Fail, and Start is never called, so no holder is
// forked.
Container::Container(ContainerOptions options)
{
    RequireContainerSupport();
    PrepareRoot(options);
    if (prepared_)
        Start(options);
}

void Container::PrepareRoot(const ContainerOptions& options)
{
    // mkdtemp fills in the XXXXXX of the array in place.
    char state[] = "/tmp/container-XXXXXX";
    if (::mkdtemp(state) == nullptr) {
        Fail() << "container state folder: " << std::strerror(errno);
        return;
    }
    state_ = state;
    // With a tmpfs on the state folder, the upper and work layers, the console file and the
    // default journal stay off the host's disk and go away when it is unmounted.
    MountTmpfs(state_, "mode=0700");
    for (const char* folder : {"upper", "work", "root", "journal"})
        std::filesystem::create_directory(state_ + "/" + folder);
    WriteFile(state_ + "/console", "");
    root_ = state_ + "/root";
    // The host's root is the lower layer, so every change made inside the container lands in upper
    // and none reaches the host.
    const std::string layers = "lowerdir=/,upperdir=" + state_ + "/upper,workdir=" + state_ + "/work";
    if (::mount("overlay", root_.c_str(), "overlay", 0, layers.c_str()) != 0) {
        Fail() << "container root: " << std::strerror(errno);
        return;
    }

    // The host's enabled units (wants and requires links, the default
    // target, SysV start links) would start the host's services.
    std::error_code error;
    const fs::path units = root_ + "/etc/systemd/system";
    // A missing units folder gives an empty loop.
    for (const fs::directory_entry& entry : fs::directory_iterator(units, error)) {
        std::string name = entry.path().filename();
        if (name.ends_with(".wants") || name.ends_with(".requires"))
            fs::remove_all(entry.path(), error);
    }
    fs::remove(units / "default.target", error);
    // Only the start links, whose names begin with S, are removed from each runlevel folder.
    for (const char* runlevel : {"rc2.d", "rc3.d", "rc4.d", "rc5.d", "rcS.d"})
        for (const fs::directory_entry& entry : fs::directory_iterator(root_ + "/etc/" + runlevel, error))
            if (entry.path().filename().string().starts_with("S"))
                fs::remove(entry.path(), error);
    for (const char* unit : kMaskedUnits) {
        fs::remove(units / unit, error);
        // A link to /dev/null masks the unit; the remove before it lets create_symlink succeed
        // where the host already had the unit.
        fs::create_symlink("/dev/null", units / unit, error);
        if (error)
            Fail() << "mask " << unit << ": " << error.message();
    }
    // The host's file systems are not the container's to mount.
    WriteFile(root_ + "/etc/fstab", "");
    // Each container gets a fresh machine-id, apart from the host's.
    WriteFile(root_ + "/etc/machine-id", NewMachineId() + "\n");

    // The order is tree, CMake install, single files, then enabling, so a listed file overrides
    // what the tree or the install put there, and units from any of them can be enabled.
    if (!options.tree.empty() && !CopyTree(options.tree, root_))
        return;
    if (!options.cmake_build.empty()) {
        // ldconfig -r rebuilds the linker cache inside the root, so libraries the install put
        // there are found by programs in the container.
        std::string install = "DESTDIR=" + Quote(root_) + " cmake --install " + Quote(options.cmake_build) +
                              " --prefix /usr >/dev/null && ldconfig -r " + Quote(root_);
        if (Shell(install) != 0) {
            Fail() << "install " << options.cmake_build << " into the container failed";
            return;
        }
    }
    for (const ContainerFile& file : options.files) {
        if (!file.path.starts_with("/")) {
            Fail() << "container file path is not absolute: " << file.path;
            return;
        }
        // Replaces what is there; never writes through a link (/dev/null for a masked unit).
        std::error_code replace_error;
        // The remove clears a masked unit's /dev/null link before the write; a missing file only
        // sets replace_error, which is not looked at.
        fs::remove(root_ + file.path, replace_error);
        WriteFile(root_ + file.path, file.text);
        if (::chmod((root_ + file.path).c_str(), file.mode) != 0) {
            Fail() << "chmod " << file.path << ": " << std::strerror(errno);
            return;
        }
    }
    if (!options.enable.empty()) {
        std::string enable = "systemctl --quiet --root=" + Quote(root_) + " enable";
        for (const std::string& unit : options.enable)
            enable += " " + Quote(unit);
        if (Shell(enable) != 0) {
            Fail() << "could not enable units: " << enable;
            return;
        }
    }

    // A journal folder given in the options may lie outside the state tmpfs and so outlive the
    // container.
    journal_ = options.journal.empty() ? state_ + "/journal" : options.journal;
    std::error_code journal_error;
    fs::create_directories(journal_, journal_error);
    if (!journal_error)
        fs::create_directories(root_ + "/var/log/journal", journal_error);
    if (journal_error) {
        Fail() << "journal folders: " << journal_error.message();
        return;
    }
    prepared_ = true;
}

void Container::Start(const ContainerOptions& options)
{
    // The cgroup comes first; if it cannot be made, Start returns before any fork.
    std::optional<std::string> cgroup = MakeContainerCgroup();
    if (!cgroup)
        return;
    cgroup_ = *cgroup;

    // The plan holds only paths fixed before the fork.
    const BootPlan plan{root_, state_ + "/console", journal_, cgroup_ + "/cgroup.procs"};
    int go[2];
    int report[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, go) != 0) {
        Fail() << "socketpair: " << std::strerror(errno);
        return;
    }
    // Each end is owned by a UniqueFd, so every early return closes it. After the fork each side
    // closes the other's ends, so the report read sees end of file if the holder ends without
    // writing.
    kel::UniqueFd go_here(go[0]);
    kel::UniqueFd go_there(go[1]);
    if (::pipe2(report, O_CLOEXEC) != 0) {
        Fail() << "pipe: " << std::strerror(errno);
        return;
    }
    kel::UniqueFd report_here(report[0]);
    kel::UniqueFd report_there(report[1]);
    std::fflush(stdout);
    std::fflush(stderr);
    holder_ = ::fork();
    if (holder_ < 0) {
        Fail() << "fork: " << std::strerror(errno);
        return;
    }
    if (holder_ == 0) {
        go_here.reset();
        report_here.reset();
        RunHolder(plan, go_there.get(), report_there.get());
    }
    go_there.reset();
    report_there.reset();
    // init_ is read as the raw bytes of a pid_t. Anything short of a whole one, end of file
    // included, means the boot failed, and the console is shown.
    ssize_t n;
    do
        n = ::read(report_here.get(), &init_, sizeof init_);
    while (n < 0 && errno == EINTR);
    if (n != sizeof init_) {
        init_ = -1;
        Fail() << "the container did not start:\n" << Console();
        return;
    }

    // The callback runs in the container's network namespace before the go byte lets the boot
    // continue. /proc/thread-self moves only this thread, and the later setns must bring it back.
    if (options.network) {
        kel::UniqueFd own(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC));
        kel::UniqueFd theirs(::open(("/proc/" + std::to_string(init_) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC));
        if (!own || !theirs || ::setns(theirs.get(), CLONE_NEWNET) != 0) {
            Fail() << "enter the container's network: " << std::strerror(errno);
        } else {
            options.network();
            // A thread that cannot get back would go on in the container's network, so the process
            // exits with 125.
            if (::setns(own.get(), CLONE_NEWNET) != 0) {
                std::fprintf(stderr, "sandbox: cannot leave the container's network: %s\n", std::strerror(errno));
                ::_exit(125);
            }
        }
    }

    char byte = 1;
    // started_ is taken as the go byte is sent, so boot_time_ counts from that moment, not from
    // the fork.
    started_ = Clock::now();
    // MSG_NOSIGNAL gives an error instead of SIGPIPE when the holder has already ended.
    if (::send(go_here.get(), &byte, 1, MSG_NOSIGNAL) != 1)
        Fail() << "the container ended before its start:\n" << Console();
}

bool Container::Running()
{
    // Once the holder is reaped its status is cached and it is never waited for again.
    if (status_ || holder_ <= 0)
        return false;
    int status = 0;
    if (::waitpid(holder_, &status, WNOHANG) == holder_) {
        status_ = status;
        return false;
    }
    return true;
}

std::optional<int> Container::Wait(std::chrono::milliseconds timeout)
{
    const auto deadline = Clock::now() + timeout;
    // Polls every 5 ms; the result is nullopt when the holder still runs at the deadline.
    while (Running() && Clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    return status_;
}

std::optional<int> Container::Poweroff(std::chrono::milliseconds timeout)
{
    // SIGRTMIN+4 asks systemd to power off; a holder that has already ended just gives its status.
    if (Running())
        ::kill(init_, SIGRTMIN + 4);
    return Wait(timeout);
}

std::string Container::WaitUntilReady(std::chrono::milliseconds timeout)
{
    if (!Running())
        return "";
    const auto deadline = Clock::now() + timeout;
    // The manager's private socket exists once it can take requests.
    const std::string manager = "/proc/" + std::to_string(init_) + "/root/run/systemd/private";
    // The socket is looked for through init's /proc root, so in the container's mount namespace,
    // every 5 ms.
    while (Running() && ::access(manager.c_str(), F_OK) != 0 && Clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    if (!Running() || Clock::now() >= deadline)
        return "";
    // The systemctl check gets only what is left of the same timeout.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    ExecResult state = Exec("systemctl is-system-running --wait", left);
    // An empty string means not ready: not running, past the deadline, or no answer from
    // systemctl.
    if (state.status < 0 || state.out.empty())
        return "";
    boot_time_ = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started_);
    // find_last_not_of gives npos on a text of only newlines, and npos + 1 wraps to 0, so erase
    // then clears it all.
    state.out.erase(state.out.find_last_not_of('\n') + 1);
    return state.out;
}

ExecResult Container::Exec(const std::string& command, std::chrono::milliseconds timeout)
{
    if (!Running())
        return {.status = -1, .out = {}, .err = "the container is not running\n"};
    // -a enters all of init's namespaces, and setsid puts the shell in a session of its own, which
    // is what RunCaptured's kill of nsenter's children as groups reaches.
    ExecResult result =
        RunCaptured({kNsenter, "-t", std::to_string(init_), "-a", kSetsid, "/bin/sh", "-c", command}, timeout);
    // The command's processes were not children of the container's PID 1,
    // so their end sent it no SIGCHLD. systemd-shutdown waits for exactly
    // that before it looks again which processes are left: without this, a
    // shutdown that met the command waits out its timeout. The manager
    // itself takes a spurious SIGCHLD in its stride.
    if (Running())
        ::kill(init_, SIGCHLD);
    return result;
}

std::vector<JournalRecord> Container::Journal(const std::vector<std::string>& matches) const
{
    if (journal_.empty())
        return {};
    // journalctl reads the journal folder from the host in export format; matches are passed on as
    // further arguments.
    std::vector<std::string> argv = {kJournalctl, "-D", journal_, "-o", "export", "--no-pager"};
    argv.insert(argv.end(), matches.begin(), matches.end());
    // The status and error text are dropped, so a failed journalctl gives an empty list.
    return ParseJournalExport(RunCaptured(argv, 30s).out);
}

std::string Container::Console() const
{
    // Empty while PrepareRoot has not made the state folder.
    return state_.empty() ? std::string() : ReadFile(state_ + "/console").value_or("");
}

void Container::Kill()
{
    if (!Running())
        return;
    // Killing PID 1 ends every process of its namespace.
    if (init_ > 0) {
        ::kill(init_, SIGKILL);
        // Wait gives nullopt when the holder still runs after 10 s.
        if (!Wait(10s))
            Fail() << "the container did not end within 10 s of SIGKILL: a process of its PID "
                      "namespace is left unreaped";
    }
    // The holder is killed only when it outlived init, then reaped with a blocking wait so status_
    // is set.
    if (Running()) {
        ::kill(holder_, SIGKILL);
        int status = 0;
        internal::WaitChild(holder_, status);
        status_ = status;
    }
}

Container::~Container()
{
    Kill();
    // Kill comes first, so no process of the container is left in the cgroup when it is removed.
    if (!cgroup_.empty() && !RemoveContainerCgroup(cgroup_, 5s))
        Fail() << "the container's cgroup is still there: " << cgroup_;
    // The overlay and then the tmpfs under it are detached lazily, which leaves the state folder
    // empty for rmdir.
    if (!state_.empty()) {
        ::umount2(root_.c_str(), MNT_DETACH);
        ::umount2(state_.c_str(), MNT_DETACH);
        ::rmdir(state_.c_str());
    }
}

} // namespace sandbox
