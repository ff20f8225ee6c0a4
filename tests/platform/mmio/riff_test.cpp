// RIFF chunks written and found again through the file service, and files
// whose chunk sizes lie.
#include <cstring>
#include <vector>

#include "tests/platform/mmio/mmio_fixture.h"

namespace mmiotest {
namespace {

// One chunk of a layout: a plain chunk with a body, or a LIST with children.
struct Item {
    // The id and body are used for a plain chunk; for a LIST both are left empty and not looked
    // at.
    std::string id;
    std::string body;
    std::string listType;  // non-empty: a LIST of this type
    std::vector<Item> children;
};

// Builds the expected bytes with the fixture's string helpers, without the file service, so the
// result is an independent measure for what WriteItems puts into a file. Lists are built from the
// inside out by recursion.
std::string Bytes(const std::vector<Item>& items) {
    std::string s;
    for (const Item& it : items) {
        if (!it.listType.empty())
            s += List(it.listType, Bytes(it.children));
        else
            s += Chunk(it.id, it.body);
    }
    return s;
}

// Writes the same items through the file service: create the chunk, write its body or its
// children, then ascend. The recursion ascends from the children before their LIST, so the LIST's
// size takes them in.
void WriteItems(HMMIO h, const std::vector<Item>& items) {
    for (const Item& it : items) {
        MMCKINFO ck{};
        if (!it.listType.empty()) {
            ck.fccType = Id(it.listType.c_str());
            ASSERT_EQ(mmioCreateChunk(h, &ck, MMIO_CREATELIST), 0u);
            WriteItems(h, it.children);
        } else {
            ck.ckid = Id(it.id.c_str());
            ck.cksize = 0xDEADBEEF;  // a placeholder that ascending replaces
            ASSERT_EQ(mmioCreateChunk(h, &ck, 0), 0u);
            ASSERT_EQ(mmioWrite(h, it.body.data(), LONG(it.body.size())), LONG(it.body.size()));
        }
        // Ascending must come before the next sibling is created: it replaces the placeholder size
        // with the real one and adds the pad byte after an odd body.
        ASSERT_EQ(mmioAscend(h, &ck, 0), 0u);
        // A flag still set would mean that the size in the header is waiting to be corrected.
        EXPECT_EQ(ck.dwFlags & MMIO_DIRTY, 0u);
    }
}

struct Layout {
    const char* name;
    std::vector<Item> items;
};

// The layouts cover even, odd, empty, nested and large chunks. In the fourth one, the literal
// added to fmt ends at its zero byte when taken as a C string, so one byte is appended: that chunk
// is 17 bytes long and needs a pad byte.
std::vector<Layout> Layouts() {
    std::string fmt(16, '\x01');
    std::string big(300001, '\0');
    // The pattern repeats after 256 bytes, so data shifted by any other distance than a multiple
    // of 256 is noticed. The odd length also calls for a pad byte.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = char(i * 7 + 3);
    return {
        {"fmt and data", {{"fmt ", fmt, "", {}}, {"data", "0123456789", "", {}}}},
        {"odd data", {{"fmt ", fmt, "", {}}, {"data", "1234567", "", {}}}},
        {"empty data", {{"fmt ", fmt, "", {}}, {"data", "", "", {}}}},
        {"fact, list, odd chunks",
         {{"fmt ", fmt + "\x02\x00", "", {}},
          {"fact", "abcd", "", {}},
          {"", "", "INFO", {{"INAM", "title", "", {}}, {"ISFT", "abc", "", {}}}},
          {"junk", "x", "", {}},
          {"data", std::string(33, 'd'), "", {}}}},
        {"data across buffers", {{"fmt ", fmt, "", {}}, {"data", big, "", {}}}},
    };
}

// A pair of open flags: one for creating the file, one for opening it again to search it.
struct Modes {
    const char* name;
    DWORD write, read;
};
const Modes kModes[] = {
    {"unbuffered both ways", MMIO_CREATE | MMIO_WRITE, MMIO_READ},
    {"buffered both ways", MMIO_CREATE | MMIO_WRITE | MMIO_ALLOCBUF, MMIO_ALLOCBUF},
    {"buffered read-write", MMIO_CREATE | MMIO_READWRITE | MMIO_ALLOCBUF,
     MMIO_READWRITE | MMIO_ALLOCBUF},
};

using RiffChunks = MmioTest;

// Each layout is written in each mode, compared byte for byte with the independently built file,
// then opened again and searched chunk by chunk. That makes 5 x 3 = 15 rounds over the same path,
// each starting with MMIO_CREATE.
TEST_F(RiffChunks, LayoutsRoundTripAndEveryChunkIsFoundPastTheOthers) {
    for (const Layout& layout : Layouts()) {
        for (const Modes& mode : kModes) {
            SCOPED_TRACE(std::string(layout.name) + ", " + mode.name);
            const std::string path = Path("t.wav");
            HMMIO h = mmioOpen(path.c_str(), nullptr, mode.write);
            ASSERT_NE(h, 0u);
            MMCKINFO riff{};
            riff.fccType = Id("WAVE");
            ASSERT_EQ(mmioCreateChunk(h, &riff, MMIO_CREATERIFF), 0u);
            // The id and the size take four bytes each, so the data starts at 8. The form type is
            // the first part of that data, and the first inner chunk follows at 12.
            EXPECT_EQ(riff.dwDataOffset, 8u);
            WriteItems(h, layout.items);
            ASSERT_EQ(mmioAscend(h, &riff, 0), 0u);
            ASSERT_EQ(mmioClose(h, 0), 0u);
            const std::string expected = Riff("WAVE", Bytes(layout.items));
            ASSERT_EQ(Get(path), expected);
            // The size leaves out the 8 bytes of id and size. For "fmt and data" it is 4 + 24 + 18
            // = 46 in a file of 54 bytes.
            EXPECT_EQ(riff.cksize, expected.size() - 8);

            h = mmioOpen(path.c_str(), nullptr, mode.read);
            ASSERT_NE(h, 0u);
            MMCKINFO top{};
            // With no parent and no search flag, the chunk at the current position is taken,
            // whatever its id.
            ASSERT_EQ(mmioDescend(h, &top, nullptr, 0), 0u);
            EXPECT_EQ(top.ckid, FOURCC_RIFF);
            EXPECT_EQ(top.fccType, Id("WAVE"));
            EXPECT_EQ(top.cksize, expected.size() - 8);
            EXPECT_EQ(mmioSeek(h, 0, SEEK_CUR), 12);
            // Each chunk from the start of the form: the search skips all
            // that come before it, pad bytes included.
            std::size_t offset = 12;
            for (const Item& it : layout.items) {
                // A search runs forward from the current position, so it is put back to the first
                // chunk for each item.
                ASSERT_EQ(mmioSeek(h, 12, SEEK_SET), 12);
                MMCKINFO ck{};
                const bool list = !it.listType.empty();
                UINT flags = MMIO_FINDCHUNK;
                if (list) {
                    // For a list the type is the search key, as the id is LIST for all of them;
                    // for a plain chunk it is the id.
                    ck.fccType = Id(it.listType.c_str());
                    flags = MMIO_FINDLIST;
                } else {
                    ck.ckid = Id(it.id.c_str());
                }
                ASSERT_EQ(mmioDescend(h, &ck, &top, flags), 0u) << it.id << it.listType;
                EXPECT_EQ(ck.dwDataOffset, offset + 8);
                // Dropping the 8 header bytes of the built LIST leaves its type and children,
                // which is what the size counts. INFO gives 4 + 14 + 12 = 30, the pad bytes of its
                // odd children included.
                const std::string stored = list ? Bytes({it}).substr(8) : it.body;
                EXPECT_EQ(ck.cksize, stored.size());
                std::string body(stored.size(), '\0');
                if (list) {
                    EXPECT_EQ(ck.fccType, Id(it.listType.c_str()));
                    // Descending into a list also passes its type, so the position is 12 after the
                    // start of the header instead of 8.
                    EXPECT_EQ(mmioSeek(h, 0, SEEK_CUR), std::int64_t(offset + 12));
                    body = body.substr(4);
                } else {
                    EXPECT_EQ(mmioRead(h, body.data(), LONG(body.size())), LONG(body.size()));
                    EXPECT_EQ(body, it.body);
                }
                ASSERT_EQ(mmioAscend(h, &ck, 0), 0u);
                // The pad byte counts for the position but not for the chunk's own size: 33 bytes
                // of data move the offset by 8 + 33 + 1 = 42.
                offset += 8 + stored.size() + (stored.size() & 1);
                EXPECT_EQ(mmioSeek(h, 0, SEEK_CUR), std::int64_t(offset));
            }
            // Nothing more: the search stops at the form's end.
            MMCKINFO none{};
            none.ckid = Id("zzzz");
            EXPECT_EQ(mmioDescend(h, &none, &top, MMIO_FINDCHUNK), UINT(MMIOERR_CHUNKNOTFOUND));
            ASSERT_EQ(mmioClose(h, 0), 0u);
        }
    }
}

// The file holds two RIFF forms one after the other. Searches at the top level must pass a whole
// form, and searches with a parent must stay within that parent.
TEST_F(RiffChunks, DescendsIntoListsAndFindsFormsByType) {
    const std::string path =
        Put("l.wav", Riff("WAVE", List("INFO", Chunk("INAM", "ab")) +
                                      List("adtl", Chunk("labl", "xyz") + Chunk("note", "q")) +
                                      Chunk("data", "12")) +
                         Riff("AVI ", Chunk("strh", "s")));
    HMMIO h = mmioOpen(path.c_str(), nullptr, MMIO_ALLOCBUF);
    ASSERT_NE(h, 0u);
    MMCKINFO form{};
    form.fccType = Id("AVI ");
    ASSERT_EQ(mmioDescend(h, &form, nullptr, MMIO_FINDRIFF), 0u) << "second form of the file";
    MMCKINFO strh{};
    strh.ckid = Id("strh");
    ASSERT_EQ(mmioDescend(h, &strh, &form, MMIO_FINDCHUNK), 0u);
    EXPECT_EQ(strh.cksize, 1u);

    // The second form has been entered, and searches only go forward, so the first one can be
    // found again only from the start.
    ASSERT_EQ(mmioSeek(h, 0, SEEK_SET), 0);
    MMCKINFO wave{};
    wave.fccType = Id("WAVE");
    ASSERT_EQ(mmioDescend(h, &wave, nullptr, MMIO_FINDRIFF), 0u);
    MMCKINFO adtl{};
    adtl.fccType = Id("adtl");
    ASSERT_EQ(mmioDescend(h, &adtl, &wave, MMIO_FINDLIST), 0u);
    MMCKINFO note{};
    note.ckid = Id("note");
    ASSERT_EQ(mmioDescend(h, &note, &adtl, MMIO_FINDCHUNK), 0u) << "past an odd labl and its pad";
    char c = 0;
    EXPECT_EQ(mmioRead(h, &c, 1), 1);
    EXPECT_EQ(c, 'q');
    // A chunk outside this list is not found inside it, though it is in the file.
    MMCKINFO data{};
    data.ckid = Id("data");
    // note is the last chunk of adtl, so after leaving it the search has nothing left in the list.
    // The data chunk comes right behind the list and must not be taken.
    ASSERT_EQ(mmioAscend(h, &note, 0), 0u);
    EXPECT_EQ(mmioDescend(h, &data, &adtl, MMIO_FINDCHUNK), UINT(MMIOERR_CHUNKNOTFOUND));
    // Leaving the list puts the position on the data chunk. The same search then succeeds with
    // wave as the parent.
    ASSERT_EQ(mmioAscend(h, &adtl, 0), 0u);
    EXPECT_EQ(mmioDescend(h, &data, &wave, MMIO_FINDCHUNK), 0u);
    mmioClose(h, 0);
}

// Sizes that lie never send a search or a read outside the file or the parent.
TEST_F(RiffChunks, LyingSizesStayInsideTheFileAndTheParent) {
    const std::string fmt = Chunk("fmt ", std::string(16, 'f'));
    // The descent into the RIFF chunk itself must succeed for every case; what varies is whether
    // the search inside it finds the chunk.
    struct Case {
        const char* name;
        std::string bytes;
        const char* find;  // searched inside the RIFF chunk
        bool found;
    };
    // The fmt chunk takes 24 bytes. "Covers only fmt" therefore means a size of 28 and an end at 8
    // + 28 = 36, just where data begins. In the LIST case the parent ends at 44, right after the
    // LIST header, so the four bytes that follow belong to data and are no list type. With size 2
    // the parent ends at 10, before its first chunk at 12.
    const Case cases[] = {
        {"a chunk of size 0xFFFFFFFF before the one searched",
         Riff("WAVE", fmt + LyingChunk("junk", 0xFFFFFFFF, "xx") + Chunk("data", "dd")), "data",
         false},
        {"the RIFF size covers only fmt",
         LyingChunk("RIFF", 4 + fmt.size(), "WAVE" + fmt) + Chunk("data", "dd"), "data", false},
        {"a chunk that runs past its parent's end",
         LyingChunk("RIFF", 4 + fmt.size() + 8 + 2, "WAVE" + fmt + LyingChunk("junk", 100, "xx")) +
             Chunk("data", "dd"),
         "data", false},
        {"RIFF size 0xFFFFFFFF on a short file",
         LyingChunk("RIFF", 0xFFFFFFFF, "WAVE" + fmt + Chunk("data", "dd")), "data", true},
        {"RIFF size 0xFFFFFFFF, chunk not there", LyingChunk("RIFF", 0xFFFFFFFF, "WAVE" + fmt),
         "data", false},
        {"a header cut short at the end", Riff("WAVE", fmt) + "dat", "data", false},
        {"a LIST header at the parent's end without its type",
         LyingChunk("RIFF", 4 + fmt.size() + 8, "WAVE" + fmt + LyingChunk("LIST", 0, "")) +
             Chunk("data", "dd"),
         "data", false},
        {"the RIFF size smaller than its form type", LyingChunk("RIFF", 2, "WAVE" + fmt), "fmt ",
         false},
    };
    for (const Case& c : cases) {
        // MMIO_READ is zero, so MMIO_ALLOCBUF alone also opens for reading, and the flags tell the
        // two runs apart in the trace.
        for (DWORD flags : {DWORD(MMIO_READ), DWORD(MMIO_ALLOCBUF)}) {
            SCOPED_TRACE(std::string(c.name) + (flags ? ", buffered" : ", unbuffered"));
            const std::string path = Put("lie.wav", c.bytes);
            HMMIO h = mmioOpen(path.c_str(), nullptr, flags);
            ASSERT_NE(h, 0u);
            MMCKINFO riff{};
            ASSERT_EQ(mmioDescend(h, &riff, nullptr, 0), 0u);
            MMCKINFO ck{};
            ck.ckid = Id(c.find);
            MMRESULT r = mmioDescend(h, &ck, &riff, MMIO_FINDCHUNK);
            EXPECT_EQ(r, c.found ? 0u : UINT(MMIOERR_CHUNKNOTFOUND));
            // Reading the body shows that the search stopped at the real chunk and not merely at
            // some header.
            if (r == 0) {
                char dd[2] = {};
                EXPECT_EQ(mmioRead(h, dd, 2), 2);
                EXPECT_EQ(std::string(dd, 2), "dd");
            }
            mmioClose(h, 0);
        }
    }
}

TEST_F(RiffChunks, ReadsOfAChunkLargerThanTheFileComeUpShort) {
    const std::string path = Put("big.wav", Riff("WAVE", LyingChunk("data", 0xFFFFFFFF, "abcd")));
    HMMIO h = mmioOpen(path.c_str(), nullptr, MMIO_ALLOCBUF);
    ASSERT_NE(h, 0u);
    MMCKINFO riff{}, data{};
    ASSERT_EQ(mmioDescend(h, &riff, nullptr, 0), 0u);
    data.ckid = Id("data");
    ASSERT_EQ(mmioDescend(h, &data, &riff, MMIO_FINDCHUNK), 0u);
    // The size is reported as stored and not cut to the file; the reads below are what the end of
    // the file limits.
    EXPECT_EQ(data.cksize, 0xFFFFFFFFu);
    std::vector<char> out(1000, 'z');
    // The data starts at 20 and the file ends at 24, so four bytes are left of the thousand asked
    // for.
    EXPECT_EQ(mmioRead(h, out.data(), 1000), 4);
    EXPECT_EQ(mmioRead(h, out.data(), 1000), 0);
    // Leaving it lands where the size says, with no overflow, and nothing is found there.
    ASSERT_EQ(mmioAscend(h, &data, 0), 0u);
    // The start of the data, plus the size, plus a pad byte because 0xFFFFFFFF is odd: 4294967316,
    // which does not fit 32 bits.
    EXPECT_EQ(mmioSeek(h, 0, SEEK_CUR), 20 + std::int64_t{0xFFFFFFFF} + 1);
    MMCKINFO next{};
    EXPECT_EQ(mmioDescend(h, &next, nullptr, 0), UINT(MMIOERR_CHUNKNOTFOUND));
    mmioClose(h, 0);
}

TEST_F(RiffChunks, TooShortForAHeader) {
    // The last string needs its length given because it holds zeros. Its header is whole, but only
    // two of the four bytes of the form type are there.
    for (const std::string& bytes :
         {std::string(), std::string("RIFF"), std::string("RIFF\x04\0\0\0WA", 10)}) {
        SCOPED_TRACE(bytes.size());
        const std::string path = Put("short.wav", bytes);
        HMMIO h = mmioOpen(path.c_str(), nullptr, MMIO_ALLOCBUF);
        ASSERT_NE(h, 0u);
        MMCKINFO ck{};
        EXPECT_EQ(mmioDescend(h, &ck, nullptr, 0), UINT(MMIOERR_CHUNKNOTFOUND));
        mmioClose(h, 0);
    }
}

// A chunk created over bytes that are already there: its size field and its
// pad byte are written even when the buffer holds the old bytes.
TEST_F(RiffChunks, AscendingFixesSizeAndPadOverOldBytes) {
    const std::string path = Put("old.wav", std::string(64, '\x77'));
    HMMIO h = mmioOpen(path.c_str(), nullptr, MMIO_READWRITE | MMIO_ALLOCBUF);
    ASSERT_NE(h, 0u);
    char probe[4];
    ASSERT_EQ(mmioRead(h, probe, 4), 4);  // the buffer now holds the old bytes
    ASSERT_EQ(mmioSeek(h, 0, SEEK_SET), 0);
    MMCKINFO ck{};
    ck.ckid = Id("abcd");
    // The header takes bytes 0 to 7, the body 8 to 10 and the pad byte 11, so the position after
    // ascending is 12.
    ASSERT_EQ(mmioCreateChunk(h, &ck, 0), 0u);
    ASSERT_EQ(mmioWrite(h, "xyz", 3), 3);
    ASSERT_EQ(mmioAscend(h, &ck, 0), 0u);
    EXPECT_EQ(ck.cksize, 3u);
    EXPECT_EQ(mmioSeek(h, 0, SEEK_CUR), 12);
    char after = 0;
    ASSERT_EQ(mmioRead(h, &after, 1), 1);
    // The byte after the pad still has its old value: ascending wrote one pad byte and no more.
    EXPECT_EQ(after, '\x77');
    ASSERT_EQ(mmioClose(h, 0), 0u);
    const std::string file = Get(path);
    EXPECT_EQ(file.substr(0, 12), std::string("abcd\x03\0\0\0xyz\0", 12));
    EXPECT_EQ(file.substr(12), std::string(52, '\x77'));
}

// Offsets past 4 GiB (a RIFF file can reach 4 GiB + 8) on a sparse file:
// sizes add up without overflow, and what a 32-bit record cannot describe
// is refused instead of wrapped.
TEST_F(RiffChunks, OffsetsPastFourGiB) {
    const std::int64_t four = std::int64_t{1} << 32;
    const std::string path = Put(
        "huge.wav", LyingChunk("RIFF", 0xFFFFFFFF, "WAVE" + LyingChunk("data", 0xFFFFFFF0, "")));
    // Lengthening the file this way writes no data, so on a file system with sparse files the 4
    // GiB take up hardly any space.
    std::filesystem::resize_file(path, four + 64);
    HMMIO h = mmioOpen(path.c_str(), nullptr, MMIO_READWRITE | MMIO_ALLOCBUF);
    ASSERT_NE(h, 0u);
    MMCKINFO riff{}, data{};
    ASSERT_EQ(mmioDescend(h, &riff, nullptr, 0), 0u);
    data.ckid = Id("data");
    ASSERT_EQ(mmioDescend(h, &data, &riff, MMIO_FINDCHUNK), 0u);
    ASSERT_EQ(mmioAscend(h, &data, 0), 0u);
    // 0xFFFFFFF0 is 2^32 - 16, so the position is 2^32 + 4. The size is even and no pad byte is
    // added.
    EXPECT_EQ(mmioSeek(h, 0, SEEK_CUR), 20 + std::int64_t{0xFFFFFFF0});
    // A header there lies inside the file and the parent, but its data
    // offset does not fit the record.
    ASSERT_EQ(mmioWrite(h, "next\0\0\0\0", 8), 8);
    // The write moved the position past the header, so it is set back for the descent. The data of
    // this chunk would start at 2^32 + 12, too much for a 32-bit offset.
    ASSERT_EQ(mmioSeek(h, 20 + std::int64_t{0xFFFFFFF0}, SEEK_SET), 20 + std::int64_t{0xFFFFFFF0});
    MMCKINFO next{};
    EXPECT_EQ(mmioDescend(h, &next, &riff, 0), UINT(MMIOERR_CHUNKNOTFOUND));
    // Created chunks: no header past 4 GiB, no size above 0xFFFFFFFF.
    ASSERT_EQ(mmioSeek(h, four, SEEK_SET), four);
    MMCKINFO late{};
    late.ckid = Id("late");
    EXPECT_NE(mmioCreateChunk(h, &late, 0), 0u);
    ASSERT_EQ(mmioSeek(h, 100, SEEK_SET), 100);
    MMCKINFO big{};
    big.ckid = Id("big ");
    ASSERT_EQ(mmioCreateChunk(h, &big, 0), 0u);
    // The data of the chunk made at 100 starts at 108, so this position means a size of 2^32, one
    // more than the field can hold.
    ASSERT_EQ(mmioSeek(h, 108 + four, SEEK_SET), 108 + four);
    EXPECT_NE(mmioAscend(h, &big, 0), 0u);
    // One byte less gives 0xFFFFFFFF. The refused ascent must have left the record usable, since
    // the same one is ascended from again.
    ASSERT_EQ(mmioSeek(h, 108 + std::int64_t{0xFFFFFFFF}, SEEK_SET),
              108 + std::int64_t{0xFFFFFFFF});
    EXPECT_EQ(mmioAscend(h, &big, 0), 0u) << "the largest size that fits";
    EXPECT_EQ(big.cksize, 0xFFFFFFFFu);
    EXPECT_EQ(mmioSeek(h, 0, SEEK_CUR), 108 + four) << "after the pad byte";
    ASSERT_EQ(mmioClose(h, 0), 0u);
    std::filesystem::remove(path);
}

}  // namespace
}  // namespace mmiotest
