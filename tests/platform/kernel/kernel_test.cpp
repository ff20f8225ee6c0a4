/*
 * Checks the global memory calls from the caller's side: contents and lock counts of one block,
 * the life of a freed handle, and an allocation made to fail through the test hook. Each test
 * frees what it got, because the count of blocks in use is shared by all of them.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "platform/kernel/kernel.h"
#include "platform/kernel/kernel_test.h"

TEST(GlobalMemory, BlockIsZeroedStaysPutAndCountsLocks) {
    const int before = GlobalBlocksInUse();
    HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT | GMEM_DDESHARE, 31744);
    ASSERT_NE(block, 0u);
    char* first = static_cast<char*>(GlobalLock(block));
    ASSERT_NE(first, nullptr);
    for (int i = 0; i < 31744; ++i) ASSERT_EQ(first[i], 0) << "byte " << i;
    std::memset(first, 0x5A, 31744);
    EXPECT_EQ(GlobalLock(block), first);
    EXPECT_EQ(GlobalLockCount(block), 2);
    EXPECT_TRUE(GlobalUnlock(block));
    // The count goes 2, 1, 0 here. False means that no lock is left, so the unlock that reaches
    // zero also returns it.
    EXPECT_FALSE(GlobalUnlock(block));
    EXPECT_FALSE(GlobalUnlock(block)) << "unlocking an unlocked block";
    EXPECT_EQ(GlobalFree(block), 0u);
    EXPECT_EQ(GlobalBlocksInUse(), before);
}

TEST(GlobalMemory, FreedHandleStaysInvalidAndIsNotReused) {
    HGLOBAL a = GlobalAlloc(GMEM_MOVEABLE, 32);
    ASSERT_EQ(GlobalFree(a), 0u);
    EXPECT_EQ(GlobalLock(a), nullptr);
    EXPECT_EQ(GlobalFree(a), a);
    HGLOBAL b = GlobalAlloc(GMEM_MOVEABLE, 32);
    EXPECT_NE(a, b);
    GlobalFree(b);
}

TEST(GlobalMemory, NthAllocationFailsOnce) {
    GlobalFailNthAlloc(3);
    HGLOBAL a = GlobalAlloc(0, 8), b = GlobalAlloc(0, 8), c = GlobalAlloc(0, 8),
            d = GlobalAlloc(0, 8);
    EXPECT_NE(a, 0u);
    EXPECT_NE(b, 0u);
    EXPECT_EQ(c, 0u);
    EXPECT_NE(d, 0u);
    for (HGLOBAL h : {a, b, d}) GlobalFree(h);
}
