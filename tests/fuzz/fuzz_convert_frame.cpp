// convertFrame on every pixel loop this CPU has, with and without cache-bypassing stores, over
// sizes and switches from the input, byte for byte against the pixel-by-pixel reference. The
// buffers are exactly one frame long, so that AddressSanitizer sees any byte read or written
// past either end.
#include "frameConversion.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4)
        return 0;
    // Widths up to 1023 (both sides of every vector width and of the eight-pixel groups),
    // heights up to 63; the pixels come from the rest of the input, repeated.
    const int width = (data[0] | (data[1] << 8)) & 0x3FF;
    const int height = data[2] & 0x3F;
    const bool swapRedBlue = data[3] & 1;
    const bool flipRows = data[3] & 2;
    data += 4;
    size -= 4;
    const std::size_t bytes = static_cast<std::size_t>(width) * height * 3;
    std::vector<unsigned char> src(bytes);
    for (std::size_t i = 0; i < bytes; ++i)
        src[i] = size ? data[i % size] : static_cast<unsigned char>(i * 7);

    std::vector<unsigned char> expected(bytes, 0xA5);
    convertFrameReference(src.data(), expected.data(), width, height, swapRedBlue, flipRows);
    for (conversionPath path : {portableConversion, ssse3Conversion, avx2Conversion}) {
        if (!conversionPathAvailable(path))
            continue;
        for (bool streaming : {false, true}) {
            std::vector<unsigned char> got(bytes, 0xA5);
            convertFrameOnPath(path, streaming, src.data(), got.data(), width, height, swapRedBlue,
                               flipRows);
            if (got != expected)
                std::abort();
        }
    }
    std::vector<unsigned char> fast(bytes, 0xA5);
    convertFrameFast(src.data(), fast.data(), width, height, swapRedBlue, flipRows);
    if (fast != expected)
        std::abort();
    return 0;
}
