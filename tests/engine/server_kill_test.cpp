// The sound server killed in the middle of a recording, a playback and a
// Record+Play, at a spread of moments (the one that froze the program lay
// between 5.15 and 5.3 s into a recording), on both private servers
// through the ALSA backend and on PulseAudio through libpulse: no call of the engine may hang, the recording
// must be a finished track of what was received, the streams end with the
// usual reports and one notice each, and once the server is back the next
// recording and playback work. A hang kills the test by its alarm.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>

#include "tests/engine/engine_fixture.h"
#include "tests/support/sound_fixtures.h"

namespace {

enum class Rig { Pulse, PipeWire, PulseLibrary };  // the last: libpulse's backend
enum class Streams { Record, Play, RecordPlay };

struct KillCase {
    Rig rig;
    Streams streams;
    int killAtMillis;
    int signal;
};

std::string CaseName(const ::testing::TestParamInfo<KillCase>& info) {
    const KillCase& c = info.param;
    const char* streams = c.streams == Streams::Record ? "Record"
                          : c.streams == Streams::Play ? "Play"
                                                       : "RecordPlay";
    const char* rig = c.rig == Rig::Pulse      ? "Pulse"
                      : c.rig == Rig::PipeWire ? "PipeWire"
                                               : "PulseLibrary";
    return std::string(rig) + "_" + streams + "_" + std::to_string(c.killAtMillis) + "ms" +
           (c.signal == SIGKILL   ? "_kill"
            : c.signal == SIGSTOP ? "_stop"
                                  : "_term");
}

constexpr DWORD kRate = 44100;
constexpr DWORD kBytesPerSecond = kRate * 4;
constexpr int kHangSeconds = 60;

class ServerKillTest : public EngineTest, public ::testing::WithParamInterface<KillCase> {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        alarm(kHangSeconds);
        setenv("VELMORA_WAVE_BACKEND", GetParam().rig == Rig::PulseLibrary ? "pulse" : "alsa", 1);
        if (GetParam().rig == Rig::PipeWire)
            rig = std::make_unique<PipeWireLoop>();
        else
            rig = std::make_unique<PulseNullSink>();
        StartRigOrSkip(*rig);
        if (IsSkipped() || HasFailure()) return;
        ScriptedWave::Use(false);
        const TrackFormat format = {16, 2, kRate};
        RecordSetFormat(&format);
        WriteWave(Path("play.wav"), 16, 2, kRate, Pattern(12 * kBytesPerSecond));
        WriteWave(Path("short.wav"), 16, 2, kRate, Pattern(kBytesPerSecond / 2, 9));
    }
    void TearDown() override {
        EngineTest::TearDown();
        rig.reset();
        ScriptedWave::Use(true);
        unsetenv("VELMORA_WAVE_BACKEND");
        alarm(0);
    }

    // Runs `call` and notes how long the GUI thread was inside it.
    DWORD Timed(const std::function<DWORD()>& call) {
        const auto start = std::chrono::steady_clock::now();
        const DWORD result = call();
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::steady_clock::now() - start)
                              .count();
        longestCall = std::max<long long>(longestCall, took);
        return result;
    }

    bool WaitForNotices(size_t count, int timeoutMs) {
        return PumpMessagesUntil([&] { return notices().size() >= count; }, timeoutMs);
    }

    std::unique_ptr<SoundServerRig> rig;
    long long longestCall = 0;
};

TEST_P(ServerKillTest, StreamsEndWithWhatWasReceivedAndTheNextOnesWork) {
    const KillCase& c = GetParam();
    const bool recording = c.streams != Streams::Play;
    const bool playing = c.streams != Streams::Record;
    const std::string track = Path("rec.wav");
    if (recording) {
        ASSERT_EQ(Timed([&] { return RecordOpen(WAVE_MAPPER, track.c_str()); }), 0u);
        ASSERT_EQ(Timed(RecordStart), 0u);
    }
    if (playing) {
        ASSERT_EQ(Timed([&] { return PlaybackOpen(WAVE_MAPPER, Path("play.wav").c_str()); }), 0u);
        ASSERT_EQ(Timed(PlaybackStart), 0u);
    }
    PumpMessages(c.killAtMillis);
    ASSERT_TRUE(notices().empty()) << "a stream ended before the kill";
    rig->Kill(c.signal);

    // Each stream ends by itself, with its report and one notice, and the
    // panel's closes come back at once.
    const size_t streams = (recording ? 1 : 0) + (playing ? 1 : 0);
    ASSERT_TRUE(WaitForNotices(streams, 10000))
        << notices().size() << " of " << streams << " streams ended after the kill";
    for (const Notice& n : notices()) {
        EXPECT_TRUE(n == RECORDING_ENDED || n == PLAYBACK_ENDED) << n;
    }
    EXPECT_EQ(notices().size(), streams);
    EXPECT_EQ(log.boxes.size(), streams) << "one notice per stream";
    if (recording) {
        ASSERT_EQ(Timed(RecordClose), 0u);
    }
    if (playing) {
        ASSERT_EQ(Timed(PlaybackClose), 0u);
    }
    EXPECT_LT(longestCall, 2500) << "ms inside one engine call";

    if (recording) {
        const WaveContents t = ReadWave(track);
        ASSERT_TRUE(t.finished) << "the recording is no finished WAVE file (" << t.fileSize
                                << " bytes)";
        // Everything received: the whole time before the kill, less what a
        // server holds back (the PulseAudio monitor runs about 0.3 s late).
        const size_t least =
            static_cast<size_t>(std::max(c.killAtMillis - 1000, 0)) * kBytesPerSecond / 1000;
        EXPECT_GE(t.data.size(), least);
        EXPECT_LE(t.data.size(),
                  static_cast<size_t>(c.killAtMillis + 2000) * kBytesPerSecond / 1000);
        std::cout << "[ figures  ] " << t.data.size() * 1000 / kBytesPerSecond
                  << " ms recorded, killed at " << c.killAtMillis << " ms\n";
    }

    // The server comes back: the next recording and playback work.
    rig->Stop();
    ASSERT_EQ(rig->Start(), "");
    notices().clear();
    log.Clear();
    ASSERT_EQ(RecordOpen(WAVE_MAPPER, track.c_str()), 0u);
    ASSERT_EQ(RecordStart(), 0u);
    ASSERT_EQ(PlaybackOpen(WAVE_MAPPER, Path("short.wav").c_str()), 0u);
    ASSERT_EQ(PlaybackStart(), 0u);
    ASSERT_TRUE(WaitForNotices(1, 10000)) << "the next playback did not end";
    EXPECT_EQ(notices()[0], PLAYBACK_ENDED);
    ASSERT_EQ(PlaybackClose(), 0u);
    ASSERT_EQ(RecordStop(), 0u);
    ASSERT_TRUE(WaitForNotices(2, 10000)) << "the next recording did not end";
    EXPECT_EQ(notices()[1], RECORDING_ENDED);
    ASSERT_EQ(RecordClose(), 0u);
    const WaveContents again = ReadWave(track);
    EXPECT_TRUE(again.finished);
    EXPECT_GT(again.data.size(), 0u);
    EXPECT_TRUE(log.boxes.empty());
}

std::vector<KillCase> Cases() {
    std::vector<KillCase> all;
    for (Rig rig : {Rig::Pulse, Rig::PipeWire, Rig::PulseLibrary}) {
        for (int at : {1000, 3000, 5050, 5150, 5200, 5250, 5300, 5450})
            all.push_back({rig, Streams::Record, at, at == 5200 ? SIGKILL : SIGTERM});
        for (int at : {2000, 5150, 5300})
            all.push_back({rig, Streams::Play, at, at == 5150 ? SIGKILL : SIGTERM});
        for (int at : {1000, 5100, 5200, 5350})
            all.push_back({rig, Streams::RecordPlay, at, at == 5350 ? SIGKILL : SIGTERM});
        // A server that hangs (stopped) says nothing at all: the streams must
        // notice by themselves that nothing moves any more.
        all.push_back({rig, Streams::RecordPlay, 3000, SIGSTOP});
    }
    return all;
}

INSTANTIATE_TEST_SUITE_P(Rigs, ServerKillTest, ::testing::ValuesIn(Cases()), CaseName);

// A server that hangs before the streams open: the opens come back within a
// bounded time, as a busy device or as one that ends by itself.
using HungServerTest = ServerKillTest;

TEST_P(HungServerTest, OpensComeBack) {
    rig->Kill(SIGSTOP);
    const DWORD recordOpened =
        Timed([&] { return RecordOpen(WAVE_MAPPER, Path("rec.wav").c_str()); });
    const DWORD playbackOpened =
        Timed([&] { return PlaybackOpen(WAVE_MAPPER, Path("play.wav").c_str()); });
    std::cout << "[ figures  ] opens on a hung server: " << recordOpened << ", " << playbackOpened
              << ", the longer " << longestCall << " ms\n";
    EXPECT_NE(recordOpened, 1u);
    EXPECT_NE(playbackOpened, 1u);
    EXPECT_LT(longestCall, 2500);
}

INSTANTIATE_TEST_SUITE_P(Rigs, HungServerTest,
                         ::testing::Values(KillCase{Rig::Pulse, Streams::RecordPlay, 0, SIGSTOP},
                                           KillCase{Rig::PipeWire, Streams::RecordPlay, 0, SIGSTOP},
                                           KillCase{Rig::PulseLibrary, Streams::RecordPlay, 0,
                                                    SIGSTOP}),
                         CaseName);

}  // namespace
