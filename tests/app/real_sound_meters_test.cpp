// The meters and running times on a real-time device: Record+Play through a
// private PulseAudio null sink, whose monitor records what is played.
#include "tests/app/panel_fixture.h"

#include <gtest/gtest.h>

#include <QAccessible>
#include <cmath>
#include <set>
#include <string>
#include <vector>

#include "tests/support/sound_fixtures.h"

namespace {

class RealTimeMetersTest : public PanelTest {
protected:
    void SetUp() override {
        PanelTest::SetUp();
        if (!PulseNullSink::Installed()) GTEST_SKIP() << "pulseaudio is not installed";
        const std::string problem = sink.Start();
        ASSERT_TRUE(problem.empty()) << problem;
        ScriptedWave::Use(false);
    }
    void TearDown() override {
        PanelTest::TearDown();
        ScriptedWave::Use(true);
    }
    std::string Reads(int meter) {
        QAccessibleInterface* a =
            QAccessible::queryAccessibleInterface(WidgetOf(GetDlgItem(panel, meter)));
        return a ? a->text(QAccessible::Value).toStdString() : "no meter";
    }
    // Runs the event loop until `done`, noting what both halves show.
    bool WatchUntil(const std::function<bool()>& done) {
        return PumpMessagesUntil(
            [&] {
                for (int half = 0; half < 2; ++half) {
                    readings[half].insert(Reads(half ? IDC_PLAYBACK_METER : IDC_RECORD_METER));
                    times[half].insert(Text(half ? IDC_PLAYBACK_TIME : IDC_RECORD_TIME));
                }
                return done();
            },
            20000);
    }
    PulseNullSink sink;
    std::set<std::string> readings[2], times[2];  // recording, playback
};

std::vector<BYTE> Tone(int frames) {
    std::vector<BYTE> tone;
    for (int i = 0; i < frames; ++i) {
        const auto s = static_cast<std::int16_t>(16384 * std::sin(2 * M_PI * 440 * i / 44100.0));
        for (int channel = 0; channel < 2; ++channel) PutLE(tone, static_cast<std::uint16_t>(s), 2);
    }
    return tone;
}

TEST_F(RealTimeMetersTest, PlaybackAloneThenRecordAlone) {
    WriteWave("play.wav", 16, 2, 44100, Tone(44100));
    Run([&](HWND) {
        ChooseFormat({IDC_RATE_44100, IDC_BITS_16, IDC_STEREO});
        Type(IDC_PLAYBACK_NAME, "play.wav");
        Click(IDC_PLAYBACK);
        ASSERT_TRUE(WatchUntil([] { return PlaybackActive == 0; }));
        EXPECT_EQ(Text(IDC_PLAYBACK_TIME), "0:01.0 / 0:01.0");
        EXPECT_TRUE(readings[1].count("Level -6 dB"));
        EXPECT_GE(times[1].size(), 4u);
        EXPECT_EQ(times[0], std::set<std::string>{""}) << "the recording half stays still";
        // Nothing plays into the sink now: the recording is silent, its
        // time runs.
        Click(IDC_RECORD);
        ASSERT_TRUE(WatchUntil([&] { return times[0].size() >= 5; }));
        Click(IDC_STOP_RECORDING);
        ASSERT_TRUE(PumpMessagesUntil([] { return RecordingActive == 0; }, 20000));
        EXPECT_EQ(Reads(IDC_RECORD_METER), "Silent");
    });
}

TEST_F(RealTimeMetersTest, RecordPlayMovesBothMetersAndTimesAndTheyStopWithIt) {
    // 2 s of a 440 Hz tone at half scale, 44.1 kHz 16-bit stereo.
    WriteWave("play.wav", 16, 2, 44100, Tone(88200));
    std::string finalRecordTime;
    Run([&](HWND) {
        ChooseFormat({IDC_RATE_44100, IDC_BITS_16, IDC_STEREO});
        Type(IDC_PLAYBACK_NAME, "play.wav");
        Click(IDC_RECORD_PLAY);
        ExpectHalves(true, true);
        ASSERT_TRUE(WatchUntil([] { return PlaybackActive == 0; }));
        EXPECT_EQ(Text(IDC_PLAYBACK_TIME), "0:02.0 / 0:02.0");
        // Played at half scale; recorded from the monitor, the same.
        EXPECT_TRUE(readings[1].count("Level -6 dB")) << readings[1].size();
        EXPECT_GE(times[1].size(), 6u) << "the playback time hardly moved";
        ASSERT_TRUE(WatchUntil([&] { return readings[0].count("Level -6 dB") > 0; }));
        Click(IDC_STOP_RECORDING);
        ASSERT_TRUE(PumpMessagesUntil([] { return RecordingActive == 0; }, 20000));
        EXPECT_GE(times[0].size(), 6u) << "the recording time hardly moved";
        const std::string recorded = Text(IDC_RECORD_TIME);
        finalRecordTime = recorded;
        // Stopped: both meters fall silent after their hold, the times stay.
        EXPECT_TRUE(PumpMessagesUntil(
            [&] {
                return Reads(IDC_RECORD_METER) == "Silent" && Reads(IDC_PLAYBACK_METER) == "Silent";
            },
            5000));
        EXPECT_EQ(Text(IDC_RECORD_TIME), recorded);
        EXPECT_EQ(Text(IDC_PLAYBACK_TIME), "0:02.0 / 0:02.0");
    });
    const WaveContents rec = ReadWave("selk1.wav");
    ASSERT_TRUE(rec.valid);
    // The final time is the recording's length, in tenths cut off.
    const unsigned tenths = static_cast<unsigned>(rec.data.size() * 10 / (44100 * 4));
    char want[16];
    std::snprintf(want, sizeof want, "%u:%02u.%u", tenths / 600, tenths / 10 % 60, tenths % 10);
    EXPECT_EQ(finalRecordTime, want);
}

}  // namespace
