// Global memory blocks over the C++ heap.
//
// Threads: GlobalAlloc, GlobalLock, GlobalUnlock and GlobalFree are called on
// the GUI thread; a locked block's memory may be used from any thread (the
// device threads read and write the buffers they were handed). The block
// table is guarded by a mutex all the same, so a stray call cannot corrupt it.
#pragma once

#include "platform/wintypes.h"

#define GMEM_FIXED 0x0000
#define GMEM_MOVEABLE 0x0002
#define GMEM_ZEROINIT 0x0040
#define GMEM_DDESHARE 0x2000

// A block of `bytes` bytes (zeroed with GMEM_ZEROINIT); 0 when it cannot be
// had. A block never moves: every lock returns the same address.
HGLOBAL GlobalAlloc(UINT flags, DWORD bytes);
// The block's address, and one more lock; nullptr for an invalid handle.
void* GlobalLock(HGLOBAL block);
// One lock less; TRUE while the block is still locked.
BOOL GlobalUnlock(HGLOBAL block);
// 0 when freed; the handle back when it is invalid. The handle is never
// reused.
HGLOBAL GlobalFree(HGLOBAL block);
