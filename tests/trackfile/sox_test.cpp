// Files from and for another program: WAVE files that sox writes are read
// back sample for sample, and the tracks that the writer leaves (also one cut
// short before it was finished) are what sox reads.
#include <algorithm>
#include <cstdio>

#include "tests/support/sound_fixtures.h"
#include "track_fixture.h"

namespace {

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
        RecordAborted = 0;
    }
    void TearDown() override {
        TrackReader(TF_CLOSE, nullptr, nullptr);
        TrackWriter(TF_CLOSE, nullptr, nullptr);
        EXPECT_EQ(MmioFaults::OpenFiles(), 0);
        EXPECT_TRUE(log.boxes.empty());
    }

    Bytes ReadTrack(const std::string& path) {
        Bytes all;
        if (TrackReader(TF_OPEN, path.c_str(), nullptr) != 0) return all;
        DeviceBuffer b;
        while (TrackReader(TF_BUFFER, nullptr, &b.header) == 0)
            all.insert(all.end(), b.data.begin(), b.data.begin() + b.header.dwBufferLength);
        TrackReader(TF_CLOSE, nullptr, nullptr);
        return all;
    }

    // Hands `samples` to the writer in buffers of the device's size.
    void WriteTrack(const std::string& path, const Format& f, const Bytes& samples, bool finish) {
        RecordFormat.wFormatTag = WAVE_FORMAT_PCM;
        RecordFormat.nChannels = f.channels;
        RecordFormat.nSamplesPerSec = f.rate;
        RecordFormat.nBlockAlign = static_cast<WORD>(f.channels * f.bits / 8);
        RecordFormat.nAvgBytesPerSec = f.rate * RecordFormat.nBlockAlign;
        RecordFormat.wBitsPerSample = f.bits;
        ASSERT_EQ(TrackWriter(TF_CREATE, path.c_str(), nullptr), 0);
        DeviceBuffer b;
        for (size_t at = 0; at < samples.size(); at += TRACK_FILL_BYTES) {
            const size_t n = std::min<size_t>(TRACK_FILL_BYTES, samples.size() - at);
            std::copy(samples.begin() + at, samples.begin() + at + n, b.data.begin());
            b.header.dwBytesRecorded = static_cast<DWORD>(n);
            ASSERT_EQ(TrackWriter(TF_BUFFER, nullptr, &b.header), 0);
        }
        if (finish) {
            ASSERT_EQ(TrackWriter(TF_CLOSE, nullptr, nullptr), 0);
        }
    }

    ScratchDir dir;
    BoxLog log;
};

TEST_F(SoxTest, ReadsWhatSoxWrites) {
    for (const Format& f : kFormats) {
        SCOPED_TRACE(testing::Message() << f.bits << " bits, " << f.channels << " channels, " << f.rate);
        const std::string wav = dir.File("sox.wav"), raw = dir.File("sox.raw");
        const std::string spec = " -r " + std::to_string(f.rate) + " -b " + std::to_string(f.bits) +
                                 " -c " + std::to_string(f.channels) + " ";
        ASSERT_EQ(std::system(("sox -n" + spec + wav + " synth 0.77 sine 300-900 sine 440 2>/dev/null").c_str()), 0);
        ASSERT_EQ(std::system(("sox " + wav + " -t raw " + raw).c_str()), 0);
        const Bytes expected = ReadBytes(raw);
        ASSERT_GT(expected.size(), 0u);
        EXPECT_EQ(ReadTrack(wav), expected);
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
        ASSERT_EQ(std::system(("sox -n -r 8000 " + std::string(e) + " " + wav + " synth 0.1 sine 440").c_str()), 0);
        EXPECT_EQ(TrackReader(TF_OPEN, wav.c_str(), nullptr), 1);
        EXPECT_EQ(log.Texts(), std::vector<std::string>{"UnSupported Wave Format!"});
        log.Clear();
    }
}

TEST_F(SoxTest, SoxReadsTheWritersTracks) {
    for (const Format& f : kFormats) {
        SCOPED_TRACE(testing::Message() << f.bits << " bits, " << f.channels << " channels, " << f.rate);
        const size_t frame = f.channels * f.bits / 8;
        const Bytes samples = Pattern(frame * 40001, f.rate);
        const std::string wav = dir.File("ours.wav"), raw = dir.File("ours.raw");
        WriteTrack(wav, f, samples, true);
        EXPECT_EQ(Output("soxi -r " + wav), std::to_string(f.rate) + "\n");
        EXPECT_EQ(Output("soxi -c " + wav), std::to_string(f.channels) + "\n");
        EXPECT_EQ(Output("soxi -b " + wav), std::to_string(f.bits) + "\n");
        EXPECT_EQ(Output("soxi -s " + wav), "40001\n");
        EXPECT_EQ(Output("soxi -e " + wav), f.bits == 8 ? "Unsigned Integer PCM\n" : "Signed Integer PCM\n");
        ASSERT_EQ(std::system(("sox " + wav + " -t raw " + raw).c_str()), 0);
        EXPECT_EQ(ReadBytes(raw), samples);
    }
}

// A track never finished (the program died while recording): its sizes are
// the placeholders, and sox and this reader both take what is there.
TEST_F(SoxTest, UnfinishedTrackIsReadToItsEnd) {
    const Format f = {16, 2, 44100};
    const Bytes samples = Pattern(4 * 100000, 5);
    const std::string wav = dir.File("open.wav"), copy = dir.File("copy.wav"), raw = dir.File("copy.raw");
    WriteTrack(wav, f, samples, false);
    WriteBytes(copy, ReadBytes(wav));
    ASSERT_EQ(TrackWriter(TF_CLOSE, nullptr, nullptr), 0);
    ASSERT_EQ(std::system(("sox " + copy + " -t raw " + raw + " 2>/dev/null").c_str()), 0);
    EXPECT_EQ(ReadBytes(raw), samples);

    // This reader stops at the file's end with its short-read message.
    ASSERT_EQ(TrackReader(TF_OPEN, copy.c_str(), nullptr), 0);
    Bytes got;
    DeviceBuffer b;
    WORD r;
    while ((r = TrackReader(TF_BUFFER, nullptr, &b.header)) == 0)
        got.insert(got.end(), b.data.begin(), b.data.begin() + b.header.dwBufferLength);
    EXPECT_EQ(r, 1);
    const size_t rest = samples.size() % TRACK_FILL_BYTES;
    got.insert(got.end(), b.data.begin(), b.data.begin() + rest);
    EXPECT_EQ(got, samples);
    EXPECT_EQ(log.Texts(), std::vector<std::string>{"Failed to read data chunk!"});
    log.Clear();
}

}  // namespace
