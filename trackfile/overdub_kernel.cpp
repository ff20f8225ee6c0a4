// Built for speed (see CMakeLists.txt): an overdub of a long track spends
// nearly all of its time here.
#include "trackfile/overdub_kernel.h"
#include "trackfile/trackfile_test.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

BYTE OverdubSample8(BYTE playback, BYTE recording) {
    const float v =
        ((static_cast<int>(playback) - 128) * 1.5f + (static_cast<int>(recording) - 128)) * 0.5f +
        128.0f;
    const int t = static_cast<int>(v);  // toward zero
    return static_cast<BYTE>(t < 0 ? 0 : t > 255 ? 255 : t);
}

short OverdubSample16(short playback, short recording) {
    const float v = (playback * 1.5f + recording) * 0.5f;
    const int t = static_cast<int>(v);
    return static_cast<short>(t < -32767 ? -32767 : t > 32767 ? 32767 : t);
}

static int KernelWidest = 2;

#ifdef VELMORA_TEST_HOOKS
void OverdubKernelLimit(int widest) { KernelWidest = widest; }
#endif

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

// The same arithmetic on 32 bytes at a time where the processor has AVX2.
// Unpacking and packing both work within each 128-bit half, so the samples
// come out in their order.
static bool HaveAvx2() {
    static const bool have = __builtin_cpu_supports("avx2");
    return have && KernelWidest >= 2;
}

__attribute__((target("avx2"))) static std::size_t Kernel8Avx2(char* playback,
                                                               const char* recording,
                                                               std::size_t bytes) {
    const __m256i zero = _mm256_setzero_si256();
    const __m256i bias = _mm256_set1_epi16(128);
    std::size_t i = 0;
    for (; i + 32 <= bytes; i += 32) {
        const __m256i p = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(playback + i));
        const __m256i r = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(recording + i));
        __m256i lo = _mm256_unpacklo_epi8(p, zero);
        __m256i hi = _mm256_unpackhi_epi8(p, zero);
        const __m256i rlo = _mm256_unpacklo_epi8(r, zero);
        const __m256i rhi = _mm256_unpackhi_epi8(r, zero);
        lo = _mm256_add_epi16(_mm256_add_epi16(lo, _mm256_add_epi16(lo, lo)),
                              _mm256_add_epi16(rlo, rlo));
        hi = _mm256_add_epi16(_mm256_add_epi16(hi, _mm256_add_epi16(hi, hi)),
                              _mm256_add_epi16(rhi, rhi));
        lo = _mm256_srai_epi16(_mm256_sub_epi16(lo, bias), 2);
        hi = _mm256_srai_epi16(_mm256_sub_epi16(hi, bias), 2);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(playback + i), _mm256_packus_epi16(lo, hi));
    }
    return i;
}

// The division toward zero costs no shift of its own here: a negative sum
// picks its +3 by its sign bit, so that only one shift per 8 sums is left
// (the processors this runs on have few shift units). Two blocks per pass.
__attribute__((target("avx2"))) static inline __m256i Mix16Avx2(__m256i p, __m256i r) {
    const __m256i weights = _mm256_set1_epi32(3 | (2 << 16));
    const __m256i three = _mm256_set1_epi32(3);
    const __m256i floor = _mm256_set1_epi16(-32767);
    __m256i lo = _mm256_madd_epi16(_mm256_unpacklo_epi16(p, r), weights);
    __m256i hi = _mm256_madd_epi16(_mm256_unpackhi_epi16(p, r), weights);
    lo = _mm256_castps_si256(_mm256_blendv_ps(_mm256_castsi256_ps(lo),
                                              _mm256_castsi256_ps(_mm256_add_epi32(lo, three)),
                                              _mm256_castsi256_ps(lo)));
    hi = _mm256_castps_si256(_mm256_blendv_ps(_mm256_castsi256_ps(hi),
                                              _mm256_castsi256_ps(_mm256_add_epi32(hi, three)),
                                              _mm256_castsi256_ps(hi)));
    lo = _mm256_srai_epi32(lo, 2);
    hi = _mm256_srai_epi32(hi, 2);
    return _mm256_max_epi16(_mm256_packs_epi32(lo, hi), floor);
}

__attribute__((target("avx2"))) static std::size_t Kernel16Avx2(char* playback,
                                                                const char* recording,
                                                                std::size_t samples) {
    std::size_t i = 0;
    for (; i + 32 <= samples; i += 32) {
        __m256i* at = reinterpret_cast<__m256i*>(playback + 2 * i);
        const __m256i* from = reinterpret_cast<const __m256i*>(recording + 2 * i);
        const __m256i a = Mix16Avx2(_mm256_loadu_si256(at), _mm256_loadu_si256(from));
        const __m256i b = Mix16Avx2(_mm256_loadu_si256(at + 1), _mm256_loadu_si256(from + 1));
        _mm256_storeu_si256(at, a);
        _mm256_storeu_si256(at + 1, b);
    }
    for (; i + 16 <= samples; i += 16) {
        __m256i* at = reinterpret_cast<__m256i*>(playback + 2 * i);
        const __m256i* from = reinterpret_cast<const __m256i*>(recording + 2 * i);
        _mm256_storeu_si256(at, Mix16Avx2(_mm256_loadu_si256(at), _mm256_loadu_si256(from)));
    }
    return i;
}
#endif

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
#if defined(__x86_64__) || defined(__i386__)
    if (HaveAvx2()) i = Kernel8Avx2(playback, recording, bytes);
#endif
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    const __m128i bias = _mm_set1_epi16(128);
    for (; KernelWidest >= 1 && i + 16 <= bytes; i += 16) {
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
        playback[i] = static_cast<char>(Mix8(static_cast<unsigned char>(playback[i]),
                                             static_cast<unsigned char>(recording[i])));
    }
}

static inline int Load16(const char* at) {
    return static_cast<short>(static_cast<unsigned>(static_cast<unsigned char>(at[0])) |
                              (static_cast<unsigned>(static_cast<unsigned char>(at[1])) << 8));
}

void OverdubKernel16(char* playback, const char* recording, std::size_t samples) {
    std::size_t i = 0;
#if defined(__x86_64__) || defined(__i386__)
    if (HaveAvx2()) i = Kernel16Avx2(playback, recording, samples);
#endif
#if defined(__SSE2__) && (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__)
    const __m128i weights = _mm_set1_epi32(3 | (2 << 16));  // 3 for p, 2 for r
    const __m128i floor = _mm_set1_epi16(-32767);
    for (; KernelWidest >= 1 && i + 8 <= samples; i += 8) {
        const __m128i p = _mm_loadu_si128(reinterpret_cast<const __m128i*>(playback + 2 * i));
        const __m128i r = _mm_loadu_si128(reinterpret_cast<const __m128i*>(recording + 2 * i));
        __m128i lo = _mm_madd_epi16(_mm_unpacklo_epi16(p, r), weights);
        __m128i hi = _mm_madd_epi16(_mm_unpackhi_epi16(p, r), weights);
        // Division by 4 toward zero: |3p + 2r| < 2^18, so the top two bits
        // of a negative sum are set and shifted down they add the 3 it needs.
        lo = _mm_srai_epi32(_mm_add_epi32(lo, _mm_srli_epi32(lo, 30)), 2);
        hi = _mm_srai_epi32(_mm_add_epi32(hi, _mm_srli_epi32(hi, 30)), 2);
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
