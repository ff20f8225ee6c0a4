// Positioned transfers from several threads, the calls around durability and
// identity, and the worker threads that use them.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "mmio_fixture.h"
#include "platform/mmio/workers.h"

namespace mmiotest {
namespace {

using PositionedTest = MmioTest;

// Threads write and read their own parts of one file at once; the file's
// buffer and position are neither used nor moved.
TEST_F(PositionedTest, ThreadsEachOnTheirOwnPart) {
    const std::string path = Put("f.bin", std::string(8 * 65536, 'x'));
    const HMMIO f = mmioOpen(path.c_str(), nullptr, MMIO_ALLOCBUF | MMIO_READWRITE);
    ASSERT_NE(f, 0u);
    char head[10];
    ASSERT_EQ(mmioRead(f, head, 10), 10);
    MMIOINFO before, after;
    ASSERT_EQ(mmioGetInfo(f, &before, 0), 0u);
    std::atomic<int> failures{0};
    {
        std::vector<std::function<void()>> jobs;
        for (int t = 0; t < 8; ++t) {
            jobs.push_back([&, t] {
                const std::string part(65536, static_cast<char>('a' + t));
                if (mmioWriteAt(f, part.data(), 65536, std::int64_t{65536} * t) != 0) ++failures;
                std::string back(65536, '\0');
                if (mmioReadAt(f, &back[0], 65536, std::int64_t{65536} * t) != 65536 ||
                    back != part)
                    ++failures;
                if (mmioSync(f) != 0) ++failures;
            });
        }
        WorkerGroup workers(std::move(jobs));
        while (!workers.Wait(1000)) {
        }
    }
    EXPECT_EQ(failures, 0);
    ASSERT_EQ(mmioGetInfo(f, &after, 0), 0u);
    EXPECT_EQ(after.pchNext, before.pchNext);
    EXPECT_EQ(after.lBufOffset, before.lBufOffset);
    EXPECT_EQ(mmioSeek(f, 0, SEEK_CUR), 10);
    mmioClose(f, 0);
    const std::string all = Get(path);
    for (int t = 0; t < 8; ++t)
        EXPECT_EQ(all.substr(65536 * t, 65536), std::string(65536, static_cast<char>('a' + t)));
}

// Exactly the armed operation fails, whichever thread makes it.
TEST_F(PositionedTest, OneFailureAmongThreads) {
    const std::string path = Put("f.bin", "");
    const HMMIO f = mmioOpen(path.c_str(), nullptr, MMIO_READWRITE);
    ASSERT_NE(f, 0u);
    std::atomic<int> failures{0};
    MmioFaults::FailNth(350, MmioFaults::OP_WRITE);
    {
        std::vector<std::function<void()>> jobs;
        for (int t = 0; t < 8; ++t) {
            jobs.push_back([&, t] {
                for (int i = 0; i < 100; ++i)
                    if (mmioWriteAt(f, "ab", 2, (t * 100 + i) * 2) != 0) ++failures;
            });
        }
        WorkerGroup workers(std::move(jobs));
        while (!workers.Wait(1000)) {
        }
    }
    EXPECT_TRUE(MmioFaults::Injected());
    EXPECT_EQ(failures, 1);
    mmioClose(f, 0);
}

TEST_F(PositionedTest, RefusedAndShortTransfers) {
    const std::string path = Put("f.bin", "0123456789");
    const HMMIO r = mmioOpen(path.c_str(), nullptr, MMIO_READ);
    ASSERT_NE(r, 0u);
    char buf[16];
    EXPECT_EQ(mmioReadAt(r, buf, 16, 4), 6);  // short at the end
    EXPECT_EQ(mmioReadAt(r, buf, 4, 10), 0);
    EXPECT_EQ(mmioReadAt(r, buf, 4, -1), -1);
    EXPECT_EQ(mmioWriteAt(r, "x", 1, 0), static_cast<MMRESULT>(MMIOERR_CANNOTWRITE));  // read only
    EXPECT_EQ(mmioReadAt(0, buf, 4, 0), -1);
    EXPECT_EQ(mmioSync(0), static_cast<MMRESULT>(MMIOERR_CANNOTWRITE));
    mmioClose(r, 0);
    EXPECT_EQ(Get(path), "0123456789");
}

// A reservation lengthens the file with zeros and keeps what is written into
// it; a cut takes the unused tail away. Neither is done on a file opened for
// reading.
TEST_F(PositionedTest, ReserveAndTruncate) {
    const std::string path = Put("r.bin", "abc");
    const HMMIO r = mmioOpen(path.c_str(), nullptr, MMIO_READ);
    ASSERT_NE(r, 0u);
    EXPECT_FALSE(mmioReserve(r, 100));
    EXPECT_FALSE(mmioTruncate(r, 1));
    mmioClose(r, 0);
    EXPECT_EQ(Get(path), "abc");

    const HMMIO f = mmioOpen(path.c_str(), nullptr, MMIO_READWRITE);
    ASSERT_NE(f, 0u);
    ASSERT_TRUE(mmioReserve(f, 4096));
    ASSERT_EQ(mmioWriteAt(f, "de", 2, 3), 0u);
    EXPECT_EQ(Get(path), "abcde" + std::string(4091, '\0'));
    EXPECT_TRUE(mmioReserve(f, 10));  // shorter than the file: nothing changes
    EXPECT_EQ(Get(path).size(), 4096u);
    EXPECT_FALSE(mmioReserve(f, -1));
    ASSERT_TRUE(mmioTruncate(f, 5));
    EXPECT_FALSE(mmioTruncate(0, 5));
    mmioClose(f, 0);
    EXPECT_EQ(Get(path), "abcde");
}

// What tells files apart: a hard link is the same file; a write changes the
// size and the modification time.
TEST_F(PositionedTest, IdentityOfFiles) {
    const std::string a = Put("a.bin", "abc"), b = Put("b.bin", "abc");
    ASSERT_EQ(::link(a.c_str(), Path("hard.bin").c_str()), 0);
    MMIOIDENTITY ia, ib, ih, later;
    const HMMIO fa = mmioOpen(a.c_str(), nullptr, MMIO_READWRITE);
    const HMMIO fb = mmioOpen(b.c_str(), nullptr, MMIO_READ);
    const HMMIO fh = mmioOpen(Path("hard.bin").c_str(), nullptr, MMIO_READ);
    ASSERT_EQ(mmioGetIdentity(fa, &ia), 0u);
    ASSERT_EQ(mmioGetIdentity(fb, &ib), 0u);
    ASSERT_EQ(mmioGetIdentity(fh, &ih), 0u);
    EXPECT_EQ(ia.inode, ih.inode);
    EXPECT_NE(ia.inode, ib.inode);
    EXPECT_EQ(ia.size, 3);
    struct timespec past[2] = {{1000, 0}, {1000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, a.c_str(), past, 0), 0);
    ASSERT_EQ(mmioGetIdentity(fa, &ia), 0u);
    ASSERT_EQ(mmioWriteAt(fa, "defg", 4, 3), 0u);
    ASSERT_EQ(mmioGetIdentity(fa, &later), 0u);
    EXPECT_EQ(later.size, 7);
    EXPECT_NE(later.modified, ia.modified);
    EXPECT_EQ(mmioGetIdentity(0, &later), static_cast<MMRESULT>(MMIOERR_CANNOTREAD));
    for (HMMIO f : {fa, fb, fh}) mmioClose(f, 0);
}

TEST_F(PositionedTest, FoldersAndRemoval) {
    const std::string deep = Path("x/y/z");
    EXPECT_EQ(mmioCreateFolder(deep.c_str()), 0u);
    EXPECT_EQ(mmioCreateFolder(deep.c_str()), 0u);  // there already
    struct stat st;
    ASSERT_EQ(::stat(deep.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    Put("file", "");
    EXPECT_EQ(mmioCreateFolder(Path("file/sub").c_str()),
              static_cast<MMRESULT>(MMIOERR_CANNOTWRITE));
    EXPECT_EQ(mmioCreateFolder(Path("file").c_str()), static_cast<MMRESULT>(MMIOERR_CANNOTWRITE));

    EXPECT_EQ(mmioSyncFolder(Path("x/y/z/any").c_str()), 0u);
    EXPECT_EQ(mmioSyncFolder(Path("missing/any").c_str()),
              static_cast<MMRESULT>(MMIOERR_CANNOTWRITE));
    MmioFaults::FailNth(1, MmioFaults::OP_WRITE);
    EXPECT_EQ(mmioSyncFolder(Path("x/any").c_str()), static_cast<MMRESULT>(MMIOERR_CANNOTWRITE));
    EXPECT_TRUE(MmioFaults::Injected());

    EXPECT_EQ(mmioRemove(Path("file").c_str()), 0u);
    EXPECT_FALSE(std::filesystem::exists(Path("file")));
    EXPECT_EQ(mmioRemove(Path("file").c_str()), 0u);  // gone already
    EXPECT_EQ(mmioRemove(Path("x").c_str()),
              static_cast<MMRESULT>(MMIOERR_CANNOTWRITE));  // a folder
}

// Wait is bounded while a job runs, and true once every job has ended.
TEST(WorkerGroupTest, WaitsBoundedAndJoinsAlways) {
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    std::atomic<int> ran{0};
    {
        std::vector<std::function<void()>> jobs;
        jobs.push_back([&] { ++ran; });
        jobs.push_back([&] {
            std::unique_lock<std::mutex> lock(m);
            cv.wait(lock, [&] { return release; });
            ++ran;
        });
        WorkerGroup workers(std::move(jobs));
        EXPECT_FALSE(workers.Wait(10));
        {
            std::lock_guard<std::mutex> lock(m);
            release = true;
        }
        cv.notify_all();
        while (!workers.Wait(1000)) {
        }
        EXPECT_EQ(ran, 2);
    }
    // No jobs at all: done at once.
    WorkerGroup none({});
    EXPECT_TRUE(none.Wait(0));
}

}  // namespace
}  // namespace mmiotest
