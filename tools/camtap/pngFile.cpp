#include "pngFile.h"

#include <png.h>

#include <cstring>

namespace camtap_tool {

bool encodePng(const unsigned char* rgb, int width, int height, std::vector<unsigned char>& png,
               std::string& error) {
    // libpng's simplified interface reports errors in the image structure, without longjmp.
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    image.width = static_cast<png_uint_32>(width);
    image.height = static_cast<png_uint_32>(height);
    image.format = PNG_FORMAT_RGB;
    // The bound libpng gives is the raw size plus its overhead: one encoding, then a trim.
    png.resize(PNG_IMAGE_PNG_SIZE_MAX(image));
    png_alloc_size_t size = png.size();
    bool encoded =
        png_image_write_to_memory(&image, png.data(), &size, 0, rgb, width * 3, nullptr) != 0;
    png.resize(encoded ? size : 0);
    if (!encoded) {
        error = image.message;
    }
    png_image_free(&image);
    return encoded;
}

} // namespace camtap_tool
