// Test helper: small PCM WAVE files written and read back byte by byte, with
// no help from the code under test. The writers live in wave_bytes.h; this
// adds a reader that walks the chunks of whatever a test is handed back.
#pragma once

#include <string>
#include <vector>

#include "platform/wintypes.h"
#include "tests/support/wave_bytes.h"

struct WaveContents {
    bool valid = false;       // RIFF/WAVE with a 16-byte "fmt " and a "data" chunk
    DWORD riffSize = 0;       // as written in the file
    size_t fileSize = 0;
    WORD formatTag = 0, channels = 0, blockAlign = 0, bits = 0;
    DWORD rate = 0, avgBytes = 0;
    DWORD dataSize = 0;       // as written in the file
    std::vector<BYTE> data;   // what follows the "data" header, up to dataSize
};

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
