// Test seams of the track files.
#pragma once

#include <cstdint>

// The largest file the writer makes, TRACK_FILE_LIMIT; tests lower it to
// reach the end of a WAVE file in a few buffers. Like every hook here, it is
// defined only in builds with the test hooks.
extern std::int64_t TrackFileLimit;

// The widest instructions the mixing kernels may use: 0 plain C++, 1 SSE2,
// 2 AVX2 (each only where the processor has it). The default is the widest
// there is; tests pick each in turn so that every path meets the formula.
void OverdubKernelLimit(int widest);
