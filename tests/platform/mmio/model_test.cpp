// Long runs of mixed calls against a plain model of the file: whatever the
// buffer (none, ours, a caller's of odd size), reads, writes, seeks and
// direct access see and leave the same bytes as a file without any buffer.
#include <cstring>
#include <vector>

#include "tests/platform/mmio/mmio_fixture.h"

namespace mmiotest {
namespace {

// The reference file: its bytes and a position that may lie past the end. Read and Write advance
// the position by the bytes they transfer, so return values, data and position can be compared
// with the real file after a step.
struct Model {
    std::string bytes;
    std::int64_t pos = 0;

    // With 300 bytes and pos 290, Read(150) returns 10 bytes and leaves pos at 300. The test
    // before substr is needed because substr throws when its start is past the end; there the
    // result is empty and pos stays.
    std::string Read(std::int64_t n) {
        std::string s = pos < std::int64_t(bytes.size()) ? bytes.substr(pos, n) : std::string();
        pos += s.size();
        return s;
    }
    void Write(const std::string& s) {
        if (s.empty()) return;  // writing nothing does not fill a gap
        // Resizing first fills a gap with zeros: at size 300 and pos 350, writing 10 bytes grows
        // the string to 360 and leaves 300 to 349 zero. Without it, replace would throw for a pos
        // past the end.
        if (pos + s.size() > bytes.size()) bytes.resize(pos + s.size(), '\0');
        bytes.replace(pos, s.size(), s);
        pos += s.size();
    }
};

// A small deterministic generator, so that a failing run can be repeated.
struct Lcg {
    std::uint32_t state;
    // Returns a value from 0 to n - 1, so n must not be 0. The low eight bits are dropped because
    // the low bits of such a generator repeat after short periods. The state wraps modulo 2^32,
    // which unsigned arithmetic defines.
    std::uint32_t operator()(std::uint32_t n) {
        state = state * 1664525u + 1013904223u;
        return (state >> 8) % n;
    }
};

enum class Buffering { None, Ours, Callers };

struct BufferSetup {
    const char* name;
    Buffering buffering;
    // With Ours, 0 stands for the default size: the file is then opened with MMIO_ALLOCBUF, and
    // Rebuffer passes MMIO_DEFAULTBUFFER.
    LONG size;
};

class Mirror : public MmioTest {
protected:
    // Gives the file its buffer again (a caller's buffer is let go each time
    // a clean state is handed back).
    void Rebuffer(HMMIO h, const BufferSetup& run) {
        if (run.buffering == Buffering::Ours) {
            ASSERT_EQ(mmioSetBuffer(h, nullptr, run.size ? run.size : MMIO_DEFAULTBUFFER, 0), 0u);
        } else if (run.buffering == Buffering::Callers) {
            ASSERT_EQ(mmioSetBuffer(h, callers_.data(), run.size, 0), 0u);
        }
    }
    // Lent to the file, which uses the first 37 bytes. As a fixture member it outlives the handle
    // that the test body opens and closes.
    std::vector<char> callers_ = std::vector<char>(4096);
};

TEST_F(Mirror, MixedCallsMatchAnUnbufferedModel) {
    const BufferSetup runs[] = {
        {"unbuffered", Buffering::None, 0},
        {"our buffer of 64 bytes", Buffering::Ours, 64},
        {"a caller's buffer of 37 bytes", Buffering::Callers, 37},
        {"our default buffer", Buffering::Ours, 0},
    };
    for (const BufferSetup& run : runs) {
        for (std::uint32_t seed = 1; seed <= 16; ++seed) {
            SCOPED_TRACE(std::string(run.name) + ", seed " + std::to_string(seed));
            Model model;
            for (int i = 0; i < 300; ++i) model.bytes += char('A' + i % 26);
            const std::string path = Put("m.bin", model.bytes);
            HMMIO h = mmioOpen(
                path.c_str(), nullptr,
                MMIO_READWRITE |
                    (run.buffering == Buffering::Ours && run.size == 0 ? MMIO_ALLOCBUF : 0));
            ASSERT_NE(h, 0u);
            if (run.size) Rebuffer(h, run);
            Lcg rnd{seed};
            for (int step = 0; step < 1500; ++step) {
                SCOPED_TRACE(step);
                // Flushing (a sync and a look at the whole file) is the slow one: rarer.
                const std::uint32_t pick = rnd(13);
                // Twelve of the 13 values fall evenly on cases 0 to 5, and 12 goes to the flush: 7
                // gives 7 % 6 = 1, a write.
                switch (pick == 12 ? 6 : pick % 6) {
                case 0: {  // read
                    const LONG n = LONG(rnd(150));
                    std::string got(n, '\0');
                    const std::string want = model.Read(n);
                    ASSERT_EQ(mmioRead(h, got.data(), n), LONG(want.size()));
                    ASSERT_EQ(got.substr(0, want.size()), want);
                    break;
                }
                case 1: {  // write
                    std::string s(rnd(120), '\0');
                    for (char& c : s) c = char('a' + rnd(26));
                    ASSERT_EQ(mmioWrite(h, s.data(), LONG(s.size())), LONG(s.size()));
                    model.Write(s);
                    break;
                }
                case 2: {  // seek, sometimes past the end
                    const int origin = int(rnd(3));
                    const std::int64_t size = model.bytes.size();
                    std::int64_t target = rnd(std::uint32_t(size + 300));
                    // The same target is reached from each origin: with size 300, position 50 and
                    // target 120 the offset is 120, 70 or -180.
                    std::int64_t offset = origin == SEEK_SET   ? target
                                          : origin == SEEK_CUR ? target - model.pos
                                                               : target - size;
                    ASSERT_EQ(mmioSeek(h, offset, origin), target);
                    model.pos = target;
                    break;
                }
                case 3: {  // direct reading
                    MMIOINFO info{};
                    ASSERT_EQ(mmioGetInfo(h, &info, 0), 0u);
                    // Without a buffer there is nothing to access directly. Leaving before
                    // model.Read keeps the model's position in step with the file.
                    if (!info.pchBuffer) break;
                    // The model cuts the request at the end of the file, so the loop below never
                    // asks for bytes that do not exist.
                    const std::string want = model.Read(rnd(200));
                    std::string got;
                    while (got.size() < want.size()) {
                        if (info.pchNext == info.pchEndRead) {
                            ASSERT_EQ(mmioAdvance(h, &info, MMIO_READ), 0u);
                            ASSERT_NE(info.pchNext, info.pchEndRead) << "data ended early";
                        }
                        got += *info.pchNext++;
                    }
                    ASSERT_EQ(got, want);
                    // Hands the moved pchNext back; without this the file's position would stay
                    // where it was before the direct reading.
                    ASSERT_EQ(mmioSetInfo(h, &info, 0), 0u);
                    break;
                }
                case 4: {  // direct writing
                    MMIOINFO info{};
                    ASSERT_EQ(mmioGetInfo(h, &info, 0), 0u);
                    if (!info.pchBuffer) break;
                    std::string s(rnd(200), '\0');
                    for (char& c : s) c = char('0' + rnd(10));
                    for (char c : s) {
                        if (info.pchNext == info.pchEndWrite) {
                            // The flag must be set before advancing, or the full buffer would be
                            // replaced without its new bytes being written out.
                            info.dwFlags |= MMIO_DIRTY;
                            ASSERT_EQ(mmioAdvance(h, &info, MMIO_READ), 0u);
                        }
                        *info.pchNext++ = c;
                    }
                    model.Write(s);
                    info.dwFlags |= MMIO_DIRTY;
                    ASSERT_EQ(mmioSetInfo(h, &info, 0), 0u);
                    break;
                }
                case 5:
                    Rebuffer(h, run);
                    break;
                case 6:
                    ASSERT_EQ(mmioFlush(h, 0), 0u);
                    ASSERT_TRUE(Get(path) == model.bytes) << "flushed file differs";
                    break;
                }
                // Checked after each kind of step, so a position that drifts is reported at the
                // step that moved it.
                ASSERT_EQ(mmioSeek(h, 0, SEEK_CUR), model.pos);
            }
            ASSERT_EQ(mmioClose(h, 0), 0u);
            EXPECT_TRUE(Get(path) == model.bytes) << "closed file differs";
        }
    }
}

}  // namespace
}  // namespace mmiotest
