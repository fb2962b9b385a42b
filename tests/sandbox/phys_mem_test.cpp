// The /dev/mem stand-in: a register block mapped as on the board.
#include "phys_mem.h"
#include "sandbox.h"
#include "standin_client.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sys/mman.h>

namespace {

using namespace standin_test;
using sandbox::PhysMem;

// A multiple of 4096, since mmap needs a page-aligned offset.
constexpr uint64_t kBlock = 0x4804A000;
constexpr size_t kRegisterAt = 0x40;

TEST(PhysMem, MappedRegistersAreSharedWithTheTest)
{
    sandbox::Expect([] {
        PhysMem mem;
        // Written before the mapping exists, so the mapping must show the file's contents and not
        // only later writes.
        mem.Write32(kBlock + kRegisterAt, 0xFE91CA00);
        kel::UniqueFd fd = Open("/dev/mem", O_RDWR | O_SYNC);
        ASSERT_TRUE(fd);
        void* block = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), static_cast<off_t>(kBlock));
        ASSERT_NE(block, MAP_FAILED) << std::strerror(errno);
        // volatile makes each access a real load or store through the shared mapping.
        auto* reload = reinterpret_cast<volatile uint32_t*>(static_cast<uint8_t*>(block) + kRegisterAt);
        EXPECT_EQ(*reload, 0xFE91CA00u);
        *reload = 0xFEDB07FF;
        EXPECT_EQ(mem.Read32(kBlock + kRegisterAt), 0xFEDB07FFu);
        // 0xFFFFFFFC is the last 32-bit word below 4 GiB and is never written, so reading zero
        // there shows the file's full size.
        EXPECT_EQ(mem.Read32(0xFFFFFFFC), 0u) << "the whole 32-bit space is there";
        ::munmap(block, 4096);
    });
}

TEST(PhysMem, UnmappableOpensButCannotBeMapped)
{
    sandbox::Expect([] {
        PhysMem mem(PhysMem::Kind::kUnmappable);
        kel::UniqueFd fd = Open("/dev/mem", O_RDWR | O_SYNC);
        ASSERT_TRUE(fd);
        void* block = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), static_cast<off_t>(kBlock));
        EXPECT_EQ(block, MAP_FAILED);
        // ENODEV is mmap's error for a file that has no mmap, here the FIFO.
        EXPECT_EQ(errno, ENODEV);
    });
}

TEST(PhysMem, ExistsOnlyWhileTheStandInLives)
{
    sandbox::Expect([] {
        { PhysMem mem; }
        EXPECT_FALSE(Open("/dev/mem", O_RDWR));
        EXPECT_EQ(errno, ENOENT);
    });
}

} // namespace
