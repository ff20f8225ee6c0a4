// Record+Play through the loopback rigs, the engine driven as the panel
// drives it: every click of the played track lands at its own frame of the
// recording, whatever the gaps between the opens and starts (a rig's render
// blocks hide offsets from takes whose streams start close together, so the
// gaps vary).
#include <memory>

#include "tests/engine/engine_fixture.h"
#include "tests/support/click_track.h"
#include "tests/support/sound_fixtures.h"

namespace {

enum class Rig { Pulse, PipeWire };

struct TakeCase {
    Rig rig;
    DWORD rate;
    WORD channels;
    double toleranceMs;
};

std::string CaseName(const ::testing::TestParamInfo<TakeCase>& info) {
    const TakeCase& c = info.param;
    return std::string(c.rig == Rig::Pulse ? "Pulse" : "PipeWire") + "_" + std::to_string(c.rate) +
           (c.channels == 2 ? "_stereo" : "_mono");
}

class AlignedTakeTest : public EngineTest, public ::testing::WithParamInterface<TakeCase> {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        if (GetParam().rig == Rig::Pulse)
            rig = std::make_unique<PulseNullSink>();
        else
            rig = std::make_unique<PipeWireLoop>();
        StartRigOrSkip(*rig);
        if (IsSkipped() || HasFailure()) return;
        ScriptedWave::Use(false);
    }
    void TearDown() override {
        EngineTest::TearDown();
        rig.reset();
        ScriptedWave::Use(true);
    }
    bool WaitForNotices(size_t count, int timeoutMs) {
        return PumpMessagesUntil([&] { return notices().size() >= count; }, timeoutMs);
    }

    std::unique_ptr<SoundServerRig> rig;
};

}  // namespace

TEST_P(AlignedTakeTest, ClicksLandWhereTheyWerePlayed) {
    const TakeCase& c = GetParam();
    ASSERT_TRUE(
        click_track::WriteFile(Path("clicks.wav"), click_track::MakeWave(c.rate, c.channels)));
    const TrackFormat format = {16, c.channels, c.rate};
    struct Gaps {
        int afterRecordOpen, afterPlaybackStart;  // ms
    } gaps[] = {{0, 0}, {150, 0}, {0, 230}, {470, 90}};
    for (const Gaps& g : gaps) {
        SCOPED_TRACE(::testing::Message()
                     << g.afterRecordOpen << " ms after the recording's open, "
                     << g.afterPlaybackStart << " ms after the playback's start");
        notices().clear();
        const std::string track = Path("take.wav");
        RecordSetFormat(&format);
        ASSERT_EQ(RecordOpen(WAVE_MAPPER, track.c_str()), 0u);
        PumpMessages(g.afterRecordOpen);
        ASSERT_EQ(PlaybackOpen(WAVE_MAPPER, Path("clicks.wav").c_str()), 0u);
        ASSERT_EQ(PlaybackStart(), 0u);
        PumpMessages(g.afterPlaybackStart);
        ASSERT_EQ(RecordStart(), 0u);
        ASSERT_TRUE(WaitForNotices(1, 15000)) << "the playback did not end";
        ASSERT_EQ(PlaybackClose(), 0u);
        ASSERT_EQ(RecordStop(), 0u);
        ASSERT_TRUE(WaitForNotices(2, 10000)) << "the recording did not end";
        EXPECT_EQ(notices()[1], RECORDING_ENDED);
        ASSERT_EQ(RecordClose(), 0u);

        const click_track::Found found =
            click_track::FindClicks(click_track::ReadFirstChannel(track), c.rate);
        ASSERT_EQ(found.clicks, static_cast<int>(click_track::ClickSeconds().size()))
            << "not every click was found";
        const double ms = found.offset * 1000 / c.rate;
        std::cout << "[ figures  ] take offset " << found.offset << " frames (" << ms << " ms)\n";
        EXPECT_LE(std::abs(ms), c.toleranceMs);
        EXPECT_LE(found.spread, 1.0) << "the clicks moved within the take";
    }
    EXPECT_TRUE(log.boxes.empty());
}

// PulseAudio's timing is exact through its resampler too (0.61 frames at
// worst, measured); PipeWire's ALSA plugin reports exactly at its graph's
// rate (48,000 Hz here) and leaves out its resampler's delay at other rates
// (about 61 frames of the stream's rate: 1.4 ms at 44,100 Hz).
INSTANTIATE_TEST_SUITE_P(Rigs, AlignedTakeTest,
                         ::testing::Values(TakeCase{Rig::Pulse, 44100, 2, 0.05},
                                           TakeCase{Rig::Pulse, 22050, 1, 0.05},
                                           TakeCase{Rig::PipeWire, 48000, 2, 0.05},
                                           TakeCase{Rig::PipeWire, 44100, 1, 2.0}),
                         CaseName);
