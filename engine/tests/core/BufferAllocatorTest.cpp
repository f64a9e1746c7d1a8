// Chunks handed out again: after a free, and after a whole plan is recycled.
#include <gtest/gtest.h>

#include "core/BufferAllocator.hpp"

using namespace MNN;

TEST(BufferAllocator, RecycledChunksServeTheNextPlanWithoutNewMemory) {
    BufferAllocator allocator(64);
    void* big = allocator.alloc(1 << 20);
    void* small = allocator.alloc(1000);
    ASSERT_NE(big, nullptr);
    ASSERT_NE(small, nullptr);
    const size_t held = allocator.totalSize();
    allocator.recycle();
    EXPECT_FALSE(allocator.free(big)) << "a recycled chunk is no longer in use";
    // The same plan again takes the same chunks.
    EXPECT_EQ(allocator.alloc(1 << 20), big);
    EXPECT_EQ(allocator.alloc(1000), small);
    EXPECT_EQ(allocator.totalSize(), held);
    allocator.release();
    EXPECT_EQ(allocator.totalSize(), 0u);
}

TEST(BufferAllocator, FarLargerFreeChunkIsNotHandedOutForASmallRequest) {
    BufferAllocator allocator(64);
    void* big = allocator.alloc(1 << 20);
    allocator.recycle();
    void* small = allocator.alloc(100);
    EXPECT_NE(small, big);
    EXPECT_EQ(allocator.alloc(1 << 20), big);
}
