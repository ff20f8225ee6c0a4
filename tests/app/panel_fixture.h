// Test helper: starts the program as a user does (WinMain with the real
// resources, scripted sound devices, a fresh working folder) and works its
// panel through the real widgets.
#pragma once

#include "app/panel.h"
#include "engine/engine.h"
#include "engine/engine_test.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <QApplication>
#include <QKeyEvent>
#include <QWidget>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "app/panel.h"
#include "engine/engine.h"
#include "platform/mmio/mmio_test.h"
#include "platform/user/startup.h"
#include "platform/user/user_test.h"
#include "platform/wave/wave_script.h"
#include "res/resources.h"
#include "tests/ui/modal_script.h"
#include "tests/support/wave_bytes.h"

const char SAME_AS_RECORDING[] =
    "The filename is being used for recording. Please use another filename";
const char SAME_AS_PLAYBACK[] =
    "The filename is being used for Playback. Please use another filename";
const char DISK_FULL[] = "Disk Full ! Recording Operation Aborted";

class PanelTest : public ::testing::Test {
public:
    static void SetUpTestSuite() { PlatformSetup(&VelmoraResources, IDI_VELMORA); }

    void SetUp() override {
        ScriptedWave::Use(true);
        ScriptedWave::Reset();
        char pattern[] = "/tmp/velmora-panel-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        home = std::filesystem::current_path();
        std::filesystem::current_path(dir);
        setenv("XDG_STATE_HOME", (dir + "/state").c_str(), 1);  // the undo record
    }

    void TearDown() override {
        SetModalHook({});
        MmioFaults::FailNth(0);
        ScriptedWave::Reset();
        std::filesystem::current_path(home);
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }

    // Starts the program; `script` works the open panel, which is then closed
    // with Exit unless the script closed it. Returns WinMain's result.
    int Run(const std::function<void(HWND)>& script) {
        // Each run is a program start; the engine starts once per program.
        WaveEngineTestReset();
        ModalWatchdog watchdog(modal, 20000);
        modal.Install(
            [&](const ModalEvent& e) {
                panel = e.window;
                EXPECT_EQ(e.owner, 0u);
                script(panel);
                if (IsWindow(NotifyWindow) && EngineInitialised) ClickButton(panel, IDC_EXIT);
            },
            IDD_PANEL);
        const int result = WinMain(&VelmoraResources, nullptr, nullptr, SW_SHOWNORMAL);
        SetModalHook({});
        EXPECT_EQ(MmioFaults::OpenFiles(), 0) << "files left open at the program's end";
        return result;
    }

    // Acting as the user ------------------------------------------------------

    // Types `text` over the field's text; an empty text deletes it, as the
    // Delete key does with everything selected.
    void Type(int field, const std::string& text) {
        TypeText(panel, field, text);
        if (!text.empty()) return;
        QWidget* edit = WidgetOf(GetDlgItem(panel, field));
        ASSERT_NE(edit, nullptr);
        QKeyEvent press(QEvent::KeyPress, Qt::Key_Delete, Qt::NoModifier);
        QKeyEvent release(QEvent::KeyRelease, Qt::Key_Delete, Qt::NoModifier);
        QApplication::sendEvent(edit, &press);
        QApplication::sendEvent(edit, &release);
        ASSERT_EQ(ItemText(panel, field), "");
    }
    void Click(int id) { ClickButton(panel, id); }

    // Chooses a format in the format dialog and presses OK.
    void ChooseFormat(const std::vector<int>& buttons) {
        modal.answers.push_back([buttons](const ModalEvent& e) {
            EXPECT_EQ(e.templateId, IDD_FORMAT);
            for (int id : buttons) ClickButton(e.window, id);
            ClickButton(e.window, IDOK);
        });
        Click(IDC_WAVE_FORMAT);
    }

    void StartPlayback(const std::string& name) {
        Type(IDC_PLAYBACK_NAME, name);
        Click(IDC_PLAYBACK);
    }
    void StartRecording(const std::string& name) {
        Type(IDC_RECORD_NAME, name);
        Click(IDC_RECORD);
    }

    // The devices ------------------------------------------------------------

    // The output device plays every queued buffer until the track has run out.
    void PlayToTheEnd() {
        for (int i = 0; i < 1000 && ScriptedWave::CompleteOutput(); ++i) DispatchPostedMessages();
        DispatchPostedMessages();
    }
    // The input device fills the oldest queued buffer with `bytes`.
    void Capture(const std::vector<BYTE>& bytes, bool complete = true) {
        EXPECT_TRUE(ScriptedWave::RecordInput(bytes, complete));
        DispatchPostedMessages();
    }

    // What the panel shows ----------------------------------------------------

    std::string Text(int id) { return ItemText(panel, id); }
    bool Enabled(int id) { return IsWindowEnabled(GetDlgItem(panel, id)) != 0; }

    // Flags and buttons of both halves agree with the expected state.
    void ExpectHalves(bool recording, bool playing) {
        EXPECT_EQ(RecordingActive, recording ? 1 : 0);
        EXPECT_EQ(Enabled(IDC_RECORD), !recording);
        EXPECT_EQ(Enabled(IDC_STOP_RECORDING), recording);
        EXPECT_EQ(PlaybackActive, playing ? 1 : 0);
        EXPECT_EQ(Enabled(IDC_PLAYBACK), !playing);
        EXPECT_EQ(Enabled(IDC_STOP_PLAYBACK), playing);
        for (int id : {IDC_RECORD_PLAY, IDC_WAVE_FORMAT, IDC_ABOUT, IDC_EXIT, IDC_OVERDUB,
                       IDC_RECORD_NAME, IDC_PLAYBACK_NAME})
            EXPECT_TRUE(Enabled(id)) << "control " << id;
    }

    static int Calls(ScriptedWave::Call c) { return ScriptedWave::CallCount(c); }
    static int FirstCall(ScriptedWave::Call c) {
        const auto& log = ScriptedWave::CallLog();
        const auto it = std::find(log.begin(), log.end(), c);
        return it == log.end() ? -1 : static_cast<int>(it - log.begin());
    }
    static bool Exists(const std::string& name) { return std::filesystem::exists(name); }

    ModalScript modal;
    HWND panel = 0;
    std::string dir;
    std::filesystem::path home;
};
