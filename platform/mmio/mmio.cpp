// Buffered files with RIFF chunk navigation and direct buffer access.
//
// Threads: every call, the test seams included, comes from the GUI thread,
// except the positioned transfers (mmioReadAt, mmioWriteAt, mmioSync), which
// the overdub's worker threads make while the GUI thread keeps the file
// open. So the handle table is locked (the GUI thread may open and close
// other files meanwhile, a recording's among them), and the fault countdown
// is atomic; a File itself is only read by those calls (its descriptor).
//
// How the buffer state maps to the file
// -------------------------------------
// A buffered file holds one window on the file: `buf` (cchBuffer bytes)
// stands for the file bytes from `bufOffset` on.
//
//   position          = bufOffset + (next - buf)
//   [buf, endRead)    bytes that hold file content (read, or written here)
//   [buf, next)       with MMIO_DIRTY: the bytes to write back at bufOffset
//   endWrite          = buf + cchBuffer
//
// The window is placed in one of two ways:
//   - filled (readable files, when bytes are needed): read from bufOffset =
//     the position rounded down to a multiple of the buffer size when the
//     buffer is our own, else the position itself. All of [buf, next) is then
//     file content, so writing it back from buf rewrites those bytes as they
//     are. Our own buffers have an even size, so every filled one starts and
//     ends at even offsets, and a 16-bit sample at an even offset never
//     straddles the end of a buffer that was read. A position past the end
//     of the file is placed empty instead: the window never holds bytes the
//     file does not have.
//   - empty (before writing, after a seek out of the window, on a write-only
//     file, for a caller's buffer): bufOffset = position, next = endRead = buf.
//
// A write-back failure drops the dirty state (the window becomes empty at its
// own start) so that no later call can write those bytes by surprise.
//
// A caller's buffer (mmioSetBuffer) is used only while it is the I/O buffer:
// when direct access ends (mmioSetInfo) with a state that is not dirty, the
// file becomes unbuffered at that state's position and the service keeps no
// pointer into that memory; so ascending and closing afterwards neither read
// nor write through it. This is what lets a device buffer be lent for exactly
// one write: setbuffer places it empty at the end of the file, the caller
// fills it and marks it dirty, advance(MMIO_WRITE) writes exactly those bytes
// and leaves it empty after them (nothing is read into it), and the next
// setbuffer or the closing setinfo lets it go. A state handed back that names some other memory than the
// present buffer (an older copy of the state) is taken as the state all the
// same: its dirty bytes, if any, are written at once, and the file is then
// unbuffered at its position.
//
// Unbuffered files keep their position in `pos`. All transfers are pread and
// pwrite at explicit offsets, so the descriptor's own offset matters to
// none of them; a seek is still an lseek of it, made by mmioSeek and
// whenever a call moves out of the window, so that a seek can fail where a
// seek is made.
#include "platform/mmio/mmio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdint>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "platform/mmio/mmio_test.h"

namespace {

// Large enough that the per-buffer cost of a refill vanishes against the
// per-byte cost of mixing; small enough that the two buffers of an overdub
// stay in the processor's cache while they are mixed.
constexpr LONG kDefaultBufferSize = MMIO_DEFAULTBUFFER;
// Zeroed bytes behind our own buffers: a malformed file can make a reader
// look one sample past pchEndRead, and that must still be our memory.
constexpr LONG kSlack = 16;
// Our buffers start on a cache line: every block a mixing loop loads from a
// whole buffer then lies within one line instead of straddling two.
constexpr std::uintptr_t kBufferAlign = 64;

// Zeroed memory for one of our own buffers of n bytes, its slack and its
// alignment; null when there is none.
std::unique_ptr<char[]> NewOwnBuffer(LONG n) {
    return std::unique_ptr<char[]>(
        new (std::nothrow) char[static_cast<size_t>(n) + kSlack + kBufferAlign - 1]());
}

char* AlignedStart(char* p) {
    const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(p);
    return p + ((kBufferAlign - at % kBufferAlign) % kBufferAlign);
}
constexpr std::int64_t kMaxOffset = std::int64_t{1} << 40;

// ---- fault injection ---------------------------------------------------

#ifndef VELMORA_TEST_HOOKS
bool Inject(MmioFaults::Op) { return false; }
#else
struct FaultState {
    std::atomic<int> countdown{0};  // 0: disarmed
    std::atomic<unsigned> ops{0};
    std::atomic<bool> injected{false};
};
FaultState faults;

// True when this operation is the one to fail; errno is then set as the
// failing system call would set it. Exactly one operation fails, whichever
// thread makes it.
bool Inject(MmioFaults::Op op) {
    if (!(faults.ops.load() & op)) return false;
    int left = faults.countdown.load();
    do {
        if (left <= 0) return false;
    } while (!faults.countdown.compare_exchange_weak(left, left - 1));
    if (left != 1) return false;
    faults.injected = true;
    switch (op) {
    case MmioFaults::OP_WRITE:
        errno = ENOSPC;
        break;
    case MmioFaults::OP_OPEN:
        errno = ENOENT;
        break;
    default:
        errno = EIO;
        break;
    }
    return true;
}
#endif

// ---- system calls ------------------------------------------------------

int SysOpen(const char* name, int oflags, mode_t mode) {
    if (Inject(MmioFaults::OP_OPEN)) return -1;
    int fd;
    do fd = ::open(name, oflags, mode);
    while (fd < 0 && errno == EINTR);
    return fd;
}

// Reads up to n bytes at offset: the count read (short only at the end of
// the file), or -1.
std::int64_t SysReadAt(int fd, char* p, std::int64_t n, std::int64_t offset) {
    std::int64_t done = 0;
    while (done < n) {
        if (Inject(MmioFaults::OP_READ)) return -1;
        ssize_t k = ::pread(fd, p + done, static_cast<size_t>(n - done), offset + done);
        if (k < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (k == 0) break;
        done += k;
    }
    return done;
}

// Writes all n bytes at offset, or fails.
bool SysWriteAt(int fd, const char* p, std::int64_t n, std::int64_t offset) {
    std::int64_t done = 0;
    while (done < n) {
        if (Inject(MmioFaults::OP_WRITE)) return false;
        ssize_t k = ::pwrite(fd, p + done, static_cast<size_t>(n - done), offset + done);
        if (k < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (k == 0) {
            errno = ENOSPC;
            return false;
        }
        done += k;
    }
    return true;
}

std::int64_t SysSeek(int fd, std::int64_t offset, int whence) {
    if (Inject(MmioFaults::OP_SEEK)) return -1;
    return ::lseek(fd, offset, whence);
}

// ---- files -------------------------------------------------------------

class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    // Closes now; false when close reported an error.
    bool Close() {
        int fd = fd_;
        fd_ = -1;
        return fd < 0 || ::close(fd) == 0;
    }

private:
    int fd_;
};

struct File {
    explicit File(int fd) : fd(fd) {}

    Descriptor fd;
    bool readable = false;
    bool writable = false;

    std::unique_ptr<char[]> own;  // our buffer, when buf is ours
    char* buf = nullptr;          // the I/O buffer; null: unbuffered
    LONG size = 0;
    char* next = nullptr;
    char* endRead = nullptr;
    std::int64_t bufOffset = 0;
    bool dirty = false;

    std::int64_t pos = 0;  // position of an unbuffered file

    bool Buffered() const { return buf != nullptr; }
    bool Ours() const { return own && buf == AlignedStart(own.get()); }
    char* EndWrite() const { return buf + size; }

    std::int64_t Position() const { return Buffered() ? bufOffset + (next - buf) : pos; }
    // One past the file content the window holds.
    std::int64_t WindowEnd() const { return bufOffset + (endRead - buf); }

    void PlaceEmpty(std::int64_t at) {
        bufOffset = at;
        next = endRead = buf;
        dirty = false;
    }

    void MakeUnbuffered(std::int64_t at) {
        own.reset();
        buf = next = endRead = nullptr;
        size = 0;
        bufOffset = 0;
        dirty = false;
        pos = at;
    }

    // Writes [buf, next) back when dirty. On failure the bytes are dropped.
    bool WriteBack() {
        if (!Buffered() || !dirty) return true;
        bool ok = SysWriteAt(fd.get(), buf, next - buf, bufOffset);
        dirty = false;
        if (!ok) {
            PlaceEmpty(bufOffset);
            return false;
        }
        endRead = std::max(endRead, next);
        return true;
    }

    // Fills the window so that it holds the position (clean buffer only).
    bool Fill(std::int64_t at) {
        if (!readable) {
            PlaceEmpty(at);
            return true;
        }
        std::int64_t base = Ours() ? at - at % size : at;
        std::int64_t got = SysReadAt(fd.get(), buf, size, base);
        if (got < 0) {
            PlaceEmpty(at);
            return false;
        }
        if (got < at - base) {
            // The position lies past the end of the file: nothing to read.
            PlaceEmpty(at);
            return true;
        }
        bufOffset = base;
        next = buf + (at - base);
        endRead = buf + got;
        dirty = false;
        return true;
    }

    // Takes the position without a system call: inside the clean window
    // only the next byte moves, elsewhere the window empties there.
    void Reposition(std::int64_t at) {
        if (!Buffered())
            pos = at;
        else if (at >= bufOffset && at <= WindowEnd())
            next = buf + (at - bufOffset);
        else
            PlaceEmpty(at);
    }

    // Moves to an absolute position. Staying inside the window costs no
    // seek; a dirty buffer is written back first in any case.
    bool MoveTo(std::int64_t at) {
        if (at < 0 || at > kMaxOffset) return false;
        if (!WriteBack()) return false;
        bool inside = Buffered() && at >= bufOffset && at <= WindowEnd();
        if (!inside && SysSeek(fd.get(), at, SEEK_SET) < 0) return false;
        Reposition(at);
        return true;
    }

    std::int64_t Read(char* out, std::int64_t n);
    bool Write(const char* in, std::int64_t n);
    // Writes bytes at an offset without moving, keeping the window's copy
    // of them current.
    bool Patch(std::int64_t at, const char* in, std::int64_t n);
};

std::int64_t File::Read(char* out, std::int64_t n) {
    if (!readable) return -1;
    if (!Buffered()) {
        std::int64_t got = SysReadAt(fd.get(), out, n, pos);
        if (got > 0) pos += got;
        return got;
    }
    std::int64_t done = 0;
    while (done < n) {
        std::int64_t avail = std::max<std::int64_t>(0, endRead - next);
        if (avail > 0) {
            std::int64_t k = std::min(avail, n - done);
            std::memcpy(out + done, next, static_cast<size_t>(k));
            next += k;
            done += k;
            continue;
        }
        if (!WriteBack()) return -1;
        std::int64_t at = Position();
        if (n - done >= size) {
            // A large read goes straight to the caller's memory.
            std::int64_t got = SysReadAt(fd.get(), out + done, n - done, at);
            if (got < 0) {
                PlaceEmpty(at);
                return -1;
            }
            done += got;
            PlaceEmpty(at + got);
            break;
        }
        if (!Fill(at)) return -1;
        if (endRead <= next) break;  // end of the file
    }
    return done;
}

bool File::Write(const char* in, std::int64_t n) {
    if (!writable) return false;
    if (!Buffered()) {
        if (!SysWriteAt(fd.get(), in, n, pos)) return false;
        pos += n;
        return true;
    }
    std::int64_t done = 0;
    while (done < n) {
        std::int64_t space = EndWrite() - next;
        if (space == 0 || (next == buf && n - done >= size)) {
            if (!WriteBack()) return false;
            std::int64_t at = Position();
            if (n - done >= size) {
                if (!SysWriteAt(fd.get(), in + done, n - done, at)) {
                    PlaceEmpty(at);
                    return false;
                }
                PlaceEmpty(at + (n - done));
                return true;
            }
            PlaceEmpty(at);
            continue;
        }
        std::int64_t k = std::min(space, n - done);
        std::memcpy(next, in + done, static_cast<size_t>(k));
        next += k;
        done += k;
        endRead = std::max(endRead, next);
        dirty = true;
    }
    return true;
}

bool File::Patch(std::int64_t at, const char* in, std::int64_t n) {
    if (!writable) return false;
    if (!SysWriteAt(fd.get(), in, n, at)) return false;
    if (Buffered()) {
        // The window's copy, and the dirty bytes that would overwrite them.
        std::int64_t covered = std::max(WindowEnd(), bufOffset + (dirty ? next - buf : 0));
        std::int64_t from = std::max(at, bufOffset);
        std::int64_t to = std::min(at + n, covered);
        if (from < to)
            std::memcpy(buf + (from - bufOffset), in + (from - at), static_cast<size_t>(to - from));
    }
    return true;
}

std::map<HMMIO, std::unique_ptr<File>> files;
HMMIO lastHandle = 0;
// Guards the table's shape, not the files: a File found stays put until its
// own handle is closed.
std::mutex filesMutex;

File* Find(HMMIO h) {
    std::lock_guard<std::mutex> lock(filesMutex);
    auto it = files.find(h);
    return it == files.end() ? nullptr : it->second.get();
}

void PutLE32(char* p, DWORD v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}
DWORD GetLE32(const char* p) {
    DWORD v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<DWORD>(static_cast<BYTE>(p[i])) << (8 * i);
    return v;
}

// Pointer p lies within [lo, lo + n].
bool Within(const char* p, const char* lo, std::int64_t n) {
    auto a = reinterpret_cast<std::uintptr_t>(p), b = reinterpret_cast<std::uintptr_t>(lo);
    return a >= b && a - b <= static_cast<std::uintptr_t>(n);
}

void CopyState(const File& f, HMMIO h, MMIOINFO* info) {
    info->dwFlags = f.dirty ? MMIO_DIRTY : 0;
    info->wErrorRet = 0;
    info->cchBuffer = f.size;
    info->pchBuffer = f.buf;
    info->pchNext = f.next;
    info->pchEndRead = f.endRead;
    info->pchEndWrite = f.Buffered() ? f.EndWrite() : nullptr;
    info->lBufOffset = f.Buffered() ? f.bufOffset : f.pos;
    info->lDiskOffset = f.Buffered() ? f.WindowEnd() : f.pos;
    info->hmmio = h;
}

// A state that names the present buffer and stays inside it.
bool IsPresentState(const File& f, const MMIOINFO& info) {
    return f.Buffered() && info.pchBuffer == f.buf && info.cchBuffer == f.size &&
           Within(info.pchNext, f.buf, f.size) && Within(info.pchEndRead, f.buf, f.size) &&
           info.lBufOffset >= 0 && info.lBufOffset <= kMaxOffset;
}

void AdoptState(File& f, const MMIOINFO& info) {
    f.next = info.pchNext;
    f.endRead = info.pchEndRead;
    f.bufOffset = info.lBufOffset;
    f.dirty = (info.dwFlags & MMIO_DIRTY) != 0;
}

constexpr std::int64_t ChunkEnd(std::int64_t dataOffset, DWORD size) {
    return dataOffset + size + (size & 1);
}

}  // namespace

HMMIO mmioOpen(LPCSTR name, MMIOINFO* info, DWORD flags) {
    auto fail = [info](UINT code) -> HMMIO {
        if (info) info->wErrorRet = code;
        return 0;
    };
    if (!name || !*name) return fail(MMIOERR_FILENOTFOUND);
    int oflags = O_CLOEXEC | O_NONBLOCK;  // a FIFO must not block the open
    bool readable = true, writable = false;
    if (flags & MMIO_READWRITE) {
        oflags |= O_RDWR;
        writable = true;
    } else if (flags & MMIO_WRITE) {
        oflags |= O_WRONLY;
        readable = false;
        writable = true;
    } else {
        oflags |= O_RDONLY;
    }
    if (flags & MMIO_CREATE) {
        // A file created for reading only is of no use: make it writable.
        if (!writable) {
            oflags = (oflags & ~O_RDONLY) | O_RDWR;
            writable = true;
        }
        oflags |= O_CREAT | O_TRUNC;
    }
    int fd = SysOpen(name, oflags, 0666);
    if (fd < 0) return fail(errno == ENOENT ? MMIOERR_FILENOTFOUND : MMIOERR_CANNOTOPEN);
    auto file = std::make_unique<File>(fd);
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return fail(MMIOERR_CANNOTOPEN);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // Tracks are read and written front to back: a longer read-ahead. Only
    // a hint, so its result does not matter.
    (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    file->readable = readable;
    file->writable = writable;

    if (flags & MMIO_ALLOCBUF) {
        LONG n = info && info->cchBuffer > 0 ? info->cchBuffer : kDefaultBufferSize;
        n += n & 1;  // even, so that our buffers lie at even offsets
        file->own = NewOwnBuffer(n);
        if (!file->own) return fail(MMIOERR_OUTOFMEMORY);
        file->buf = AlignedStart(file->own.get());
        file->size = n;
        file->PlaceEmpty(0);
    } else if (info && info->pchBuffer && info->cchBuffer > 0) {
        file->buf = info->pchBuffer;
        file->size = info->cchBuffer;
        file->PlaceEmpty(0);
    }
    File* opened = file.get();
    HMMIO h;
    {
        std::lock_guard<std::mutex> lock(filesMutex);
        h = ++lastHandle;
        files.emplace(h, std::move(file));
    }
    if (info) CopyState(*opened, h, info);
    return h;
}

MMRESULT mmioClose(HMMIO h, UINT) {
    std::unique_ptr<File> f;
    {
        std::lock_guard<std::mutex> lock(filesMutex);
        auto it = files.find(h);
        if (it == files.end()) return MMIOERR_CANNOTCLOSE;
        f = std::move(it->second);
        files.erase(it);
    }
    bool written = f->WriteBack();
    bool closed = f->fd.Close();
    if (!written) return MMIOERR_CANNOTWRITE;
    return closed ? 0 : MMIOERR_CANNOTCLOSE;
}

LONG mmioRead(HMMIO h, char* buffer, LONG count) {
    File* f = Find(h);
    if (!f || count < 0 || (count > 0 && !buffer)) return -1;
    return static_cast<LONG>(f->Read(buffer, count));
}

LONG mmioWrite(HMMIO h, const char* buffer, LONG count) {
    File* f = Find(h);
    if (!f || count < 0 || (count > 0 && !buffer)) return -1;
    if (f->Position() + count > kMaxOffset) return -1;
    return f->Write(buffer, count) ? count : -1;
}

std::int64_t mmioSeek(HMMIO h, std::int64_t offset, int origin) {
    File* f = Find(h);
    if (!f) return -1;
    if (offset > kMaxOffset || offset < -kMaxOffset) return -1;
    std::int64_t target;
    switch (origin) {
    case SEEK_SET:
        target = offset;
        break;
    case SEEK_CUR:
        target = f->Position() + offset;
        break;
    case SEEK_END: {
        if (!f->WriteBack()) return -1;
        struct stat st;
        if (::fstat(f->fd.get(), &st) != 0) return -1;
        // With nothing dirty left the file's own size is its end (the
        // window can reach past it, over zeroes that were never written).
        target = std::int64_t{st.st_size} + offset;
        break;
    }
    default:
        return -1;
    }
    if (target < 0 || target > kMaxOffset) return -1;
    if (!f->WriteBack()) return -1;
    // Every mmioSeek is a seek of the descriptor, even inside the window.
    if (SysSeek(f->fd.get(), target, SEEK_SET) < 0) return -1;
    f->Reposition(target);
    return target;
}

MMRESULT mmioCreateChunk(HMMIO h, MMCKINFO* chunk, UINT flags) {
    File* f = Find(h);
    if (!f || !chunk) return MMIOERR_CANNOTWRITE;
    char header[12];
    int n = 8;
    if (flags & MMIO_CREATERIFF)
        chunk->ckid = FOURCC_RIFF;
    else if (flags & MMIO_CREATELIST)
        chunk->ckid = FOURCC_LIST;
    PutLE32(header, chunk->ckid);
    PutLE32(header + 4, chunk->cksize);
    if (flags & (MMIO_CREATERIFF | MMIO_CREATELIST)) {
        PutLE32(header + 8, chunk->fccType);
        n = 12;
    }
    std::int64_t at = f->Position();
    if (at + 8 > 0xFFFFFFFF) return MMIOERR_CANNOTEXPAND;
    if (!f->Write(header, n)) return MMIOERR_CANNOTWRITE;
    chunk->dwDataOffset = static_cast<DWORD>(at + 8);
    chunk->dwFlags = MMIO_DIRTY;
    return 0;
}

MMRESULT mmioDescend(HMMIO h, MMCKINFO* chunk, const MMCKINFO* parent, UINT flags) {
    File* f = Find(h);
    if (!f || !chunk) return MMIOERR_CHUNKNOTFOUND;
    // The search never leaves the parent: its end bounds every header.
    const std::int64_t limit =
        parent ? std::int64_t{parent->dwDataOffset} + parent->cksize : kMaxOffset;
    const FOURCC wantId = chunk->ckid, wantType = chunk->fccType;
    std::int64_t at = f->Position();
    for (;;) {
        if (at + 8 > limit) return MMIOERR_CHUNKNOTFOUND;
        if (at != f->Position() && !f->MoveTo(at)) return MMIOERR_CANNOTSEEK;
        char header[12];
        std::int64_t got = f->Read(header, 8);
        if (got < 0) return MMIOERR_CANNOTREAD;
        if (got < 8) return MMIOERR_CHUNKNOTFOUND;
        FOURCC id = GetLE32(header);
        DWORD size = GetLE32(header + 4);
        bool listLike = id == FOURCC_RIFF || id == FOURCC_LIST;
        bool candidate = (flags & MMIO_FINDCHUNK)  ? id == wantId
                         : (flags & MMIO_FINDRIFF) ? id == FOURCC_RIFF
                         : (flags & MMIO_FINDLIST) ? id == FOURCC_LIST
                                                   : true;
        FOURCC type = 0;
        if (listLike && candidate) {
            if (at + 12 > limit) return MMIOERR_CHUNKNOTFOUND;
            got = f->Read(header + 8, 4);
            if (got < 0) return MMIOERR_CANNOTREAD;
            if (got < 4) return MMIOERR_CHUNKNOTFOUND;
            type = GetLE32(header + 8);
        }
        bool match = candidate && (!(flags & (MMIO_FINDRIFF | MMIO_FINDLIST)) || type == wantType);
        if (match) {
            if (at + 8 > 0xFFFFFFFF) return MMIOERR_CHUNKNOTFOUND;
            chunk->ckid = id;
            chunk->cksize = size;
            chunk->fccType = type;
            chunk->dwDataOffset = static_cast<DWORD>(at + 8);
            chunk->dwFlags = 0;
            return 0;
        }
        at = ChunkEnd(at + 8, size);
    }
}

MMRESULT mmioAscend(HMMIO h, MMCKINFO* chunk, UINT) {
    File* f = Find(h);
    if (!f || !chunk) return MMIOERR_CANNOTSEEK;
    const std::int64_t data = chunk->dwDataOffset;
    std::int64_t end;
    if (chunk->dwFlags & MMIO_DIRTY) {
        std::int64_t at = f->Position();
        if (data < 8 || at < data) return MMIOERR_CANNOTWRITE;
        if (at - data > 0xFFFFFFFF) return MMIOERR_CANNOTEXPAND;
        DWORD size = static_cast<DWORD>(at - data);
        // Our own bytes go out first, so that what follows is written last.
        if (!f->WriteBack()) return MMIOERR_CANNOTWRITE;
        if (size & 1) {
            const char pad = 0;
            if (!f->Patch(at, &pad, 1)) return MMIOERR_CANNOTWRITE;
        }
        char field[4];
        PutLE32(field, size);
        if (!f->Patch(data - 4, field, 4)) return MMIOERR_CANNOTWRITE;
        chunk->cksize = size;
        chunk->dwFlags &= ~MMIO_DIRTY;
        end = ChunkEnd(data, size);
    } else {
        end = ChunkEnd(data, chunk->cksize);
    }
    return f->MoveTo(end) ? 0 : MMIOERR_CANNOTSEEK;
}

MMRESULT mmioFlush(HMMIO h, UINT) {
    File* f = Find(h);
    if (!f) return MMIOERR_CANNOTWRITE;
    if (!f->WriteBack()) return MMIOERR_CANNOTWRITE;
    if (!f->writable) return 0;
    // On disk, not only in the file: a recording survives a crash after this.
    if (Inject(MmioFaults::OP_WRITE) || ::fdatasync(f->fd.get()) != 0) return MMIOERR_CANNOTWRITE;
    return 0;
}

MMRESULT mmioSetBuffer(HMMIO h, char* buffer, LONG n, UINT) {
    File* f = Find(h);
    if (!f || n < 0) return MMIOERR_CANNOTWRITE;
    if (!f->WriteBack()) return MMIOERR_CANNOTWRITE;
    const std::int64_t at = f->Position();
    if (n == 0) {
        f->MakeUnbuffered(at);
        return 0;
    }
    if (!buffer) {
        std::unique_ptr<char[]> mem = NewOwnBuffer(n);
        if (!mem) return MMIOERR_OUTOFMEMORY;
        f->MakeUnbuffered(at);
        f->own = std::move(mem);
        f->buf = AlignedStart(f->own.get());
    } else {
        f->MakeUnbuffered(at);
        f->buf = buffer;
    }
    f->size = n;
    f->PlaceEmpty(at);
    return 0;
}

MMRESULT mmioGetInfo(HMMIO h, MMIOINFO* info, UINT) {
    File* f = Find(h);
    if (!f || !info) return MMIOERR_CANNOTREAD;
    CopyState(*f, h, info);
    return 0;
}

MMRESULT mmioAdvance(HMMIO h, MMIOINFO* info, UINT flags) {
    File* f = Find(h);
    if (!f) return MMIOERR_CANNOTWRITE;
    if (!f->Buffered()) {
        // Nothing can be moved through a file without a buffer; an empty
        // write is still a success, so that writing 0 bytes is no failure.
        bool emptyWrite = info && !info->pchBuffer && info->pchNext == info->pchBuffer;
        if (flags & MMIO_WRITE && (!info || emptyWrite)) {
            if (info) CopyState(*f, h, info);
            return 0;
        }
        return MMIOERR_UNBUFFERED;
    }
    if (info) {
        if (!IsPresentState(*f, *info)) return MMIOERR_CANNOTWRITE;
        AdoptState(*f, *info);
    }
    if (!f->WriteBack()) return MMIOERR_CANNOTWRITE;
    // The buffer moves on past everything it held: written or read.
    const std::int64_t at = f->bufOffset + (std::max(f->next, f->endRead) - f->buf);
    MMRESULT result = 0;
    if (at > kMaxOffset) {
        f->PlaceEmpty(f->Position());
        result = MMIOERR_CANNOTEXPAND;
    } else if (flags & MMIO_WRITE) {
        f->PlaceEmpty(at);
    } else if (!f->Fill(at)) {
        result = MMIOERR_CANNOTREAD;
    }
    if (info) CopyState(*f, h, info);
    return result;
}

MMRESULT mmioSetInfo(HMMIO h, const MMIOINFO* info, UINT) {
    File* f = Find(h);
    if (!f || !info) return MMIOERR_CANNOTWRITE;
    const bool dirty = (info->dwFlags & MMIO_DIRTY) != 0;
    if (IsPresentState(*f, *info)) {
        AdoptState(*f, *info);
        if (f->Ours() || dirty) return 0;
        // A caller's buffer handed back clean is let go here.
        f->MakeUnbuffered(f->Position());
        return 0;
    }
    // Some other state: check it, write what it marks dirty, and go on
    // unbuffered where it ends.
    if (!info->pchBuffer) {
        if (info->pchNext || info->lBufOffset < 0 || info->lBufOffset > kMaxOffset)
            return MMIOERR_CANNOTWRITE;
        f->MakeUnbuffered(info->lBufOffset);
        return 0;
    }
    if (info->cchBuffer < 0 || !Within(info->pchNext, info->pchBuffer, info->cchBuffer) ||
        info->lBufOffset < 0 || info->lBufOffset > kMaxOffset)
        return MMIOERR_CANNOTWRITE;
    const std::int64_t length = info->pchNext - info->pchBuffer;
    f->MakeUnbuffered(info->lBufOffset + length);
    if (dirty && length > 0) {
        if (!f->writable || !SysWriteAt(f->fd.get(), info->pchBuffer, length, info->lBufOffset))
            return MMIOERR_CANNOTWRITE;
    }
    return 0;
}

std::int64_t mmioReadAt(HMMIO h, char* buffer, std::int64_t count, std::int64_t offset) {
    File* f = Find(h);
    if (!f || !f->readable || count < 0 || (count > 0 && !buffer)) return -1;
    if (offset < 0 || offset > kMaxOffset || count > kMaxOffset) return -1;
    return SysReadAt(f->fd.get(), buffer, count, offset);
}

MMRESULT mmioWriteAt(HMMIO h, const char* buffer, std::int64_t count, std::int64_t offset) {
    File* f = Find(h);
    if (!f || !f->writable || count < 0 || (count > 0 && !buffer)) return MMIOERR_CANNOTWRITE;
    if (offset < 0 || offset > kMaxOffset || count > kMaxOffset - offset)
        return MMIOERR_CANNOTWRITE;
    return SysWriteAt(f->fd.get(), buffer, count, offset) ? 0 : MMIOERR_CANNOTWRITE;
}

MMRESULT mmioSync(HMMIO h) {
    File* f = Find(h);
    if (!f) return MMIOERR_CANNOTWRITE;
    if (Inject(MmioFaults::OP_WRITE) || ::fdatasync(f->fd.get()) != 0) return MMIOERR_CANNOTWRITE;
    return 0;
}

BOOL mmioReserve(HMMIO h, std::int64_t end) {
    File* f = Find(h);
    if (!f || !f->writable || end < 0 || end > kMaxOffset) return FALSE;
    // Not posix_fallocate: where the file system has no reservation it
    // writes zeros over the whole range, which is what this is to save.
    // fsync, not fdatasync: the new length is what must be on the disk.
    return ::fallocate(f->fd.get(), 0, 0, end) == 0 && ::fsync(f->fd.get()) == 0;
}

BOOL mmioTruncate(HMMIO h, std::int64_t end) {
    File* f = Find(h);
    if (!f || !f->writable || end < 0 || end > kMaxOffset) return FALSE;
    return ::ftruncate(f->fd.get(), end) == 0;
}

MMRESULT mmioGetIdentity(HMMIO h, MMIOIDENTITY* identity) {
    File* f = Find(h);
    struct stat st;
    if (!f || !identity || ::fstat(f->fd.get(), &st) != 0) return MMIOERR_CANNOTREAD;
    identity->device = st.st_dev;
    identity->inode = st.st_ino;
    identity->size = st.st_size;
    identity->modified = std::int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
    return 0;
}

MMRESULT mmioSyncFolder(LPCSTR name) {
    if (!name || !*name) return MMIOERR_CANNOTWRITE;
    std::string folder(name);
    const size_t slash = folder.find_last_of('/');
    folder = slash == std::string::npos ? "." : slash == 0 ? "/" : folder.substr(0, slash);
    if (Inject(MmioFaults::OP_WRITE)) return MMIOERR_CANNOTWRITE;
    Descriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0 || ::fsync(fd.get()) != 0) return MMIOERR_CANNOTWRITE;
    return 0;
}

MMRESULT mmioCreateFolder(LPCSTR name) {
    if (!name || !*name) return MMIOERR_CANNOTWRITE;
    std::string path(name);
    for (size_t at = path.find('/', 1);; at = path.find('/', at + 1)) {
        const std::string part = path.substr(0, at);
        if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return MMIOERR_CANNOTWRITE;
        if (at == std::string::npos) break;
    }
    struct stat st;
    return ::stat(name, &st) == 0 && S_ISDIR(st.st_mode) ? 0 : MMIOERR_CANNOTWRITE;
}

MMRESULT mmioRemove(LPCSTR name) {
    if (!name || !*name) return MMIOERR_CANNOTWRITE;
    return ::unlink(name) == 0 || errno == ENOENT ? 0 : MMIOERR_CANNOTWRITE;
}

#ifdef VELMORA_TEST_HOOKS
namespace MmioFaults {

void FailNth(int n, unsigned ops) {
    faults.countdown = 0;
    faults.injected = false;
    faults.ops = ops;
    faults.countdown = n > 0 ? n : 0;
}

bool Injected() { return faults.injected; }

int OpenFiles() {
    std::lock_guard<std::mutex> lock(filesMutex);
    return static_cast<int>(files.size());
}

}  // namespace MmioFaults
#endif
