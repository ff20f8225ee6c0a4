// File names as the file system has them: names that are not valid UTF-8
// reach Record, Playback and OverDub byte for byte through the fields.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/app/panel_fixture.h"

namespace {

using NamesTest = PanelTest;

TEST_F(NamesTest, NamesThatAreNotUtf8WorkForRecordPlaybackAndOverdub) {
    const std::string recName = "rec-\xfe.wav", playName = "play-\xe9t\xe9.wav";
    std::vector<BYTE> rec, play;
    for (int i = 0; i < 100; ++i) {
        PutLE(rec, 400, 2);
        PutLE(play, 1000, 2);
    }
    WriteWave(playName, 16, 1, 22050, play);
    Run([&](HWND) {
        // As a file dropped from a file manager puts them there.
        SetDlgItemText(panel, IDC_RECORD_NAME, recName.c_str());
        SetDlgItemText(panel, IDC_PLAYBACK_NAME, playName.c_str());
        Click(IDC_RECORD);
        Capture(rec, false);
        Click(IDC_STOP_RECORDING);
        DispatchPostedMessages();
        ExpectHalves(false, false);
        Click(IDC_PLAYBACK);
        EXPECT_EQ(Text(IDC_PLAYBACK_STATUS), "16-bit, 22kHz, Mono");
        PlayToTheEnd();
        Click(IDC_OVERDUB);
    });
    EXPECT_TRUE(modal.seen.empty()) << modal.Describe();
    EXPECT_EQ(ReadWave(recName).data, rec);
    const WaveContents mixed = ReadWave(playName);
    ASSERT_TRUE(mixed.valid);
    ASSERT_EQ(mixed.data.size(), 200u);
    EXPECT_EQ(GetLE(mixed.data, 0, 2), 950u);
    // Nothing was made under another spelling of the names (the folder
    // also holds the overdub's state folder).
    int files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(".")) {
        if (entry.is_regular_file()) ++files;
    }
    EXPECT_EQ(files, 2);
}

}  // namespace
