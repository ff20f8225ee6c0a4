// Test fixture of the wave engine: the scripted devices, a hidden panel
// window that collects the engine's end reports, every message box answered
// and noted (box_log.h), and a fresh folder for the tracks.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/engine_test.h"
#include "platform/kernel/kernel_test.h"
#include "platform/mmio/mmio_test.h"
#include "platform/user/startup.h"
#include "platform/user/user.h"
#include "platform/user/user_test.h"
#include "platform/wave/wave_script.h"
#include "trackfile/trackfile.h"
#include "tests/support/box_log.h"
#include "tests/support/wave_bytes.h"

struct Notice {
    WPARAM outcome;
    LPARAM stream;
    bool operator==(const Notice& o) const { return outcome == o.outcome && stream == o.stream; }
};
inline std::ostream& operator<<(std::ostream& os, const Notice& n) {
    return os << "{" << n.outcome << ", " << n.stream << "}";
}
const Notice PLAYBACK_ENDED{MCI_NOTIFY_SUCCESSFUL, NOTIFY_PLAYBACK};
const Notice RECORDING_ENDED{MCI_NOTIFY_SUCCESSFUL, NOTIFY_RECORDING};
const Notice RECORDING_ABORTED{MCI_NOTIFY_ABORTED, NOTIFY_RECORDING};

class EngineTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        static bool once = false;
        if (!once) {
            PlatformSetup(&Module, 0);
            WNDCLASS wc = {};
            wc.lpfnWndProc = PanelProc;
            wc.hInstance = &Module;
            wc.lpszClassName = "EngineTestPanel";
            RegisterClass(&wc);
            once = true;
        }
    }

    void SetUp() override {
        ScriptedWave::Use(true);
        ScriptedWave::Reset();
        WaveEngineTestReset();
        notices().clear();
        times().clear();
        char pattern[] = "/tmp/velmora-engine-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        blocksBefore = GlobalBlocksInUse();
        panel = CreateWindow("EngineTestPanel", "", WS_POPUP, 0, 0, 0, 0, 0, 0, &Module, nullptr);
        ASSERT_NE(panel, 0u);
        ASSERT_EQ(WaveEngineInit(panel, &Module), 0u);
        // The panel sets the format before every recording.
        const TrackFormat format = {8, 2, 11025};
        RecordSetFormat(&format);
    }

    void TearDown() override {
        GlobalFailNthAlloc(0);
        MmioFaults::FailNth(0);
        PlaybackClose();
        RecordClose();
        TrackReader(TF_CLOSE, nullptr, nullptr);
        TrackWriter(TF_CLOSE, nullptr, nullptr);
        DispatchPostedMessages();
        WaveEngineTestReset();
        ScriptedWave::Reset();
        DestroyWindow(panel);
        SetModalHook({});
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }

    static LRESULT PanelProc(HWND w, UINT m, WPARAM wp, LPARAM lp) {
        if (m == MM_MCINOTIFY) {
            notices().push_back({wp, lp});
            return 0;
        }
        if (m == MM_TRACKTIME) {
            times().push_back({wp, static_cast<DWORD>(lp)});
            return 0;
        }
        return DefWindowProc(w, m, wp, lp);
    }
    static std::vector<Notice>& notices() {
        static std::vector<Notice> seen;
        return seen;
    }
    // The running times posted, as (stream, milliseconds).
    static std::vector<std::pair<WPARAM, DWORD>>& times() {
        static std::vector<std::pair<WPARAM, DWORD>> seen;
        return seen;
    }

    std::string Path(const std::string& name) const { return dir + "/" + name; }

    // A playback track of `data` in 16-bit stereo at 44,100, opened.
    void OpenTrack(const std::vector<BYTE>& data, DWORD claimed = 0) {
        WriteWave(Path("play.wav"), 16, 2, 44100, data, claimed);
        ASSERT_EQ(PlaybackOpen(WAVE_MAPPER, Path("play.wav").c_str()), 0u);
    }

    // The output device plays everything queued, each return handled as it
    // comes, until nothing is left.
    static int PlayOut() {
        int played = 0;
        while (ScriptedWave::CompleteOutput()) {
            DispatchPostedMessages();
            ++played;
        }
        DispatchPostedMessages();
        return played;
    }

    // The input device records `bytes`, filling and returning buffer after
    // buffer, each return handled as it comes.
    static void RecordAll(const std::vector<BYTE>& bytes) {
        size_t at = 0;
        while (at < bytes.size()) {
            const size_t n = std::min<size_t>(WAVE_BUFFER_BYTES, bytes.size() - at);
            ASSERT_TRUE(ScriptedWave::RecordInput(
                std::vector<BYTE>(bytes.begin() + at, bytes.begin() + at + n), true));
            DispatchPostedMessages();
            at += n;
        }
    }

    static const ResourceModule Module;
    HWND panel = 0;
    std::string dir;
    BoxLog log;  // every message box, answered at once
    int blocksBefore = 0;
};

inline const ResourceModule EngineTest::Module = {nullptr, 0, nullptr, 0};
