// The formula, one sample at a time, against its worked values; the mixing
// kernels against it: every 8-bit pair, and every 16-bit playback value
// against a spread of recording values, at every alignment and length the
// vector loops and their tails can meet.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "trackfile/overdub_kernel.h"
#include "trackfile/trackfile_test.h"

namespace {

// Pins the one-sample functions to fixed results, then uses them as the yardstick for
// OverdubKernel8 and OverdubKernel16. The kernels mix in place, overwriting the playback buffer,
// so a kernel test either rebuilds p from the index or keeps an untouched copy to work out what is
// expected. The fixture hands its parameter to OverdubKernelLimit before each test, so the same
// tests run once per path. Sixteen-bit samples are laid out and read back low byte first.
TEST(OverdubSample, WorkedValues) {
    // p, r, result: the truncation toward zero and both ends held.
    const int eight[][3] = {{128, 128, 128}, {129, 128, 128}, {127, 128, 127}, {128, 0, 64},
                            {0, 255, 95},    {255, 193, 255}, {255, 194, 255}, {255, 255, 255},
                            {0, 63, 0},      {0, 62, 0}};
    // Playback counts one and a half times and the sum is halved: p 0 with r 255 gives (-192 +
    // 127) / 2 + 128 = 95.5, stored as 95. For p 255, r 193 and 194 give 255.75 and 256.25, on
    // either side of the upper limit.
    for (const auto& row : eight)
        EXPECT_EQ(OverdubSample8(static_cast<BYTE>(row[0]), static_cast<BYTE>(row[1])), row[2])
            << row[0] << " " << row[1];
    const int sixteen[][3] = {{3, 0, 2},
                              {-1, 0, 0},
                              {-3, 0, -2},
                              {0, -32768, -16384},
                              {-32768, -16384, -32767},
                              {32766, 16387, 32767},
                              {32767, 32767, 32767},
                              {-32768, -32768, -32767},
                              {1001, -1, 750}};
    // The lower limit is -32767, not -32768: p -32768 with r -16384 works out at exactly -32768
    // and is held one higher. p -3 gives -2.25 and must become -2; rounding down would give -3.
    for (const auto& row : sixteen)
        EXPECT_EQ(OverdubSample16(static_cast<short>(row[0]), static_cast<short>(row[1])), row[2])
            << row[0] << " " << row[1];
}

// Each path of the kernels in turn: plain C++, SSE2, AVX2.
class OverdubKernel : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override { OverdubKernelLimit(GetParam()); }
    // The limit outlasts the test that set it, so it is put back to 2 for whatever runs next.
    void TearDown() override { OverdubKernelLimit(2); }
};

TEST_P(OverdubKernel, EveryEightBitPair) {
    std::vector<char> play(65536), rec(65536);
    for (int i = 0; i < 65536; ++i) {
        // The index carries the pair, p in its high byte and r in its low byte: i = 0x80FF is p
        // 128 with r 255 and must come out as 191.
        play[i] = static_cast<char>(i >> 8);
        rec[i] = static_cast<char>(i & 0xFF);
    }
    OverdubKernel8(play.data(), rec.data(), play.size());
    int wrong = 0;
    // Ten wrong pairs show the pattern of a fault without flooding the log.
    for (int i = 0; i < 65536 && wrong < 10; ++i) {
        const int got = static_cast<unsigned char>(play[i]);
        if (got != OverdubSample8(static_cast<BYTE>(i >> 8), static_cast<BYTE>(i))) {
            ++wrong;
            ADD_FAILURE() << "p " << (i >> 8) << " r " << (i & 0xFF) << ": " << got;
        }
    }
}

TEST_P(OverdubKernel, EverySixteenBitPlaybackValue) {
    // Each recording value meets all 65,536 playback values; the values are
    // the range's ends and its middle plus a random spread.
    std::vector<int> recValues = {-32768, -32767, -16385, -16384, -2,    -1,   0,
                                  1,      2,      16383,  16384,  32766, 32767};
    // The fixed seed gives every path and every run the same recording values.
    std::mt19937 random(7);
    for (int i = 0; i < 200; ++i) recValues.push_back(static_cast<int>(random() % 65536) - 32768);
    std::vector<char> play(2 * 65536), rec(2 * 65536);
    for (const int r : recValues) {
        // Refilled for each r, because the pass before left its mixes in the playback buffer.
        for (int i = 0; i < 65536; ++i) {
            const int p = i - 32768;
            play[2 * i] = static_cast<char>(p & 0xFF);
            play[2 * i + 1] = static_cast<char>((p >> 8) & 0xFF);
            rec[2 * i] = static_cast<char>(r & 0xFF);
            rec[2 * i + 1] = static_cast<char>((r >> 8) & 0xFF);
        }
        // The count is in samples, half the size of the buffer in bytes.
        OverdubKernel16(play.data(), rec.data(), 65536);
        for (int i = 0; i < 65536; ++i) {
            const int got = static_cast<short>(static_cast<unsigned char>(play[2 * i]) |
                                               (static_cast<unsigned char>(play[2 * i + 1]) << 8));
            if (got != OverdubSample16(static_cast<short>(i - 32768), static_cast<short>(r))) {
                ADD_FAILURE() << "p " << i - 32768 << " r " << r << ": " << got;
                return;
            }
        }
    }
}

// Vector loops and their tails at every offset and length up to a few
// vectors: every byte inside the span is mixed, none outside it is touched.
TEST_P(OverdubKernel, OffsetsAndLengths) {
    std::mt19937 random(3);
    std::vector<char> base(300), rec(300);
    for (auto& c : base) c = static_cast<char>(random());
    for (auto& c : rec) c = static_cast<char>(random());
    for (size_t offset = 0; offset < 4; ++offset) {
        for (size_t n = 0; n < 70; ++n) {
            std::vector<char> play = base;
            // The recording starts one byte further on than the playback, so the two never share
            // an alignment; play[i] therefore pairs with rec[i + 1].
            OverdubKernel8(play.data() + offset, rec.data() + offset + 1, n);
            for (size_t i = 0; i < play.size(); ++i) {
                const bool inside = i >= offset && i < offset + n;
                const int expected = inside ? OverdubSample8(static_cast<BYTE>(base[i]),
                                                             static_cast<BYTE>(rec[i + 1]))
                                            : static_cast<unsigned char>(base[i]);
                ASSERT_EQ(static_cast<unsigned char>(play[i]), expected)
                    << offset << " " << n << " " << i;
            }
            play = base;
            OverdubKernel16(play.data() + offset, rec.data() + 3, n);
            for (size_t i = 0; i < play.size(); ++i) {
                const bool inside = i >= offset && i < offset + 2 * n;
                if (!inside) {
                    ASSERT_EQ(play[i], base[i]) << offset << " " << n << " " << i;
                    continue;
                }
                // Finds the sample that byte i belongs to. With offset 1 and i = 6, s is 2, the
                // sample starts at byte 5, its partner at rec[7], and i is its high byte.
                const size_t s = (i - offset) / 2, at = offset + 2 * s;
                const int p = static_cast<short>(static_cast<unsigned char>(base[at]) |
                                                 (static_cast<unsigned char>(base[at + 1]) << 8));
                const int r = static_cast<short>(static_cast<unsigned char>(rec[3 + 2 * s]) |
                                                 (static_cast<unsigned char>(rec[4 + 2 * s]) << 8));
                const int v = OverdubSample16(static_cast<short>(p), static_cast<short>(r));
                const int byte = (i - offset) % 2 == 0 ? (v & 0xFF) : ((v >> 8) & 0xFF);
                ASSERT_EQ(static_cast<unsigned char>(play[i]), byte)
                    << offset << " " << n << " " << i;
            }
        }
    }
}

std::string PathName(const ::testing::TestParamInfo<int>& info) {
    // Indexed by the parameter itself, so a value added to the suite below needs its name here.
    static const char* const names[] = {"Plain", "Sse2", "Avx2"};
    return names[info.param];
}
INSTANTIATE_TEST_SUITE_P(Paths, OverdubKernel, ::testing::Values(0, 1, 2), PathName);

}  // namespace
