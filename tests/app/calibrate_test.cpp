// The sound card's calibration: finding the click train in a recording, the
// settings file, and the whole command through the panel with the scripted
// device looped back at a known delay.
#include "app/calibrate.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "engine/engine_internal.h"
#include "tests/app/panel_fixture.h"
#include "tests/support/sound_fixtures.h"

namespace {

// Finding the clicks --------------------------------------------------------

struct Take {
    const char* name;
    DWORD rate;
    long lag;  // frames; negative: the take starts late
    double gain;
    int noise;               // peak of uniform noise added
    int hum;                 // peak of a 50 Hz hum on an offset of as much
    bool room;               // through a speaker and a room to a microphone
    std::vector<int> lost;   // clicks that never came back
    std::vector<int> moved;  // clicks that came back 3 ms later than the rest
    WORD result;
    WORD found;
};

// The train as a take of it would hold it: delayed, scaled, noisy.
std::vector<std::int16_t> Record(const Take& t) {
    std::vector<std::int16_t> train = MakeClickTrain(t.rate);
    const DWORD burst = t.rate / 200;  // well past a click's own length
    for (int k : t.lost) std::fill_n(train.begin() + ClickPosition(k, t.rate), burst, 0);
    for (int k : t.moved) {
        const DWORD at = ClickPosition(k, t.rate);
        const DWORD shift = 3 * t.rate / 1000;
        std::copy_backward(train.begin() + at, train.begin() + at + burst,
                           train.begin() + at + burst + shift);
        std::fill_n(train.begin() + at, shift, 0);
    }
    if (t.room) {
        // A speaker that rounds the click off and cannot hold an offset,
        // and a wall's echo 4 ms later at half the level.
        std::vector<double> heard(train.size(), 0);
        double low = 0, high = 0, lowBefore = 0;
        for (size_t n = 0; n < train.size(); ++n) {
            low += 0.5 * (train[n] - low);
            high = 0.95 * (high + low - lowBefore);
            lowBefore = low;
            heard[n] = high;
        }
        const size_t echo = 4 * t.rate / 1000;
        for (size_t n = train.size() - 1; n >= echo; --n) heard[n] += 0.5 * heard[n - echo];
        for (size_t n = 0; n < train.size(); ++n)
            train[n] = static_cast<std::int16_t>(std::lround(heard[n]));
    }
    std::vector<std::int16_t> take(train.size(), 0);
    unsigned seed = 12345;
    for (size_t n = 0; n < take.size(); ++n) {
        const long from = static_cast<long>(n) - t.lag;
        double v = from >= 0 && from < static_cast<long>(train.size()) ? train[from] * t.gain : 0;
        v += t.hum * (1 + std::sin(2 * M_PI * 50 * n / t.rate));
        if (t.noise) {
            seed = seed * 1103515245u + 12345u;
            v += static_cast<int>((seed >> 16) % (2 * t.noise + 1)) - t.noise;
        }
        take[n] = static_cast<std::int16_t>(std::lround(std::max(-32768.0, std::min(32767.0, v))));
    }
    return take;
}

TEST(ClickTrain, IsFoundAtItsDelayOrRefused) {
    const Take takes[] = {
        {"straight back", 44100, 0, 1.0, 0, 0, false, {}, {}, CLICKS_FOUND, 8},
        {"one frame late", 44100, 1, 1.0, 0, 0, false, {}, {}, CLICKS_FOUND, 8},
        {"12.5 ms late", 44100, 551, 1.0, 0, 0, false, {}, {}, CLICKS_FOUND, 8},
        {"a server's 350 ms", 44100, 15435, 1.0, 0, 0, false, {}, {}, CLICKS_FOUND, 8},
        {"quiet and inverted", 44100, 300, -0.05, 0, 0, false, {}, {}, CLICKS_FOUND, 8},
        {"noisy room", 44100, 2000, 0.3, 300, 0, false, {}, {}, CLICKS_FOUND, 8},
        {"humming microphone", 44100, 900, 0.5, 100, 8000, false, {}, {}, CLICKS_FOUND, 8},
        {"speaker and microphone", 44100, 1234, 0.4, 200, 2000, true, {}, {}, CLICKS_FOUND, 8},
        {"at 8 kHz", 8000, 100, 0.5, 50, 0, false, {}, {}, CLICKS_FOUND, 8},
        {"at 22.05 kHz", 22050, 275, 1.0, 0, 0, false, {}, {}, CLICKS_FOUND, 8},
        {"10 ms early", 44100, -441, 1.0, 0, 0, false, {}, {}, CLICKS_FOUND, 8},
        {"two clicks lost", 44100, 700, 1.0, 0, 0, false, {0, 5}, {}, CLICKS_FOUND, 6},
        {"three clicks lost", 44100, 700, 1.0, 0, 0, false, {1, 3, 6}, {}, CLICKS_TOO_FEW, 5},
        {"half disagree", 44100, 700, 1.0, 0, 0, false, {}, {1, 3, 5, 7}, CLICKS_TOO_FEW, 4},
        {"silence", 44100, 0, 0.0, 0, 0, false, {}, {}, CLICKS_NONE, 0},
        {"hiss only", 44100, 0, 0.0, 3000, 0, false, {}, {}, CLICKS_NONE, 0},
        {"lost in the hiss", 44100, 0, 0.1, 3000, 0, false, {}, {}, CLICKS_NONE, 0},
        {"one thump", 44100, 0, 1.0, 0, 0, false, {0, 1, 2, 3, 4, 5, 6}, {}, CLICKS_NONE, 0},
    };
    for (const Take& t : takes) {
        SCOPED_TRACE(t.name);
        const ClickSearch s = FindClickTrain(Record(t), t.rate);
        EXPECT_EQ(s.result, t.result);
        EXPECT_EQ(s.found, t.found);
        if (t.result != CLICKS_FOUND) continue;
        // The onset of a digital copy is exact to the frame; a speaker's
        // within the millisecond that matters.
        EXPECT_NEAR(s.lagMicros, std::lround(t.lag * 1e6 / t.rate), t.room ? 1000 : 0);
    }
    EXPECT_EQ(FindClickTrain({}, 44100).result, CLICKS_NONE);
}

// The train lasts long enough for a late server, with room after its last click.
TEST(ClickTrain, LeavesSilenceAfterItsClicksForTheDelay) {
    const std::vector<std::int16_t> train = MakeClickTrain(44100);
    const DWORD last = ClickPosition(CLICK_COUNT - 1, 44100);
    ASSERT_GT(train.size(), last + 2 * 44100);
    EXPECT_TRUE(std::all_of(train.begin() + last + 441, train.end(),
                            [](std::int16_t s) { return s == 0; }));
    EXPECT_TRUE(std::all_of(train.begin(), train.begin() + ClickPosition(0, 44100),
                            [](std::int16_t s) { return s == 0; }));
}

// The settings file -----------------------------------------------------------

// Points XDG_CONFIG_HOME at a fresh folder for the test, and back after.
class ConfigFolder {
public:
    ConfigFolder() {
        char pattern[] = "/tmp/velmora-config-XXXXXX";
        folder = mkdtemp(pattern);
        if (const char* was = std::getenv("XDG_CONFIG_HOME")) previous = was;
        setenv("XDG_CONFIG_HOME", folder.c_str(), 1);
    }
    ~ConfigFolder() {
        if (previous)
            setenv("XDG_CONFIG_HOME", previous->c_str(), 1);
        else
            unsetenv("XDG_CONFIG_HOME");
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
    std::string File() const { return folder + "/velmora/calibration"; }
    void Store(const std::string& text) const {
        std::filesystem::create_directories(folder + "/velmora");
        std::ofstream(File()) << text;
    }
    std::string Stored() const {
        std::ifstream in(File());
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    std::string folder;
    std::optional<std::string> previous;
};

TEST(CalibrationSettings, WriteReadAndRemove) {
    ConfigFolder config;
    DWORD us = 99;
    EXPECT_EQ(CalibrationRead(&us), SETTING_MISSING);
    EXPECT_EQ(us, 0u);
    EXPECT_EQ(CalibrationSettingsPath(), config.File());

    std::string reason;
    ASSERT_TRUE(CalibrationWrite(12494, &reason)) << reason;
    EXPECT_EQ(CalibrationRead(&us), SETTING_READ);
    EXPECT_EQ(us, 12494u);
    const std::string text = config.Stored();
    EXPECT_EQ(text.rfind("# ", 0), 0u) << "the file says what it is";
    EXPECT_NE(text.find("\nround_trip_us 12494\n"), std::string::npos) << text;
    struct stat st;
    ASSERT_EQ(stat(config.File().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    ASSERT_TRUE(CalibrationWrite(7, &reason)) << reason;
    EXPECT_EQ(CalibrationRead(&us), SETTING_READ);
    EXPECT_EQ(us, 7u);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(config.folder + "/velmora"),
                            std::filesystem::directory_iterator()),
              1)
        << "a temporary file was left behind";

    EXPECT_TRUE(CalibrationRemove(&reason)) << reason;
    EXPECT_FALSE(std::filesystem::exists(config.File()));
    EXPECT_TRUE(CalibrationRemove(&reason)) << "removing what is not there is no failure";
    EXPECT_EQ(CalibrationRead(&us), SETTING_MISSING);
}

TEST(CalibrationSettings, TakesOnlyAWellFormedFigure) {
    ConfigFolder config;
    const struct {
        const char* text;
        WORD result;
        DWORD us;
    } files[] = {
        {"round_trip_us 4321\n", SETTING_READ, 4321},
        {"# note\n\n  round_trip_us\t42\r\n", SETTING_READ, 42},
        {"colour blue\nround_trip_us 0", SETTING_READ, 0},
        {"# nothing but a comment\n", SETTING_MISSING, 0},
        {"", SETTING_MISSING, 0},
        {"round_trip_us abc\n", SETTING_MALFORMED, 0},
        {"round_trip_us -5\n", SETTING_MALFORMED, 0},
        {"round_trip_us 12x\n", SETTING_MALFORMED, 0},
        {"round_trip_us 5000001\n", SETTING_MALFORMED, 0},
        {"round_trip_us 99999999999999999999999\n", SETTING_MALFORMED, 0},
    };
    for (const auto& f : files) {
        SCOPED_TRACE(f.text);
        config.Store(f.text);
        DWORD us = 99;
        EXPECT_EQ(CalibrationRead(&us), f.result);
        EXPECT_EQ(us, f.us);
    }
}

TEST(CalibrationSettings, AnUnwritableFolderKeepsWhatWasThere) {
    ConfigFolder config;
    std::string reason;
    // The file's place is taken by a folder: the rename must fail, and the
    // temporary file go.
    std::filesystem::create_directories(config.File());
    EXPECT_FALSE(CalibrationWrite(1000, &reason));
    EXPECT_FALSE(reason.empty());
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(config.folder + "/velmora"),
                            std::filesystem::directory_iterator()),
              1);
    std::filesystem::remove(config.File());

    // The settings folder cannot be made (a file is in its way).
    const std::string blocked = config.folder + "/blocked";
    std::ofstream(blocked) << "x";
    setenv("XDG_CONFIG_HOME", blocked.c_str(), 1);
    reason.clear();
    EXPECT_FALSE(CalibrationWrite(1000, &reason));
    EXPECT_FALSE(reason.empty());
    DWORD us = 99;
    EXPECT_NE(CalibrationRead(&us), SETTING_READ);
    EXPECT_EQ(us, 0u);
}

TEST(CalibrationSettings, FallsBackToTheHomeFolder) {
    ConfigFolder config;
    const char* home = std::getenv("HOME");
    const std::string saved = home ? home : "";
    setenv("HOME", config.folder.c_str(), 1);
    for (const char* value : {"", "relative/place"}) {
        setenv("XDG_CONFIG_HOME", value, 1);
        EXPECT_EQ(CalibrationSettingsPath(), config.folder + "/.config/velmora/calibration")
            << value;
    }
    unsetenv("XDG_CONFIG_HOME");
    EXPECT_EQ(CalibrationSettingsPath(), config.folder + "/.config/velmora/calibration");
    setenv("HOME", saved.c_str(), 1);
}

// Through the panel -------------------------------------------------------------

class CalibrateTest : public PanelTest {
protected:
    void TearDown() override {
        CalibrationWaitLimit = 15000;
        PanelTest::TearDown();
    }

    // The Calibrate command: a click on the panel's button, or the command
    // the button gives where the panel has none.
    void OpenCalibration() {
        if (GetDlgItem(panel, IDC_CALIBRATE))
            Click(IDC_CALIBRATE);
        else
            SendMessage(panel, WM_COMMAND, IDC_CALIBRATE, 0);
    }

    // Opens the dialog and runs `inside` on it; it is closed with Escape.
    void InDialog(const std::function<void(HWND)>& inside) {
        modal.answers.push_back([this, inside](const ModalEvent& e) {
            EXPECT_EQ(e.templateId, IDD_CALIBRATE);
            EXPECT_EQ(e.owner, panel);
            inside(e.window);
            if (IsWindow(e.window)) PressKey(e.window, KEY_ESCAPE);
        });
        OpenCalibration();
    }

    static std::string Figure(HWND dialog) { return ItemText(dialog, IDC_CAL_FIGURE); }

    static int ScratchFoldersLeft() {
        int n = 0;
        for (const auto& e : std::filesystem::directory_iterator(std::getenv("XDG_RUNTIME_DIR")))
            if (e.path().filename().string().rfind("velmora-calibrate-", 0) == 0) ++n;
        return n;
    }

    ConfigFolder config;
};

// The scripted loopback adds a known delay; the measurement finds it to the
// frame (whatever figure was in use before: it measures without one), keeps
// it and hands it to the engine.
TEST_F(CalibrateTest, MeasuresTheLoopbacksDelay) {
    for (long frames : {0L, 551L, 3837L}) {
        SCOPED_TRACE(frames);
        ScriptedWave::Reset();
        ScriptedWave::Loopback(2 * frames);
        config.Store("round_trip_us 50000\n");
        const long want = std::lround(frames * 1e6 / 44100);
        std::string before, after;
        Run([&](HWND) {
            InDialog([&](HWND d) {
                before = Figure(d);
                PressKey(d, KEY_ENTER);  // Measure is the default button
                after = Figure(d);
            });
            ExpectHalves(false, false);
        });
        EXPECT_EQ(modal.seen.size(), 1u) << modal.Describe();
        modal.seen.clear();
        EXPECT_EQ(before, "Extra round trip: 50.0 ms");
        char shown[40];
        std::snprintf(shown, sizeof shown, "%.1f ms", want / 1000.0);
        EXPECT_NE(after.find(shown), std::string::npos) << after;
        EXPECT_NE(after.find("8 of 8 clicks"), std::string::npos) << after;

        DWORD stored = 0;
        EXPECT_EQ(CalibrationRead(&stored), SETTING_READ);
        EXPECT_EQ(stored, static_cast<DWORD>(want));
        EXPECT_EQ(RecordRoundTrip, stored);

        // Played as the clicks' own format, and nothing left behind.
        EXPECT_EQ(ScriptedWave::InputFormat().wBitsPerSample, 16);
        EXPECT_EQ(ScriptedWave::InputFormat().nChannels, 1);
        EXPECT_EQ(ScriptedWave::InputFormat().nSamplesPerSec, 44100u);
        EXPECT_FALSE(ScriptedWave::InputIsOpen());
        EXPECT_FALSE(ScriptedWave::OutputIsOpen());
        EXPECT_EQ(ScratchFoldersLeft(), 0);
        EXPECT_EQ(ChosenFormat.samplesPerSec, 22050u) << "the panel's own format is untouched";
    }
}

// Stored at one run, applied at the next start, and shown.
TEST_F(CalibrateTest, StartAppliesWhatIsStored) {
    const struct {
        const char* file;  // nullptr: none
        DWORD applied;
        const char* figure;
    } starts[] = {
        {"round_trip_us 4321\n", 4321, "Extra round trip: 4.3 ms"},
        {"round_trip_us 0\n", 0, "Extra round trip: 0.0 ms"},
        {nullptr, 0, "Extra round trip: 0.0 ms\nNot measured."},
        {"round_trip_us 4.3 ms\n", 0,
         "Extra round trip: 0.0 ms\nThe settings file could not be read."},
    };
    for (const auto& s : starts) {
        SCOPED_TRACE(s.figure);
        std::filesystem::remove(config.File());
        if (s.file) config.Store(s.file);
        RecordSetRoundTrip(99);
        std::string figure;
        Run([&](HWND) {
            EXPECT_EQ(RecordRoundTrip, s.applied);
            InDialog([&](HWND d) { figure = Figure(d); });
        });
        EXPECT_EQ(figure, s.figure);
    }
    EXPECT_EQ(modal.seen.size(), 4u) << modal.Describe();
}

// Reset, by its mnemonic, takes the figure off and out of the settings.
TEST_F(CalibrateTest, ResetRemovesTheFigure) {
    config.Store("round_trip_us 4321\n");
    std::string reset;
    Run([&](HWND) {
        InDialog([&](HWND d) {
            PressMnemonic(d, 'r');
            reset = Figure(d);
        });
        EXPECT_EQ(RecordRoundTrip, 0u);
    });
    EXPECT_EQ(reset, "Extra round trip: 0.0 ms\nReset: no round trip is taken off.");
    EXPECT_FALSE(std::filesystem::exists(config.File()));
    EXPECT_EQ(modal.seen.size(), 1u) << modal.Describe();
}

// Every way a measurement fails leaves the stored figure and the engine's as
// they were, and says why.
TEST_F(CalibrateTest, FailuresStoreNothing) {
    const struct {
        const char* name;
        std::function<void()> arrange;
        std::string box;  // the message box, or empty
        int notice;       // the notice, or 0
    } failures[] = {
        {"cable plugged into nothing", [] { ScriptedWave::Loopback(0, false); },
         "No click came back. Connect the sound card's output to its input (a cable, or a "
         "microphone close to the speaker), turn the volume up and measure again. Nothing was "
         "stored.",
         0},
        {"the devices never finish", [] { CalibrationWaitLimit = 100; },
         "The sound card did not finish playing the clicks. Nothing was stored.", 0},
        {"the disk fills",
         [] {
             ScriptedWave::Loopback(0);
             MmioFaults::FailNth(12, MmioFaults::OP_WRITE);  // well into the take
         },
         "The clicks' recording could not be written (is the disk full?). Nothing was stored.", 0},
        {"wave in busy", [] { ScriptedWave::FailAlways(ScriptedWave::IN_OPEN); }, "",
         IDD_WAVEIN_BUSY},
        {"wave out busy", [] { ScriptedWave::FailAlways(ScriptedWave::OUT_OPEN); }, "",
         IDD_WAVEOUT_BUSY},
    };
    for (const auto& f : failures) {
        SCOPED_TRACE(f.name);
        ScriptedWave::Reset();
        CalibrationWaitLimit = 15000;
        config.Store("round_trip_us 4321\n");
        f.arrange();
        std::string after;
        Run([&](HWND) {
            InDialog([&](HWND d) {
                ClickButton(d, IDC_CAL_MEASURE);
                after = Figure(d);
            });
        });
        ASSERT_EQ(modal.seen.size(), 2u) << modal.Describe();
        const ModalEvent& shown = modal.seen[1];
        if (f.notice) {
            EXPECT_EQ(shown.kind, ModalEvent::DialogOpened);
            EXPECT_EQ(shown.templateId, f.notice);
        } else {
            EXPECT_EQ(shown.kind, ModalEvent::MessageBoxOpened);
            EXPECT_EQ(shown.text, f.box);
            EXPECT_EQ(shown.caption, "Error Message");
            EXPECT_EQ(shown.type, static_cast<UINT>(MB_OK));
        }
        modal.seen.clear();
        EXPECT_EQ(after, "Extra round trip: 4.3 ms");
        EXPECT_EQ(config.Stored(), "round_trip_us 4321\n");
        EXPECT_EQ(RecordRoundTrip, 4321u);
        EXPECT_FALSE(ScriptedWave::InputIsOpen());
        EXPECT_FALSE(ScriptedWave::OutputIsOpen());
        EXPECT_EQ(ScratchFoldersLeft(), 0);
    }
}

// A measurement takes seconds: the dialog is repainted meanwhile (here a
// repaint asked for as it starts), while the devices are still open.
TEST_F(CalibrateTest, TheDialogIsRepaintedWhileItMeasures) {
    struct PaintSeen : QObject {
        bool whileOpen = false;
        bool eventFilter(QObject*, QEvent* event) override {
            if (event->type() == QEvent::Paint && ScriptedWave::InputIsOpen()) whileOpen = true;
            return false;
        }
    } paints;
    ScriptedWave::Reset();  // devices that never give their buffers back
    CalibrationWaitLimit = 200;
    Run([&](HWND) {
        InDialog([&](HWND d) {
            QWidget* dialog = WidgetOf(d);
            dialog->installEventFilter(&paints);
            dialog->update();
            ClickButton(d, IDC_CAL_MEASURE);
            dialog->removeEventFilter(&paints);
        });
    });
    modal.seen.clear();
    EXPECT_TRUE(paints.whileOpen);
}

TEST_F(CalibrateTest, RefusedWhileATrackRuns) {
    WriteWave("play.wav", 16, 1, 22050, Pattern(100000));
    Run([&](HWND) {
        StartPlayback("play.wav");
        ExpectHalves(false, true);
        OpenCalibration();
        ExpectHalves(false, true);
    });
    ASSERT_EQ(modal.seen.size(), 1u) << modal.Describe();
    EXPECT_EQ(modal.seen[0].kind, ModalEvent::MessageBoxOpened);
    EXPECT_EQ(modal.seen[0].caption, "Error Message");
    EXPECT_EQ(modal.seen[0].text,
              "Calibration needs the sound card to itself. Stop the recording and the playback, "
              "then calibrate.");
}

// A figure that cannot be kept still applies for this run, and says so.
TEST_F(CalibrateTest, AFigureThatCannotBeKeptStillApplies) {
    std::filesystem::create_directories(config.File());  // a folder in the file's place
    ScriptedWave::Loopback(2 * 551);
    Run([&](HWND) { InDialog([&](HWND d) { ClickButton(d, IDC_CAL_MEASURE); }); });
    ASSERT_EQ(modal.seen.size(), 2u) << modal.Describe();
    EXPECT_EQ(modal.seen[1].text.rfind("The round trip was measured at 12.5 ms and applies until "
                                       "Velmora ends, but it could not be kept in " +
                                           config.File(),
                                       0),
              0u)
        << modal.seen[1].text;
    EXPECT_EQ(RecordRoundTrip, 12494u);
}

// On the PulseAudio rig: the null sink's monitor records what is played
// into it, a perfect cable with a real server's timing. A cable has no round
// trip of its own: once Record+Play lines the two streams up as the server
// reports them, nothing is left to measure.
class PulseCalibrateTest : public CalibrateTest {
protected:
    void SetUp() override {
        CalibrateTest::SetUp();
        if (!PulseNullSink::Installed()) GTEST_SKIP() << "pulseaudio is not installed";
        ASSERT_EQ(sink.Start(), "") << "the private PulseAudio server did not start";
        ScriptedWave::Use(false);
    }
    void TearDown() override {
        CalibrateTest::TearDown();
        ScriptedWave::Use(true);
    }
    PulseNullSink sink;
};

TEST_F(PulseCalibrateTest, FindsNoExtraRoundTripThroughTheMonitor) {
    std::string figure;
    Run([&](HWND) {
        InDialog([&](HWND d) {
            ClickButton(d, IDC_CAL_MEASURE);
            figure = Figure(d);
        });
    });
    ASSERT_EQ(modal.seen.size(), 1u) << modal.Describe();
    EXPECT_NE(figure.find("8 of 8 clicks"), std::string::npos) << figure;
    DWORD stored = 0;
    EXPECT_EQ(CalibrationRead(&stored), SETTING_READ);
    EXPECT_LE(stored, 1000u) << figure;
}

}  // namespace
