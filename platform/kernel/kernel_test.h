// Test seams of the global memory layer, built only with the test hooks.
#pragma once

// The nth GlobalAlloc from now (1 = the next) fails; 0 disarms.
void GlobalFailNthAlloc(int n);
// Blocks allocated and not yet freed.
int GlobalBlocksInUse();
// Locks held on a block (0 for an invalid handle).
int GlobalLockCount(unsigned block);
