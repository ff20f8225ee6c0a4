// The program on a real ALSA device: the file-backed "default", which plays
// into a file and records from one, byte for byte and unpaced. Record+Play,
// Stop, then OverDub, with the mixed file checked sample for sample.
#include "tests/app/panel_fixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <vector>

#include "tests/support/sound_fixtures.h"
#include "trackfile/overdub_kernel.h"

namespace {

class RealSoundPanelTest : public PanelTest {
protected:
    void SetUp() override {
        PanelTest::SetUp();
        ScriptedWave::Use(false);
    }
    void TearDown() override {
        PanelTest::TearDown();
        ScriptedWave::Use(true);
    }
    FileAlsaDevice device;
};

std::int16_t Sample(const std::vector<BYTE>& bytes, size_t k) {
    return static_cast<std::int16_t>(bytes[2 * k] | (bytes[2 * k + 1] << 8));
}

std::int16_t Mixed(std::int16_t p, std::int16_t r) { return OverdubSample16(p, r); }

TEST_F(RealSoundPanelTest, RecordPlayStopThenOverdub) {
    // Loud material on both sides, so that the mix saturates often.
    const std::vector<BYTE> played = Pattern(200000, 5);
    const std::vector<BYTE> input = Pattern(150000, 6);
    WriteWave("play.wav", 16, 1, 22050, played);
    device.SetInput(input);

    Run([&](HWND) {
        Type(IDC_PLAYBACK_NAME, "play.wav");
        Click(IDC_RECORD_PLAY);
        ExpectHalves(true, true);
        ASSERT_TRUE(modal.seen.empty()) << modal.Describe();
        // The track plays to its end; the recording runs until all of the
        // input has been taken.
        ASSERT_TRUE(PumpMessagesUntil([] { return PlaybackActive == 0; }, 20000));
        ASSERT_TRUE(PumpMessagesUntil(
            [] { return RecordedSoFar("selk1.wav") > 44 + 150000 + 2 * 31744; }, 20000));
        Click(IDC_STOP_RECORDING);
        ASSERT_TRUE(PumpMessagesUntil([] { return RecordingActive == 0; }, 20000));
        ExpectHalves(false, false);
        EXPECT_EQ(device.Played(), played);

        Click(IDC_OVERDUB);
        EXPECT_TRUE(modal.seen.empty()) << modal.Describe();
    });

    const WaveContents rec = ReadWave("selk1.wav");
    ASSERT_TRUE(rec.valid);
    EXPECT_EQ(rec.bits, 16);
    EXPECT_EQ(rec.channels, 1);
    EXPECT_EQ(rec.rate, 22050u);
    EXPECT_EQ(rec.dataSize, rec.data.size());
    ASSERT_GE(rec.data.size(), input.size());
    EXPECT_TRUE(std::equal(input.begin(), input.end(), rec.data.begin()))
        << "the recording does not begin with the input";
    EXPECT_TRUE(std::all_of(rec.data.begin() + input.size(), rec.data.end(), [](BYTE b) {
        return b == 0;
    })) << "past the input the recording holds silence";

    const WaveContents mix = ReadWave("play.wav");
    ASSERT_TRUE(mix.valid);
    ASSERT_EQ(mix.data.size(), played.size());
    EXPECT_EQ(mix.fileSize, 44 + played.size());
    const size_t mixed = std::min(rec.data.size(), played.size()) / 2;
    size_t wrong = 0, first = 0;
    for (size_t k = 0; k < played.size() / 2; ++k) {
        const std::int16_t want =
            k < mixed ? Mixed(Sample(played, k), Sample(rec.data, k)) : Sample(played, k);
        if (Sample(mix.data, k) != want && wrong++ == 0) first = k;
    }
    EXPECT_EQ(wrong, 0u) << "first wrong sample " << first;
}

}  // namespace
