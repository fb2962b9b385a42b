// /dev/mem on the sandbox's private /dev: a sparse regular file as large as
// a 32-bit physical address space. A program opens it O_RDWR | O_SYNC and
// maps a register block MAP_SHARED at its physical address, as on the
// board; the test reads and writes the same registers and sees each write
// of the program at once. The file exists only while this lives.
#pragma once

#include <cstdint>
#include <string>

namespace sandbox {

class PhysMem {
public:
    enum class Kind {
        kMemory,     // opens and maps
        kUnmappable, // opens, but mmap() fails (ENODEV), as for a device without mmap
    };

    // Makes the private /dev (see PrivateDev()) and creates the file there.
    // Ends the process when called outside a sandbox.
    explicit PhysMem(Kind kind = Kind::kMemory, const std::string& path = "/dev/mem");
    ~PhysMem();
    PhysMem(const PhysMem&) = delete;
    PhysMem& operator=(const PhysMem&) = delete;

    // The 32-bit register at physical `address`, in the board's (native) byte order.
    uint32_t Read32(uint64_t address) const;
    void Write32(uint64_t address, uint32_t value) const;

private:
    std::string path_;
    int fd_ = -1;
};

} // namespace sandbox
