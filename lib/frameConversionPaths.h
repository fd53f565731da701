// The SIMD paths of the frame conversion: what the SSSE3 and AVX2 paths share (the
// exchange's shuffle tables, the byte loops at the ends of a span, the SSSE3 span loops, which
// the AVX2 path also runs for spans too short for its vectors), and their frame-level entries.
// Internal to the conversion.
#pragma once

#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace conversionPaths {

inline void swapPixels(const unsigned char* src, unsigned char* dst, std::size_t pixelCount) {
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

alignas(32) inline constexpr swapShuffles shuffles = makeSwapShuffles();

inline std::uintptr_t addressOf(const unsigned char* p) {
    return reinterpret_cast<std::uintptr_t>(p);
}

inline void prefetch(const unsigned char* p) {
    _mm_prefetch(reinterpret_cast<const char*>(p), _MM_HINT_T0);
}

// Bytes from..to - 1 of a span, one at a time.
inline void swapByteRange(const unsigned char* src, unsigned char* dst, std::size_t from,
                          std::size_t to) {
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
__attribute__((target("ssse3"))) inline void
swapRangeSsse3(const unsigned char* src, unsigned char* dst, std::size_t from, std::size_t to) {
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

// Without flipping, cache-bypassing conversions still run in pieces, each
// prefetching the next: with the stores going around the cache the hardware
// alone keeps too few reads in flight. Whole pixels and whole cache lines.
constexpr std::size_t streamingPiece = 192 * 64;

// One frame on each path, with or without cache-bypassing stores: rows of rowLength bytes.
void convertSsse3(const unsigned char* src, unsigned char* dst, std::size_t rowLength,
                  std::size_t rows, bool swapRedBlue, bool flipRows, bool streaming);
void convertAvx2(const unsigned char* src, unsigned char* dst, std::size_t rowLength,
                 std::size_t rows, bool swapRedBlue, bool flipRows, bool streaming);

} // namespace conversionPaths
