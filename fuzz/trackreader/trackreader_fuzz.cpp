// Any bytes as a playback track: TF_OPEN, every fill until the reader has
// nothing left or fails, TF_CLOSE. Nothing may be read or written outside
// a buffer, and no file may stay open.
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz/support/fuzz_app.h"
#include "trackfile/trackfile.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_app::Start();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    static const std::string path = fuzz_app::File("track.wav");
    fuzz_app::Write(path, data, size);
    // Exactly the engine's block size, so that a fill past it is caught.
    static std::vector<char> block(TRACK_FILL_BYTES);
    WAVEHDR header;
    std::memset(&header, 0, sizeof header);
    header.lpData = block.data();
    header.dwBufferLength = TRACK_FILL_BYTES;
    if (TrackReader(TF_OPEN, path.c_str(), nullptr) == 0) {
        // A data chunk can claim 4 GiB; the file ends long before.
        for (int fills = 0; fills < 1000; ++fills) {
            if (TrackReader(TF_BUFFER, nullptr, &header) != 0) break;
            if (header.dwBufferLength == 0 || header.dwBufferLength > TRACK_FILL_BYTES)
                std::abort();
        }
    }
    TrackReader(TF_CLOSE, nullptr, nullptr);
    fuzz_app::CheckNothingOpen();
    return 0;
}
