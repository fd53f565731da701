// `camtap grab` on a loopback device that a writer feeds with MJPEG: the PNG it writes is
// libjpeg-turbo's decode of the frame, top row first and red first.
#include "loopback_fixture.h"

#include <png.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <sys/wait.h>
#include <thread>

namespace {

using jpegsamples::Sampling;

std::vector<std::uint8_t> readRgbPng(const std::string& path, int* width, int* height) {
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    std::vector<std::uint8_t> pixels;
    if (!png_image_begin_read_from_file(&image, path.c_str()))
        return pixels;
    image.format = PNG_FORMAT_RGB;
    pixels.resize(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr))
        pixels.clear();
    *width = static_cast<int>(image.width);
    *height = static_cast<int>(image.height);
    png_image_free(&image);
    return pixels;
}

struct GrabCase {
    int width, height;
    Sampling sampling;
};

class LoopbackGrab : public looptest::LoopbackTest,
                     public ::testing::WithParamInterface<GrabCase> {};

// Catches: the tool's PNG not the decoded picture (rows or channels the wrong way round, a
// stride of the wrong size), a grab that does not end.
TEST_P(LoopbackGrab, ThePngIsTheDecodedFrame) {
    const GrabCase& c = GetParam();
    auto node = looptest::nodeLabelled(looptest::kBothLabel);
    ASSERT_TRUE(node);
    looptest::Pictures pictures(c.width, c.height, c.sampling, false, 7, 1);
    looptest::LoopFeed feed;
    std::string error;
    ASSERT_TRUE(feed.start(node->devPath, pictures, 15, &error)) << error;
    int device = looptest::deviceOf(*node);
    ASSERT_GE(device, 0);
    std::string png = "/tmp/camtap-loopback-grab.png";
    std::remove(png.c_str());
    std::string command = std::string(CAMTAP_TOOL) + " grab -d " + std::to_string(device) +
                          " -n 3 -o " + png + " >/dev/null";
    int status = std::system(command.c_str());
    feed.stop();
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command;
    int width = 0, height = 0;
    std::vector<std::uint8_t> pixels = readRgbPng(png, &width, &height);
    EXPECT_EQ(width, c.width);
    EXPECT_EQ(height, c.height);
    EXPECT_TRUE(pixels == pictures.reference(7, true, true)) << "differs from tjDecompress2's";
    std::remove(png.c_str());
}

INSTANTIATE_TEST_SUITE_P(Table, LoopbackGrab,
                         ::testing::Values(GrabCase{1280, 720, Sampling::s422},
                                           GrabCase{1920, 1080, Sampling::s420},
                                           GrabCase{1280, 720, Sampling::grey}),
                         [](const auto& info) {
                             return std::to_string(info.param.height) + "p" +
                                    jpegsamples::samplingName(info.param.sampling);
                         });

} // namespace
