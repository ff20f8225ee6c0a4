// The overdub's mix as the formula states it, worked in doubles and held to
// the sample's range: the oracle the kernels and the overdub are held to.
#pragma once

#include <algorithm>
#include <cmath>

// An 8-bit pair, both unsigned around 128.
inline int Formula8(int p, int r) {
    const double v = ((p - 128) * 1.5 + (r - 128)) * 0.5 + 128.0;
    return static_cast<int>(std::clamp(std::trunc(v), 0.0, 255.0));
}
// A 16-bit pair, both signed.
inline int Formula16(int p, int r) {
    const double v = (p * 1.5 + r) * 0.5;
    return static_cast<int>(std::clamp(std::trunc(v), -32767.0, 32767.0));
}
