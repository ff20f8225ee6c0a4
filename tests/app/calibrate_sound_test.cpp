// The calibration on the PulseAudio loopback rig: the null sink's monitor
// records what is played into it, a perfect cable with the server's timing.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "app/calibrate.h"
#include "tests/app/panel_fixture.h"
#include "tests/support/sound_fixtures.h"

namespace {

class PulseCalibrateTest : public PanelTest {
protected:
    void SetUp() override {
        PanelTest::SetUp();
        if (!PulseNullSink::Installed()) GTEST_SKIP() << "pulseaudio is not installed";
        ASSERT_EQ(sink.Start(), "") << "the private PulseAudio server did not start";
        ScriptedWave::Use(false);
        char pattern[] = "/tmp/velmora-config-XXXXXX";
        config = mkdtemp(pattern);
        setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    }
    void TearDown() override {
        PanelTest::TearDown();
        ScriptedWave::Use(true);
        std::error_code ignored;
        std::filesystem::remove_all(config, ignored);
    }
    PulseNullSink sink;
    std::string config;
};

// What the figure is depends on how well Record+Play lines the two streams
// up; here it only has to be found, consistently, and stored.
TEST_F(PulseCalibrateTest, FindsTheClicksThroughTheServer) {
    std::string figure;
    Run([&](HWND p) {
        modal.answers.push_back([&](const ModalEvent& e) {
            ClickButton(e.window, IDC_CAL_MEASURE);
            figure = ItemText(e.window, IDC_CAL_FIGURE);
            ClickButton(e.window, IDCANCEL);
        });
        SendMessage(p, WM_COMMAND, IDC_CALIBRATE, 0);
    });
    ASSERT_EQ(modal.seen.size(), 1u) << modal.Describe();
    EXPECT_NE(figure.find("of 8 clicks"), std::string::npos) << figure;
    DWORD stored = 0;
    EXPECT_EQ(CalibrationRead(&stored), SETTING_READ);
    std::printf("calibration on the PulseAudio rig: %s (%lu us)\n", figure.c_str(),
                static_cast<unsigned long>(stored));
}

}  // namespace
