// Record+Play's aligned head, through the scripted devices with timing
// snapshots put in by the test as a backend would note them.
#include <cmath>

#include "platform/wave/wave_timing.h"
#include "tests/engine/engine_fixture.h"

namespace {

constexpr DWORD kRate = 44100;
constexpr std::int64_t kSecond = 1'000'000'000;

// 16-bit stereo frames whose samples name the frame (1 + its index), so
// that what the track starts with shows what was dropped or padded.
std::vector<BYTE> NumberedFrames(int frames) {
    std::vector<BYTE> b;
    for (int i = 0; i < frames; ++i) {
        const int v = 1 + i % 30000;
        for (int c = 0; c < 2; ++c) {
            b.push_back(static_cast<BYTE>(v & 0xFF));
            b.push_back(static_cast<BYTE>(v >> 8));
        }
    }
    return b;
}

int FrameValue(const std::vector<BYTE>& data, size_t frame) {
    return static_cast<std::int16_t>(data[4 * frame] | data[4 * frame + 1] << 8);
}

// Snapshots of two devices whose true offset is `offset` frames: `pairs`
// record snapshots, each 5 ms after a playback one, plus one playback
// snapshot taken late (its pair is far off, as single pairs can be).
void NoteTiming(double offset, int pairs) {
    wave_timing::Timed(OutputDevice, wave_timing::Clock::Monotonic, kRate, kSecond / 20);
    wave_timing::Timed(InputDevice, wave_timing::Clock::Monotonic, kRate, kSecond / 20);
    for (int i = 0; i < pairs; ++i) {
        const std::int64_t tp = kSecond + i * kSecond / 50;
        const std::int64_t tr = tp + kSecond / 200;
        const double p = 9000 + i * 882.0;
        const double late = i == pairs / 2 ? 150 : 0;  // a snapshot taken late
        wave_timing::Note(OutputDevice, p - late, tp);
        wave_timing::Note(InputDevice, offset + p + 0.005 * kRate, tr);
    }
}

class AlignmentTest : public EngineTest {
protected:
    // Opens both streams as Record+Play does and starts them.
    void StartRecordPlay() {
        const TrackFormat format = {16, 2, kRate};
        RecordSetFormat(&format);
        ASSERT_EQ(RecordOpen(WAVE_MAPPER, Path("rec.wav").c_str()), 0u);
        WriteWave(Path("play.wav"), 16, 2, kRate, Pattern(20 * WAVE_BUFFER_BYTES, 3), 0);
        ASSERT_EQ(PlaybackOpen(WAVE_MAPPER, Path("play.wav").c_str()), 0u);
        ASSERT_EQ(PlaybackStart(), 0u);
        ASSERT_EQ(RecordStart(), 0u);
    }
};

}  // namespace

// The head is trimmed by the measured offset plus the card's round trip, or
// padded with silence when the recording started late; with no timing (a
// device without a clock) only the round trip counts.
TEST_F(AlignmentTest, TheHeadIsTrimmedOrPaddedByTheOffset) {
    struct Case {
        const char* name;
        bool timed;
        double offset;    // frames, as the devices report
        DWORD roundTrip;  // microseconds
        long head;        // frames the track starts after (negative: silence first)
    } cases[] = {
        {"no clock: unchanged", false, 0, 0, 0},
        {"no clock, round trip 1 ms", false, 0, 1000, 44},
        {"early by a fraction", true, 300.4, 0, 300},
        {"late: padded", true, -123.2, 0, -123},
        {"late, less the round trip", true, -123.2, 2000, -35},
        {"more than a buffer early", true, 12000, 0, 12000},
    };
    const int frames = 3 * WAVE_BUFFER_BYTES / 4 + 500;
    const std::vector<BYTE> recorded = NumberedFrames(frames);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordSetRoundTrip(c.roundTrip);
        StartRecordPlay();
        ASSERT_FALSE(HasFatalFailure());
        if (c.timed) NoteTiming(c.offset, 30);
        RecordAll(recorded);
        ASSERT_EQ(RecordStop(), 0u);
        DispatchPostedMessages();
        PlaybackClose();
        RecordClose();
        RecordSetRoundTrip(0);
        ScriptedWave::Reset();

        const WaveContents track = ReadWave(Path("rec.wav"));
        ASSERT_TRUE(track.finished);
        const long expectFrames = frames - c.head;
        ASSERT_EQ(static_cast<long>(track.data.size() / 4), expectFrames);
        if (c.head >= 0) {
            EXPECT_EQ(FrameValue(track.data, 0), 1 + c.head);
        } else {
            for (long i = 0; i < -c.head; ++i) ASSERT_EQ(FrameValue(track.data, i), 0) << i;
            EXPECT_EQ(FrameValue(track.data, -c.head), 1);
        }
        // From the aligned start on, every frame to the stop.
        EXPECT_EQ(FrameValue(track.data, track.data.size() / 4 - 1), 1 + (frames - 1) % 30000);
    }
}

// While the timing is not yet in, the first buffers back are held, never
// more than half the ring, so the device always has buffers to fill; the
// head is settled once enough pairs are in, or with what there is once half
// the ring is held.
TEST_F(AlignmentTest, BuffersAreHeldUntilTheTimingIsInWithinHalfTheRing) {
    StartRecordPlay();
    ASSERT_FALSE(HasFatalFailure());
    wave_timing::Timed(OutputDevice, wave_timing::Clock::Monotonic, kRate, kSecond);
    wave_timing::Timed(InputDevice, wave_timing::Clock::Monotonic, kRate, kSecond);
    const std::vector<BYTE> one(WAVE_BUFFER_BYTES, 1);
    for (int i = 1; i < WAVE_BUFFER_COUNT / 2; ++i) {
        ASSERT_TRUE(ScriptedWave::RecordInput(one, true));
        DispatchPostedMessages();
        EXPECT_EQ(ScriptedWave::InputQueued(), WAVE_BUFFER_COUNT - i);
    }
    EXPECT_EQ(RecordedSoFar(Path("rec.wav")), 44u) << "nothing written while held";
    ASSERT_TRUE(ScriptedWave::RecordInput(one, true));
    DispatchPostedMessages();
    EXPECT_EQ(ScriptedWave::InputQueued(), WAVE_BUFFER_COUNT) << "all given back at half the ring";
    EXPECT_EQ(RecordAligning, 0);

    // A second take with the pairs in from the start holds nothing.
    ASSERT_EQ(RecordStop(), 0u);
    DispatchPostedMessages();
    PlaybackClose();
    RecordClose();
    ScriptedWave::Reset();
    StartRecordPlay();
    ASSERT_FALSE(HasFatalFailure());
    NoteTiming(0, 30);
    ASSERT_TRUE(ScriptedWave::RecordInput(one, true));
    DispatchPostedMessages();
    EXPECT_EQ(ScriptedWave::InputQueued(), WAVE_BUFFER_COUNT);
}

// Stopping, or the playback closing, while buffers are held settles the
// head then: nothing recorded is lost.
TEST_F(AlignmentTest, AStopWhileHoldingWritesWhatWasHeld) {
    for (bool playbackFirst : {false, true}) {
        SCOPED_TRACE(playbackFirst ? "the playback closes first" : "the recording stops");
        StartRecordPlay();
        ASSERT_FALSE(HasFatalFailure());
        wave_timing::Timed(OutputDevice, wave_timing::Clock::Monotonic, kRate, kSecond);
        wave_timing::Timed(InputDevice, wave_timing::Clock::Monotonic, kRate, kSecond);
        const std::vector<BYTE> recorded = NumberedFrames(3 * WAVE_BUFFER_BYTES / 4);
        RecordAll(recorded);
        EXPECT_EQ(RecordAligning, 1);
        if (playbackFirst) {
            ASSERT_EQ(PlaybackClose(), 0u);
            EXPECT_EQ(RecordAligning, 0);
        }
        ASSERT_EQ(RecordStop(), 0u);
        DispatchPostedMessages();
        EXPECT_EQ(notices().back(), RECORDING_ENDED);
        PlaybackClose();
        RecordClose();
        ScriptedWave::Reset();
        EXPECT_EQ(ReadWave(Path("rec.wav")).data, recorded);
    }
}

// Plain Record, and a recording started while a playback was already
// running, are never moved, whatever the timing says.
TEST_F(AlignmentTest, PlainRecordIsUnchanged) {
    const TrackFormat format = {16, 2, kRate};
    RecordSetFormat(&format);
    RecordSetRoundTrip(5000);
    WriteWave(Path("play.wav"), 16, 2, kRate, Pattern(20 * WAVE_BUFFER_BYTES, 3), 0);
    for (bool playing : {false, true}) {
        SCOPED_TRACE(playing ? "while a playback runs" : "alone");
        if (playing) {
            ASSERT_EQ(PlaybackOpen(WAVE_MAPPER, Path("play.wav").c_str()), 0u);
            ASSERT_EQ(PlaybackStart(), 0u);
        }
        ASSERT_EQ(RecordOpen(WAVE_MAPPER, Path("rec.wav").c_str()), 0u);
        ASSERT_EQ(RecordStart(), 0u);
        EXPECT_EQ(RecordAligning, 0);
        const std::vector<BYTE> recorded = NumberedFrames(WAVE_BUFFER_BYTES / 4 + 10);
        RecordAll(recorded);
        ASSERT_EQ(RecordStop(), 0u);
        DispatchPostedMessages();
        RecordClose();
        PlaybackClose();
        ScriptedWave::Reset();
        EXPECT_EQ(ReadWave(Path("rec.wav")).data, recorded);
    }
    RecordSetRoundTrip(0);
}
