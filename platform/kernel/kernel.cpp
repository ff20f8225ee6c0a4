/*
 * Keeps heap blocks in a map from handle to memory and lock count, under one mutex that each
 * function takes first. GlobalAlloc enters a block, GlobalLock and GlobalUnlock count its locks up
 * and down, and GlobalFree erases the entry. The mutex covers the table only, not the bytes behind
 * a locked pointer.
 */
#include "platform/kernel/kernel.h"

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>

#include "platform/kernel/kernel_test.h"

namespace {

struct Block {
    std::unique_ptr<char[]> memory;
    DWORD size = 0;
    int locks = 0;
};

std::mutex tableLock;  // guards everything below
std::map<HGLOBAL, Block> blocks;
HGLOBAL nextHandle = 1;
#ifdef VELMORA_TEST_HOOKS
int failCountdown = 0;  // 0: no failure armed
#endif

}  // namespace

HGLOBAL GlobalAlloc(UINT flags, DWORD bytes) {
    std::lock_guard<std::mutex> guard(tableLock);
#ifdef VELMORA_TEST_HOOKS
    // Armed with 2, the first call counts down to 1 and goes on; the second reaches 0, fails and
    // leaves the countdown disarmed.
    if (failCountdown > 0 && --failCountdown == 0) return 0;
#endif
    Block block;
    // One byte at least, so that every block has an address of its own.
    block.memory.reset(new (std::nothrow) char[bytes ? bytes : 1]);
    if (!block.memory) return 0;
    if (flags & GMEM_ZEROINIT) std::memset(block.memory.get(), 0, bytes ? bytes : 1);
    block.size = bytes;
    HGLOBAL handle = nextHandle++;
    // Moving the Block hands over the pointer, not the bytes, so the address stays the same.
    blocks.emplace(handle, std::move(block));
    return handle;
}

void* GlobalLock(HGLOBAL handle) {
    std::lock_guard<std::mutex> guard(tableLock);
    auto it = blocks.find(handle);
    if (it == blocks.end()) return nullptr;
    ++it->second.locks;
    return it->second.memory.get();
}

BOOL GlobalUnlock(HGLOBAL handle) {
    std::lock_guard<std::mutex> guard(tableLock);
    auto it = blocks.find(handle);
    if (it == blocks.end() || it->second.locks == 0) return FALSE;
    // After two locks the first unlock gives TRUE, the second FALSE.
    return --it->second.locks > 0;
}

HGLOBAL GlobalFree(HGLOBAL handle) {
    std::lock_guard<std::mutex> guard(tableLock);
    // Erasing releases the memory whatever the lock count.
    return blocks.erase(handle) ? 0 : handle;
}

#ifdef VELMORA_TEST_HOOKS
void GlobalFailNthAlloc(int n) {
    std::lock_guard<std::mutex> guard(tableLock);
    failCountdown = n > 0 ? n : 0;
}

int GlobalBlocksInUse() {
    std::lock_guard<std::mutex> guard(tableLock);
    return static_cast<int>(blocks.size());
}

int GlobalLockCount(unsigned handle) {
    std::lock_guard<std::mutex> guard(tableLock);
    auto it = blocks.find(handle);
    return it == blocks.end() ? 0 : it->second.locks;
}
#endif
