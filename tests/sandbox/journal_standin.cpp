/*
 * Stands in for journald inside a sandbox. The constructor binds a datagram socket at the
 * journal's native path on a fresh tmpfs. Take drains whatever datagrams have queued there and
 * turns each into one Record through ParseJournalDatagram. Only Take reads the socket, so records
 * wait in the kernel queue until it is called.
 */
#include "journal_standin.h"

#include "failure.h"
#include "files.h"
#include "namespaces.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace sandbox {

namespace {

// Native journal datagrams: "KEY=VALUE\n" lines, or for a value holding a
// line feed "KEY\n", a little-endian 64-bit length, the bytes and "\n".
Journal::Record ParseJournalDatagram(std::string_view data)
{
    // Unlike ParseJournalExport, a last line without its line feed still counts. A malformed
    // binary field ends the record but keeps the fields before it: "A=1\nB" yields {A: 1}.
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
        if (data.size() < 8)
            break;
        uint64_t length = 0;
        for (int i = 7; i >= 0; --i)
            length = length << 8 | static_cast<uint8_t>(data[static_cast<size_t>(i)]);
        data.remove_prefix(8);
        if (length > data.size())
            break;
        record[std::string(line)] = std::string(data.substr(0, length));
        // The min lets a binary value end the datagram without its closing line feed.
        data.remove_prefix(std::min<size_t>(data.size(), length + 1));
    }
    return record;
}

} // namespace

Journal::Journal()
{
    // Checked before anything is mounted, so outside a sandbox the process ends with /run/systemd
    // untouched.
    RequireSandbox("stand in for the journal");
    MountTmpfs("/run/systemd", "mode=0755");
    std::error_code error;
    std::filesystem::create_directories("/run/systemd/journal", error);
    // Room for many records before a logging process would block (this
    // network namespace's own setting).
    WriteFile("/proc/sys/net/unix/max_dgram_qlen", "4096\n");
    socket_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, "/run/systemd/journal/socket");
    if (::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        Fail() << "journal socket: " << std::strerror(errno);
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
        // MSG_DONTWAIT makes recv fail with EAGAIN once the queue is empty instead of waiting,
        // which ends the loop; any other error ends it the same way.
        ssize_t n = ::recv(socket_, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (n < 0)
            break;
        records.push_back(ParseJournalDatagram(std::string_view(buffer.data(), static_cast<size_t>(n))));
    }
    return records;
}

} // namespace sandbox
