// Failures, injected through the test hook and real ones: each reaches the
// caller as a failed call, leaves nothing open and never corrupts a file.
#include <linux/capability.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <memory>

#include "tests/platform/mmio/mmio_fixture.h"
#include "tests/support/file_limit.h"

namespace mmiotest {
namespace {

using Faults = MmioTest;

TEST_F(Faults, EachKindFailsAsItsSystemCallWould) {
    const std::string path = Put("f.bin", std::string(1000, 'a'));
    struct Case {
        const char* name;
        unsigned op;
        std::function<void(HMMIO)> check;
        // Set for the chunk size case alone: its header is written before the failure, so the
        // final comparison with 1000 'a' bytes would not hold.
        bool writes = false;  // writes something before the failure
    };
    const Case cases[] = {
        {"read, unbuffered", MmioFaults::OP_READ,
         [](HMMIO h) {
             char b[10];
             EXPECT_EQ(mmioRead(h, b, 10), -1);
         }},
        {"read, through the buffer", MmioFaults::OP_READ,
         [](HMMIO h) {
             ASSERT_EQ(mmioSetBuffer(h, nullptr, 4096, 0), 0u);
             char b[10];
             EXPECT_EQ(mmioRead(h, b, 10), -1);
         }},
        {"refill", MmioFaults::OP_READ,
         [](HMMIO h) {
             ASSERT_EQ(mmioSetBuffer(h, nullptr, 4096, 0), 0u);
             MMIOINFO info{};
             ASSERT_EQ(mmioGetInfo(h, &info, 0), 0u);
             EXPECT_NE(mmioAdvance(h, &info, MMIO_READ), 0u);
         }},
        {"descend", MmioFaults::OP_READ,
         [](HMMIO h) {
             MMCKINFO ck{};
             EXPECT_NE(mmioDescend(h, &ck, nullptr, 0), 0u);
         }},
        {"write, unbuffered", MmioFaults::OP_WRITE,
         [](HMMIO h) { EXPECT_EQ(mmioWrite(h, "xy", 2), -1); }},
        {"write, at flush", MmioFaults::OP_WRITE,
         [](HMMIO h) {
             ASSERT_EQ(mmioSetBuffer(h, nullptr, 4096, 0), 0u);
             // The two bytes fit in the 4096-byte buffer, so the call succeeds without a system
             // write; the armed failure waits for the flush.
             EXPECT_EQ(mmioWrite(h, "xy", 2), 2);
             EXPECT_NE(mmioFlush(h, 0), 0u);
         }},
        {"write-back, at advance", MmioFaults::OP_WRITE,
         [](HMMIO h) {
             ASSERT_EQ(mmioSetBuffer(h, nullptr, 4096, 0), 0u);
             MMIOINFO info{};
             ASSERT_EQ(mmioGetInfo(h, &info, 0), 0u);
             // Moving pchNext to the end and setting MMIO_DIRTY presents the buffer as filled by
             // the caller, which forces mmioAdvance to write it out.
             info.pchNext = info.pchEndWrite;
             info.dwFlags |= MMIO_DIRTY;
             EXPECT_NE(mmioAdvance(h, &info, MMIO_WRITE), 0u);
         }},
        {"chunk header", MmioFaults::OP_WRITE,
         [](HMMIO h) {
             MMCKINFO ck{};
             EXPECT_NE(mmioCreateChunk(h, &ck, MMIO_CREATERIFF), 0u);
         }},
        {"chunk size", MmioFaults::OP_WRITE,
         [](HMMIO h) {
             // Creating the chunk writes its header and would use up the failure armed by the loop
             // below. It is disarmed for that step and armed again, so that the write made by
             // mmioAscend is the one that fails.
             MmioFaults::FailNth(0);
             MMCKINFO ck{};
             ASSERT_EQ(mmioCreateChunk(h, &ck, 0), 0u);
             MmioFaults::FailNth(1, MmioFaults::OP_WRITE);
             EXPECT_NE(mmioAscend(h, &ck, 0), 0u);
         },
         true},
        {"seek", MmioFaults::OP_SEEK, [](HMMIO h) { EXPECT_EQ(mmioSeek(h, 10, SEEK_SET), -1); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Put("f.bin", std::string(1000, 'a'));
        HMMIO h = mmioOpen(path.c_str(), nullptr, MMIO_READWRITE);
        ASSERT_NE(h, 0u);
        MmioFaults::FailNth(1, c.op);
        c.check(h);
        // Asked before the hook is disarmed, because a new FailNth call clears the report. Without
        // this check a case could pass although its call failed for some other reason.
        EXPECT_TRUE(MmioFaults::Injected());
        MmioFaults::FailNth(0);
        mmioClose(h, 0);
        if (!c.writes) {
            // Compared only after mmioClose, so bytes still held in a buffer and written at
            // closing would show up here too.
            EXPECT_TRUE(Get(path) == std::string(1000, 'a')) << "a failed call changed the file";
        }
    }
}

TEST_F(Faults, OpenFailsAsAMissingFile) {
    const std::string path = Put("o.bin", "x");
    MmioFaults::FailNth(1, MmioFaults::OP_OPEN);
    MMIOINFO info{};
    EXPECT_EQ(mmioOpen(path.c_str(), &info, MMIO_ALLOCBUF), 0u);
    // The file exists, so this code can only come from the injected failure. The handle is just 0
    // on failure; the reason travels in wErrorRet.
    EXPECT_EQ(info.wErrorRet, UINT(MMIOERR_FILENOTFOUND));
    EXPECT_TRUE(MmioFaults::Injected());
    HMMIO h = mmioOpen(path.c_str(), nullptr, MMIO_ALLOCBUF);
    EXPECT_NE(h, 0u) << "only the one open fails";
    mmioClose(h, 0);
}

TEST_F(Faults, CountsOnlyTheKindsArmedAndFailsOnce) {
    const std::string path = Put("c.bin", std::string(100, 'a'));
    HMMIO h = mmioOpen(path.c_str(), nullptr, MMIO_READWRITE);
    ASSERT_NE(h, 0u);
    char b[4];
    // The file is opened without a buffer, so each mmioRead goes to the system and counts. The
    // write and the seek do not: the first read passes, the second fails, the third passes again.
    MmioFaults::FailNth(2, MmioFaults::OP_READ);
    EXPECT_EQ(mmioWrite(h, "wxyz", 4), 4) << "writes are not counted";
    EXPECT_EQ(mmioSeek(h, 0, SEEK_SET), 0);
    EXPECT_EQ(mmioRead(h, b, 4), 4);
    EXPECT_FALSE(MmioFaults::Injected());
    EXPECT_EQ(mmioRead(h, b, 4), -1);
    EXPECT_TRUE(MmioFaults::Injected());
    EXPECT_EQ(mmioRead(h, b, 4), 4);
    MmioFaults::FailNth(1, MmioFaults::OP_READ);
    EXPECT_FALSE(MmioFaults::Injected()) << "arming again clears the report";
    MmioFaults::FailNth(0);
    EXPECT_EQ(mmioRead(h, b, 4), 4) << "disarmed";
    EXPECT_FALSE(MmioFaults::Injected());
    EXPECT_EQ(MmioFaults::OpenFiles(), openBefore_ + 1);
    EXPECT_EQ(mmioClose(h, 0), 0u);
    EXPECT_NE(mmioClose(h, 0), 0u) << "the handle is invalid after closing";
    EXPECT_EQ(mmioRead(h, b, 4), -1);
}

// The writer's and the overdub's sequences with operation 1, 2, 3 ... failing
// in turn: every injected failure shows as a failed call, none is swallowed.
TEST_F(Faults, WalkingEveryOperationNeverSwallowsAFailure) {
    const std::string format(16, 'f');
    auto writer = [&](const std::string& path) -> int {
        int failures = 0;
        // Counts failures instead of asserting, so the sequence carries on to mmioClose after a
        // failed step. An early return would leave the handle open and fail the OpenFiles check of
        // the walk.
        auto check = [&](bool ok) { failures += !ok; };
        HMMIO h = mmioOpen(path.c_str(), nullptr, MMIO_CREATE | MMIO_WRITE);
        if (!h) return 1;
        MMCKINFO riff{}, ck{};
        riff.fccType = Id("WAVE");
        check(mmioCreateChunk(h, &riff, MMIO_CREATERIFF) == 0);
        ck.ckid = Id("fmt ");
        ck.cksize = 16;
        check(mmioCreateChunk(h, &ck, 0) == 0);
        check(mmioWrite(h, format.data(), 16) == 16);
        check(mmioAscend(h, &ck, 0) == 0);
        ck.ckid = Id("data");
        check(mmioCreateChunk(h, &ck, 0) == 0);
        check(mmioFlush(h, 0) == 0);
        MMIOINFO info{};
        // An odd length, lent three times: 3 * 3001 = 9003 data bytes, so the data chunk also
        // needs its pad byte, and writing that is one more step that can fail.
        std::string block(3001, 's');
        for (int k = 0; k < 3; ++k) {
            mmioSetBuffer(h, block.data(), LONG(block.size()), 0);
            check(mmioGetInfo(h, &info, 0) == 0);
            info.pchNext = info.pchEndWrite;
            info.dwFlags |= MMIO_DIRTY;
            check(mmioAdvance(h, &info, MMIO_WRITE) == 0);
        }
        mmioSetInfo(h, &info, 0);
        check(mmioAscend(h, &ck, 0) == 0);
        check(mmioAscend(h, &riff, 0) == 0);
        check(mmioClose(h, 0) == 0);
        return failures;
    };
    const std::string good =
        Riff("WAVE", Chunk("fmt ", format) + Chunk("data", std::string(9003, 's')));
    auto mixer = [&](const std::string& path) -> int {
        int failures = 0;
        auto check = [&](bool ok) { failures += !ok; };
        HMMIO h = mmioOpen(path.c_str(), nullptr, MMIO_ALLOCBUF | MMIO_READWRITE);
        if (!h) return 1;
        // The file has 12 + 24 + 8 + 9003 + 1 = 9048 bytes, so a 4096-byte buffer has to be
        // written back and refilled on the way. A buffer larger than the file would leave those
        // operations out of the walk.
        check(mmioSetBuffer(h, nullptr, 4096, 0) == 0);  // a few refills
        MMCKINFO riff{}, ck{};
        check(mmioDescend(h, &riff, nullptr, 0) == 0);
        ck.ckid = Id("fmt ");
        check(mmioDescend(h, &ck, &riff, MMIO_FINDCHUNK) == 0);
        char fmt[16];
        check(mmioRead(h, fmt, 16) == 16);
        check(mmioAscend(h, &ck, 0) == 0);
        ck.ckid = Id("data");
        check(mmioDescend(h, &ck, &riff, MMIO_FINDCHUNK) == 0);
        MMIOINFO p{};
        check(mmioGetInfo(h, &p, 0) == 0);
        // If an earlier step failed, the loop is not entered at all, since ck.cksize may then not
        // be the size of a data chunk.
        for (DWORD i = 0; i < ck.cksize && failures == 0; ++i) {
            if (p.pchNext == p.pchEndWrite) {
                p.dwFlags |= MMIO_DIRTY;
                check(mmioAdvance(h, &p, MMIO_READ) == 0);
            }
            *p.pchNext++ = 't';
        }
        p.dwFlags |= MMIO_DIRTY;
        check(mmioSetInfo(h, &p, 0) == 0);
        check(mmioAscend(h, &ck, 0) == 0);
        check(mmioAscend(h, &riff, 0) == 0);
        check(mmioClose(h, 0) == 0);
        return failures;
    };
    struct Walk {
        const char* name;
        std::function<int(const std::string&)> run;
    };
    const Walk walks[] = {{"writer", writer}, {"mixer", mixer}};
    for (const Walk& w : walks) {
        // Each round lets operation n fail. The first round without an injection means that the
        // sequence has fewer than n operations: with 12 of them, rounds 1 to 12 inject and round
        // 13 ends the walk, where no call may fail. The limit of 200 only stops a walk that would
        // not end.
        int n = 1;
        for (; n < 200; ++n) {
            SCOPED_TRACE(std::string(w.name) + ", operation " + std::to_string(n));
            // Restored for every round, because the mixer overwrites the data in place and a round
            // cut short by a failure may leave the file half changed.
            const std::string path = Put("w.wav", good);
            MmioFaults::FailNth(n, MmioFaults::OP_ANY);
            const int failures = w.run(path);
            const bool injected = MmioFaults::Injected();
            MmioFaults::FailNth(0);
            // Holds for every n, so a handle must be released even when the failing operation is
            // part of mmioClose.
            ASSERT_EQ(MmioFaults::OpenFiles(), openBefore_);
            if (!injected) {
                EXPECT_EQ(failures, 0);
                break;
            }
            EXPECT_GT(failures, 0) << "an injected failure went unreported";
        }
        EXPECT_LT(n, 200) << w.name;
    }
}

TEST_F(Faults, FullFileSystemEndsALentWriteWithAValidFile) {
    // The headers take 12 + 24 + 8 = 44 bytes and two blocks 63488, so the third block starts at
    // 63532 with room for only 1000 of its 31744 bytes. The limit sits behind a pointer so that it
    // can be lifted before the file is checked.
    auto limit = std::make_unique<FileSizeLimit>(44 + 2 * 31744 + 1000);  // two blocks and a bit
    ASSERT_TRUE(limit->active());

    const std::string path = Path("full.wav");
    const std::string format(16, 'f');
    HMMIO h = mmioOpen(path.c_str(), nullptr, MMIO_CREATE | MMIO_WRITE);
    ASSERT_NE(h, 0u);
    MMCKINFO riff{}, ck{};
    riff.fccType = Id("WAVE");
    EXPECT_EQ(mmioCreateChunk(h, &riff, MMIO_CREATERIFF), 0u);
    ck.ckid = Id("fmt ");
    EXPECT_EQ(mmioCreateChunk(h, &ck, 0), 0u);
    EXPECT_EQ(mmioWrite(h, format.data(), 16), 16);
    EXPECT_EQ(mmioAscend(h, &ck, 0), 0u);
    ck.ckid = Id("data");
    EXPECT_EQ(mmioCreateChunk(h, &ck, 0), 0u);
    MMIOINFO info{}, saved{};
    EXPECT_EQ(mmioGetInfo(h, &info, 0), 0u);
    // The state to fall back on. It starts as the one before any block, so it is usable even if
    // the very first write fails, and moves on only after a successful write.
    saved = info;
    int written = 0;
    for (int k = 0; k < 4; ++k) {
        auto block = std::make_unique<char[]>(31744);
        std::memset(block.get(), 'a' + k, 31744);
        mmioSetBuffer(h, block.get(), 31744, 0);
        ASSERT_EQ(mmioGetInfo(h, &info, 0), 0u);
        info.pchNext = info.pchEndWrite;
        info.dwFlags |= MMIO_DIRTY;
        const MMRESULT r = mmioAdvance(h, &info, MMIO_WRITE);
        // Done before the result is looked at, so the failed block is covered as well. The blocks
        // hold only letters from 'a' on, so a 0xEE byte in the file can only come from a later
        // access to lent memory.
        std::memset(block.get(), '\xEE', 31744);
        if (r != 0) break;
        saved = info;
        ++written;
    }
    EXPECT_EQ(written, 2);
    // info belongs to the failed write, whose block has been freed by now. With the state after
    // the second block, the chunk ends there and the sizes count two whole blocks.
    mmioSetInfo(h, &saved, 0);
    // Still under the limit: the size fields at offsets 4 and 40 lie inside bytes already written,
    // so correcting them does not make the file grow.
    EXPECT_EQ(mmioAscend(h, &ck, 0), 0u);
    EXPECT_EQ(mmioAscend(h, &riff, 0), 0u);
    EXPECT_EQ(mmioClose(h, 0), 0u);
    limit.reset();

    const std::string file = Get(path);
    // Not an exact size, because part of the third block may remain behind the RIFF chunk.
    ASSERT_GE(file.size(), 44u + 2 * 31744);
    // The RIFF size leaves out its own 8-byte header: 44 - 8 = 36, plus the samples.
    EXPECT_EQ(ReadLE32(file, 4), 36u + 2 * 31744);
    EXPECT_EQ(ReadLE32(file, 40), 2u * 31744);
    EXPECT_EQ(file.substr(44, 31744), std::string(31744, 'a'));
    EXPECT_EQ(file.substr(44 + 31744, 31744), std::string(31744, 'b'));
    EXPECT_EQ(file.find('\xEE'), std::string::npos);
}

// Root passes every permission check; for the length of one test this
// thread gives up that power, and takes it back afterwards.
class WithoutOverride {
public:
    WithoutOverride() {
        // Version 3 of the interface carries 64 capability bits in two 32-bit structures, hence
        // the arrays of two. The pid in the header stays 0, which means the calling thread.
        header_.version = _LINUX_CAPABILITY_VERSION_3;
        if (syscall(SYS_capget, &header_, saved_) != 0) return;
        __user_cap_data_struct reduced[2];
        std::memcpy(reduced, saved_, sizeof reduced);
        const unsigned mask = (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH);
        // Only the effective set is reduced. The permitted set keeps both bits, and without them
        // there the destructor could not raise them again. Both numbers are below 32, so they are
        // in the first structure.
        reduced[0].effective &= ~mask;
        active_ = syscall(SYS_capset, &header_, reduced) == 0;
    }
    ~WithoutOverride() {
        if (active_) syscall(SYS_capset, &header_, saved_);
    }
    // A copy would restore the capabilities when it is destroyed, while the first object still
    // counts on their being dropped.
    WithoutOverride(const WithoutOverride&) = delete;
    WithoutOverride& operator=(const WithoutOverride&) = delete;

private:
    __user_cap_header_struct header_{};
    __user_cap_data_struct saved_[2]{};
    // True only if the reduced set was really installed; otherwise the destructor has nothing to
    // restore.
    bool active_ = false;
};

TEST_F(Faults, FilesThatCannotBeOpened) {
    const std::string readOnlyDir = Path("ro");
    ASSERT_EQ(mkdir(readOnlyDir.c_str(), 0555), 0);
    const std::string locked = Put("locked.wav", "RIFF");
    ASSERT_EQ(chmod(locked.c_str(), 0444), 0);
    const std::string fifo = Path("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Must live until the last open below, because with the capabilities in force root could write
    // to the read-only folder and file.
    WithoutOverride drop;
    struct Case {
        const char* name;
        std::string path;
        DWORD flags;
        UINT error;
    };
    const Case cases[] = {
        {"missing file", Path("missing.wav"), MMIO_ALLOCBUF, MMIOERR_FILENOTFOUND},
        {"missing folder", Path("nowhere/rec.wav"), MMIO_CREATE | MMIO_WRITE, MMIOERR_FILENOTFOUND},
        {"read-only folder", readOnlyDir + "/rec.wav", MMIO_CREATE | MMIO_WRITE,
         MMIOERR_CANNOTOPEN},
        {"read-only file", locked, MMIO_ALLOCBUF | MMIO_READWRITE, MMIOERR_CANNOTOPEN},
        {"a folder", dir_, MMIO_ALLOCBUF, MMIOERR_CANNOTOPEN},
        {"a FIFO", fifo, MMIO_ALLOCBUF, MMIOERR_CANNOTOPEN},
        {"no name", "", MMIO_ALLOCBUF, MMIOERR_FILENOTFOUND},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MMIOINFO info{};
        HMMIO h = mmioOpen(c.path.c_str(), &info, c.flags);
        EXPECT_EQ(h, 0u);
        EXPECT_EQ(info.wErrorRet, c.error);
        if (h) mmioClose(h, 0);
    }
    EXPECT_EQ(mmioOpen(nullptr, nullptr, 0), 0u);
    // The refused open for writing must not have emptied the file. Mode 0444 still allows this
    // read.
    EXPECT_EQ(Get(locked), "RIFF");
}

TEST_F(Faults, CreateEmptiesAnExistingFileAndHonoursTheUmask) {
    const std::string path = Put("old.wav", std::string(5000, 'o'));
    // Takes group write and all rights of others away: 0666 without 027 is 0640, the mode expected
    // below. The mask belongs to the whole process, so it is put back before the first ASSERT can
    // leave the test.
    const mode_t old = umask(027);
    const std::string fresh = Path("fresh.wav");
    HMMIO a = mmioOpen(path.c_str(), nullptr, MMIO_CREATE | MMIO_WRITE);
    HMMIO b = mmioOpen(fresh.c_str(), nullptr, MMIO_CREATE | MMIO_WRITE);
    umask(old);
    ASSERT_NE(a, 0u);
    ASSERT_NE(b, 0u);
    EXPECT_EQ(mmioWrite(a, "new", 3), 3);
    EXPECT_EQ(mmioClose(a, 0), 0u);
    EXPECT_EQ(mmioClose(b, 0), 0u);
    // Only three bytes are written over 5000, so leftover 'o' bytes would show that the file was
    // not emptied.
    EXPECT_EQ(Get(path), "new");
    struct stat st {};
    ASSERT_EQ(stat(fresh.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

// A buffer whose write-back failed is dropped: closing the file afterwards
// does not try again, so those bytes never reach the file.
TEST_F(Faults, AFailedWriteBackIsNotRetriedAtClose) {
    const std::string content(300000, 'a');
    const std::string path = Put("wb.bin", content);
    HMMIO h = mmioOpen(path.c_str(), nullptr, MMIO_ALLOCBUF | MMIO_READWRITE);
    ASSERT_NE(h, 0u);
    MMIOINFO info{};
    ASSERT_EQ(mmioGetInfo(h, &info, 0), 0u);
    // Fills the buffer from the file first, so that the next mmioAdvance has a changed buffer to
    // write back before it can read on.
    ASSERT_EQ(mmioAdvance(h, &info, MMIO_READ), 0u);
    std::memset(info.pchNext, 'b', info.pchEndWrite - info.pchNext);
    info.pchNext = info.pchEndWrite;
    info.dwFlags |= MMIO_DIRTY;
    MmioFaults::FailNth(1, MmioFaults::OP_WRITE);
    EXPECT_NE(mmioAdvance(h, &info, MMIO_READ), 0u);
    EXPECT_TRUE(MmioFaults::Injected());
    // Closing succeeds because nothing is left to write; the loss was already reported by the
    // failed mmioAdvance, and that is the caller's only notice of it.
    EXPECT_EQ(mmioClose(h, 0), 0u);
    EXPECT_TRUE(Get(path) == content);
}

}  // namespace
}  // namespace mmiotest
