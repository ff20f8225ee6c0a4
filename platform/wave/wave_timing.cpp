// Pairs the snapshots of the two streams and takes their median. One pair
// alone can be tens to hundreds of frames off when a snapshot is taken late
// (a busy machine); the median of a take's pairs is steady to a fraction of
// a frame.
#include "platform/wave/wave_timing.h"

#include <time.h>

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

namespace {

struct Snapshot {
    double frame;
    std::int64_t nanos;
};

struct DeviceClock {
    wave_timing::Clock clock = wave_timing::Clock::Monotonic;
    double rate = 0;
    std::int64_t window = 0;
    std::deque<Snapshot> notes;  // oldest first
};

// A take's alignment needs its first second or two; this keeps a long take
// from growing the notes without bound.
constexpr std::size_t kMostNotes = 2048;

struct Clocks {
    std::mutex mutex;
    std::map<std::uint32_t, DeviceClock> devices;
};

Clocks& All() {
    static Clocks clocks;
    return clocks;
}

}  // namespace

namespace wave_timing {

void Timed(std::uint32_t handle, Clock clock, double rate, std::int64_t pairWindowNanos) {
    Clocks& all = All();
    std::lock_guard<std::mutex> lock(all.mutex);
    DeviceClock& d = all.devices[handle];
    d.clock = clock;
    d.rate = rate;
    d.window = pairWindowNanos;
    d.notes.clear();
}

void Restart(std::uint32_t handle) {
    Clocks& all = All();
    std::lock_guard<std::mutex> lock(all.mutex);
    auto it = all.devices.find(handle);
    if (it != all.devices.end()) it->second.notes.clear();
}

void Note(std::uint32_t handle, double frame, std::int64_t nanos) {
    Clocks& all = All();
    std::lock_guard<std::mutex> lock(all.mutex);
    auto it = all.devices.find(handle);
    if (it == all.devices.end()) return;
    std::deque<Snapshot>& notes = it->second.notes;
    // Times go forward; a snapshot out of order (a late reply) would pair
    // wrongly.
    if (!notes.empty() && nanos <= notes.back().nanos) return;
    notes.push_back({frame, nanos});
    if (notes.size() > kMostNotes) notes.pop_front();
}

void NoteNow(std::uint32_t handle, double frame) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    Note(handle, frame, static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec);
}

void Forget(std::uint32_t handle) {
    Clocks& all = All();
    std::lock_guard<std::mutex> lock(all.mutex);
    all.devices.erase(handle);
}

}  // namespace wave_timing

MMRESULT waveGetAlignment(HWAVEOUT output, HWAVEIN input, double* frames, unsigned* pairs) {
    if (!frames || !pairs) return MMSYSERR_INVALPARAM;
    *frames = 0;
    *pairs = 0;
    if (output == 0 || input == 0) return MMSYSERR_INVALHANDLE;
    Clocks& all = All();
    std::vector<Snapshot> played, recorded;
    double rate = 0;
    std::int64_t window = 0;
    {
        std::lock_guard<std::mutex> lock(all.mutex);
        auto out = all.devices.find(output);
        auto in = all.devices.find(input);
        if (out == all.devices.end() || in == all.devices.end() ||
            out->second.clock != in->second.clock || out->second.rate <= 0)
            return WAVERR_BADFORMAT;
        // Copied one by one: GCC 12 at -O3 warns falsely (nonnull) on
        // vector::assign from a deque's iterators.
        played.reserve(out->second.notes.size());
        for (const Snapshot& s : out->second.notes) played.push_back(s);
        recorded.reserve(in->second.notes.size());
        for (const Snapshot& s : in->second.notes) recorded.push_back(s);
        rate = in->second.rate;
        window = std::max(out->second.window, in->second.window);
    }
    std::vector<double> offsets;
    std::size_t p = 0;
    for (const Snapshot& r : recorded) {
        while (p + 1 < played.size() && played[p + 1].nanos <= r.nanos) ++p;
        if (played.empty() || played[p].nanos > r.nanos) continue;
        const std::int64_t gap = r.nanos - played[p].nanos;
        if (gap > window) continue;
        offsets.push_back(r.frame - played[p].frame - static_cast<double>(gap) * rate / 1e9);
    }
    if (offsets.empty()) return MMSYSERR_NOERROR;
    const std::size_t mid = offsets.size() / 2;
    std::nth_element(offsets.begin(), offsets.begin() + static_cast<long>(mid), offsets.end());
    double median = offsets[mid];
    if (offsets.size() % 2 == 0) {
        const double below =
            *std::max_element(offsets.begin(), offsets.begin() + static_cast<long>(mid));
        median = (median + below) / 2;
    }
    *frames = median;
    *pairs = static_cast<unsigned>(offsets.size());
    return MMSYSERR_NOERROR;
}
