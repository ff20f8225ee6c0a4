// The overdub on real files: the mix values, every message from its cause,
// what survives a failure, and every failure of the file service.
#include <algorithm>
#include <cmath>

#include "trackfile/overdub_kernel.h"
#include "track_fixture.h"

namespace {

#define READ_MESSAGE "Sorry. Cannot read the wave file."
#define WRITE_MESSAGE "Sorry. Cannot write to the wave file."
#define FORMAT_MESSAGE "Sorry. The file(s) must be a mono, 8-bit, PCM format wave file(s)."
#define JOURNAL_MESSAGE                                                                       \
    "Sorry. Cannot save what the OverDub would change (no room or no permission in the undo " \
    "folder), so the playback track was not changed."

Bytes Samples16(const std::vector<short>& v) {
    Bytes b;
    for (short s : v) PutLE(b, static_cast<std::uint16_t>(s), 2);
    return b;
}

// The playback samples after mixing `rec` into the first bytes of `play`.
Bytes Mixed(const Bytes& play, const Bytes& rec, WORD bits, size_t length) {
    Bytes out = play;
    if (bits == 8) {
        for (size_t i = 0; i < length; ++i) out[i] = OverdubSample8(play[i], rec[i]);
    } else {
        for (size_t i = 0; i + 2 <= length; i += 2) {
            const short v = OverdubSample16(static_cast<short>(GetLE(play, i, 2)),
                                            static_cast<short>(GetLE(rec, i, 2)));
            out[i] = static_cast<BYTE>(v & 0xFF);
            out[i + 1] = static_cast<BYTE>((v >> 8) & 0xFF);
        }
    }
    return out;
}

class OverdubTest : public ::testing::Test {
protected:
    // Each test keeps its undo records in a folder of its own.
    void SetUp() override { setenv("XDG_STATE_HOME", dir.File("state").c_str(), 1); }
    void TearDown() override {
        MmioFaults::FailNth(0);
        EXPECT_EQ(MmioFaults::OpenFiles(), 0);
    }

    // Writes both files, runs the overdub, and checks what every overdub
    // must hold: at most one box, of the overdub's kind and owner, shown
    // while both files were still open, and both files closed afterwards.
    // Returns the message shown ("" for none).
    std::string Run(const Bytes& recFile, const Bytes& playFile) {
        WriteBytes(recPath, recFile);
        WriteBytes(playPath, playFile);
        return RunNames(recPath, playPath);
    }
    std::string RunNames(const std::string& rec, const std::string& play, int openAtBox = -1) {
        log.Clear();
        const HWND dialog = RunOverdub(rec, play);
        EXPECT_EQ(MmioFaults::OpenFiles(), 0);
        EXPECT_LE(log.boxes.size(), 1u);
        if (log.boxes.empty()) return "";
        const BoxSeen& box = log.boxes[0];
        EXPECT_EQ(box.caption, "Error Message");
        EXPECT_EQ(box.owner, dialog);
        EXPECT_EQ(box.type, static_cast<UINT>(MB_OK | MB_ICONEXCLAMATION));
        if (openAtBox >= 0) {
            EXPECT_EQ(box.openFiles, openAtBox);
        }
        return box.text;
    }

    bool JournalLeft() const {
        return std::filesystem::exists(dir.File("state/velmora/overdub.undo"));
    }

    ScratchDir dir;
    std::string recPath = dir.File("rec.wav");
    std::string playPath = dir.File("play.wav");
    BoxLog log;
};

TEST_F(OverdubTest, EightBitValuesThroughTheFiles) {
    // p, r, stored
    const BYTE table[][3] = {
        {128, 128, 128}, {129, 128, 128}, {127, 128, 127}, {128, 0, 64},
        {0, 255, 95},    {255, 193, 255}, {255, 194, 255}, {255, 255, 255},
        {0, 63, 0},      {0, 62, 0},      {0, 0, 0},
    };
    Bytes p, r, expected;
    for (const auto& row : table) {
        p.push_back(row[0]);
        r.push_back(row[1]);
        expected.push_back(row[2]);
    }
    EXPECT_EQ(Run(WaveFile(8, 1, 22050, r), WaveFile(8, 1, 22050, p)), "");
    EXPECT_EQ(ReadBytes(playPath), WaveFile(8, 1, 22050, expected));
}

TEST_F(OverdubTest, SixteenBitValuesThroughTheFiles) {
    struct Row {
        short p, r;
        BYTE lo, hi;  // the stored bytes in file order
    };
    const Row table[] = {
        {3, 0, 0x02, 0x00},         {-1, 0, 0x00, 0x00},          {-3, 0, 0xFE, 0xFF},
        {0, -32768, 0x00, 0xC0},    {-32768, -16384, 0x01, 0x80}, {32766, 16387, 0xFF, 0x7F},
        {32767, 32767, 0xFF, 0x7F}, {-32768, -32768, 0x01, 0x80},
    };
    std::vector<short> p, r;
    Bytes expected;
    for (const Row& row : table) {
        p.push_back(row.p);
        r.push_back(row.r);
        expected.push_back(row.lo);
        expected.push_back(row.hi);
    }
    EXPECT_EQ(Run(WaveFile(16, 1, 44100, Samples16(r)), WaveFile(16, 1, 44100, Samples16(p))), "");
    EXPECT_EQ(ReadBytes(playPath), WaveFile(16, 1, 44100, expected));
}

// Long tracks, several buffers of the file service, against the formula.
TEST_F(OverdubTest, LongTracksMatchTheFormula) {
    struct Case {
        WORD bits, channels;
        size_t recBytes, playBytes;
    };
    const Case cases[] = {
        {8, 1, 700001, 700001},
        {16, 2, 1200000, 1500000},  // the playback track goes on unchanged
        {16, 1, 1000001, 1000002},  // an odd last byte is left as it is
        {8, 2, 900000, 300001},     // a shorter playback track is mixed to its end
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.bits << " bits, " << c.recBytes << " into " << c.playBytes);
        const Bytes r = Pattern(c.recBytes, 5), p = Pattern(c.playBytes, 6);
        const Bytes tail = Pattern(333, 9);  // a chunk behind "data" must not change
        const Bytes play = RiffFile(
            {{"fmt ", FmtBody(1, c.channels, 22050, c.bits)}, {"data", p}, {"LIST", tail}});
        EXPECT_EQ(Run(WaveFile(c.bits, c.channels, 22050, r), play), "");
        const size_t length = std::min(c.recBytes, c.playBytes);
        EXPECT_EQ(ReadBytes(playPath), RiffFile({{"fmt ", FmtBody(1, c.channels, 22050, c.bits)},
                                                 {"data", Mixed(p, r, c.bits, length)},
                                                 {"LIST", tail}}));
        EXPECT_EQ(ReadBytes(recPath), WaveFile(c.bits, c.channels, 22050, r));
    }
}

struct MessageCase {
    const char* what;
    Bytes rec, play;
    const char* message;
};

TEST_F(OverdubTest, EveryMessageFromItsCause) {
    const Bytes d8 = Pattern(500), d16 = Pattern(1000, 2);
    const Bytes mono8 = WaveFile(8, 1, 22050, d8);
    const Bytes mono16 = WaveFile(16, 1, 22050, d16);
    auto with = [](std::vector<Chunk> chunks) { return RiffFile(chunks); };
    const MessageCase cases[] = {
        {"empty recording file", {}, mono8, READ_MESSAGE},
        {"empty playback file", mono8, {}, READ_MESSAGE},
        {"recording not RIFF", Pattern(100), mono8, FORMAT_MESSAGE},
        {"playback of another form", mono8,
         RiffFile({{"fmt ", FmtBody(1, 1, 22050, 8)}, {"data", d8}}, "AVI "), FORMAT_MESSAGE},
        {"recording without fmt", with({{"data", d8}}), mono8, FORMAT_MESSAGE},
        {"playback without fmt", mono8, with({{"data", d8}}), FORMAT_MESSAGE},
        {"recording fmt of 14 bytes",
         with({{"fmt ", Slice(FmtBody(1, 1, 22050, 8), 0, 14)}, {"data", d8}}), mono8,
         FORMAT_MESSAGE},
        {"playback fmt of 14 bytes", mono8,
         with({{"fmt ", Slice(FmtBody(1, 1, 22050, 8), 0, 14)}, {"data", d8}}), FORMAT_MESSAGE},
        {"recording fmt cut by the file's end",
         Slice(with({{"fmt ", FmtBody(1, 1, 22050, 8)}}), 0, 30), mono8, READ_MESSAGE},
        {"mono against stereo", mono8, WaveFile(8, 2, 22050, d8), FORMAT_MESSAGE},
        {"8 bits against 16", mono8, mono16, FORMAT_MESSAGE},
        {"recording without data", with({{"fmt ", FmtBody(1, 1, 22050, 8)}}), mono8,
         FORMAT_MESSAGE},
        {"playback data before fmt", mono8, with({{"data", d8}, {"fmt ", FmtBody(1, 1, 22050, 8)}}),
         FORMAT_MESSAGE},
        {"playback not PCM", WaveFile(8, 1, 22050, d8, 1), WaveFile(8, 1, 22050, d8, 3),
         FORMAT_MESSAGE},
        {"24-bit tracks", WaveFile(24, 1, 22050, d8), WaveFile(24, 1, 22050, d8), FORMAT_MESSAGE},
        {"recording longer than its file",
         with({{"fmt ", FmtBody(1, 1, 22050, 8)}, {"data", d8, 5000}}), mono8,
         ""},  // the playback track's 500 bytes are all there is to mix
        // Two faults at once: the check that runs first chooses the message.
        {"recording not RIFF, playback unreadable", Pattern(100), {}, READ_MESSAGE},
        {"recording fmt cut short, playback fmt of 14 bytes",
         Slice(with({{"fmt ", FmtBody(1, 1, 22050, 8)}}), 0, 30),
         with({{"fmt ", Slice(FmtBody(1, 1, 22050, 8), 0, 14)}, {"data", d8}}), FORMAT_MESSAGE},
        {"playback not PCM, recording cut short",
         with({{"fmt ", FmtBody(1, 1, 22050, 8)}, {"data", d8, 5000}}),
         WaveFile(8, 1, 22050, d8, 3), FORMAT_MESSAGE},
    };
    for (const MessageCase& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string shown = Run(c.rec, c.play);
        EXPECT_EQ(shown, c.message);
        if (*c.message) {
            // Nothing changed before the mix.
            EXPECT_EQ(ReadBytes(recPath), c.rec);
            EXPECT_EQ(ReadBytes(playPath), c.play);
        }
    }
}

TEST_F(OverdubTest, NamesAsTyped) {
    WriteBytes(recPath, WaveFile(8, 1, 22050, Pattern(50)));
    WriteBytes(playPath, WaveFile(8, 1, 22050, Pattern(50, 3)));
    EXPECT_EQ(RunNames("", playPath), READ_MESSAGE);
    EXPECT_EQ(RunNames(recPath, ""), WRITE_MESSAGE);
    EXPECT_EQ(RunNames(dir.File("missing.wav"), playPath), READ_MESSAGE);
    EXPECT_EQ(RunNames(recPath, dir.File("missing.wav")), WRITE_MESSAGE);
    EXPECT_EQ(RunNames(recPath, dir.path), WRITE_MESSAGE);  // a folder
    WriteBytes(dir.File("noise.wav"), Pattern(100));
    EXPECT_EQ(RunNames(dir.File("noise.wav"), dir.File("missing.wav")), WRITE_MESSAGE);
    EXPECT_EQ(ReadBytes(playPath), WaveFile(8, 1, 22050, Pattern(50, 3)));

    // A long name, and one of characters outside ASCII, are opened as they are.
    const std::string longName = dir.File(std::string(200, 'n') + "\xC3\xA9\xE2\x99\xAB.wav");
    WriteBytes(longName, WaveFile(8, 1, 22050, Pattern(50, 3)));
    EXPECT_EQ(RunNames(recPath, longName), "");
    EXPECT_EQ(ReadBytes(longName),
              WaveFile(8, 1, 22050, Mixed(Pattern(50, 3), Pattern(50), 8, 50)));
}

TEST_F(OverdubTest, FormatsThatMix) {
    struct Case {
        const char* what;
        Bytes recFmt, playFmt;
        WORD bits;
    };
    const Case cases[] = {
        {"different rates", FmtBody(1, 1, 11025, 8), FmtBody(1, 1, 44100, 8), 8},
        {"stereo", FmtBody(1, 2, 22050, 16), FmtBody(1, 2, 22050, 16), 16},
        {"recording not PCM", FmtBody(7, 1, 8000, 8), FmtBody(1, 1, 8000, 8), 8},
        {"fmt of 18 bytes", FmtBody(1, 1, 22050, 16, 2), FmtBody(1, 1, 22050, 16, 2), 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes r = Pattern(4000, 1), p = Pattern(4000, 2);
        const Bytes play = RiffFile({{"fmt ", c.playFmt}, {"fact", {1, 2, 3}}, {"data", p}});
        EXPECT_EQ(Run(RiffFile({{"LIST", Pattern(11)}, {"fmt ", c.recFmt}, {"data", r}}), play),
                  "");
        EXPECT_EQ(ReadBytes(playPath), RiffFile({{"fmt ", c.playFmt},
                                                 {"fact", {1, 2, 3}},
                                                 {"data", Mixed(p, r, c.bits, 4000)}}));
    }
}

TEST_F(OverdubTest, EmptyRecordingChangesNothing) {
    const Bytes play = WaveFile(16, 1, 22050, Pattern(3000));
    EXPECT_EQ(Run(WaveFile(16, 1, 22050, {}), play), "");
    EXPECT_EQ(ReadBytes(playPath), play);
}

// A mix length of 2^31 bytes or more is a length like any other.
TEST_F(OverdubTest, HugeMixLength) {
    const Bytes r = Pattern(2000), p = Pattern(2000, 4);
    const Bytes rec = RiffFile({{"fmt ", FmtBody(1, 1, 22050, 8)}, {"data", r, 0x80000000LL}});
    EXPECT_EQ(Run(rec, WaveFile(8, 1, 22050, p)), "");
    EXPECT_EQ(ReadBytes(playPath), WaveFile(8, 1, 22050, Mixed(p, r, 8, 2000)));

    // Both claim more than they hold: the recording runs out first.
    const Bytes play =
        RiffFile({{"fmt ", FmtBody(1, 1, 22050, 8)}, {"data", Pattern(5000, 4), 0xF0000000LL}});
    EXPECT_EQ(Run(rec, play), READ_MESSAGE);
}

// A recording whose "data" chunk claims more than its file holds, so that
// the mix would run out of it: refused, and nothing changes.
TEST_F(OverdubTest, RecordingCutShortChangesNothing) {
    for (const WORD bits : {8, 16}) {
        SCOPED_TRACE(bits);
        const Bytes rec = RiffFile(
            {{"fmt ", FmtBody(1, 1, 22050, bits)}, {"data", Pattern(1500001, 7), 3000000}});
        const Bytes play = WaveFile(bits, 1, 22050, Pattern(3000000, 8));
        EXPECT_EQ(Run(rec, play), READ_MESSAGE);
        EXPECT_EQ(ReadBytes(playPath), play);
    }
}

// The placeholder size of a writer that could not seek back: the recording
// is mixed as far as it holds data, and the playback track is taken to its
// end likewise.
TEST_F(OverdubTest, PlaceholderSizesMixToTheFilesEnd) {
    const Bytes r = Pattern(500000, 7), p = Pattern(700000, 8);
    const Bytes rec = RiffFile({{"fmt ", FmtBody(1, 1, 22050, 16)}, {"data", r, 0xFFFFFFFFLL}},
                               "WAVE", 0xFFFFFFFFLL);
    EXPECT_EQ(Run(rec, WaveFile(16, 1, 22050, p)), "");
    EXPECT_EQ(ReadBytes(playPath), WaveFile(16, 1, 22050, Mixed(p, r, 16, r.size())));
    // Again: the second mix is of the first's result, never of a part.
    const Bytes once = Mixed(p, r, 16, r.size());
    EXPECT_EQ(Run(rec, WaveFile(16, 1, 22050, once)), "");
    EXPECT_EQ(ReadBytes(playPath), WaveFile(16, 1, 22050, Mixed(once, r, 16, r.size())));

    const Bytes play = RiffFile({{"fmt ", FmtBody(1, 1, 22050, 16)}, {"data", p, 0xFFFFFFFFLL}});
    EXPECT_EQ(Run(WaveFile(16, 1, 22050, Pattern(900000, 3)), play), "");
    EXPECT_EQ(ReadBytes(playPath),
              RiffFile({{"fmt ", FmtBody(1, 1, 22050, 16)},
                        {"data", Mixed(p, Pattern(900000, 3), 16, p.size()), 0xFFFFFFFFLL}}));
}

// Files that end inside their last 16-bit sample: the lone byte is kept.
TEST_F(OverdubTest, SampleCutByTheFilesEnd) {
    const Bytes r = Pattern(2000), p = Pattern(1001, 2);
    Bytes play = RiffFile({{"fmt ", FmtBody(1, 1, 22050, 16)}, {"data", p, 4000}});
    play.pop_back();  // the pad byte: the file ends one byte into a sample
    EXPECT_EQ(Run(WaveFile(16, 1, 22050, r), play), "");
    Bytes expected = play;
    const Bytes mixed = Mixed(p, r, 16, 1000);
    std::copy(mixed.begin(), mixed.end(), expected.begin() + 44);
    EXPECT_EQ(ReadBytes(playPath), expected);

    Bytes rec = RiffFile({{"fmt ", FmtBody(1, 1, 22050, 16)}, {"data", Pattern(1001), 4000}});
    rec.pop_back();
    EXPECT_EQ(Run(rec, WaveFile(16, 1, 22050, Pattern(4000, 2))), READ_MESSAGE);
}

TEST_F(OverdubTest, MixingRoutinesRefuseHandlesTheyCannotUse) {
    EXPECT_EQ(OverdubMix8(0, 0, 100), MIX_FAILED);
    EXPECT_EQ(OverdubMix16(12345, 54321, 100), MIX_FAILED);
}

// Every failure of the file service, the journal's and the worker threads'
// included: fail operation 1, 2, 3 ... until a run injects nothing. Each
// failing run shows one overdub message, and leaves both files exactly as
// they were and no journal behind; the run that fails nothing mixes and
// keeps the journal as the undo record.
TEST_F(OverdubTest, EveryFileServiceFailure) {
    const std::vector<std::string> messages = {READ_MESSAGE, WRITE_MESSAGE, FORMAT_MESSAGE,
                                               JOURNAL_MESSAGE,
                                               "Sorry. An unknown error has occurred."};
    // Several segments, so that several worker threads run.
    const Bytes r = Pattern(3500000, 1), p = Pattern(4200000, 2), tail = Pattern(99, 3);
    const Bytes rec =
        RiffFile({{"LIST", Pattern(51)}, {"fmt ", FmtBody(1, 2, 22050, 16)}, {"data", r}});
    const Bytes play =
        RiffFile({{"fmt ", FmtBody(1, 2, 22050, 16, 2)}, {"data", p}, {"LIST", tail}});
    const size_t dataAt = 12 + 8 + 18 + 8;
    Bytes mixedFile = play;
    const Bytes mixed = Mixed(p, r, 16, r.size());
    std::copy(mixed.begin(), mixed.end(), mixedFile.begin() + dataAt);
    std::vector<std::string> shown;
    for (int n = 1; n < 500; ++n) {
        SCOPED_TRACE(testing::Message() << "failing operation " << n);
        WriteBytes(recPath, rec);
        WriteBytes(playPath, play);
        MmioFaults::FailNth(n);
        const std::string message = RunNames(recPath, playPath);
        const bool injected = MmioFaults::Injected();
        MmioFaults::FailNth(0);
        EXPECT_EQ(ReadBytes(recPath), rec);
        if (!injected) {
            EXPECT_EQ(message, "");
            EXPECT_TRUE(ReadBytes(playPath) == mixedFile);
            EXPECT_TRUE(OverdubUndoAvailable());
            break;
        }
        ASSERT_NE(std::find(messages.begin(), messages.end(), message), messages.end()) << message;
        shown.push_back(message);
        ASSERT_TRUE(ReadBytes(playPath) == play) << "the playback track was changed";
        EXPECT_FALSE(JournalLeft());
    }
    for (const char* m : {READ_MESSAGE, WRITE_MESSAGE, JOURNAL_MESSAGE})
        EXPECT_NE(std::find(shown.begin(), shown.end(), m), shown.end()) << m;
}

// Every failure of the file service inside Undo OverDub: it says so, and
// after the next start the track is either back as it was (the undo had
// begun: start-up finishes it) or still mixed with its undo record kept.
TEST_F(OverdubTest, EveryFailureInsideTheUndo) {
    const Bytes rec = WaveFile(16, 2, 22050, Pattern(2500000, 1)),
                play = WaveFile(16, 2, 22050, Pattern(2600000, 2));
    bool sawFinished = false, sawKept = false;
    for (int n = 1; n < 200; ++n) {
        SCOPED_TRACE(testing::Message() << "failing operation " << n);
        WriteBytes(recPath, rec);
        WriteBytes(playPath, play);
        ASSERT_EQ(Run(rec, play), "");
        const Bytes mixed = ReadBytes(playPath);
        log.Clear();
        MmioFaults::FailNth(n);
        OverdubUndo(0);
        const bool injected = MmioFaults::Injected();
        MmioFaults::FailNth(0);
        ASSERT_EQ(log.boxes.size(), 1u);
        // Done (a failure once the record is gone, such as the folder's
        // sync, changes nothing that matters: the track is back).
        if (log.boxes[0].caption == "Undo OverDub") {
            EXPECT_TRUE(ReadBytes(playPath) == play);
            EXPECT_FALSE(OverdubUndoAvailable());
            if (!injected) break;
            continue;
        }
        EXPECT_TRUE(injected);
        log.Clear();
        OverdubRecover(0);
        const Bytes after = ReadBytes(playPath);
        if (after == play) {
            sawFinished = true;
            EXPECT_FALSE(OverdubUndoAvailable());
        } else {
            ASSERT_TRUE(after == mixed) << "neither the original nor the mix";
            EXPECT_TRUE(OverdubUndoAvailable());
            sawKept = true;
        }
    }
    EXPECT_TRUE(sawFinished);
    EXPECT_TRUE(sawKept);
}

// The two opens, failing in turn, give exactly their messages.
TEST_F(OverdubTest, EachOpenFailing) {
    const Bytes rec = WaveFile(8, 1, 22050, Pattern(10)),
                play = WaveFile(8, 1, 22050, Pattern(10, 2));
    const char* expected[] = {READ_MESSAGE, WRITE_MESSAGE};
    for (int n = 1; n <= 2; ++n) {
        WriteBytes(recPath, rec);
        WriteBytes(playPath, play);
        MmioFaults::FailNth(n, MmioFaults::OP_OPEN);
        EXPECT_EQ(RunNames(recPath, playPath, n - 1), expected[n - 1]);
        EXPECT_TRUE(MmioFaults::Injected());
        EXPECT_EQ(ReadBytes(playPath), play);
    }
    MmioFaults::FailNth(0);
}

// A write that fails is either the playback track's or the journal's; in
// both cases the playback track ends as it was.
TEST_F(OverdubTest, EveryWriteFailing) {
    const Bytes rec = WaveFile(8, 1, 22050, Pattern(2600000, 1)),
                play = WaveFile(8, 1, 22050, Pattern(2600000, 2));
    std::vector<std::string> shown;
    for (int n = 1; n < 50; ++n) {
        SCOPED_TRACE(testing::Message() << "failing write " << n);
        WriteBytes(recPath, rec);
        WriteBytes(playPath, play);
        MmioFaults::FailNth(n, MmioFaults::OP_WRITE);
        const std::string message = RunNames(recPath, playPath);
        const bool injected = MmioFaults::Injected();
        MmioFaults::FailNth(0);
        if (!injected) {
            EXPECT_GT(n, 1);
            EXPECT_EQ(message, "");
            break;
        }
        EXPECT_TRUE(message == WRITE_MESSAGE || message == JOURNAL_MESSAGE) << message;
        shown.push_back(message);
        EXPECT_TRUE(ReadBytes(playPath) == play);
    }
    EXPECT_NE(std::find(shown.begin(), shown.end(), WRITE_MESSAGE), shown.end());
    EXPECT_NE(std::find(shown.begin(), shown.end(), JOURNAL_MESSAGE), shown.end());
}

}  // namespace
