// A click track for measuring how a recording lines up with what was
// played: single-sample clicks at known, unevenly spaced frames (so that no
// offset by a whole spacing can pass for another), and a finder that
// locates them in a recording and says by how much they moved.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace click_track {

// Where the clicks are, in seconds from the track's start.
inline const std::vector<double>& ClickSeconds() {
    static const std::vector<double> at{0.50, 0.77, 1.21, 1.48, 2.02, 2.35, 2.91, 3.30, 3.62};
    return at;
}
constexpr double kTrackSeconds = 4.0;

inline std::vector<long> ClickFrames(unsigned rate) {
    std::vector<long> frames;
    for (double s : ClickSeconds()) frames.push_back(std::lround(s * rate));
    return frames;
}

// A 16-bit WAVE file's bytes: silence with a click in every channel at each
// click frame.
inline std::vector<std::uint8_t> MakeWave(unsigned rate, unsigned channels) {
    const std::uint32_t frames = static_cast<std::uint32_t>(kTrackSeconds * rate);
    std::vector<std::int16_t> samples(static_cast<std::size_t>(frames) * channels, 0);
    for (long f : ClickFrames(rate))
        for (unsigned c = 0; c < channels; ++c)
            samples[static_cast<std::size_t>(f) * channels + c] = 24000;
    const std::uint32_t dataBytes = static_cast<std::uint32_t>(samples.size() * 2);
    std::vector<std::uint8_t> out;
    auto put = [&](std::uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    };
    auto tag = [&](const char* t) { out.insert(out.end(), t, t + 4); };
    tag("RIFF");
    put(36 + dataBytes, 4);
    tag("WAVE");
    tag("fmt ");
    put(16, 4);
    put(1, 2);
    put(channels, 2);
    put(rate, 4);
    put(rate * channels * 2, 4);
    put(channels * 2, 2);
    put(16, 2);
    tag("data");
    put(dataBytes, 4);
    for (std::int16_t s : samples) put(static_cast<std::uint16_t>(s), 2);
    return out;
}

inline bool WriteFile(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

// The first channel of a 16-bit WAVE file's data chunk; empty when the file
// is not one.
inline std::vector<double> ReadFirstChannel(const std::string& path, unsigned* channels = nullptr) {
    std::ifstream in(path, std::ios::binary);
    std::vector<std::uint8_t> b((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
    auto u32 = [&](std::size_t at) {
        return static_cast<std::uint32_t>(b[at] | b[at + 1] << 8 | b[at + 2] << 16 |
                                          static_cast<std::uint32_t>(b[at + 3]) << 24);
    };
    std::vector<double> samples;
    if (b.size() < 12 || std::string(b.begin(), b.begin() + 4) != "RIFF") return samples;
    unsigned nChannels = 0, bits = 0;
    for (std::size_t at = 12; at + 8 <= b.size();) {
        const std::string id(b.begin() + static_cast<long>(at),
                             b.begin() + static_cast<long>(at) + 4);
        const std::size_t size = std::min<std::size_t>(u32(at + 4), b.size() - at - 8);
        if (id == "fmt " && size >= 16) {
            nChannels = b[at + 10] | b[at + 11] << 8;
            bits = b[at + 22] | b[at + 23] << 8;
        } else if (id == "data" && nChannels > 0 && bits == 16) {
            for (std::size_t i = at + 8; i + 2 * nChannels <= at + 8 + size; i += 2 * nChannels)
                samples.push_back(static_cast<std::int16_t>(b[i] | b[i + 1] << 8));
            if (channels) *channels = nChannels;
            return samples;
        }
        at += 8 + size + (size & 1);
    }
    return samples;
}

struct Found {
    int clicks = 0;     // of the track's clicks, how many were found
    double offset = 0;  // frames: median of (recorded - played) positions
    double spread = 0;  // frames: largest distance of a click from it
};

// Finds the track's clicks in `recorded` (the first channel) whatever the
// offset: every peak is tried as each click, and the offset that lines up
// the most clicks within 2 ms wins.
inline Found FindClicks(const std::vector<double>& recorded, unsigned rate) {
    Found found;
    double top = 0;
    for (double s : recorded) top = std::max(top, std::abs(s));
    if (top < 1000) return found;
    // Peaks above 40% of the loudest, each the largest within 10 ms; a
    // parabola through it and its neighbours places it within the frame.
    std::vector<double> peaks;
    const std::size_t window = rate / 100;
    for (std::size_t i = 1; i + 1 < recorded.size();) {
        if (recorded[i] < 0.4 * top) {
            ++i;
            continue;
        }
        std::size_t best = i;
        for (std::size_t j = i; j < std::min(recorded.size() - 1, i + window); ++j)
            if (recorded[j] > recorded[best]) best = j;
        const double a = recorded[best - 1], b = recorded[best], c = recorded[best + 1];
        const double denom = a - 2 * b + c;
        peaks.push_back(static_cast<double>(best) + (denom != 0 ? 0.5 * (a - c) / denom : 0));
        i = best + window;
    }
    const std::vector<long> clicks = ClickFrames(rate);
    const double tolerance = 0.002 * rate;
    int bestCount = 0;
    double bestOffset = 0;
    for (double p : peaks) {
        for (long c : clicks) {
            const double d = p - static_cast<double>(c);
            int count = 0;
            for (long k : clicks)
                for (double q : peaks)
                    if (std::abs(q - static_cast<double>(k) - d) <= tolerance) {
                        ++count;
                        break;
                    }
            if (count > bestCount || (count == bestCount && std::abs(d) < std::abs(bestOffset))) {
                bestCount = count;
                bestOffset = d;
            }
        }
    }
    std::vector<double> offsets;
    for (long k : clicks)
        for (double q : peaks)
            if (std::abs(q - static_cast<double>(k) - bestOffset) <= tolerance) {
                offsets.push_back(q - static_cast<double>(k));
                break;
            }
    if (offsets.empty()) return found;
    std::sort(offsets.begin(), offsets.end());
    found.clicks = static_cast<int>(offsets.size());
    found.offset = offsets[offsets.size() / 2];
    for (double o : offsets) found.spread = std::max(found.spread, std::abs(o - found.offset));
    return found;
}

}  // namespace click_track
