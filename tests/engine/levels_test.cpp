// The peak of a block of audio, as the meters get it, at the edges of both
// sample formats.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "engine/levels.h"

namespace {

PCMWAVEFORMAT Format(WORD bits) {
    PCMWAVEFORMAT f{};
    f.wFormatTag = WAVE_FORMAT_PCM;
    f.nChannels = 1;
    f.nSamplesPerSec = 22050;
    f.wBitsPerSample = bits;
    f.nBlockAlign = bits / 8;
    f.nAvgBytesPerSec = 22050 * f.nBlockAlign;
    return f;
}

std::vector<char> Samples16(std::initializer_list<int16_t> samples) {
    std::vector<char> bytes;
    for (int16_t s : samples) {
        bytes.push_back(static_cast<char>(s & 0xFF));
        bytes.push_back(static_cast<char>((s >> 8) & 0xFF));
    }
    return bytes;
}

TEST(LevelPeak, TakesTheLargestSwingEitherWayAndMarksFullScale) {
    struct Case {
        const char* what;
        WORD bits;
        std::vector<char> data;
        WORD peak;
        BOOL clipped;
    };
    const Case cases[] = {
        {"16-bit silence", 16, Samples16({0, 0, 0}), 0, FALSE},
        {"16-bit negative swing wins", 16, Samples16({100, -3000, 2000}), 3000, FALSE},
        {"16-bit top of the scale", 16, Samples16({5, 32767}), 32767, TRUE},
        {"16-bit bottom of the scale", 16, Samples16({-32768, 0}), 32767, TRUE},
        {"16-bit just below full scale", 16, Samples16({32766, -32767}), 32767, FALSE},
        {"16-bit odd byte at the end left out", 16, {0, 0, 0x7F}, 0, FALSE},
        {"8-bit silence", 8, {static_cast<char>(128), static_cast<char>(128)}, 0, FALSE},
        {"8-bit swing down", 8, {static_cast<char>(128), static_cast<char>(64)}, 16384, FALSE},
        {"8-bit bottom", 8, {static_cast<char>(0)}, 32767, TRUE},
        {"8-bit top", 8, {static_cast<char>(255)}, 32512, TRUE},
        {"nothing", 16, {}, 0, FALSE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        BOOL clipped = 7;
        EXPECT_EQ(LevelPeak(c.data.data(), static_cast<DWORD>(c.data.size()), Format(c.bits), &clipped),
                  c.peak);
        EXPECT_EQ(clipped, c.clipped);
    }
}

}  // namespace
