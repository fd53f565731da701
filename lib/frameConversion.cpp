/*
 * Copies frames of packed 3-byte pixels, optionally swapping the first and third byte of each
 * pixel and reversing the row order. convertFrameFast picks an instruction set from the CPU and
 * streaming stores from the frame size, then passes both to convertFrameOnPath, which runs the
 * portable code here or a vector routine from conversionPaths. Both choices rest on values worked
 * out once and kept in function-local statics. Rows lie width * 3 bytes apart without padding, and
 * source and destination must not overlap.
 */
#include "frameConversion.h"

#include "frameConversionPaths.h"

#include <cpuid.h>

#include <cstdint>
#include <cstring>

namespace {

using conversionPaths::swapPixels;

std::size_t cacheBytesFromLeaf(unsigned int leaf) {
    std::size_t largest = 0;
    // Each index describes one cache and type 0 ends the list; the bound of 16 ends the loop if
    // that entry never comes.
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
        // CPUID stores each of these less one. 16 ways, 1 partition, 64-byte lines and 32768 sets
        // make 32 MiB.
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
    // Leaf 4 is the fallback, both when the extended leaf is absent and when it lists no data
    // cache.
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
    // Widened before multiplying, so that the sizes of large frames are not computed in int.
    const std::size_t rowLength = static_cast<std::size_t>(width) * 3;
    const std::size_t rows = static_cast<std::size_t>(height);

    if (!swapRedBlue && !flipRows) {
        std::memcpy(dst, src, rowLength * rows);
        return;
    }

    if (!swapRedBlue) {
        for (std::size_t r = 0; r < rows; r++) {
            // With 3 rows, destination row 0 comes from source row 2.
            std::memcpy(dst + r * rowLength, src + (rows - 1 - r) * rowLength, rowLength);
        }
        return;
    }

    if (!flipRows) {
        // Without padding or a flip the frame is one run of pixels, so row ends need no care.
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
        // Takes what the blocks of eight left: 4 of 20 pixels, or the whole frame when it has 8 or
        // fewer.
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
        // With two 6-byte rows, s starts at 6, reaches 12 and steps back to 0. After the last row
        // the step would take the unsigned index below zero.
        if (r + 1 < rows) {
            s -= 2 * rowLength;
        }
    }
}

bool conversionPathAvailable(conversionPath path) {
    // Fills in the feature data read below, which matters if this runs before the program's
    // constructors have.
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

// A third of the largest data cache, about 10.7 MiB for 32 MiB, or 8 MiB when the CPU describes
// none.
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

// The caller must know that the CPU supports the path, as nothing here tests it. The portable path
// ignores streamingStores.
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
        conversionPaths::convertSsse3(src, dst, rowLength, rows, swapRedBlue, flipRows,
                                      streamingStores);
        return;
    case avx2Conversion:
        conversionPaths::convertAvx2(src, dst, rowLength, rows, swapRedBlue, flipRows,
                                     streamingStores);
        return;
    }
}

void convertFrameFast(const unsigned char* src, unsigned char* dst, int width, int height,
                      bool swapRedBlue, bool flipRows) {
    if (width <= 0 || height <= 0) {
        return;
    }
    // A 1920x1080 frame is 6,220,800 bytes and stays below a 10.7 MiB threshold; 3840x2160, at
    // 24,883,200, goes over it and is streamed.
    const std::size_t frameLength =
        static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3;
    convertFrameOnPath(preferredConversionPath(), frameLength > streamingThresholdBytes(), src, dst,
                       width, height, swapRedBlue, flipRows);
}
