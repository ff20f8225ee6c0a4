// The engine core: start and shutdown, the notification window, the pools.
#include <cstring>

#include "tests/engine/engine_fixture.h"

using EngineCoreTest = EngineTest;

// The body never starts the engine itself, so these checks describe the state the fixture's setup
// leaves for the tests here. Tests that need an engine not yet started first call
// WaveEngineTestReset.
TEST_F(EngineCoreTest, InitMakesAHiddenWindow) {
    EXPECT_EQ(EngineInitialised, 1);
    EXPECT_EQ(PanelWindow, panel);
    EXPECT_TRUE(IsWindow(NotifyWindow));
    EXPECT_EQ(WidgetOf(NotifyWindow), nullptr);  // never shown
    EXPECT_TRUE(log.boxes.empty());
}

TEST_F(EngineCoreTest, SecondInitIsRefusedAndChangesNothing) {
    // Chosen before the second init so that the format checks at the end can tell whether the
    // refused call reset RecordFormat.
    const TrackFormat chosen = {16, 1, 44100};
    RecordSetFormat(&chosen);
    const HWND window = NotifyWindow;
    // A window different from the fixture's panel: had the refused init stored its argument,
    // PanelWindow would no longer equal panel.
    const HWND otherPanel =
        CreateWindow("EngineTestPanel", "", WS_POPUP, 0, 0, 0, 0, 0, 0, &Module, nullptr);

    EXPECT_EQ(WaveEngineInit(otherPanel, &Module), 1u);

    ASSERT_EQ(log.boxes.size(), 1u);
    EXPECT_EQ(log.boxes[0].text, "ORVANE have been initialised!");
    EXPECT_EQ(log.boxes[0].caption, "Error Messages");
    // The box belongs to the engine's own notification window, not to the panel passed in.
    EXPECT_EQ(log.boxes[0].owner, window);
    EXPECT_EQ(log.boxes[0].type, static_cast<UINT>(MB_OK));
    EXPECT_EQ(NotifyWindow, window);
    EXPECT_TRUE(IsWindow(window));
    EXPECT_EQ(PanelWindow, panel);
    EXPECT_EQ(RecordFormat.nChannels, 1);
    EXPECT_EQ(RecordFormat.wBitsPerSample, 16);
    EXPECT_EQ(RecordFormat.nSamplesPerSec, 44100u);
    DestroyWindow(otherPanel);
}

TEST_F(EngineCoreTest, ShutdownRefusedBeforeInit) {
    // Undoes the init from the fixture's setup. The refusal that follows is silent, unlike that of
    // a second init, which shows a box.
    WaveEngineTestReset();
    EXPECT_EQ(WaveEngineShutdown(), 1u);
    EXPECT_TRUE(log.boxes.empty());
}

TEST_F(EngineCoreTest, ShutdownRefusedWhileAStreamIsOpenOrRunning) {
    // Kept so that the window can still be tested after the shutdown at the end has destroyed it.
    const HWND window = NotifyWindow;
    // Playback open, then running, then draining after a stop.
    OpenTrack(Pattern(3 * WAVE_BUFFER_BYTES));
    EXPECT_EQ(WaveEngineShutdown(), 1u);
    ASSERT_EQ(PlaybackStart(), 0u);
    EXPECT_EQ(WaveEngineShutdown(), 1u);
    ASSERT_EQ(PlaybackStop(), 0u);
    // The stop has succeeded, but the messages for the returned buffers are still waiting to be
    // dispatched, so the stream still counts as in use.
    EXPECT_EQ(WaveEngineShutdown(), 1u);
    EXPECT_TRUE(IsWindow(window));
    // The refused shutdown left the window handling returns.
    DispatchPostedMessages();
    // The end is notified once the returns have been dispatched, which shows that the window still
    // works after three refusals. The close comes after that.
    EXPECT_EQ(notices(), std::vector<Notice>{PLAYBACK_ENDED});
    EXPECT_EQ(PlaybackClose(), 0u);

    ASSERT_EQ(RecordOpen(WAVE_MAPPER, Path("rec.wav").c_str()), 0u);
    EXPECT_EQ(WaveEngineShutdown(), 1u);
    ASSERT_EQ(RecordStart(), 0u);
    EXPECT_EQ(WaveEngineShutdown(), 1u);
    EXPECT_TRUE(IsWindow(window));
    EXPECT_EQ(RecordStop(), 0u);
    DispatchPostedMessages();
    EXPECT_EQ(RecordClose(), 0u);

    // Both streams are closed by now, so the same call that was refused five times goes through
    // and takes the window with it.
    EXPECT_EQ(WaveEngineShutdown(), 0u);
    EXPECT_FALSE(IsWindow(window));
    EXPECT_EQ(EngineInitialised, 1);  // nothing uses the engine after this
}

TEST_F(EngineCoreTest, OtherMessagesGetDefaultHandling) {
    const UINT message = WM_USER + 7;
    // The message is one the engine gives no meaning to, so the result must equal what
    // DefWindowProc returns for the same arguments.
    EXPECT_EQ(SendMessage(NotifyWindow, message, 3, 4), DefWindowProc(NotifyWindow, message, 3, 4));
    EXPECT_TRUE(IsWindow(NotifyWindow));
}

TEST_F(EngineCoreTest, FreshPoolsAreZeroedAndLocked) {
    OpenTrack(Pattern(100));
    ASSERT_EQ(RecordOpen(WAVE_MAPPER, Path("rec.wav").c_str()), 0u);
    // Each buffer takes two blocks, one for its header and one for its data, and there are two
    // pools: with 16 buffers a pool, 2 * 2 * 16 = 64 blocks.
    EXPECT_EQ(GlobalBlocksInUse(), blocksBefore + 4 * WAVE_BUFFER_COUNT);

    for (const BufferPool* pool : {&PlaybackPool, &RecordPool}) {
        for (int i = 0; i < WAVE_BUFFER_COUNT; i++) {
            SCOPED_TRACE(i);
            const BufferSlot& s = pool->slot[i];
            ASSERT_NE(s.header, nullptr);
            ASSERT_NE(s.data, nullptr);
            // A lock count of one is held for as long as the pool is, which keeps the header and
            // data pointers in the slot valid.
            EXPECT_EQ(GlobalLockCount(s.headerBlock), 1);
            EXPECT_EQ(GlobalLockCount(s.dataBlock), 1);
            EXPECT_EQ(s.header->lpData, s.data);
            EXPECT_EQ(s.header->dwBufferLength, static_cast<DWORD>(WAVE_BUFFER_BYTES));
            EXPECT_EQ(s.header->dwBytesRecorded, 0u);
            EXPECT_EQ(s.header->dwUser, 0u);
            EXPECT_EQ(s.header->dwFlags, 0u);
            EXPECT_EQ(s.header->dwLoops, 1u);
            EXPECT_EQ(s.header->lpNext, nullptr);
            EXPECT_EQ(s.header->reserved, 0u);
            std::vector<char> zero(WAVE_BUFFER_BYTES, 0);
            // Neither stream has been started, so even the playback buffers are still zero
            // although a track is open: opening does not load the track into them.
            EXPECT_EQ(std::memcmp(s.data, zero.data(), WAVE_BUFFER_BYTES), 0);
        }
    }
    // The two pools are separate.
    EXPECT_NE(PlaybackPool.slot[0].data, RecordPool.slot[0].data);

    EXPECT_EQ(PlaybackClose(), 0u);
    EXPECT_EQ(RecordClose(), 0u);
    EXPECT_EQ(GlobalBlocksInUse(), blocksBefore);
    EXPECT_FALSE(PlaybackPoolHeld());
    EXPECT_FALSE(RecordPoolHeld());
}

// A failed block allocation anywhere in the pool: the open fails with the
// memory message, gives back what it took and opens nothing.
TEST_F(EngineCoreTest, AllocationFailureWhileTakingAPool) {
    WriteWave(Path("play.wav"), 8, 1, 11025, Pattern(500));
    // A pool takes 32 blocks, so 1 and 32 fail the first and the last of them; 17 fails halfway,
    // with 16 blocks already taken that must be given back.
    for (int nth : {1, 2, 3, 17, 32}) {
        for (bool playback : {true, false}) {
            SCOPED_TRACE(::testing::Message()
                         << "allocation " << nth << (playback ? " playback" : " record"));
            // Emptied each round, so that the text check below sees just the box from this open.
            log.boxes.clear();
            GlobalFailNthAlloc(nth);
            const DWORD result = playback ? PlaybackOpen(WAVE_MAPPER, Path("play.wav").c_str())
                                          : RecordOpen(WAVE_MAPPER, Path("rec.wav").c_str());
            // Turned off straight after the open, so that no later allocation in the test can fail
            // by it.
            GlobalFailNthAlloc(0);
            EXPECT_EQ(result, 1u);
            EXPECT_EQ(log.Texts(),
                      std::vector<std::string>{"Not enough memory for the wave buffers!"});
            EXPECT_EQ(GlobalBlocksInUse(), blocksBefore);
            EXPECT_FALSE(ScriptedWave::OutputIsOpen());
            EXPECT_FALSE(ScriptedWave::InputIsOpen());
            EXPECT_EQ(MmioFaults::OpenFiles(), 0);
            EXPECT_EQ(PlaybackOpened, 0);
            EXPECT_EQ(RecordOpened, 0);
        }
    }
    // A record open that fails for memory must not leave a track file behind either.
    EXPECT_FALSE(std::filesystem::exists(Path("rec.wav")));
    // Memory back, the next open goes through.
    EXPECT_EQ(PlaybackOpen(WAVE_MAPPER, Path("play.wav").c_str()), 0u);
    EXPECT_EQ(RecordOpen(WAVE_MAPPER, Path("rec.wav").c_str()), 0u);
}

// While the engine is not started every stream operation is refused, but
// the format calls work.
TEST_F(EngineCoreTest, StreamOperationsRefusedBeforeInit) {
    WaveEngineTestReset();
    // The track really exists, so the refusals below cannot come from a missing file, which would
    // also return 1 but show a box.
    WriteWave(Path("play.wav"), 8, 1, 11025, Pattern(500));
    EXPECT_EQ(PlaybackOpen(WAVE_MAPPER, Path("play.wav").c_str()), 1u);
    EXPECT_EQ(PlaybackStart(), 1u);
    EXPECT_EQ(PlaybackStop(), 1u);
    EXPECT_EQ(PlaybackClose(), 1u);
    EXPECT_EQ(RecordOpen(WAVE_MAPPER, Path("rec.wav").c_str()), 1u);
    EXPECT_EQ(RecordStart(), 1u);
    EXPECT_EQ(RecordStop(), 1u);
    EXPECT_EQ(RecordClose(), 1u);
    TrackFormat f = {16, 2, 44100};
    RecordSetFormat(&f);
    EXPECT_EQ(RecordFormat.nSamplesPerSec, 44100u);
    EXPECT_EQ(PlaybackGetFormat(&f), 1u);
    // The refusals come before any work is done: no device call, no file, no memory block and no
    // box.
    EXPECT_TRUE(ScriptedWave::CallLog().empty());
    EXPECT_FALSE(std::filesystem::exists(Path("rec.wav")));
    EXPECT_EQ(GlobalBlocksInUse(), blocksBefore);
    EXPECT_TRUE(log.boxes.empty());
}

// The panel starts the engine again after a shut-down one in the same
// process; the class is registered already and that is no failure.
TEST_F(EngineCoreTest, StartsAgainAfterShutdown) {
    ASSERT_EQ(WaveEngineShutdown(), 0u);
    // A shutdown leaves this flag at 1, and an init on a started engine is refused, so the test
    // clears it by hand before starting again.
    EngineInitialised = 0;
    EXPECT_EQ(WaveEngineInit(panel, &Module), 0u);
    // The shutdown destroyed the former window, so this one was made by the second init.
    EXPECT_TRUE(IsWindow(NotifyWindow));
    EXPECT_TRUE(log.boxes.empty());
}
