// The recording track's writer: its layout byte for byte, the lent device
// buffers, write failures by the fault hook and by a real file size limit,
// and every message of creating and finishing a track.
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>

#include "track_fixture.h"
#include "tests/support/file_limit.h"
#include "trackfile/trackfile_test.h"

namespace {

void SetRecordFormat(WORD bits, WORD channels, DWORD rate) {
    RecordFormat = MakeFormat(bits, channels, rate);
}

class TrackWriterTest : public ::testing::Test {
protected:
    void SetUp() override {
        RecordAborted = 0;
        SetRecordFormat(16, 1, 22050);
    }
    void TearDown() override {
        MmioFaults::FailNth(0);
        TrackWriter(TF_CLOSE, nullptr, nullptr);
        RecordAborted = 0;
        EXPECT_EQ(MmioFaults::OpenFiles(), 0);
    }

    // Hands `bytes` to the writer as one returned buffer, then lets the
    // "device" scribble over the block as it does once the block is back.
    WORD Write(DeviceBuffer& b, const Bytes& bytes, BYTE scribble = 0xA5) {
        std::copy(bytes.begin(), bytes.end(), b.data.begin());
        b.header.dwBytesRecorded = static_cast<DWORD>(bytes.size());
        const WORD result = TrackWriter(TF_BUFFER, nullptr, &b.header);
        std::fill(b.data.begin(), b.data.end(), static_cast<char>(scribble));
        return result;
    }

    ScratchDir dir;
    BoxLog log;
};

struct LayoutCase {
    WORD bits, channels;
    DWORD rate;
    std::vector<size_t> buffers;  // recorded bytes of each returned buffer
};

TEST_F(TrackWriterTest, LayoutByteForByte) {
    const LayoutCase cases[] = {
        {8, 1, 11025, {31744, 31744, 101}},
        {8, 2, 22050, {4096, 0, 4096}},
        {16, 1, 44100, {31744, 2}},
        {16, 2, 44100, {31744, 31744, 31744, 1000}},
        {16, 2, 11025, {0}},
        {8, 1, 44100, {1}},  // odd N: the pad byte
        {8, 1, 22050, {}},   // nothing recorded
        {16, 1, 22050, {0, 0, 0}},
        {16, 2, 44100, {}},  // the format body alone
    };
    // Two blocks in turn, as the ring hands them back.
    DeviceBuffer blocks[2];
    for (const LayoutCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.bits << " bits, " << c.channels << " channels, "
                                        << c.rate << ", " << c.buffers.size() << " buffers");
        SetRecordFormat(c.bits, c.channels, c.rate);
        const std::string path = dir.File("layout.wav");
        ASSERT_EQ(TrackWriter(TF_CREATE, path.c_str(), nullptr), 0);
        Bytes samples;
        for (size_t i = 0; i < c.buffers.size(); ++i) {
            const Bytes bytes = Pattern(c.buffers[i], static_cast<unsigned>(i + 7));
            ASSERT_EQ(Write(blocks[i % 2], bytes), 0);
            samples.insert(samples.end(), bytes.begin(), bytes.end());
        }
        ASSERT_EQ(TrackWriter(TF_CLOSE, nullptr, nullptr), 0);
        EXPECT_EQ(ReadBytes(path), WaveFile(c.bits, c.channels, c.rate, samples));
        // Nothing wrote into a block once it was back with the device.
        for (const DeviceBuffer& b : blocks)
            EXPECT_TRUE(std::all_of(b.data.begin(), b.data.end(),
                                    [](char x) { return x == static_cast<char>(0xA5); }));
    }
    EXPECT_TRUE(log.boxes.empty());
}

// Before TF_CLOSE the sizes already count every buffer written, so that a
// recording cut short is a finished file.
TEST_F(TrackWriterTest, SizesCurrentAfterEveryBuffer) {
    const std::string path = dir.File("open.wav");
    ASSERT_EQ(TrackWriter(TF_CREATE, path.c_str(), nullptr), 0);
    Bytes f = ReadBytes(path);
    ASSERT_GE(f.size(), 44u);
    EXPECT_EQ(GetLE(f, 4, 4), 36u);
    EXPECT_EQ(GetLE(f, 40, 4), 0u);

    DeviceBuffer b;
    const Bytes bytes = Pattern(5000), more = Pattern(301, 2);
    ASSERT_EQ(Write(b, bytes), 0);
    ASSERT_EQ(Write(b, more), 0);
    f = ReadBytes(path);
    // The space ahead is reserved: zeros behind what the sizes claim.
    ASSERT_GE(f.size(), 44u + 5301u);
    EXPECT_EQ(GetLE(f, 4, 4), 5337u);
    EXPECT_EQ(GetLE(f, 40, 4), 5301u);
    EXPECT_EQ(Slice(f, 44, 5000), bytes);
    EXPECT_EQ(Slice(f, 5044, 301), more);
    EXPECT_EQ(Slice(f, 5345, f.size() - 5345), Bytes(f.size() - 5345, 0));
    ASSERT_EQ(TrackWriter(TF_CLOSE, nullptr, nullptr), 0);
    Bytes all = bytes;
    all.insert(all.end(), more.begin(), more.end());
    EXPECT_EQ(ReadBytes(path), WaveFile(16, 1, 22050, all));  // the unused tail is gone
}

// The largest file a WAVE file's sizes can describe (lowered here): whole
// buffers up to it, none past it, and a finished file.
TEST_F(TrackWriterTest, EndsAtTheLargestFile) {
    const std::int64_t saved = TrackFileLimit;
    TrackFileLimit = 44 + 3 * 31744 + 100;
    const std::string path = dir.File("full.wav");
    ASSERT_EQ(TrackWriter(TF_CREATE, path.c_str(), nullptr), 0);
    EXPECT_FALSE(TrackWriterFull());
    DeviceBuffer b;
    Bytes all;
    for (unsigned seed = 1; seed <= 3; ++seed) {
        const Bytes block = Pattern(31744, seed);
        ASSERT_EQ(Write(b, block), 0);
        all.insert(all.end(), block.begin(), block.end());
    }
    EXPECT_EQ(Write(b, Pattern(31744, 4)), TF_WRITEFAILED);
    EXPECT_TRUE(TrackWriterFull());
    RecordAborted = 1;
    EXPECT_EQ(TrackWriter(TF_CLOSE, nullptr, nullptr), 0);
    RecordAborted = 0;
    TrackFileLimit = saved;
    EXPECT_EQ(ReadBytes(path), WaveFile(16, 1, 22050, all));
    EXPECT_TRUE(log.boxes.empty());
    ASSERT_EQ(TrackWriter(TF_CREATE, path.c_str(), nullptr), 0);
    EXPECT_FALSE(TrackWriterFull());
    EXPECT_EQ(TrackWriter(TF_CLOSE, nullptr, nullptr), 0);
}

TEST_F(TrackWriterTest, CreateEmptiesAnExistingFile) {
    const std::string path = dir.File("old.wav");
    WriteBytes(path, Pattern(100000));
    ASSERT_EQ(TrackWriter(TF_CREATE, path.c_str(), nullptr), 0);
    ASSERT_EQ(TrackWriter(TF_CLOSE, nullptr, nullptr), 0);
    EXPECT_EQ(ReadBytes(path), WaveFile(16, 1, 22050, {}));
}

TEST_F(TrackWriterTest, CloseTwiceAndCallsWithoutAFile) {
    const std::string path = dir.File("twice.wav");
    ASSERT_EQ(TrackWriter(TF_CREATE, path.c_str(), nullptr), 0);
    DeviceBuffer b;
    ASSERT_EQ(Write(b, Pattern(10)), 0);
    ASSERT_EQ(TrackWriter(TF_CLOSE, nullptr, nullptr), 0);
    const Bytes closed = ReadBytes(path);

    EXPECT_EQ(TrackWriter(TF_CLOSE, nullptr, nullptr), 0);
    EXPECT_EQ(Write(b, Pattern(10)), TF_WRITEFAILED);
    EXPECT_EQ(TrackWriter(TF_OPEN, path.c_str(), nullptr), 0);  // not the writer's
    EXPECT_EQ(TrackWriter(99, nullptr, nullptr), 0);
    EXPECT_EQ(ReadBytes(path), closed);
    EXPECT_EQ(MmioFaults::OpenFiles(), 0);
    EXPECT_TRUE(log.boxes.empty());
}

TEST_F(TrackWriterTest, CannotCreateInAMissingFolder) {
    EXPECT_EQ(TrackWriter(TF_CREATE, dir.File("no/such/folder.wav").c_str(), nullptr), 1);
    ASSERT_EQ(log.boxes.size(), 1u);
    EXPECT_EQ(log.boxes[0].text, "Cannot create input file!");
    EXPECT_EQ(log.boxes[0].caption, "Error Messages");
    EXPECT_EQ(log.boxes[0].owner, NotifyWindow);
    EXPECT_EQ(log.boxes[0].type, static_cast<UINT>(MB_OK));
    EXPECT_EQ(MmioFaults::OpenFiles(), 0);
    // Nothing is open, so finishing does nothing.
    EXPECT_EQ(TrackWriter(TF_CLOSE, nullptr, nullptr), 0);
    EXPECT_EQ(log.boxes.size(), 1u);
}

// A write that fails on the k-th buffer: no message, and the finished track
// holds exactly the buffers before it.
TEST_F(TrackWriterTest, WriteFailureOnTheKthBuffer) {
    const size_t sizes[] = {31744, 31744, 20001, 31744};
    for (size_t k = 1; k <= 4; ++k) {
        SCOPED_TRACE(testing::Message() << "failing buffer " << k);
        const std::string path = dir.File("fail.wav");
        RecordAborted = 0;
        ASSERT_EQ(TrackWriter(TF_CREATE, path.c_str(), nullptr), 0);
        DeviceBuffer blocks[2];
        Bytes good;
        for (size_t i = 1; i <= 4; ++i) {
            const Bytes bytes = Pattern(sizes[i - 1], static_cast<unsigned>(i));
            if (i == k) {
                MmioFaults::FailNth(1, MmioFaults::OP_WRITE);
                EXPECT_EQ(Write(blocks[i % 2], bytes), TF_WRITEFAILED);
                EXPECT_TRUE(MmioFaults::Injected());
                MmioFaults::FailNth(0);
                RecordAborted = 1;  // as the recording stream does
                break;
            }
            ASSERT_EQ(Write(blocks[i % 2], bytes), 0);
            good.insert(good.end(), bytes.begin(), bytes.end());
        }
        EXPECT_EQ(MmioFaults::OpenFiles(), 1);  // left open for TF_CLOSE
        ASSERT_EQ(TrackWriter(TF_CLOSE, nullptr, nullptr), 0);
        EXPECT_EQ(ReadBytes(path), WaveFile(16, 1, 22050, good));
    }
    EXPECT_TRUE(log.boxes.empty());
}

// A flag left set by an earlier recording, before any buffer of this one.
TEST_F(TrackWriterTest, StaleAbortFlagBeforeAnyBuffer) {
    RecordAborted = 1;
    const std::string path = dir.File("stale.wav");
    ASSERT_EQ(TrackWriter(TF_CREATE, path.c_str(), nullptr), 0);
    ASSERT_EQ(TrackWriter(TF_CLOSE, nullptr, nullptr), 0);
    EXPECT_EQ(ReadBytes(path), WaveFile(16, 1, 22050, {}));
}

// A full file system, for real: the process may not grow a file past a limit.
TEST_F(TrackWriterTest, FileSizeLimitEndsTheRecordingCleanly) {
    const std::string path = dir.File("limit.wav");
    ASSERT_EQ(TrackWriter(TF_CREATE, path.c_str(), nullptr), 0);

    auto limit = std::make_unique<FileSizeLimit>(44 + 2 * 31744 + 5000);  // two buffers and a bit
    ASSERT_TRUE(limit->active());

    DeviceBuffer blocks[2];
    Bytes good;
    WORD result = 0;
    int written = 0;
    for (int i = 0; i < 5 && result == 0; ++i) {
        const Bytes bytes = Pattern(31744, static_cast<unsigned>(i + 1));
        result = Write(blocks[i % 2], bytes);
        if (result == 0) {
            good.insert(good.end(), bytes.begin(), bytes.end());
            ++written;
        }
    }
    RecordAborted = 1;
    const WORD closed = TrackWriter(TF_CLOSE, nullptr, nullptr);
    limit.reset();

    EXPECT_EQ(result, TF_WRITEFAILED);
    EXPECT_EQ(written, 2);
    EXPECT_EQ(closed, 0);
    const Bytes f = ReadBytes(path);
    const Bytes expected = WaveFile(16, 1, 22050, good);
    // What the failed write got onto disk lies behind the RIFF chunk.
    ASSERT_GE(f.size(), expected.size());
    EXPECT_EQ(Slice(f, 0, expected.size()), expected);
    EXPECT_TRUE(log.boxes.empty());
}

// Walks every failure of TF_CREATE: fail operation 1, 2, 3 ... of the file
// service until a run injects nothing. Each failing run shows one message of
// the create table, in the order of the steps, and leaves no file open.
TEST_F(TrackWriterTest, EveryCreateFailure) {
    const std::vector<std::string> table = {
        "Cannot create input file!",
        "Cannot create wave format chunk!",
        "Cannot create format chunk!",
        "Cannot write wave format data!",
        "Cannot Ascend out of the wave format chunk!",
        "Cannot create data chunk!",
        "Unable to write data into file!",
    };
    const std::string path = dir.File("walk.wav");
    std::vector<size_t> seen;
    for (int n = 1; n < 100; ++n) {
        SCOPED_TRACE(testing::Message() << "failing operation " << n);
        log.Clear();
        MmioFaults::FailNth(n);
        const WORD result = TrackWriter(TF_CREATE, path.c_str(), nullptr);
        const bool injected = MmioFaults::Injected();
        MmioFaults::FailNth(0);
        if (!injected) {
            EXPECT_EQ(result, 0);
            EXPECT_TRUE(log.boxes.empty());
            EXPECT_EQ(TrackWriter(TF_CLOSE, nullptr, nullptr), 0);
            EXPECT_EQ(ReadBytes(path), WaveFile(16, 1, 22050, {}));
            break;
        }
        EXPECT_EQ(result, 1);
        EXPECT_EQ(MmioFaults::OpenFiles(), 0);
        ASSERT_EQ(log.boxes.size(), 1u);
        EXPECT_EQ(log.boxes[0].openFiles, 0);
        EXPECT_EQ(log.boxes[0].caption, "Error Messages");
        const auto at = std::find(table.begin(), table.end(), log.boxes[0].text);
        ASSERT_NE(at, table.end()) << log.boxes[0].text;
        const size_t index = static_cast<size_t>(at - table.begin());
        if (!seen.empty()) {
            EXPECT_GE(index, seen.back()) << "out of order: " << *at;
        }
        seen.push_back(index);
        EXPECT_EQ(TrackWriter(TF_CLOSE, nullptr, nullptr), 0);  // nothing open
    }
    for (size_t i = 0; i < table.size(); ++i)
        EXPECT_NE(std::find(seen.begin(), seen.end(), i), seen.end())
            << "never shown: " << table[i];
}

// Walks every failure of TF_CLOSE. A size field not yet written keeps the
// value it had after the last buffer; the samples are never touched.
TEST_F(TrackWriterTest, EveryCloseFailure) {
    const std::string path = dir.File("walk.wav");
    const Bytes samples = Pattern(3001);  // odd: the pad byte is written too
    bool sawData = false, sawRiff = false;
    for (int n = 1; n < 100; ++n) {
        SCOPED_TRACE(testing::Message() << "failing operation " << n);
        ASSERT_EQ(TrackWriter(TF_CREATE, path.c_str(), nullptr), 0);
        DeviceBuffer b;
        ASSERT_EQ(Write(b, samples), 0);
        log.Clear();
        MmioFaults::FailNth(n);
        const WORD result = TrackWriter(TF_CLOSE, nullptr, nullptr);
        const bool injected = MmioFaults::Injected();
        MmioFaults::FailNth(0);
        EXPECT_EQ(MmioFaults::OpenFiles(), 0);
        const Bytes f = ReadBytes(path);
        ASSERT_GE(f.size(), 44u + samples.size());
        EXPECT_EQ(Slice(f, 0, 4), Slice(WaveFile(16, 1, 22050, samples), 0, 4));
        EXPECT_EQ(Slice(f, 44, samples.size()), samples);
        if (!injected) {
            EXPECT_EQ(result, 0);
            EXPECT_TRUE(log.boxes.empty());
            EXPECT_EQ(f, WaveFile(16, 1, 22050, samples));
            break;
        }
        EXPECT_EQ(result, 1);
        ASSERT_EQ(log.boxes.size(), 1u);
        EXPECT_EQ(log.boxes[0].openFiles, 0);
        const DWORD riff = GetLE(f, 4, 4), data = GetLE(f, 40, 4);
        if (log.boxes[0].text == "Cannot ascent out of the data chunk!") {
            sawData = true;
            EXPECT_EQ(data, samples.size());
            EXPECT_EQ(riff, 36 + samples.size());
        } else {
            ASSERT_EQ(log.boxes[0].text, "Cannot ascent out of the RIFF chunk!");
            EXPECT_TRUE(sawData) << "the RIFF size failed before the data size";
            sawRiff = true;
            EXPECT_EQ(data, samples.size());
            EXPECT_TRUE(riff == 36 + samples.size() || riff == 36 + samples.size() + 1) << riff;
        }
    }
    EXPECT_TRUE(sawData);
    EXPECT_TRUE(sawRiff);
}

}  // namespace
