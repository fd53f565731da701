// The MJPEG decompressor's decoder on arbitrary bytes: configured for a frame size from the
// input (as a connection configures it), then handed the rest as one sample. The output is
// one RGB24 frame followed by guard bytes: libjpeg is not instrumented, so a write past the
// frame shows only as a changed guard.
#include "media/formats.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4)
        return 0;
    // Frames up to 1023 x 1023, of which a seed's JPEG names its own size.
    const int width = ((data[0] | (data[1] << 8)) & 0x3FF) + 1;
    const int height = ((data[2] | (data[3] << 8)) & 0x3FF) + 1;
    data += 4;
    size -= 4;
    static platform::MjpgDecoder decoder; // made once, as a filter keeps its own
    decoder.configure(width, height);
    constexpr std::size_t guardBytes = 4096;
    const std::size_t frameBytes = platform::rgb24FrameBytes(width, height);
    std::vector<std::uint8_t> frame(frameBytes + guardBytes, 0xA5);
    decoder.decode(data, size, frame.data());
    for (std::size_t i = frameBytes; i < frame.size(); ++i)
        if (frame[i] != 0xA5)
            std::abort();
    return 0;
}
