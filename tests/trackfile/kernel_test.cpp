// The mixing kernels against the formula as written: every 8-bit pair, and
// every 16-bit playback value against a spread of recording values, at every
// alignment and length the vector loops and their tails can meet.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "tests/trackfile/mix_formula.h"
#include "trackfile/overdub_kernel.h"
#include "trackfile/trackfile_test.h"

namespace {

// Each path of the kernels in turn: plain C++, SSE2, AVX2.
class OverdubKernel : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override { OverdubKernelLimit(GetParam()); }
    void TearDown() override { OverdubKernelLimit(2); }
};

TEST_P(OverdubKernel, EveryEightBitPair) {
    std::vector<char> play(65536), rec(65536);
    for (int i = 0; i < 65536; ++i) {
        play[i] = static_cast<char>(i >> 8);
        rec[i] = static_cast<char>(i & 0xFF);
    }
    OverdubKernel8(play.data(), rec.data(), play.size());
    int wrong = 0;
    for (int i = 0; i < 65536 && wrong < 10; ++i) {
        const int got = static_cast<unsigned char>(play[i]);
        if (got != Formula8(i >> 8, i & 0xFF)) {
            ++wrong;
            ADD_FAILURE() << "p " << (i >> 8) << " r " << (i & 0xFF) << ": " << got;
        }
        EXPECT_EQ(OverdubSample8(static_cast<BYTE>(i >> 8), static_cast<BYTE>(i)), Formula8(i >> 8, i & 0xFF));
    }
}

TEST_P(OverdubKernel, EverySixteenBitPlaybackValue) {
    // Each recording value meets all 65,536 playback values; the values are
    // the range's ends and its middle plus a random spread.
    std::vector<int> recValues = {-32768, -32767, -16385, -16384, -2, -1, 0, 1, 2, 16383, 16384, 32766, 32767};
    std::mt19937 random(7);
    for (int i = 0; i < 200; ++i) recValues.push_back(static_cast<int>(random() % 65536) - 32768);
    std::vector<char> play(2 * 65536), rec(2 * 65536);
    for (const int r : recValues) {
        for (int i = 0; i < 65536; ++i) {
            const int p = i - 32768;
            play[2 * i] = static_cast<char>(p & 0xFF);
            play[2 * i + 1] = static_cast<char>((p >> 8) & 0xFF);
            rec[2 * i] = static_cast<char>(r & 0xFF);
            rec[2 * i + 1] = static_cast<char>((r >> 8) & 0xFF);
        }
        OverdubKernel16(play.data(), rec.data(), 65536);
        for (int i = 0; i < 65536; ++i) {
            const int got = static_cast<short>(static_cast<unsigned char>(play[2 * i]) |
                                               (static_cast<unsigned char>(play[2 * i + 1]) << 8));
            if (got != Formula16(i - 32768, r)) {
                ADD_FAILURE() << "p " << i - 32768 << " r " << r << ": " << got;
                return;
            }
        }
        EXPECT_EQ(OverdubSample16(static_cast<short>(r), 1000), Formula16(r, 1000));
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
            OverdubKernel8(play.data() + offset, rec.data() + offset + 1, n);
            for (size_t i = 0; i < play.size(); ++i) {
                const bool inside = i >= offset && i < offset + n;
                const int expected = inside ? Formula8(static_cast<unsigned char>(base[i]),
                                                       static_cast<unsigned char>(rec[i + 1]))
                                            : static_cast<unsigned char>(base[i]);
                ASSERT_EQ(static_cast<unsigned char>(play[i]), expected) << offset << " " << n << " " << i;
            }
            play = base;
            OverdubKernel16(play.data() + offset, rec.data() + 3, n);
            for (size_t i = 0; i < play.size(); ++i) {
                const bool inside = i >= offset && i < offset + 2 * n;
                if (!inside) {
                    ASSERT_EQ(play[i], base[i]) << offset << " " << n << " " << i;
                    continue;
                }
                const size_t s = (i - offset) / 2, at = offset + 2 * s;
                const int p = static_cast<short>(static_cast<unsigned char>(base[at]) |
                                                 (static_cast<unsigned char>(base[at + 1]) << 8));
                const int r = static_cast<short>(static_cast<unsigned char>(rec[3 + 2 * s]) |
                                                 (static_cast<unsigned char>(rec[4 + 2 * s]) << 8));
                const int v = Formula16(p, r);
                const int byte = (i - offset) % 2 == 0 ? (v & 0xFF) : ((v >> 8) & 0xFF);
                ASSERT_EQ(static_cast<unsigned char>(play[i]), byte) << offset << " " << n << " " << i;
            }
        }
    }
}

std::string PathName(const ::testing::TestParamInfo<int>& info) {
    static const char* const names[] = {"Plain", "Sse2", "Avx2"};
    return names[info.param];
}
INSTANTIATE_TEST_SUITE_P(Paths, OverdubKernel, ::testing::Values(0, 1, 2), PathName);

}  // namespace
