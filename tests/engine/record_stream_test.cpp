// The recording stream over the scripted input device.

#include <memory>

#include "tests/engine/engine_fixture.h"
#include "tests/support/file_limit.h"

using ScriptedWave::Call;

namespace {

const size_t B = WAVE_BUFFER_BYTES;

class RecordTest : public EngineTest {
protected:
    std::string track() const { return Path("rec.wav"); }

    void OpenAndStart() {
        ASSERT_EQ(RecordOpen(WAVE_MAPPER, track().c_str()), 0u);
        ASSERT_EQ(RecordStart(), 0u);
    }

    // The device records `bytes` in pieces of `piece` bytes, handing back
    // each buffer as it fills and each return handled at once; a buffer
    // left partly filled stays with the device.
    void Feed(const std::vector<BYTE>& bytes, size_t piece) {
        size_t at = 0;
        while (at < bytes.size()) {
            const size_t n = std::min({piece, B - filled, bytes.size() - at});
            const bool full = filled + n == B;
            ASSERT_TRUE(ScriptedWave::RecordInput(
                std::vector<BYTE>(bytes.begin() + at, bytes.begin() + at + n), full));
            DispatchPostedMessages();
            filled = full ? 0 : filled + n;
            at += n;
        }
    }
    size_t filled = 0;  // of the oldest buffer with the device

    // Stops and lets every return be handled.
    void StopAndDrain() {
        filled = 0;
        ASSERT_EQ(RecordStop(), 0u);
        DispatchPostedMessages();
    }
};

struct FormatCase {
    TrackFormat format;
    WORD blockAlign;
    DWORD bytesPerSec;
};

}  // namespace

// The format each recording is opened and written with, and the recorded
// bytes in the file exactly as the device delivered them.
TEST_F(RecordTest, FormatsAndRecordedBytes) {
    const FormatCase cases[] = {
        {{8, 2, 11025}, 2, 22050},  {{16, 2, 44100}, 4, 176400}, {{8, 1, 11025}, 1, 11025},
        {{16, 1, 22050}, 2, 44100}, {{8, 2, 22050}, 2, 44100},
    };
    unsigned seed = 1;
    for (const FormatCase& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << c.format.bitsPerSample << " bits, " << c.format.channels << " channels, "
                     << c.format.samplesPerSec);
        notices().clear();
        RecordSetFormat(&c.format);
        OpenAndStart();
        EXPECT_EQ(RecordFormat.wFormatTag, WAVE_FORMAT_PCM);
        EXPECT_EQ(RecordFormat.nBlockAlign, c.blockAlign);
        EXPECT_EQ(RecordFormat.nAvgBytesPerSec, c.bytesPerSec);
        const PCMWAVEFORMAT opened = ScriptedWave::InputFormat();
        EXPECT_EQ(opened.nChannels, c.format.channels);
        EXPECT_EQ(opened.wBitsPerSample, c.format.bitsPerSample);
        EXPECT_EQ(opened.nSamplesPerSec, c.format.samplesPerSec);
        EXPECT_EQ(opened.nBlockAlign, c.blockAlign);
        EXPECT_EQ(opened.nAvgBytesPerSec, c.bytesPerSec);
        EXPECT_TRUE(ScriptedWave::InputStarted());
        EXPECT_EQ(ScriptedWave::InputQueued(), 16);
        EXPECT_EQ(RecordQueued, 16);

        const std::vector<BYTE> bytes = Pattern(B * 37 / 2 + 7, seed++);  // odd, 18.5 buffers on
        Feed(bytes, 10000);
        StopAndDrain();
        EXPECT_EQ(notices(), std::vector<Notice>{RECORDING_ENDED});
        EXPECT_EQ(MmioFaults::OpenFiles(), 0);
        ASSERT_EQ(RecordClose(), 0u);

        const WaveContents t = ReadWave(track());
        EXPECT_TRUE(t.finished);
        EXPECT_EQ(t.channels, c.format.channels);
        EXPECT_EQ(t.bits, c.format.bitsPerSample);
        EXPECT_EQ(t.rate, c.format.samplesPerSec);
        EXPECT_EQ(t.blockAlign, c.blockAlign);
        EXPECT_EQ(t.avgBytes, c.bytesPerSec);
        EXPECT_EQ(t.data, bytes);
        EXPECT_FALSE(ScriptedWave::InputIsOpen());
        EXPECT_EQ(GlobalBlocksInUse(), blocksBefore);
    }
    EXPECT_TRUE(log.boxes.empty());
}

TEST_F(RecordTest, StopRightAfterStartLeavesAnEmptyTrack) {
    OpenAndStart();
    ASSERT_EQ(RecordStop(), 0u);
    EXPECT_EQ(RecordRunning, 0);
    EXPECT_TRUE(notices().empty());
    DispatchPostedMessages();
    EXPECT_EQ(notices(), std::vector<Notice>{RECORDING_ENDED});
    EXPECT_EQ(RecordQueued, 0);
    EXPECT_EQ(ScriptedWave::InputQueued(), 0);
    EXPECT_EQ(RecordStop(), 1u);  // a second time
    const WaveContents t = ReadWave(track());
    EXPECT_TRUE(t.finished);
    EXPECT_EQ(t.fileSize, 44u);
    EXPECT_EQ(t.riffSize, 36u);
}

// Buffers that came back full but were not yet handled when the user
// stopped are all written, the very last one too.
TEST_F(RecordTest, EveryBufferBackAfterTheStopIsWrittenTheLastOneToo) {
    OpenAndStart();
    const std::vector<BYTE> bytes = Pattern(16 * B);
    for (int i = 0; i < 16; i++)
        ASSERT_TRUE(ScriptedWave::RecordInput(
            std::vector<BYTE>(bytes.begin() + i * B, bytes.begin() + (i + 1) * B), true));
    StopAndDrain();
    EXPECT_EQ(notices(), std::vector<Notice>{RECORDING_ENDED});
    EXPECT_EQ(ReadWave(track()).data, bytes);
}

TEST_F(RecordTest, PartlyFilledBufferAtTheStopKeepsWhatItHolds) {
    OpenAndStart();
    const std::vector<BYTE> bytes = Pattern(2 * B + 555);
    Feed(bytes, B);
    EXPECT_EQ(ScriptedWave::InputQueued(), 16);
    StopAndDrain();
    EXPECT_EQ(notices(), std::vector<Notice>{RECORDING_ENDED});
    const WaveContents t = ReadWave(track());
    EXPECT_TRUE(t.finished);
    EXPECT_EQ(t.data, bytes);
    EXPECT_EQ(t.fileSize, 44 + bytes.size() + 1);  // odd: a pad byte
}

// Writes of the file service per buffer written: the samples, their sync,
// then the two sizes kept current.
const int kWritesPerBuffer = 4;

// A write failing while recording (the third buffer back): no message, the
// stream aborts, and the track holds exactly the buffers written before.
TEST_F(RecordTest, WriteFailureWhileRecordingAborts) {
    OpenAndStart();
    const std::vector<BYTE> bytes = Pattern(3 * B);
    MmioFaults::FailNth(2 * kWritesPerBuffer + 1, MmioFaults::OP_WRITE);
    Feed(bytes, B);
    EXPECT_TRUE(MmioFaults::Injected());
    EXPECT_EQ(RecordRunning, 0);
    EXPECT_EQ(RecordAborted, 1);
    EXPECT_EQ(ScriptedWave::CallCount(ScriptedWave::IN_RESET), 1);
    DispatchPostedMessages();
    EXPECT_EQ(notices(), std::vector<Notice>{RECORDING_ABORTED});
    EXPECT_EQ(RecordStop(), 1u);
    EXPECT_TRUE(log.boxes.empty());
    const WaveContents t = ReadWave(track());
    EXPECT_TRUE(t.finished);
    EXPECT_EQ(t.data, std::vector<BYTE>(bytes.begin(), bytes.begin() + 2 * B));

    // The next recording starts clear of the abort.
    ASSERT_EQ(RecordClose(), 0u);
    notices().clear();
    OpenAndStart();
    EXPECT_EQ(RecordAborted, 0);
    StopAndDrain();
    EXPECT_EQ(notices(), std::vector<Notice>{RECORDING_ENDED});
}

// All sixteen buffers came back full before the stop was handled; the
// write of the k-th of them fails, the last one's included.
TEST_F(RecordTest, WriteFailureWhileStoppingAborts) {
    for (int k : {1, 2, 16}) {
        SCOPED_TRACE(k);
        notices().clear();
        OpenAndStart();
        const std::vector<BYTE> bytes = Pattern(16 * B, k);
        for (int i = 0; i < 16; i++)
            ASSERT_TRUE(ScriptedWave::RecordInput(
                std::vector<BYTE>(bytes.begin() + i * B, bytes.begin() + (i + 1) * B), true));
        ASSERT_EQ(RecordStop(), 0u);
        MmioFaults::FailNth((k - 1) * kWritesPerBuffer + 1, MmioFaults::OP_WRITE);
        DispatchPostedMessages();
        EXPECT_TRUE(MmioFaults::Injected());
        EXPECT_EQ(notices(), std::vector<Notice>{RECORDING_ABORTED});
        ASSERT_EQ(RecordClose(), 0u);
        const WaveContents t = ReadWave(track());
        EXPECT_TRUE(t.finished);
        EXPECT_EQ(t.data, std::vector<BYTE>(bytes.begin(), bytes.begin() + (k - 1) * B));
    }
    EXPECT_TRUE(log.boxes.empty());
}

// A real full disk: the file may not grow past two buffers and a bit.
TEST_F(RecordTest, FileSizeLimitAbortsWithTheBuffersWrittenBefore) {
    OpenAndStart();
    const std::vector<BYTE> bytes = Pattern(4 * B);
    auto limit = std::make_unique<FileSizeLimit>(44 + 2 * B + 100);
    ASSERT_TRUE(limit->active());
    for (int i = 0; i < 4 && RecordRunning; i++) {
        ASSERT_TRUE(ScriptedWave::RecordInput(
            std::vector<BYTE>(bytes.begin() + i * B, bytes.begin() + (i + 1) * B), true));
        DispatchPostedMessages();
    }
    DispatchPostedMessages();
    limit.reset();

    EXPECT_EQ(notices(), std::vector<Notice>{RECORDING_ABORTED});
    EXPECT_TRUE(log.boxes.empty());
    const WaveContents t = ReadWave(track());
    EXPECT_TRUE(t.finished);
    EXPECT_EQ(t.data, std::vector<BYTE>(bytes.begin(), bytes.begin() + 2 * B));
    EXPECT_EQ(t.riffSize, 36 + 2 * B);
}

// The reset fails: the track is finished at once with what it holds, and
// the stream, still running, aborts at its next return.
TEST_F(RecordTest, ResetFailureFinishesTheTrackThenAborts) {
    OpenAndStart();
    const std::vector<BYTE> bytes = Pattern(B);
    Feed(bytes, B);
    ScriptedWave::FailCall(ScriptedWave::IN_RESET);
    EXPECT_EQ(RecordStop(), 1u);
    EXPECT_EQ(log.Texts(), std::vector<std::string>{"Cannot Reset Wave Device!"});
    EXPECT_EQ(RecordRunning, 1);
    EXPECT_EQ(MmioFaults::OpenFiles(), 0);
    EXPECT_EQ(ReadWave(track()).data, bytes);

    Feed(Pattern(B, 2), B);
    DispatchPostedMessages();
    EXPECT_EQ(notices(), std::vector<Notice>{RECORDING_ABORTED});
    const WaveContents t = ReadWave(track());
    EXPECT_TRUE(t.finished);
    EXPECT_EQ(t.data, bytes);
    EXPECT_EQ(log.boxes.size(), 1u);
}

TEST_F(RecordTest, SetFormatWhileRecordingTakesEffectAtTheNextOpen) {
    OpenAndStart();  // the default, 8-bit stereo at 11,025
    const TrackFormat later = {16, 1, 22050};
    RecordSetFormat(&later);
    EXPECT_EQ(RecordFormat.nChannels, 1);
    EXPECT_EQ(RecordFormat.wBitsPerSample, 16);
    EXPECT_EQ(RecordFormat.nSamplesPerSec, 22050u);
    EXPECT_EQ(ScriptedWave::InputFormat().nChannels, 2);
    EXPECT_EQ(ScriptedWave::CallCount(ScriptedWave::IN_OPEN), 1);
    StopAndDrain();
    ASSERT_EQ(RecordClose(), 0u);
    const WaveContents first = ReadWave(track());
    EXPECT_EQ(first.channels, 2);
    EXPECT_EQ(first.bits, 8);
    EXPECT_EQ(first.rate, 11025u);

    OpenAndStart();
    EXPECT_EQ(ScriptedWave::InputFormat().nSamplesPerSec, 22050u);
    EXPECT_EQ(ScriptedWave::InputFormat().nBlockAlign, 2);
    EXPECT_EQ(ScriptedWave::InputFormat().nAvgBytesPerSec, 44100u);
}

TEST_F(RecordTest, TrackCreationFailureFreesTheDevice) {
    EXPECT_EQ(RecordOpen(WAVE_MAPPER, Path("no/such/folder/rec.wav").c_str()), 1u);
    EXPECT_EQ(log.Texts(), std::vector<std::string>{"Cannot create input file!"});
    EXPECT_FALSE(ScriptedWave::InputIsOpen());
    EXPECT_EQ(GlobalBlocksInUse(), blocksBefore);
    EXPECT_EQ(RecordOpened, 0);
    EXPECT_EQ(RecordOpen(WAVE_MAPPER, track().c_str()), 0u);
    EXPECT_TRUE(ScriptedWave::InputIsOpen());
}

TEST_F(RecordTest, BusyDeviceGivesTwoAndCreatesNoTrack) {
    ScriptedWave::FailAlways(ScriptedWave::IN_OPEN);
    EXPECT_EQ(RecordOpen(WAVE_MAPPER, track().c_str()), 2u);
    EXPECT_TRUE(log.boxes.empty());
    EXPECT_FALSE(std::filesystem::exists(track()));
    EXPECT_EQ(GlobalBlocksInUse(), blocksBefore);
    EXPECT_EQ(RecordOpened, 0);
}

TEST_F(RecordTest, RefusalsChangeNothing) {
    EXPECT_EQ(RecordStart(), 1u);
    EXPECT_EQ(RecordStop(), 1u);
    EXPECT_EQ(RecordClose(), 0u);
    ASSERT_EQ(RecordOpen(WAVE_MAPPER, track().c_str()), 0u);
    EXPECT_EQ(RecordOpen(WAVE_MAPPER, track().c_str()), 1u);
    EXPECT_EQ(RecordStop(), 1u);  // open, not running
    ASSERT_EQ(RecordStart(), 0u);
    EXPECT_EQ(RecordStart(), 1u);
    EXPECT_EQ(ScriptedWave::CallCount(ScriptedWave::IN_ADDBUFFER), 16);
    EXPECT_EQ(ScriptedWave::CallCount(ScriptedWave::IN_OPEN), 1);
    ASSERT_EQ(RecordStop(), 0u);
    EXPECT_EQ(RecordStart(), 1u);  // still draining
    EXPECT_TRUE(log.boxes.empty());
}

struct StartFailure {
    Call call;
    int nth;
    const char* text;
};

// A buffer call failing while starting: its message, the track finished
// empty, 1; the close that follows takes back the buffers already with the
// device unwritten, closes it and reports nothing.
TEST_F(RecordTest, StartFailures) {
    const StartFailure cases[] = {
        {ScriptedWave::IN_PREPARE, 1, "WaveInPrepareHeader Error"},
        {ScriptedWave::IN_PREPARE, 6, "WaveInPrepareHeader Error"},
        {ScriptedWave::IN_ADDBUFFER, 1, "WaveInAddBuffer Error"},
        {ScriptedWave::IN_ADDBUFFER, 16, "WaveInAddBuffer Error"},
    };
    for (const StartFailure& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.text << " at " << c.nth);
        ScriptedWave::Reset();
        log.boxes.clear();
        notices().clear();
        ASSERT_EQ(RecordOpen(WAVE_MAPPER, track().c_str()), 0u);
        ScriptedWave::FailCall(c.call, c.nth);
        EXPECT_EQ(RecordStart(), 1u);
        EXPECT_EQ(log.Texts(), std::vector<std::string>{c.text});
        EXPECT_EQ(RecordRunning, 0);
        EXPECT_EQ(RecordOpened, 1);
        EXPECT_FALSE(ScriptedWave::InputStarted());
        EXPECT_EQ(ScriptedWave::InputQueued(), c.nth - 1);
        EXPECT_EQ(MmioFaults::OpenFiles(), 0);

        EXPECT_EQ(RecordClose(), 0u);
        EXPECT_FALSE(ScriptedWave::InputIsOpen());
        EXPECT_EQ(ScriptedWave::InputQueued(), 0);
        EXPECT_EQ(GlobalBlocksInUse(), blocksBefore);
        DispatchPostedMessages();
        EXPECT_TRUE(notices().empty());
        const WaveContents t = ReadWave(track());
        EXPECT_TRUE(t.finished);
        EXPECT_EQ(t.fileSize, 44u);
    }
}

// A device that takes no buffer back: once the last one is in, nothing is
// left to record into and the recording ends with what it holds.
TEST_F(RecordTest, DeviceRefusingEveryRequeueEndsTheRecording) {
    OpenAndStart();
    ScriptedWave::FailAlways(ScriptedWave::IN_ADDBUFFER, MMSYSERR_ERROR);
    const std::vector<BYTE> bytes = Pattern(16 * B);
    Feed(bytes, B);
    EXPECT_EQ(notices(), std::vector<Notice>{RECORDING_ENDED});
    EXPECT_EQ(RecordRunning, 0);
    EXPECT_EQ(ReadWave(track()).data, bytes);
}

// Returns that arrive after the close, or that name an earlier device, are
// ignored and never reach the track.
TEST_F(RecordTest, ReturnsForAClosedStreamAreIgnored) {
    OpenAndStart();
    Feed(Pattern(B), B);
    const HWAVEIN oldDevice = InputDevice;
    WAVEHDR* oldHeader = RecordPool.slot[2].header;
    ASSERT_EQ(RecordStop(), 0u);
    ASSERT_EQ(RecordClose(), 0u);  // before the drain: returns taken back unwritten
    PostMessage(NotifyWindow, MM_WIM_DATA, oldDevice, reinterpret_cast<LPARAM>(oldHeader));
    DispatchPostedMessages();
    EXPECT_TRUE(notices().empty());
    EXPECT_FALSE(ScriptedWave::InputIsOpen());
    EXPECT_EQ(MmioFaults::OpenFiles(), 0);
    EXPECT_EQ(ReadWave(track()).data, Pattern(B));

    ScriptedWave::Reset();
    OpenAndStart();
    ASSERT_NE(InputDevice, oldDevice);
    PostMessage(NotifyWindow, MM_WIM_DATA, oldDevice,
                reinterpret_cast<LPARAM>(RecordPool.slot[0].header));
    DispatchPostedMessages();
    EXPECT_EQ(RecordQueued, 16);
    EXPECT_EQ(ScriptedWave::CallCount(ScriptedWave::IN_UNPREPARE), 0);
}

// Closing a running recording whose reset fails once: the track is finished
// with what was written, and the close resets again before it closes the
// device and frees the buffers.
TEST_F(RecordTest, CloseWhileRecordingRetriesAFailedReset) {
    OpenAndStart();
    Feed(Pattern(B), B);
    ScriptedWave::FailCall(ScriptedWave::IN_RESET);
    EXPECT_EQ(RecordClose(), 0u);
    EXPECT_EQ(log.Texts(), std::vector<std::string>{"Cannot Reset Wave Device!"});
    EXPECT_FALSE(ScriptedWave::InputIsOpen());
    EXPECT_EQ(ScriptedWave::InputQueued(), 0);
    EXPECT_EQ(GlobalBlocksInUse(), blocksBefore);
    DispatchPostedMessages();
    EXPECT_TRUE(notices().empty());
    EXPECT_EQ(RecordRunning, 0);
    EXPECT_EQ(ReadWave(track()).data, Pattern(B));
}
