// The device layer's bookkeeping, seen through the scripted device: what
// the engine relies on (returns exactly once, in order, posted; resets;
// refused closes; header states) and the script's own controls.
#include <gtest/gtest.h>

#include "platform/wave/wave_script.h"
#include "wave_support.h"

namespace {

// Drives the waveOut and waveIn calls against a device that moves only when a test tells it to, so
// the moment a buffer finishes, fills or fails is fixed. The fixture opens devices that report to
// its own window and queues buffers on them; ScriptedWave's controls then complete, fill, lose or
// refuse them. Returns are posted as messages and reach the shared CallbackWindow log only through
// DispatchPostedMessages. A test therefore checks queues and flags first, dispatches, and then
// reads the log. The script's state is static, so it is reset before and after a test.
constexpr UINT kHdr = sizeof(WAVEHDR);

class ScriptedDevice : public ::testing::Test {
protected:
    // The script is shared by the whole process, so a test starts by closing devices and dropping
    // planned failures and logged calls that an earlier one could have left.
    void SetUp() override {
        ScriptedWave::Use(true);
        ScriptedWave::Reset();
    }
    // The order matters: Reset closes what the test left open, the dispatch then drains returns
    // still waiting in the message queue so that they don't show up in the next test, and only
    // then is the scripted device switched off.
    void TearDown() override {
        ScriptedWave::Reset();
        DispatchPostedMessages();
        ScriptedWave::Use(false);
    }
    // ASSERT macros need a void function, so a failed open is recorded as a failure here but the
    // test runs on with whatever handle it got.
    HWAVEOUT OpenOut(PCMWAVEFORMAT f = MakeFormat(16, 2, 44100)) {
        HWAVEOUT h = 0;
        EXPECT_EQ(waveOutOpen(&h, WAVE_MAPPER, &f, window.callback(), 0, CALLBACK_WINDOW), 0u);
        EXPECT_NE(h, 0u);
        return h;
    }
    HWAVEIN OpenIn(PCMWAVEFORMAT f = MakeFormat(16, 2, 44100)) {
        HWAVEIN h = 0;
        EXPECT_EQ(waveInOpen(&h, WAVE_MAPPER, &f, window.callback(), 0, CALLBACK_WINDOW), 0u);
        EXPECT_NE(h, 0u);
        return h;
    }
    // Prepares and queues in one step. Tests also pass headers that were never unprepared after an
    // earlier return, so preparing a second time has to succeed. A failed ASSERT leaves only this
    // helper, not the calling test.
    void Write(HWAVEOUT h, WAVEHDR* hdr) {
        ASSERT_EQ(waveOutPrepareHeader(h, hdr, kHdr), 0u);
        ASSERT_EQ(waveOutWrite(h, hdr, kHdr), 0u);
    }
    // Queues the buffer but doesn't start the input; nothing is recorded into it until the test
    // calls waveInStart.
    void Add(HWAVEIN h, WAVEHDR* hdr) {
        ASSERT_EQ(waveInPrepareHeader(h, hdr, kHdr), 0u);
        ASSERT_EQ(waveInAddBuffer(h, hdr, kHdr), 0u);
    }
    // A reference to the shared log, so a test can also clear it. The entries carry their own
    // flags and byte count, beside the pointer to the header.
    std::vector<DeviceReturn>& returns() { return CallbackWindow::Log(); }

    // As a member it outlives TearDown, so its handle is still valid while the last posted
    // messages are dispatched there.
    CallbackWindow window;
};

TEST_F(ScriptedDevice, OutputReturnsArePostedOnceInQueueOrder) {
    HWAVEOUT h = OpenOut();
    Buffers b(3, 4);
    for (int i = 0; i < 3; ++i) {
        // A different fill for each buffer makes the playing order visible in the bytes. Assigning
        // exactly the 4 bytes the buffer already has keeps the vector's storage in place, so the
        // address in the header stays valid.
        b.data(i).assign(4, static_cast<BYTE>(0x10 + i));
        Write(h, b[i]);
        EXPECT_TRUE(b[i]->dwFlags & WHDR_INQUEUE);
        EXPECT_FALSE(b[i]->dwFlags & WHDR_DONE);
    }
    EXPECT_EQ(ScriptedWave::OutputQueued(), 3);

    ASSERT_TRUE(ScriptedWave::CompleteOutput());
    ASSERT_TRUE(ScriptedWave::CompleteOutput());
    EXPECT_TRUE(returns().empty()) << "a return was delivered inside the call";
    EXPECT_EQ(DispatchPostedMessages(), 2);
    ASSERT_EQ(returns().size(), 2u);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(returns()[i].message, static_cast<UINT>(MM_WOM_DONE));
        EXPECT_EQ(returns()[i].device, h);
        EXPECT_EQ(returns()[i].header, b[i]);
        // A returned header has left the queue but stays prepared, so it can be written again
        // without another prepare call.
        EXPECT_TRUE(returns()[i].flags & WHDR_DONE);
        EXPECT_FALSE(returns()[i].flags & WHDR_INQUEUE);
        EXPECT_TRUE(returns()[i].flags & WHDR_PREPARED);
    }
    EXPECT_EQ(ScriptedWave::OutputQueued(), 1);
    // Two completed buffers of 4 bytes give 8 played bytes. The third buffer, filled with 0x12, is
    // still queued and adds nothing yet.
    const std::vector<BYTE> played{0x10, 0x10, 0x10, 0x10, 0x11, 0x11, 0x11, 0x11};
    EXPECT_EQ(ScriptedWave::PlayedBytes(), played);

    // The last buffer has to come back before the close below, which is refused while one is
    // queued.
    ASSERT_TRUE(ScriptedWave::CompleteOutput());
    EXPECT_FALSE(ScriptedWave::CompleteOutput()) << "nothing left to complete";
    EXPECT_EQ(DispatchPostedMessages(), 1);
    EXPECT_EQ(waveOutClose(h), 0u);
}

// Takes one header through its whole cycle: unprepared, queued, done, unprepared, and queued once
// more. At each stage the calls that don't fit the state must be refused and leave the queue as it
// was.
TEST_F(ScriptedDevice, HeaderStatesOfTheBufferCalls) {
    HWAVEOUT h = OpenOut();
    Buffers b(1, 8);
    EXPECT_EQ(waveOutWrite(h, b[0], kHdr), static_cast<MMRESULT>(WAVERR_UNPREPARED));
    EXPECT_EQ(ScriptedWave::OutputQueued(), 0);
    // One byte less than a WAVEHDR is already too small; the size has to cover the structure.
    EXPECT_EQ(waveOutPrepareHeader(h, b[0], kHdr - 1), static_cast<MMRESULT>(MMSYSERR_INVALPARAM));
    EXPECT_EQ(waveOutPrepareHeader(h, nullptr, kHdr), static_cast<MMRESULT>(MMSYSERR_INVALPARAM));

    Write(h, b[0]);
    EXPECT_EQ(waveOutUnprepareHeader(h, b[0], kHdr), static_cast<MMRESULT>(WAVERR_STILLPLAYING));
    EXPECT_EQ(waveOutWrite(h, b[0], kHdr), static_cast<MMRESULT>(WAVERR_STILLPLAYING))
        << "a header queued twice would come back twice";
    EXPECT_EQ(ScriptedWave::OutputQueued(), 1);

    ASSERT_TRUE(ScriptedWave::CompleteOutput());
    DispatchPostedMessages();
    EXPECT_EQ(waveOutUnprepareHeader(h, b[0], kHdr), 0u);
    EXPECT_FALSE(b[0]->dwFlags & WHDR_PREPARED);
    EXPECT_EQ(waveOutWrite(h, b[0], kHdr), static_cast<MMRESULT>(WAVERR_UNPREPARED));
    // An unprepared header can be prepared and queued again.
    Write(h, b[0]);
    // The first round set WHDR_DONE. If it were still set now, the header would look finished
    // while the device holds it.
    EXPECT_FALSE(b[0]->dwFlags & WHDR_DONE);
    ASSERT_TRUE(ScriptedWave::CompleteOutput());
    DispatchPostedMessages();
    // One return for each of the two completions; the refused writes and the refused unprepare
    // posted nothing.
    EXPECT_EQ(returns().size(), 2u);
    EXPECT_EQ(waveOutClose(h), 0u);
}

// With two buffers queued but the input not started, recording is refused; after the start the
// buffers fill in the order they were added.
TEST_F(ScriptedDevice, InputFillsInQueueOrderOnlyOnceStarted) {
    HWAVEIN h = OpenIn();
    Buffers b(2, 6);
    Add(h, b[0]);
    Add(h, b[1]);
    EXPECT_FALSE(ScriptedWave::RecordInput({1, 2}));
    ASSERT_EQ(waveInStart(h), 0u);
    EXPECT_TRUE(ScriptedWave::InputStarted());

    // Two pieces into the first buffer; the second piece overflows the room
    // left, and only the room is recorded.
    ASSERT_TRUE(ScriptedWave::RecordInput({1, 2, 3, 4}, false));
    // The first buffer has 4 of its 6 bytes, and the false in the call above leaves it with the
    // device, so there is nothing to dispatch.
    EXPECT_EQ(DispatchPostedMessages(), 0);
    ASSERT_TRUE(ScriptedWave::RecordInput({5, 6, 7, 8}, true));
    // The 7 and 8 that found no room are lost, not carried over: the second buffer begins with 9
    // and goes back with 1 byte of its 6.
    ASSERT_TRUE(ScriptedWave::RecordInput({9}, true));
    EXPECT_FALSE(ScriptedWave::RecordInput({10})) << "no buffer is queued";
    EXPECT_EQ(DispatchPostedMessages(), 2);

    ASSERT_EQ(returns().size(), 2u);
    EXPECT_EQ(returns()[0].message, static_cast<UINT>(MM_WIM_DATA));
    EXPECT_EQ(returns()[0].device, h);
    EXPECT_EQ(returns()[0].header, b[0]);
    EXPECT_EQ(returns()[0].bytesRecorded, 6u);
    EXPECT_EQ(b.data(0), (std::vector<BYTE>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(returns()[1].header, b[1]);
    EXPECT_EQ(returns()[1].bytesRecorded, 1u);
    EXPECT_EQ(b.data(1)[0], 9);

    // A requeued buffer starts empty again.
    Add(h, b[0]);
    // The count was 6 from the first round. Queueing clears it, so new data starts at the front of
    // the buffer instead of finding it full.
    EXPECT_EQ(b[0]->dwBytesRecorded, 0u);
    // An empty piece with true hands back a buffer with nothing in it, which is still a normal
    // return.
    ASSERT_TRUE(ScriptedWave::RecordInput({}, true));
    DispatchPostedMessages();
    EXPECT_EQ(returns().back().bytesRecorded, 0u);
    EXPECT_EQ(waveInClose(h), 0u);
}

TEST_F(ScriptedDevice, ResetReturnsEveryQueuedBufferAndCloseRefusesUntilThen) {
    HWAVEOUT out = OpenOut();
    HWAVEIN in = OpenIn();
    Buffers ob(3, 4), ib(3, 8);
    for (int i = 0; i < 3; ++i) {
        Write(out, ob[i]);
        Add(in, ib[i]);
    }
    ASSERT_EQ(waveInStart(in), 0u);
    // Puts 3 of 8 bytes into the first input buffer and leaves it queued, so the reset below has a
    // partly filled buffer to give back with its count.
    ASSERT_TRUE(ScriptedWave::RecordInput({1, 2, 3}, false));

    // A refused close has no side effect: both devices stay open and keep their buffers, so the
    // resets can still collect them.
    EXPECT_EQ(waveOutClose(out), static_cast<MMRESULT>(WAVERR_STILLPLAYING));
    EXPECT_EQ(waveInClose(in), static_cast<MMRESULT>(WAVERR_STILLPLAYING));
    EXPECT_TRUE(ScriptedWave::OutputIsOpen());
    EXPECT_TRUE(ScriptedWave::InputIsOpen());

    // The input is reset first, so its three returns are posted ahead of the output's three. The
    // indexes i and 3 + i in the loop below depend on this order.
    EXPECT_EQ(waveInReset(in), 0u);
    EXPECT_EQ(waveOutReset(out), 0u);
    EXPECT_TRUE(returns().empty()) << "a reset's returns are posted, not sent";
    EXPECT_EQ(ScriptedWave::OutputQueued(), 0);
    EXPECT_EQ(ScriptedWave::InputQueued(), 0);
    EXPECT_FALSE(ScriptedWave::InputStarted()) << "a reset stops the input";
    EXPECT_EQ(DispatchPostedMessages(), 6);

    ASSERT_EQ(returns().size(), 6u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(returns()[i].message, static_cast<UINT>(MM_WIM_DATA));
        EXPECT_EQ(returns()[i].header, ib[i]);
        EXPECT_EQ(returns()[i].bytesRecorded, i == 0 ? 3u : 0u) << "input buffer " << i;
        EXPECT_EQ(returns()[3 + i].message, static_cast<UINT>(MM_WOM_DONE));
        EXPECT_EQ(returns()[3 + i].header, ob[i]);
    }
    EXPECT_TRUE(ScriptedWave::PlayedBytes().empty()) << "a reset plays nothing";

    // After a reset the output plays what is written next; the input waits
    // for a new start.
    Write(out, ob[0]);
    EXPECT_TRUE(ScriptedWave::CompleteOutput());
    Add(in, ib[0]);
    EXPECT_FALSE(ScriptedWave::RecordInput({1}));
    DispatchPostedMessages();

    EXPECT_EQ(waveOutClose(out), 0u);
    // The input was never started again, so ib[0] is still queued and would make the close fail.
    // The output needs no second reset, since its one buffer was completed.
    EXPECT_EQ(waveInReset(in), 0u);
    DispatchPostedMessages();
    EXPECT_EQ(waveInClose(in), 0u);
    EXPECT_FALSE(ScriptedWave::OutputIsOpen());
    EXPECT_FALSE(ScriptedWave::InputIsOpen());
}

// With nothing queued a reset succeeds, posts no message and leaves the device open for a normal
// close.
TEST_F(ScriptedDevice, ResetOfAnIdleDeviceReturnsNothing) {
    HWAVEOUT out = OpenOut();
    EXPECT_EQ(waveOutReset(out), 0u);
    EXPECT_EQ(DispatchPostedMessages(), 0);
    EXPECT_EQ(waveOutClose(out), 0u);
}

TEST_F(ScriptedDevice, ClosedAndForeignHandlesAreInvalidAndNeverReused) {
    HWAVEOUT out = OpenOut();
    HWAVEIN in = OpenIn();
    Buffers b(1, 4);
    const MMRESULT invalid = MMSYSERR_INVALHANDLE;
    // An output handle is no input handle and the other way round.
    EXPECT_EQ(waveInStart(out), invalid);
    EXPECT_EQ(waveInReset(out), invalid);
    EXPECT_EQ(waveOutReset(in), invalid);
    EXPECT_EQ(waveOutClose(in), invalid);
    EXPECT_EQ(waveOutReset(0), invalid);

    ASSERT_EQ(waveOutClose(out), 0u);
    ASSERT_EQ(waveInClose(in), 0u);
    EXPECT_EQ(waveOutPrepareHeader(out, b[0], kHdr), invalid);
    EXPECT_EQ(waveOutUnprepareHeader(out, b[0], kHdr), invalid);
    // This header was never prepared, yet the answer is the invalid handle and not
    // WAVERR_UNPREPARED: the handle is checked before the header.
    EXPECT_EQ(waveOutWrite(out, b[0], kHdr), invalid);
    EXPECT_EQ(waveOutReset(out), invalid);
    EXPECT_EQ(waveOutClose(out), invalid);
    EXPECT_EQ(waveInPrepareHeader(in, b[0], kHdr), invalid);
    EXPECT_EQ(waveInUnprepareHeader(in, b[0], kHdr), invalid);
    EXPECT_EQ(waveInAddBuffer(in, b[0], kHdr), invalid);
    EXPECT_EQ(waveInStart(in), invalid);
    EXPECT_EQ(waveInReset(in), invalid);
    EXPECT_EQ(waveInClose(in), invalid);

    HWAVEOUT again = OpenOut();
    HWAVEIN inAgain = OpenIn();
    // Both devices are open again, so a repeated number would let a caller holding an old handle
    // act on the new device. The values are compared across directions as well.
    EXPECT_NE(again, out);
    EXPECT_NE(again, in);
    EXPECT_NE(inAgain, in);
    EXPECT_NE(inAgain, out);
    EXPECT_EQ(waveOutReset(out), invalid) << "the stale handle stays invalid";
}

// One open that must be refused, with the same error expected from waveOutOpen and waveInOpen; the
// text names the case when it fails.
struct OpenCase {
    const char* what;
    PCMWAVEFORMAT format;
    UINT deviceId;
    DWORD fdwOpen;
    MMRESULT expected;
};

// Works on its own copy, so the good format can serve as the base for several cases.
PCMWAVEFORMAT With(PCMWAVEFORMAT f, void (*change)(PCMWAVEFORMAT&)) {
    change(f);
    return f;
}

TEST_F(ScriptedDevice, OpenRefusesWhatCannotBeHadAndLeavesTheHandle) {
    // 16-bit stereo at 44100 Hz means 4 bytes a block and 176400 bytes a second. The cases built
    // with With spoil one field of it, so a block align of 2 or a byte rate of 1 is the only thing
    // to object to.
    const PCMWAVEFORMAT good = MakeFormat(16, 2, 44100);
    const OpenCase cases[] = {
        {"not PCM", With(good, [](PCMWAVEFORMAT& f) { f.wFormatTag = 2; }), WAVE_MAPPER,
         CALLBACK_WINDOW, WAVERR_BADFORMAT},
        {"no channels", MakeFormat(16, 0, 44100), WAVE_MAPPER, CALLBACK_WINDOW, WAVERR_BADFORMAT},
        {"12 bits", MakeFormat(12, 1, 22050), WAVE_MAPPER, CALLBACK_WINDOW, WAVERR_BADFORMAT},
        {"no rate", MakeFormat(16, 2, 0), WAVE_MAPPER, CALLBACK_WINDOW, WAVERR_BADFORMAT},
        {"block align disagrees", With(good, [](PCMWAVEFORMAT& f) { f.nBlockAlign = 2; }),
         WAVE_MAPPER, CALLBACK_WINDOW, WAVERR_BADFORMAT},
        {"byte rate disagrees", With(good, [](PCMWAVEFORMAT& f) { f.nAvgBytesPerSec = 1; }),
         WAVE_MAPPER, CALLBACK_WINDOW, WAVERR_BADFORMAT},
        {"no such device", good, 7, CALLBACK_WINDOW, MMSYSERR_BADDEVICEID},
        {"unknown callback kind", good, WAVE_MAPPER, 0x00050000, MMSYSERR_INVALPARAM},
    };
    for (const OpenCase& c : cases) {
        // A marker no open has handed out: it shows that a refused open neither stores a handle
        // nor sets the variable to 0.
        HWAVEOUT out = 0xABCD;
        HWAVEIN in = 0xABCD;
        EXPECT_EQ(waveOutOpen(&out, c.deviceId, &c.format, window.callback(), 0, c.fdwOpen),
                  c.expected)
            << c.what;
        EXPECT_EQ(waveInOpen(&in, c.deviceId, &c.format, window.callback(), 0, c.fdwOpen),
                  c.expected)
            << c.what;
        EXPECT_EQ(out, 0xABCDu) << c.what;
        EXPECT_EQ(in, 0xABCDu) << c.what;
    }
    EXPECT_FALSE(ScriptedWave::OutputIsOpen());
    EXPECT_FALSE(ScriptedWave::InputIsOpen());

    HWAVEOUT out = 0xABCD;
    EXPECT_EQ(waveOutOpen(&out, WAVE_MAPPER, &good, 0xFFFFFF, 0, CALLBACK_WINDOW),
              static_cast<MMRESULT>(MMSYSERR_INVALPARAM))
        << "the callback is no window";
    EXPECT_EQ(waveOutOpen(nullptr, WAVE_MAPPER, &good, window.callback(), 0, CALLBACK_WINDOW),
              static_cast<MMRESULT>(MMSYSERR_INVALPARAM));
    EXPECT_EQ(waveOutOpen(&out, WAVE_MAPPER, nullptr, window.callback(), 0, CALLBACK_WINDOW),
              static_cast<MMRESULT>(MMSYSERR_INVALPARAM));
    EXPECT_EQ(out, 0xABCDu);

    // Device 0 is the default device too; a second open of a direction finds
    // the device busy.
    HWAVEOUT first = 0;
    ASSERT_EQ(waveOutOpen(&first, 0, &good, window.callback(), 0, CALLBACK_WINDOW), 0u);
    EXPECT_EQ(waveOutOpen(&out, WAVE_MAPPER, &good, window.callback(), 0, CALLBACK_WINDOW),
              static_cast<MMRESULT>(MMSYSERR_ALLOCATED));
    EXPECT_EQ(out, 0xABCDu);
    // 44100 blocks of 4 bytes: the device still has the format of the open that succeeded.
    EXPECT_EQ(ScriptedWave::OutputFormat().nAvgBytesPerSec, 176400u);
}

// Channel counts and rates are the device's to refuse, not the layer's.
TEST_F(ScriptedDevice, OpenAcceptsEveryDescribableFormat) {
    // Runs 2 x 4 x 6 = 48 formats. The close at the end of a round is needed because a direction
    // can be open only once; without it the second open would be refused as busy.
    for (WORD bits : {8, 16})
        for (WORD channels : {1, 2, 3, 6})
            for (DWORD rate : {4000u, 8000u, 11025u, 44100u, 96000u, 192000u}) {
                const PCMWAVEFORMAT f = MakeFormat(bits, channels, rate);
                HWAVEIN h = 0;
                ASSERT_EQ(waveInOpen(&h, WAVE_MAPPER, &f, window.callback(), 0, CALLBACK_WINDOW),
                          0u)
                    << bits << " bits, " << channels << " channels, " << rate;
                const PCMWAVEFORMAT seen = ScriptedWave::InputFormat();
                // Compares the whole structure byte by byte, so a change to any field on the way
                // to the device is caught.
                EXPECT_EQ(std::memcmp(&f, &seen, sizeof f), 0) << "as passed";
                ASSERT_EQ(waveInClose(h), 0u);
            }
}

TEST_F(ScriptedDevice, ScriptedFailuresHaveNoEffectAndAreLogged) {
    ScriptedWave::FailAlways(ScriptedWave::IN_OPEN);
    HWAVEIN in = 0xABCD;
    const PCMWAVEFORMAT f = MakeFormat(8, 1, 11025);
    // Opened twice because FailAlways has to outlast the first refusal, unlike FailCall, which
    // fails a single call.
    EXPECT_EQ(waveInOpen(&in, WAVE_MAPPER, &f, window.callback(), 0, CALLBACK_WINDOW),
              static_cast<MMRESULT>(MMSYSERR_ALLOCATED));
    EXPECT_EQ(waveInOpen(&in, WAVE_MAPPER, &f, window.callback(), 0, CALLBACK_WINDOW),
              static_cast<MMRESULT>(MMSYSERR_ALLOCATED));
    EXPECT_EQ(in, 0xABCDu);
    EXPECT_FALSE(ScriptedWave::InputIsOpen());

    HWAVEOUT out = OpenOut();
    Buffers b(3, 4);
    // The number picks which call of that kind fails. Write on b[0] uses up prepare 1 and write 1,
    // b[1] takes prepare 2 and fails at write 2, and b[2] fails at prepare 3. Without an error
    // given, these calls fail with MMSYSERR_ERROR.
    ScriptedWave::FailCall(ScriptedWave::OUT_WRITE, 2, MMSYSERR_NOMEM);
    ScriptedWave::FailCall(ScriptedWave::OUT_PREPARE, 3);
    Write(out, b[0]);
    ASSERT_EQ(waveOutPrepareHeader(out, b[1], kHdr), 0u);
    EXPECT_EQ(waveOutWrite(out, b[1], kHdr), static_cast<MMRESULT>(MMSYSERR_NOMEM));
    EXPECT_EQ(ScriptedWave::OutputQueued(), 1) << "the failed write queued nothing";
    EXPECT_FALSE(b[1]->dwFlags & WHDR_INQUEUE);
    EXPECT_EQ(waveOutPrepareHeader(out, b[2], kHdr), static_cast<MMRESULT>(MMSYSERR_ERROR));
    EXPECT_FALSE(b[2]->dwFlags & WHDR_PREPARED);
    // The failed write left b[1] prepared, so it can be written again as it is. This is the third
    // write, and b[0] and b[1] are now queued.
    EXPECT_EQ(waveOutWrite(out, b[1], kHdr), 0u) << "only the second write fails";

    ScriptedWave::FailCall(ScriptedWave::OUT_RESET);
    EXPECT_EQ(waveOutReset(out), static_cast<MMRESULT>(MMSYSERR_ERROR));
    EXPECT_EQ(ScriptedWave::OutputQueued(), 2) << "the failed reset returned nothing";
    EXPECT_EQ(DispatchPostedMessages(), 0);

    using C = ScriptedWave::Call;
    // Refused calls are logged as well: both failed opens, the second write, the third prepare and
    // the reset are in the list, which is why three writes are counted for two queued buffers.
    const std::vector<C> log{C::IN_OPEN,   C::IN_OPEN,     C::OUT_OPEN,  C::OUT_PREPARE,
                             C::OUT_WRITE, C::OUT_PREPARE, C::OUT_WRITE, C::OUT_PREPARE,
                             C::OUT_WRITE, C::OUT_RESET};
    EXPECT_EQ(ScriptedWave::CallLog(), log);
    EXPECT_EQ(ScriptedWave::CallCount(C::OUT_WRITE), 3);
    EXPECT_EQ(ScriptedWave::CallCount(C::IN_OPEN), 2);

    // Reset closes the devices without returning their buffers and forgets
    // the plan: the input opens again.
    ScriptedWave::Reset();
    EXPECT_FALSE(ScriptedWave::OutputIsOpen());
    EXPECT_EQ(DispatchPostedMessages(), 0);
    EXPECT_TRUE(ScriptedWave::CallLog().empty());
    EXPECT_EQ(ScriptedWave::CallCount(C::OUT_WRITE), 0);
    EXPECT_EQ(waveOutReset(out), static_cast<MMRESULT>(MMSYSERR_INVALHANDLE));
    OpenIn();
}

TEST_F(ScriptedDevice, ReturnsToADestroyedWindowAreDroppedButTheBufferIsDone) {
    HWND other = CreateWindow("WaveTestCallback", "", WS_POPUP, 0, 0, 0, 0, 0, 0, nullptr, nullptr);
    const PCMWAVEFORMAT f = MakeFormat(8, 1, 11025);
    HWAVEOUT out = 0;
    ASSERT_EQ(waveOutOpen(&out, WAVE_MAPPER, &f, other, 0, CALLBACK_WINDOW), 0u);
    Buffers b(1, 4);
    Write(out, b[0]);
    // The window goes while the buffer is still queued, so its return has nowhere to be delivered.
    // The fixture's own window is not involved.
    DestroyWindow(other);
    ASSERT_TRUE(ScriptedWave::CompleteOutput());
    EXPECT_EQ(DispatchPostedMessages(), 0);
    // The flag is set when the device finishes the buffer, not when the message arrives. The close
    // relies on the same bookkeeping and succeeds although no return was seen.
    EXPECT_TRUE(b[0]->dwFlags & WHDR_DONE);
    EXPECT_EQ(waveOutClose(out), 0u);
}

// A lost device gives back what it holds, says so once after those returns,
// and from then on hands every buffer straight back; reset and close work.
TEST_F(ScriptedDevice, LostDeviceReturnsEverythingThenSaysSoOnce) {
    HWAVEIN in = OpenIn();
    HWAVEOUT out = OpenOut();
    Buffers rec(3, 8), play(2, 8);
    for (int i = 0; i < 3; ++i) Add(in, rec[i]);
    for (int i = 0; i < 2; ++i) Write(out, play[i]);
    ASSERT_EQ(waveInStart(in), 0u);
    ASSERT_TRUE(ScriptedWave::RecordInput({1, 2, 3, 4, 5}, false));

    ASSERT_TRUE(ScriptedWave::LoseInput());
    ASSERT_TRUE(ScriptedWave::LoseInput()) << "a second loss changes nothing";
    ASSERT_TRUE(ScriptedWave::LoseOutput());
    EXPECT_TRUE(returns().empty()) << "delivered inside the call";
    DispatchPostedMessages();
    // One expected log entry. A loss is reported as a message of its own, with no header and no
    // bytes.
    struct Seen {
        UINT message;
        WPARAM device;
        WAVEHDR* header;
        DWORD bytes;
    };
    const Seen expected[] = {
        {MM_WIM_DATA, in, rec[0], 5},    {MM_WIM_DATA, in, rec[1], 0},
        {MM_WIM_DATA, in, rec[2], 0},    {MM_WAVE_LOST, in, nullptr, 0},
        {MM_WOM_DONE, out, play[0], 0},  {MM_WOM_DONE, out, play[1], 0},
        {MM_WAVE_LOST, out, nullptr, 0},
    };
    ASSERT_EQ(returns().size(), std::size(expected));
    for (size_t i = 0; i < std::size(expected); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(returns()[i].message, expected[i].message);
        EXPECT_EQ(returns()[i].header, expected[i].header);
        EXPECT_EQ(returns()[i].bytesRecorded, expected[i].bytes);
        EXPECT_EQ(returns()[i].device, expected[i].device);
    }
    // The loss keeps what was already recorded: the fifth byte is in the buffer, matching the
    // count of 5 in its return.
    EXPECT_EQ(rec.data(0)[4], 5);

    // Handed back at once, still posted, with nothing recorded.
    returns().clear();
    ASSERT_EQ(waveInAddBuffer(in, rec[0], kHdr), 0u);
    ASSERT_EQ(waveOutWrite(out, play[0], kHdr), 0u);
    EXPECT_TRUE(returns().empty());
    // The lost device accepts the buffer but doesn't hold it, so there is never one to record
    // into, even after the start below succeeds.
    EXPECT_EQ(ScriptedWave::InputQueued(), 0);
    EXPECT_FALSE(ScriptedWave::RecordInput({9}));
    EXPECT_EQ(waveInStart(in), 0u);
    DispatchPostedMessages();
    ASSERT_EQ(returns().size(), 2u);
    EXPECT_EQ(returns()[0].header, rec[0]);
    EXPECT_EQ(returns()[0].bytesRecorded, 0u);
    EXPECT_TRUE(returns()[0].flags & WHDR_DONE);
    EXPECT_EQ(returns()[1].header, play[0]);

    EXPECT_EQ(waveInReset(in), 0u);
    EXPECT_EQ(waveOutReset(out), 0u);
    EXPECT_EQ(waveInClose(in), 0u);
    EXPECT_EQ(waveOutClose(out), 0u);
    DispatchPostedMessages();
    // Still the two buffers from above: resetting and closing a lost device posts no further
    // return and no second loss message.
    EXPECT_EQ(returns().size(), 2u) << "nothing more after the reset";
    EXPECT_FALSE(ScriptedWave::LoseInput()) << "closed";
    // The loss ends with the closed device; the next open gets a working one.
    OpenIn();
}

}  // namespace
