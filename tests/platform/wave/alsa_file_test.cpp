// The ALSA backend against a file-backed "default": exact bytes, no pacing.
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/support/sound_fixtures.h"
#include "wave_support.h"

namespace {

// Sends known bytes through waveOut and waveIn with a file standing in for the sound card, and
// compares what comes out with what went in. A FileAlsaDevice must exist before a device is
// opened, since "default" is there only while one lives. The order is then open, prepare and queue
// the buffers, start if recording, pump messages until the returns are logged, and close. The
// tests read CallbackWindow's log from index 0, so each format takes a new window and relies on
// its log starting empty.
constexpr UINT kHdr = sizeof(WAVEHDR);

struct FormatCase {
    WORD bits;
    WORD channels;
    DWORD rate;
};

std::string Name(const FormatCase& c) {
    return std::to_string(c.bits) + " bits, " + std::to_string(c.channels) + " channels, " +
           std::to_string(c.rate) + " Hz";
}

// Mono and stereo in both sample sizes at three rates, then the odd ones. Three channels of 16
// bits and six of 8 both make a 6-byte frame, which does not divide all of kSizes, so the tests
// that walk this table trim their buffers to whole frames.
const FormatCase kFormats[] = {
    {8, 1, 11025},
    {8, 2, 11025},
    {16, 1, 11025},
    {16, 2, 11025},
    {8, 1, 22050},
    {8, 2, 22050},
    {16, 1, 22050},
    {16, 2, 22050},
    {8, 1, 44100},
    {8, 2, 44100},
    {16, 1, 44100},
    {16, 2, 44100},
    // What the device takes that the program's own formats never ask for.
    {16, 3, 44100},
    {8, 6, 22050},
    {16, 2, 192000},
    {16, 1, 4000},
};

// The log is filled by window messages, so it grows only while they are pumped; sleeping instead
// would wait for nothing. Gives false if the count is not reached in time.
bool WaitForReturns(std::size_t count, int timeoutMs = 10000) {
    return PumpMessagesUntil([&] { return CallbackWindow::Log().size() >= count; }, timeoutMs);
}

// Buffer sizes a stream meets: the program's full buffer, one larger than
// the PCM buffer in frames, and a short tail.
const DWORD kSizes[] = {31744, 12000, 1000};

TEST(FileDevice, PlayedBytesArriveByteForByte) {
    for (const FormatCase& c : kFormats) {
        SCOPED_TRACE(Name(c));
        FileAlsaDevice device;
        CallbackWindow window;
        const PCMWAVEFORMAT f = MakeFormat(c.bits, c.channels, c.rate);
        HWAVEOUT out = 0;
        ASSERT_EQ(waveOutOpen(&out, WAVE_MAPPER, &f, window.callback(), 0, CALLBACK_WINDOW), 0u);
        std::vector<BYTE> expected;
        Buffers b(3, 0);
        std::vector<std::vector<BYTE>> data;
        // Trimmed to whole frames, because a part frame would not be played and the byte
        // comparison would fail. With 6-byte frames 31744 becomes 31740, 12000 stays and 1000
        // becomes 996.
        for (int i = 0; i < 3; ++i)
            data.push_back(Pattern(kSizes[i] - kSizes[i] % f.nBlockAlign, i));
        for (int i = 0; i < 3; ++i) {
            // The header only points into data, so those vectors must stay alive and unresized
            // until the buffer has come back.
            b[i]->lpData = reinterpret_cast<LPSTR>(data[i].data());
            b[i]->dwBufferLength = static_cast<DWORD>(data[i].size());
            expected.insert(expected.end(), data[i].begin(), data[i].end());
            ASSERT_EQ(waveOutPrepareHeader(out, b[i], kHdr), 0u);
            ASSERT_EQ(waveOutWrite(out, b[i], kHdr), 0u);
        }
        ASSERT_TRUE(WaitForReturns(3));
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(CallbackWindow::Log()[i].header, b[i]);
            EXPECT_EQ(CallbackWindow::Log()[i].device, out);
            EXPECT_EQ(CallbackWindow::Log()[i].message, static_cast<UINT>(MM_WOM_DONE));
        }
        // Close comes after all three returns, as a device that still holds buffers refuses with
        // WAVERR_STILLPLAYING.
        ASSERT_EQ(waveOutClose(out), 0u);
        const std::vector<BYTE> played = device.Played();
        // The sizes are compared first so that a short or long file reports its numbers; the
        // contents go through EXPECT_TRUE so that a mismatch does not print whole vectors.
        ASSERT_EQ(played.size(), expected.size());
        EXPECT_TRUE(played == expected) << "the played bytes differ";
    }
}

TEST(FileDevice, RecordedBytesAreExactlyTheInput) {
    for (const FormatCase& c : kFormats) {
        SCOPED_TRACE(Name(c));
        FileAlsaDevice device;
        CallbackWindow window;
        const PCMWAVEFORMAT f = MakeFormat(c.bits, c.channels, c.rate);
        std::vector<DWORD> sizes;
        std::size_t total = 0;
        for (DWORD s : kSizes) {
            sizes.push_back(s - s % f.nBlockAlign);
            total += sizes.back();
        }
        // Exactly as long as the three buffers together, so each must come back full and no
        // silence is needed to fill one up. With 6-byte frames that is 31740 + 12000 + 996 = 44736
        // bytes.
        const std::vector<BYTE> input = Pattern(total, 7);
        device.SetInput(input);
        HWAVEIN in = 0;
        ASSERT_EQ(waveInOpen(&in, WAVE_MAPPER, &f, window.callback(), 0, CALLBACK_WINDOW), 0u);
        std::vector<std::vector<BYTE>> data;
        // Filled with 0x55 beforehand, so that a stretch the device never wrote shows up as a
        // difference from the input.
        for (DWORD s : sizes) data.emplace_back(s, 0x55);
        Buffers b(3, 0);
        for (int i = 0; i < 3; ++i) {
            b[i]->lpData = reinterpret_cast<LPSTR>(data[i].data());
            b[i]->dwBufferLength = sizes[i];
            ASSERT_EQ(waveInPrepareHeader(in, b[i], kHdr), 0u);
            ASSERT_EQ(waveInAddBuffer(in, b[i], kHdr), 0u);
        }
        ASSERT_EQ(waveInStart(in), 0u);
        ASSERT_TRUE(WaitForReturns(3));
        std::vector<BYTE> recorded;
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(CallbackWindow::Log()[i].header, b[i]);
            EXPECT_EQ(CallbackWindow::Log()[i].message, static_cast<UINT>(MM_WIM_DATA));
            EXPECT_EQ(CallbackWindow::Log()[i].bytesRecorded, sizes[i]);
            recorded.insert(recorded.end(), data[i].begin(), data[i].end());
        }
        EXPECT_TRUE(recorded == input) << "the recorded bytes differ from the input";
        ASSERT_EQ(waveInClose(in), 0u);
    }
}

// Past the end of the input the device records nothing; the buffer holds
// silence there, not what it held before.
TEST(FileDevice, RecordingPastTheInputIsSilence) {
    // 8-bit PCM is unsigned with its middle at 0x80, while 16-bit PCM is signed and rests at zero.
    const struct {
        WORD bits;
        BYTE silence;
    } cases[] = {{8, 0x80}, {16, 0x00}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.bits) + " bits");
        FileAlsaDevice device;
        CallbackWindow window;
        const PCMWAVEFORMAT f = MakeFormat(c.bits, 2, 22050);
        // 1000 bytes are whole frames in both formats, 500 of two bytes or 250 of four, so the
        // input ends on a frame boundary.
        const std::vector<BYTE> input = Pattern(1000, 5);
        device.SetInput(input);
        HWAVEIN in = 0;
        ASSERT_EQ(waveInOpen(&in, WAVE_MAPPER, &f, window.callback(), 0, CALLBACK_WINDOW), 0u);
        Buffers b(1, 4000);
        b.data(0).assign(4000, 0x55);
        ASSERT_EQ(waveInPrepareHeader(in, b[0], kHdr), 0u);
        ASSERT_EQ(waveInAddBuffer(in, b[0], kHdr), 0u);
        ASSERT_EQ(waveInStart(in), 0u);
        ASSERT_TRUE(WaitForReturns(1));
        // The silence counts as recorded: the buffer reports all 4000 bytes, though only 1000 came
        // from the input.
        EXPECT_EQ(CallbackWindow::Log()[0].bytesRecorded, 4000u);
        EXPECT_TRUE(std::equal(input.begin(), input.end(), b.data(0).begin()));
        // The old filling, 0x55, is neither silence value, so a single byte left over from it
        // makes the count fall short of 3000.
        EXPECT_EQ(std::count(b.data(0).begin() + 1000, b.data(0).end(), c.silence), 3000);
        ASSERT_EQ(waveInClose(in), 0u);
    }
}

// Buffers that hold no whole frame, or end in part of one: only whole frames
// are played, and every buffer still comes back, in order.
TEST(FileDevice, BuffersWithPartFramesComeBackInOrder) {
    FileAlsaDevice device;
    CallbackWindow window;
    const PCMWAVEFORMAT f = MakeFormat(16, 2, 22050);
    HWAVEOUT out = 0;
    ASSERT_EQ(waveOutOpen(&out, WAVE_MAPPER, &f, window.callback(), 0, CALLBACK_WINDOW), 0u);
    // Frames are 4 bytes here. 4003 bytes hold 1000 frames and 3 stray bytes, 3 bytes hold none,
    // and 8 bytes hold two.
    const std::vector<BYTE> first = Pattern(4003, 1), second = Pattern(3, 2), third = Pattern(8, 3);
    const std::vector<BYTE>* data[] = {&first, &second, &third};
    Buffers b(4, 0);
    for (int i = 0; i < 4; ++i) {
        if (i < 3) {
            b[i]->lpData = reinterpret_cast<LPSTR>(const_cast<BYTE*>(data[i]->data()));
            b[i]->dwBufferLength = static_cast<DWORD>(data[i]->size());
        }  // the fourth is empty
        ASSERT_EQ(waveOutPrepareHeader(out, b[i], kHdr), 0u);
        ASSERT_EQ(waveOutWrite(out, b[i], kHdr), 0u);
    }
    ASSERT_TRUE(WaitForReturns(4));
    for (int i = 0; i < 4; ++i) EXPECT_EQ(CallbackWindow::Log()[i].header, b[i]);
    ASSERT_EQ(waveOutClose(out), 0u);
    // Stray bytes are dropped, not carried over: joined, the 3 left from the first buffer and the
    // 3 of the second would make an extra frame. What remains is 4000 + 8 = 4008 bytes.
    std::vector<BYTE> expected(first.begin(), first.begin() + 4000);
    expected.insert(expected.end(), third.begin(), third.end());
    EXPECT_TRUE(device.Played() == expected);
}

// The tests' own configuration has no "default": both opens fail as a
// busy or missing card does, and leave the handle alone.
TEST(AlsaDevice, OpenFailsWhenThereIsNoDefaultDevice) {
    CallbackWindow window;
    // An ordinary format that kFormats also opens, so a failure here comes from the absent device
    // and not from the format.
    const PCMWAVEFORMAT f = MakeFormat(16, 2, 44100);
    // A value that is not zero, so that a failed open which cleared the handle would be noticed as
    // well as one that set it.
    HWAVEOUT out = 0xABCD;
    HWAVEIN in = 0xABCD;
    EXPECT_NE(waveOutOpen(&out, WAVE_MAPPER, &f, window.callback(), 0, CALLBACK_WINDOW), 0u);
    EXPECT_NE(waveInOpen(&in, WAVE_MAPPER, &f, window.callback(), 0, CALLBACK_WINDOW), 0u);
    EXPECT_EQ(out, 0xABCDu);
    EXPECT_EQ(in, 0xABCDu);
}

// A set-up that goes puts the configuration back: the next open fails again.
TEST(AlsaDevice, ConfigurationsFollowOneAnotherInOneProcess) {
    CallbackWindow window;
    const PCMWAVEFORMAT f = MakeFormat(8, 1, 11025);
    HWAVEOUT out = 0;
    {
        // The successful open shows that the set-up was in force. The stream is closed inside the
        // block, before the device's destructor takes the configuration away.
        FileAlsaDevice device;
        ASSERT_EQ(waveOutOpen(&out, WAVE_MAPPER, &f, window.callback(), 0, CALLBACK_WINDOW), 0u);
        ASSERT_EQ(waveOutClose(out), 0u);
    }
    HWAVEOUT again = 0;
    EXPECT_NE(waveOutOpen(&again, WAVE_MAPPER, &f, window.callback(), 0, CALLBACK_WINDOW), 0u);
    EXPECT_EQ(again, 0u);
}

}  // namespace
