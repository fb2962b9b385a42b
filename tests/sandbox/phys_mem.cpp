#include "phys_mem.h"

#include "failure.h"
#include "namespaces.h"
#include "private_dev.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sandbox {

namespace {

// Every 32-bit physical address; sparse, so it costs only what is written.
constexpr off_t kSize = off_t{1} << 32;

} // namespace

PhysMem::PhysMem(Kind kind, const std::string& path) : path_(path)
{
    RequireSandbox("stand in for /dev/mem");
    // Made first, so the file lands on the sandbox's own /dev.
    PrivateDev();
    if (kind == Kind::kUnmappable) {
        // A FIFO opens read-write but has no mmap.
        if (::mkfifo(path_.c_str(), 0600) != 0)
            Fail() << "PhysMem: " << path_ << ": " << std::strerror(errno);
        return;
    }
    // O_EXCL makes creation fail if anything already sits at the path.
    fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd_ < 0)
        Fail() << "PhysMem: create " << path_ << ": " << std::strerror(errno);
    else if (::ftruncate(fd_, kSize) != 0)
        Fail() << "PhysMem: size " << path_ << ": " << std::strerror(errno);
}

// Unlinked for either kind, so a later open of the path gets ENOENT.
PhysMem::~PhysMem()
{
    if (fd_ >= 0)
        ::close(fd_);
    ::unlink(path_.c_str());
}

uint32_t PhysMem::Read32(uint64_t address) const
{
    uint32_t value = 0;
    // Parts of the sparse file never written read back as zeros.
    if (::pread(fd_, &value, sizeof value, static_cast<off_t>(address)) != ssize_t{sizeof value})
        Fail() << "PhysMem: read at 0x" << std::hex << address << ": " << std::strerror(errno);
    return value;
}

void PhysMem::Write32(uint64_t address, uint32_t value) const
{
    if (::pwrite(fd_, &value, sizeof value, static_cast<off_t>(address)) != ssize_t{sizeof value})
        Fail() << "PhysMem: write at 0x" << std::hex << address << ": " << std::strerror(errno);
}

} // namespace sandbox
