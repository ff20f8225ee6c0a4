// A device lost in the middle of a stream (its sound server gone): the
// stream ends as at a stop, with everything recorded kept in a finished
// track, the panel told as usual, and one notice that says what happened.
#include <sys/stat.h>

#include "tests/engine/engine_fixture.h"

namespace {

const size_t B = WAVE_BUFFER_BYTES;

class LostDeviceTest : public EngineTest {
protected:
    std::string track() const { return Path("rec.wav"); }
    std::string RecordingNotice() const {
        return "The sound device stopped during the recording. Everything recorded up to then "
               "is kept in " +
               track() + ".";
    }
    std::string PlaybackNotice() const {
        return "The sound device stopped during the playback of " + Path("play.wav") +
               ". The track itself is unchanged.";
    }
};

// Lost while recording, with one buffer back and written, one partly filled
// and the rest empty; or lost before the start, so that every buffer comes
// straight back.
TEST_F(LostDeviceTest, RecordingEndsWithEverythingReceivedAndOneNotice) {
    struct Case {
        const char* what;
        bool loseBeforeStart;
        size_t partly;
    };
    const Case cases[] = {{"mid-recording", false, 100}, {"before the start", true, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        notices().clear();
        log.Clear();
        const std::vector<BYTE> full = Pattern(B, 3);
        const std::vector<BYTE> part = Pattern(c.partly, 5);
        ASSERT_EQ(RecordOpen(WAVE_MAPPER, track().c_str()), 0u);
        if (c.loseBeforeStart) {
            ASSERT_TRUE(ScriptedWave::LoseInput());
        }
        DispatchPostedMessages();
        ASSERT_EQ(RecordStart(), 0u);
        std::vector<BYTE> expected;
        if (!c.loseBeforeStart) {
            RecordAll(full);
            ASSERT_TRUE(ScriptedWave::RecordInput(part, false));
            ASSERT_TRUE(ScriptedWave::LoseInput());
            expected = full;
            expected.insert(expected.end(), part.begin(), part.end());
        }
        DispatchPostedMessages();

        EXPECT_EQ(notices(), std::vector<Notice>{RECORDING_ENDED});
        EXPECT_EQ(log.Texts(), std::vector<std::string>{RecordingNotice()});
        ASSERT_EQ(log.boxes.size(), 1u);
        EXPECT_EQ(log.boxes[0].openFiles, 0) << "the track is finished before the notice";
        const WaveContents t = ReadWave(track());
        EXPECT_TRUE(t.finished);
        EXPECT_EQ(t.data, expected);
        EXPECT_EQ(RecordStop(), 1u) << "nothing runs any more";

        // The panel closes the stream on the report; the next one opens a
        // device of its own.
        EXPECT_EQ(RecordClose(), 0u);
        EXPECT_FALSE(ScriptedWave::InputIsOpen());
        EXPECT_EQ(GlobalBlocksInUse(), blocksBefore);
    }
    notices().clear();
    log.Clear();
    ASSERT_EQ(RecordOpen(WAVE_MAPPER, track().c_str()), 0u);
    ASSERT_EQ(RecordStart(), 0u);
    RecordAll(Pattern(B, 7));
    ASSERT_EQ(RecordStop(), 0u);
    DispatchPostedMessages();
    EXPECT_EQ(notices(), std::vector<Notice>{RECORDING_ENDED});
    EXPECT_TRUE(log.boxes.empty());
    EXPECT_EQ(ReadWave(track()).data, Pattern(B, 7));
}

// The notice names the track whole, however long its name: 600 characters
// of two bytes each, past a thousand bytes.
TEST_F(LostDeviceTest, TheNoticeNamesALongTrackWhole) {
    std::string name = Path("");
    for (int i = 0; i < 5; ++i) {
        std::string component;
        for (int k = 0; k < 120; ++k) component += "\xc3\xa9";
        name += component + "/";
        ASSERT_EQ(mkdir(name.c_str(), 0700), 0) << name;
    }
    name += "rec.wav";
    ASSERT_GT(name.size(), 1200u);
    ASSERT_EQ(RecordOpen(WAVE_MAPPER, name.c_str()), 0u);
    ASSERT_EQ(RecordStart(), 0u);
    ASSERT_TRUE(ScriptedWave::LoseInput());
    DispatchPostedMessages();
    EXPECT_EQ(log.Texts(),
              std::vector<std::string>{"The sound device stopped during the recording. Everything "
                                       "recorded up to then is kept in " +
                                       name + "."});
    EXPECT_EQ(RecordClose(), 0u);
}

// A stop already draining when the device goes ends as the stop would have:
// no notice, nothing lost.
TEST_F(LostDeviceTest, LossDuringAStopsDrainChangesNothing) {
    ASSERT_EQ(RecordOpen(WAVE_MAPPER, track().c_str()), 0u);
    ASSERT_EQ(RecordStart(), 0u);
    RecordAll(Pattern(B, 2));
    ASSERT_EQ(RecordStop(), 0u);
    ASSERT_TRUE(ScriptedWave::LoseInput());
    DispatchPostedMessages();
    EXPECT_EQ(notices(), std::vector<Notice>{RECORDING_ENDED});
    EXPECT_TRUE(log.boxes.empty());
    EXPECT_EQ(ReadWave(track()).data, Pattern(B, 2));
}

// Lost with more of the track to read, or with the whole track queued
// already (the loss then gives back its last buffers unplayed, which looks
// like the end of the track until the loss is reported).
TEST_F(LostDeviceTest, PlaybackEndsWithOneNoticeAndPlaysAgainAfter) {
    for (size_t buffers : {20u, 3u}) {
        SCOPED_TRACE(::testing::Message() << buffers << " buffers");
        notices().clear();
        log.Clear();
        OpenTrack(Pattern(buffers * B));
        ASSERT_EQ(PlaybackStart(), 0u);
        ASSERT_TRUE(ScriptedWave::CompleteOutput());
        DispatchPostedMessages();
        ASSERT_TRUE(ScriptedWave::LoseOutput());
        DispatchPostedMessages();
        EXPECT_EQ(notices(), std::vector<Notice>{PLAYBACK_ENDED});
        EXPECT_EQ(log.Texts(), std::vector<std::string>{PlaybackNotice()});
        EXPECT_EQ(ScriptedWave::OutputQueued(), 0);
        EXPECT_EQ(PlaybackClose(), 0u);
        EXPECT_FALSE(ScriptedWave::OutputIsOpen());
        EXPECT_EQ(GlobalBlocksInUse(), blocksBefore);
    }
    notices().clear();
    log.Clear();
    ASSERT_EQ(PlaybackOpen(WAVE_MAPPER, Path("play.wav").c_str()), 0u);
    ASSERT_EQ(PlaybackStart(), 0u);
    EXPECT_EQ(PlayOut(), 3);
    EXPECT_EQ(notices(), std::vector<Notice>{PLAYBACK_ENDED});
    EXPECT_TRUE(log.boxes.empty());
}

// A loss reported for a device closed since, or for the other direction,
// is not this stream's.
TEST_F(LostDeviceTest, LossOfAnotherDeviceIsIgnored) {
    OpenTrack(Pattern(20 * B));
    ASSERT_EQ(PlaybackStart(), 0u);
    ASSERT_EQ(RecordOpen(WAVE_MAPPER, track().c_str()), 0u);
    ASSERT_EQ(RecordStart(), 0u);
    ASSERT_TRUE(ScriptedWave::LoseInput());
    DispatchPostedMessages();
    EXPECT_EQ(notices(), std::vector<Notice>{RECORDING_ENDED});
    EXPECT_EQ(PlaybackRunning, 1);
    SendMessage(NotifyWindow, MM_WAVE_LOST, OutputDevice + 100, 0);
    EXPECT_EQ(PlaybackRunning, 1);
    EXPECT_EQ(log.boxes.size(), 1u);
}

}  // namespace
