// Direct access to the file's buffer: reading through a file, changing it in
// place, and lending a buffer for exactly one write.
#include <cstring>
#include <memory>
#include <vector>

#include "tests/platform/mmio/mmio_fixture.h"

namespace mmiotest {
namespace {

using DirectAccess = MmioTest;

std::string Pattern(std::size_t n, int seed) {
    std::string s(n, '\0');
    // Never 0xEE, the byte that stands for memory the service must not touch.
    for (std::size_t i = 0; i < n; ++i) s[i] = char(((i * 31 + seed) ^ (i >> 9)) & 0x7F);
    return s;
}

// A WAVE-like file whose data chunk starts at `dataOffset` (44, or later
// behind a LIST chunk).
std::string WaveBytes(const std::string& samples, bool withList) {
    std::string body = Chunk("fmt ", std::string(16, '\x10'));
    if (withList) body += List("INFO", Chunk("INAM", std::string(41, 'n')));
    return Riff("WAVE", body + Chunk("data", samples));
}

// Opens the file and stands at the first data byte.
HMMIO OpenAtData(const std::string& path, DWORD flags, MMCKINFO* riff, MMCKINFO* data) {
    HMMIO h = mmioOpen(path.c_str(), nullptr, flags);
    if (!h) return 0;
    *riff = MMCKINFO{};
    *data = MMCKINFO{};
    data->ckid = Id("data");
    if (mmioDescend(h, riff, nullptr, 0) || mmioDescend(h, data, riff, MMIO_FINDCHUNK)) {
        mmioClose(h, 0);
        return 0;
    }
    return h;
}

TEST_F(DirectAccess, ReadsAWholeFileThroughTheBuffer) {
    const std::string content = Pattern(3 * 256 * 1024 + 12345, 1);
    const std::string path = Put("r.bin", content);
    HMMIO h = mmioOpen(path.c_str(), nullptr, MMIO_ALLOCBUF);
    ASSERT_NE(h, 0u);
    ASSERT_EQ(mmioSeek(h, 3, SEEK_SET), 3);  // an odd start still gives even buffer ends
    MMIOINFO info{};
    ASSERT_EQ(mmioGetInfo(h, &info, 0), 0u);
    EXPECT_EQ(info.cchBuffer % 2, 0);
    EXPECT_GE(info.cchBuffer, 64 * 1024);
    std::string seen;
    for (int refills = 0; refills < 100; ++refills) {
        if (info.pchNext == info.pchEndRead) {
            ASSERT_EQ(mmioAdvance(h, &info, MMIO_READ), 0u);
            if (info.pchNext == info.pchEndRead) break;
            EXPECT_EQ(info.lBufOffset % 2, 0);
            if (refills > 0) {
                EXPECT_EQ(info.pchNext, info.pchBuffer);
            }
        }
        seen.append(info.pchNext, info.pchEndRead);
        info.pchNext = info.pchEndRead;
    }
    EXPECT_EQ(seen, content.substr(3));
    EXPECT_EQ(mmioSetInfo(h, &info, 0), 0u);
    EXPECT_EQ(mmioSeek(h, 0, SEEK_CUR), std::int64_t(content.size()));
    mmioClose(h, 0);
}

TEST_F(DirectAccess, HandedBackStateSetsThePosition) {
    const std::string path = Put("p.bin", "0123456789abcdef");
    HMMIO h = mmioOpen(path.c_str(), nullptr, MMIO_ALLOCBUF);
    ASSERT_NE(h, 0u);
    char c;
    ASSERT_EQ(mmioRead(h, &c, 1), 1);
    MMIOINFO info{};
    ASSERT_EQ(mmioGetInfo(h, &info, 0), 0u);
    ASSERT_EQ(info.pchEndRead - info.pchNext, 15);
    EXPECT_EQ(*info.pchNext, '1');
    info.pchNext += 5;
    ASSERT_EQ(mmioSetInfo(h, &info, 0), 0u);
    EXPECT_EQ(mmioSeek(h, 0, SEEK_CUR), 6);
    ASSERT_EQ(mmioRead(h, &c, 1), 1);
    EXPECT_EQ(c, '6');
    mmioClose(h, 0);
}

// The overdub's loop: one file read through its buffer, the other changed in
// place in its own, both 16-bit, with the data at different offsets.
TEST_F(DirectAccess, MixesOneFileIntoAnotherInPlace) {
    struct Case {
        const char* name;
        std::size_t sourceBytes, targetBytes;
        bool sourceList, targetList;
        LONG length;
    };
    const Case cases[] = {
        {"nothing", 100, 100, false, false, 0},
        {"one sample", 100, 100, false, true, 2},
        {"within one buffer", 5000, 6000, true, false, 5000},
        {"across buffers, data at 44 and 100", 700000, 800002, false, true, 700000},
        {"across buffers, data at 100 and 44", 600000, 600000, true, false, 600000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string source = Pattern(c.sourceBytes, 5), target = Pattern(c.targetBytes, 9);
        const std::string srcFile = WaveBytes(source, c.sourceList),
                          dstFile = WaveBytes(target, c.targetList);
        const std::string sp = Put("src.wav", srcFile), tp = Put("dst.wav", dstFile);
        MMCKINFO sRiff, sData, tRiff, tData;
        HMMIO s = OpenAtData(sp, MMIO_ALLOCBUF, &sRiff, &sData);
        HMMIO t = OpenAtData(tp, MMIO_ALLOCBUF | MMIO_READWRITE, &tRiff, &tData);
        ASSERT_NE(s, 0u);
        ASSERT_NE(t, 0u);
        MMIOINFO r{}, p{};
        ASSERT_EQ(mmioGetInfo(s, &r, 0), 0u);
        ASSERT_EQ(mmioGetInfo(t, &p, 0), 0u);
        for (LONG remaining = c.length; remaining > 0; remaining -= 2) {
            if (r.pchNext == r.pchEndRead) {
                ASSERT_EQ(mmioAdvance(s, &r, MMIO_READ), 0u);
                ASSERT_NE(r.pchNext, r.pchEndRead);
            }
            if (p.pchNext == p.pchEndWrite) {
                p.dwFlags |= MMIO_DIRTY;
                ASSERT_EQ(mmioAdvance(t, &p, MMIO_READ), 0u);
            }
            // A sample never straddles a buffer end.
            ASSERT_GE(r.pchEndRead - r.pchNext, 2);
            ASSERT_GE(p.pchEndRead - p.pchNext, 2);
            p.pchNext[0] = char(p.pchNext[0] + r.pchNext[0]);
            p.pchNext[1] = char(p.pchNext[1] ^ r.pchNext[1]);
            p.pchNext += 2;
            r.pchNext += 2;
        }
        ASSERT_EQ(mmioSetInfo(s, &r, 0), 0u);
        p.dwFlags |= MMIO_DIRTY;
        ASSERT_EQ(mmioSetInfo(t, &p, 0), 0u);
        ASSERT_EQ(mmioAscend(t, &tData, 0), 0u);
        ASSERT_EQ(mmioAscend(t, &tRiff, 0), 0u);
        ASSERT_EQ(mmioClose(s, 0), 0u);
        ASSERT_EQ(mmioClose(t, 0), 0u);

        std::string mixed = target;
        for (LONG i = 0; i < c.length; i += 2) {
            mixed[i] = char(mixed[i] + source[i]);
            mixed[i + 1] = char(mixed[i + 1] ^ source[i + 1]);
        }
        const std::string expected = WaveBytes(mixed, c.targetList);
        const std::string got = Get(tp);
        ASSERT_EQ(got.size(), expected.size());
        EXPECT_TRUE(got == expected) << "the target differs from the mix";
        EXPECT_EQ(Get(sp), srcFile) << "the source changed";
    }
}

// Bytes changed in the buffer reach the file only through a state marked
// dirty; a buffer that is not handed back is not written at close.
TEST_F(DirectAccess, OnlyDirtyStatesAreWritten) {
    const std::string content(600000, 'a');
    for (int variant = 0; variant < 3; ++variant) {
        SCOPED_TRACE(variant);
        const std::string path = Put("d.bin", content);
        HMMIO h = mmioOpen(path.c_str(), nullptr, MMIO_ALLOCBUF | MMIO_READWRITE);
        ASSERT_NE(h, 0u);
        MMIOINFO info{};
        ASSERT_EQ(mmioGetInfo(h, &info, 0), 0u);
        ASSERT_EQ(mmioAdvance(h, &info, MMIO_READ), 0u);
        const LONG size = info.cchBuffer;
        std::memset(info.pchNext, 'b', size);  // the whole first buffer
        info.pchNext = info.pchEndWrite;
        info.dwFlags |= MMIO_DIRTY;
        ASSERT_EQ(mmioAdvance(h, &info, MMIO_READ), 0u);  // written back
        std::memset(info.pchNext, 'c', 10);
        info.pchNext += 10;
        if (variant == 1) {
            ASSERT_EQ(mmioSetInfo(h, &info, 0), 0u);  // not dirty
        } else if (variant == 2) {
            info.dwFlags |= MMIO_DIRTY;
            ASSERT_EQ(mmioSetInfo(h, &info, 0), 0u);
        }
        ASSERT_EQ(mmioClose(h, 0), 0u);
        std::string expected = content;
        expected.replace(0, size, std::string(size, 'b'));
        if (variant == 2) expected.replace(size, 10, std::string(10, 'c'));
        EXPECT_TRUE(Get(path) == expected);
    }
}

// The track writer's use: each device block is the file's buffer for one
// write; afterwards the device owns it again and fills it with other bytes,
// and the service must never read or write it (ascending and closing
// included). The blocks are also freed right away, so that a sanitizer
// build sees any later access.
TEST_F(DirectAccess, LentBuffersAreWrittenOnceAndNeverTouchedAgain) {
    struct Case {
        const char* name;
        std::vector<LONG> blocks;
        int failAt;  // 1-based block whose write fails; 0: none
    };
    const Case cases[] = {
        {"no buffers", {}, 0},
        {"empty buffers only", {0, 0}, 0},
        {"full buffers and a short last one", {31744, 31744, 100}, 0},
        {"an odd total", {7}, 0},
        {"empty buffers between", {0, 5, 0, 6}, 0},
        {"the first write fails", {31744, 31744}, 1},
        {"the third write fails", {31744, 10, 31744, 31744}, 3},
    };
    const std::string format(16, '\x42');
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = Path("rec.wav");
        HMMIO h = mmioOpen(path.c_str(), nullptr, MMIO_CREATE | MMIO_WRITE);
        ASSERT_NE(h, 0u);
        MMCKINFO riff{}, ck{};
        riff.fccType = Id("WAVE");
        ASSERT_EQ(mmioCreateChunk(h, &riff, MMIO_CREATERIFF), 0u);
        ck.ckid = Id("fmt ");
        ck.cksize = 16;
        ASSERT_EQ(mmioCreateChunk(h, &ck, 0), 0u);
        ASSERT_EQ(mmioWrite(h, format.data(), 16), 16);
        ASSERT_EQ(mmioAscend(h, &ck, 0), 0u);
        ck.ckid = Id("data");
        ASSERT_EQ(mmioCreateChunk(h, &ck, 0), 0u);
        ASSERT_EQ(mmioFlush(h, 0), 0u);
        MMIOINFO current{}, saved{};
        ASSERT_EQ(mmioGetInfo(h, &current, 0), 0u);
        saved = current;

        std::string samples;
        bool aborted = false;
        for (std::size_t k = 0; k < c.blocks.size(); ++k) {
            const LONG n = c.blocks[k];
            auto block = std::make_unique<char[]>(31744);
            const std::string bytes = Pattern(n, int(k) + 1);
            std::memcpy(block.get(), bytes.data(), n);
            mmioSetBuffer(h, block.get(), n, 0);
            ASSERT_EQ(mmioGetInfo(h, &current, 0), 0u);
            current.pchNext = current.pchEndWrite;
            current.dwFlags |= MMIO_DIRTY;
            if (int(k) + 1 == c.failAt) MmioFaults::FailNth(1, MmioFaults::OP_WRITE);
            const MMRESULT r = mmioAdvance(h, &current, MMIO_WRITE);
            std::memset(block.get(), '\xEE', 31744);  // the device's next recording
            block.reset();
            if (int(k) + 1 == c.failAt) {
                EXPECT_TRUE(MmioFaults::Injected() || n == 0);
                EXPECT_NE(r, 0u);
                aborted = true;
                break;
            }
            ASSERT_EQ(r, 0u);
            samples += bytes;
            saved = current;
        }
        mmioSetInfo(h, aborted ? &saved : &current, 0);
        ASSERT_EQ(mmioAscend(h, &ck, 0), 0u);
        ASSERT_EQ(mmioAscend(h, &riff, 0), 0u);
        ASSERT_EQ(mmioClose(h, 0), 0u);

        const std::string file = Get(path);
        const std::string expected = Riff("WAVE", Chunk("fmt ", format) + Chunk("data", samples));
        if (aborted) {
            // What the failed write left on disk lies behind the RIFF chunk.
            ASSERT_GE(file.size(), expected.size());
            EXPECT_TRUE(file.substr(0, expected.size()) == expected);
        } else {
            EXPECT_TRUE(file == expected)
                << "length " << file.size() << " expected " << expected.size();
        }
        EXPECT_EQ(file.find('\xEE'), std::string::npos)
            << "a lent block was written after its write";
    }
}

// An older copy of the state, handed back: it sets the position, and what
// it marks dirty is written once, at once, from the memory it names.
TEST_F(DirectAccess, AnOlderStateHandedBackIsTakenAsTheState) {
    const std::string path = Put("old.bin", std::string(100, '.'));
    HMMIO h = mmioOpen(path.c_str(), nullptr, MMIO_READWRITE);
    ASSERT_NE(h, 0u);
    std::string first(10, '1'), second(10, '2');
    ASSERT_EQ(mmioSeek(h, 20, SEEK_SET), 20);
    mmioSetBuffer(h, first.data(), 10, 0);
    MMIOINFO older{};
    ASSERT_EQ(mmioGetInfo(h, &older, 0), 0u);
    mmioSetBuffer(h, second.data(), 10, 0);
    MMIOINFO present{};
    ASSERT_EQ(mmioGetInfo(h, &present, 0), 0u);
    present.pchNext = present.pchEndWrite;
    present.dwFlags |= MMIO_DIRTY;
    ASSERT_EQ(mmioAdvance(h, &present, MMIO_WRITE), 0u);  // "2" at 20..29
    older.pchNext += 4;
    older.dwFlags |= MMIO_DIRTY;
    ASSERT_EQ(mmioSetInfo(h, &older, 0), 0u);  // "1111" at 20..23
    EXPECT_EQ(mmioSeek(h, 0, SEEK_CUR), 24);
    first.assign(10, 'x');
    second.assign(10, 'x');
    ASSERT_EQ(mmioWrite(h, "w", 1), 1);
    ASSERT_EQ(mmioClose(h, 0), 0u);
    EXPECT_EQ(Get(path), std::string(20, '.') + "1111w22222" + std::string(70, '.'));
}

}  // namespace
}  // namespace mmiotest
