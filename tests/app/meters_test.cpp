// The strip's meters and running times while tracks run, with the scripted
// sound devices: what the meter reads out and what the time shows.
#include <gtest/gtest.h>

#include <QAccessible>
#include <set>
#include <string>
#include <vector>

#include "tests/app/panel_fixture.h"

namespace {

// 16-bit samples of a square wave at `amplitude`.
std::vector<BYTE> Square16(size_t bytes, int amplitude) {
    std::vector<BYTE> v(bytes);
    for (size_t i = 0; i + 1 < bytes; i += 2) {
        const int16_t s = static_cast<int16_t>((i / 2) % 2 ? amplitude : -amplitude);
        v[i] = static_cast<BYTE>(s & 0xFF);
        v[i + 1] = static_cast<BYTE>((s >> 8) & 0xFF);
    }
    return v;
}

std::string MeterReads(HWND panel, int id) {
    QAccessibleInterface* a =
        QAccessible::queryAccessibleInterface(WidgetOf(GetDlgItem(panel, id)));
    return a ? a->text(QAccessible::Value).toStdString() : "no meter";
}

class MetersTest : public PanelTest {
protected:
    // Runs the event loop until the time shows `final`, noting every
    // reading of the meter and every time shown on the way.
    bool WatchUntil(int meter, int time, const std::string& final) {
        return PumpMessagesUntil(
            [&] {
                readings.insert(MeterReads(panel, meter));
                const std::string now = Text(time);
                if (times.empty() || times.back() != now) times.push_back(now);
                return now == final;
            },
            10000);
    }
    std::set<std::string> readings;
    std::vector<std::string> times;
};

TEST_F(MetersTest, RecordingShowsItsLevelAndLengthAndStopsWithIt) {
    // The default format, 16-bit mono at 22,050 Hz: one buffer is 0.72 s.
    std::vector<BYTE> take = Square16(15872, 3277);
    const std::vector<BYTE> loud = Square16(15872, 32767);
    take.insert(take.end(), loud.begin(), loud.end());
    Run([&](HWND) {
        EXPECT_EQ(Text(IDC_RECORD_TIME), "");
        EXPECT_EQ(MeterReads(panel, IDC_RECORD_METER), "Silent");
        Click(IDC_RECORD);
        EXPECT_EQ(Text(IDC_RECORD_TIME), "0:00.0");
        Capture(take);
        EXPECT_TRUE(WatchUntil(IDC_RECORD_METER, IDC_RECORD_TIME, "0:00.7"));
        EXPECT_TRUE(readings.count("Level -20 dB"));
        EXPECT_TRUE(readings.count("Clipping"));
        // The time only moves on.
        EXPECT_GE(times.size(), 5u);
        EXPECT_TRUE(std::is_sorted(times.begin(), times.end()));
        // The playback half shows nothing of it.
        EXPECT_EQ(Text(IDC_PLAYBACK_TIME), "");
        EXPECT_EQ(MeterReads(panel, IDC_PLAYBACK_METER), "Silent");

        Capture(Square16(2205 * 2, 100), false);  // 0.1 s more at the stop
        Click(IDC_STOP_RECORDING);
        DispatchPostedMessages();
        ExpectHalves(false, false);
        EXPECT_EQ(Text(IDC_RECORD_TIME), "0:00.8");
        // After the hold, the meter falls silent and stays so.
        EXPECT_TRUE(PumpMessagesUntil(
            [&] { return MeterReads(panel, IDC_RECORD_METER) == "Silent"; }, 5000));
        EXPECT_EQ(Text(IDC_RECORD_STATUS), "");
    });
}

TEST_F(MetersTest, PlaybackShowsItsPositionAgainstTheTracksLength) {
    // 44.1 kHz 16-bit stereo, 1.5 s.
    WriteWave("play.wav", 16, 2, 44100, Square16(264600, 16384));
    Run([&](HWND) {
        StartPlayback("play.wav");
        EXPECT_EQ(Text(IDC_PLAYBACK_TIME), "0:00.0 / 0:01.5");
        ASSERT_TRUE(ScriptedWave::CompleteOutput());
        DispatchPostedMessages();
        EXPECT_TRUE(
            PumpMessagesUntil([&] { return Text(IDC_PLAYBACK_TIME) == "0:00.1 / 0:01.5"; }, 5000));
        EXPECT_EQ(MeterReads(panel, IDC_PLAYBACK_METER), "Level -6 dB");
        PlayToTheEnd();
        ExpectHalves(false, false);
        EXPECT_EQ(Text(IDC_PLAYBACK_TIME), "0:01.5 / 0:01.5");
        EXPECT_EQ(Text(IDC_RECORD_TIME), "");
    });
}

}  // namespace
