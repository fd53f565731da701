// The AVX2 path of the frame conversion: 32 bytes per vector.
#include "frameConversionPaths.h"

namespace conversionPaths {

namespace {

// ---- AVX2: 32 bytes per vector, the same shuffles on both lanes ----

__attribute__((target("avx2"))) inline __m256i swap32(const unsigned char* at, __m256i fromLow,
                                                      __m256i fromHigh) {
    // Output bytes at to at + 31 draw on source bytes at - 2 to at + 33, so two bytes on either
    // side must be readable. Where one table picks a byte the other holds 0x80 and yields zero, so
    // the OR joins the two halves.
    const __m256i low = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at - 2));
    const __m256i high = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + 2));
    return _mm256_or_si256(_mm256_shuffle_epi8(low, fromLow), _mm256_shuffle_epi8(high, fromHigh));
}

// The table row follows from the place in its pixel of the vector's first byte, k % 3, as k counts
// from the start of a pixel. The aligned load holds because the tables start on a 32-byte boundary
// and their rows are 32 bytes long.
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
    // The byte shuffle cannot cross 16-byte lanes, so 0x21 puts the upper lane of low and the
    // lower lane of next together: source bytes k + 14 to k + 45. With k % 3 == 0, output byte 15
    // wants source byte k + 17, out of reach for fromLow; fromNext takes it from index 3 of
    // middle.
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

// Both stores fault unless dst is 32-byte aligned, which the callers' begin and end see to. The
// streamed ones are also weakly ordered and rely on the fence at the end of convertAvx2.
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
    // The strict comparison leaves 1 to 32 bytes to the final vector, which ends exactly at to and
    // may rewrite finished bytes with the same values. From 2 to 80, the loop stores at 2 and 34
    // and the final vector covers 48 to 79.
    for (std::size_t k = from; k + 32 < to; k += 32) {
        storeUnaligned32(dst + k, swapAt32(src, k));
    }
    storeUnaligned32(dst + to - 32, swapAt32(src, to - 32));
}

template <bool streaming, bool prefetching>
__attribute__((target("avx2"))) inline void swapSpanAvx2(const unsigned char* src,
                                                         unsigned char* dst, std::size_t length,
                                                         const unsigned char* upcoming) {
    // Two bytes at either end and one 32-byte vector make 36, the shortest span that can use a
    // vector here.
    if (length < 36) {
        swapSpanSsse3<streaming, prefetching>(src, dst, length, upcoming);
        return;
    }
    constexpr std::size_t alignment = streaming ? 64 : 32;
    // Masking the negated address gives the distance up to the next boundary: with plain stores
    // and dst + 2 lying 2 bytes past one, 30 is added and begin is 32. end is rounded down in the
    // same way, so end - begin is a multiple of the alignment.
    const std::size_t begin = 2 + ((0 - addressOf(dst + 2)) & (alignment - 1));
    // Only used once the length rules out wrapping below zero.
    const std::size_t end = length - 2 - (addressOf(dst + length - 2) & (alignment - 1));
    // A vector over these bytes would read before src or past its end. As length is a multiple of
    // 3, the last byte is the third of its pixel and comes from length - 3.
    dst[0] = src[2];
    dst[1] = src[1];
    dst[length - 2] = src[length - 2];
    dst[length - 1] = src[length - 3];
    if (prefetching) {
        prefetch(upcoming);
        prefetch(upcoming + length - 1);
    }
    // The length test must come first, since end may have wrapped on a short span. From 128 bytes
    // on, with plain stores, end is at least 95 and begin at most 33. The second test ensures
    // three aligned vectors in the middle; failing either, unaligned plain stores do the whole
    // inside, even when streaming.
    if (length < 4 * alignment || end < begin + 96) {
        swapRangeAvx2(src, dst, 2, length - 2);
        return;
    }

    if (streaming) {
        // Stops exactly at begin, so that no plain store touches the first streamed cache line.
        swapRangeAvx2(src, dst, 2, begin);
    } else {
        // begin is at most 33 here, so this one vector over bytes 2 to 33 closes the gap before
        // it.
        storeUnaligned32(dst + 2, swapAt32(src, 2));
    }
    std::size_t k = begin;
    // 32 % 3 is 2, so the phase changes with each vector and repeats after three, which is 96
    // bytes. These tables therefore stay right only while k moves in multiples of 96.
    const __m256i low0 = lowShuffle32(k), next0 = nextShuffle32(k);
    const __m256i low1 = lowShuffle32(k + 32), next1 = nextShuffle32(k + 32);
    const __m256i low2 = lowShuffle32(k + 64), next2 = nextShuffle32(k + 64);
    __m256i a = load32(src + k - 2);
    // The load at k + 190 ends at k + 222, 30 bytes beyond the last store, so the source needs a
    // bound of its own. With end at length - 2, the first test alone could let it read 28 bytes
    // too far.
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
        // g was loaded at k + 190, which is k - 2 once k has moved on, so the next round starts
        // with it already loaded.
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
    // Up to two more vectors can use the carried load, the second with the tables for k + 32.
    // After that k may be out of phase with low0, so the loop below looks its tables up from k.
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
    // Takes over where a carried load would pass the end of the source: swapAt32 reads up to k +
    // 34 instead of k + 62. With k at length - 34 that is exactly the end.
    for (; k < end; k += 32) {
        storeAligned32<streaming>(dst + k, swapAt32(src, k));
    }
    if (streaming) {
        swapRangeAvx2(src, dst, end, length - 2);
    } else {
        // end is at least length - 33 here, so a vector over length - 34 to length - 3 leaves no
        // gap after the aligned stores.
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
    // begin is at most 31, so one vector from the row's first byte reaches it. Its first load
    // takes in two bytes of the source row before this one.
    if (begin != 0) {
        storeUnaligned32(dst, swapCarried32(load32(src - 2), load32(src + 30), lowShuffle32(0),
                                            nextShuffle32(0)));
    }
    std::size_t k = begin;
    __m256i a = load32(src + k - 2);
    // A bound on end is enough here, unlike in swapSpanAvx2: the loads run at most 30 bytes past
    // the row, into the source row that follows it in memory.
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
    // begin and end are both aligned, so 0, 32 or 64 bytes remain, and the steps of 96 and 192
    // have kept k in phase with low0.
    if (k < end) {
        const __m256i b = load32(src + k + 30);
        storeAligned32<false>(dst + k, swapCarried32(a, b, low0, next0));
        if (k + 32 < end) {
            storeAligned32<false>(dst + k + 32,
                                  swapCarried32(b, load32(src + k + 62), low1, next1));
        }
    }
    // The closing vector overlaps the aligned ones and starts at a phase of its own, hence the
    // fresh table lookup.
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
    // A row of 640 pixels is 1920 bytes, or 60 vectors, so the values found for row 1 hold for the
    // rest. At 642 pixels, 1926 bytes, the alignment shifts by 6 from row to row.
    const bool sameAlignment = rowLength % 32 == 0;
    std::size_t begin = 0, end = 0;
    __m256i low0 = _mm256_setzero_si256(), next0 = low0, low1 = low0, next1 = low0, low2 = low0,
            next2 = low0;
    for (std::size_t r = 1; r + 1 < rows; r++) {
        const unsigned char* from = src + (rows - 1 - r) * rowLength;
        unsigned char* to = dst + r * rowLength;
        if (r == 1 || !sameAlignment) {
            // With rows of at least 64 bytes, begin is at most 31 and end at least 33, so at least
            // one aligned vector fits between them.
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
    // Below 192 bytes end might wrap, so that test comes first. Spans without two whole cache
    // lines in the middle are copied with plain stores.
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
    // The middle is a multiple of 64 bytes, so after steps of 128 at most one cache line is left.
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

// Rows follow one another without padding, so an unflipped frame is treated as one long span,
// while a flipped one is built row by row from the last source row back to the first.
template <bool streaming>
__attribute__((target("avx2"))) void convertAvx2(const unsigned char* src, unsigned char* dst,
                                                 std::size_t rowLength, std::size_t rows,
                                                 bool swapRedBlue, bool flipRows) {
    if (!flipRows) {
        const std::size_t length = rowLength * rows;
        if constexpr (streaming) {
            // A piece is 12288 bytes, which is 4096 pixels and 192 cache lines, so each one starts
            // on a whole pixel and at the same offset within a cache line as dst.
            for (std::size_t at = 0; at < length; at += streamingPiece) {
                const std::size_t n = length - at < streamingPiece ? length - at : streamingPiece;
                // The next piece is named only if it is a full one, which keeps the prefetches
                // inside the source. For 30000 bytes, the piece at 0 names the one at 12288, and
                // the later two name themselves.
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
        // This row ends where the source ends, so it needs swapSpanAvx2, which reads nothing
        // outside its span; the inner-row loop would read past it.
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
        // Streamed stores are weakly ordered, so the fence makes them visible before any store
        // that later announces the frame as ready.
        _mm_sfence();
    }
}

} // namespace

// Turns the runtime flag into a template argument, so the store kind is fixed at compile time
// inside the loops. The CPU must support AVX2.
void convertAvx2(const unsigned char* src, unsigned char* dst, std::size_t rowLength,
                 std::size_t rows, bool swapRedBlue, bool flipRows, bool streaming) {
    if (streaming) {
        convertAvx2<true>(src, dst, rowLength, rows, swapRedBlue, flipRows);
    } else {
        convertAvx2<false>(src, dst, rowLength, rows, swapRedBlue, flipRows);
    }
}

} // namespace conversionPaths
