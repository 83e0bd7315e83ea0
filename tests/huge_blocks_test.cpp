// prefix-filter's operator new: blocks of 2 MiB and more are mapped on huge
// pages, the rest come from malloc. Each must hold what is written to it and
// go back the way it came, however many are alive at once.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <new>
#include <vector>

#include "huge_blocks.h"

namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;

// A large block is mapped on a huge page's boundary, unless a sanitizer's
// operator new stands in for the program's.
bool onHugePageBoundary(const void* block) {
    return !QUORVEL_HUGE_BLOCKS || (reinterpret_cast<std::uintptr_t>(block) & (2 * kMiB - 1)) == 0;
}

// Fills a block with a pattern of its own, then reads it back.
void requireHolds(unsigned char* block, std::size_t size, unsigned seed) {
    const std::size_t step = 4093;  // a prime: every page and both ends
    for (std::size_t i = 0; i < size; i += step) block[i] = static_cast<unsigned char>(i * seed >> 12);
    block[size - 1] = static_cast<unsigned char>(seed);
    for (std::size_t i = 0; i + 1 < size; i += step)
        ASSERT_EQ(block[i], static_cast<unsigned char>(i * seed >> 12)) << size << " at " << i;
    ASSERT_EQ(block[size - 1], static_cast<unsigned char>(seed));
}

TEST(HugeBlocks, BlocksOfEverySizeHoldWhatIsWritten) {
    for (const std::size_t size :
         {std::size_t{4096}, kMiB, 2 * kMiB - 1, 2 * kMiB, 2 * kMiB + 1, 8 * kMiB - 1, 37 * kMiB + 5}) {
        std::vector<unsigned char> block(size);
        requireHolds(block.data(), size, static_cast<unsigned>(size % 251 + 1));
        if (size >= 2 * kMiB) {
            EXPECT_TRUE(onHugePageBoundary(block.data())) << size;
        }
    }
}

// More large blocks than the list of mapped ones holds: the rest come from
// malloc, and each goes back to where it came from, in any order.
TEST(HugeBlocks, MoreLargeBlocksThanTheListHoldsAtOnce) {
    for (int round = 0; round < 2; ++round) {
        std::vector<unsigned char*> blocks;
        for (int i = 0; i < 80; ++i) {
            blocks.push_back(new unsigned char[8 * kMiB]);
            blocks.back()[i * 4096] = static_cast<unsigned char>(i);
        }
        for (std::size_t i = 0; i < blocks.size(); i += 2) delete[] blocks[i];
        for (std::size_t i = 1; i < blocks.size(); i += 2) {
            EXPECT_EQ(blocks[i][i * 4096], static_cast<unsigned char>(i));
            delete[] blocks[i];
        }
    }
    // Every entry of the list was given back: large blocks are mapped again.
    const std::unique_ptr<unsigned char[]> again(new unsigned char[16 * kMiB]);
    EXPECT_TRUE(onHugePageBoundary(again.get()));
}

TEST(HugeBlocks, ABlockTooLargeFailsAsOperatorNewMust) {
    if (!QUORVEL_HUGE_BLOCKS) GTEST_SKIP() << "the sanitizer's operator new stops the program instead";
    // Sizes the compiler cannot see, so that it lets the calls be made.
    volatile std::size_t tooLarge = SIZE_MAX / 2;
    volatile std::size_t nearTheTop = SIZE_MAX - kMiB;
    EXPECT_EQ(::operator new(tooLarge, std::nothrow), nullptr);
    EXPECT_THROW(static_cast<void>(::operator new(tooLarge)), std::bad_alloc);
    EXPECT_THROW(static_cast<void>(::operator new(nearTheTop)), std::bad_alloc);
}

}  // namespace
