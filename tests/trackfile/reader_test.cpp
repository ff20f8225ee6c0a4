// The playback track's reader: every check of TF_OPEN from a file made for
// it, fills at the buffer size and around it, chunks it must skip, truncated
// files, and the writer's own output read back.
#include <algorithm>

#include "track_fixture.h"

namespace {

// Drives TrackReader through its commands: TF_OPEN checks the file and loads PlaybackFormat,
// TF_BUFFER fills a device buffer until it returns TF_NODATA, and TF_CLOSE lets the file go. The
// reader takes no handle and keeps its open file between calls, so TearDown turns fault injection
// off and then closes, even after a test that stopped early. Tests build a file in memory, write
// it with Put, and compare what ReadAll delivers with the bytes they put in. BoxLog records the
// message boxes, along with how many files were open when each was shown.
class TrackReaderTest : public ::testing::Test {
protected:
    void TearDown() override {
        MmioFaults::FailNth(0);
        TrackReader(TF_CLOSE, nullptr, nullptr);
        EXPECT_EQ(MmioFaults::OpenFiles(), 0);
    }

    // With the default name, each call in a test writes to the same path, so cases in a loop
    // replace one another's file.
    std::string Put(const Bytes& file, const std::string& name = "track.wav") {
        const std::string path = dir.File(name);
        WriteBytes(path, file);
        return path;
    }

    // Every fill until TF_NODATA: the bytes delivered and each fill's length.
    Bytes ReadAll(std::vector<DWORD>* lengths = nullptr) {
        Bytes all;
        DeviceBuffer b;
        for (;;) {
            // Filled with a non-zero value before each call, so the zeros checked below must have
            // come from the reader.
            std::fill(b.data.begin(), b.data.end(), static_cast<char>(0x5A));
            const WORD r = TrackReader(TF_BUFFER, nullptr, &b.header);
            if (r == TF_NODATA) break;
            EXPECT_EQ(r, 0);
            // The expectation above doesn't stop the loop; this does, before bytes of a failed
            // fill are taken as delivered.
            if (r != 0) break;
            const DWORD n = b.header.dwBufferLength;
            if (lengths) lengths->push_back(n);
            all.insert(all.end(), b.data.begin(), b.data.begin() + n);
            // For a full buffer the range is empty and the check holds by itself.
            EXPECT_TRUE(std::all_of(b.data.begin() + n, b.data.end(), [](char c) {
                return c == 0;
            })) << "a short fill is padded with zero bytes";
        }
        return all;
    }

    // Outlives TearDown, so the reader has closed its file before the folder object is destroyed.
    ScratchDir dir;
    BoxLog log;
};

struct OpenCase {
    const char* what;
    Bytes file;
    // The exact text of the single box expected.
    const char* message;  // null: opens
};

TEST_F(TrackReaderTest, EveryCheckOfOpen) {
    const Bytes data = Pattern(100);
    const Bytes fmt = FmtBody(1, 1, 22050, 8);
    // Several cases differ only in where the file goes wrong. The fmt chunk cut at 30 bytes keeps
    // 10 of its 16, since 20 bytes of headers come first. The skipped LIST of 27 bytes and fact of
    // 3 are odd, so the reader must also step over their pad bytes to find the next chunk.
    const OpenCase cases[] = {
        {"empty file", {}, "Cannot read file!"},
        {"too short for a chunk header", {'R', 'I', 'F', 'F', 4, 0}, "Cannot read file!"},
        {"not RIFF", RiffFile({{"fmt ", fmt}, {"data", data}}, "WAVE", -1, "RIFX"),
         "Bad Wave Format!"},
        {"RIFF of another form", RiffFile({{"fmt ", fmt}, {"data", data}}, "AVI "),
         "Bad Wave Format!"},
        {"no fmt chunk", RiffFile({{"data", data}}), "Bad Riff Format!"},
        {"fmt chunk cut short by the file's end", Slice(RiffFile({{"fmt ", fmt}}), 0, 30),
         "Bad Riff Format!"},
        {"ADPCM", RiffFile({{"fmt ", FmtBody(2, 1, 22050, 4)}, {"data", data}}),
         "UnSupported Wave Format!"},
        {"float", RiffFile({{"fmt ", FmtBody(3, 1, 22050, 32)}, {"data", data}}),
         "UnSupported Wave Format!"},
        {"no data chunk", RiffFile({{"fmt ", fmt}}), "Bad Format in Wave file!"},
        {"data before fmt", RiffFile({{"data", data}, {"fmt ", fmt}}), "Bad Format in Wave file!"},
        {"data outside the RIFF chunk",
         [&] {
             // The RIFF size is settled before the data chunk is appended, so the chunk is in the
             // file but past the end that the RIFF header states. The reader must answer as if
             // there were none.
             Bytes f = RiffFile({{"fmt ", fmt}});
             PutId(f, "data");
             PutLE(f, 100, 4);
             f.insert(f.end(), data.begin(), data.end());
             return f;
         }(),
         "Bad Format in Wave file!"},
        {"empty data chunk", RiffFile({{"fmt ", fmt}, {"data", {}}}), "No wave data!"},
        {"canonical", RiffFile({{"fmt ", fmt}, {"data", data}}), nullptr},
        {"fmt of 18 bytes", RiffFile({{"fmt ", FmtBody(1, 1, 22050, 8, 2)}, {"data", data}}),
         nullptr},
        {"chunks to skip",
         RiffFile({{"LIST", Pattern(27)},
                   {"fmt ", fmt},
                   {"fact", {1, 2, 3}},
                   {"junk", {}},
                   {"data", data}}),
         nullptr},
    };
    for (const OpenCase& c : cases) {
        SCOPED_TRACE(c.what);
        log.Clear();
        const std::string path = Put(c.file);
        const WORD result = TrackReader(TF_OPEN, path.c_str(), nullptr);
        if (c.message) {
            EXPECT_EQ(result, 1);
            // Fatal, because the lines below index the first box.
            ASSERT_EQ(log.Texts(), std::vector<std::string>{c.message});
            EXPECT_EQ(log.boxes[0].caption, "Error Messages");
            EXPECT_EQ(log.boxes[0].owner, NotifyWindow);
            EXPECT_EQ(log.boxes[0].type, static_cast<UINT>(MB_OK));
            EXPECT_EQ(log.boxes[0].openFiles, 0) << "closed before the message";
            // Forgotten: nothing more is read, and closing does nothing.
            DeviceBuffer b;
            EXPECT_EQ(TrackReader(TF_BUFFER, nullptr, &b.header), TF_NODATA);
        } else {
            EXPECT_EQ(result, 0);
            EXPECT_TRUE(log.boxes.empty());
            EXPECT_EQ(ReadAll(), data);
            EXPECT_EQ(PlaybackFormat.wBitsPerSample, 8);
            EXPECT_EQ(PlaybackFormat.nSamplesPerSec, 22050u);
        }
        // Closing returns 0 whether the open succeeded or was refused.
        EXPECT_EQ(TrackReader(TF_CLOSE, nullptr, nullptr), 0);
        EXPECT_EQ(MmioFaults::OpenFiles(), 0);
    }
}

TEST_F(TrackReaderTest, MissingFile) {
    EXPECT_EQ(TrackReader(TF_OPEN, dir.File("absent.wav").c_str(), nullptr), 1);
    EXPECT_EQ(log.Texts(), std::vector<std::string>{"Cannot read file!"});
    EXPECT_EQ(TrackReader(TF_OPEN, dir.path.c_str(), nullptr), 1);  // a folder
    // The log isn't cleared between the two opens, so the folder accounts for the second box.
    EXPECT_EQ(log.boxes.size(), 2u);
}

// The header is copied into PlaybackFormat before it is judged, so after a refused open the global
// holds the refused file's format and not the previous track's. The 16 bytes of the fmt body are
// compared directly with the start of the structure.
TEST_F(TrackReaderTest, RejectedFormatStaysInPlaybackFormat) {
    const Bytes fmt = FmtBody(2, 2, 44100, 4);
    const std::string path = Put(RiffFile({{"fmt ", fmt}, {"data", Pattern(10)}}));
    EXPECT_EQ(TrackReader(TF_OPEN, path.c_str(), nullptr), 1);
    Bytes held(16);
    std::memcpy(held.data(), &PlaybackFormat, 16);
    EXPECT_EQ(held, fmt);
}

struct FillCase {
    size_t dataBytes;
    // The expected dwBufferLength of each successful fill, in order; together they add up to
    // dataBytes.
    std::vector<DWORD> fills;
};

TEST_F(TrackReaderTest, FillsAtAndAroundTheBufferSize) {
    // The buffer holds 31744 bytes. One byte more takes a second fill of length 1, and exactly
    // 31744 must not be followed by an empty fill. The odd sizes have a pad byte behind them,
    // which must not be delivered.
    const FillCase cases[] = {
        {1, {1}},
        {31743, {31743}},
        {31744, {31744}},
        {31745, {31744, 1}},
        {3 * 31744 + 17, {31744, 31744, 31744, 17}},
    };
    for (const FillCase& c : cases) {
        SCOPED_TRACE(c.dataBytes);
        const Bytes data = Pattern(c.dataBytes);
        const std::string path = Put(WaveFile(8, 1, 11025, data));
        ASSERT_EQ(TrackReader(TF_OPEN, path.c_str(), nullptr), 0);
        std::vector<DWORD> lengths;
        EXPECT_EQ(ReadAll(&lengths), data);
        EXPECT_EQ(lengths, c.fills);
        // Exhausted: the file stays open and the buffer is not touched.
        DeviceBuffer b;
        // Marker values that the refused fill must leave alone.
        b.header.dwBufferLength = 77;
        b.data[0] = 9;
        EXPECT_EQ(TrackReader(TF_BUFFER, nullptr, &b.header), TF_NODATA);
        EXPECT_EQ(b.header.dwBufferLength, 77u);
        EXPECT_EQ(b.data[0], 9);
        EXPECT_EQ(MmioFaults::OpenFiles(), 1);
        EXPECT_EQ(TrackReader(TF_CLOSE, nullptr, nullptr), 0);
    }
    // Running out of data is the normal end of a track and shows no message.
    EXPECT_TRUE(log.boxes.empty());
}

// A "data" chunk that claims more than the file holds: the fill that runs
// short holds what there was in whole frames, zeros behind it, and says so
// once; the placeholder size instead stands for all the file holds.
TEST_F(TrackReaderTest, TruncatedFile) {
    const Bytes data = Pattern(40001);
    // Stereo 16-bit makes a frame 4 bytes, so the 40001 bytes present are 10000 frames and one
    // stray byte, while the chunk claims 100000.
    Bytes f = RiffFile({{"fmt ", FmtBody(1, 2, 44100, 16)}, {"data", data, 100000}});
    f.pop_back();  // the pad byte
    const std::string path = Put(f);
    ASSERT_EQ(TrackReader(TF_OPEN, path.c_str(), nullptr), 0);
    DeviceBuffer b;
    ASSERT_EQ(TrackReader(TF_BUFFER, nullptr, &b.header), 0);
    EXPECT_EQ(Bytes(b.data.begin(), b.data.end()), Slice(data, 0, 31744));
    std::fill(b.data.begin(), b.data.end(), static_cast<char>(0x77));
    // The failing fill still delivers: 8257 bytes are left after the first 31744, of which 8256
    // are whole frames. It returns 1, yet sets the length to 8256.
    EXPECT_EQ(TrackReader(TF_BUFFER, nullptr, &b.header), 1);
    EXPECT_EQ(log.Texts(), std::vector<std::string>{"Failed to read data chunk!"});
    EXPECT_EQ(log.boxes[0].openFiles, 0);
    const size_t rest = 40000 - 31744;  // the lone byte of the last frame is left out
    EXPECT_EQ(b.header.dwBufferLength, rest);
    // One byte beyond the stated length is compared as well: the stray byte is in the buffer, just
    // not counted, and the zeros start after it.
    EXPECT_EQ(Bytes(b.data.begin(), b.data.begin() + rest + 1), Slice(data, 31744, rest + 1));
    EXPECT_TRUE(
        std::all_of(b.data.begin() + rest + 1, b.data.end(), [](char c) { return c == 0; }));
    // Forgotten after the failure.
    EXPECT_EQ(TrackReader(TF_BUFFER, nullptr, &b.header), TF_NODATA);
    EXPECT_EQ(TrackReader(TF_CLOSE, nullptr, nullptr), 0);
    EXPECT_EQ(log.boxes.size(), 1u);
}

TEST_F(TrackReaderTest, PlaceholderSizeMeansToTheEnd) {
    const Bytes data = Pattern(40000);
    const std::string path =
        Put(RiffFile({{"fmt ", FmtBody(1, 2, 44100, 16)}, {"data", data, 0xFFFFFFFFLL}}));
    ASSERT_EQ(TrackReader(TF_OPEN, path.c_str(), nullptr), 0);
    DeviceBuffer b;
    Bytes got;
    // The loop ends on a failure as well as on TF_NODATA; the empty log below tells the two apart.
    // The last fill is short, 8256 bytes, but here that counts as success.
    while (TrackReader(TF_BUFFER, nullptr, &b.header) == 0)
        got.insert(got.end(), b.data.begin(), b.data.begin() + b.header.dwBufferLength);
    EXPECT_EQ(got, data);
    EXPECT_TRUE(log.boxes.empty());
    // Nothing at all behind the placeholder is a track without data.
    const std::string empty =
        Put(RiffFile({{"fmt ", FmtBody(1, 2, 44100, 16)}, {"data", {}, 0xFFFFFFFFLL}}));
    EXPECT_EQ(TrackReader(TF_OPEN, empty.c_str(), nullptr), 1);
    EXPECT_EQ(log.Texts(), std::vector<std::string>{"No wave data!"});
    log.Clear();
}

TEST_F(TrackReaderTest, CloseWhileDataRemainsThenTwice) {
    const std::string path = Put(WaveFile(16, 1, 22050, Pattern(100000)));
    ASSERT_EQ(TrackReader(TF_OPEN, path.c_str(), nullptr), 0);
    DeviceBuffer b;
    ASSERT_EQ(TrackReader(TF_BUFFER, nullptr, &b.header), 0);
    EXPECT_EQ(TrackReader(TF_CLOSE, nullptr, nullptr), 0);
    EXPECT_EQ(MmioFaults::OpenFiles(), 0);
    EXPECT_EQ(TrackReader(TF_BUFFER, nullptr, &b.header), TF_NODATA);
    EXPECT_EQ(TrackReader(TF_CLOSE, nullptr, nullptr), 0);
    // The reader answers the writer's command with 0 and opens nothing.
    EXPECT_EQ(TrackReader(TF_CREATE, path.c_str(), nullptr), 0);  // not the reader's
    EXPECT_EQ(MmioFaults::OpenFiles(), 0);
    EXPECT_TRUE(log.boxes.empty());
}

// The writer's odd-sized output: read to its last sample byte, never the pad.
TEST_F(TrackReaderTest, ReadsTheWritersOddOutput) {
    // The writer takes its format from this global, so it must be set before TF_CREATE. Mono 8-bit
    // at 11025 Hz makes 11025 bytes a second and a frame of one byte, which allows an odd total.
    RecordFormat = {WAVE_FORMAT_PCM, 1, 11025, 11025, 1, 8};
    RecordAborted = 0;
    const std::string path = dir.File("odd.wav");
    ASSERT_EQ(TrackWriter(TF_CREATE, path.c_str(), nullptr), 0);
    const Bytes samples = Pattern(31744 + 31743, 3);
    DeviceBuffer b;
    for (size_t at = 0; at < samples.size(); at += 31744) {
        const size_t n = std::min<size_t>(31744, samples.size() - at);
        std::copy(samples.begin() + at, samples.begin() + at + n, b.data.begin());
        // The second round fills only 31743 bytes, and the last byte of the buffer is still the
        // first round's. This count keeps it out of the file.
        b.header.dwBytesRecorded = static_cast<DWORD>(n);
        ASSERT_EQ(TrackWriter(TF_BUFFER, nullptr, &b.header), 0);
    }
    ASSERT_EQ(TrackWriter(TF_CLOSE, nullptr, nullptr), 0);
    // 44 bytes of headers, 63487 samples and one pad byte make 63532.
    ASSERT_EQ(ReadBytes(path).size(), 44 + samples.size() + 1);

    ASSERT_EQ(TrackReader(TF_OPEN, path.c_str(), nullptr), 0);
    EXPECT_EQ(PlaybackFormat.nSamplesPerSec, 11025u);
    std::vector<DWORD> lengths;
    EXPECT_EQ(ReadAll(&lengths), samples);
    EXPECT_EQ(lengths, (std::vector<DWORD>{31744, 31743}));
    EXPECT_TRUE(log.boxes.empty());
}

// Every failure of the file service during TF_OPEN and the fills: exactly
// one of the reader's messages, the file closed before it opens.
TEST_F(TrackReaderTest, EveryFileServiceFailure) {
    const std::vector<std::string> table = {
        "Cannot read file!",          "Bad Wave Format!",         "Bad Riff Format!",
        "UnSupported Wave Format!",   "Bad Format in Wave file!", "No wave data!",
        "Failed to read data chunk!",
    };
    // Takes ten fills, nine full ones and one of 14304 bytes, so the failure moves from the open
    // through the fills as n grows.
    const Bytes data = Pattern(300000);
    const std::string path = Put(
        RiffFile({{"LIST", Pattern(301)}, {"fmt ", FmtBody(1, 2, 22050, 16, 2)}, {"data", data}}));
    for (int n = 1; n < 200; ++n) {
        SCOPED_TRACE(testing::Message() << "failing operation " << n);
        log.Clear();
        MmioFaults::FailNth(n);
        WORD result = TrackReader(TF_OPEN, path.c_str(), nullptr);
        Bytes got;
        // The fills reuse result, so the checks below see the outcome of whichever step ended the
        // run.
        if (result == 0) {
            DeviceBuffer b;
            while ((result = TrackReader(TF_BUFFER, nullptr, &b.header)) == 0)
                got.insert(got.end(), b.data.begin(), b.data.begin() + b.header.dwBufferLength);
        }
        const bool injected = MmioFaults::Injected();
        // Injection goes off before the close, so the clean-up can't be what fails.
        MmioFaults::FailNth(0);
        TrackReader(TF_CLOSE, nullptr, nullptr);
        EXPECT_EQ(MmioFaults::OpenFiles(), 0);
        // Fewer than n operations were needed, so every earlier one has had its turn. This
        // undisturbed run must deliver the whole track.
        if (!injected) {
            EXPECT_EQ(result, TF_NODATA);
            EXPECT_EQ(got, data);
            EXPECT_TRUE(log.boxes.empty());
            break;
        }
        // An injected failure must surface as 1; ending early with TF_NODATA would pass off a cut
        // track as complete.
        EXPECT_EQ(result, 1);
        ASSERT_EQ(log.boxes.size(), 1u);
        EXPECT_EQ(log.boxes[0].openFiles, 0);
        EXPECT_NE(std::find(table.begin(), table.end(), log.boxes[0].text), table.end())
            << log.boxes[0].text;
    }
}

}  // namespace
