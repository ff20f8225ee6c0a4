// Overdub speed on files in a memory file system: a 16-bit stereo recording
// mixed into a playback track in place by the whole overdub (checks, journal
// and worker threads included), against the raw data movement of the same
// work on one thread (read the one file, rewrite the other in place, large
// buffers, no arithmetic, no journal).
//
//   overdub_bench [--sizes 64,256,1024,3072] [--repeat 3] [--raw-buffer 1024]
//                 [--kernel plain|sse2|avx2] [--dir /dev/shm] [--disk-dir .]
//                 [--disk-size 256]
//
// Sizes are MiB of samples per file; tracks and journal lie in --dir. The
// raw run moves --raw-buffer KiB at a time from a page-aligned buffer whose
// bytes lie at the same offset within a page as in the file; --kernel caps
// the instructions the mixing kernel may use (the widest the processor has
// by default). One more run puts the journal in --disk-dir (a folder on a
// disk) at --disk-size MiB: what a durable journal costs there, on the line
// before the last. The last line is "ratio R": overdub MiB/s over raw MiB/s
// at the largest size, journal in memory.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/wave_bytes.h"
#include "trackfile/overdub_kernel.h"
#include "trackfile/trackfile.h"
#include "trackfile/trackfile_test.h"

namespace {

constexpr size_t kMiB = 1024 * 1024;
constexpr size_t kHeader = 44;
size_t kRawBuffer = kMiB;  // --raw-buffer

// Sample bytes at a file offset of the sample data, reproducible, so that
// the mixed file can be checked without a copy of the original.
void Fill(char* out, size_t n, size_t at, unsigned seed) {
    for (size_t i = 0; i < n; ++i) {
        std::uint32_t x = static_cast<std::uint32_t>((at + i) / 2) * 2654435761u + seed;
        x ^= x >> 15;
        x *= 2246822519u;
        x ^= x >> 13;
        out[i] = static_cast<char>(((at + i) & 1) ? (x >> 8) : x);
    }
}

bool MakeTrack(const std::string& path, size_t bytes, unsigned seed) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return false;
    std::vector<char> buf(kRawBuffer);
    const std::vector<BYTE> header = WaveHeader(16, 2, 44100, static_cast<DWORD>(bytes));
    bool ok = ::pwrite(fd, header.data(), kHeader, 0) == static_cast<ssize_t>(kHeader);
    for (size_t at = 0; ok && at < bytes; at += kRawBuffer) {
        const size_t n = std::min(kRawBuffer, bytes - at);
        Fill(buf.data(), n, at, seed);
        ok = ::pwrite(fd, buf.data(), n, static_cast<off_t>(kHeader + at)) ==
             static_cast<ssize_t>(n);
    }
    return ::close(fd) == 0 && ok;
}

// Reads a whole file, so that it stands in the page cache.
void Warm(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) return;
    std::vector<char> buf(kRawBuffer);
    while (::read(fd, buf.data(), buf.size()) > 0) {
    }
    ::close(fd);
}

double Seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// The whole overdub, as the OverDub command runs it, journal included.
bool Overdub(const std::string& rec, const std::string& play, double* seconds) {
    const auto start = std::chrono::steady_clock::now();
    OverdubFiles(0, rec.c_str(), play.c_str());
    *seconds = Seconds(start);
    return OverdubUndoAvailable() != 0;
}

// The same bytes moved with no arithmetic: read the recording, read the
// playback track and write it back where it was.
bool Raw(const std::string& rec, const std::string& play, size_t bytes, double* seconds) {
    // Placed as the copies want them: the first byte at the file offset's
    // place within its page (kHeader), whatever the heap gives.
    const size_t page = 4096;
    void* memory = nullptr;
    if (posix_memalign(&memory, page, 2 * (kRawBuffer + page)) != 0) return false;
    char* const a = static_cast<char*>(memory) + kHeader % page;
    char* const b = a + kRawBuffer + page;
    const auto start = std::chrono::steady_clock::now();
    const int r = ::open(rec.c_str(), O_RDONLY);
    const int p = ::open(play.c_str(), O_RDWR);
    bool ok = r >= 0 && p >= 0;
    for (size_t at = 0; ok && at < bytes; at += kRawBuffer) {
        const size_t n = std::min(kRawBuffer, bytes - at);
        const off_t off = static_cast<off_t>(kHeader + at);
        ok = ::pread(r, a, n, off) == static_cast<ssize_t>(n) &&
             ::pread(p, b, n, off) == static_cast<ssize_t>(n) &&
             ::pwrite(p, b, n, off) == static_cast<ssize_t>(n);
    }
    if (r >= 0) ::close(r);
    if (p >= 0) ::close(p);
    *seconds = Seconds(start);
    std::free(memory);
    return ok;
}

// The playback track after one overdub equals the formula applied to the
// two original tracks, sample for sample.
bool Verify(const std::string& play, size_t bytes) {
    const int fd = ::open(play.c_str(), O_RDONLY);
    if (fd < 0) return false;
    std::vector<char> got(kRawBuffer), p(kRawBuffer), r(kRawBuffer);
    bool ok = true;
    for (size_t at = 0; ok && at < bytes; at += kRawBuffer) {
        const size_t n = std::min(kRawBuffer, bytes - at);
        ok =
            ::pread(fd, got.data(), n, static_cast<off_t>(kHeader + at)) == static_cast<ssize_t>(n);
        Fill(p.data(), n, at, 2);
        Fill(r.data(), n, at, 1);
        for (size_t i = 0; ok && i + 1 < n; i += 2) {
            const short ps = static_cast<short>((static_cast<unsigned char>(p[i + 1]) << 8) |
                                                static_cast<unsigned char>(p[i]));
            const short rs = static_cast<short>((static_cast<unsigned char>(r[i + 1]) << 8) |
                                                static_cast<unsigned char>(r[i]));
            const short v = OverdubSample16(ps, rs);
            ok = got[i] == static_cast<char>(v & 0xFF) &&
                 got[i + 1] == static_cast<char>((v >> 8) & 0xFF);
        }
    }
    ::close(fd);
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<size_t> sizes = {64, 256, 1024, 3072};
    int repeat = 3;
    std::string dir = "/dev/shm";
    std::string diskDir = ".";
    size_t diskSize = 256;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--sizes" && i + 1 < argc) {
            sizes.clear();
            for (char* s = std::strtok(argv[++i], ","); s; s = std::strtok(nullptr, ","))
                if (std::atoi(s) > 0) sizes.push_back(static_cast<size_t>(std::atoi(s)));
        } else if (a == "--repeat" && i + 1 < argc) {
            repeat = std::max(1, std::atoi(argv[++i]));
        } else if (a == "--raw-buffer" && i + 1 < argc) {
            kRawBuffer = static_cast<size_t>(std::max(4, std::atoi(argv[++i]))) * 1024;
        } else if (a == "--kernel" && i + 1 < argc) {
            const std::string k = argv[++i];
            OverdubKernelLimit(k == "plain" ? 0 : k == "sse2" ? 1 : 2);
        } else if (a == "--dir" && i + 1 < argc) {
            dir = argv[++i];
        } else if (a == "--disk-dir" && i + 1 < argc) {
            diskDir = argv[++i];
        } else if (a == "--disk-size" && i + 1 < argc) {
            diskSize = static_cast<size_t>(std::max(1, std::atoi(argv[++i])));
        } else {
            std::fprintf(stderr,
                         "usage: %s [--sizes 64,256,1024,3072] [--repeat 3] [--raw-buffer KiB]\n"
                         "       [--kernel plain|sse2|avx2] [--dir /dev/shm] [--disk-dir .] "
                         "[--disk-size MiB]\n",
                         argv[0]);
            return 2;
        }
    }
    if (sizes.empty()) return 2;
    std::sort(sizes.begin(), sizes.end());

    char pattern[4096];
    std::snprintf(pattern, sizeof pattern, "%s/overdub-bench-XXXXXX", dir.c_str());
    if (!mkdtemp(pattern)) {
        std::perror(pattern);
        return 1;
    }
    const std::string work = pattern;
    const std::string rec = work + "/rec.wav", play = work + "/play.wav";
    std::snprintf(pattern, sizeof pattern, "%s/overdub-bench-journal-XXXXXX", diskDir.c_str());
    if (!mkdtemp(pattern)) {
        std::perror(pattern);
        return 1;
    }
    const std::string diskWork = pattern;

    // One size: the best of `repeat` runs of each, the journal under
    // `state`. Prints its line and gives the ratio.
    auto measure = [&](size_t mib, const std::string& state, const char* label, double* ratio) {
        const size_t bytes = mib * kMiB;
        if (bytes > 0xFFFFFFFFu - 36) {
            std::fprintf(stderr, "%zu MiB does not fit a WAVE file\n", mib);
            return false;
        }
        setenv("XDG_STATE_HOME", state.c_str(), 1);
        if (!MakeTrack(rec, bytes, 1) || !MakeTrack(play, bytes, 2)) {
            std::perror("writing the tracks");
            return false;
        }
        Warm(rec);
        Warm(play);
        double best = 1e30, bestRaw = 1e30, s;
        bool ok = true;
        for (int k = 0; ok && k < repeat; ++k) {
            ok = Overdub(rec, play, &s);
            best = std::min(best, s);
            if (ok && k == 0 && !Verify(play, bytes)) {
                std::fprintf(stderr, "%zu MiB: the mixed track differs from the formula\n", mib);
                ok = false;
            }
            ok = ok && Raw(rec, play, bytes, &s);
            bestRaw = std::min(bestRaw, s);
        }
        if (!ok) {
            std::fprintf(stderr, "%zu MiB: the run failed\n", mib);
            return false;
        }
        struct rusage usage;
        getrusage(RUSAGE_SELF, &usage);
        const double rate = static_cast<double>(mib) / best,
                     raw = static_cast<double>(mib) / bestRaw;
        *ratio = rate / raw;
        std::printf(
            "%5zu MiB  %s  overdub %8.1f MiB/s  raw %8.1f MiB/s  peak RSS %4ld MiB  ratio %.2f\n",
            mib, label, rate, raw, usage.ru_maxrss / 1024, *ratio);
        std::fflush(stdout);
        return true;
    };

    double lastRatio = 0, diskRatio = 0;
    bool ok = true;
    for (const size_t mib : sizes) {
        ok = measure(mib, work + "/state", "journal in memory", &lastRatio);
        if (!ok) break;
    }
    if (ok) {
        const std::string label = "journal on disk (" + diskDir + ")";
        ok = measure(diskSize, diskWork + "/state", label.c_str(), &diskRatio);
    }
    std::error_code ignored;
    std::filesystem::remove_all(work, ignored);
    std::filesystem::remove_all(diskWork, ignored);
    if (!ok) return 1;
    std::printf("ratio %.2f\n", lastRatio);
    return 0;
}
