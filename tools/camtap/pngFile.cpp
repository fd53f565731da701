#include "pngFile.h"

#include <png.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace camtap_tool {

bool writePng(const std::string& path, const unsigned char* rgb, int width, int height,
              std::string& error) {
    // The file is opened here rather than by libpng so that a failure names the system's reason.
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) {
        error = std::strerror(errno);
        return false;
    }
    // libpng's simplified interface reports errors in the image structure, without longjmp.
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    image.width = static_cast<png_uint_32>(width);
    image.height = static_cast<png_uint_32>(height);
    image.format = PNG_FORMAT_RGB;
    bool written = png_image_write_to_stdio(&image, file, 0, rgb, width * 3, nullptr) != 0;
    if (!written) {
        error = image.message;
    }
    png_image_free(&image);
    if (std::fflush(file) != 0 && written) {
        error = std::strerror(errno);
        written = false;
    }
    if (std::fclose(file) != 0 && written) {
        error = std::strerror(errno);
        written = false;
    }
    if (!written) {
        std::remove(path.c_str()); // no truncated picture left behind
    }
    return written;
}

} // namespace camtap_tool
