// The overdub's sample arithmetic: the plain formula, one sample at a time,
// and the kernels that mix a whole span of a buffer at once. The kernels
// give exactly the formula's results.
#pragma once

#include <cstddef>

#include "platform/wintypes.h"

// Relative to silence, 0.75 of the playback sample plus 0.5 of the
// recording sample, truncated toward zero; 8-bit results are held to 0..255,
// 16-bit results to -32767..32767.
BYTE OverdubSample8(BYTE playback, BYTE recording);
short OverdubSample16(short playback, short recording);

// Mixes `bytes` 8-bit samples of `recording` into `playback`, in place.
void OverdubKernel8(char* playback, const char* recording, std::size_t bytes);
// Mixes `samples` 16-bit little-endian samples; neither pointer need be
// aligned.
void OverdubKernel16(char* playback, const char* recording, std::size_t samples);
