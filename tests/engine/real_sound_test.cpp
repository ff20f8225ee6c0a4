// The engine's own calls over real ALSA devices: the file-backed device
// (exact bytes, no pacing) and a PulseAudio null sink whose monitor records
// what is played into it (real time).
#include <chrono>
#include <functional>
#include <iostream>

#include "tests/engine/engine_fixture.h"
#include "tests/support/sound_fixtures.h"

namespace {

const BYTE kSilence8 = 0x80;

class RealSoundTest : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        ScriptedWave::Use(false);
    }
    void TearDown() override {
        EngineTest::TearDown();
        ScriptedWave::Use(true);
    }

    static bool WaitForNotices(size_t count, int timeoutMs) {
        return PumpMessagesUntil([&] { return notices().size() >= count; }, timeoutMs);
    }

    // Handles posted messages one at a time, testing `done` after each: the
    // file-backed device records as fast as buffers come back, so a loop
    // that drains the whole queue first would rarely look up.
    static bool HandleMessagesUntil(const std::function<bool()>& done, int timeoutMs) {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            MSG msg;
            if (PeekMessage(&msg, 0, 0, 0, PM_REMOVE))
                DispatchMessage(&msg);
            else
                WaitMessageTimeout(10);
        }
        return true;
    }
};

struct SoundFormat {
    WORD bits, channels;
    DWORD rate;
};

std::vector<SoundFormat> AllFormats() {
    std::vector<SoundFormat> all;
    for (WORD bits : {8, 16})
        for (WORD channels : {1, 2})
            for (DWORD rate : {11025u, 22050u, 44100u}) all.push_back({bits, channels, rate});
    return all;
}

}  // namespace

// A played track arrives byte for byte, whatever its format.
TEST_F(RealSoundTest, FileDevicePlaysTheTrackByteForByte) {
    for (const SoundFormat& f : AllFormats()) {
        SCOPED_TRACE(::testing::Message()
                     << f.bits << " bits, " << f.channels << " channels, " << f.rate);
        notices().clear();
        FileAlsaDevice device;
        const size_t align = f.channels * f.bits / 8;
        const std::vector<BYTE> data =
            Pattern((2 * WAVE_BUFFER_BYTES + 1001) / align * align, f.rate + f.bits);
        WriteWave(Path("play.wav"), f.bits, f.channels, f.rate, data);
        ASSERT_EQ(PlaybackOpen(WAVE_MAPPER, Path("play.wav").c_str()), 0u);
        ASSERT_EQ(PlaybackStart(), 0u);
        ASSERT_TRUE(WaitForNotices(1, 10000)) << "playback did not end";
        EXPECT_EQ(notices(), std::vector<Notice>{PLAYBACK_ENDED});
        ASSERT_EQ(PlaybackClose(), 0u);
        const std::vector<BYTE> played = device.Played();
        ASSERT_EQ(played.size(), data.size());
        EXPECT_TRUE(played == data) << "the played bytes differ";
    }
    EXPECT_TRUE(log.boxes.empty());
}

// A recording holds exactly what the input supplied, and after it only the
// silence the device records once the input has run dry.
TEST_F(RealSoundTest, FileDeviceRecordsExactlyTheInput) {
    for (const SoundFormat& f : AllFormats()) {
        SCOPED_TRACE(::testing::Message()
                     << f.bits << " bits, " << f.channels << " channels, " << f.rate);
        notices().clear();
        FileAlsaDevice device;
        const size_t align = f.channels * f.bits / 8;
        const std::vector<BYTE> input =
            Pattern((3 * WAVE_BUFFER_BYTES + 777) / align * align, f.rate);
        device.SetInput(input);
        const TrackFormat format = {f.bits, f.channels, f.rate};
        RecordSetFormat(&format);
        const std::string track = Path("rec.wav");
        ASSERT_EQ(RecordOpen(WAVE_MAPPER, track.c_str()), 0u);
        ASSERT_EQ(RecordStart(), 0u);
        ASSERT_TRUE(
            HandleMessagesUntil([&] { return RecordedSoFar(track) >= 44 + input.size(); }, 10000))
            << "the input was not recorded";
        ASSERT_EQ(RecordStop(), 0u);
        ASSERT_TRUE(WaitForNotices(1, 10000)) << "the recording did not end";
        EXPECT_EQ(notices(), std::vector<Notice>{RECORDING_ENDED});
        ASSERT_EQ(RecordClose(), 0u);

        const WaveContents t = ReadWave(track);
        ASSERT_TRUE(t.finished);
        EXPECT_EQ(t.channels, f.channels);
        EXPECT_EQ(t.bits, f.bits);
        EXPECT_EQ(t.rate, f.rate);
        ASSERT_GE(t.data.size(), input.size());
        EXPECT_TRUE(std::equal(input.begin(), input.end(), t.data.begin()))
            << "the recording differs from the input";
        const BYTE silence = f.bits == 8 ? kSilence8 : 0;
        EXPECT_TRUE(std::all_of(t.data.begin() + input.size(), t.data.end(), [&](BYTE b) {
            return b == silence;
        })) << "more than silence after the input";
    }
    EXPECT_TRUE(log.boxes.empty());
}

namespace {

// 16-bit stereo frames that count 1, 2, 3 ... so that a lost or repeated
// frame shows at once.
std::vector<BYTE> CountingFrames(std::uint32_t frames) {
    std::vector<BYTE> v;
    v.reserve(4 * static_cast<size_t>(frames));
    for (std::uint32_t n = 1; n <= frames; ++n) PutLE(v, n, 4);
    return v;
}

std::uint32_t FrameAt(const std::vector<BYTE>& data, size_t frame) {
    return GetLE(data, 4 * frame, 4);
}

class PulseEngineTest : public RealSoundTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        StartRigOrSkip(sink);
        if (IsSkipped() || HasFailure()) return;
        ScriptedWave::Use(false);
    }
    PulseNullSink sink;
};

}  // namespace

// Record+Play over a real-time device: capture starts first, then the track
// plays into the sink; the recording of the sink's monitor holds every
// played frame once, in order, after the start offset.
TEST_F(PulseEngineTest, RecordingTheMonitorWhilePlayingLosesAndRepeatsNothing) {
    const std::uint32_t total = 44100 * 21;  // 21 s
    const std::vector<BYTE> played = CountingFrames(total);
    WriteWave(Path("play.wav"), 16, 2, 44100, played);
    const TrackFormat format = {16, 2, 44100};
    RecordSetFormat(&format);
    const std::string track = Path("rec.wav");
    ASSERT_EQ(RecordOpen(WAVE_MAPPER, track.c_str()), 0u);
    ASSERT_EQ(RecordStart(), 0u);
    ASSERT_EQ(PlaybackOpen(WAVE_MAPPER, Path("play.wav").c_str()), 0u);
    ASSERT_EQ(PlaybackStart(), 0u);

    ASSERT_TRUE(WaitForNotices(1, 40000)) << "playback did not end";
    EXPECT_EQ(notices(), std::vector<Notice>{PLAYBACK_ENDED});
    ASSERT_EQ(PlaybackClose(), 0u);
    // The monitor runs behind the sink: record on until the last frame is
    // on disk.
    auto lastFrameWritten = [&] {
        const size_t size = RecordedSoFar(track);
        if (size < 44 + played.size()) return false;
        std::ifstream in(track, std::ios::binary);
        const size_t tail = std::min<size_t>(size - 44, 4 * 44100) / 4 * 4;
        in.seekg(static_cast<std::streamoff>(size - tail));
        std::vector<BYTE> bytes(tail);
        in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(tail));
        for (size_t i = 0; i < tail / 4; i++)
            if (FrameAt(bytes, i) == total) return true;
        return false;
    };
    EXPECT_TRUE(PumpMessagesUntil(lastFrameWritten, 5000));
    ASSERT_EQ(RecordStop(), 0u);
    ASSERT_TRUE(WaitForNotices(2, 5000)) << "the recording did not end";
    EXPECT_EQ(notices()[1], RECORDING_ENDED);
    ASSERT_EQ(RecordClose(), 0u);

    const WaveContents t = ReadWave(track);
    ASSERT_TRUE(t.finished);
    const size_t frames = t.data.size() / 4;
    size_t start = 0;
    while (start < frames && FrameAt(t.data, start) == 0) ++start;
    ASSERT_LT(start, frames) << "nothing of the track was recorded";
    std::cout << "[ figures  ] the track starts " << start * 1000 / 44100
              << " ms into the recording\n";
    ASSERT_EQ(FrameAt(t.data, start), 1u) << "the start of the track is missing";
    ASSERT_GE(frames - start, total) << "the recording ends early";
    int bad = 0;
    for (std::uint32_t n = 1; n <= total && bad < 5; ++n) {
        const std::uint32_t got = FrameAt(t.data, start + n - 1);
        if (got != n) {
            ADD_FAILURE() << "frame " << n << " of the track reads as " << got;
            ++bad;
        }
    }
    EXPECT_TRUE(log.boxes.empty());
}
