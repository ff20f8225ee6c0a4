// Built for speed (see CMakeLists.txt): an overdub of a long track spends
// nearly all of its time here.
#include "trackfile/overdub_kernel.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

BYTE OverdubSample8(BYTE playback, BYTE recording) {
    const float v = ((static_cast<int>(playback) - 128) * 1.5f + (static_cast<int>(recording) - 128)) *
                        0.5f +
                    128.0f;
    const int t = static_cast<int>(v);  // toward zero
    return static_cast<BYTE>(t < 0 ? 0 : t > 255 ? 255 : t);
}

short OverdubSample16(short playback, short recording) {
    const float v = (playback * 1.5f + recording) * 0.5f;
    const int t = static_cast<int>(v);
    return static_cast<short>(t < -32767 ? -32767 : t > 32767 ? 32767 : t);
}

// Integer forms of the same: every intermediate value of the formula is a
// multiple of 0.25, so scaling by 4 makes it exact. For 8 bits, flooring and
// truncating differ only below 0, where the result is held at 0 anyway.
static inline int Mix8(int p, int r) {
    const int t = (3 * p + 2 * r - 128) >> 2;
    return t < 0 ? 0 : t > 255 ? 255 : t;
}

static inline int Mix16(int p, int r) {
    const int t = (3 * p + 2 * r) / 4;
    return t < -32767 ? -32767 : t > 32767 ? 32767 : t;
}

void OverdubKernel8(char* playback, const char* recording, std::size_t bytes) {
    std::size_t i = 0;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    const __m128i bias = _mm_set1_epi16(128);
    for (; i + 16 <= bytes; i += 16) {
        const __m128i p = _mm_loadu_si128(reinterpret_cast<const __m128i*>(playback + i));
        const __m128i r = _mm_loadu_si128(reinterpret_cast<const __m128i*>(recording + i));
        // 3p + 2r - 128 lies in -128..1147: 16 bits hold it.
        __m128i lo = _mm_unpacklo_epi8(p, zero);
        __m128i hi = _mm_unpackhi_epi8(p, zero);
        const __m128i rlo = _mm_unpacklo_epi8(r, zero);
        const __m128i rhi = _mm_unpackhi_epi8(r, zero);
        lo = _mm_add_epi16(_mm_add_epi16(lo, _mm_add_epi16(lo, lo)), _mm_add_epi16(rlo, rlo));
        hi = _mm_add_epi16(_mm_add_epi16(hi, _mm_add_epi16(hi, hi)), _mm_add_epi16(rhi, rhi));
        lo = _mm_srai_epi16(_mm_sub_epi16(lo, bias), 2);
        hi = _mm_srai_epi16(_mm_sub_epi16(hi, bias), 2);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(playback + i), _mm_packus_epi16(lo, hi));
    }
#endif
    for (; i < bytes; ++i) {
        playback[i] = static_cast<char>(
            Mix8(static_cast<unsigned char>(playback[i]), static_cast<unsigned char>(recording[i])));
    }
}

static inline int Load16(const char* at) {
    return static_cast<short>(static_cast<unsigned>(static_cast<unsigned char>(at[0])) |
                              (static_cast<unsigned>(static_cast<unsigned char>(at[1])) << 8));
}

void OverdubKernel16(char* playback, const char* recording, std::size_t samples) {
    std::size_t i = 0;
#if defined(__SSE2__) && (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__)
    const __m128i weights = _mm_set1_epi32(3 | (2 << 16));  // 3 for p, 2 for r
    const __m128i three = _mm_set1_epi32(3);
    const __m128i floor = _mm_set1_epi16(-32767);
    for (; i + 8 <= samples; i += 8) {
        const __m128i p = _mm_loadu_si128(reinterpret_cast<const __m128i*>(playback + 2 * i));
        const __m128i r = _mm_loadu_si128(reinterpret_cast<const __m128i*>(recording + 2 * i));
        __m128i lo = _mm_madd_epi16(_mm_unpacklo_epi16(p, r), weights);
        __m128i hi = _mm_madd_epi16(_mm_unpackhi_epi16(p, r), weights);
        // Division by 4 toward zero: negative values take 3 before the shift.
        lo = _mm_srai_epi32(_mm_add_epi32(lo, _mm_and_si128(_mm_srai_epi32(lo, 31), three)), 2);
        hi = _mm_srai_epi32(_mm_add_epi32(hi, _mm_and_si128(_mm_srai_epi32(hi, 31), three)), 2);
        // The pack holds values to -32768..32767; the floor makes it symmetric.
        const __m128i out = _mm_max_epi16(_mm_packs_epi32(lo, hi), floor);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(playback + 2 * i), out);
    }
#endif
    for (; i < samples; ++i) {
        const int v = Mix16(Load16(playback + 2 * i), Load16(recording + 2 * i));
        playback[2 * i] = static_cast<char>(v & 0xFF);
        playback[2 * i + 1] = static_cast<char>((v >> 8) & 0xFF);
    }
}
