// The library's reading of a device's format block: format type, block size and block bytes
// from the input, so widths and heights of every sign and size, blocks cut short and blocks of
// other types. The block is copied into an allocation of exactly its size, so that a read past
// it shows; an accepted size must give a frame an int can count.
#include "videoFormat.h"

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1)
        return 0;
    AM_MEDIA_TYPE type = {};
    type.majortype = MEDIATYPE_Video;
    type.subtype = MEDIASUBTYPE_RGB24;
    const GUID types[] = {FORMAT_VideoInfo, FORMAT_VideoInfo2, FORMAT_None, GUID_NULL};
    type.formattype = types[data[0] & 3];
    const bool nullBlock = data[0] & 4; // a block size with no block
    data += 1;
    size -= 1;
    unsigned char* block = nullptr;
    if (!nullBlock && size > 0) {
        block = static_cast<unsigned char*>(std::malloc(size));
        std::memcpy(block, data, size);
    }
    type.cbFormat = static_cast<ULONG>(size);
    type.pbFormat = block;

    int width = -7, height = -7;
    bool topDown = false;
    if (readVideoFormatSize(&type, &width, &height, &topDown)) {
        if (width < 0 || height < 0 ||
            static_cast<long long>(width) * height * 3 > static_cast<long long>(INT_MAX))
            std::abort();
        if (!block || (type.formattype != FORMAT_VideoInfo && type.formattype != FORMAT_VideoInfo2))
            std::abort();
        const BITMAPINFOHEADER& header =
            type.formattype == FORMAT_VideoInfo
                ? reinterpret_cast<const VIDEOINFOHEADER*>(block)->bmiHeader
                : reinterpret_cast<const VIDEOINFOHEADER2*>(block)->bmiHeader;
        if (width != header.biWidth || topDown != (header.biHeight < 0) ||
            static_cast<long long>(height) != (header.biHeight < 0
                                                   ? -static_cast<long long>(header.biHeight)
                                                   : static_cast<long long>(header.biHeight)))
            std::abort();
    } else if (width != -7 || height != -7) {
        std::abort(); // a refusal writes nothing
    }
    std::free(block);
    return 0;
}
