// The file service's chunk navigation over any bytes. The first byte says
// how the file is opened (no buffer, the service's buffer, or a small buffer
// of its own, so that headers and reads straddle buffer ends); the rest is
// the file. Every chunk is entered, read from and left again, down to four
// levels, and each result is checked against the bytes themselves: where a
// chunk starts and what its header says, what a read returns, where the
// file stands after each call, and which chunk a search finds.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/mmio/mmio.h"
#include "platform/mmio/mmio_test.h"

namespace {

std::string path;
const std::uint8_t* bytes;
std::int64_t fileSize;
HMMIO file;

void Check(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "inconsistent: %s\n", what);
    std::abort();
}

DWORD Le32(std::int64_t at) {
    DWORD v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<DWORD>(bytes[at + i]) << (8 * i);
    return v;
}

bool ListLike(FOURCC id) { return id == FOURCC_RIFF || id == FOURCC_LIST; }

std::int64_t Position() { return mmioSeek(file, 0, SEEK_CUR); }

std::int64_t End(const MMCKINFO& ck) {
    return std::int64_t{ck.dwDataOffset} + ck.cksize + (ck.cksize & 1);
}

// Enters the chunk at `start`, the current position, inside `parent` (the
// file when null, with `limit` its end). False when there is none, which
// must be because no whole header lies before the parent's or the file's end.
bool Enter(const MMCKINFO* parent, MMCKINFO* ck, std::int64_t start, std::int64_t limit) {
    std::memset(ck, 0, sizeof *ck);
    const MMRESULT r = mmioDescend(file, ck, parent, 0);
    const std::int64_t bound = std::min(limit, fileSize);
    if (r != 0) {
        Check(r == MMIOERR_CHUNKNOTFOUND, "a descend failed otherwise than not finding a chunk");
        Check(start + 8 > bound || (ListLike(Le32(start)) && start + 12 > bound),
              "a descend found no chunk where a whole header lies");
        return false;
    }
    Check(start + 8 <= bound, "a descend found a header past the parent's or the file's end");
    Check(ck->dwDataOffset == start + 8, "a chunk's data offset is not behind its header");
    Check(ck->ckid == Le32(start) && ck->cksize == Le32(start + 4),
          "a chunk's id or size is not what its header says");
    if (ListLike(ck->ckid)) {
        Check(start + 12 <= bound, "a list's type lies past the parent's or the file's end");
        Check(ck->fccType == Le32(start + 8), "a list's type is not what its header says");
        Check(Position() == start + 12, "a descend into a list did not stop after its type");
    } else {
        Check(ck->fccType == 0, "a plain chunk has a type");
        Check(Position() == start + 8, "a descend did not stop at the chunk's data");
    }
    return true;
}

// Reads the start of the chunk's data and checks the bytes and the count.
void ReadSome(const MMCKINFO& ck, std::int64_t at) {
    const std::int64_t dataEnd = std::int64_t{ck.dwDataOffset} + ck.cksize;
    const LONG want = static_cast<LONG>(std::clamp<std::int64_t>(dataEnd - at, 0, 257));
    char buffer[257];
    const LONG got = mmioRead(file, buffer, want);
    const LONG expected = static_cast<LONG>(std::clamp<std::int64_t>(fileSize - at, 0, want));
    Check(got == expected, "a read returned another count than the file holds");
    Check(got <= 0 || std::memcmp(buffer, bytes + at, static_cast<size_t>(got)) == 0,
          "a read returned other bytes than the file's");
    Check(Position() == at + (got > 0 ? got : 0), "a read left the file elsewhere");
}

void Leave(MMCKINFO* ck) {
    Check(mmioAscend(file, ck, 0) == 0, "an ascend failed");
    Check(Position() == End(*ck), "an ascend did not stop after the chunk and its pad byte");
}

struct Child {
    FOURCC id;
    DWORD dataOffset;
};

// Walks every chunk inside `list`, the file standing at its first child;
// returns the children met, and in *complete whether the walk ended where
// no further header can lie.
std::vector<Child> Walk(MMCKINFO* list, int depth, bool* complete);

void Visit(MMCKINFO* ck, int depth) {
    if (ListLike(ck->ckid) && depth < 4) {
        bool complete;
        Walk(ck, depth + 1, &complete);
    } else {
        ReadSome(*ck, Position());
    }
    Leave(ck);
}

std::vector<Child> Walk(MMCKINFO* list, int depth, bool* complete) {
    std::vector<Child> children;
    const std::int64_t limit = std::int64_t{list->dwDataOffset} + list->cksize;
    std::int64_t at = Position();
    *complete = false;
    for (int n = 0; n < 64; ++n) {
        MMCKINFO child;
        if (!Enter(list, &child, at, limit)) {
            *complete = at + 8 > std::min(limit, fileSize);
            return children;
        }
        children.push_back({child.ckid, child.dwDataOffset});
        Visit(&child, depth);
        at = End(child);
    }
    return children;
}

// A search from the list's first child finds the first child of that id,
// and none when the walk met none and saw the whole list.
void Search(MMCKINFO* list, const std::vector<Child>& children, bool complete, FOURCC id) {
    const std::int64_t first = std::int64_t{list->dwDataOffset} + 4;
    Check(mmioSeek(file, first, SEEK_SET) == first, "a seek inside the file failed");
    MMCKINFO found;
    std::memset(&found, 0, sizeof found);
    found.ckid = id;
    const MMRESULT r = mmioDescend(file, &found, list, MMIO_FINDCHUNK);
    auto it =
        std::find_if(children.begin(), children.end(), [id](const Child& c) { return c.id == id; });
    if (it != children.end()) {
        Check(r == 0 && found.dwDataOffset == it->dataOffset,
              "a search did not find the first chunk of its id");
    } else if (complete && r == 0) {
        Check(false, "a search found a chunk that the walk did not meet");
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char pattern[] = "/dev/shm/velmora-fuzz-riff-XXXXXX";
    char fallback[] = "/tmp/velmora-fuzz-riff-XXXXXX";
    int fd = mkstemp(pattern);
    path = pattern;
    if (fd < 0) {
        fd = mkstemp(fallback);
        path = fallback;
    }
    if (fd < 0) {
        std::perror("mkstemp");
        std::abort();
    }
    ::close(fd);
    std::atexit([] { ::unlink(path.c_str()); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const int mode = data[0] % 3;
    bytes = data + 1;
    fileSize = static_cast<std::int64_t>(size - 1);
    FILE* out = std::fopen(path.c_str(), "wb");
    if (!out) std::abort();
    if (fileSize > 0 && std::fwrite(bytes, 1, size - 1, out) != size - 1) std::abort();
    std::fclose(out);

    file = mmioOpen(path.c_str(), nullptr, mode == 1 ? MMIO_READ | MMIO_ALLOCBUF : MMIO_READ);
    Check(file != 0, "a regular file did not open");
    // Small even buffers put buffer ends inside headers and reads.
    if (mode == 2)
        Check(mmioSetBuffer(file, nullptr, 2 * (1 + data[0] / 3), 0) == 0,
              "a buffer of our own was refused");

    MMCKINFO top;
    if (Enter(nullptr, &top, 0, std::int64_t{1} << 40)) {
        if (ListLike(top.ckid)) {
            bool complete;
            const std::vector<Child> children = Walk(&top, 1, &complete);
            std::vector<FOURCC> ids = {mmioFOURCC('d', 'a', 't', 'a'),
                                       mmioFOURCC('f', 'm', 't', ' ')};
            for (const Child& c : children) ids.push_back(c.id);
            for (FOURCC id : ids) Search(&top, children, complete, id);
        } else {
            ReadSome(top, Position());
        }
    }
    Check(mmioClose(file, 0) == 0, "a read-only file did not close");
    Check(MmioFaults::OpenFiles() == 0, "a file stayed open");
    return 0;
}
