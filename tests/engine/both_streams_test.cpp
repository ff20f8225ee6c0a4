// Recording and playback at once, as Record+Play runs them.
#include "tests/engine/engine_fixture.h"

using BothStreamsTest = EngineTest;

// Returns of the two devices interleave; each stream keeps its own count
// and ends with its own notification, and neither track is disturbed.
TEST_F(BothStreamsTest, InterleavedReturnsEachEndOnTheirOwn) {
    const size_t B = WAVE_BUFFER_BYTES;
    const TrackFormat format = {16, 2, 44100};
    RecordSetFormat(&format);
    ASSERT_EQ(RecordOpen(WAVE_MAPPER, Path("rec.wav").c_str()), 0u);
    const std::vector<BYTE> played = Pattern(20 * B + 300, 7);
    OpenTrack(played);
    ASSERT_EQ(PlaybackStart(), 0u);
    ASSERT_EQ(RecordStart(), 0u);

    const std::vector<BYTE> recorded = Pattern(25 * B, 8);
    size_t at = 0;
    int outputs = 0;
    while (at < recorded.size()) {
        // One buffer of each device back before either is handled.
        ASSERT_TRUE(ScriptedWave::RecordInput(
            std::vector<BYTE>(recorded.begin() + at, recorded.begin() + at + B), true));
        at += B;
        if (ScriptedWave::CompleteOutput()) ++outputs;
        DispatchPostedMessages();
    }
    EXPECT_EQ(outputs, 21);
    EXPECT_EQ(notices(), std::vector<Notice>{PLAYBACK_ENDED});
    EXPECT_EQ(PlaybackClose(), 0u);
    EXPECT_EQ(RecordQueued, 16);

    ASSERT_EQ(RecordStop(), 0u);
    DispatchPostedMessages();
    EXPECT_EQ(notices(), (std::vector<Notice>{PLAYBACK_ENDED, RECORDING_ENDED}));
    EXPECT_EQ(RecordClose(), 0u);

    EXPECT_EQ(ScriptedWave::PlayedBytes(), played);
    EXPECT_EQ(ReadWave(Path("rec.wav")).data, recorded);
    EXPECT_EQ(GlobalBlocksInUse(), blocksBefore);
    EXPECT_EQ(MmioFaults::OpenFiles(), 0);
    EXPECT_TRUE(log.boxes.empty());
    EXPECT_EQ(WaveEngineShutdown(), 0u);
}

// One stream's returns never count for the other, even when they carry the
// other device's handle or the other pool's header.
TEST_F(BothStreamsTest, ReturnsAreMatchedToTheirOwnDeviceAndPool) {
    ASSERT_EQ(RecordOpen(WAVE_MAPPER, Path("rec.wav").c_str()), 0u);
    OpenTrack(Pattern(40 * WAVE_BUFFER_BYTES));
    ASSERT_EQ(PlaybackStart(), 0u);
    ASSERT_EQ(RecordStart(), 0u);
    PostMessage(NotifyWindow, MM_WOM_DONE, OutputDevice,
                reinterpret_cast<LPARAM>(RecordPool.slot[0].header));
    PostMessage(NotifyWindow, MM_WIM_DATA, InputDevice,
                reinterpret_cast<LPARAM>(PlaybackPool.slot[0].header));
    if (InputDevice != OutputDevice)
        PostMessage(NotifyWindow, MM_WIM_DATA, OutputDevice,
                    reinterpret_cast<LPARAM>(RecordPool.slot[0].header));
    DispatchPostedMessages();
    EXPECT_EQ(PlaybackQueued, 16);
    EXPECT_EQ(RecordQueued, 16);
    EXPECT_EQ(ScriptedWave::CallCount(ScriptedWave::OUT_UNPREPARE), 0);
    EXPECT_EQ(ScriptedWave::CallCount(ScriptedWave::IN_UNPREPARE), 0);
    EXPECT_TRUE(notices().empty());
}

// An engine message on screen keeps the other stream going: its returns are
// handled inside the box's own loop.
TEST_F(BothStreamsTest, ReturnsAreHandledWhileAnEngineMessageIsOpen) {
    ASSERT_EQ(RecordOpen(WAVE_MAPPER, Path("rec.wav").c_str()), 0u);
    ASSERT_EQ(RecordStart(), 0u);
    const std::vector<BYTE> recorded = Pattern(3 * WAVE_BUFFER_BYTES, 3);
    for (size_t at = 0; at < recorded.size(); at += WAVE_BUFFER_BYTES)
        ASSERT_TRUE(ScriptedWave::RecordInput(
            std::vector<BYTE>(recorded.begin() + at, recorded.begin() + at + WAVE_BUFFER_BYTES),
            true));
    int queuedWhileOpen = -1;
    SetModalHook([&](const ModalEvent& e) {
        log.Note(e);
        DispatchPostedMessages();
        queuedWhileOpen = ScriptedWave::InputQueued();
        AnswerMessageBox(e.window);
    });
    EXPECT_EQ(PlaybackOpen(WAVE_MAPPER, Path("missing.wav").c_str()), 1u);
    EXPECT_EQ(log.Texts(), std::vector<std::string>{"Cannot read file!"});
    EXPECT_EQ(queuedWhileOpen, 16);  // the three were written and requeued
    ASSERT_EQ(RecordStop(), 0u);
    DispatchPostedMessages();
    EXPECT_EQ(notices(), std::vector<Notice>{RECORDING_ENDED});
    EXPECT_EQ(ReadWave(Path("rec.wav")).data, recorded);
}
