// The SSSE3 path of the frame conversion.
#include "frameConversionPaths.h"

namespace conversionPaths {

namespace {

// An unflipped frame is one span, or a run of pieces when streaming; a flipped one goes row by
// row, from the last source row to the first. Rows are taken to be contiguous, with no padding
// between them.
template <bool streaming>
__attribute__((target("ssse3"))) void convertSsse3(const unsigned char* src, unsigned char* dst,
                                                   std::size_t rowLength, std::size_t rows,
                                                   bool swapRedBlue, bool flipRows) {
    if (!flipRows) {
        const std::size_t length = rowLength * rows;
        if constexpr (streaming) {
            for (std::size_t at = 0; at < length; at += streamingPiece) {
                const std::size_t n = length - at < streamingPiece ? length - at : streamingPiece;
                // Only a full following piece is prefetched, as the span functions reach as far
                // into upcoming as into their own source. The last pieces name themselves and so
                // stay inside the frame.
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
            // With three rows, destination row 0 reads source row 2 and prefetches row 1. The last
            // destination row has no source row before it and names its own.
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

} // namespace

// Picks the template instance for the store kind, so the inner loops carry no runtime test for it.
// The CPU must support SSSE3.
void convertSsse3(const unsigned char* src, unsigned char* dst, std::size_t rowLength,
                  std::size_t rows, bool swapRedBlue, bool flipRows, bool streaming) {
    if (streaming) {
        convertSsse3<true>(src, dst, rowLength, rows, swapRedBlue, flipRows);
    } else {
        convertSsse3<false>(src, dst, rowLength, rows, swapRedBlue, flipRows);
    }
}

} // namespace conversionPaths
