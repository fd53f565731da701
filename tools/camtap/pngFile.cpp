#include "pngFile.h"

#include <png.h>

#include <cstring>

namespace camtap_tool {

namespace {

bool encode(const void* pixels, int width, int height, png_uint_32 format, int rowBytes,
            std::vector<unsigned char>& png, std::string& error) {
    // libpng's simplified interface reports errors in the image structure, without longjmp.
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    image.width = static_cast<png_uint_32>(width);
    image.height = static_cast<png_uint_32>(height);
    image.format = format;
    // The bound libpng gives is the raw size plus its overhead: one encoding, then a trim.
    png.resize(PNG_IMAGE_PNG_SIZE_MAX(image));
    png_alloc_size_t size = png.size();
    bool encoded =
        png_image_write_to_memory(&image, png.data(), &size, 0, pixels, rowBytes, nullptr) != 0;
    png.resize(encoded ? size : 0);
    if (!encoded) {
        error = image.message;
    }
    png_image_free(&image);
    return encoded;
}

} // namespace

bool encodePng(const unsigned char* rgb, int width, int height, std::vector<unsigned char>& png,
               std::string& error) {
    return encode(rgb, width, height, PNG_FORMAT_RGB, width * 3, png, error);
}

bool encodeGrey16Png(const unsigned short* grey, int width, int height,
                     std::vector<unsigned char>& png, std::string& error) {
    // The row stride of the simplified interface counts components, here 16-bit values.
    return encode(grey, width, height, PNG_FORMAT_LINEAR_Y, width, png, error);
}

} // namespace camtap_tool
