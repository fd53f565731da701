// Shared by the test-picture tests: reading pixels of a packed BGR frame by picture position.
#pragma once

#include "win32/testing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace pattern_test {

using platform_testing::PixelFormat;
using platform_testing::VirtualCamera;

struct Bgr {
    int b, g, r;
};

inline VirtualCamera camera(int width, int height, PixelFormat format = PixelFormat::RGB24,
                            bool topDown = false) {
    VirtualCamera c;
    c.width = width;
    c.height = height;
    c.format = format;
    c.topDown = topDown;
    return c;
}

// The pixel at (x, y) of the picture, y counted from the top, in a frame stored bottom-up
// (or top-down).
inline Bgr pixel(const std::uint8_t* frame, int width, int height, int x, int y,
                 bool topDown = false) {
    const int memoryRow = topDown ? y : height - 1 - y;
    const std::uint8_t* p = frame + (static_cast<std::size_t>(memoryRow) * width + x) * 3;
    return {p[0], p[1], p[2]};
}

// Corner block side, as pattern.h documents it.
inline int markerSize(int width, int height) {
    return std::max(1, std::min(width, height) / 8);
}

struct Marker {
    const char* name;
    bool right, bottom;
    Bgr colour;
};

inline const std::array<Marker, 4>& markers() {
    static const std::array<Marker, 4> all = {{
        {"red top-left", false, false, {0, 0, 255}},
        {"blue top-right", true, false, {255, 0, 0}},
        {"green bottom-left", false, true, {0, 255, 0}},
        {"white bottom-right", true, true, {255, 255, 255}},
    }};
    return all;
}

// Checks every pixel of each corner block, leaving out `margin` pixels along the block's inner
// edges (where lossy formats blur), against its colour within `tolerance` per channel.
inline void expectMarkers(const std::uint8_t* frame, int width, int height, int tolerance,
                          int margin, bool topDown = false) {
    const int b = markerSize(width, height);
    for (const Marker& m : markers()) {
        int worst = 0;
        for (int dy = 0; dy < b - margin; ++dy) {
            for (int dx = 0; dx < b - margin; ++dx) {
                const int x = m.right ? width - 1 - dx : dx;
                const int y = m.bottom ? height - 1 - dy : dy;
                const Bgr p = pixel(frame, width, height, x, y, topDown);
                worst = std::max({worst, std::abs(p.b - m.colour.b), std::abs(p.g - m.colour.g),
                                  std::abs(p.r - m.colour.r)});
            }
        }
        EXPECT_LE(worst, tolerance) << m.name << " block at " << width << "x" << height;
    }
}

// Mean absolute difference per byte.
inline double meanDifference(const std::vector<std::uint8_t>& a, const std::uint8_t* b) {
    long long sum = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        sum += std::abs(static_cast<int>(a[i]) - static_cast<int>(b[i]));
    return static_cast<double>(sum) / static_cast<double>(a.size());
}

} // namespace pattern_test
