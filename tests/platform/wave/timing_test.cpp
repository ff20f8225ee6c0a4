// The pairing of two devices' timing snapshots and their median.
#include <gtest/gtest.h>

#include "platform/wave/wave_timing.h"

namespace {

using wave_timing::Clock;

// The tests write times in whole milliseconds; multiplying by this gives the nanoseconds in which
// snapshot times and the pairing window are passed on.
constexpr std::int64_t kMs = 1'000'000;
constexpr double kRate = 48000;

struct Snap {
    double frame;
    std::int64_t ms;
};

// Fresh handles for every case: the notes are kept per handle.
std::uint32_t NextHandle() {
    // Stepping by 2 leaves the following number free, so a case can take out + 1 for its record
    // handle: the first call gives 50002, which goes with 50003.
    static std::uint32_t next = 50000;
    return next += 2;
}

struct Result {
    MMRESULT r;
    double frames;
    unsigned pairs;
};

// Runs one case from start to end: sets up both handles, notes the whole playback list, then the
// whole record list, asks for the alignment and forgets both handles. As the lists go in one after
// the other, a snapshot's order in time matters within its own handle, not between the two.
Result Align(const std::vector<Snap>& played, const std::vector<Snap>& recorded,
             Clock inClock = Clock::Monotonic, std::int64_t window = 50 * kMs) {
    const std::uint32_t out = NextHandle(), in = out + 1;
    wave_timing::Timed(out, Clock::Monotonic, kRate, window);
    wave_timing::Timed(in, inClock, kRate, window);
    for (const Snap& s : played) wave_timing::Note(out, s.frame, s.ms * kMs);
    for (const Snap& s : recorded) wave_timing::Note(in, s.frame, s.ms * kMs);
    Result res{};
    res.r = waveGetAlignment(out, in, &res.frames, &res.pairs);
    wave_timing::Forget(out);
    wave_timing::Forget(in);
    return res;
}

// A playback snapshot at t ms of a stream whose frame 0 was heard at 100 ms,
// and a record snapshot of a recording `offset` frames ahead of it.
Snap Played(std::int64_t ms, double error = 0) { return {(ms - 100) * kRate / 1000 + error, ms}; }
// Played(500) is frame 19200 and Recorded(507, 321.5) is frame 19857.5. The 7 ms between them are
// worth 336 frames, so the pair must give 19857.5 - 19200 - 336 = 321.5.
Snap Recorded(std::int64_t ms, double offset) { return {(ms - 100) * kRate / 1000 + offset, ms}; }

}  // namespace

TEST(WaveTimingTest, PairsAndMedians) {
    struct Case {
        const char* name;
        std::vector<Snap> played, recorded;
        unsigned pairs;
        double frames;
    } cases[] = {
        {"one pair 7 ms apart", {Played(500)}, {Recorded(507, 321.5)}, 1, 321.5},
        {"the latest playback snapshot before each record one",
         {Played(500), Played(520), Played(540)},
         {Recorded(510, -40), Recorded(530, -40), Recorded(545, -40)},
         3,
         -40},
        {"outliers do not move the median",
         {Played(500), Played(520, 180), Played(540), Played(560, -90), Played(580)},
         {Recorded(505, 12), Recorded(525, 12), Recorded(545, 12), Recorded(565, 12),
          Recorded(585, 12)},
         5,
         12},
        {"an even count takes the middle two",
         {Played(500), Played(520, 2)},
         {Recorded(505, 10), Recorded(525, 10)},
         2,
         9},
        {"a record snapshot before any playback one pairs with none",
         {Played(500)},
         {Recorded(490, 5), Recorded(510, 5)},
         1,
         5},
        {"nor one past the window", {Played(500)}, {Recorded(551, 5)}, 0, 0},
        {"out of order notes are dropped",
         {Played(500), Played(480, 1000)},
         {Recorded(505, 3), Recorded(495, 900)},
         1,
         3},
    };
    // In the even case the pairs give 10 and 10 - 2 = 8, hence 9. In the outlier case they give
    // 12, -168, 12, 102 and 12, whose middle value is 12. The case without a pair still expects
    // MMSYSERR_NOERROR, with 0 frames.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Result r = Align(c.played, c.recorded);
        EXPECT_EQ(r.r, static_cast<MMRESULT>(MMSYSERR_NOERROR));
        EXPECT_EQ(r.pairs, c.pairs);
        EXPECT_NEAR(r.frames, c.frames, 1e-6);
    }
}

TEST(WaveTimingTest, NothingToAlignWithoutOneClock) {
    // Snapshots on different clocks never pair.
    EXPECT_EQ(Align({Played(500)}, {Recorded(505, 1)}, Clock::Realtime).r,
              static_cast<MMRESULT>(WAVERR_BADFORMAT));
    // A device that keeps no clock, or none open.
    double frames = 1;
    // Both results start at 1, so the zeros checked below must have been written by the failing
    // call.
    unsigned pairs = 1;
    const std::uint32_t out = NextHandle();
    wave_timing::Timed(out, Clock::Monotonic, kRate, 50 * kMs);
    EXPECT_EQ(waveGetAlignment(out, out + 1, &frames, &pairs),
              static_cast<MMRESULT>(WAVERR_BADFORMAT));
    EXPECT_EQ(frames, 0);
    EXPECT_EQ(pairs, 0u);
    EXPECT_EQ(waveGetAlignment(0, out + 1, &frames, &pairs),
              static_cast<MMRESULT>(MMSYSERR_INVALHANDLE));
    wave_timing::Forget(out);
}

TEST(WaveTimingTest, ARestartForgetsTheStreamsEarlierSnapshots) {
    const std::uint32_t out = NextHandle(), in = out + 1;
    wave_timing::Timed(out, Clock::Monotonic, kRate, 50 * kMs);
    wave_timing::Timed(in, Clock::Monotonic, kRate, 50 * kMs);
    wave_timing::Note(out, 1000, 500 * kMs);
    wave_timing::Note(in, 1100, 505 * kMs);
    // Restart drops the snapshots of the record handle but keeps its clock, so the next query
    // still succeeds and merely finds no pair.
    wave_timing::Restart(in);
    double frames = 0;
    unsigned pairs = 0;
    EXPECT_EQ(waveGetAlignment(out, in, &frames, &pairs), static_cast<MMRESULT>(MMSYSERR_NOERROR));
    EXPECT_EQ(pairs, 0u);
    // A snapshot earlier than those forgotten counts again after a restart.
    wave_timing::Note(in, 40, 501 * kMs);
    EXPECT_EQ(waveGetAlignment(out, in, &frames, &pairs), static_cast<MMRESULT>(MMSYSERR_NOERROR));
    EXPECT_EQ(pairs, 1u);
    // The record snapshot is 1 ms after the playback one, worth 48 frames, so the result is 40 -
    // 1000 - 48 = -1008. It also shows that the playback snapshot outlived the restart of the
    // other handle.
    EXPECT_NEAR(frames, 40 - 1000 - 0.001 * kRate, 1e-6);
    wave_timing::Forget(out);
    wave_timing::Forget(in);
}
