// The sound device lost in the middle of Record+Play, as the user meets it:
// the panel's buttons come back, one notice per stream says what happened,
// the recording is a finished file of what was recorded, and the next
// Record+Play works.
#include "tests/app/panel_fixture.h"

namespace {

TEST_F(PanelTest, ALostDeviceEndsBothHalvesWithANoticeAndTheNextTakeWorks) {
    const std::vector<BYTE> a = Pattern(31744, 3), b = Pattern(500, 4);
    WriteWave("play.wav", 16, 1, 22050, Pattern(400000));
    Run([&](HWND) {
        Type(IDC_PLAYBACK_NAME, "play.wav");
        Click(IDC_RECORD_PLAY);
        ExpectHalves(true, true);
        ScriptedWave::CompleteOutput();
        Capture(a);
        Capture(b, false);
        ScriptedWave::LoseInput();
        ScriptedWave::LoseOutput();
        DispatchPostedMessages();
        ExpectHalves(false, false);
        EXPECT_FALSE(ScriptedWave::InputIsOpen());
        EXPECT_FALSE(ScriptedWave::OutputIsOpen());
        auto shown = [&](const std::string& part) {
            int n = 0;
            for (const ModalEvent& e : modal.seen) n += e.text.find(part) != std::string::npos;
            return n;
        };
        EXPECT_EQ(modal.seen.size(), 2u) << modal.Describe();
        EXPECT_EQ(shown("stopped during the recording. Everything recorded up to then is kept "
                        "in selk1.wav."),
                  1);
        EXPECT_EQ(shown("stopped during the playback of play.wav."), 1);
        const WaveContents w = ReadWave("selk1.wav");
        EXPECT_TRUE(w.finished);
        std::vector<BYTE> want = a;
        want.insert(want.end(), b.begin(), b.end());
        EXPECT_EQ(w.data, want);

        Click(IDC_RECORD_PLAY);
        ExpectHalves(true, true);
        Capture(a);
        Click(IDC_STOP_RECORDING);
        Click(IDC_STOP_PLAYBACK);
        DispatchPostedMessages();
        ExpectHalves(false, false);
        EXPECT_EQ(modal.seen.size(), 2u) << modal.Describe();
    });
}

}  // namespace
