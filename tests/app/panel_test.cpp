// The main panel worked as a user works it: names typed into the fields,
// buttons clicked, boxes answered, with the scripted sound devices.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/app/panel_fixture.h"
#include "trackfile/overdub_journal.h"
#include "trackfile/trackfile_test.h"

namespace {

using ScriptedWave::IN_ADDBUFFER;
using ScriptedWave::IN_OPEN;
using ScriptedWave::IN_START;
using ScriptedWave::OUT_CLOSE;
using ScriptedWave::OUT_OPEN;
using ScriptedWave::OUT_WRITE;

// Start and end ---------------------------------------------------------------

TEST_F(PanelTest, StartsIdleWithTheDefaults) {
    // The checks in the script run while the panel is open, before anything has been clicked; the
    // 0 compared at the end is WinMain's own result after Run has closed the panel with Exit.
    EXPECT_EQ(Run([&](HWND p) {
                  EXPECT_EQ(Text(IDC_RECORD_NAME), "selk1.wav");
                  EXPECT_EQ(Text(IDC_PLAYBACK_NAME), "");
                  EXPECT_EQ(Text(IDC_RECORD_STATUS), "");
                  EXPECT_EQ(Text(IDC_PLAYBACK_STATUS), "");
                  ExpectHalves(false, false);
                  EXPECT_EQ(RecordPlayRequest, 0);
                  EXPECT_EQ(ChosenFormat.bitsPerSample, 16);
                  EXPECT_EQ(ChosenFormat.channels, 1);
                  EXPECT_EQ(ChosenFormat.samplesPerSec, 22050u);
                  EXPECT_EQ(GetFocus(), GetDlgItem(p, IDC_RECORD));
                  EXPECT_EQ(PanelWindow, p);
              }),
              0);
    // The panel that Run works is not itself listed in modal.seen, so an empty list here means
    // that no notice, dialog or message box opened besides it.
    EXPECT_TRUE(modal.seen.empty()) << modal.Describe();
    EXPECT_FALSE(IsWindow(NotifyWindow));
}

// WinMain is called directly because Run passes a null second argument. A non-null one stands for
// an instance already running, and the program must then return 0 without a window and without
// starting the engine.
TEST_F(PanelTest, SecondInstanceEndsAtOnce) {
    // SetUp does not reset the engine, so a start left over from an earlier test in this process
    // would make the EngineInitialised check below fail.
    WaveEngineTestReset();
    ModalScript any;
    any.Install([](const ModalEvent& e) { ModalScript::Dismiss(e); });
    EXPECT_EQ(WinMain(&VelmoraResources, &VelmoraResources, nullptr, SW_SHOWNORMAL), 0);
    EXPECT_EQ(any.firstWindow, 0u) << "a window opened";
    EXPECT_FALSE(EngineInitialised);
}

// An engine that will not start ends the program before the panel shows.
TEST_F(PanelTest, EngineFailureEndsBeforeThePanelShows) {
    WaveEngineTestReset();
    // With the flag already set, the engine's start inside WinMain fails, which is the failure
    // this test needs.
    EngineInitialised = 1;  // a second start of the engine is refused
    ModalScript any;
    // No panel template is named here, unlike in Run, because the first window is expected to be
    // the error box. The handler checks that window and dismisses it.
    any.Install([&](const ModalEvent& e) {
        EXPECT_EQ(e.kind, ModalEvent::MessageBoxOpened);
        EXPECT_EQ(e.caption, "Error Messages");
        ModalScript::Dismiss(e);
    });
    EXPECT_EQ(WinMain(&VelmoraResources, nullptr, nullptr, SW_SHOWNORMAL), 0);
    // The two checks work as a pair: a first window did open, which the handler identified as the
    // error box, and nothing was listed after it, so the panel was not reached.
    EXPECT_NE(any.firstWindow, 0u);
    EXPECT_TRUE(any.seen.empty()) << "the panel or more opened: " << any.Describe();
    // Takes back the flag forced above, so that no later test in this process inherits it.
    WaveEngineTestReset();
}

TEST_F(PanelTest, EscapeDoesNotCloseThePanelButTheCloseButtonDoes) {
    Run([&](HWND p) {
        // The posted messages are dispatched before looking, so a close that the key had merely
        // posted would have been carried out and would show in the next two checks.
        PressKey(p, KEY_ESCAPE);
        DispatchPostedMessages();
        EXPECT_TRUE(IsWindow(NotifyWindow));
        EXPECT_TRUE(WidgetOf(p)->isVisible());
        // Closing the panel here also means that Run finds NotifyWindow gone and does not click
        // Exit on a dead window.
        PressCloseButton(p);
        EXPECT_FALSE(IsWindow(NotifyWindow));
    });
    EXPECT_TRUE(modal.seen.empty()) << modal.Describe();
}

// The keyboard reaches every command: Enter gives Record, the default
// button, and each button's underlined letter gives its command.
TEST_F(PanelTest, KeysRunTheCommands) {
    // The rate matches the default recording format of 22,050 Hz. With another rate the Alt+D case
    // would get a rate notice instead of both halves running.
    WriteWave("play.wav", 16, 1, 22050, Pattern(100000));
    // Each row gives a key press and a test of its effect. The effect is tested inside the script,
    // right after the press: for track commands through the two activity flags, for windows
    // through what modal.seen has listed.
    struct Case {
        const char* name;
        std::function<void(HWND)> press;
        std::function<bool(const ModalScript&)> happened;
    } cases[] = {
        {"Enter", [](HWND p) { PressKey(p, KEY_ENTER); },
         [](const ModalScript&) { return RecordingActive == 1 && PlaybackActive == 0; }},
        {"Alt+R", [](HWND p) { PressMnemonic(p, 'r'); },
         [](const ModalScript&) { return RecordingActive == 1 && PlaybackActive == 0; }},
        {"Alt+L", [](HWND p) { PressMnemonic(p, 'l'); },
         [](const ModalScript&) { return RecordingActive == 0 && PlaybackActive == 1; }},
        {"Alt+D", [](HWND p) { PressMnemonic(p, 'd'); },
         [](const ModalScript&) { return RecordingActive == 1 && PlaybackActive == 1; }},
        {"Alt+W", [](HWND p) { PressMnemonic(p, 'w'); },
         [](const ModalScript& m) { return m.Dialogs(IDD_FORMAT) == 1; }},
        {"Alt+A", [](HWND p) { PressMnemonic(p, 'a'); },
         [](const ModalScript& m) { return m.Dialogs(IDD_ABOUT) == 1; }},
        {"Alt+O", [](HWND p) { PressMnemonic(p, 'o'); },
         [](const ModalScript& m) {
             // OverDub finds no selk1.wav to mix, since the loop removes it before each case, and
             // answers with a single message box.
             return m.seen.size() == 1 && m.seen[0].kind == ModalEvent::MessageBoxOpened;
         }},
        {"Alt+X", [](HWND p) { PressMnemonic(p, 'x'); },
         [](const ModalScript&) { return !IsWindow(NotifyWindow); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The Enter, Alt+R and Alt+D cases record into the default selk1.wav. Left in place, the
        // file would give the later Alt+O case a recording to mix and no message box to count.
        std::filesystem::remove("selk1.wav");
        modal.seen.clear();
        ScriptedWave::Reset();
        Run([&](HWND p) {
            Type(IDC_PLAYBACK_NAME, "play.wav");
            // Typing the name may leave the focus in the edit field, so each key starts from the
            // Record button instead, whatever the typing did.
            SetFocus(GetDlgItem(p, IDC_RECORD));
            c.press(p);
            EXPECT_TRUE(c.happened(modal)) << modal.Describe();
        });
    }
}

// The refusals ---------------------------------------------------------------

// The same file under several spellings: equal texts, and texts that the
// file system resolves to the same file.
struct Spelling {
    // The text that goes into the record field; the other member goes into the playback field.
    // Which of them is typed and started first is up to each test.
    const char* recording;
    const char* playback;
};
// The third row needs a folder named sub, because the file system can follow "sub/.." only through
// a folder that exists. The tests using this table create it first.
const Spelling SAME_FILE[] = {
    {"take.wav", "take.wav"},
    {"take.wav", "./take.wav"},
    {"sub/../take.wav", "take.wav"},
    {"take.wav", "ABSOLUTE"},  // the absolute path of take.wav
};

// The table is built before any test runs, while the working folder gets a new name in each SetUp.
// The word ABSOLUTE is therefore replaced here: with dir "/tmp/x" it becomes "/tmp/x/take.wav",
// and other names pass through unchanged.
std::string Spell(const char* name, const std::string& dir) {
    return std::string(name) == "ABSOLUTE" ? dir + "/take.wav" : name;
}

// The recording starts first, so take.wav is in use when the playback is asked for. The refusal
// has to come before the output device is opened, and the recording must run on undisturbed.
TEST_F(PanelTest, PlaybackOfTheFileBeingRecordedIsRefused) {
    std::filesystem::create_directory("sub");
    for (const Spelling& s : SAME_FILE) {
        SCOPED_TRACE(std::string(s.recording) + " / " + s.playback);
        // Boxes and device calls add up over a whole test. Both are cleared for each spelling, so
        // that the expected counts of one box and no open belong to this spelling alone.
        modal.seen.clear();
        ScriptedWave::Reset();
        Run([&](HWND) {
            StartRecording(Spell(s.recording, dir));
            ASSERT_EQ(RecordingActive, 1);
            StartPlayback(Spell(s.playback, dir));
            EXPECT_EQ(modal.Boxes(SAME_AS_RECORDING), 1) << modal.Describe();
            EXPECT_EQ(Calls(OUT_OPEN), 0);
            ExpectHalves(true, false);
        });
        // Done after Run, when Exit has closed the recording, so that the next spelling again
        // begins without a take.wav.
        std::filesystem::remove("take.wav");
    }
}

TEST_F(PanelTest, RecordingOverThePlayingFileIsRefused) {
    std::filesystem::create_directory("sub");
    const std::vector<BYTE> samples = Pattern(3000);
    for (const Spelling& s : SAME_FILE) {
        SCOPED_TRACE(std::string(s.recording) + " / " + s.playback);
        WriteWave("take.wav", 16, 1, 22050, samples);
        // Opening a track for recording would overwrite it. Comparing the whole file afterwards
        // shows that the refusal came before the file was touched, which the device call count
        // alone could not show.
        const std::vector<BYTE> before = ReadBytes("take.wav");
        modal.seen.clear();
        ScriptedWave::Reset();
        Run([&](HWND) {
            StartPlayback(Spell(s.playback, dir));
            ASSERT_EQ(PlaybackActive, 1);
            StartRecording(Spell(s.recording, dir));
            EXPECT_EQ(modal.Boxes(SAME_AS_PLAYBACK), 1) << modal.Describe();
            EXPECT_EQ(Calls(IN_OPEN), 0);
            EXPECT_EQ(RecordPlayRequest, 0);
            ExpectHalves(false, true);
        });
        EXPECT_EQ(ReadBytes("take.wav"), before);
    }
}

// With both names equal from the start, Record+Play is refused by its recording half, with the
// same message that Record gives over a playing file. No device call at all may be logged, not
// even an open that is closed again.
TEST_F(PanelTest, RecordPlayOfOneFileStartsNothingAndLeavesNoRequest) {
    std::filesystem::create_directory("sub");
    for (const Spelling& s : SAME_FILE) {
        SCOPED_TRACE(std::string(s.recording) + " / " + s.playback);
        WriteWave("take.wav", 16, 1, 22050, Pattern(3000));
        modal.seen.clear();
        ScriptedWave::Reset();
        Run([&](HWND) {
            Type(IDC_RECORD_NAME, Spell(s.recording, dir));
            Type(IDC_PLAYBACK_NAME, Spell(s.playback, dir));
            Click(IDC_RECORD_PLAY);
            EXPECT_EQ(modal.Boxes(SAME_AS_PLAYBACK), 1) << modal.Describe();
            EXPECT_TRUE(ScriptedWave::CallLog().empty());
            EXPECT_EQ(RecordPlayRequest, 0);
            ExpectHalves(false, false);
            // A Record afterwards records only.
            Type(IDC_RECORD_NAME, "other.wav");
            // The playback field still names take.wav, which is a playable track, so a request
            // left set by the refused Record+Play would open the output here and the count below
            // would be 1.
            Click(IDC_RECORD);
            ExpectHalves(true, false);
            EXPECT_EQ(Calls(OUT_OPEN), 0);
        });
    }
}

// The chosen recording rate of 44,100 Hz meets a track playing at 22,050 Hz. The notice must come
// before the input is opened and before rec.wav is created.
TEST_F(PanelTest, RecordWhilePlayingAnotherRateShowsNotice201) {
    WriteWave("play.wav", 16, 1, 22050, Pattern(3000));
    Run([&](HWND) {
        ChooseFormat({IDC_RATE_44100});
        StartPlayback("play.wav");
        ASSERT_EQ(PlaybackActive, 1);
        StartRecording("rec.wav");
        // Notices are counted by template here, because modal.seen also holds the format dialog
        // that ChooseFormat opened and answered.
        EXPECT_EQ(modal.Dialogs(IDD_RATE_RECORD), 1) << modal.Describe();
        EXPECT_EQ(Calls(IN_OPEN), 0);
        EXPECT_FALSE(Exists("rec.wav"));
        EXPECT_EQ(RecordPlayRequest, 0);
        ExpectHalves(false, true);
    });
}

// The opposite order of the test before: the recording at 11,025 Hz runs and the playback is
// refused. The recording has to keep its device, its file and its status line.
TEST_F(PanelTest, PlaybackAtAnotherRateWhileRecordingShowsNotice202) {
    WriteWave("play.wav", 16, 1, 22050, Pattern(3000));
    Run([&](HWND) {
        ChooseFormat({IDC_RATE_11025});
        StartRecording("rec.wav");
        ASSERT_EQ(RecordingActive, 1);
        StartPlayback("play.wav");
        EXPECT_EQ(modal.Dialogs(IDD_RATE_PLAYBACK), 1) << modal.Describe();
        // In this direction the output is opened before the refusal, so the count is 1 rather than
        // 0. What matters is that it is closed again, that the playback file is closed too, and
        // that no buffer was written.
        EXPECT_EQ(Calls(OUT_OPEN), 1);
        EXPECT_FALSE(ScriptedWave::OutputIsOpen());
        EXPECT_EQ(MmioFaults::OpenFiles(), 1) << "only the recording track stays open";
        EXPECT_EQ(Calls(OUT_WRITE), 0);
        ExpectHalves(true, false);
        EXPECT_EQ(Text(IDC_RECORD_STATUS), "16-bit, 11kHz, Mono");
        EXPECT_EQ(Text(IDC_PLAYBACK_STATUS), "");
        EXPECT_TRUE(ScriptedWave::InputStarted());
    });
}

// Busy devices: the panel's own notices, nothing opened, nothing left behind.
TEST_F(PanelTest, BusyDevicesShowTheirNotices) {
    // In each row, busy is the device call made to fail, button the command tried and notice the
    // dialog template that must answer it.
    struct Case {
        const char* name;
        ScriptedWave::Call busy;
        int button;
        int notice;
    } cases[] = {
        {"Record, input busy", IN_OPEN, IDC_RECORD, IDD_WAVEIN_BUSY},
        {"Record+Play, input busy", IN_OPEN, IDC_RECORD_PLAY, IDD_WAVEIN_BUSY},
        {"Playback, output busy", OUT_OPEN, IDC_PLAYBACK, IDD_WAVEOUT_BUSY},
    };
    // The track has the default recording rate, so the busy device is the one reason for a notice
    // in these cases.
    WriteWave("play.wav", 16, 1, 22050, Pattern(3000));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The Record at the end of each case leaves this file behind; without the removal the
        // check that a busy device creates no file would fail from the second case on.
        std::filesystem::remove("selk1.wav");
        modal.seen.clear();
        ScriptedWave::Reset();
        // Must follow the Reset, which clears scripted failures; the Reset further down relies on
        // the same effect to make the device free again.
        ScriptedWave::FailAlways(c.busy);
        Run([&](HWND) {
            Type(IDC_PLAYBACK_NAME, "play.wav");
            Click(c.button);
            EXPECT_EQ(modal.Dialogs(c.notice), 1) << modal.Describe();
            EXPECT_EQ(modal.seen.size(), 1u) << modal.Describe();
            EXPECT_FALSE(ScriptedWave::InputIsOpen());
            EXPECT_FALSE(ScriptedWave::OutputIsOpen());
            EXPECT_EQ(RecordPlayRequest, 0);
            ExpectHalves(false, false);
            EXPECT_FALSE(Exists("selk1.wav"));
            // Once the device is free, a Record records only: no request was left.
            ScriptedWave::Reset();
            // The playback field still names play.wav, so a request that outlived the busy notice
            // would start it together with this recording.
            Click(IDC_RECORD);
            ExpectHalves(true, false);
            EXPECT_EQ(Calls(OUT_OPEN), 0);
        });
    }
}

// A stream that cannot start: the engine's message, and the half stays idle.
TEST_F(PanelTest, StartFailuresLeaveTheirHalfIdle) {
    WriteWave("play.wav", 16, 1, 22050, Pattern(3000));
    // The flag playingAfter is what both the output device and the playback half must show once
    // the message has been dismissed. It is true just for Record+Play, where losing the recording
    // must not take the playback down with it.
    struct Case {
        const char* name;
        ScriptedWave::Call failing;
        int button;
        bool playingAfter;
    } cases[] = {
        {"Playback, first write fails", OUT_WRITE, IDC_PLAYBACK, false},
        {"Record, first buffer refused", IN_ADDBUFFER, IDC_RECORD, false},
        {"Record+Play, recording fails, playback goes on", IN_ADDBUFFER, IDC_RECORD_PLAY, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        modal.seen.clear();
        ScriptedWave::Reset();
        ScriptedWave::FailCall(c.failing);
        Run([&](HWND) {
            Type(IDC_PLAYBACK_NAME, "play.wav");
            Click(c.button);
            // An ASSERT rather than an EXPECT, because the next line reads the first entry and
            // would run past an empty list.
            ASSERT_EQ(modal.seen.size(), 1u) << modal.Describe();
            EXPECT_EQ(modal.seen[0].caption, "Error Messages");
            EXPECT_FALSE(ScriptedWave::InputIsOpen());
            EXPECT_EQ(ScriptedWave::OutputIsOpen(), c.playingAfter);
            ExpectHalves(false, c.playingAfter);
            EXPECT_EQ(Text(IDC_RECORD_STATUS), "");
            EXPECT_EQ(RecordPlayRequest, 0);
        });
    }
}

TEST_F(PanelTest, EmptyNamesAreReportedByTheTrackFiles) {
    Run([&](HWND) {
        // Run's script goes on to the playback without clearing modal.seen, so the second message
        // is expected as entry 1 of 2. The failed recording must leave the panel able to take the
        // next command.
        StartRecording("");
        ASSERT_EQ(modal.seen.size(), 1u) << modal.Describe();
        EXPECT_EQ(modal.seen[0].caption, "Error Messages");
        ExpectHalves(false, false);
        StartPlayback("");
        ASSERT_EQ(modal.seen.size(), 2u) << modal.Describe();
        EXPECT_EQ(modal.seen[1].caption, "Error Messages");
        ExpectHalves(false, false);
        EXPECT_FALSE(ScriptedWave::InputIsOpen());
        EXPECT_FALSE(ScriptedWave::OutputIsOpen());
    });
}

// Record+Play ----------------------------------------------------------------

TEST_F(PanelTest, RecordPlayOpensRecordingFirstAndStartsPlaybackFirst) {
    // Just the rates have to agree between the halves: this 8-bit stereo track plays beside a
    // 16-bit mono recording, both at 22,050 Hz.
    WriteWave("play.wav", 8, 2, 22050, Pattern(5000));
    Run([&](HWND) {
        Type(IDC_PLAYBACK_NAME, "play.wav");
        Click(IDC_RECORD_PLAY);
        EXPECT_TRUE(modal.seen.empty()) << modal.Describe();
        ExpectHalves(true, true);
        EXPECT_EQ(RecordPlayRequest, 0);
        // FirstCall gives the position in the call log, or -1 for a call that was not made. Since
        // inOpen must be at least 0 and each later position must be larger, a missing call fails
        // the chain as surely as a wrong order does.
        const int inOpen = FirstCall(IN_OPEN), outOpen = FirstCall(OUT_OPEN);
        const int outWrite = FirstCall(OUT_WRITE), inStart = FirstCall(IN_START);
        ASSERT_GE(inOpen, 0);
        EXPECT_LT(inOpen, outOpen);
        EXPECT_LT(outOpen, outWrite);
        // The playback's first buffer is handed over before the input starts, so the recording
        // does not run ahead of the track it accompanies.
        EXPECT_LT(outWrite, inStart);
        EXPECT_TRUE(Exists("selk1.wav"));
        EXPECT_EQ(Text(IDC_RECORD_STATUS), "16-bit, 22kHz, Mono");
        EXPECT_EQ(Text(IDC_PLAYBACK_STATUS), "8-bit, 22kHz, Stereo");
    });
}

TEST_F(PanelTest, RecordPlayWhilePlayingRecordsOnly) {
    WriteWave("play.wav", 16, 1, 22050, Pattern(40000));
    Run([&](HWND) {
        StartPlayback("play.wav");
        ASSERT_EQ(PlaybackActive, 1);
        // Noted after the playback has queued its first buffers. If Record+Play started the track
        // over or queued more, the count would differ from this one afterwards.
        const int writes = Calls(OUT_WRITE);
        Click(IDC_RECORD_PLAY);
        EXPECT_TRUE(modal.seen.empty()) << modal.Describe();
        ExpectHalves(true, true);
        EXPECT_EQ(Calls(OUT_OPEN), 1);
        EXPECT_EQ(Calls(OUT_WRITE), writes);
        EXPECT_EQ(Text(IDC_PLAYBACK_STATUS), "16-bit, 22kHz, Mono");
        EXPECT_EQ(RecordPlayRequest, 0);
    });
}

// A Record+Play whose playback track has another rate than the recording:
// the playback is refused as the Playback command refuses it while
// recording, and the recording goes on.
TEST_F(PanelTest, RecordPlayRefusesAPlaybackOfAnotherRate) {
    // The default format records at 22,050 Hz and this track has 11,025 Hz.
    WriteWave("play.wav", 16, 1, 11025, Pattern(3000));
    Run([&](HWND) {
        Type(IDC_PLAYBACK_NAME, "play.wav");
        Click(IDC_RECORD_PLAY);
        EXPECT_EQ(modal.Dialogs(IDD_RATE_PLAYBACK), 1) << modal.Describe();
        // Playback being refused must close the output and leave the recording half active, with
        // no request pending for a later command.
        EXPECT_FALSE(ScriptedWave::OutputIsOpen());
        ExpectHalves(true, false);
        EXPECT_EQ(RecordPlayRequest, 0);
    });
}

// The halves follow the engine -------------------------------------------------

TEST_F(PanelTest, StopPlaybackWaitsForTheEngineToReport) {
    WriteWave("play.wav", 16, 1, 22050, Pattern(100000));
    Run([&](HWND) {
        StartPlayback("play.wav");
        ASSERT_EQ(PlaybackActive, 1);
        // Stop asks the engine to stop but does not change the panel. The button states and the
        // status line change when the engine's posted report is dispatched, so until then the half
        // still looks as if it were playing.
        Click(IDC_STOP_PLAYBACK);
        EXPECT_TRUE(Enabled(IDC_STOP_PLAYBACK));
        EXPECT_FALSE(Enabled(IDC_PLAYBACK));
        EXPECT_EQ(Text(IDC_PLAYBACK_STATUS), "16-bit, 22kHz, Mono");
        // The button is still enabled at this point, so a user can press it twice. The second
        // press must not bring up an error or disturb the report that is on its way.
        Click(IDC_STOP_PLAYBACK);  // the stream is stopped already: nothing happens
        DispatchPostedMessages();
        ExpectHalves(false, false);
        EXPECT_EQ(Text(IDC_PLAYBACK_STATUS), "");
        EXPECT_FALSE(ScriptedWave::OutputIsOpen());
        EXPECT_TRUE(modal.seen.empty()) << modal.Describe();
    });
}

TEST_F(PanelTest, TheEndOfATrackResetsItsHalf) {
    // The bytes are kept so that they can be compared with what the device played: the whole
    // track, in order, with nothing lost, repeated or added at its end.
    const std::vector<BYTE> samples = Pattern(70000);
    WriteWave("play.wav", 16, 2, 44100, samples);
    Run([&](HWND) {
        StartPlayback("play.wav");
        EXPECT_EQ(Text(IDC_PLAYBACK_STATUS), "16-bit, 44kHz, Stereo");
        PlayToTheEnd();
        ExpectHalves(false, false);
        EXPECT_EQ(Text(IDC_PLAYBACK_STATUS), "");
        EXPECT_EQ(ScriptedWave::PlayedBytes(), samples);
        // It can be played again.
        StartPlayback("play.wav");
        // The half is active again under the same name, so the first playback's end left neither
        // the device nor the panel in a state that blocks a new start.
        ExpectHalves(false, true);
    });
}

TEST_F(PanelTest, StopRecordingFinishesTheTrack) {
    // The first pattern fills a buffer of 31744 bytes. The second is put into the next buffer
    // without completing it, so its 1000 bytes reach the file only because the stop collects
    // partly filled buffers.
    const std::vector<BYTE> first = Pattern(31744, 1), part = Pattern(1000, 2);
    Run([&](HWND) {
        ChooseFormat({IDC_RATE_11025, IDC_BITS_8, IDC_STEREO});
        Click(IDC_RECORD);
        EXPECT_EQ(Text(IDC_RECORD_STATUS), "8-bit, 11kHz, Stereo");
        // Checks that the dialog's choice reached the device itself, not just the status line.
        const PCMWAVEFORMAT f = ScriptedWave::InputFormat();
        EXPECT_EQ(f.nSamplesPerSec, 11025u);
        EXPECT_EQ(f.nChannels, 2);
        EXPECT_EQ(f.wBitsPerSample, 8);
        Capture(first);
        Capture(part, false);
        Click(IDC_STOP_RECORDING);
        // As with the playback, the half stays active after the click until the posted report is
        // dispatched, by which time the file is finished.
        EXPECT_TRUE(Enabled(IDC_STOP_RECORDING));
        EXPECT_EQ(Text(IDC_RECORD_STATUS), "8-bit, 11kHz, Stereo");
        DispatchPostedMessages();
        ExpectHalves(false, false);
        EXPECT_EQ(Text(IDC_RECORD_STATUS), "");
    });
    const WaveContents w = ReadWave("selk1.wav");
    ASSERT_TRUE(w.valid);
    EXPECT_EQ(w.rate, 11025u);
    EXPECT_EQ(w.channels, 2);
    EXPECT_EQ(w.bits, 8);
    std::vector<BYTE> want = first;
    want.insert(want.end(), part.begin(), part.end());
    EXPECT_EQ(w.data, want);
    EXPECT_EQ(w.dataSize, want.size());
    // A RIFF length leaves out the first 8 bytes, the tag and the length field. Here the samples
    // are 31744 + 1000 = 32744 bytes; with a 44-byte header the file has 32788 bytes and the
    // length must read 32780.
    EXPECT_EQ(w.riffSize, w.fileSize - 8);
}

TEST_F(PanelTest, DiskFullAbortKeepsTheStatusLine) {
    Run([&](HWND) {
        Click(IDC_RECORD);
        ASSERT_EQ(RecordingActive, 1);
        // Set once the recording is running, so that the failing write belongs to the recording
        // under way and not to the creation of its file.
        MmioFaults::FailNth(1, MmioFaults::OP_WRITE);
        // A captured buffer need not cause a write to disk at once, so buffers are fed until the
        // box appears or the recording ends. The bound of 64 keeps the test from looping forever
        // if the failure does not come.
        for (int i = 0; i < 64 && modal.Boxes(DISK_FULL) == 0 && RecordingActive; ++i) {
            Capture(Pattern(31744, i));
        }
        EXPECT_TRUE(MmioFaults::Injected());
        EXPECT_EQ(modal.Boxes(DISK_FULL), 1) << modal.Describe();
        ASSERT_FALSE(modal.seen.empty());
        EXPECT_EQ(modal.seen.back().caption, "Error Message");
        EXPECT_EQ(modal.seen.back().owner, panel);
        EXPECT_EQ(modal.seen.back().type, static_cast<UINT>(MB_OK));
        ExpectHalves(false, false);
        // A normal stop empties this line; after the abort it keeps the format of the lost
        // recording, although the buttons are already back to idle.
        EXPECT_EQ(Text(IDC_RECORD_STATUS), "16-bit, 22kHz, Mono");
        EXPECT_FALSE(ScriptedWave::InputIsOpen());
        // The next recording works and replaces the status line.
        MmioFaults::FailNth(0);
        // A different sample size is chosen so that the new status text can be told from the one
        // kept after the abort.
        ChooseFormat({IDC_BITS_8});
        Click(IDC_RECORD);
        ExpectHalves(true, false);
        EXPECT_EQ(Text(IDC_RECORD_STATUS), "8-bit, 22kHz, Mono");
    });
}

// While a box or dialog is open, the tracks run on and an end report is
// handled at once.
// A recording that reaches the largest file a WAVE file can describe
// (lowered here to three buffers) ends there as a finished file, and the
// notice says why rather than blaming the disk.
TEST_F(PanelTest, RecordingEndsAtTheLargestWaveFile) {
    const char* full =
        "The recording has reached 4 GB, the largest a wave file can hold. It ends there, "
        "complete.";
    // The limit is a global that the fixture does not restore, so the test puts it back itself
    // once Run has returned.
    const std::int64_t saved = TrackFileLimit;
    // A 44-byte header and three full buffers: 44 + 3 * 31744 = 95276 bytes.
    TrackFileLimit = 44 + 3 * 31744;
    Run([&](HWND) {
        Type(IDC_RECORD_NAME, "long.wav");
        Click(IDC_RECORD);
        // Up to eight buffers are offered, with the loop ending as soon as the recording does.
        // Patterns 1 to 3 fit exactly, and nothing captured beyond them may reach the file.
        for (int i = 1; i <= 8 && RecordingActive; ++i) Capture(Pattern(31744, i));
        EXPECT_EQ(modal.Boxes(full), 1) << modal.Describe();
        EXPECT_EQ(modal.Boxes(DISK_FULL), 0);
        ExpectHalves(false, false);
    });
    TrackFileLimit = saved;
    std::vector<BYTE> expected;
    // The seeds repeat those of the capturing loop, so a buffer that was dropped, doubled or out
    // of order would show in the comparison.
    for (unsigned i = 1; i <= 3; ++i) {
        const std::vector<BYTE> b = Pattern(31744, i);
        expected.insert(expected.end(), b.begin(), b.end());
    }
    const WaveContents w = ReadWave("long.wav");
    EXPECT_TRUE(w.valid);
    EXPECT_EQ(w.data, expected);
    // The file ends exactly on the limit, neither a byte over it nor a buffer short of it.
    EXPECT_EQ(ReadBytes("long.wav").size(), 44u + 3 * 31744);
}

TEST_F(PanelTest, EndReportsArriveWhileABoxIsOpen) {
    // Each row opens a different kind of modal window during playback. The track then ends while
    // that window is up, and the panel must reset its half without waiting for the window to
    // close.
    struct Case {
        const char* name;
        std::function<void(PanelTest&)> open;  // opens the window while play.wav plays
    } cases[] = {
        {"About box", [](PanelTest& t) { t.Click(IDC_ABOUT); }},
        {"format dialog", [](PanelTest& t) { t.Click(IDC_WAVE_FORMAT); }},
        {"notice 201", [](PanelTest& t) { t.StartRecording("rec.wav"); }},
        {"message box", [](PanelTest& t) { t.StartRecording("play.wav"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The notice needs a track whose rate differs from the default 22,050 Hz, hence 11,025 Hz
        // for that row. The name is compared through std::string, as two char pointers would
        // compare addresses. At 2000 bytes the track is short enough to end with one completed
        // buffer.
        WriteWave("play.wav", 16, 1, c.name == std::string("notice 201") ? 11025 : 22050,
                  Pattern(2000));
        modal.seen.clear();
        ScriptedWave::Reset();
        bool handled = false;
        Run([&](HWND) {
            StartPlayback("play.wav");
            ASSERT_EQ(PlaybackActive, 1);
            // This answer runs inside the modal window's own loop. It ends the track there, waits
            // for the flag and the status line to change, and checks that the window is still open
            // before dismissing it.
            modal.answers.push_back([&](const ModalEvent& e) {
                ScriptedWave::CompleteOutput();
                handled = PumpMessagesUntil(
                    [&] { return PlaybackActive == 0 && Text(IDC_PLAYBACK_STATUS).empty(); }, 5000);
                EXPECT_TRUE(IsWindow(e.window));
                ModalScript::Dismiss(e);
            });
            c.open(*this);
            EXPECT_EQ(modal.seen.size(), 1u) << modal.Describe();
            // The recordings asked for in the last two rows stay refused, even though the playback
            // they clashed with has ended by the time their window closes.
            ExpectHalves(false, false);
        });
        // Stays false if the window did not open or the wait ran out, so the checks inside the
        // answer cannot be skipped unnoticed.
        EXPECT_TRUE(handled);
    }
}

TEST_F(PanelTest, ExitWhileRecordingAndPlayingLeavesACompleteFile) {
    const std::vector<BYTE> a = Pattern(31744, 3), b = Pattern(777, 4);
    WriteWave("play.wav", 16, 1, 22050, Pattern(200000));
    Run([&](HWND) {
        Type(IDC_PLAYBACK_NAME, "play.wav");
        Click(IDC_RECORD_PLAY);
        ExpectHalves(true, true);
        ScriptedWave::CompleteOutput();
        Capture(a);
        // Left in a buffer that the device has not completed, so these 777 bytes are kept only if
        // the exit collects them before it closes the file.
        Capture(b, false);
        Click(IDC_EXIT);
        // Read directly after the click, before Run returns: the exit has to stop both streams,
        // close both devices and clear both flags within the click itself.
        EXPECT_FALSE(IsWindow(NotifyWindow));
        EXPECT_FALSE(ScriptedWave::InputIsOpen());
        EXPECT_FALSE(ScriptedWave::OutputIsOpen());
        EXPECT_EQ(RecordingActive, 0);
        EXPECT_EQ(PlaybackActive, 0);
    });
    EXPECT_TRUE(modal.seen.empty()) << modal.Describe();
    const WaveContents w = ReadWave("selk1.wav");
    ASSERT_TRUE(w.valid);
    std::vector<BYTE> want = a;
    want.insert(want.end(), b.begin(), b.end());
    EXPECT_EQ(w.data, want);
    EXPECT_EQ(w.dataSize, want.size());
    EXPECT_EQ(w.riffSize, w.fileSize - 8);
}

// Devices that never give their buffers back cannot hold the program open:
// the close gives up waiting, and the recording track has been finished.
TEST_F(PanelTest, CloseGivesUpOnDevicesThatKeepTheirBuffers) {
    WriteWave("play.wav", 16, 1, 22050, Pattern(200000));
    // With their reset refused, the devices do not hand back the queued buffers that a normal
    // close waits for.
    ScriptedWave::FailAlways(ScriptedWave::IN_RESET, MMSYSERR_ERROR);
    ScriptedWave::FailAlways(ScriptedWave::OUT_RESET, MMSYSERR_ERROR);
    // The limit on that wait is a global. It is lowered to keep the test short and restored after
    // Run, so that later tests close with the usual one.
    const int limit = CloseDrainLimit;
    CloseDrainLimit = 300;
    const std::vector<BYTE> a = Pattern(31744, 7);
    EXPECT_EQ(Run([&](HWND) {
                  Type(IDC_PLAYBACK_NAME, "play.wav");
                  Click(IDC_RECORD_PLAY);
                  ExpectHalves(true, true);
                  Capture(a);
                  Click(IDC_EXIT);
              }),
              0);
    CloseDrainLimit = limit;
    EXPECT_FALSE(IsWindow(NotifyWindow));
    // At least one box rather than exactly one, since the input and the output each refuse their
    // reset.
    EXPECT_GE(modal.Boxes("Cannot Reset Wave Device!"), 1) << modal.Describe();
    const WaveContents w = ReadWave("selk1.wav");
    ASSERT_TRUE(w.valid);
    // The completed buffer is in the file and the header lengths match it, although the close gave
    // up on the devices: finishing the track does not depend on their buffers coming back.
    EXPECT_EQ(w.data, a);
    EXPECT_EQ(w.dataSize, a.size());
    EXPECT_EQ(w.riffSize, w.fileSize - 8);
}

// The status line shows the track's own format, whatever it is.
TEST_F(PanelTest, StatusLineShowsThePlaybackFormat) {
    struct Case {
        WORD bits, channels;
        DWORD rate;
        // The expected text. A rate below 10 kHz is padded to two places, which gives the two
        // spaces in the first row.
        const char* text;
    } cases[] = {
        {8, 1, 8000, "8-bit,  8kHz, Mono"},
        {16, 2, 96000, "16-bit, 96kHz, Stereo"},
        {8, 2, 11025, "8-bit, 11kHz, Stereo"},
    };
    Run([&](HWND) {
        for (const Case& c : cases) {
            WriteWave("play.wav", c.bits, c.channels, c.rate, Pattern(4000));
            StartPlayback("play.wav");
            EXPECT_EQ(Text(IDC_PLAYBACK_STATUS), c.text);
            // Ends the track and frees its file, so that the next row can write play.wav afresh
            // within the same run. No recording is active, so the rates may differ from the chosen
            // format.
            PlayToTheEnd();
            EXPECT_EQ(Text(IDC_PLAYBACK_STATUS), "");
        }
    });
    EXPECT_TRUE(modal.seen.empty()) << modal.Describe();
}

// Names ------------------------------------------------------------------------

TEST_F(PanelTest, LongNamesAreNeitherCutNorOverrun) {
    // A relative name of several hundred characters, through nested folders.
    std::string name;
    // Six folders of 90 letters and a slash make 6 * 91 = 546 characters, and "take.wav" brings
    // the name to 554. The length comes from the nesting, so that no single part is too long for
    // the file system.
    for (int i = 0; i < 6; ++i) {
        name += std::string(90, static_cast<char>('a' + i)) + "/";
        std::filesystem::create_directory(name);
    }
    name += "take.wav";
    Run([&](HWND) {
        StartRecording(name);
        EXPECT_EQ(Text(IDC_RECORD_NAME), name);
        ExpectHalves(true, false);
        Click(IDC_STOP_RECORDING);
        DispatchPostedMessages();
        // The fields take no more than a name can hold.
        Type(IDC_PLAYBACK_NAME, std::string(TRACK_NAME_CHARS + 50, 'x'));
        // A text 50 characters too long is cut to exactly the limit; the next field is tried with
        // one character too many, the nearest case that must still be cut.
        EXPECT_EQ(Text(IDC_PLAYBACK_NAME), std::string(TRACK_NAME_CHARS, 'x'));
        Type(IDC_RECORD_NAME, std::string(TRACK_NAME_CHARS + 1, 'y'));
        EXPECT_EQ(Text(IDC_RECORD_NAME).size(), static_cast<size_t>(TRACK_NAME_CHARS));
    });
    // Reading the track under the full name shows that the name was not shortened anywhere between
    // the field and the file.
    EXPECT_TRUE(ReadWave(name).valid);
    EXPECT_TRUE(modal.seen.empty()) << modal.Describe();
}

// OverDub ------------------------------------------------------------------------

TEST_F(PanelTest, OverdubShowsTheWaitCursorAndDisablesItsButtonMeanwhile) {
    Run([&](HWND p) {
        const HCURSOR before = CurrentProgramCursor();
        Click(IDC_RECORD);  // OverDub runs also while a track runs
        bool seenBusy = false;
        // Queued before the click because OverDub does not return until its message is answered.
        // This answer is the moment at which the disabled button and the wait cursor can be
        // observed.
        modal.answers.push_back([&](const ModalEvent& e) {
            // The overdub's own message about the missing playback file.
            EXPECT_EQ(e.owner, p);
            EXPECT_FALSE(Enabled(IDC_OVERDUB));
            EXPECT_EQ(CurrentProgramCursor(), LoadCursor(nullptr, IDC_WAIT));
            seenBusy = true;
            ModalScript::Dismiss(e);
        });
        Type(IDC_PLAYBACK_NAME, "missing.wav");
        Click(IDC_OVERDUB);
        // Without this check a missing message would leave the busy state untested and the test
        // would still pass.
        EXPECT_TRUE(seenBusy) << modal.Describe();
        EXPECT_TRUE(Enabled(IDC_OVERDUB));
        // The cursor must go back to what it was, and the button must be usable again, also when
        // the overdub fails, as it does here.
        EXPECT_EQ(CurrentProgramCursor(), before);
        ExpectHalves(true, false);
    });
}

TEST_F(PanelTest, OverdubMixesTheRecordingIntoThePlaybackFile) {
    // 16-bit samples: p = 1000, r = 400 gives (1.5 p + r) / 2 = 950.
    std::vector<BYTE> rec, play;
    // Every sample pair is the same, so one value, 950, is right at each position: (1.5 * 1000 +
    // 400) / 2.
    for (int i = 0; i < 100; ++i) {
        PutLE(rec, 400, 2);
        PutLE(play, 1000, 2);
    }
    WriteWave("rec.wav", 16, 1, 22050, rec);
    WriteWave("play.wav", 16, 1, 22050, play);
    Run([&](HWND) {
        Type(IDC_RECORD_NAME, "rec.wav");
        Type(IDC_PLAYBACK_NAME, "play.wav");
        Click(IDC_OVERDUB);
    });
    EXPECT_TRUE(modal.seen.empty()) << modal.Describe();
    const WaveContents w = ReadWave("play.wav");
    ASSERT_TRUE(w.valid);
    ASSERT_EQ(w.data.size(), 200u);
    // Offsets 0 and 198 hold the first and the last of the 100 two-byte samples, so the mix has to
    // reach both ends of the track.
    EXPECT_EQ(GetLE(w.data, 0, 2), 950u);
    EXPECT_EQ(GetLE(w.data, 198, 2), 950u);
    // OverDub writes into the playback file; the recording must come through unchanged.
    EXPECT_EQ(ReadWave("rec.wav").data, rec);
}

// A track mixed into itself is refused before anything is opened, however
// the two names reach the one file.
TEST_F(PanelTest, OverdubOfAFileIntoItselfIsRefused) {
    const char* refused =
        "Sorry. The recording track and the playback track are the same file. Nothing was mixed.";
    WriteWave("take.wav", 16, 1, 22050, Pattern(4000));
    const std::vector<BYTE> before = ReadBytes("take.wav");
    std::filesystem::create_symlink(dir + "/take.wav", "soft.wav");
    std::filesystem::create_hard_link("take.wav", "hard.wav");
    // The pairs go from equal text through another spelling of the path to a symbolic link and a
    // hard link. The hard link is the strictest case: neither name leads to the other, and just
    // the identity of the file gives it away.
    const std::pair<const char*, const char*> names[] = {{"take.wav", "take.wav"},
                                                         {"take.wav", "./take.wav"},
                                                         {"soft.wav", "take.wav"},
                                                         {"take.wav", "hard.wav"}};
    Run([&](HWND p) {
        for (const auto& n : names) {
            SCOPED_TRACE(std::string(n.first) + " and " + n.second);
            modal.seen.clear();
            Type(IDC_RECORD_NAME, n.first);
            Type(IDC_PLAYBACK_NAME, n.second);
            Click(IDC_OVERDUB);
            ASSERT_EQ(modal.seen.size(), 1u) << modal.Describe();
            EXPECT_EQ(modal.seen[0].text, refused);
            EXPECT_EQ(modal.seen[0].caption, "Error Message");
            EXPECT_EQ(modal.seen[0].owner, p);
            EXPECT_EQ(modal.seen[0].type, static_cast<UINT>(MB_OK | MB_ICONEXCLAMATION));
            EXPECT_TRUE(Enabled(IDC_OVERDUB));
        }
    });
    // Compared once after all four attempts, so a change made by any of them would show.
    EXPECT_EQ(ReadBytes("take.wav"), before);
    // A refused overdub must not leave an undo record either, as there is nothing to put back.
    EXPECT_FALSE(OverdubUndoAvailable());
}

// Undo OverDub: nothing to undo at first; after an overdub, and across a
// restart, it puts the playback track back byte for byte and says which
// file; then there is nothing to undo again.
TEST_F(PanelTest, UndoOverdubPutsThePlaybackTrackBack) {
    // The recording is longer than the playback track, 3,000,000 bytes against 2,500,000. The size
    // check after the mix shows that the playback file keeps its own length.
    WriteWave("rec.wav", 16, 2, 44100, Pattern(3000000, 1));
    WriteWave("play.wav", 16, 2, 44100, Pattern(2500000, 2));
    const std::vector<BYTE> original = ReadBytes("play.wav");
    // Checks the overdub's own answer and, if the panel has a button for the command, that the
    // button agrees. GetDlgItem gives 0 where there is none, which is also why the test sends
    // WM_COMMAND instead of clicking.
    auto undoShown = [&](bool available) {
        EXPECT_EQ(OverdubUndoAvailable() != 0, available);
        if (GetDlgItem(panel, IDC_UNDO_OVERDUB) != 0) {
            EXPECT_EQ(Enabled(IDC_UNDO_OVERDUB), available);
        }
    };
    Run([&](HWND p) {
        undoShown(false);
        SendMessage(p, WM_COMMAND, IDC_UNDO_OVERDUB, 0);  // nothing happens
        EXPECT_TRUE(modal.seen.empty()) << modal.Describe();
        Type(IDC_RECORD_NAME, "rec.wav");
        Type(IDC_PLAYBACK_NAME, "play.wav");
        Click(IDC_OVERDUB);
        EXPECT_TRUE(modal.seen.empty()) << modal.Describe();
        undoShown(true);
    });
    const std::vector<BYTE> mixed = ReadBytes("play.wav");
    ASSERT_EQ(mixed.size(), original.size());
    // The mix must really have changed the samples, otherwise the later comparison with the
    // original would hold without any undo.
    EXPECT_NE(mixed, original);

    // Nothing is held over in memory on purpose: the engine is reset and WinMain runs anew, so the
    // undo has to be found through the record in the state folder.
    Run([&](HWND p) {  // a new start
        undoShown(true);
        SendMessage(p, WM_COMMAND, IDC_UNDO_OVERDUB, 0);
        ASSERT_EQ(modal.seen.size(), 1u) << modal.Describe();
        // The name was typed as plain play.wav, but the message gives the full path, so the record
        // identifies the file independently of the working folder.
        EXPECT_EQ(modal.seen[0].text,
                  "The last OverDub was undone: " + dir + "/play.wav is back as it was before it.");
        EXPECT_EQ(modal.seen[0].owner, p);
        // There is a single step of undo; using it leaves nothing to undo.
        undoShown(false);
    });
    EXPECT_EQ(ReadBytes("play.wav"), original);

    // A track changed since its overdub is not undone: that would lose the change.
    Run([&](HWND p) {
        Type(IDC_RECORD_NAME, "rec.wav");
        Type(IDC_PLAYBACK_NAME, "play.wav");
        Click(IDC_OVERDUB);
        // The new contents have the same format and length as before and differ just in their
        // samples, so a comparison of file sizes would not notice the change.
        WriteWave("play.wav", 16, 2, 44100, Pattern(2500000, 9));
        modal.seen.clear();
        SendMessage(p, WM_COMMAND, IDC_UNDO_OVERDUB, 0);
        ASSERT_EQ(modal.seen.size(), 1u) << modal.Describe();
        EXPECT_EQ(modal.seen[0].text,
                  "Sorry. " + dir +
                      "/play.wav has changed since the last OverDub, so the OverDub "
                      "cannot be undone.");
        // The refusal also gives up the record: the command is not offered again for a track that
        // no longer matches it.
        undoShown(false);
    });
    // The file still holds what was written after the overdub, neither the mix nor the older
    // samples.
    EXPECT_EQ(ReadWave("play.wav").data, Pattern(2500000, 9));
}

// An overdub cut short (its undo record still says "mixing", as a kill or a
// power cut leaves it) is put back when the program starts, which says so.
TEST_F(PanelTest, StartPutsBackAnOverdubThatDidNotFinish) {
    WriteWave("rec.wav", 16, 1, 22050, Pattern(300000, 1));
    WriteWave("play.wav", 16, 1, 22050, Pattern(300000, 2));
    const std::vector<BYTE> original = ReadBytes("play.wav");
    // A complete overdub is run first to obtain a genuine undo record and saved samples; the
    // record is then edited to look like one from a mix still under way.
    Run([&](HWND) {
        Type(IDC_RECORD_NAME, "rec.wav");
        Type(IDC_PLAYBACK_NAME, "play.wav");
        Click(IDC_OVERDUB);
    });
    ASSERT_NE(ReadBytes("play.wav"), original);
    // The record as it stands while the mix runs: state 1, checksum redone.
    const std::string manifest = dir + "/state/velmora/overdub.undo";
    std::vector<BYTE> m = ReadBytes(manifest);
    // The edits below use bytes up to 63 and iterators up to 64, so a shorter record must end the
    // test here.
    ASSERT_GE(m.size(), 64u);
    m[8] = 1;
    // The checksum occupies bytes 60 to 63 and is not part of its own sum: the bytes before it and
    // those after it are joined and summed. Without a matching sum the edited record would not
    // pass for a real one.
    std::vector<char> summed(m.begin(), m.begin() + 60);
    summed.insert(summed.end(), m.begin() + 64, m.end());
    const DWORD sum = JournalSum(summed.data(), summed.size(), 0);
    // Stored with the low byte first: a sum of 0x11223344 becomes 44 33 22 11 in bytes 60 to 63.
    for (int i = 0; i < 4; ++i) m[60 + i] = static_cast<BYTE>(sum >> (8 * i));
    WriteBytes(manifest, m);

    Run([&](HWND p) {
        // Nothing has been clicked in this run. The message is already listed when the script
        // begins, so the repair belongs to the program's start.
        ASSERT_EQ(modal.seen.size(), 1u) << modal.Describe();
        EXPECT_EQ(modal.seen[0].text,
                  "The last OverDub of " + dir +
                      "/play.wav did not finish. The file is back as it was before it.");
        EXPECT_EQ(modal.seen[0].owner, p);
        // The repair uses up the record; the file is back already, so there is no further undo to
        // offer.
        EXPECT_FALSE(OverdubUndoAvailable());
    });
    EXPECT_EQ(ReadBytes("play.wav"), original);
}

// Pure helpers --------------------------------------------------------------------

TEST(StatusText, FormatsBitsRateAndChannels) {
    // The rate is divided by 1000 with the remainder dropped: 22050 gives 22 and 999 gives 0. One
    // channel reads Mono and any other count, even 0, reads Stereo. The last row takes the largest
    // value of each type for the longest text, 29 characters, so the buffer needs at least 30 with
    // the terminator.
    struct Case {
        WORD bits, channels;
        DWORD rate;
        const char* text;
    } cases[] = {
        {16, 1, 22050, "16-bit, 22kHz, Mono"},
        {8, 2, 11025, "8-bit, 11kHz, Stereo"},
        {16, 2, 44100, "16-bit, 44kHz, Stereo"},
        {8, 1, 8000, "8-bit,  8kHz, Mono"},
        {16, 1, 96000, "16-bit, 96kHz, Mono"},
        {16, 1, 999, "16-bit,  0kHz, Mono"},
        {16, 0, 22050, "16-bit, 22kHz, Stereo"},
        {16, 6, 48000, "16-bit, 48kHz, Stereo"},
        {65535, 65535, 4294967295u, "65535-bit, 4294967kHz, Stereo"},
    };
    for (const Case& c : cases) {
        char text[STATUS_TEXT_CHARS];
        FormatStatusText(c.bits, c.channels, c.rate, text);
        EXPECT_STREQ(text, c.text);
    }
}

TEST(SameTrackFile, ComparesTheFilesNamed) {
    char pattern[] = "/tmp/velmora-names-XXXXXX";
    // This test does not use the panel fixture, so it makes its own folder and enters it; relative
    // names in the table depend on that.
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string d = pattern;
    const std::filesystem::path home = std::filesystem::current_path();
    std::filesystem::current_path(d);
    std::filesystem::create_directory("sub");
    WriteWave("a.wav", 8, 1, 8000, Pattern(10));
    // The same bytes as a.wav on purpose: two files with equal contents must still count as
    // different.
    WriteWave("b.wav", 8, 1, 8000, Pattern(10));
    std::filesystem::create_hard_link("a.wav", "sub/hard.wav");
    std::filesystem::create_symlink(d + "/a.wav", "soft.wav");
    // Names of existing files are matched by the file they reach, links included. Names not yet on
    // disk are matched by the place they would have, so new.wav and sub/new.wav differ. Two empty
    // names count as the same, and letter case matters.
    struct Case {
        std::string first, second;
        bool same;
    } cases[] = {
        {"a.wav", "a.wav", true},
        {"a.wav", "./a.wav", true},
        {"a.wav", d + "/a.wav", true},
        {"sub/../a.wav", "a.wav", true},
        {"a.wav", "sub/hard.wav", true},
        {"soft.wav", "a.wav", true},
        {"a.wav", "b.wav", false},
        {"new.wav", "./new.wav", true},  // neither exists yet
        {"new.wav", d + "/sub/../new.wav", true},
        {"new.wav", "sub/new.wav", false},
        {"a.wav", "new.wav", false},
        {"", "", true},
        {"", "a.wav", false},
        {"A.wav", "a.wav", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SameTrackFile(c.first.c_str(), c.second.c_str()) != 0, c.same)
            << "\"" << c.first << "\" and \"" << c.second << "\"";
    }
    // The working folder is left before it is deleted, so that the tests after this one do not run
    // from a folder that is gone.
    std::filesystem::current_path(home);
    std::filesystem::remove_all(d);
}

}  // namespace
