#include "frameConversion.h"

#include <cpuid.h>
#include <immintrin.h>

#include <cstdint>
#include <cstring>

namespace {

void swapPixels(const unsigned char* src, unsigned char* dst, std::size_t pixelCount) {
    for (std::size_t p = 0; p < pixelCount; p++) {
        dst[0] = src[2];
        dst[1] = src[1];
        dst[2] = src[0];
        src += 3;
        dst += 3;
    }
}

// The exchange as byte moves: destination byte i takes the source byte two
// ahead, the same one or two behind, by its place in the pixel. A 16-byte
// lane of output at offset k therefore needs the source from k - 2 to k + 18:
// the lane loaded at k - 2 and four bytes more, taken either from a load at
// k + 2 or, in the loops, from the lane after it, which the next vector loads
// anyway (one load per vector instead of two; the loads are the bottleneck).
// Each source feeds the bytes it holds through one shuffle; the other
// shuffle zeroes them. Tables by k % 3.
struct swapShuffles {
    unsigned char fromLow[3][32];  // from the lane loaded at k - 2
    unsigned char fromHigh[3][32]; // from the lane loaded at k + 2
    unsigned char fromNext[3][32]; // from the lane loaded at k + 14
};

constexpr swapShuffles makeSwapShuffles() {
    swapShuffles s{};
    for (int phase = 0; phase < 3; phase++) {
        for (int j = 0; j < 32; j++) {
            const int place = (phase + j) % 3;
            const int shift = place == 0 ? 2 : (place == 1 ? 0 : -2);
            const int inLow = j % 16 + shift + 2;
            if (inLow < 16) {
                s.fromLow[phase][j] = static_cast<unsigned char>(inLow);
                s.fromHigh[phase][j] = 0x80;
                s.fromNext[phase][j] = 0x80;
            } else {
                s.fromLow[phase][j] = 0x80;
                s.fromHigh[phase][j] = static_cast<unsigned char>(inLow - 4);
                s.fromNext[phase][j] = static_cast<unsigned char>(inLow - 16);
            }
        }
    }
    return s;
}

alignas(32) constexpr swapShuffles shuffles = makeSwapShuffles();

inline std::uintptr_t addressOf(const unsigned char* p) {
    return reinterpret_cast<std::uintptr_t>(p);
}

inline void prefetch(const unsigned char* p) {
    _mm_prefetch(reinterpret_cast<const char*>(p), _MM_HINT_T0);
}

// Bytes from..to - 1 of a span, one at a time.
void swapByteRange(const unsigned char* src, unsigned char* dst, std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; i++) {
        const std::size_t place = i % 3;
        dst[i] = place == 0 ? src[i + 2] : (place == 1 ? src[i] : src[i - 2]);
    }
}

// The span functions below convert length bytes of whole pixels. The bytes
// at both ends are written one by one, so that every vector can read two
// bytes on either side of its output. In the middle the stores are aligned;
// with cache-bypassing stores the middle is whole cache lines, and no line is
// written both ways (mixing them in one line costs a round trip to memory).
// Without, the ends are covered by unaligned vectors overlapping the middle
// with the same bytes. When the span is converted in a sequence of rows,
// upcoming is the source of the next one, prefetched alongside, since the
// hardware does not foresee the step back between rows.

// ---- SSSE3: 16 bytes per vector ----

__attribute__((target("ssse3"))) inline __m128i swap16(const unsigned char* at, __m128i fromLow,
                                                       __m128i fromHigh) {
    const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at - 2));
    const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 2));
    return _mm_or_si128(_mm_shuffle_epi8(low, fromLow), _mm_shuffle_epi8(high, fromHigh));
}

__attribute__((target("ssse3"))) inline __m128i lowShuffle16(std::size_t k) {
    return _mm_load_si128(reinterpret_cast<const __m128i*>(shuffles.fromLow[k % 3]));
}

__attribute__((target("ssse3"))) inline __m128i highShuffle16(std::size_t k) {
    return _mm_load_si128(reinterpret_cast<const __m128i*>(shuffles.fromHigh[k % 3]));
}

__attribute__((target("ssse3"))) inline __m128i nextShuffle16(std::size_t k) {
    return _mm_load_si128(reinterpret_cast<const __m128i*>(shuffles.fromNext[k % 3]));
}

__attribute__((target("ssse3"))) inline __m128i load16(const unsigned char* at) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
}

// The vector at k from the loads at k - 2 and k + 14.
__attribute__((target("ssse3"))) inline __m128i swapCarried16(__m128i low, __m128i next,
                                                              __m128i fromLow, __m128i fromNext) {
    return _mm_or_si128(_mm_shuffle_epi8(low, fromLow), _mm_shuffle_epi8(next, fromNext));
}

__attribute__((target("ssse3"))) inline __m128i swapAt16(const unsigned char* src, std::size_t k) {
    return swap16(src + k, lowShuffle16(k), highShuffle16(k));
}

__attribute__((target("ssse3"))) inline void storeUnaligned16(unsigned char* dst, __m128i v) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), v);
}

template <bool streaming>
__attribute__((target("ssse3"))) inline void storeAligned16(unsigned char* dst, __m128i v) {
    if (streaming) {
        _mm_stream_si128(reinterpret_cast<__m128i*>(dst), v);
    } else {
        _mm_store_si128(reinterpret_cast<__m128i*>(dst), v);
    }
}

// Bytes from..to - 1 of a span with plain stores; 2 <= from, to <= length - 2.
__attribute__((target("ssse3"))) void swapRangeSsse3(const unsigned char* src, unsigned char* dst,
                                                     std::size_t from, std::size_t to) {
    if (to - from < 16) {
        swapByteRange(src, dst, from, to);
        return;
    }
    for (std::size_t k = from; k + 16 < to; k += 16) {
        storeUnaligned16(dst + k, swapAt16(src, k));
    }
    storeUnaligned16(dst + to - 16, swapAt16(src, to - 16));
}

template <bool streaming, bool prefetching>
__attribute__((target("ssse3"))) inline void swapSpanSsse3(const unsigned char* src,
                                                           unsigned char* dst, std::size_t length,
                                                           const unsigned char* upcoming) {
    if (length < 20) {
        swapPixels(src, dst, length / 3);
        return;
    }
    constexpr std::size_t alignment = streaming ? 64 : 16;
    const std::size_t begin = 2 + ((0 - addressOf(dst + 2)) & (alignment - 1));
    // Only used once the length rules out wrapping below zero.
    const std::size_t end = length - 2 - (addressOf(dst + length - 2) & (alignment - 1));
    dst[0] = src[2];
    dst[1] = src[1];
    dst[length - 2] = src[length - 2];
    dst[length - 1] = src[length - 3];
    if (prefetching) {
        prefetch(upcoming);
        prefetch(upcoming + length - 1);
    }
    if (length < 4 * alignment || end < begin + 48) {
        swapRangeSsse3(src, dst, 2, length - 2);
        return;
    }

    if (streaming) {
        swapRangeSsse3(src, dst, 2, begin);
    } else {
        storeUnaligned16(dst + 2, swapAt16(src, 2));
    }
    std::size_t k = begin;
    const __m128i low0 = lowShuffle16(k), next0 = nextShuffle16(k);
    const __m128i low1 = lowShuffle16(k + 16), next1 = nextShuffle16(k + 16);
    const __m128i low2 = lowShuffle16(k + 32), next2 = nextShuffle16(k + 32);
    __m128i a = load16(src + k - 2);
    while (k + 48 <= end && k + 62 <= length) {
        if (prefetching) {
            prefetch(upcoming + k);
        }
        const __m128i b = load16(src + k + 14);
        const __m128i c = load16(src + k + 30);
        const __m128i d = load16(src + k + 46);
        storeAligned16<streaming>(dst + k, swapCarried16(a, b, low0, next0));
        storeAligned16<streaming>(dst + k + 16, swapCarried16(b, c, low1, next1));
        storeAligned16<streaming>(dst + k + 32, swapCarried16(c, d, low2, next2));
        a = d;
        k += 48;
    }
    if (prefetching) {
        prefetch(upcoming + k);
    }
    if (k + 16 <= end && k + 30 <= length) {
        const __m128i b = load16(src + k + 14);
        storeAligned16<streaming>(dst + k, swapCarried16(a, b, low0, next0));
        a = b;
        k += 16;
        if (k + 16 <= end && k + 30 <= length) {
            storeAligned16<streaming>(dst + k, swapCarried16(a, load16(src + k + 14), low1, next1));
            k += 16;
        }
    }
    for (; k < end; k += 16) {
        storeAligned16<streaming>(dst + k, swapAt16(src, k));
    }
    if (streaming) {
        swapRangeSsse3(src, dst, end, length - 2);
    } else {
        storeUnaligned16(dst + length - 18, swapAt16(src, length - 18));
    }
}

template <bool prefetching>
__attribute__((target("sse2"))) inline void streamCopySse2(const unsigned char* src,
                                                           unsigned char* dst, std::size_t length,
                                                           const unsigned char* upcoming) {
    const std::size_t begin = (0 - addressOf(dst)) & 63;
    const std::size_t end = length - (addressOf(dst + length) & 63);
    if (length < 192 || end < begin + 128) {
        std::memcpy(dst, src, length);
        return;
    }
    std::memcpy(dst, src, begin);
    std::size_t k = begin;
    for (; k < end; k += 64) {
        if (prefetching) {
            prefetch(upcoming + k);
        }
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + k));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + k + 16));
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + k + 32));
        const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + k + 48));
        _mm_stream_si128(reinterpret_cast<__m128i*>(dst + k), a);
        _mm_stream_si128(reinterpret_cast<__m128i*>(dst + k + 16), b);
        _mm_stream_si128(reinterpret_cast<__m128i*>(dst + k + 32), c);
        _mm_stream_si128(reinterpret_cast<__m128i*>(dst + k + 48), d);
    }
    std::memcpy(dst + end, src + end, length - end);
}

// ---- AVX2: 32 bytes per vector, the same shuffles on both lanes ----

__attribute__((target("avx2"))) inline __m256i swap32(const unsigned char* at, __m256i fromLow,
                                                      __m256i fromHigh) {
    const __m256i low = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at - 2));
    const __m256i high = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + 2));
    return _mm256_or_si256(_mm256_shuffle_epi8(low, fromLow), _mm256_shuffle_epi8(high, fromHigh));
}

__attribute__((target("avx2"))) inline __m256i lowShuffle32(std::size_t k) {
    return _mm256_load_si256(reinterpret_cast<const __m256i*>(shuffles.fromLow[k % 3]));
}

__attribute__((target("avx2"))) inline __m256i highShuffle32(std::size_t k) {
    return _mm256_load_si256(reinterpret_cast<const __m256i*>(shuffles.fromHigh[k % 3]));
}

__attribute__((target("avx2"))) inline __m256i nextShuffle32(std::size_t k) {
    return _mm256_load_si256(reinterpret_cast<const __m256i*>(shuffles.fromNext[k % 3]));
}

__attribute__((target("avx2"))) inline __m256i load32(const unsigned char* at) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
}

// The vector at k from the loads at k - 2 and k + 30: each lane's next lane
// is the middle of the pair.
__attribute__((target("avx2"))) inline __m256i swapCarried32(__m256i low, __m256i next,
                                                             __m256i fromLow, __m256i fromNext) {
    const __m256i middle = _mm256_permute2x128_si256(low, next, 0x21);
    return _mm256_or_si256(_mm256_shuffle_epi8(low, fromLow),
                           _mm256_shuffle_epi8(middle, fromNext));
}

__attribute__((target("avx2"))) inline __m256i swapAt32(const unsigned char* src, std::size_t k) {
    return swap32(src + k, lowShuffle32(k), highShuffle32(k));
}

__attribute__((target("avx2"))) inline void storeUnaligned32(unsigned char* dst, __m256i v) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), v);
}

template <bool streaming>
__attribute__((target("avx2"))) inline void storeAligned32(unsigned char* dst, __m256i v) {
    if (streaming) {
        _mm256_stream_si256(reinterpret_cast<__m256i*>(dst), v);
    } else {
        _mm256_store_si256(reinterpret_cast<__m256i*>(dst), v);
    }
}

// Bytes from..to - 1 of a span with plain stores; 2 <= from, to <= length - 2.
__attribute__((target("avx2"))) void swapRangeAvx2(const unsigned char* src, unsigned char* dst,
                                                   std::size_t from, std::size_t to) {
    if (to - from < 32) {
        swapRangeSsse3(src, dst, from, to);
        return;
    }
    for (std::size_t k = from; k + 32 < to; k += 32) {
        storeUnaligned32(dst + k, swapAt32(src, k));
    }
    storeUnaligned32(dst + to - 32, swapAt32(src, to - 32));
}

template <bool streaming, bool prefetching>
__attribute__((target("avx2"))) inline void swapSpanAvx2(const unsigned char* src,
                                                         unsigned char* dst, std::size_t length,
                                                         const unsigned char* upcoming) {
    if (length < 36) {
        swapSpanSsse3<streaming, prefetching>(src, dst, length, upcoming);
        return;
    }
    constexpr std::size_t alignment = streaming ? 64 : 32;
    const std::size_t begin = 2 + ((0 - addressOf(dst + 2)) & (alignment - 1));
    // Only used once the length rules out wrapping below zero.
    const std::size_t end = length - 2 - (addressOf(dst + length - 2) & (alignment - 1));
    dst[0] = src[2];
    dst[1] = src[1];
    dst[length - 2] = src[length - 2];
    dst[length - 1] = src[length - 3];
    if (prefetching) {
        prefetch(upcoming);
        prefetch(upcoming + length - 1);
    }
    if (length < 4 * alignment || end < begin + 96) {
        swapRangeAvx2(src, dst, 2, length - 2);
        return;
    }

    if (streaming) {
        swapRangeAvx2(src, dst, 2, begin);
    } else {
        storeUnaligned32(dst + 2, swapAt32(src, 2));
    }
    std::size_t k = begin;
    const __m256i low0 = lowShuffle32(k), next0 = nextShuffle32(k);
    const __m256i low1 = lowShuffle32(k + 32), next1 = nextShuffle32(k + 32);
    const __m256i low2 = lowShuffle32(k + 64), next2 = nextShuffle32(k + 64);
    __m256i a = load32(src + k - 2);
    while (k + 192 <= end && k + 222 <= length) {
        if (prefetching) {
            prefetch(upcoming + k);
            prefetch(upcoming + k + 64);
            prefetch(upcoming + k + 128);
        }
        const __m256i b = load32(src + k + 30);
        const __m256i c = load32(src + k + 62);
        const __m256i d = load32(src + k + 94);
        const __m256i e = load32(src + k + 126);
        const __m256i f = load32(src + k + 158);
        const __m256i g = load32(src + k + 190);
        storeAligned32<streaming>(dst + k, swapCarried32(a, b, low0, next0));
        storeAligned32<streaming>(dst + k + 32, swapCarried32(b, c, low1, next1));
        storeAligned32<streaming>(dst + k + 64, swapCarried32(c, d, low2, next2));
        storeAligned32<streaming>(dst + k + 96, swapCarried32(d, e, low0, next0));
        storeAligned32<streaming>(dst + k + 128, swapCarried32(e, f, low1, next1));
        storeAligned32<streaming>(dst + k + 160, swapCarried32(f, g, low2, next2));
        a = g;
        k += 192;
    }
    if (prefetching) {
        for (std::size_t p = k; p < length && p < k + 192; p += 64) {
            prefetch(upcoming + p);
        }
    }
    if (k + 96 <= end && k + 126 <= length) {
        const __m256i b = load32(src + k + 30);
        const __m256i c = load32(src + k + 62);
        const __m256i d = load32(src + k + 94);
        storeAligned32<streaming>(dst + k, swapCarried32(a, b, low0, next0));
        storeAligned32<streaming>(dst + k + 32, swapCarried32(b, c, low1, next1));
        storeAligned32<streaming>(dst + k + 64, swapCarried32(c, d, low2, next2));
        a = d;
        k += 96;
    }
    if (k + 32 <= end && k + 62 <= length) {
        const __m256i b = load32(src + k + 30);
        storeAligned32<streaming>(dst + k, swapCarried32(a, b, low0, next0));
        a = b;
        k += 32;
        if (k + 32 <= end && k + 62 <= length) {
            storeAligned32<streaming>(dst + k, swapCarried32(a, load32(src + k + 30), low1, next1));
            k += 32;
        }
    }
    for (; k < end; k += 32) {
        storeAligned32<streaming>(dst + k, swapAt32(src, k));
    }
    if (streaming) {
        swapRangeAvx2(src, dst, end, length - 2);
    } else {
        storeUnaligned32(dst + length - 34, swapAt32(src, length - 34));
    }
}

// A row of a flipped frame with a source row on either side of its own, so
// that vectors may read a little past both ends of it: no byte needs writing
// on its own, and when the rows start aligned no vector is stored unaligned.
// begin and end bound the aligned stores, the shuffles are those for begin.
// Kept out of line: inlined into the loop over the rows it loses registers
// to it and runs markedly slower.
__attribute__((target("avx2"), noinline)) void
swapInnerRowAvx2(const unsigned char* src, unsigned char* dst, std::size_t length,
                 const unsigned char* upcoming, std::size_t begin, std::size_t end, __m256i low0,
                 __m256i next0, __m256i low1, __m256i next1, __m256i low2, __m256i next2) {
    prefetch(upcoming);
    prefetch(upcoming + length - 1);
    if (begin != 0) {
        storeUnaligned32(dst, swapCarried32(load32(src - 2), load32(src + 30), lowShuffle32(0),
                                            nextShuffle32(0)));
    }
    std::size_t k = begin;
    __m256i a = load32(src + k - 2);
    for (; k + 192 <= end; k += 192) {
        prefetch(upcoming + k);
        prefetch(upcoming + k + 64);
        prefetch(upcoming + k + 128);
        const __m256i b = load32(src + k + 30);
        const __m256i c = load32(src + k + 62);
        const __m256i d = load32(src + k + 94);
        const __m256i e = load32(src + k + 126);
        const __m256i f = load32(src + k + 158);
        const __m256i g = load32(src + k + 190);
        storeAligned32<false>(dst + k, swapCarried32(a, b, low0, next0));
        storeAligned32<false>(dst + k + 32, swapCarried32(b, c, low1, next1));
        storeAligned32<false>(dst + k + 64, swapCarried32(c, d, low2, next2));
        storeAligned32<false>(dst + k + 96, swapCarried32(d, e, low0, next0));
        storeAligned32<false>(dst + k + 128, swapCarried32(e, f, low1, next1));
        storeAligned32<false>(dst + k + 160, swapCarried32(f, g, low2, next2));
        a = g;
    }
    for (std::size_t p = k; p < length && p < k + 192; p += 64) {
        prefetch(upcoming + p);
    }
    if (k + 96 <= end) {
        const __m256i b = load32(src + k + 30);
        const __m256i c = load32(src + k + 62);
        const __m256i d = load32(src + k + 94);
        storeAligned32<false>(dst + k, swapCarried32(a, b, low0, next0));
        storeAligned32<false>(dst + k + 32, swapCarried32(b, c, low1, next1));
        storeAligned32<false>(dst + k + 64, swapCarried32(c, d, low2, next2));
        a = d;
        k += 96;
    }
    if (k < end) {
        const __m256i b = load32(src + k + 30);
        storeAligned32<false>(dst + k, swapCarried32(a, b, low0, next0));
        if (k + 32 < end) {
            storeAligned32<false>(dst + k + 32,
                                  swapCarried32(b, load32(src + k + 62), low1, next1));
        }
    }
    if (end != length) {
        const std::size_t last = length - 32;
        storeUnaligned32(dst + last, swapCarried32(load32(src + last - 2), load32(src + last + 30),
                                                   lowShuffle32(last), nextShuffle32(last)));
    }
}

// Destination rows 1 to rows - 2 of a flipped frame of rows of 64 bytes or
// more. With a row length that is a multiple of 32 every row has the
// alignment of the first, and what follows from it is worked out once.
__attribute__((target("avx2"))) void swapInnerRowsAvx2(const unsigned char* src, unsigned char* dst,
                                                       std::size_t rowLength, std::size_t rows) {
    const bool sameAlignment = rowLength % 32 == 0;
    std::size_t begin = 0, end = 0;
    __m256i low0 = _mm256_setzero_si256(), next0 = low0, low1 = low0, next1 = low0, low2 = low0,
            next2 = low0;
    for (std::size_t r = 1; r + 1 < rows; r++) {
        const unsigned char* from = src + (rows - 1 - r) * rowLength;
        unsigned char* to = dst + r * rowLength;
        if (r == 1 || !sameAlignment) {
            begin = (0 - addressOf(to)) & 31;
            end = rowLength - (addressOf(to + rowLength) & 31);
            low0 = lowShuffle32(begin), next0 = nextShuffle32(begin);
            low1 = lowShuffle32(begin + 32), next1 = nextShuffle32(begin + 32);
            low2 = lowShuffle32(begin + 64), next2 = nextShuffle32(begin + 64);
        }
        swapInnerRowAvx2(from, to, rowLength, from - rowLength, begin, end, low0, next0, low1,
                         next1, low2, next2);
    }
}

template <bool prefetching>
__attribute__((target("avx2"))) inline void streamCopyAvx2(const unsigned char* src,
                                                           unsigned char* dst, std::size_t length,
                                                           const unsigned char* upcoming) {
    const std::size_t begin = (0 - addressOf(dst)) & 63;
    const std::size_t end = length - (addressOf(dst + length) & 63);
    if (length < 192 || end < begin + 128) {
        std::memcpy(dst, src, length);
        return;
    }
    std::memcpy(dst, src, begin);
    std::size_t k = begin;
    for (; k + 128 <= end; k += 128) {
        if (prefetching) {
            prefetch(upcoming + k);
            prefetch(upcoming + k + 64);
        }
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + k));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + k + 32));
        const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + k + 64));
        const __m256i d = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + k + 96));
        _mm256_stream_si256(reinterpret_cast<__m256i*>(dst + k), a);
        _mm256_stream_si256(reinterpret_cast<__m256i*>(dst + k + 32), b);
        _mm256_stream_si256(reinterpret_cast<__m256i*>(dst + k + 64), c);
        _mm256_stream_si256(reinterpret_cast<__m256i*>(dst + k + 96), d);
    }
    if (k < end) {
        if (prefetching) {
            prefetch(upcoming + k);
        }
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + k));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + k + 32));
        _mm256_stream_si256(reinterpret_cast<__m256i*>(dst + k), a);
        _mm256_stream_si256(reinterpret_cast<__m256i*>(dst + k + 32), b);
    }
    std::memcpy(dst + end, src + end, length - end);
}

// ---- frame level ----

// Without flipping, cache-bypassing conversions still run in pieces, each
// prefetching the next: with the stores going around the cache the hardware
// alone keeps too few reads in flight. Whole pixels and whole cache lines.
constexpr std::size_t streamingPiece = 192 * 64;

template <bool streaming>
__attribute__((target("ssse3"))) void convertSsse3(const unsigned char* src, unsigned char* dst,
                                                   std::size_t rowLength, std::size_t rows,
                                                   bool swapRedBlue, bool flipRows) {
    if (!flipRows) {
        const std::size_t length = rowLength * rows;
        if constexpr (streaming) {
            for (std::size_t at = 0; at < length; at += streamingPiece) {
                const std::size_t n = length - at < streamingPiece ? length - at : streamingPiece;
                const unsigned char* upcoming =
                    at + 2 * streamingPiece <= length ? src + at + streamingPiece : src + at;
                if (swapRedBlue) {
                    swapSpanSsse3<true, true>(src + at, dst + at, n, upcoming);
                } else {
                    streamCopySse2<true>(src + at, dst + at, n, upcoming);
                }
            }
        } else if (swapRedBlue) {
            swapSpanSsse3<false, false>(src, dst, length, src);
        } else {
            std::memcpy(dst, src, length);
        }
    } else {
        for (std::size_t r = 0; r < rows; r++) {
            const unsigned char* from = src + (rows - 1 - r) * rowLength;
            const unsigned char* upcoming = r + 1 < rows ? from - rowLength : from;
            unsigned char* to = dst + r * rowLength;
            if (swapRedBlue) {
                swapSpanSsse3<streaming, true>(from, to, rowLength, upcoming);
            } else if (streaming) {
                streamCopySse2<true>(from, to, rowLength, upcoming);
            } else {
                std::memcpy(to, from, rowLength);
            }
        }
    }
    if (streaming) {
        // Cache-bypassing stores are weakly ordered; the frame must be
        // complete before whoever reads dst next can see any of it.
        _mm_sfence();
    }
}

template <bool streaming>
__attribute__((target("avx2"))) void convertAvx2(const unsigned char* src, unsigned char* dst,
                                                 std::size_t rowLength, std::size_t rows,
                                                 bool swapRedBlue, bool flipRows) {
    if (!flipRows) {
        const std::size_t length = rowLength * rows;
        if constexpr (streaming) {
            for (std::size_t at = 0; at < length; at += streamingPiece) {
                const std::size_t n = length - at < streamingPiece ? length - at : streamingPiece;
                const unsigned char* upcoming =
                    at + 2 * streamingPiece <= length ? src + at + streamingPiece : src + at;
                if (swapRedBlue) {
                    swapSpanAvx2<true, true>(src + at, dst + at, n, upcoming);
                } else {
                    streamCopyAvx2<true>(src + at, dst + at, n, upcoming);
                }
            }
        } else if (swapRedBlue) {
            swapSpanAvx2<false, false>(src, dst, length, src);
        } else {
            std::memcpy(dst, src, length);
        }
    } else if (swapRedBlue && !streaming && rowLength >= 64 && rows > 2) {
        // The first and the last row are the only ones at an end of the source.
        const unsigned char* lastRow = src + (rows - 1) * rowLength;
        swapSpanAvx2<false, true>(lastRow, dst, rowLength, lastRow - rowLength);
        swapInnerRowsAvx2(src, dst, rowLength, rows);
        swapSpanAvx2<false, false>(src, dst + (rows - 1) * rowLength, rowLength, src);
    } else {
        for (std::size_t r = 0; r < rows; r++) {
            const unsigned char* from = src + (rows - 1 - r) * rowLength;
            const unsigned char* upcoming = r + 1 < rows ? from - rowLength : from;
            unsigned char* to = dst + r * rowLength;
            if (swapRedBlue) {
                swapSpanAvx2<streaming, true>(from, to, rowLength, upcoming);
            } else if (streaming) {
                streamCopyAvx2<true>(from, to, rowLength, upcoming);
            } else {
                std::memcpy(to, from, rowLength);
            }
        }
    }
    if (streaming) {
        _mm_sfence();
    }
}

std::size_t cacheBytesFromLeaf(unsigned int leaf) {
    std::size_t largest = 0;
    for (unsigned int index = 0; index < 16; index++) {
        unsigned int a = 0, b = 0, c = 0, d = 0;
        if (!__get_cpuid_count(leaf, index, &a, &b, &c, &d)) {
            break;
        }
        const unsigned int type = a & 31;
        if (type == 0) {
            break;
        }
        if (type == 2) { // instruction cache
            continue;
        }
        const std::size_t ways = (b >> 22) + 1;
        const std::size_t partitions = ((b >> 12) & 0x3ff) + 1;
        const std::size_t lineSize = (b & 0xfff) + 1;
        const std::size_t sets = static_cast<std::size_t>(c) + 1;
        const std::size_t bytes = ways * partitions * lineSize * sets;
        if (bytes > largest) {
            largest = bytes;
        }
    }
    return largest;
}

// The size of the largest data cache, from the CPU's own cache descriptions;
// 0 when it describes none.
std::size_t lastLevelCacheBytes() {
    const unsigned int maxExtendedLeaf = __get_cpuid_max(0x80000000, nullptr);
    std::size_t bytes = 0;
    if (maxExtendedLeaf >= 0x8000001D) {
        bytes = cacheBytesFromLeaf(0x8000001D);
    }
    if (bytes == 0 && __get_cpuid_max(0, nullptr) >= 4) {
        bytes = cacheBytesFromLeaf(4);
    }
    return bytes;
}

} // namespace

void convertFrameReference(const unsigned char* src, unsigned char* dst, int width, int height,
                           bool swapRedBlue, bool flipRows) {
    if (width <= 0 || height <= 0) {
        return;
    }
    const std::size_t rowLength = static_cast<std::size_t>(width) * 3;
    const std::size_t rows = static_cast<std::size_t>(height);

    if (!swapRedBlue && !flipRows) {
        std::memcpy(dst, src, rowLength * rows);
        return;
    }

    if (!swapRedBlue) {
        for (std::size_t r = 0; r < rows; r++) {
            std::memcpy(dst + r * rowLength, src + (rows - 1 - r) * rowLength, rowLength);
        }
        return;
    }

    if (!flipRows) {
        const std::size_t pixelCount = static_cast<std::size_t>(width) * rows;
        std::size_t p = 0;
        if (pixelCount > 8) {
            for (; p + 8 <= pixelCount; p += 8) {
                const unsigned char* s = src + 3 * p;
                unsigned char* d = dst + 3 * p;
                d[0] = s[2], d[1] = s[1], d[2] = s[0];
                d[3] = s[5], d[4] = s[4], d[5] = s[3];
                d[6] = s[8], d[7] = s[7], d[8] = s[6];
                d[9] = s[11], d[10] = s[10], d[11] = s[9];
                d[12] = s[14], d[13] = s[13], d[14] = s[12];
                d[15] = s[17], d[16] = s[16], d[17] = s[15];
                d[18] = s[20], d[19] = s[19], d[20] = s[18];
                d[21] = s[23], d[22] = s[22], d[23] = s[21];
            }
        }
        swapPixels(src + 3 * p, dst + 3 * p, pixelCount - p);
        return;
    }

    // One pass through dst in order; the source walks each row forward from
    // the last row, then steps back two rows to the start of the row above.
    std::size_t s = (rows - 1) * rowLength;
    std::size_t d = 0;
    for (std::size_t r = 0; r < rows; r++) {
        for (int x = 0; x < width; x++) {
            dst[d] = src[s + 2];
            dst[d + 1] = src[s + 1];
            dst[d + 2] = src[s];
            d += 3;
            s += 3;
        }
        if (r + 1 < rows) {
            s -= 2 * rowLength;
        }
    }
}

bool conversionPathAvailable(conversionPath path) {
    __builtin_cpu_init();
    switch (path) {
    case portableConversion:
        return true;
    case ssse3Conversion:
        return __builtin_cpu_supports("ssse3");
    case avx2Conversion:
        return __builtin_cpu_supports("avx2");
    }
    return false;
}

conversionPath preferredConversionPath() {
    static const conversionPath preferred =
        conversionPathAvailable(avx2Conversion)
            ? avx2Conversion
            : (conversionPathAvailable(ssse3Conversion) ? ssse3Conversion : portableConversion);
    return preferred;
}

std::size_t streamingThresholdBytes() {
    // Once source and destination together fill most of the last-level cache
    // (shared with the rest of the machine) the destination is evicted before
    // anyone reads it, and caching it only costs the reads for ownership.
    // Measured on a 32 MiB cache: level at 11 MiB frames, bypassing faster
    // from 14 MiB on.
    static const std::size_t threshold =
        lastLevelCacheBytes() != 0 ? lastLevelCacheBytes() / 3 : std::size_t(8) << 20;
    return threshold;
}

void convertFrameOnPath(conversionPath path, bool streamingStores, const unsigned char* src,
                        unsigned char* dst, int width, int height, bool swapRedBlue,
                        bool flipRows) {
    if (width <= 0 || height <= 0) {
        return;
    }
    const std::size_t rowLength = static_cast<std::size_t>(width) * 3;
    const std::size_t rows = static_cast<std::size_t>(height);
    switch (path) {
    case portableConversion:
        convertFrameReference(src, dst, width, height, swapRedBlue, flipRows);
        return;
    case ssse3Conversion:
        if (streamingStores) {
            convertSsse3<true>(src, dst, rowLength, rows, swapRedBlue, flipRows);
        } else {
            convertSsse3<false>(src, dst, rowLength, rows, swapRedBlue, flipRows);
        }
        return;
    case avx2Conversion:
        if (streamingStores) {
            convertAvx2<true>(src, dst, rowLength, rows, swapRedBlue, flipRows);
        } else {
            convertAvx2<false>(src, dst, rowLength, rows, swapRedBlue, flipRows);
        }
        return;
    }
}

void convertFrameFast(const unsigned char* src, unsigned char* dst, int width, int height,
                      bool swapRedBlue, bool flipRows) {
    if (width <= 0 || height <= 0) {
        return;
    }
    const std::size_t frameLength =
        static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3;
    convertFrameOnPath(preferredConversionPath(), frameLength > streamingThresholdBytes(), src, dst,
                       width, height, swapRedBlue, flipRows);
}
