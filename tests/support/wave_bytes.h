// Test helper: WAVE files built and read back byte by byte, with no help from
// the code under test, and sample bytes that show a lost or moved byte.
#pragma once

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/wave/wave.h"
#include "platform/wintypes.h"

// Little-endian fields and four-character ids ---------------------------------

inline void PutLE(std::vector<BYTE>& out, DWORD v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<BYTE>(v >> (8 * i)));
}
inline DWORD GetLE(const std::vector<BYTE>& f, size_t at, int bytes) {
    DWORD v = 0;
    for (int i = 0; i < bytes; ++i) v |= static_cast<DWORD>(f.at(at + i)) << (8 * i);
    return v;
}
inline void PutId(std::vector<BYTE>& out, const char* id) { out.insert(out.end(), id, id + 4); }

// Sample bytes ------------------------------------------------------------------

// Bytes that differ from their neighbours, so that a lost, repeated or moved
// byte shows.
inline std::vector<BYTE> Pattern(size_t n, unsigned seed = 1) {
    std::vector<BYTE> v(n);
    std::uint32_t x = seed * 2654435761u + 12345u;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        v[i] = static_cast<BYTE>(x >> 16);
    }
    return v;
}

// Files --------------------------------------------------------------------------

inline void WriteBytes(const std::string& path, const std::vector<BYTE>& b) {
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}
inline std::vector<BYTE> ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<BYTE>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// RIFF files, well-formed or not ---------------------------------------------------

inline PCMWAVEFORMAT MakeFormat(WORD bits, WORD channels, DWORD rate) {
    PCMWAVEFORMAT f{};
    f.wFormatTag = WAVE_FORMAT_PCM;
    f.nChannels = channels;
    f.nSamplesPerSec = rate;
    f.nBlockAlign = static_cast<WORD>(channels * bits / 8);
    f.nAvgBytesPerSec = rate * f.nBlockAlign;
    f.wBitsPerSample = bits;
    return f;
}

// The 16 bytes of a "fmt " body, and any extra bytes behind them.
inline std::vector<BYTE> FmtBody(WORD tag, WORD channels, DWORD rate, WORD bits, size_t extra = 0) {
    std::vector<BYTE> b;
    const WORD align = static_cast<WORD>(channels * bits / 8);
    PutLE(b, tag, 2);
    PutLE(b, channels, 2);
    PutLE(b, rate, 4);
    PutLE(b, rate * align, 4);
    PutLE(b, align, 2);
    PutLE(b, bits, 2);
    b.resize(b.size() + extra, 0);
    return b;
}

// One chunk of a RIFF file. `size` overrides the size field (a chunk that
// claims more or less than it holds); `pad` adds the pad byte after an odd
// body, as RIFF wants.
struct Chunk {
    std::string id;
    std::vector<BYTE> body;
    std::int64_t size = -1;
    bool pad = true;
};

// One chunk's bytes as a file holds them.
inline std::vector<BYTE> ChunkBytes(const Chunk& c) {
    std::vector<BYTE> f(8);
    for (int i = 0; i < 4; ++i) f[i] = static_cast<BYTE>(c.id.c_str()[i]);
    const DWORD size =
        static_cast<DWORD>(c.size >= 0 ? c.size : static_cast<std::int64_t>(c.body.size()));
    for (int i = 0; i < 4; ++i) f[4 + i] = static_cast<BYTE>(size >> (8 * i));
    f.insert(f.end(), c.body.begin(), c.body.end());
    if (c.pad && (c.body.size() & 1)) f.push_back(0);
    return f;
}

// `riffSize` overrides the RIFF size field, which otherwise counts what follows it.
inline std::vector<BYTE> RiffFile(const std::vector<Chunk>& chunks, const char* form = "WAVE",
                                  std::int64_t riffSize = -1, const char* riffId = "RIFF") {
    std::vector<BYTE> f;
    PutId(f, riffId);
    PutLE(f, 0, 4);
    PutId(f, form);
    for (const Chunk& c : chunks) {
        const std::vector<BYTE> bytes = ChunkBytes(c);
        f.insert(f.end(), bytes.begin(), bytes.end());
    }
    const DWORD size =
        static_cast<DWORD>(riffSize >= 0 ? riffSize : static_cast<std::int64_t>(f.size() - 8));
    for (int i = 0; i < 4; ++i) f[4 + i] = static_cast<BYTE>(size >> (8 * i));
    return f;
}

// A canonical file: the 44-byte header and the samples (and the pad byte
// behind an odd number of them).
inline std::vector<BYTE> WaveFile(WORD bits, WORD channels, DWORD rate,
                                  const std::vector<BYTE>& data, WORD tag = WAVE_FORMAT_PCM) {
    return RiffFile({{"fmt ", FmtBody(tag, channels, rate, bits)}, {"data", data}});
}

// The canonical 44-byte header of a PCM file whose "data" chunk holds
// `dataBytes`, for files too long to build whole (written piece by piece).
inline std::vector<BYTE> WaveHeader(WORD bits, WORD channels, DWORD rate, DWORD dataBytes) {
    std::vector<BYTE> h = WaveFile(bits, channels, rate, {});
    const DWORD riff = 36 + dataBytes + (dataBytes & 1);
    for (int i = 0; i < 4; ++i) {
        h[4 + i] = static_cast<BYTE>(riff >> (8 * i));
        h[40 + i] = static_cast<BYTE>(dataBytes >> (8 * i));
    }
    return h;
}

// A canonical 44-byte-header PCM file at `path` holding `data`, which ends
// with the last sample (no pad byte is written, though the RIFF size counts
// one). `claimed` (when larger) is the "data" size written, for a truncated
// file.
inline void WriteWave(const std::string& path, WORD bits, WORD channels, DWORD rate,
                      const std::vector<BYTE>& data, DWORD claimed = 0) {
    const DWORD size = claimed > data.size() ? claimed : static_cast<DWORD>(data.size());
    WriteBytes(path, RiffFile({{"fmt ", FmtBody(WAVE_FORMAT_PCM, channels, rate, bits)},
                               {"data", data, size, false}},
                              "WAVE", 36 + static_cast<std::int64_t>(size) + (size & 1)));
}

// Reading a file back ---------------------------------------------------------------

// What a WAVE file holds, found by walking its chunks, so that it reads
// whatever layout a test is handed back.
struct WaveContents {
    bool valid = false;  // RIFF/WAVE with a 16-byte "fmt " and a "data" chunk
    DWORD riffSize = 0;  // as written in the file
    size_t fileSize = 0;
    WORD formatTag = 0, channels = 0, blockAlign = 0, bits = 0;
    DWORD rate = 0, avgBytes = 0;
    DWORD dataSize = 0;      // as written in the file
    std::vector<BYTE> data;  // what follows the "data" header, up to dataSize
    // Finished as the track writer leaves a file: the canonical 44-byte
    // header, whose sizes agree with the samples that follow it.
    bool finished = false;
};

// What a recording still being written holds so far, by its own sizes: the
// 44-byte header and the data its "data" size claims (the file itself runs
// on into the space the writer reserves ahead). 0 while there is no header.
inline size_t RecordedSoFar(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<BYTE> header(44);
    if (!in.read(reinterpret_cast<char*>(header.data()), 44)) return 0;
    return 44 + GetLE(header, 40, 4);
}

inline WaveContents ReadWave(const std::string& path) {
    WaveContents w;
    const std::vector<BYTE> f = ReadBytes(path);
    w.fileSize = f.size();
    if (f.size() < 12 || std::string(f.begin(), f.begin() + 4) != "RIFF" ||
        std::string(f.begin() + 8, f.begin() + 12) != "WAVE")
        return w;
    w.riffSize = GetLE(f, 4, 4);
    bool fmt = false;
    size_t at = 12;
    while (at + 8 <= f.size()) {
        const std::string id(f.begin() + at, f.begin() + at + 4);
        const DWORD size = GetLE(f, at + 4, 4);
        const size_t body = at + 8;
        if (id == "fmt " && size == 16 && body + 16 <= f.size()) {
            w.formatTag = static_cast<WORD>(GetLE(f, body, 2));
            w.channels = static_cast<WORD>(GetLE(f, body + 2, 2));
            w.rate = GetLE(f, body + 4, 4);
            w.avgBytes = GetLE(f, body + 8, 4);
            w.blockAlign = static_cast<WORD>(GetLE(f, body + 12, 2));
            w.bits = static_cast<WORD>(GetLE(f, body + 14, 2));
            fmt = true;
        } else if (id == "data") {
            w.dataSize = size;
            const size_t end = body + size < f.size() ? body + size : f.size();
            w.data.assign(f.begin() + body, f.begin() + end);
            w.valid = fmt;
            w.finished =
                fmt && body == 44 && w.data.size() == size && w.riffSize == 36 + size + (size & 1);
            return w;
        }
        at = body + size + (size & 1);
    }
    return w;
}
