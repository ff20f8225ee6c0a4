// Overdub speed on files in the page cache: a 16-bit stereo recording mixed
// into a playback track in place, through the file service's buffers as the
// overdub opens them, against the raw data movement of the same work (read
// the one file, rewrite the other in place, large buffers, no arithmetic).
//
//   overdub_bench [--sizes 64,256,1024] [--repeat 3] [--raw-buffer 1024]
//                 [--kernel plain|sse2|avx2] [--dir /tmp]
//
// Sizes are MiB of samples per file; the raw run moves --raw-buffer KiB at
// a time; --kernel caps the instructions the mixing kernel may use (the
// widest the processor has by default). The last line is "ratio R": overdub
// MiB/s over raw MiB/s at the largest size.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "trackfile/overdub_kernel.h"
#include "trackfile/trackfile.h"
#include "trackfile/trackfile_test.h"

namespace {

constexpr size_t kMiB = 1024 * 1024;
constexpr size_t kHeader = 44;
size_t kRawBuffer = kMiB;  // --raw-buffer

void PutLE(char* p, DWORD v, int n) {
    for (int i = 0; i < n; ++i) p[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

void Header(char* h, DWORD dataBytes) {
    std::memcpy(h, "RIFF", 4);
    PutLE(h + 4, 36 + dataBytes, 4);
    std::memcpy(h + 8, "WAVEfmt ", 8);
    PutLE(h + 16, 16, 4);
    PutLE(h + 20, 1, 2);
    PutLE(h + 22, 2, 2);
    PutLE(h + 24, 44100, 4);
    PutLE(h + 28, 44100 * 4, 4);
    PutLE(h + 32, 4, 2);
    PutLE(h + 34, 16, 2);
    std::memcpy(h + 36, "data", 4);
    PutLE(h + 40, dataBytes, 4);
}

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
    Header(buf.data(), static_cast<DWORD>(bytes));
    bool ok = ::pwrite(fd, buf.data(), kHeader, 0) == static_cast<ssize_t>(kHeader);
    for (size_t at = 0; ok && at < bytes; at += kRawBuffer) {
        const size_t n = std::min(kRawBuffer, bytes - at);
        Fill(buf.data(), n, at, seed);
        ok = ::pwrite(fd, buf.data(), n, static_cast<off_t>(kHeader + at)) == static_cast<ssize_t>(n);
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

// Opens and positions both files as the overdub does, then mixes through
// OverdubMix16 and leaves the playback track's chunks.
bool Overdub(const std::string& rec, const std::string& play, double* seconds) {
    const auto start = std::chrono::steady_clock::now();
    HMMIO r = mmioOpen(rec.c_str(), nullptr, MMIO_ALLOCBUF | MMIO_READ);
    HMMIO p = mmioOpen(play.c_str(), nullptr, MMIO_ALLOCBUF | MMIO_READWRITE);
    bool ok = r != 0 && p != 0;
    MMCKINFO riff[2] = {}, chunk[2] = {};
    PCMWAVEFORMAT format[2];
    const HMMIO files[2] = {r, p};
    for (int i = 0; ok && i < 2; ++i) {
        ok = mmioDescend(files[i], &riff[i], nullptr, 0) == 0;
        chunk[i].ckid = mmioFOURCC('f', 'm', 't', ' ');
        ok = ok && mmioDescend(files[i], &chunk[i], &riff[i], MMIO_FINDCHUNK) == 0;
        ok = ok && mmioRead(files[i], reinterpret_cast<char*>(&format[i]), 16) == 16;
        ok = ok && mmioAscend(files[i], &chunk[i], 0) == 0;
        chunk[i].ckid = mmioFOURCC('d', 'a', 't', 'a');
        ok = ok && mmioDescend(files[i], &chunk[i], &riff[i], MMIO_FINDCHUNK) == 0;
    }
    ok = ok && OverdubMix16(r, p, chunk[0].cksize) == MIX_OK;
    ok = ok && mmioAscend(p, &chunk[1], 0) == 0 && mmioAscend(p, &riff[1], 0) == 0;
    if (r) mmioClose(r, 0);
    if (p) mmioClose(p, 0);
    *seconds = Seconds(start);
    return ok;
}

// The same bytes moved with no arithmetic: read the recording, read the
// playback track and write it back where it was.
bool Raw(const std::string& rec, const std::string& play, size_t bytes, double* seconds) {
    std::vector<char> a(kRawBuffer), b(kRawBuffer);
    const auto start = std::chrono::steady_clock::now();
    const int r = ::open(rec.c_str(), O_RDONLY);
    const int p = ::open(play.c_str(), O_RDWR);
    bool ok = r >= 0 && p >= 0;
    for (size_t at = 0; ok && at < bytes; at += kRawBuffer) {
        const size_t n = std::min(kRawBuffer, bytes - at);
        const off_t off = static_cast<off_t>(kHeader + at);
        ok = ::pread(r, a.data(), n, off) == static_cast<ssize_t>(n) &&
             ::pread(p, b.data(), n, off) == static_cast<ssize_t>(n) &&
             ::pwrite(p, b.data(), n, off) == static_cast<ssize_t>(n);
    }
    if (r >= 0) ::close(r);
    if (p >= 0) ::close(p);
    *seconds = Seconds(start);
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
        ok = ::pread(fd, got.data(), n, static_cast<off_t>(kHeader + at)) == static_cast<ssize_t>(n);
        Fill(p.data(), n, at, 2);
        Fill(r.data(), n, at, 1);
        for (size_t i = 0; ok && i + 1 < n; i += 2) {
            const short ps = static_cast<short>((static_cast<unsigned char>(p[i + 1]) << 8) | static_cast<unsigned char>(p[i]));
            const short rs = static_cast<short>((static_cast<unsigned char>(r[i + 1]) << 8) | static_cast<unsigned char>(r[i]));
            const short v = OverdubSample16(ps, rs);
            ok = got[i] == static_cast<char>(v & 0xFF) && got[i + 1] == static_cast<char>((v >> 8) & 0xFF);
        }
    }
    ::close(fd);
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<size_t> sizes = {64, 256, 1024};
    int repeat = 3;
    std::string dir = "/tmp";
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
        } else {
            std::fprintf(stderr, "usage: %s [--sizes 64,256,1024] [--repeat 3] [--raw-buffer KiB]\n"
                         "       [--kernel plain|sse2|avx2] [--dir /tmp]\n", argv[0]);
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

    double lastRatio = 0;
    int status = 0;
    for (const size_t mib : sizes) {
        const size_t bytes = mib * kMiB;
        if (bytes > 0xFFFFFFFFu - 36) {
            std::fprintf(stderr, "%zu MiB does not fit a WAVE file\n", mib);
            status = 1;
            break;
        }
        if (!MakeTrack(rec, bytes, 1) || !MakeTrack(play, bytes, 2)) {
            std::perror("writing the tracks");
            status = 1;
            break;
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
            status = 1;
            break;
        }
        const double rate = static_cast<double>(mib) / best, raw = static_cast<double>(mib) / bestRaw;
        lastRatio = rate / raw;
        std::printf("%5zu MiB  overdub %8.1f MiB/s  raw %8.1f MiB/s  ratio %.2f\n", mib, rate, raw, lastRatio);
        std::fflush(stdout);
    }
    ::unlink(rec.c_str());
    ::unlink(play.c_str());
    ::rmdir(work.c_str());
    if (status != 0) return status;
    std::printf("ratio %.2f\n", lastRatio);
    return 0;
}
