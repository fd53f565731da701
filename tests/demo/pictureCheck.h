// Compares a camera's picture, as the demo draws it, with the picture the camera produces.
#pragma once

#include "x11Session.h"
#include "win32/testing.h"

#include <cstdint>
#include <string>

namespace demo_test {

struct pictureMatch {
    bool legible = false;    // the frame counter could be read
    std::uint32_t frame = 0; // the frame number it shows
    double mismatched = 1.0; // fraction of pixels off by more than a rounding step
    std::string corners;     // what the four corner blocks show, e.g. "red blue green white"
};

// Reads the w x h rectangle whose lower-left corner is at window pixel (x, 0), bottom row
// first, and compares it with the frame of `camera` whose number its counter shows, as the
// camera renders it with `settings`.
pictureMatch matchCameraPicture(const screenImage& shot, int x, int w, int h,
                                const platform_testing::VirtualCamera& camera,
                                const platform_testing::PictureSettings& settings = {});

// Name of the colour at window pixel (x, y counted from the bottom): "red", "blue", "green",
// "white", "black" or "other".
std::string colourAt(const screenImage& shot, int x, int yFromBottom);

// True when every pixel outside the given rectangles (lower-left corners on the bottom edge) is
// black.
struct rectangle {
    int x, w, h;
};
bool blackOutside(const screenImage& shot, const std::vector<rectangle>& pictures,
                  std::string* firstNonBlack);

} // namespace demo_test
