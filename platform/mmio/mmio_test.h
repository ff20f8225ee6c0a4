// Test seams of the file service: fail the nth file operation, the way a
// full disk or a failing device would, so that every failure path of the
// callers can be walked (fail operation 1, then 2, ... until a run injects
// nothing).
#pragma once

namespace MmioFaults {

enum Op { OP_READ = 1, OP_WRITE = 2, OP_SEEK = 4, OP_OPEN = 8, OP_ANY = 15 };

// The nth operation of the kinds in `ops` from now (1 = the next) fails as
// the system call would (EIO for reads and seeks, ENOSPC for writes,
// ENOENT for opens). 0 disarms.
//
// What counts: each open; each read or write system call (a buffered call
// that is served from the buffer makes none: a small file is read whole by
// the first call that reads it); the sync of mmioFlush, as a write; each
// mmioSeek, and each jump of mmioDescend or mmioAscend out of the buffer
// (always, on a file without a buffer).
void FailNth(int n, unsigned ops = OP_ANY);
// Whether the armed failure has been injected since the last FailNth.
bool Injected();
// Files open through mmioOpen and not yet closed.
int OpenFiles();

}  // namespace MmioFaults
