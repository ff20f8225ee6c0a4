// The peak of a block of audio, as the meters get it, at the edges of both
// sample formats; the running time of a take that is given up.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "engine/levels.h"
#include "tests/engine/engine_fixture.h"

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
        EXPECT_EQ(
            LevelPeak(c.data.data(), static_cast<DWORD>(c.data.size()), Format(c.bits), &clipped),
            c.peak);
        EXPECT_EQ(clipped, c.clipped);
    }
}

class LevelsTest : public EngineTest {
protected:
    // The recording's last time posted, 0 when none was.
    static DWORD LastRecordTime() {
        DWORD last = 0;
        for (const auto& [stream, ms] : times())
            if (stream == NOTIFY_RECORDING) last = ms;
        return last;
    }
};

// A device that never gives its buffers back: the take is given up, its time
// ends at what it recorded, and the next take counts from nought.
TEST_F(LevelsTest, AnAbandonedTakesTimeEndsThereAndTheNextStartsAfresh) {
    const std::vector<BYTE> buffer(WAVE_BUFFER_BYTES, 128);  // 1.439 s at 8-bit stereo 11,025
    ASSERT_EQ(RecordOpen(WAVE_MAPPER, Path("a.wav").c_str()), 0u);
    ASSERT_EQ(RecordStart(), 0u);
    RecordAll(buffer);
    ScriptedWave::FailAlways(ScriptedWave::IN_RESET);
    ScriptedWave::FailAlways(ScriptedWave::IN_CLOSE, WAVERR_STILLPLAYING);
    EngineAbandonTracks();
    DispatchPostedMessages();
    EXPECT_EQ(LastRecordTime(), 1439u);

    ScriptedWave::Reset();
    times().clear();
    ASSERT_EQ(RecordOpen(WAVE_MAPPER, Path("b.wav").c_str()), 0u);
    ASSERT_EQ(RecordStart(), 0u);
    RecordAll(buffer);
    EXPECT_TRUE(PumpMessagesUntil([] { return LastRecordTime() != 0; }, 5000));
    EXPECT_LE(LastRecordTime(), 1439u);
    RecordStop();
    DispatchPostedMessages();
    EXPECT_EQ(LastRecordTime(), 1439u);
}

// A caller without meters: a whole take posts no level and no time; with the
// meters back on, the next take does.
TEST_F(LevelsTest, MetersOffPostNothing) {
    const std::vector<BYTE> buffer(WAVE_BUFFER_BYTES, 128);
    WaveEngineMeters(FALSE);
    ASSERT_EQ(RecordOpen(WAVE_MAPPER, Path("quiet.wav").c_str()), 0u);
    ASSERT_EQ(RecordStart(), 0u);
    RecordAll(buffer);
    PumpMessages(200);
    RecordStop();
    DispatchPostedMessages();
    WaveEngineMeters(TRUE);
    EXPECT_TRUE(times().empty());
    ASSERT_EQ(RecordClose(), 0u);

    ASSERT_EQ(RecordOpen(WAVE_MAPPER, Path("loud.wav").c_str()), 0u);
    ASSERT_EQ(RecordStart(), 0u);
    RecordAll(buffer);
    EXPECT_TRUE(PumpMessagesUntil([] { return LastRecordTime() != 0; }, 5000));
    RecordStop();
    DispatchPostedMessages();
    EXPECT_EQ(LastRecordTime(), 1439u);
}

}  // namespace
