/*
 * Runs each test body in fresh PID, network and mount namespaces over a copy-on-write root, and
 * tells the calling test whether the body added failures. Run forks a holder that unshares the
 * namespaces and forks their init; the init does the setup and the body, the holder ends as the
 * init ended, and Run waits for the holder. Helpers that change the system first call
 * RequireSandbox, which compares the current namespace inodes with those Run recorded in g_outside
 * and checks the g_inside flag the init sets. PeerHost keeps a paused process in a network
 * namespace of its own, so veth links can end there and commands can run there through setns.
 * Journal binds the journal's datagram socket and parses its native records, and Daemon starts a
 * program under its own PID 1, which passes SIGINT and SIGTERM on and ends with the program's
 * status.
 */
#include "sandbox.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <net/if.h>
#include <sched.h>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace sandbox {

namespace {

// The initial PID namespace of every Linux system has this inode.
constexpr ino_t kInitialPidNamespace = 0xEFFFFFFC;

// Inodes of the namespace files in /proc/self/ns; 0 when stat failed.
struct Namespaces {
    ino_t pid = 0;
    ino_t net = 0;
    ino_t mnt = 0;
};

// Recorded by Run() before it forks; a sandbox's namespaces must differ.
Namespaces g_outside;
// Set only in the namespace's init once the private root is in place; processes it forks inherit
// it, while the test process never sets it.
bool g_inside = false;

ino_t InodeOf(const char* path)
{
    struct stat st {};
    return ::stat(path, &st) == 0 ? st.st_ino : 0;
}

Namespaces Current()
{
    return {InodeOf("/proc/self/ns/pid"), InodeOf("/proc/self/ns/net"), InodeOf("/proc/self/ns/mnt")};
}

// Exit code 125 marks a failure of the sandbox machinery, apart from a body's 0 or 1 and
// RequireSandbox's 126; _exit skips stdio flushing, hence the fflush.
[[noreturn]] void Die(const char* what)
{
    std::fprintf(stderr, "sandbox: %s: %s\n", what, std::strerror(errno));
    std::fflush(stderr);
    ::_exit(125);
}

void Check(bool ok, const char* what)
{
    if (!ok)
        Die(what);
}

void BringLoopbackUp()
{
    int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    Check(sock >= 0, "socket");
    ifreq request{};
    std::strcpy(request.ifr_name, "lo");
    // Reads the flags first so that setting IFF_UP keeps the rest; lo starts down in a new network
    // namespace.
    Check(::ioctl(sock, SIOCGIFFLAGS, &request) == 0, "read lo flags");
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    Check(::ioctl(sock, SIOCSIFFLAGS, &request) == 0, "bring lo up");
    ::close(sock);
}

// A copy-on-write root: the host's root file system as the lower layer, a
// tmpfs as the upper one, fresh /proc and /sys for the new namespaces.
void EnterPrivateRoot()
{
    // Making every mount private first keeps the mounts below from propagating back into the
    // host's namespace.
    Check(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0, "make / private");
    Check(::mount("sandbox", "/mnt", "tmpfs", 0, "mode=0755") == 0, "tmpfs for the layers");
    for (const char* dir : {"/mnt/upper", "/mnt/work", "/mnt/root"})
        Check(::mkdir(dir, 0755) == 0, "layer folder");
    // Writes land in the tmpfs upper layer, so the host's files stay unchanged.
    Check(::mount("overlay", "/mnt/root", "overlay", 0, "lowerdir=/,upperdir=/mnt/upper,workdir=/mnt/work") == 0,
          "overlay root");
    Check(::mount("proc", "/mnt/root/proc", "proc", 0, nullptr) == 0, "proc");
    // sysfs mounted from inside the new network namespace shows that namespace's network devices.
    Check(::mount("sysfs", "/mnt/root/sys", "sysfs", 0, nullptr) == 0, "sysfs");
    Check(::mount("/dev", "/mnt/root/dev", nullptr, MS_BIND | MS_REC, nullptr) == 0, "dev");
    Check(::chdir("/mnt/root") == 0, "chdir to the new root");
    // pivot_root with "." twice stacks the old root on the new one at the same place; the detach
    // below then drops the old root, leaving the overlay as /.
    Check(::syscall(SYS_pivot_root, ".", ".") == 0, "pivot_root");
    Check(::umount2(".", MNT_DETACH) == 0, "detach the old root");
    Check(::chdir("/") == 0, "chdir /");
}

int ExitCodeOf(int status)
{
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    // Shell convention: SIGKILL (9) gives 137.
    return 128 + WTERMSIG(status);
}

// The test's results so far; the sandbox fails only on what it adds.
const testing::TestResult* CurrentResult()
{
    const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
    return test ? test->result() : nullptr;
}

// Only parts from first_part on count, so failures the test had before the sandbox started do not
// fail the child's exit code.
bool FailedSince(int first_part)
{
    const testing::TestResult* result = CurrentResult();
    if (result == nullptr)
        return false;
    for (int i = first_part; i < result->total_part_count(); ++i)
        if (result->GetTestPartResult(i).failed())
            return true;
    return false;
}

pid_t WaitChild(pid_t child, int& status)
{
    pid_t done;
    // Retries a wait cut short by a signal.
    do
        done = ::waitpid(child, &status, 0);
    while (done < 0 && errno == EINTR);
    return done;
}

// The child that owns new namespaces: forks their init, which runs `init`,
// and ends as that init ended (killed by the same signal, or with its exit
// status). Returns the holder's pid and the init's, as seen from here.
struct Started {
    pid_t holder = -1;
    pid_t init = -1;
};

// unshare(CLONE_NEWPID) moves only later children into the new PID namespace, so the holder forks
// once more to get that namespace's PID 1.
Started StartNamespaces(int flags, const std::function<void()>& init)
{
    int report[2];
    Check(::pipe2(report, O_CLOEXEC) == 0, "pipe");
    // Flushed before fork so that buffered output is not written twice, once by each process.
    std::fflush(stdout);
    std::fflush(stderr);
    Started started;
    started.holder = ::fork();
    Check(started.holder >= 0, "fork");
    if (started.holder == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::close(report[0]);
        Check(::unshare(flags) == 0, "unshare");
        pid_t child = ::fork();
        Check(child >= 0, "fork the namespace's init");
        if (child == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            ::close(report[1]);
            init();
            ::_exit(0);
        }
        Check(::write(report[1], &child, sizeof child) == sizeof child, "report the init");
        int status = 0;
        if (WaitChild(child, status) < 0)
            Die("wait for the namespace's init");
        // Raises the init's signal on itself with the default action so the holder's status
        // matches the init's.
        if (WIFSIGNALED(status)) {
            std::signal(WTERMSIG(status), SIG_DFL);
            ::kill(::getpid(), WTERMSIG(status));
        }
        ::_exit(ExitCodeOf(status));
    }
    ::close(report[1]);
    // If the holder ends before writing, read returns 0 and started.init stays -1.
    ssize_t n;
    do
        n = ::read(report[0], &started.init, sizeof started.init);
    while (n < 0 && errno == EINTR);
    ::close(report[0]);
    return started;
}

} // namespace

bool InSandbox()
{
    if (!g_inside)
        return false;
    Namespaces now = Current();
    // All three namespaces must differ from those recorded before the fork, and the PID one must
    // not be the initial namespace.
    return now.pid != 0 && now.pid != kInitialPidNamespace && now.pid != g_outside.pid &&
           now.net != g_outside.net && now.mnt != g_outside.mnt;
}

void RequireSandbox(const char* what)
{
    if (InSandbox())
        return;
    // Exit code 126 tells a refusal apart from a test failure.
    std::fprintf(stderr, "sandbox: refusing to %s outside a sandbox\n", what);
    std::fflush(stderr);
    ::_exit(126);
}

int Run(const std::function<void()>& body)
{
    // Recorded in the test process before any fork, so the comparison in InSandbox has a base.
    g_outside = Current();
    Started started = StartNamespaces(CLONE_NEWNS | CLONE_NEWNET | CLONE_NEWPID, [&] {
        EnterPrivateRoot();
        BringLoopbackUp();
        // Set only after the private root and loopback are ready, so RequireSandbox passes from
        // here on.
        g_inside = true;
        RequireSandbox("run a test body");
        const testing::TestResult* result = CurrentResult();
        // Counts the parts already recorded, so FailedSince looks only at what the body adds.
        int first_part = result ? result->total_part_count() : 0;
        body();
        std::fflush(stdout);
        // exit(), not _exit(): leak checkers run at exit.
        std::exit(FailedSince(first_part) ? 1 : 0);
    });
    int status = 0;
    if (started.holder < 0 || WaitChild(started.holder, status) < 0)
        return -1;
    // The holder's raw wait status, which mirrors the init's; -1 when the holder could not be
    // started or waited for.
    return status;
}

std::string DescribeStatus(int status)
{
    if (status == -1)
        return "could not start";
    if (WIFEXITED(status))
        return "exited with " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return std::string("killed by signal ") + std::to_string(WTERMSIG(status)) + " (" +
               ::strsignal(WTERMSIG(status)) + ")";
    return "status " + std::to_string(status);
}

void Expect(const std::function<void()>& body)
{
    int status = Run(body);
    // Only a normal exit with 0 passes; a signal or exit 1 fails the calling test.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "sandbox " << DescribeStatus(status);
}

int Shell(const std::string& command)
{
    RequireSandbox("run a command");
    std::fflush(stdout);
    int status = std::system(command.c_str());
    // A failed system() or a command ended by a signal both give -1.
    return (status != -1 && WIFEXITED(status)) ? WEXITSTATUS(status) : -1;
}

void Must(const std::string& command)
{
    int code = Shell(command);
    EXPECT_EQ(code, 0) << "command failed: " << command;
}

std::string Output(const std::string& command)
{
    RequireSandbox("run a command");
    std::string text;
    // Captures the command's standard output only.
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr)
        return text;
    char chunk[512];
    for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;)
        text.append(chunk, n);
    ::pclose(pipe);
    return text;
}

void WriteFile(const std::string& path, std::string_view text)
{
    RequireSandbox("write a file");
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    EXPECT_TRUE(out.good()) << "could not write " << path;
}

std::optional<std::string> ReadFile(const std::string& path)
{
    // Needs no sandbox, and tells a file that cannot be opened (nullopt) from an empty one.
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void MountTmpfs(const std::string& path, const std::string& options)
{
    RequireSandbox("mount a file system");
    std::filesystem::create_directories(path);
    // Empty options pass null, so the tmpfs defaults apply.
    EXPECT_EQ(::mount("sandbox", path.c_str(), "tmpfs", 0, options.empty() ? nullptr : options.c_str()), 0)
        << "tmpfs on " << path << ": " << std::strerror(errno);
}

PeerHost::PeerHost()
{
    RequireSandbox("start a peer host");
    int ready[2];
    Check(::pipe2(ready, O_CLOEXEC) == 0, "pipe");
    // The child keeps a network namespace alive by pausing forever; the ready byte tells the
    // parent that namespace exists before AddLink names its pid.
    pid_ = ::fork();
    Check(pid_ >= 0, "fork");
    if (pid_ == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::close(ready[0]);
        Check(::unshare(CLONE_NEWNET) == 0, "unshare the peer's network");
        BringLoopbackUp();
        char byte = 1;
        Check(::write(ready[1], &byte, 1) == 1, "report ready");
        for (;;)
            ::pause();
    }
    ::close(ready[1]);
    char byte = 0;
    ssize_t n;
    do
        n = ::read(ready[0], &byte, 1);
    while (n < 0 && errno == EINTR);
    ::close(ready[0]);
    // A child that ended before writing makes read return 0, which fails here.
    EXPECT_EQ(n, 1) << "peer host did not start";
}

PeerHost::~PeerHost()
{
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        int status;
        WaitChild(pid_, status);
    }
}

int PeerHost::Run(const std::function<int()>& body) const
{
    std::fflush(stdout);
    std::fflush(stderr);
    pid_t child = ::fork();
    if (child < 0)
        return -1;
    if (child == 0) {
        // Only the network namespace changes; the file system and PID namespace stay those of the
        // sandbox.
        std::string path = "/proc/" + std::to_string(pid_) + "/ns/net";
        int ns = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0)
            Die("enter the peer's network");
        ::close(ns);
        int code = body();
        std::fflush(stdout);
        std::fflush(stderr);
        ::_exit(code);
    }
    int status = 0;
    if (WaitChild(child, status) < 0)
        return -1;
    return ExitCodeOf(status);
}

int PeerHost::Shell(const std::string& command) const
{
    RequireSandbox("run a command on the peer host");
    return Run([&] {
        int status = std::system(command.c_str());
        // 127 stands for a command that could not run or ended by a signal.
        return (status != -1 && WIFEXITED(status)) ? WEXITSTATUS(status) : 127;
    });
}

std::pair<int, std::string> PeerHost::Output(const std::string& command) const
{
    static int outputs = 0;
    // A counter gives each call a file of its own; the peer shares the mount namespace, so the
    // file can be read from here.
    std::string path = "/tmp/peer-output." + std::to_string(outputs++);
    int code = Shell(command + " >" + path + " 2>&1");
    return {code, ReadFile(path).value_or("")};
}

void PeerHost::Must(const std::string& command) const
{
    int code = Shell(command);
    EXPECT_EQ(code, 0) << "peer command failed: " << command;
}

void AddLink(const std::string& name, const PeerHost& peer, const std::string& peer_name, const LinkOptions& options)
{
    std::string command = "ip link add " + name;
    if (!options.mac.empty())
        command += " address " + options.mac;
    // For example, name "eth0", peer name "far0" and a MAC give "ip link add eth0 address <mac>
    // type veth peer name far0 netns <peer pid>".
    command += " type veth peer name " + peer_name + " netns " + std::to_string(peer.pid());
    Must(command);
    if (options.up) {
        // The peer end comes up first, then the local one.
        peer.Must("ip link set " + peer_name + " up");
        Must("ip link set " + name + " up");
    }
}

void AddLink(const std::string& name, const LinkOptions& options)
{
    // Built on the first call in this process and kept until the process exits.
    static PeerHost elsewhere; // lives until the sandbox ends
    static int links = 0;
    // Peer ends are named far0, far1 and so on, one per call.
    AddLink(name, elsewhere, "far" + std::to_string(links++), options);
}

void AddAddress(const std::string& device, const std::string& cidr, std::optional<unsigned> lifetime_seconds)
{
    std::string command = "ip addr add " + cidr + " brd + dev " + device;
    if (lifetime_seconds) {
        std::string seconds = std::to_string(*lifetime_seconds);
        command += " valid_lft " + seconds + " preferred_lft " + seconds;
    }
    Must(command);
}

namespace {

// Native journal datagrams: "KEY=VALUE\n" lines, or for a value holding a
// line feed "KEY\n", a little-endian 64-bit length, the bytes and "\n".
Journal::Record ParseJournalDatagram(std::string_view data)
{
    // A line holding "=" is a text field; otherwise the line is a key whose binary value follows.
    Journal::Record record;
    while (!data.empty()) {
        size_t end = data.find('\n');
        std::string_view line = data.substr(0, end);
        size_t equals = line.find('=');
        if (equals != std::string_view::npos) {
            record[std::string(line.substr(0, equals))] = std::string(line.substr(equals + 1));
            data.remove_prefix(end == std::string_view::npos ? data.size() : end + 1);
            continue;
        }
        data.remove_prefix(end == std::string_view::npos ? data.size() : end + 1);
        // Fewer than eight bytes cannot hold the length, so parsing stops.
        if (data.size() < 8)
            break;
        uint64_t length = 0;
        for (int i = 7; i >= 0; --i)
            length = length << 8 | static_cast<uint8_t>(data[static_cast<size_t>(i)]);
        data.remove_prefix(8);
        // A length beyond the data left drops that field and stops.
        if (length > data.size())
            break;
        record[std::string(line)] = std::string(data.substr(0, length));
        // Skips the value and its closing line feed, without running past the end when the feed is
        // absent.
        data.remove_prefix(std::min<size_t>(data.size(), length + 1));
    }
    return record;
}

} // namespace

Journal::Journal()
{
    RequireSandbox("stand in for the journal");
    // A fresh tmpfs gives an empty /run/systemd, so the bind below does not find an old socket
    // file there.
    MountTmpfs("/run/systemd", "mode=0755");
    std::filesystem::create_directories("/run/systemd/journal");
    // Room for many records before a logging process would block (this
    // network namespace's own setting).
    WriteFile("/proc/sys/net/unix/max_dgram_qlen", "4096\n");
    socket_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, "/run/systemd/journal/socket");
    EXPECT_EQ(::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0)
        << "journal socket: " << std::strerror(errno);
}

Journal::~Journal()
{
    if (socket_ >= 0)
        ::close(socket_);
}

std::vector<Journal::Record> Journal::Take()
{
    std::vector<Record> records;
    std::vector<char> buffer(256 * 1024);
    for (;;) {
        // MSG_DONTWAIT makes an empty queue end the loop at once with EAGAIN, so Take never
        // blocks.
        ssize_t n = ::recv(socket_, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (n < 0)
            break;
        records.push_back(ParseJournalDatagram(std::string_view(buffer.data(), static_cast<size_t>(n))));
    }
    return records;
}

namespace {

// PID 1 of the daemon's namespace: runs the program, passes SIGINT and
// SIGTERM on (an init ignores signals it has no handler for), and ends with
// the program's exit status. A program that detaches (forks and lets its
// first process exit) goes on as the init's adopted child: the init then
// follows that one, and ends with the status of the last to end. It waits
// for the signals instead of handling them: a sanitizer runtime may hold a
// handler back until the next call it intercepts, and after a fork of a
// process with threads ThreadSanitizer intercepts none, so a handler would
// never run while the init waits.
[[noreturn]] void RunDaemonInit(const std::vector<std::string>& argv, const std::string& log_path)
{
    // Only PID 1 reaches the whole namespace with kill(-1) and adopts the children a program
    // leaves behind.
    if (::getpid() != 1)
        Die("the daemon's init is not PID 1 of its namespace");
    sigset_t waited, previous;
    sigemptyset(&waited);
    for (int signal : {SIGINT, SIGTERM, SIGCHLD})
        sigaddset(&waited, signal);
    // Blocked before the fork, so signals that arrive before sigwaitinfo stay pending instead of
    // being lost.
    Check(::sigprocmask(SIG_BLOCK, &waited, &previous) == 0, "block the init's signals");
    pid_t program = ::fork();
    Check(program >= 0, "fork the program");
    if (program == 0) {
        // The program gets default handlers and the old mask back, since a blocked mask survives
        // exec.
        struct sigaction plain {};
        plain.sa_handler = SIG_DFL;
        sigaction(SIGINT, &plain, nullptr);
        sigaction(SIGTERM, &plain, nullptr);
        ::sigprocmask(SIG_SETMASK, &previous, nullptr);
        int log = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        // Only standard error goes to the log, appended to what is there.
        Check(log >= 0 && ::dup2(log, STDERR_FILENO) == STDERR_FILENO, "open the program's log");
        std::vector<char*> args;
        for (const std::string& arg : argv)
            args.push_back(const_cast<char*>(arg.c_str()));
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        Die("exec the program");
    }
    int last = 0;
    for (;;) {
        int signal = ::sigwaitinfo(&waited, nullptr);
        if (signal == SIGINT || signal == SIGTERM) {
            // As PID 1 of the namespace, kill(-1) reaches every other
            // process in it: the program, or the daemon it detached.
            ::kill(-1, signal);
            continue;
        }
        int status = 0;
        pid_t done;
        // Reaps every child that has ended, since several SIGCHLDs may merge into one; e.g. a
        // program that forks a daemon and exits 0 leaves last at 0, then the daemon exits 3 and
        // the init ends with 3.
        while ((done = ::waitpid(-1, &status, WNOHANG)) > 0)
            last = status;
        // ECHILD means no process is left in the namespace; waitpid returning 0 means one still
        // runs.
        if (done < 0 && errno == ECHILD)
            ::_exit(ExitCodeOf(last)); // no process left
    }
}

} // namespace

Daemon::Daemon(const std::vector<std::string>& argv, const std::string& log_path, DaemonOptions options)
    : log_path_(log_path)
{
    RequireSandbox("start a program that may restart the machine");
    // Without own_network the daemon shares the sandbox's network.
    int flags = CLONE_NEWPID | (options.own_network ? CLONE_NEWNET : 0);
    Started started = StartNamespaces(flags, [&] { RunDaemonInit(argv, log_path); });
    holder_ = started.holder;
    init_ = started.init;
    EXPECT_GT(init_, 0) << "the daemon's init did not start";
}

namespace {

// Splits on whitespace only, with no quoting: "a 'b c'" gives three words.
std::vector<std::string> Words(const std::string& text)
{
    std::istringstream in(text);
    std::vector<std::string> words;
    for (std::string word; in >> word;)
        words.push_back(word);
    return words;
}

} // namespace

Daemon::Daemon(const std::string& command_line, const std::string& log_path, DaemonOptions options)
    : Daemon(Words(command_line), log_path, options)
{
}

pid_t Daemon::ProgramPid() const
{
    // The init's children file lists its direct children; the first is taken as the program, -1
    // when the file is empty or unreadable.
    std::string children = "/proc/" + std::to_string(init_) + "/task/" + std::to_string(init_) + "/children";
    std::istringstream in(ReadFile(children).value_or(""));
    pid_t pid = -1;
    in >> pid;
    return pid;
}

Daemon::~Daemon()
{
    // Skipped when Wait already reaped the holder; SIGKILL to a namespace's PID 1 ends every
    // process in it.
    if (!status_ && holder_ > 0) {
        ::kill(init_, SIGKILL);
        int status;
        WaitChild(holder_, status);
    }
}

void Daemon::Signal(int signal)
{
    // Goes to the init, which passes SIGINT and SIGTERM on through kill(-1).
    if (init_ > 0)
        ::kill(init_, signal);
}

std::optional<int> Daemon::Wait(std::chrono::milliseconds timeout)
{
    if (status_)
        return status_;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // Checks at least once, so a zero timeout still sees a daemon that has already ended; the
    // status is kept for later calls.
    do {
        int status = 0;
        if (::waitpid(holder_, &status, WNOHANG) == holder_) {
            status_ = status;
            return status_;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (std::chrono::steady_clock::now() < deadline);
    return std::nullopt;
}

std::string Daemon::Log() const
{
    return ReadFile(log_path_).value_or("");
}

// The condition is checked before the deadline, so one already true returns at once.
bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (condition())
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

void AddRoute(const std::string& route) { Must("ip route add " + route); }

} // namespace sandbox
