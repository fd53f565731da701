#include "frameConversion.h"

#include <cpuid.h>
#include <immintrin.h>

#include <cstdint>
#include <cstring>

namespace {

typedef void (*spanFunction)(const unsigned char* src, unsigned char* dst, std::size_t length);

void swapPixels(const unsigned char* src, unsigned char* dst, std::size_t pixelCount) {
    for (std::size_t p = 0; p < pixelCount; p++) {
        dst[0] = src[2];
        dst[1] = src[1];
        dst[2] = src[0];
        src += 3;
        dst += 3;
    }
}

void plainCopy(const unsigned char* src, unsigned char* dst, std::size_t length) {
    std::memcpy(dst, src, length);
}

// The exchange as byte moves: destination byte i takes the source byte two
// ahead, the same one or two behind, by its place in the pixel. A vector of
// output at offset k therefore needs the source from k - 2 to k + width + 2,
// which two loads, at k - 2 and k + 2, cover lane by lane. Each load feeds the
// bytes it holds through one shuffle; the other shuffle zeroes them.
struct swapShuffles {
    unsigned char fromLow[3][32];  // from the load at k - 2, by k % 3
    unsigned char fromHigh[3][32]; // from the load at k + 2, by k % 3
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
            } else {
                s.fromLow[phase][j] = 0x80;
                s.fromHigh[phase][j] = static_cast<unsigned char>(inLow - 4);
            }
        }
    }
    return s;
}

alignas(32) constexpr swapShuffles shuffles = makeSwapShuffles();

// ---- SSSE3: 16 bytes per vector ----

__attribute__((target("ssse3"))) inline __m128i swap16(const unsigned char* src, std::size_t k,
                                                       __m128i fromLow, __m128i fromHigh) {
    const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + k - 2));
    const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + k + 2));
    return _mm_or_si128(_mm_shuffle_epi8(low, fromLow), _mm_shuffle_epi8(high, fromHigh));
}

__attribute__((target("ssse3"))) inline __m128i lowShuffle16(std::size_t k) {
    return _mm_load_si128(reinterpret_cast<const __m128i*>(shuffles.fromLow[k % 3]));
}

__attribute__((target("ssse3"))) inline __m128i highShuffle16(std::size_t k) {
    return _mm_load_si128(reinterpret_cast<const __m128i*>(shuffles.fromHigh[k % 3]));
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

// length is a whole number of pixels. The first and last vectors are stored
// unaligned and overlap their neighbours with the same bytes, so that the
// middle can be stored aligned and no byte outside the span is touched.
template <bool streaming>
__attribute__((target("ssse3"))) void swapSpanSsse3(const unsigned char* src, unsigned char* dst,
                                                    std::size_t length) {
    if (length < 20) {
        swapPixels(src, dst, length / 3);
        return;
    }
    dst[0] = src[2];
    dst[1] = src[1];
    storeUnaligned16(dst + 2, swap16(src, 2, lowShuffle16(2), highShuffle16(2)));

    std::size_t k = 2 + ((0 - reinterpret_cast<std::uintptr_t>(dst + 2)) & 15);
    const __m128i low0 = lowShuffle16(k), high0 = highShuffle16(k);
    const __m128i low1 = lowShuffle16(k + 16), high1 = highShuffle16(k + 16);
    const __m128i low2 = lowShuffle16(k + 32), high2 = highShuffle16(k + 32);
    for (; k + 50 <= length; k += 48) {
        storeAligned16<streaming>(dst + k, swap16(src, k, low0, high0));
        storeAligned16<streaming>(dst + k + 16, swap16(src, k + 16, low1, high1));
        storeAligned16<streaming>(dst + k + 32, swap16(src, k + 32, low2, high2));
    }
    for (; k + 18 <= length; k += 16) {
        storeAligned16<streaming>(dst + k, swap16(src, k, lowShuffle16(k), highShuffle16(k)));
    }

    const std::size_t last = length - 18;
    storeUnaligned16(dst + last, swap16(src, last, lowShuffle16(last), highShuffle16(last)));
    dst[length - 2] = src[length - 2];
    dst[length - 1] = src[length - 3];
}

__attribute__((target("sse2"))) void streamCopySse2(const unsigned char* src, unsigned char* dst,
                                                    std::size_t length) {
    if (length < 64) {
        std::memcpy(dst, src, length);
        return;
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst),
                     _mm_loadu_si128(reinterpret_cast<const __m128i*>(src)));
    std::size_t k = (0 - reinterpret_cast<std::uintptr_t>(dst)) & 15;
    for (; k + 64 <= length; k += 64) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + k));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + k + 16));
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + k + 32));
        const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + k + 48));
        _mm_stream_si128(reinterpret_cast<__m128i*>(dst + k), a);
        _mm_stream_si128(reinterpret_cast<__m128i*>(dst + k + 16), b);
        _mm_stream_si128(reinterpret_cast<__m128i*>(dst + k + 32), c);
        _mm_stream_si128(reinterpret_cast<__m128i*>(dst + k + 48), d);
    }
    for (; k + 16 <= length; k += 16) {
        _mm_stream_si128(reinterpret_cast<__m128i*>(dst + k),
                         _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + k)));
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + length - 16),
                     _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + length - 16)));
}

// ---- AVX2: 32 bytes per vector, the same shuffles on both lanes ----

__attribute__((target("avx2"))) inline __m256i swap32(const unsigned char* src, std::size_t k,
                                                      __m256i fromLow, __m256i fromHigh) {
    const __m256i low = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + k - 2));
    const __m256i high = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + k + 2));
    return _mm256_or_si256(_mm256_shuffle_epi8(low, fromLow), _mm256_shuffle_epi8(high, fromHigh));
}

__attribute__((target("avx2"))) inline __m256i lowShuffle32(std::size_t k) {
    return _mm256_load_si256(reinterpret_cast<const __m256i*>(shuffles.fromLow[k % 3]));
}

__attribute__((target("avx2"))) inline __m256i highShuffle32(std::size_t k) {
    return _mm256_load_si256(reinterpret_cast<const __m256i*>(shuffles.fromHigh[k % 3]));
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

template <bool streaming>
__attribute__((target("avx2"))) void swapSpanAvx2(const unsigned char* src, unsigned char* dst,
                                                  std::size_t length) {
    if (length < 36) {
        swapSpanSsse3<streaming>(src, dst, length);
        return;
    }
    dst[0] = src[2];
    dst[1] = src[1];
    storeUnaligned32(dst + 2, swap32(src, 2, lowShuffle32(2), highShuffle32(2)));

    std::size_t k = 2 + ((0 - reinterpret_cast<std::uintptr_t>(dst + 2)) & 31);
    const __m256i low0 = lowShuffle32(k), high0 = highShuffle32(k);
    const __m256i low1 = lowShuffle32(k + 32), high1 = highShuffle32(k + 32);
    const __m256i low2 = lowShuffle32(k + 64), high2 = highShuffle32(k + 64);
    for (; k + 98 <= length; k += 96) {
        storeAligned32<streaming>(dst + k, swap32(src, k, low0, high0));
        storeAligned32<streaming>(dst + k + 32, swap32(src, k + 32, low1, high1));
        storeAligned32<streaming>(dst + k + 64, swap32(src, k + 64, low2, high2));
    }
    for (; k + 34 <= length; k += 32) {
        storeAligned32<streaming>(dst + k, swap32(src, k, lowShuffle32(k), highShuffle32(k)));
    }

    const std::size_t last = length - 34;
    storeUnaligned32(dst + last, swap32(src, last, lowShuffle32(last), highShuffle32(last)));
    dst[length - 2] = src[length - 2];
    dst[length - 1] = src[length - 3];
}

__attribute__((target("avx2"))) void streamCopyAvx2(const unsigned char* src, unsigned char* dst,
                                                    std::size_t length) {
    if (length < 64) {
        std::memcpy(dst, src, length);
        return;
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst),
                        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src)));
    std::size_t k = (0 - reinterpret_cast<std::uintptr_t>(dst)) & 31;
    for (; k + 128 <= length; k += 128) {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + k));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + k + 32));
        const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + k + 64));
        const __m256i d = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + k + 96));
        _mm256_stream_si256(reinterpret_cast<__m256i*>(dst + k), a);
        _mm256_stream_si256(reinterpret_cast<__m256i*>(dst + k + 32), b);
        _mm256_stream_si256(reinterpret_cast<__m256i*>(dst + k + 64), c);
        _mm256_stream_si256(reinterpret_cast<__m256i*>(dst + k + 96), d);
    }
    for (; k + 32 <= length; k += 32) {
        _mm256_stream_si256(reinterpret_cast<__m256i*>(dst + k),
                            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + k)));
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + length - 32),
                        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + length - 32)));
}

// ---- frame level ----

void convertWithSpans(spanFunction copySpan, spanFunction swapSpan, bool streaming,
                      const unsigned char* src, unsigned char* dst, int width, int height,
                      bool swapRedBlue, bool flipRows) {
    if (width <= 0 || height <= 0) {
        return;
    }
    const std::size_t rowLength = static_cast<std::size_t>(width) * 3;
    const std::size_t rows = static_cast<std::size_t>(height);
    spanFunction span = swapRedBlue ? swapSpan : copySpan;
    if (flipRows) {
        for (std::size_t r = 0; r < rows; r++) {
            span(src + (rows - 1 - r) * rowLength, dst + r * rowLength, rowLength);
        }
    } else {
        span(src, dst, rowLength * rows);
    }
    if (streaming) {
        // Cache-bypassing stores are weakly ordered; the frame must be
        // complete before whoever reads dst next can see any of it.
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
    // Once source and destination together outgrow the last-level cache the
    // destination is evicted before anyone reads it, so filling the cache
    // with it only costs the reads for ownership.
    static const std::size_t threshold = [] {
        const std::size_t cache = lastLevelCacheBytes();
        return cache != 0 ? cache / 2 : std::size_t(8) << 20;
    }();
    return threshold;
}

void convertFrameOnPath(conversionPath path, bool streamingStores, const unsigned char* src,
                        unsigned char* dst, int width, int height, bool swapRedBlue,
                        bool flipRows) {
    switch (path) {
    case portableConversion:
        convertFrameReference(src, dst, width, height, swapRedBlue, flipRows);
        return;
    case ssse3Conversion:
        if (streamingStores) {
            convertWithSpans(streamCopySse2, swapSpanSsse3<true>, true, src, dst, width, height,
                             swapRedBlue, flipRows);
        } else {
            convertWithSpans(plainCopy, swapSpanSsse3<false>, false, src, dst, width, height,
                             swapRedBlue, flipRows);
        }
        return;
    case avx2Conversion:
        if (streamingStores) {
            convertWithSpans(streamCopyAvx2, swapSpanAvx2<true>, true, src, dst, width, height,
                             swapRedBlue, flipRows);
        } else {
            convertWithSpans(plainCopy, swapSpanAvx2<false>, false, src, dst, width, height,
                             swapRedBlue, flipRows);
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
