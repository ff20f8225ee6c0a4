// Buffered files with RIFF chunk navigation and direct buffer access, over
// POSIX file descriptors.
//
// Threads: GUI thread only (the track files and the overdub), except the
// positioned transfers at the end, which the overdub's worker threads call.
//
// Chunk sizes read from a file are never trusted: a chunk search ends at its
// parent's end or at the end of the file, whichever comes first, and no
// arithmetic on a size or an offset can overflow (offsets are 64-bit).
#pragma once

#include "platform/wintypes.h"

typedef std::uint32_t HMMIO;  // 0: none
typedef DWORD FOURCC;         // first character in the lowest byte
typedef UINT MMRESULT;

constexpr FOURCC mmioFOURCC(char a, char b, char c, char d) {
    return static_cast<FOURCC>(static_cast<BYTE>(a)) |
           (static_cast<FOURCC>(static_cast<BYTE>(b)) << 8) |
           (static_cast<FOURCC>(static_cast<BYTE>(c)) << 16) |
           (static_cast<FOURCC>(static_cast<BYTE>(d)) << 24);
}
#define FOURCC_RIFF mmioFOURCC('R', 'I', 'F', 'F')
#define FOURCC_LIST mmioFOURCC('L', 'I', 'S', 'T')

// mmioOpen flags.
#define MMIO_READ 0x00000000
#define MMIO_WRITE 0x00000001
#define MMIO_READWRITE 0x00000002
#define MMIO_CREATE 0x00001000
#define MMIO_ALLOCBUF 0x00010000
// MMIOINFO / MMCKINFO dwFlags.
#define MMIO_DIRTY 0x10000000
// mmioCreateChunk / mmioDescend flags.
#define MMIO_FINDCHUNK 0x0010
#define MMIO_FINDRIFF 0x0020
#define MMIO_FINDLIST 0x0040
#define MMIO_CREATERIFF 0x0020
#define MMIO_CREATELIST 0x0040

#define MMIOERR_BASE 256
#define MMIOERR_FILENOTFOUND (MMIOERR_BASE + 1)
#define MMIOERR_OUTOFMEMORY (MMIOERR_BASE + 2)
#define MMIOERR_CANNOTOPEN (MMIOERR_BASE + 3)
#define MMIOERR_CANNOTCLOSE (MMIOERR_BASE + 4)
#define MMIOERR_CANNOTREAD (MMIOERR_BASE + 5)
#define MMIOERR_CANNOTWRITE (MMIOERR_BASE + 6)
#define MMIOERR_CANNOTSEEK (MMIOERR_BASE + 7)
#define MMIOERR_CANNOTEXPAND (MMIOERR_BASE + 8)
#define MMIOERR_CHUNKNOTFOUND (MMIOERR_BASE + 9)
#define MMIOERR_UNBUFFERED (MMIOERR_BASE + 10)

// The buffer state for direct access. Pointers are compared whole:
// pchNext == pchEndRead: the read buffer is used up; pchNext == pchEndWrite:
// the write buffer is full.
struct MMIOINFO {
    DWORD dwFlags;  // MMIO_DIRTY: bytes from pchBuffer to pchNext changed
    UINT wErrorRet;
    LONG cchBuffer;            // the buffer's size
    char* pchBuffer;           // its start
    char* pchNext;             // next byte to read or write
    char* pchEndRead;          // one past the last valid byte read
    char* pchEndWrite;         // one past the last byte that can be written
    std::int64_t lBufOffset;   // file offset of pchBuffer
    std::int64_t lDiskOffset;  // file offset of the next disk read or write
    HMMIO hmmio;
};

struct MMCKINFO {
    FOURCC ckid;
    DWORD cksize;        // data size: header and pad byte excluded
    FOURCC fccType;      // RIFF and LIST chunks
    DWORD dwDataOffset;  // file offset of the chunk's data
    DWORD dwFlags;       // MMIO_DIRTY: a created chunk whose size is to be written
};

// The size of the buffer that MMIO_ALLOCBUF gives (an info record with
// cchBuffer > 0 asks for another; it is made even). Our own buffers always
// lie at multiples of their size in the file, so a 16-bit sample at an even
// offset never straddles a buffer end.
constexpr LONG MMIO_DEFAULTBUFFER = 256 * 1024;

// Returns 0 on failure. MMIO_CREATE empties an existing file. Without
// MMIO_ALLOCBUF there is no I/O buffer: every read and write goes to the file.
// `info` may be null; on failure its wErrorRet tells why
// (MMIOERR_FILENOTFOUND, MMIOERR_CANNOTOPEN, MMIOERR_OUTOFMEMORY). Only
// regular files open.
HMMIO mmioOpen(LPCSTR name, MMIOINFO* info, DWORD flags);
// Writes a dirty buffer out and closes; the handle is then invalid.
MMRESULT mmioClose(HMMIO file, UINT flags);
// The count moved, or -1 on failure. A read at the end of the file returns
// fewer bytes (0 at the end).
LONG mmioRead(HMMIO file, char* buffer, LONG count);
LONG mmioWrite(HMMIO file, const char* buffer, LONG count);
// The new position, or -1 on failure. origin: SEEK_SET, SEEK_CUR, SEEK_END.
std::int64_t mmioSeek(HMMIO file, std::int64_t offset, int origin);
MMRESULT mmioCreateChunk(HMMIO file, MMCKINFO* chunk, UINT flags);
MMRESULT mmioDescend(HMMIO file, MMCKINFO* chunk, const MMCKINFO* parent, UINT flags);
MMRESULT mmioAscend(HMMIO file, MMCKINFO* chunk, UINT flags);
// Writes a dirty buffer out and syncs the file's data to the disk.
MMRESULT mmioFlush(HMMIO file, UINT flags);
// The caller's memory becomes the I/O buffer at the current position (a
// dirty buffer is written out first); with n == 0 the file is unbuffered.
// The service never frees a caller's buffer.
// A null buffer with n > 0 gives the file a buffer of our own of n bytes.
MMRESULT mmioSetBuffer(HMMIO file, char* buffer, LONG n, UINT flags);
MMRESULT mmioGetInfo(HMMIO file, MMIOINFO* info, UINT flags);
// flags MMIO_WRITE or MMIO_READ. The buffer moves on past all it held
// (written or read); with MMIO_WRITE nothing is read into it. A state that
// is not the file's present buffer is refused. On a file without a buffer
// only an empty MMIO_WRITE succeeds (so that writing 0 bytes is no failure).
// A failed write-back drops the dirty bytes: no later call writes them.
MMRESULT mmioAdvance(HMMIO file, MMIOINFO* info, UINT flags);
// A caller's buffer handed back without MMIO_DIRTY is let go: the file goes
// on unbuffered at the state's position, and the service never reads or
// writes that memory again (this is what makes lending a device buffer for
// one write safe). A state that names other memory than the present buffer
// (an older copy) is taken as the state all the same: what it marks dirty is
// written at once, and the file goes on unbuffered at its position.
MMRESULT mmioSetInfo(HMMIO file, const MMIOINFO* info, UINT flags);

// ---- Positioned transfers and durability --------------------------------
//
// Threads: mmioReadAt, mmioWriteAt and mmioSync may be called from any
// thread, several at once on one file, while the GUI thread keeps that file
// open (it must not close it until they have returned). They neither use nor
// move the file's buffer or position: call them on a file without a buffer,
// or on one whose buffer is clean and is not read again over those bytes.
// They count as reads and writes for the test seams. Everything else below
// is GUI thread only.

// Reads up to `count` bytes at `offset`: the count read (short only at the
// end of the file), or -1.
std::int64_t mmioReadAt(HMMIO file, char* buffer, std::int64_t count, std::int64_t offset);
// Writes all `count` bytes at `offset`: 0, or MMIOERR_CANNOTWRITE.
MMRESULT mmioWriteAt(HMMIO file, const char* buffer, std::int64_t count, std::int64_t offset);
// The file's data on the disk (fdatasync), without writing its buffer: 0, or
// MMIOERR_CANNOTWRITE. Counts as a write.
MMRESULT mmioSync(HMMIO file);

// Makes the file at least `end` bytes long, the space allocated and the new
// length on the disk, so that bytes later written inside it need neither
// new space nor a new length to be found after a power cut; what is not yet
// written there reads as zeros. TRUE when done; FALSE when the file system
// cannot reserve space (or the disk is full, or a file size limit is in
// the way): nothing is promised of the length then, and the file's bytes
// are as they were. Neither this nor mmioTruncate counts for the test
// seams: a caller must go on either way, so their failures change nothing
// a caller reports. GUI thread, on a file without a buffer or a clean one.
BOOL mmioReserve(HMMIO file, std::int64_t end);
// Cuts the file to `end` bytes (a reservation's unused tail): TRUE, or
// FALSE with the file as it was.
BOOL mmioTruncate(HMMIO file, std::int64_t end);

// What tells one file from another, and whether it changed.
struct MMIOIDENTITY {
    std::uint64_t device;
    std::uint64_t inode;
    std::int64_t size;
    std::int64_t modified;  // nanoseconds since 1970
};
// 0, or MMIOERR_CANNOTREAD.
MMRESULT mmioGetIdentity(HMMIO file, MMIOIDENTITY* identity);
// Syncs the folder that holds `name`, so that a file created in it (or
// removed from it) stays so after a power cut: 0, or MMIOERR_CANNOTWRITE.
// Counts as a write.
MMRESULT mmioSyncFolder(LPCSTR name);
// Creates a folder and any missing parents, mode 0700: 0 (also when it is
// there already), or MMIOERR_CANNOTWRITE.
MMRESULT mmioCreateFolder(LPCSTR name);
// Removes a file; a file that is not there is no failure (0), anything else
// is MMIOERR_CANNOTWRITE.
MMRESULT mmioRemove(LPCSTR name);
