// How close each decoder's picture comes to the picture a camera compressed: the platform's MJPG
// decode, accurate and fast, against ffmpeg's and GStreamer's (bench/mjpeg-quality.sh runs those
// and this).
//
//   mjpeg_quality prepare SOURCE QUALITY DIR   SOURCE is a JPEG file or "pattern" (the virtual
//                                              camera's picture at 1280x720); writes the picture
//                                              as DIR/original.bgr (top row first), its 4:2:2
//                                              JPEG at QUALITY as DIR/frame.jpg and the
//                                              platform's decodes of it as DIR/camtap.bgr
//                                              (accurate) and DIR/camtap-fast.bgr (fast);
//                                              prints "WIDTH HEIGHT"
//   mjpeg_quality psnr ORIGINAL DECODED        the PSNR of DECODED against ORIGINAL, in dB
#include "devices/virtual/pattern.h"
#include "frameConversion.h"
#include "jpegSamples.h"
#include "media/formats.h"
#include "win32/testing.h"

#include <turbojpeg.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// A bottom-up frame top row first, by the library's own conversion (as GetPixels with its rows
// flipped delivers it).
Bytes topDown(const Bytes& bottomUp, int width, int height) {
    Bytes picture(bottomUp.size());
    convertFrameReference(bottomUp.data(), picture.data(), width, height, false, true);
    return picture;
}

// The source picture, top row first, its width cut to a multiple of 16 so that every decoder
// sees whole blocks across.
bool sourcePicture(const std::string& source, Bytes& picture, int& width, int& height) {
    if (source == "pattern") {
        platform_testing::VirtualCamera camera = platform_testing::defaultCamera(0);
        width = camera.width = 1280;
        height = camera.height = 720;
        picture = topDown(platform_testing::expectedFrame(camera, 0), width, height);
        return true;
    }
    const Bytes jpeg = jpegsamples::readFile(source);
    const std::optional<std::pair<int, int>> size = jpegsamples::jpegSize(jpeg);
    const Bytes full = jpegsamples::referenceDecode(jpeg, false, true);
    if (!size || full.empty())
        return false;
    const int fullWidth = size->first;
    height = size->second;
    width = fullWidth & ~15;
    if (width == 0)
        return false;
    picture.resize(static_cast<std::size_t>(width) * height * 3);
    for (int y = 0; y < height; ++y)
        std::memcpy(&picture[y * width * 3], &full[y * fullWidth * 3], width * 3);
    return true;
}

int prepare(const std::string& source, int quality, const std::string& dir) {
    Bytes picture;
    int width = 0, height = 0;
    if (!sourcePicture(source, picture, width, height)) {
        std::fprintf(stderr, "mjpeg_quality: %s is no picture\n", source.c_str());
        return 1;
    }
    tjhandle handle = tjInitCompress();
    unsigned char* jpeg = nullptr;
    unsigned long size = 0;
    const bool encoded = tjCompress2(handle, picture.data(), width, width * 3, height, TJPF_BGR,
                                     &jpeg, &size, TJSAMP_422, quality, 0) == 0;
    tjDestroy(handle);
    if (!encoded)
        return 1;
    Bytes frame(jpeg, jpeg + size);
    tjFree(jpeg);
    // One decoder for both, switched between frames as the decode quality setting switches it.
    platform::MjpgDecoder decoder;
    decoder.configure(width, height);
    Bytes accurate(picture.size());
    Bytes fast(picture.size());
    if (!decoder.decode(frame.data(), frame.size(), accurate.data()))
        return 1;
    decoder.setFast(true);
    if (!decoder.decode(frame.data(), frame.size(), fast.data()))
        return 1;
    if (!jpegsamples::writeFile(dir + "/original.bgr", picture) ||
        !jpegsamples::writeFile(dir + "/frame.jpg", frame) ||
        !jpegsamples::writeFile(dir + "/camtap.bgr", topDown(accurate, width, height)) ||
        !jpegsamples::writeFile(dir + "/camtap-fast.bgr", topDown(fast, width, height)))
        return 1;
    std::printf("%d %d\n", width, height);
    return 0;
}

int psnr(const std::string& originalPath, const std::string& decodedPath) {
    const Bytes original = jpegsamples::readFile(originalPath);
    const Bytes decoded = jpegsamples::readFile(decodedPath);
    if (original.empty() || original.size() != decoded.size()) {
        std::fprintf(stderr, "mjpeg_quality: %s is not the size of %s\n", decodedPath.c_str(),
                     originalPath.c_str());
        return 1;
    }
    double squares = 0;
    for (std::size_t i = 0; i < original.size(); ++i) {
        const double error = static_cast<double>(decoded[i]) - original[i];
        squares += error * error;
    }
    const double mean = squares / static_cast<double>(original.size());
    std::printf("%.2f\n", mean == 0 ? INFINITY : 10 * std::log10(255.0 * 255.0 / mean));
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "prepare" && argc == 5)
        return prepare(argv[2], std::atoi(argv[3]), argv[4]);
    if (mode == "psnr" && argc == 4)
        return psnr(argv[2], argv[3]);
    std::fprintf(stderr, "usage: mjpeg_quality prepare SOURCE QUALITY DIR | psnr ORIGINAL "
                         "DECODED\n");
    return 2;
}
