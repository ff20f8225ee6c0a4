// Test seams of the track files.
#pragma once

// The widest instructions the mixing kernels may use: 0 plain C++, 1 SSE2,
// 2 AVX2 (each only where the processor has it). The default is the widest
// there is; tests pick each in turn so that every path meets the formula.
void OverdubKernelLimit(int widest);
