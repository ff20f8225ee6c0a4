// The wave recording format dialog, worked through its real radio buttons,
// with and without a playback track open in the engine.
#include "engine/engine.h"
#include "ui/ui.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "platform/user/startup.h"
#include "platform/wave/wave_script.h"
#include "res/resources.h"
#include "tests/ui/modal_script.h"
#include "tests/support/wave_bytes.h"
#include "trackfile/trackfile.h"
#include "ui/ui.h"

namespace {

// Each value is turned into one user action by the switch in EveryWayOut. OK is the only one that
// commits the clicked choices.
enum Exit { BY_OK, BY_CANCEL, BY_CLOSE, BY_ESCAPE };

// One run of the dialog: the state it opens with, the clicks made in it, the way out, and the
// format left behind. EveryWayOut reads the fields in that order.
struct Case {
    const char* name;
    DWORD playbackRate;    // 0: no playback track open
    TrackFormat before;    // ChosenFormat when the dialog opens
    // Indexed like the rates array in EveryWayOut, so the order of the three must match there.
    bool rateEnabled[3];   // 11.025, 22.05, 44.1 kHz
    // Indexed by the rows of GROUPS: element 0 belongs to the rates, 1 to the bits, 2 to the
    // channels.
    int checkedAtOpen[3];  // rate, bits, channel button selected
    // Clicked in order after the opening state is checked. A disabled button may be listed; the
    // click is then expected to change nothing.
    std::vector<int> clicks;
    Exit exit;
    TrackFormat after;
};

// An open playback track fixes the rate whatever the way out, while bits and channels change only
// by OK. With playback at 22050 and 16/1/44100 before, clicking 8-bit and then Cancel leaves
// 16/1/22050: the rate is tied, the click dropped. At 8000 no button matches, so 44.1 kHz shows as
// checked but disabled, and OK still stores 8000, not 44100.
const Case CASES[] = {
    {"defaults, nothing chosen",
     0,
     {16, 1, 22050},
     {true, true, true},
     {IDC_RATE_22050, IDC_BITS_16, IDC_MONO},
     {},
     BY_OK,
     {16, 1, 22050}},
    {"OK commits all three",
     0,
     {16, 1, 22050},
     {true, true, true},
     {IDC_RATE_22050, IDC_BITS_16, IDC_MONO},
     {IDC_RATE_11025, IDC_BITS_8, IDC_STEREO},
     BY_OK,
     {8, 2, 11025}},
    {"OK after 8-bit changes only the bits",
     0,
     {16, 2, 44100},
     {true, true, true},
     {IDC_RATE_44100, IDC_BITS_16, IDC_STEREO},
     {IDC_BITS_8},
     BY_OK,
     {8, 2, 44100}},
    {"Cancel drops the choice",
     0,
     {16, 1, 22050},
     {true, true, true},
     {IDC_RATE_22050, IDC_BITS_16, IDC_MONO},
     {IDC_BITS_8, IDC_STEREO},
     BY_CANCEL,
     {16, 1, 22050}},
    {"Close drops the choice",
     0,
     {16, 1, 22050},
     {true, true, true},
     {IDC_RATE_22050, IDC_BITS_16, IDC_MONO},
     {IDC_BITS_8, IDC_STEREO, IDC_RATE_44100},
     BY_CLOSE,
     {16, 1, 22050}},
    {"Escape drops the choice",
     0,
     {8, 2, 11025},
     {true, true, true},
     {IDC_RATE_11025, IDC_BITS_8, IDC_STEREO},
     {IDC_BITS_16, IDC_MONO},
     BY_ESCAPE,
     {8, 2, 11025}},
    {"a rate with no button selects 44.1",
     0,
     {8, 1, 8000},
     {true, true, true},
     {IDC_RATE_44100, IDC_BITS_8, IDC_MONO},
     {},
     BY_CANCEL,
     {8, 1, 8000}},
    {"playback at 22050 ties the rate, Cancel keeps the tie",
     22050,
     {16, 1, 44100},
     {false, true, false},
     {IDC_RATE_22050, IDC_BITS_16, IDC_MONO},
     {IDC_BITS_8},
     BY_CANCEL,
     {16, 1, 22050}},
    {"playback at 11025, OK takes bits and channels",
     11025,
     {16, 1, 44100},
     {true, false, false},
     {IDC_RATE_11025, IDC_BITS_16, IDC_MONO},
     {IDC_BITS_8, IDC_STEREO},
     BY_OK,
     {8, 2, 11025}},
    {"a disabled rate button cannot be chosen",
     22050,
     {16, 1, 22050},
     {false, true, false},
     {IDC_RATE_22050, IDC_BITS_16, IDC_MONO},
     {IDC_RATE_44100, IDC_RATE_11025},
     BY_OK,
     {16, 1, 22050}},
    {"playback at 8000 disables every rate and OK keeps 8000",
     8000,
     {16, 2, 22050},
     {false, false, false},
     {IDC_RATE_44100, IDC_BITS_16, IDC_STEREO},
     {},
     BY_OK,
     {16, 2, 8000}},
    {"playback at 44100, Close keeps the tie",
     44100,
     {8, 1, 11025},
     {false, false, true},
     {IDC_RATE_44100, IDC_BITS_8, IDC_MONO},
     {IDC_STEREO},
     BY_CLOSE,
     {8, 1, 44100}},
};

// One row per radio group, in the order of checkedAtOpen. The shorter rows are padded with 0,
// which is no button and which the loops must skip.
const int GROUPS[3][3] = {
    {IDC_RATE_11025, IDC_RATE_22050, IDC_RATE_44100},
    {IDC_BITS_8, IDC_BITS_16, 0},
    {IDC_MONO, IDC_STEREO, 0},
};

LRESULT OwnerProc(HWND w, UINT m, WPARAM wp, LPARAM lp) { return DefWindowProc(w, m, wp, lp); }

class FormatDialogTest : public ::testing::Test {
protected:
    // One engine for the whole suite: it is started once per program.
    static void SetUpTestSuite() {
        PlatformSetup(&VelmoraResources, IDI_VELMORA);
        // Switched on before the engine starts, so that WaveEngineInit already runs against the
        // scripted wave devices.
        ScriptedWave::Use(true);
        WNDCLASS wc = {};
        wc.lpfnWndProc = OwnerProc;
        wc.hInstance = &VelmoraResources;
        wc.lpszClassName = "FormatTestOwner";
        RegisterClass(&wc);
        // A zero-sized popup without WS_VISIBLE: it gives the engine a window without showing one.
        owner = CreateWindow("FormatTestOwner", "", WS_POPUP, 0, 0, 0, 0, 0, 0, &VelmoraResources,
                             nullptr);
        // The result is stored rather than asserted here; SetUp then fails each test when the
        // engine did not start.
        engineReady = WaveEngineInit(owner, &VelmoraResources) == 0;
    }

    void SetUp() override {
        ASSERT_TRUE(engineReady);
        ScriptedWave::Reset();
        // mkdtemp writes the final name over the X's, so this must be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/velmora-format-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
    }
    void TearDown() override {
        // Playback and the track reader are closed and their posted messages dispatched before the
        // wave script is reset and the directory holding the file is removed.
        PlaybackClose();
        TrackReader(TF_CLOSE, nullptr, nullptr);
        DispatchPostedMessages();
        ScriptedWave::Reset();
        std::error_code ignored;
        // The error_code overload does not throw, so a failed cleanup cannot fail the test.
        std::filesystem::remove_all(dir, ignored);
    }

    // Only the rate varies between cases, since it is the only part of the track that the dialog
    // is expected to follow.
    void OpenPlayback(DWORD rate) {
        const std::string name = dir + "/play.wav";
        WriteWave(name, 16, 1, rate, Pattern(4000));
        ASSERT_EQ(PlaybackOpen(WAVE_MAPPER, name.c_str()), 0u);
    }

    static HWND owner;
    static bool engineReady;
    std::string dir;
};

HWND FormatDialogTest::owner = 0;
bool FormatDialogTest::engineReady = false;

// Gives bits/channels/rate as one string, so a mismatch prints the whole format: {16, 2, 44100}
// becomes "16/2/44100".
std::string Show(const TrackFormat& f) {
    return std::to_string(f.bitsPerSample) + "/" + std::to_string(f.channels) + "/" +
           std::to_string(f.samplesPerSec);
}

TEST_F(FormatDialogTest, EveryWayOut) {
    for (const Case& c : CASES) {
        SCOPED_TRACE(c.name);
        if (c.playbackRate) OpenPlayback(c.playbackRate);
        // Set after the track is opened, so the dialog itself has to tie the rate when it starts
        // from a different one.
        ChosenFormat = c.before;
        ModalScript script;
        // Declared after the script because it keeps a reference to it; being destroyed first, its
        // timer cannot fire on a script that is gone.
        ModalWatchdog watchdog(script, 10000);
        // Runs inside the DialogBox call below, once the dialog is open, and has to end it or that
        // call does not return until the watchdog steps in.
        script.Install([&](const ModalEvent& e) {
            const HWND d = e.window;
            const int rates[3] = {IDC_RATE_11025, IDC_RATE_22050, IDC_RATE_44100};
            for (int i = 0; i < 3; ++i) {
                EXPECT_EQ(IsWindowEnabled(GetDlgItem(d, rates[i])) != 0, c.rateEnabled[i])
                    << "rate button " << rates[i];
            }
            for (int g = 0; g < 3; ++g) {
                for (int id : GROUPS[g]) {
                    if (id == 0) continue;
                    // Testing every button of the group, not just the expected one, also catches a
                    // second button left checked.
                    EXPECT_EQ(IsDlgButtonChecked(d, id), id == c.checkedAtOpen[g] ? 1u : 0u)
                        << "button " << id << " at open";
                }
            }
            for (int id : c.clicks) ClickButton(d, id);
            // The automatic groups keep exactly one choice each.
            for (int g = 0; g < 3; ++g) {
                int checked = 0;
                // The padding 0 fails the first test and adds nothing; a checked button adds 1.
                for (int id : GROUPS[g]) checked += id != 0 && IsDlgButtonChecked(d, id) == 1;
                EXPECT_EQ(checked, 1) << "group " << g;
            }
            switch (c.exit) {
            case BY_OK:
                ClickButton(d, IDOK);
                break;
            case BY_CANCEL:
                ClickButton(d, IDCANCEL);
                break;
            case BY_CLOSE:
                PressCloseButton(d);
                break;
            case BY_ESCAPE:
                PressKey(d, KEY_ESCAPE);
                break;
            }
        });
        // All four ways out return 1, so the result does not tell OK from Cancel; only
        // ChosenFormat does. The watchdog's -99 would fail here.
        EXPECT_EQ(DialogBox(&VelmoraResources, IDD_FORMAT, 0, FormatDlgProc), 1);
        EXPECT_EQ(Show(ChosenFormat), Show(c.after));
        // The dialog under test is not recorded in seen, so an entry means that some further box
        // or dialog opened.
        EXPECT_TRUE(script.seen.empty()) << script.Describe();
        // TearDown runs once after the whole table, so the track is closed here to keep its rate
        // from tying the next case.
        if (c.playbackRate) {
            PlaybackClose();
            TrackReader(TF_CLOSE, nullptr, nullptr);
        }
    }
}

// Enter gives OK, the default button, also right after a radio click.
TEST_F(FormatDialogTest, EnterCommits) {
    ChosenFormat = {16, 1, 22050};
    ModalScript script;
    ModalWatchdog watchdog(script, 10000);
    script.Install([&](const ModalEvent& e) {
        ClickButton(e.window, IDC_STEREO);
        PressKey(e.window, KEY_ENTER);
    });
    EXPECT_EQ(DialogBox(&VelmoraResources, IDD_FORMAT, 0, FormatDlgProc), 1);
    EXPECT_EQ(Show(ChosenFormat), "16/2/22050");
}

// The whole dialog from the keyboard: Tab and Shift+Tab visit Cancel, OK
// and each group at its checked button; the arrows move the check; Space
// presses; Enter commits.
TEST_F(FormatDialogTest, WorkedFromTheKeyboardAlone) {
    ChosenFormat = {16, 1, 22050};
    ModalScript script;
    ModalWatchdog watchdog(script, 10000);
    std::vector<int> forward, backward;
    // Returns the id of the control that has the focus, or 0 when it is none of the nine listed.
    auto focused = [](HWND d) {
        for (int id : {IDCANCEL, IDOK, IDC_RATE_11025, IDC_RATE_22050, IDC_RATE_44100, IDC_BITS_8,
                       IDC_BITS_16, IDC_MONO, IDC_STEREO})
            if (GetFocus() == GetDlgItem(d, id)) return id;
        return 0;
    };
    script.Install([&](const ModalEvent& e) {
        const HWND d = e.window;
        // A fixed starting point: there are five stops, so five Tabs come round to Cancel again,
        // and five Shift+Tabs do the same in reverse.
        SetFocus(GetDlgItem(d, IDCANCEL));
        for (int i = 0; i < 5; ++i) {
            PressKey(d, KEY_TAB);
            forward.push_back(focused(d));
        }
        for (int i = 0; i < 5; ++i) {
            PressKey(d, KEY_BACKTAB);
            backward.push_back(focused(d));
        }
        // Cancel again; on to the rates, down to 44.1 kHz and round to 11.025.
        PressKey(d, KEY_TAB);
        // The first Tab went from Cancel to OK; this one enters the rates at 22.05 kHz, the
        // checked button.
        PressKey(d, KEY_TAB);
        PressKey(d, KEY_DOWN);
        EXPECT_EQ(focused(d), IDC_RATE_44100);
        EXPECT_EQ(IsDlgButtonChecked(d, IDC_RATE_44100), 1u);
        EXPECT_EQ(IsDlgButtonChecked(d, IDC_RATE_22050), 0u);
        // 44.1 kHz is the last of its group, so Down wraps to the first button.
        PressKey(d, KEY_DOWN);
        EXPECT_EQ(focused(d), IDC_RATE_11025);
        // The group's stop follows its check.
        PressKey(d, KEY_TAB);
        // Leaving the group and coming back must land on 11.025 kHz, not on the 22.05 kHz that was
        // checked at open.
        PressKey(d, KEY_BACKTAB);
        EXPECT_EQ(focused(d), IDC_RATE_11025);
        // Channels: Up to Mono from Stereo is a move; Space on the focused
        // button keeps it checked.
        PressKey(d, KEY_TAB);
        // From the rates, the first Tab reaches the bits and the second the channels.
        PressKey(d, KEY_TAB);
        EXPECT_EQ(focused(d), IDC_MONO);
        PressKey(d, KEY_DOWN);
        PressKey(d, KEY_SPACE);
        EXPECT_EQ(IsDlgButtonChecked(d, IDC_STEREO), 1u);
        EXPECT_EQ(IsDlgButtonChecked(d, IDC_MONO), 0u);
        PressKey(d, KEY_ENTER);
    });
    EXPECT_EQ(DialogBox(&VelmoraResources, IDD_FORMAT, 0, FormatDlgProc), 1);
    EXPECT_EQ(forward, (std::vector<int>{IDOK, IDC_RATE_22050, IDC_BITS_16, IDC_MONO, IDCANCEL}));
    EXPECT_EQ(backward, (std::vector<int>{IDC_MONO, IDC_BITS_16, IDC_RATE_22050, IDOK, IDCANCEL}));
    // The rate comes from the wrap to 11.025 kHz and Stereo from the Down key; the bits group was
    // only passed through and stays at 16.
    EXPECT_EQ(Show(ChosenFormat), "16/2/11025");
}

}  // namespace
