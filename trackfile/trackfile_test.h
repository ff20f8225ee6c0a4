// Test seams of the track files.
#pragma once

#include <cstdint>

#ifdef VELMORA_TEST_HOOKS
// The largest file the writer makes, TRACK_FILE_LIMIT; tests lower it to
// reach the end of a WAVE file in a few buffers.
extern std::int64_t TrackFileLimit;
#endif

// The widest instructions the mixing kernels may use: 0 plain C++, 1 SSE2,
// 2 AVX2 (each only where the processor has it). The default is the widest
// there is; tests pick each in turn so that every path meets the formula.
void OverdubKernelLimit(int widest);
