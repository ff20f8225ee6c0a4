// The resampler delay PipeWire reports and its ALSA plugin leaves out: what
// the probe gives, and that a Record+Play through the private PipeWire loop
// is aligned with it at rates the graph resamples.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/wave/wave_pipewire.h"
#include "platform/wave/wave_timing.h"
#include "tests/support/click_track.h"
#include "tests/support/sound_fixtures.h"
#include "wave_support.h"

namespace {

using wave_pipewire::UnreportedFrames;

constexpr UINT kHdr = sizeof(WAVEHDR);

TEST(UnreportedFrames, WithoutPipeWireInTheProcessAreZero) {
    ASSERT_EQ(dlopen("libpipewire-0.3.so.0", RTLD_NOW | RTLD_NOLOAD), nullptr)
        << "something in the test binary loaded libpipewire";
    EXPECT_EQ(UnreportedFrames(true, 44100, 2), 0.0);
    EXPECT_EQ(UnreportedFrames(false, 22050, 1), 0.0);
}

// A device opened through the plugin brings libpipewire in; the probe then
// asks the loop's 48 kHz graph.
TEST_F(PipeWireSoundTest, TheProbeReportsTheResamplerOnlyWhereTheGraphResamples) {
    const PCMWAVEFORMAT f = MakeFormat(16, 2, 48000);
    CallbackWindow window;
    HWAVEOUT out = 0;
    ASSERT_EQ(waveOutOpen(&out, WAVE_MAPPER, &f, window.callback(), 0, CALLBACK_WINDOW), 0u);
    struct Case {
        bool output;
        unsigned rate;
        unsigned channels;
        bool resampled;
    };
    const Case cases[] = {
        {true, 48000, 2, false}, {false, 48000, 1, false}, {true, 44100, 2, true},
        {false, 44100, 2, true}, {true, 22050, 1, true},   {false, 22050, 1, true},
        {true, 96000, 2, true},  {false, 96000, 2, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.output ? "output " : "input ") << c.rate << " Hz");
        const double frames = UnreportedFrames(c.output, c.rate, c.channels);
        std::cout << "[ figures  ] " << (c.output ? "output " : "input ") << c.rate
                  << " Hz: " << frames << " frames unreported\n";
        if (c.resampled) {
            // A resampler holds some frames, and far less than a graph block.
            EXPECT_GT(frames, 1.0);
            EXPECT_LT(frames, 0.01 * c.rate);
        } else {
            EXPECT_EQ(frames, 0.0);
        }
    }
    EXPECT_EQ(waveOutClose(out), 0u);
}

// Plays the click track through the loop while recording, and finds the
// clicks where the devices' alignment says they are.
void PlayClicksAndFindThemAligned(unsigned rate, WORD channels) {
    const PCMWAVEFORMAT f = MakeFormat(16, channels, rate);
    const std::vector<std::uint8_t> wave = click_track::MakeWave(rate, channels);
    const std::vector<std::uint8_t> track(wave.begin() + 44, wave.end());
    // Room for the whole take and a second more: no buffer needs to come
    // round again.
    constexpr DWORD kBytes = 8192;
    const int outCount = static_cast<int>((track.size() + kBytes - 1) / kBytes);
    const int inCount = outCount + outCount / 4 + 8;
    Buffers ob(outCount, kBytes), ib(inCount, kBytes);
    for (int i = 0; i < outCount; ++i) {
        const std::size_t at = static_cast<std::size_t>(i) * kBytes;
        const std::size_t n = std::min<std::size_t>(kBytes, track.size() - at);
        std::copy_n(track.begin() + static_cast<long>(at), n, ob.data(i).begin());
        ob[i]->dwBufferLength = static_cast<DWORD>(n);
    }

    CallbackWindow window;
    HWAVEIN in = 0;
    HWAVEOUT out = 0;
    ASSERT_EQ(waveInOpen(&in, WAVE_MAPPER, &f, window.callback(), 0, CALLBACK_WINDOW), 0u);
    ASSERT_EQ(waveOutOpen(&out, WAVE_MAPPER, &f, window.callback(), 0, CALLBACK_WINDOW), 0u);
    for (int i = 0; i < inCount; ++i) {
        ASSERT_EQ(waveInPrepareHeader(in, ib[i], kHdr), 0u);
        ASSERT_EQ(waveInAddBuffer(in, ib[i], kHdr), 0u);
    }
    ASSERT_EQ(waveInStart(in), 0u);
    for (int i = 0; i < outCount; ++i) {
        ASSERT_EQ(waveOutPrepareHeader(out, ob[i], kHdr), 0u);
        ASSERT_EQ(waveOutWrite(out, ob[i], kHdr), 0u);
    }
    auto returned = [](UINT message) {
        const auto& log = CallbackWindow::Log();
        return std::count_if(log.begin(), log.end(),
                             [&](const DeviceReturn& r) { return r.message == message; });
    };
    ASSERT_TRUE(PumpMessagesUntil([&] { return returned(MM_WOM_DONE) == outCount; }, 20000))
        << "the playback did not finish";
    // Half a second more for the tail to come round the loop.
    const long wanted =
        returned(MM_WIM_DATA) + static_cast<long>(rate / 2 * f.nBlockAlign / kBytes) + 1;
    PumpMessagesUntil([&] { return returned(MM_WIM_DATA) >= wanted; }, 5000);

    double frames = 0;
    unsigned pairs = 0;
    ASSERT_EQ(waveGetAlignment(out, in, &frames, &pairs), 0u);
    EXPECT_GT(pairs, 0u);
    ASSERT_EQ(waveInReset(in), 0u);
    ASSERT_EQ(waveOutReset(out), 0u);
    DispatchPostedMessages();
    std::vector<double> recorded;
    for (const DeviceReturn& r : CallbackWindow::Log()) {
        if (r.message != MM_WIM_DATA) continue;
        const auto* p = reinterpret_cast<const std::uint8_t*>(r.header->lpData);
        for (DWORD i = 0; i + 1 < r.bytesRecorded; i += f.nBlockAlign)
            recorded.push_back(static_cast<std::int16_t>(p[i] | p[i + 1] << 8));
    }
    for (int i = 0; i < inCount; ++i) waveInUnprepareHeader(in, ib[i], kHdr);
    for (int i = 0; i < outCount; ++i) waveOutUnprepareHeader(out, ob[i], kHdr);
    EXPECT_EQ(waveInClose(in), 0u);
    EXPECT_EQ(waveOutClose(out), 0u);

    const click_track::Found found = click_track::FindClicks(recorded, rate);
    ASSERT_EQ(found.clicks, static_cast<int>(click_track::ClickSeconds().size()));
    std::cout << "[ figures  ] clicks " << found.offset << " frames into the recording, "
              << "alignment " << frames << " frames\n";
    // The recording's returns come in order, so the recording starts at
    // input frame 0, as the alignment counts.
    // Within 0.1 ms: a resampler's delay left out is 30 frames or more.
    EXPECT_NEAR(found.offset, frames, 0.0001 * rate);
}

// On the 48 kHz graph the plugin's figures alone put these recordings 2.8 ms
// (22.05 kHz: upsampled out, downsampled in) and 1.3 ms (96 kHz: the other
// way round) late.
TEST_F(PipeWireSoundTest, ARecordPlayIsAlignedToTheFrameThroughTheResampler) {
    std::vector<std::pair<unsigned, WORD>> formats{{22050, 1}};
#ifndef __SANITIZE_THREAD__
    // Under ThreadSanitizer the device threads cannot keep up with 96 kHz
    // (the loop records nothing of the clicks), as with 48 kHz stereo.
    formats.push_back({96000, 2});
#endif
    for (const auto& [rate, channels] : formats) {
        SCOPED_TRACE(testing::Message() << rate << " Hz");
        PlayClicksAndFindThemAligned(rate, channels);
    }
}

}  // namespace
