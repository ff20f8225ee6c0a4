// Test helper: small PCM WAVE files written and read back byte by byte, with
// no help from the code under test.
#pragma once

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/wintypes.h"

inline void PutLE(std::vector<BYTE>& out, DWORD v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<BYTE>(v >> (8 * i)));
}

// A canonical 44-byte-header PCM file holding `data`.
inline void WriteWave(const std::string& path, WORD bits, WORD channels, DWORD rate,
                      const std::vector<BYTE>& data) {
    std::vector<BYTE> f;
    const WORD align = static_cast<WORD>(channels * bits / 8);
    f.insert(f.end(), {'R', 'I', 'F', 'F'});
    PutLE(f, static_cast<DWORD>(36 + data.size()), 4);
    f.insert(f.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
    PutLE(f, 16, 4);
    PutLE(f, 1, 2);
    PutLE(f, channels, 2);
    PutLE(f, rate, 4);
    PutLE(f, rate * align, 4);
    PutLE(f, align, 2);
    PutLE(f, bits, 2);
    f.insert(f.end(), {'d', 'a', 't', 'a'});
    PutLE(f, static_cast<DWORD>(data.size()), 4);
    f.insert(f.end(), data.begin(), data.end());
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(f.data()),
                                                static_cast<std::streamsize>(f.size()));
}

// Bytes that differ from their neighbours, so that a lost or moved byte shows.
inline std::vector<BYTE> Pattern(size_t n, unsigned seed = 1) {
    std::vector<BYTE> v(n);
    std::uint32_t x = seed * 2654435761u + 12345u;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        v[i] = static_cast<BYTE>(x >> 16);
    }
    return v;
}

inline std::vector<BYTE> ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<BYTE>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct WaveContents {
    bool valid = false;       // RIFF/WAVE with a 16-byte "fmt " and a "data" chunk
    DWORD riffSize = 0;       // as written in the file
    size_t fileSize = 0;
    WORD formatTag = 0, channels = 0, blockAlign = 0, bits = 0;
    DWORD rate = 0, avgBytes = 0;
    DWORD dataSize = 0;       // as written in the file
    std::vector<BYTE> data;   // what follows the "data" header, up to dataSize
};

inline DWORD GetLE(const std::vector<BYTE>& f, size_t at, int bytes) {
    DWORD v = 0;
    for (int i = 0; i < bytes; ++i) v |= static_cast<DWORD>(f[at + i]) << (8 * i);
    return v;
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
            return w;
        }
        at = body + size + (size & 1);
    }
    return w;
}
