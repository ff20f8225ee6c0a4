// The playback stream over the scripted output device.
#include "tests/engine/engine_fixture.h"

using PlaybackTest = EngineTest;
using ScriptedWave::Call;

// Whatever the length, the device plays the track's bytes exactly, the
// stream ends with one notification and gives everything back.
TEST_F(PlaybackTest, PlaysTracksOfEveryLengthByteForByte) {
    const size_t B = WAVE_BUFFER_BYTES;
    for (size_t length :
         {size_t(1), size_t(1000), B, B + 1, 16 * B - 1, 16 * B, 16 * B + 1, 40 * B + 123}) {
        SCOPED_TRACE(length);
        notices().clear();
        ScriptedWave::Reset();
        const std::vector<BYTE> data = Pattern(length, static_cast<unsigned>(length));
        OpenTrack(data);
        ASSERT_EQ(PlaybackStart(), 0u);
        const size_t buffers = (length + B - 1) / B;
        EXPECT_EQ(ScriptedWave::OutputQueued(), static_cast<int>(std::min<size_t>(buffers, 16)));
        EXPECT_EQ(PlaybackQueued, std::min<size_t>(buffers, 16));
        EXPECT_EQ(SourceExhausted, buffers < 16 ? 1 : 0);
        EXPECT_EQ(PlaybackRunning, 1);

        EXPECT_EQ(PlayOut(), static_cast<int>(buffers));
        EXPECT_EQ(ScriptedWave::PlayedBytes(), data);
        EXPECT_EQ(notices(), std::vector<Notice>{PLAYBACK_ENDED});
        EXPECT_EQ(PlaybackRunning, 0);
        EXPECT_EQ(PlaybackQueued, 0);
        EXPECT_EQ(MmioFaults::OpenFiles(), 0);  // the drain closed the track
        EXPECT_EQ(PlaybackOpened, 1);

        EXPECT_EQ(PlaybackClose(), 0u);
        EXPECT_FALSE(ScriptedWave::OutputIsOpen());
        EXPECT_EQ(GlobalBlocksInUse(), blocksBefore);
        EXPECT_TRUE(log.boxes.empty());
    }
}

// A track primes as many buffers as it fills, up to the ring's sixteen; the
// rest are refilled as buffers come back, and the stream ends with its last
// return, not before.
TEST_F(PlaybackTest, PrimesWhatTheTrackFillsThenRunsOutWithTheLastReturn) {
    const size_t B = WAVE_BUFFER_BYTES;
    struct Case {
        const char* what;
        size_t bytes;
        int primed;
        int written;  // in all
        DWORD firstLength;
    };
    const Case cases[] = {
        {"short track", 1000, 1, 1, 1000},
        {"sixteen full buffers", 16 * B, 16, 16, static_cast<DWORD>(B)},
        {"twenty and a bit", 20 * B + 7, 16, 21, static_cast<DWORD>(B)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        notices().clear();
        const int writesBefore = ScriptedWave::CallCount(ScriptedWave::OUT_WRITE);
        const size_t playedBefore = ScriptedWave::PlayedBytes().size();
        OpenTrack(Pattern(c.bytes));
        ASSERT_EQ(PlaybackStart(), 0u);
        EXPECT_EQ(ScriptedWave::CallCount(ScriptedWave::OUT_WRITE) - writesBefore, c.primed);
        EXPECT_EQ(PlaybackPool.slot[0].header->dwBufferLength, c.firstLength);
        for (int i = 1; i < c.written; i++) {
            ASSERT_TRUE(ScriptedWave::CompleteOutput());
            DispatchPostedMessages();
        }
        EXPECT_TRUE(notices().empty()) << "ended before its last return";
        EXPECT_EQ(SourceExhausted, 1);
        ASSERT_TRUE(ScriptedWave::CompleteOutput());
        EXPECT_TRUE(notices().empty());  // posted, not reported inside the device call
        DispatchPostedMessages();
        EXPECT_EQ(notices(), std::vector<Notice>{PLAYBACK_ENDED});
        EXPECT_EQ(ScriptedWave::CallCount(ScriptedWave::OUT_WRITE) - writesBefore, c.written);
        const std::vector<BYTE>& played = ScriptedWave::PlayedBytes();
        EXPECT_EQ(std::vector<BYTE>(played.begin() + playedBefore, played.end()), Pattern(c.bytes));
        ASSERT_EQ(PlaybackClose(), 0u);
    }
}

// The "data" chunk claims three buffers but the file ends 100 bytes into the
// second: that buffer is played with what was read, and the stream runs out
// as usual, after one message.
TEST_F(PlaybackTest, TruncatedTrackPlaysWhatWasReadThenEnds) {
    const std::vector<BYTE> data = Pattern(WAVE_BUFFER_BYTES + 100);
    OpenTrack(data, 3 * WAVE_BUFFER_BYTES);
    ASSERT_EQ(PlaybackStart(), 0u);
    EXPECT_EQ(log.Texts(), std::vector<std::string>{"Failed to read data chunk!"});
    EXPECT_EQ(ScriptedWave::OutputQueued(), 2);
    PlayOut();
    EXPECT_EQ(ScriptedWave::PlayedBytes(), data);
    EXPECT_EQ(notices(), std::vector<Notice>{PLAYBACK_ENDED});
    EXPECT_EQ(log.boxes.size(), 1u);
}

// The read failure's box lets the devices' returns through: here the device
// plays out what was queued while it is open, so the stream runs out, ends
// and is closed behind the box. Priming then stops there: one message, and
// no call on the closed device.
TEST_F(PlaybackTest, TruncatedTrackClosedBehindItsBox) {
    const std::vector<BYTE> data = Pattern(WAVE_BUFFER_BYTES + 100);
    OpenTrack(data, 3 * WAVE_BUFFER_BYTES);
    SetModalHook([&](const ModalEvent& e) {
        log.Note(e);
        while (ScriptedWave::CompleteOutput()) DispatchPostedMessages();
        DispatchPostedMessages();
        if (notices() == std::vector<Notice>{PLAYBACK_ENDED}) PlaybackClose();
        AnswerMessageBox(e.window);
    });
    EXPECT_EQ(PlaybackStart(), 0u);
    SetModalHook({});
    EXPECT_EQ(log.Texts(), std::vector<std::string>{"Failed to read data chunk!"});
    EXPECT_EQ(notices(), std::vector<Notice>{PLAYBACK_ENDED});
    EXPECT_EQ(PlaybackOpened, 0);
    EXPECT_FALSE(ScriptedWave::OutputIsOpen());
    EXPECT_EQ(ScriptedWave::PlayedBytes(),
              std::vector<BYTE>(data.begin(), data.begin() + WAVE_BUFFER_BYTES));
}

TEST_F(PlaybackTest, StopWhilePlayingDrainsWithOneNotification) {
    const std::vector<BYTE> data = Pattern(40 * WAVE_BUFFER_BYTES);
    OpenTrack(data);
    ASSERT_EQ(PlaybackStart(), 0u);
    for (int i = 0; i < 5; i++) {
        ASSERT_TRUE(ScriptedWave::CompleteOutput());
        DispatchPostedMessages();
    }
    EXPECT_EQ(PlaybackStop(), 0u);
    EXPECT_EQ(PlaybackRunning, 0);
    EXPECT_EQ(PlaybackStop(), 1u);  // a second time: nothing happens
    EXPECT_EQ(ScriptedWave::CallCount(ScriptedWave::OUT_RESET), 1);
    DispatchPostedMessages();
    EXPECT_EQ(notices(), std::vector<Notice>{PLAYBACK_ENDED});
    EXPECT_EQ(ScriptedWave::OutputQueued(), 0);
    EXPECT_EQ(MmioFaults::OpenFiles(), 0);
    const std::vector<BYTE>& played = ScriptedWave::PlayedBytes();
    ASSERT_EQ(played.size(), 5u * WAVE_BUFFER_BYTES);
    EXPECT_TRUE(std::equal(played.begin(), played.end(), data.begin()));
}

TEST_F(PlaybackTest, StopWhileRunningOutDrainsWithOneNotification) {
    OpenTrack(Pattern(3 * WAVE_BUFFER_BYTES));
    ASSERT_EQ(PlaybackStart(), 0u);
    ASSERT_EQ(SourceExhausted, 1);
    ASSERT_TRUE(ScriptedWave::CompleteOutput());
    DispatchPostedMessages();
    EXPECT_EQ(PlaybackStop(), 0u);
    DispatchPostedMessages();
    EXPECT_EQ(notices(), std::vector<Notice>{PLAYBACK_ENDED});
    EXPECT_FALSE(ScriptedWave::CompleteOutput());
    EXPECT_EQ(PlaybackClose(), 0u);
    DispatchPostedMessages();
    EXPECT_EQ(notices().size(), 1u);
}

TEST_F(PlaybackTest, RefusalsChangeNothing) {
    TrackFormat f = {1, 2, 3};
    EXPECT_EQ(PlaybackGetFormat(&f), 1u);
    EXPECT_EQ(f.bitsPerSample, 1);
    EXPECT_EQ(f.channels, 2);
    EXPECT_EQ(f.samplesPerSec, 3u);
    EXPECT_EQ(PlaybackStart(), 1u);
    EXPECT_EQ(PlaybackStop(), 1u);
    EXPECT_EQ(PlaybackClose(), 0u);  // closing a closed stream is no failure

    WriteWave(Path("play.wav"), 8, 1, 22050, Pattern(100));
    ASSERT_EQ(PlaybackOpen(WAVE_MAPPER, Path("play.wav").c_str()), 0u);
    EXPECT_EQ(PlaybackOpen(WAVE_MAPPER, Path("play.wav").c_str()), 1u);
    EXPECT_EQ(PlaybackGetFormat(&f), 0u);
    EXPECT_EQ(f.bitsPerSample, 8);
    EXPECT_EQ(f.channels, 1);
    EXPECT_EQ(f.samplesPerSec, 22050u);
    const PCMWAVEFORMAT opened = ScriptedWave::OutputFormat();
    EXPECT_EQ(opened.nSamplesPerSec, 22050u);
    EXPECT_EQ(opened.nBlockAlign, 1);
    EXPECT_EQ(PlaybackStop(), 1u);  // open, not running
    ASSERT_EQ(PlaybackStart(), 0u);
    EXPECT_EQ(PlaybackStart(), 1u);
    EXPECT_EQ(ScriptedWave::CallCount(ScriptedWave::OUT_WRITE), 1);
    EXPECT_EQ(ScriptedWave::CallCount(ScriptedWave::OUT_OPEN), 1);
    EXPECT_TRUE(log.boxes.empty());
}

TEST_F(PlaybackTest, BusyDeviceGivesTwoAndClosesTheTrack) {
    WriteWave(Path("play.wav"), 16, 2, 44100, Pattern(100));
    ScriptedWave::FailAlways(ScriptedWave::OUT_OPEN);
    EXPECT_EQ(PlaybackOpen(WAVE_MAPPER, Path("play.wav").c_str()), 2u);
    EXPECT_TRUE(log.boxes.empty());
    EXPECT_EQ(MmioFaults::OpenFiles(), 0);
    EXPECT_EQ(GlobalBlocksInUse(), blocksBefore);
    EXPECT_EQ(PlaybackOpened, 0);
}

TEST_F(PlaybackTest, UnplayableTrackIsRefusedWithTheReadersMessage) {
    EXPECT_EQ(PlaybackOpen(WAVE_MAPPER, Path("missing.wav").c_str()), 1u);
    EXPECT_EQ(log.Texts(), std::vector<std::string>{"Cannot read file!"});
    EXPECT_FALSE(ScriptedWave::OutputIsOpen());
    EXPECT_EQ(GlobalBlocksInUse(), blocksBefore);
    EXPECT_EQ(PlaybackOpened, 0);
}

// The panel closes an opened stream without starting it when the track's
// rate does not suit the recording.
TEST_F(PlaybackTest, CloseWithoutStartClosesTrackAndDevice) {
    OpenTrack(Pattern(100));
    ASSERT_EQ(MmioFaults::OpenFiles(), 1);
    EXPECT_EQ(PlaybackClose(), 0u);
    EXPECT_EQ(MmioFaults::OpenFiles(), 0);
    EXPECT_FALSE(ScriptedWave::OutputIsOpen());
    EXPECT_EQ(GlobalBlocksInUse(), blocksBefore);
    // And the stream opens again.
    OpenTrack(Pattern(100));
}

struct PrimingFailure {
    Call call;
    int nth;
    const char* text;
};

// A device call failing while priming: its message, the track closed, 1;
// the close that follows brings back what was queued, leaves the device
// closed, gives back the pool and reports nothing.
TEST_F(PlaybackTest, PrimingFailures) {
    const PrimingFailure cases[] = {
        {ScriptedWave::OUT_PREPARE, 1, "WaveOutPrepareHeader Error"},
        {ScriptedWave::OUT_PREPARE, 4, "WaveOutPrepareHeader Error"},
        {ScriptedWave::OUT_WRITE, 1, "Cannot Start Wave Out device!"},
        {ScriptedWave::OUT_WRITE, 16, "Cannot Start Wave Out device!"},
    };
    for (const PrimingFailure& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.text << " at " << c.nth);
        ScriptedWave::Reset();
        log.boxes.clear();
        notices().clear();
        OpenTrack(Pattern(20 * WAVE_BUFFER_BYTES));
        ScriptedWave::FailCall(c.call, c.nth);
        EXPECT_EQ(PlaybackStart(), 1u);
        EXPECT_EQ(log.Texts(), std::vector<std::string>{c.text});
        EXPECT_EQ(MmioFaults::OpenFiles(), 0);
        EXPECT_EQ(PlaybackRunning, c.nth > 1 ? 1 : 0);
        EXPECT_EQ(ScriptedWave::OutputQueued(), c.nth - 1);

        EXPECT_EQ(PlaybackClose(), 0u);
        EXPECT_FALSE(ScriptedWave::OutputIsOpen());
        EXPECT_EQ(ScriptedWave::OutputQueued(), 0);
        EXPECT_EQ(GlobalBlocksInUse(), blocksBefore);
        DispatchPostedMessages();
        EXPECT_TRUE(notices().empty());
        EXPECT_EQ(log.boxes.size(), 1u);
        EXPECT_EQ(PlaybackOpened, 0);
    }
}

// A device call failing at a refill: its message, the track closed, that
// buffer rests, and the others run out to the usual notification.
TEST_F(PlaybackTest, RefillFailures) {
    const PrimingFailure cases[] = {
        {ScriptedWave::OUT_PREPARE, 1, "waveOutPrepareHeader Error"},
        {ScriptedWave::OUT_WRITE, 1, "Cannot Start Wave Out device!"},
        {ScriptedWave::OUT_WRITE, 3, "Cannot Start Wave Out device!"},
    };
    for (const PrimingFailure& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.text << " at refill " << c.nth);
        ScriptedWave::Reset();
        log.boxes.clear();
        notices().clear();
        const std::vector<BYTE> data = Pattern(40 * WAVE_BUFFER_BYTES);
        OpenTrack(data);
        ASSERT_EQ(PlaybackStart(), 0u);
        ScriptedWave::FailCall(c.call, c.nth);
        PlayOut();
        EXPECT_EQ(log.Texts(), std::vector<std::string>{c.text});
        EXPECT_EQ(notices(), std::vector<Notice>{PLAYBACK_ENDED});
        EXPECT_EQ(MmioFaults::OpenFiles(), 0);
        // Sixteen primed and the refills before the failing one.
        const size_t played = (16 + c.nth - 1) * size_t(WAVE_BUFFER_BYTES);
        ASSERT_EQ(ScriptedWave::PlayedBytes().size(), played);
        EXPECT_TRUE(std::equal(ScriptedWave::PlayedBytes().begin(),
                               ScriptedWave::PlayedBytes().end(), data.begin()));
        EXPECT_EQ(PlaybackClose(), 0u);
        EXPECT_EQ(GlobalBlocksInUse(), blocksBefore);
    }
}

// A start that failed after one buffer went out, left unclosed: the track is
// closed, so that buffer's return finds nothing to refill and, being the
// last out, ends the stream.
TEST_F(PlaybackTest, FailedStartLeftOpenEndsWithItsLastReturn) {
    OpenTrack(Pattern(40 * WAVE_BUFFER_BYTES));
    ScriptedWave::FailCall(ScriptedWave::OUT_WRITE, 2);
    ASSERT_EQ(PlaybackStart(), 1u);  // one buffer went out
    ASSERT_TRUE(ScriptedWave::CompleteOutput());
    DispatchPostedMessages();
    EXPECT_EQ(notices(), std::vector<Notice>{PLAYBACK_ENDED});
    EXPECT_EQ(PlaybackRunning, 0);
}

TEST_F(PlaybackTest, ResetFailureKeepsRunningUntilTheTrackRunsOut) {
    const std::vector<BYTE> data = Pattern(40 * WAVE_BUFFER_BYTES);
    OpenTrack(data);
    ASSERT_EQ(PlaybackStart(), 0u);
    ScriptedWave::FailCall(ScriptedWave::OUT_RESET);
    EXPECT_EQ(PlaybackStop(), 0u);
    EXPECT_EQ(log.Texts(), std::vector<std::string>{"Cannot reset wave playback!"});
    EXPECT_EQ(PlaybackRunning, 1);
    EXPECT_EQ(MmioFaults::OpenFiles(), 0);
    PlayOut();
    EXPECT_EQ(notices(), std::vector<Notice>{PLAYBACK_ENDED});
    EXPECT_EQ(ScriptedWave::PlayedBytes().size(), 16u * WAVE_BUFFER_BYTES);
    EXPECT_EQ(PlaybackRunning, 0);
}

// Returns that arrive after the close, or that name an earlier device, are
// ignored; the headers they name are never used (the sanitizer run sees to
// that, as they are freed memory).
TEST_F(PlaybackTest, ReturnsForAClosedStreamAreIgnored) {
    OpenTrack(Pattern(40 * WAVE_BUFFER_BYTES));
    ASSERT_EQ(PlaybackStart(), 0u);
    const HWAVEOUT oldDevice = OutputDevice;
    WAVEHDR* oldHeader = PlaybackPool.slot[3].header;
    ASSERT_EQ(PlaybackClose(), 0u);
    PostMessage(NotifyWindow, MM_WOM_DONE, oldDevice, reinterpret_cast<LPARAM>(oldHeader));
    DispatchPostedMessages();
    EXPECT_TRUE(notices().empty());

    // A new stream: a return with the old device's handle, even one naming
    // a header of the new pool, is not counted.
    ScriptedWave::Reset();
    OpenTrack(Pattern(40 * WAVE_BUFFER_BYTES));
    ASSERT_EQ(PlaybackStart(), 0u);
    ASSERT_NE(OutputDevice, oldDevice);
    PostMessage(NotifyWindow, MM_WOM_DONE, oldDevice,
                reinterpret_cast<LPARAM>(PlaybackPool.slot[0].header));
    PostMessage(NotifyWindow, MM_WOM_DONE, OutputDevice,
                reinterpret_cast<LPARAM>(oldHeader) + 1000);
    DispatchPostedMessages();
    EXPECT_EQ(PlaybackQueued, 16);
    EXPECT_EQ(ScriptedWave::CallCount(ScriptedWave::OUT_UNPREPARE), 0);
}

// Closing a running stream whose reset fails once: the close tries the
// reset again before it closes the device and frees the buffers.
TEST_F(PlaybackTest, CloseWhileRunningRetriesAFailedReset) {
    OpenTrack(Pattern(40 * WAVE_BUFFER_BYTES));
    ASSERT_EQ(PlaybackStart(), 0u);
    ScriptedWave::FailCall(ScriptedWave::OUT_RESET);
    EXPECT_EQ(PlaybackClose(), 0u);
    EXPECT_EQ(log.Texts(), std::vector<std::string>{"Cannot reset wave playback!"});
    EXPECT_FALSE(ScriptedWave::OutputIsOpen());
    EXPECT_EQ(ScriptedWave::OutputQueued(), 0);
    EXPECT_EQ(GlobalBlocksInUse(), blocksBefore);
    EXPECT_EQ(MmioFaults::OpenFiles(), 0);
    DispatchPostedMessages();
    EXPECT_TRUE(notices().empty());
    EXPECT_EQ(PlaybackRunning, 0);
}
