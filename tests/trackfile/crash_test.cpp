// The program killed (kill -9) in the middle of its work, in a child
// process: an overdub of 1 GiB is either all there or not at all once the
// next start has recovered, and a recording cut short is a finished file.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "trackfile/overdub_kernel.h"
#include "track_fixture.h"

namespace {

// Sample bytes given by their offset, so that a track of 1 GiB can be made
// and checked piece by piece.
// `at` and `n` are multiples of 8.
void Fill(char* out, size_t n, size_t at, unsigned seed) {
    for (size_t i = 0; i < n; i += 8) {
        std::uint64_t x = (at + i + seed) * 0x9E3779B97F4A7C15ull;
        x ^= x >> 29;
        std::memcpy(out + i, &x, 8);
    }
}

// A 16-bit stereo track of `bytes` sample bytes, written piece by piece.
bool MakeTrack(const std::string& path, size_t bytes, unsigned seed) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    const Bytes h = WaveHeader(16, 2, 44100, static_cast<DWORD>(bytes));
    bool ok = std::fwrite(h.data(), 1, h.size(), f) == h.size();
    std::vector<char> piece(1 << 20);
    for (size_t at = 0; ok && at < bytes; at += piece.size()) {
        const size_t n = std::min(piece.size(), bytes - at);
        Fill(piece.data(), n, at, seed);
        ok = std::fwrite(piece.data(), 1, n, f) == n;
    }
    return std::fclose(f) == 0 && ok;
}

enum class Track { Original, Mixed, Neither };

// Which the playback track is, as a whole: its original samples, or all of
// them mixed; Neither for anything else (a part mixed).
Track Classify(const std::string& path, size_t bytes) {
    const int fd = ::open(path.c_str(), O_RDONLY);
    std::vector<char> got(1 << 20), p(1 << 20), r(1 << 20);
    bool original = true, mixed = true;
    for (size_t at = 0; at < bytes && (original || mixed); at += got.size()) {
        const size_t n = std::min(got.size(), bytes - at);
        if (::pread(fd, got.data(), n, static_cast<off_t>(44 + at)) != static_cast<ssize_t>(n))
            break;
        Fill(p.data(), n, at, 2);
        Fill(r.data(), n, at, 1);
        if (original) original = std::equal(got.begin(), got.begin() + n, p.begin());
        if (mixed) {
            OverdubKernel16(p.data(), r.data(), n / 2);  // held to the formula in kernel_test
            mixed = std::equal(got.begin(), got.begin() + n, p.begin());
        }
    }
    ::close(fd);
    return original ? Track::Original : mixed ? Track::Mixed : Track::Neither;
}

// Bytes the journal's slice files hold on the disk.
std::int64_t JournalBytes(const std::string& folder) {
    std::int64_t total = 0;
    for (int i = 0; i < 8; ++i) {
        struct stat st;
        if (::stat((folder + "/overdub.undo." + std::to_string(i)).c_str(), &st) == 0)
            total += std::int64_t{st.st_blocks} * 512;
    }
    return total;
}

class CrashTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A memory file system keeps 3 GiB of tracks and journal quick.
        const char* base = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        char pattern[4096];
        std::snprintf(pattern, sizeof pattern, "%s/velmora-crash-XXXXXX", base);
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder = pattern;
        setenv("XDG_STATE_HOME", (folder + "/state").c_str(), 1);
    }
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
        EXPECT_EQ(MmioFaults::OpenFiles(), 0);
    }
    std::string folder;
    BoxLog log;
};

TEST_F(CrashTest, KilledOverdubIsAllOrNothingAfterTheNextStart) {
    const size_t bytes = size_t{1} << 30;
    const std::string rec = folder + "/rec.wav", play = folder + "/play.wav";
    const std::string journal = folder + "/state/velmora";
    const std::string original = folder + "/original.wav";
    ASSERT_TRUE(MakeTrack(rec, bytes, 1));
    ASSERT_TRUE(MakeTrack(original, bytes, 2));
    // Killed when the journal holds these parts of the mix (1: not killed).
    const double moments[] = {0.0, 0.5, 0.9, 1.0};
    bool sawOriginal = false, sawMixed = false;
    for (const double moment : moments) {
        SCOPED_TRACE(testing::Message() << "killed at " << moment);
        std::filesystem::copy_file(original, play,
                                   std::filesystem::copy_options::overwrite_existing);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            OverdubFiles(0, rec.c_str(), play.c_str());
            _exit(0);
        }
        int status = 0;
        if (moment < 1.0) {
            const std::int64_t mark = static_cast<std::int64_t>(moment * bytes);
            // Waits for the journal to be there and to hold that much.
            while (::waitpid(child, &status, WNOHANG) == 0 &&
                   !(std::filesystem::exists(journal + "/overdub.undo.0") &&
                     JournalBytes(journal) >= mark))
                sched_yield();
            ::kill(child, SIGKILL);
        }
        ::waitpid(child, &status, 0);

        log.Clear();
        EXPECT_TRUE(OverdubRecover(0));  // the next start
        const Track after = Classify(play, bytes);
        ASSERT_NE(after, Track::Neither) << "a part mixed";
        (after == Track::Original ? sawOriginal : sawMixed) = true;
        // Put back: it said so; finished: the undo record is there instead.
        EXPECT_EQ(log.boxes.size(), after == Track::Original && WIFSIGNALED(status) ? 1u : 0u);
        EXPECT_EQ(OverdubUndoAvailable() != 0, after == Track::Mixed);
        if (moment == 1.0) {
            EXPECT_EQ(after, Track::Mixed);
            OverdubUndo(0);
            EXPECT_EQ(Classify(play, bytes), Track::Original);
        }
    }
    EXPECT_TRUE(sawOriginal);
    EXPECT_TRUE(sawMixed);
}

}  // namespace
