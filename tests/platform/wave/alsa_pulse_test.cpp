// The ALSA backend against a real-time device: a private PulseAudio server
// whose null sink's monitor records what is played.
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/support/sound_fixtures.h"
#include "wave_support.h"

namespace {

constexpr UINT kHdr = sizeof(WAVEHDR);
constexpr DWORD kBufferBytes = 31744;
constexpr int kRing = 16;

// Frame n of the test signal: the left sample counts frames, the right one
// holds the high bits, so any frame names its place in the stream. Frame 0
// is never played, so silence cannot pass for the signal.
void PutFrame(BYTE* at, std::uint32_t n) {
    const std::uint16_t left = static_cast<std::uint16_t>(n);
    const std::uint16_t right = static_cast<std::uint16_t>((n >> 16) | 0x4000);
    at[0] = static_cast<BYTE>(left);
    at[1] = static_cast<BYTE>(left >> 8);
    at[2] = static_cast<BYTE>(right);
    at[3] = static_cast<BYTE>(right >> 8);
}

std::uint32_t FrameAt(const BYTE* at) {
    const std::uint32_t left = at[0] | (at[1] << 8);
    const std::uint32_t right = at[2] | (at[3] << 8);
    if ((right & 0xC000) != 0x4000) return 0;
    return left | ((right & 0x3FFF) << 16);
}

// Plays frames 1..total through a ring of sixteen buffers while a ring of
// sixteen records, refilling and requeueing each return as the program's
// streams do.
struct Loopback {
    HWAVEOUT out = 0;
    HWAVEIN in = 0;
    std::uint32_t total = 0;
    std::uint32_t next = 1;  // the next frame to queue for playing
    int outQueued = 0;
    int inQueued = 0;
    bool recording = true;
    std::vector<BYTE> recorded;
    Buffers outBuffers{kRing, kBufferBytes};
    Buffers inBuffers{kRing, kBufferBytes};

    static Loopback*& Current() {
        static Loopback* current = nullptr;
        return current;
    }

    bool Fill(WAVEHDR* h) {
        if (next > total) return false;
        const std::uint32_t frames = std::min<std::uint32_t>(kBufferBytes / 4, total - next + 1);
        auto* data = reinterpret_cast<BYTE*>(h->lpData);
        for (std::uint32_t i = 0; i < frames; ++i) PutFrame(data + 4 * i, next + i);
        next += frames;
        h->dwBufferLength = frames * 4;
        return true;
    }
    void PlayNext(WAVEHDR* h) {
        if (!Fill(h)) return;
        EXPECT_EQ(waveOutPrepareHeader(out, h, kHdr), 0u);
        EXPECT_EQ(waveOutWrite(out, h, kHdr), 0u);
        ++outQueued;
    }
    void RecordInto(WAVEHDR* h) {
        EXPECT_EQ(waveInPrepareHeader(in, h, kHdr), 0u);
        EXPECT_EQ(waveInAddBuffer(in, h, kHdr), 0u);
        ++inQueued;
    }

    static LRESULT Proc(HWND w, UINT m, WPARAM, LPARAM lp) {
        Loopback* self = Current();
        auto* h = reinterpret_cast<WAVEHDR*>(lp);
        if (m == MM_WOM_DONE && self) {
            --self->outQueued;
            waveOutUnprepareHeader(self->out, h, kHdr);
            self->PlayNext(h);
            return 0;
        }
        if (m == MM_WIM_DATA && self) {
            --self->inQueued;
            waveInUnprepareHeader(self->in, h, kHdr);
            self->recorded.insert(self->recorded.end(), h->lpData, h->lpData + h->dwBytesRecorded);
            if (self->recording) self->RecordInto(h);
            return 0;
        }
        return DefWindowProc(w, m, 0, lp);
    }
};

HWND LoopbackWindow() {
    static bool registered = false;
    if (!registered) {
        WNDCLASS wc{};
        wc.lpfnWndProc = &Loopback::Proc;
        wc.lpszClassName = "WaveLoopbackTest";
        registered = RegisterClass(&wc) != 0;
    }
    return CreateWindow("WaveLoopbackTest", "", WS_POPUP, 0, 0, 0, 0, 0, 0, nullptr, nullptr);
}

// Plays `seconds` of the counting signal at `rate` while recording, and
// finds it in the recording whole: silence, then frames 1..total in order,
// then silence. `lateStart`: how many frames of the signal's head may have
// played before the capture was heard (PipeWire links a capture stream a
// graph quantum or so after its start; aligning the takes is another
// matter).
void PlayAndFindEveryFrame(DWORD rate, std::uint32_t seconds, std::uint32_t lateStart = 0) {
    const PCMWAVEFORMAT f = MakeFormat(16, 2, rate);
    Loopback loop;
    Loopback::Current() = &loop;
    loop.total = rate * seconds;
    const HWND window = LoopbackWindow();
    ASSERT_EQ(waveInOpen(&loop.in, WAVE_MAPPER, &f, window, 0, CALLBACK_WINDOW), 0u);
    ASSERT_EQ(waveOutOpen(&loop.out, WAVE_MAPPER, &f, window, 0, CALLBACK_WINDOW), 0u);
    // Capture first, so the recording begins before the signal does.
    for (int i = 0; i < kRing; ++i) loop.RecordInto(loop.inBuffers[i]);
    ASSERT_EQ(waveInStart(loop.in), 0u);
    for (int i = 0; i < kRing; ++i) loop.PlayNext(loop.outBuffers[i]);

    EXPECT_TRUE(PumpMessagesUntil([&] { return loop.next > loop.total && loop.outQueued == 0; },
                                  (seconds + 20) * 1000))
        << "playback did not finish";
    // The monitor is about 0.3 s behind: record on until the last frame has
    // come back, then stop.
    auto lastFrameRecorded = [&] {
        const std::size_t n = loop.recorded.size() / 4;
        for (std::size_t i = n; i-- > 0 && i + 50000 > n;)
            if (FrameAt(&loop.recorded[4 * i]) == loop.total) return true;
        return false;
    };
    PumpMessagesUntil(lastFrameRecorded, 3000);
    loop.recording = false;
    ASSERT_EQ(waveInReset(loop.in), 0u);
    PumpMessagesUntil([&] { return loop.inQueued == 0; }, 2000);
    EXPECT_EQ(loop.inQueued, 0);
    EXPECT_EQ(waveInClose(loop.in), 0u);
    EXPECT_EQ(waveOutClose(loop.out), 0u);
    DestroyWindow(window);
    Loopback::Current() = nullptr;

    // Silence, then frames 1..total in order, then silence.
    const std::size_t frames = loop.recorded.size() / 4;
    std::size_t start = 0;
    while (start < frames && FrameAt(&loop.recorded[4 * start]) == 0) ++start;
    ASSERT_LT(start, frames) << "nothing of the signal was recorded";
    std::cout << "[ figures  ] the recording starts " << start * 1000 / rate
              << " ms before the signal\n";
    const std::uint32_t first = FrameAt(&loop.recorded[4 * start]);
    ASSERT_GE(first, 1u);
    ASSERT_LE(first, 1 + lateStart) << "the start of the signal is missing";
    ASSERT_GE(frames - start, loop.total - first + 1) << "the recording ends early";
    std::size_t bad = 0;
    for (std::uint32_t n = first; n <= loop.total; ++n) {
        const std::uint32_t got = FrameAt(&loop.recorded[4 * (start + n - first)]);
        if (got != n) {
            ADD_FAILURE() << "frame " << n << " of the signal reads as " << got;
            if (++bad == 5) break;
        }
    }
    const std::size_t end = start + loop.total - first + 1;
    for (std::size_t i = end; i < frames; ++i) {
        const BYTE* p = &loop.recorded[4 * i];
        if (p[0] | p[1] | p[2] | p[3]) {
            ADD_FAILURE() << "sound after the end of the signal, " << (i - end) << " frames on";
            break;
        }
    }
}

TEST_F(PulseSoundTest, PlayingWhileRecordingTheMonitorLosesAndRepeatsNothing) {
    PlayAndFindEveryFrame(44100, 21);
}

// At the graph's own rate nothing is resampled, so the loop is exact.
TEST_F(PipeWireSoundTest, PlayingWhileRecordingTheLoopLosesAndRepeatsNothing) {
    PlayAndFindEveryFrame(48000, 8, 48000);
}

// Opens both devices in `f` (input first, as the program does), queues
// every buffer of both rings and starts the input.
void StartFullRings(const PCMWAVEFORMAT& f, CallbackWindow& window, HWAVEOUT* out, HWAVEIN* in,
                    Buffers& ob, Buffers& ib) {
    ASSERT_EQ(waveInOpen(in, WAVE_MAPPER, &f, window.callback(), 0, CALLBACK_WINDOW), 0u);
    ASSERT_EQ(waveOutOpen(out, WAVE_MAPPER, &f, window.callback(), 0, CALLBACK_WINDOW), 0u);
    for (int i = 0; i < ob.count(); ++i) {
        ASSERT_EQ(waveOutPrepareHeader(*out, ob[i], kHdr), 0u);
        ASSERT_EQ(waveOutWrite(*out, ob[i], kHdr), 0u);
        ASSERT_EQ(waveInPrepareHeader(*in, ib[i], kHdr), 0u);
        ASSERT_EQ(waveInAddBuffer(*in, ib[i], kHdr), 0u);
    }
    ASSERT_EQ(waveInStart(*in), 0u);
}

TEST_F(PulseSoundTest, ResetReturnsEveryBufferAtOnceAndCloseRefusesUntilThen) {
    const PCMWAVEFORMAT f = MakeFormat(16, 2, 44100);
    CallbackWindow window;
    HWAVEOUT out = 0;
    HWAVEIN in = 0;
    Buffers ob(kRing, kBufferBytes), ib(kRing, kBufferBytes);
    StartFullRings(f, window, &out, &in, ob, ib);
    ASSERT_FALSE(HasFatalFailure());
    // Some of it plays and records: the monitor can run 0.3 s and more
    // behind, so wait for the first recorded buffer rather than a time.
    auto inputBack = [] {
        for (const DeviceReturn& r : CallbackWindow::Log())
            if (r.message == MM_WIM_DATA) return true;
        return false;
    };
    ASSERT_TRUE(PumpMessagesUntil(inputBack, 5000)) << "nothing was recorded";
    EXPECT_EQ(waveOutClose(out), static_cast<MMRESULT>(WAVERR_STILLPLAYING));
    EXPECT_EQ(waveInClose(in), static_cast<MMRESULT>(WAVERR_STILLPLAYING));

    const std::size_t before = CallbackWindow::Log().size();
    ASSERT_EQ(waveOutReset(out), 0u);
    ASSERT_EQ(waveInReset(in), 0u);
    // Every return is posted by the time the resets are back.
    DispatchPostedMessages();
    const auto& log = CallbackWindow::Log();
    ASSERT_EQ(log.size(), 2u * kRing) << before << " had come back before the resets";
    int outSeen = 0, inSeen = 0;
    bool emptySeen = false;
    for (const DeviceReturn& r : log) {
        if (r.message == MM_WOM_DONE) {
            EXPECT_EQ(r.header, ob[outSeen]);
            ++outSeen;
        } else {
            EXPECT_EQ(r.header, ib[inSeen]);
            // Full buffers, then at most one part-filled, then empty ones.
            if (emptySeen) {
                EXPECT_EQ(r.bytesRecorded, 0u) << "input buffer " << inSeen;
            }
            if (r.bytesRecorded < kBufferBytes) emptySeen = true;
            EXPECT_EQ(r.bytesRecorded % 4, 0u);
            ++inSeen;
        }
        EXPECT_TRUE(r.flags & WHDR_DONE);
        EXPECT_FALSE(r.flags & WHDR_INQUEUE);
    }
    EXPECT_EQ(outSeen, kRing);
    EXPECT_EQ(inSeen, kRing);
    DWORD recorded = 0;
    for (const DeviceReturn& r : log)
        if (r.message == MM_WIM_DATA) recorded += r.bytesRecorded;
    EXPECT_GE(recorded, kBufferBytes);

    // The devices work on after a reset.
    ASSERT_EQ(waveOutWrite(out, ob[0], kHdr), 0u);
    ASSERT_EQ(waveInAddBuffer(in, ib[0], kHdr), 0u);
    ASSERT_EQ(waveInStart(in), 0u);
    EXPECT_TRUE(PumpMessagesUntil([&] { return log.size() == 2u * kRing + 2; }, 5000));
    EXPECT_EQ(waveOutClose(out), 0u);
    EXPECT_EQ(waveInClose(in), 0u);
}

}  // namespace

namespace {

// The sound server goes away in the middle of a stream: the devices must
// neither hang nor crash; each returns every buffer it holds, then says it
// is lost; what is queued after comes straight back, and both close.
TEST_F(PulseSoundTest, AServerThatGoesAwayEndsTheStreamsWithoutAHang) {
    const PCMWAVEFORMAT f = MakeFormat(16, 2, 44100);
    CallbackWindow window;
    HWAVEOUT out = 0;
    HWAVEIN in = 0;
    Buffers ob(kRing, kBufferBytes), ib(kRing, kBufferBytes);
    StartFullRings(f, window, &out, &in, ob, ib);
    ASSERT_FALSE(HasFatalFailure());
    PumpMessages(300);
    sink.Stop();
    const auto& log = CallbackWindow::Log();
    auto lost = [&] {
        int n = 0;
        for (const DeviceReturn& r : log) n += r.message == MM_WAVE_LOST;
        return n;
    };
    EXPECT_TRUE(PumpMessagesUntil([&] { return lost() == 2; }, 10000)) << lost() << " lost";
    int outBack = 0, inBack = 0;
    for (const DeviceReturn& r : log) {
        outBack += r.message == MM_WOM_DONE;
        inBack += r.message == MM_WIM_DATA;
        if (r.message == MM_WAVE_LOST) {
            EXPECT_EQ(r.device == out ? outBack : inBack, kRing) << "every buffer before the loss";
        }
    }
    ASSERT_EQ(waveOutWrite(out, ob[0], kHdr), 0u);
    ASSERT_EQ(waveInAddBuffer(in, ib[0], kHdr), 0u);
    EXPECT_EQ(waveInReset(in), 0u);
    EXPECT_EQ(waveOutReset(out), 0u);
    DispatchPostedMessages();
    EXPECT_EQ(log.size(), 2u * kRing + 4);
    EXPECT_EQ(waveOutClose(out), 0u);
    EXPECT_EQ(waveInClose(in), 0u);
}

}  // namespace

namespace {

// A stream that the program does not feed for a while runs dry (output) or
// over (input); the device recovers and goes on with the next buffer.
TEST_F(PulseSoundTest, DevicesGoOnAfterRunningDryOrOver) {
    const PCMWAVEFORMAT f = MakeFormat(16, 2, 44100);
    CallbackWindow window;
    HWAVEOUT out = 0;
    HWAVEIN in = 0;
    ASSERT_EQ(waveInOpen(&in, WAVE_MAPPER, &f, window.callback(), 0, CALLBACK_WINDOW), 0u);
    ASSERT_EQ(waveOutOpen(&out, WAVE_MAPPER, &f, window.callback(), 0, CALLBACK_WINDOW), 0u);
    Buffers ob(1, 8820), ib(1, 8820);  // 50 ms each
    const auto& log = CallbackWindow::Log();
    ASSERT_EQ(waveOutPrepareHeader(out, ob[0], kHdr), 0u);
    ASSERT_EQ(waveInPrepareHeader(in, ib[0], kHdr), 0u);
    ASSERT_EQ(waveInStart(in), 0u);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "first buffers" : "after a second without buffers");
        const std::size_t before = log.size();
        ASSERT_EQ(waveOutWrite(out, ob[0], kHdr), 0u);
        ASSERT_EQ(waveInAddBuffer(in, ib[0], kHdr), 0u);
        ASSERT_TRUE(PumpMessagesUntil([&] { return log.size() == before + 2; }, 5000));
        for (std::size_t i = before; i < log.size(); ++i) {
            if (log[i].message == MM_WIM_DATA) {
                EXPECT_EQ(log[i].bytesRecorded, 8820u);
            }
        }
        PumpMessages(1000);  // longer than the device's own buffer
    }
    EXPECT_EQ(waveOutClose(out), 0u);
    EXPECT_EQ(waveInReset(in), 0u);
    EXPECT_EQ(waveInClose(in), 0u);
}

}  // namespace

namespace {

// Channel counts and rates the program's own formats never ask for are the
// server's to take: each plays a short buffer and records one.
void OpensAndMovesUnusualFormats() {
    const PCMWAVEFORMAT formats[] = {MakeFormat(16, 3, 44100), MakeFormat(8, 6, 22050),
                                     MakeFormat(16, 2, 192000), MakeFormat(16, 1, 4000)};
    for (const PCMWAVEFORMAT& f : formats) {
        SCOPED_TRACE(::testing::Message() << f.wBitsPerSample << " bits, " << f.nChannels
                                          << " channels, " << f.nSamplesPerSec << " Hz");
        CallbackWindow window;
        HWAVEOUT out = 0;
        HWAVEIN in = 0;
        ASSERT_EQ(waveOutOpen(&out, WAVE_MAPPER, &f, window.callback(), 0, CALLBACK_WINDOW), 0u);
        ASSERT_EQ(waveInOpen(&in, WAVE_MAPPER, &f, window.callback(), 0, CALLBACK_WINDOW), 0u);
        const DWORD bytes = f.nAvgBytesPerSec / 10 / f.nBlockAlign * f.nBlockAlign;  // 0.1 s
        Buffers ob(1, bytes), ib(1, bytes);
        const std::vector<BYTE> sound = Pattern(bytes);
        std::copy(sound.begin(), sound.end(), ob.data(0).begin());
        ASSERT_EQ(waveOutPrepareHeader(out, ob[0], kHdr), 0u);
        ASSERT_EQ(waveInPrepareHeader(in, ib[0], kHdr), 0u);
        ASSERT_EQ(waveInAddBuffer(in, ib[0], kHdr), 0u);
        ASSERT_EQ(waveInStart(in), 0u);
        ASSERT_EQ(waveOutWrite(out, ob[0], kHdr), 0u);
        EXPECT_TRUE(PumpMessagesUntil([] { return CallbackWindow::Log().size() == 2; }, 5000));
        for (const DeviceReturn& r : CallbackWindow::Log()) {
            if (r.message == MM_WIM_DATA) {
                EXPECT_EQ(r.bytesRecorded, bytes);
            }
        }
        EXPECT_EQ(waveOutClose(out), 0u);
        EXPECT_EQ(waveInClose(in), 0u);
    }
}

TEST_F(PulseSoundTest, UnusualFormatsAreTheServersToTake) { OpensAndMovesUnusualFormats(); }
TEST_F(PipeWireSoundTest, UnusualFormatsAreTheServersToTake) { OpensAndMovesUnusualFormats(); }

}  // namespace
