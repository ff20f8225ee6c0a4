// Files from and for another program: WAVE files that sox writes are read
// back sample for sample, and the tracks that the writer leaves (also one cut
// short before it was finished) are what sox reads.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "tests/support/sound_fixtures.h"
#include "track_fixture.h"

namespace {

// Checks the track reader and writer against the sox and soxi programs, run through the shell. One
// table of formats serves both directions: sox makes a file that TrackReader must deliver byte for
// byte, and TrackWriter makes one that sox must decode to the samples handed in. Reader and writer
// are plain functions steered by TF_ codes, with their formats in the globals PlaybackFormat and
// RecordFormat, so tests open, transfer and close in that order.
std::string Output(const std::string& command) {
    std::string out;
    if (FILE* p = popen(command.c_str(), "r")) {
        char buf[256];
        while (fgets(buf, sizeof buf, p)) out += buf;
        pclose(p);
    }
    return out;
}

struct Format {
    WORD bits, channels;
    DWORD rate;
};
const Format kFormats[] = {
    {8, 1, 11025}, {8, 2, 22050}, {16, 1, 44100}, {16, 2, 22050}, {16, 2, 44100},
};

class SoxTest : public ::testing::Test {
protected:
    void SetUp() override {
        VELMORA_REQUIRE_PROGRAM("sox");
        // The flag is global and outlives a test, so a value left by an earlier one is cleared
        // here.
        RecordAborted = 0;
    }
    // Runs after a fatal assertion too, so a track left open by a failed or unfinished test is
    // closed before the open files are counted.
    void TearDown() override {
        TrackReader(TF_CLOSE, nullptr, nullptr);
        TrackWriter(TF_CLOSE, nullptr, nullptr);
        EXPECT_EQ(MmioFaults::OpenFiles(), 0);
        EXPECT_TRUE(log.boxes.empty());
    }

    // A failed open gives an empty result, and an error midway just ends the loop, so callers
    // notice either only by comparing with bytes known not to be empty.
    Bytes ReadTrack(const std::string& path) {
        Bytes all;
        if (TrackReader(TF_OPEN, path.c_str(), nullptr) != 0) return all;
        DeviceBuffer b;
        // The length is taken from the header after the call, not from the vector's size, so that
        // a short last buffer adds only its own bytes.
        while (TrackReader(TF_BUFFER, nullptr, &b.header) == 0)
            all.insert(all.end(), b.data.begin(), b.data.begin() + b.header.dwBufferLength);
        TrackReader(TF_CLOSE, nullptr, nullptr);
        return all;
    }

    // Hands `samples` to the writer in buffers of the device's size.
    void WriteTrack(const std::string& path, const Format& f, const Bytes& samples, bool finish) {
        // The format has to be complete before TF_CREATE, which already writes the file's header.
        RecordFormat.wFormatTag = WAVE_FORMAT_PCM;
        RecordFormat.nChannels = f.channels;
        RecordFormat.nSamplesPerSec = f.rate;
        // Bytes of one frame across all channels: 16 bits in stereo give 2 * 16 / 8 = 4, and at
        // 44100 frames a second 176400 bytes a second.
        RecordFormat.nBlockAlign = static_cast<WORD>(f.channels * f.bits / 8);
        RecordFormat.nAvgBytesPerSec = f.rate * RecordFormat.nBlockAlign;
        RecordFormat.wBitsPerSample = f.bits;
        ASSERT_EQ(TrackWriter(TF_CREATE, path.c_str(), nullptr), 0);
        DeviceBuffer b;
        // Empty samples make no pass at all, which leaves a track with only its header.
        for (size_t at = 0; at < samples.size(); at += TRACK_FILL_BYTES) {
            const size_t n = std::min<size_t>(TRACK_FILL_BYTES, samples.size() - at);
            std::copy(samples.begin() + at, samples.begin() + at + n, b.data.begin());
            b.header.dwBytesRecorded = static_cast<DWORD>(n);
            ASSERT_EQ(TrackWriter(TF_BUFFER, nullptr, &b.header), 0);
        }
        // Without finish the writer stays open, and the caller or the teardown has to close it.
        if (finish) {
            ASSERT_EQ(TrackWriter(TF_CLOSE, nullptr, nullptr), 0);
        }
    }

    ScratchDir dir;
    BoxLog log;
};

TEST_F(SoxTest, ReadsWhatSoxWrites) {
    for (const Format& f : kFormats) {
        SCOPED_TRACE(testing::Message()
                     << f.bits << " bits, " << f.channels << " channels, " << f.rate);
        const std::string wav = dir.File("sox.wav"), raw = dir.File("sox.raw");
        const std::string spec = " -r " + std::to_string(f.rate) + " -b " + std::to_string(f.bits) +
                                 " -c " + std::to_string(f.channels) + " ";
        // In stereo the sweep and the tone go to different channels, so swapped channels would
        // show.
        ASSERT_EQ(
            std::system(
                ("sox -n" + spec + wav + " synth 0.77 sine 300-900 sine 440 2>/dev/null").c_str()),
            0);
        ASSERT_EQ(std::system(("sox " + wav + " -t raw " + raw).c_str()), 0);
        const Bytes expected = ReadBytes(raw);
        // ReadTrack returns nothing when the open fails, and two empty results would compare
        // equal.
        ASSERT_GT(expected.size(), 0u);
        EXPECT_EQ(ReadTrack(wav), expected);
        // ReadTrack has closed the file by now; the format is expected to outlast that.
        EXPECT_EQ(PlaybackFormat.wFormatTag, 1);
        EXPECT_EQ(PlaybackFormat.nChannels, f.channels);
        EXPECT_EQ(PlaybackFormat.nSamplesPerSec, f.rate);
        EXPECT_EQ(PlaybackFormat.wBitsPerSample, f.bits);
    }
}

TEST_F(SoxTest, RejectsWhatSoxWritesInOtherEncodings) {
    const char* encodings[] = {"-e floating-point -b 32", "-e ima-adpcm -b 4", "-e a-law -b 8"};
    for (const char* e : encodings) {
        SCOPED_TRACE(e);
        log.Clear();
        const std::string wav = dir.File("other.wav");
        ASSERT_EQ(
            std::system(
                ("sox -n -r 8000 " + std::string(e) + " " + wav + " synth 0.1 sine 440").c_str()),
            0);
        EXPECT_EQ(TrackReader(TF_OPEN, wav.c_str(), nullptr), 1);
        EXPECT_EQ(log.Texts(), std::vector<std::string>{"UnSupported Wave Format!"});
        // The teardown accepts no boxes, so the expected one is removed.
        log.Clear();
    }
}

TEST_F(SoxTest, SoxReadsTheWritersTracks) {
    for (const Format& f : kFormats) {
        SCOPED_TRACE(testing::Message()
                     << f.bits << " bits, " << f.channels << " channels, " << f.rate);
        const size_t frame = f.channels * f.bits / 8;
        // The odd frame count makes 8-bit mono 40001 bytes long, so the pad byte behind the data
        // must not be taken for a sample.
        const Bytes samples = Pattern(frame * 40001, f.rate);
        const std::string wav = dir.File("ours.wav"), raw = dir.File("ours.raw");
        WriteTrack(wav, f, samples, true);
        EXPECT_EQ(Output("soxi -r " + wav), std::to_string(f.rate) + "\n");
        EXPECT_EQ(Output("soxi -c " + wav), std::to_string(f.channels) + "\n");
        EXPECT_EQ(Output("soxi -b " + wav), std::to_string(f.bits) + "\n");
        EXPECT_EQ(Output("soxi -s " + wav), "40001\n");
        // WAVE stores 8-bit samples unsigned and 16-bit ones signed.
        EXPECT_EQ(Output("soxi -e " + wav),
                  f.bits == 8 ? "Unsigned Integer PCM\n" : "Signed Integer PCM\n");
        ASSERT_EQ(std::system(("sox " + wav + " -t raw " + raw).c_str()), 0);
        EXPECT_EQ(ReadBytes(raw), samples);
    }
}

// A track never finished (the program died while recording) is a finished
// file up to its last buffer: sox, soxi and this reader all see its true
// length, with no message.
TEST_F(SoxTest, UnfinishedTrackIsAFinishedFile) {
    const Format f = {16, 2, 44100};
    const Bytes samples = Pattern(4 * 100000, 5);
    const std::string wav = dir.File("open.wav"), copy = dir.File("copy.wav"),
                      raw = dir.File("copy.raw");
    WriteTrack(wav, f, samples, false);
    // The copy has to be taken before TF_CLOSE, which would finish the file and hide what an
    // interrupted recording leaves.
    WriteBytes(copy, ReadBytes(wav));
    ASSERT_EQ(TrackWriter(TF_CLOSE, nullptr, nullptr), 0);
    EXPECT_EQ(Output("soxi -s " + copy), "100000\n");
    ASSERT_EQ(std::system(("sox " + copy + " -t raw " + raw).c_str()), 0);
    EXPECT_EQ(ReadBytes(raw), samples);
    EXPECT_EQ(ReadTrack(copy), samples);
}

// The program killed (kill -9) while recording: the track is a finished file
// of every buffer written, for this reader, sox and soxi alike.
TEST_F(SoxTest, RecordingKilledMidwayIsAFinishedFile) {
    const Format f = {16, 2, 44100};
    const Bytes samples = Pattern(400 * TRACK_FILL_BYTES, 3);
    const std::string wav = dir.File("killed.wav"), raw = dir.File("killed.raw");
    int written[2];
    ASSERT_EQ(pipe(written), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Writes buffers as a recording does, telling the parent after each.
        WriteTrack(wav, f, {}, false);
        DeviceBuffer b;
        for (size_t at = 0;; at = (at + TRACK_FILL_BYTES) % samples.size()) {
            // The header starts zeroed, so offset 0 with a recorded length means all 400 buffers
            // are written. Going on would make the file longer than the samples it is compared
            // with.
            if (at == 0 && b.header.dwBytesRecorded != 0)
                pause();  // all written: wait for the kill
            std::copy(samples.begin() + at, samples.begin() + at + TRACK_FILL_BYTES,
                      b.data.begin());
            b.header.dwBytesRecorded = TRACK_FILL_BYTES;
            // _exit keeps the child from running the rest of the test and from removing the folder
            // it shares with the parent.
            if (TrackWriter(TF_BUFFER, nullptr, &b.header) != 0) _exit(1);
            if (write(written[1], "b", 1) != 1) _exit(1);
        }
    }
    ::close(written[1]);
    char c;
    // Each byte follows a buffer the writer accepted. With the parent's write end closed, read
    // returns 0 if the child dies early, instead of blocking forever.
    for (int i = 0; i < 50; ++i) ASSERT_EQ(read(written[0], &c, 1), 1);
    ::kill(child, SIGKILL);
    int status;
    ::waitpid(child, &status, 0);
    ::close(written[0]);
    ASSERT_TRUE(WIFSIGNALED(status));

    const Bytes got = ReadTrack(wav);
    EXPECT_TRUE(log.boxes.empty());
    // The child may write more buffers before the signal lands, so 50 is only a lower bound.
    ASSERT_GE(got.size(), 50u * TRACK_FILL_BYTES);
    EXPECT_EQ(got.size() % TRACK_FILL_BYTES, 0u);
    EXPECT_TRUE(got == Slice(samples, 0, got.size())) << "not a prefix of what was recorded";
    EXPECT_EQ(Output("soxi -s " + wav), std::to_string(got.size() / 4) + "\n");
    ASSERT_EQ(std::system(("sox " + wav + " -t raw " + raw).c_str()), 0);
    EXPECT_TRUE(ReadBytes(raw) == got);
}

// The placeholder sizes of a writer that could not seek back (ffmpeg writing
// to a pipe; sox writes 0x7FFFF000 there instead, which stays a truncated
// file): the data runs to the end of the file.
TEST_F(SoxTest, PlaceholderSizesReadToTheEnd) {
    const std::string wav = dir.File("pipe.wav"), raw = dir.File("pipe.raw");
    ASSERT_EQ(
        std::system(("sox -n -r 22050 -b 16 -c 1 -t wav - synth 0.5 sine 440 > " + wav).c_str()),
        0);
    Bytes f = ReadBytes(wav);
    ASSERT_EQ(Slice(f, 36, 4), (Bytes{'d', 'a', 't', 'a'}));
    // Overwrites the RIFF size at offset 4 and the data size at 40 with 0xFFFFFFFF; the check
    // above confirms that the data chunk starts at 36.
    for (size_t at : {size_t{4}, size_t{40}}) std::fill(f.begin() + at, f.begin() + at + 4, 0xFF);
    WriteBytes(wav, f);
    ASSERT_EQ(std::system(("sox " + wav + " -t raw " + raw + " 2>/dev/null").c_str()), 0);
    // Half a second at 22050 Hz is 11025 samples of two bytes.
    EXPECT_EQ(ReadBytes(raw).size(), 22050u);
    EXPECT_EQ(ReadTrack(wav), ReadBytes(raw));
}

}  // namespace
