/*
 * Judges a screenshot against the picture a virtual camera should have produced. Callers count
 * rows from the bottom while the screenshot stores them top-down, so rows are converted with
 * height - 1 - y. matchCameraPicture has to read the frame number out of the picture first,
 * because only that number tells it which frame to render for comparison. Every early return
 * leaves mismatched at 1.0, so an unusable picture counts as a complete mismatch.
 */
#include "pictureCheck.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace demo_test {

// A channel is high from 240 and low up to 15, which absorbs rounding; 200,0,0 is neither and
// gives "other".
std::string colourAt(const screenImage& shot, int x, int yFromBottom) {
    const std::uint8_t* p = shot.at(x, shot.height - 1 - yFromBottom);
    auto high = [](std::uint8_t v) { return v >= 240; };
    auto low = [](std::uint8_t v) { return v <= 15; };
    if (high(p[0]) && low(p[1]) && low(p[2])) {
        return "red";
    }
    if (low(p[0]) && low(p[1]) && high(p[2])) {
        return "blue";
    }
    if (low(p[0]) && high(p[1]) && low(p[2])) {
        return "green";
    }
    if (high(p[0]) && high(p[1]) && high(p[2])) {
        return "white";
    }
    if (low(p[0]) && low(p[1]) && low(p[2])) {
        return "black";
    }
    return "other";
}

pictureMatch matchCameraPicture(const screenImage& shot, int x, int w, int h,
                                const platform_testing::VirtualCamera& camera,
                                const platform_testing::PictureSettings& settings) {
    pictureMatch match;
    if (x < 0 || x + w > shot.width || h > shot.height) {
        return match;
    }
    // The camera's own layout: bottom-up rows, blue-green-red pixels.
    std::vector<std::uint8_t> bgr(size_t(w) * h * 3);
    for (int r = 0; r < h; r++) {
        for (int c = 0; c < w; c++) {
            const std::uint8_t* p = shot.at(x + c, shot.height - 1 - r);
            std::uint8_t* q = &bgr[(size_t(r) * w + c) * 3];
            q[0] = p[2];
            q[1] = p[1];
            q[2] = p[0];
        }
    }
    // Samples the middle of each corner block, in the order top left, top right, bottom left,
    // bottom right. For 320 x 240, b is 30, so the samples lie 15 pixels in. They are taken before
    // the counter is read, so an illegible picture still reports its corners.
    int b = std::max(1, std::min(w, h) / 8);
    match.corners = colourAt(shot, x + b / 2, h - 1 - b / 2) + " " +
                    colourAt(shot, x + w - 1 - b / 2, h - 1 - b / 2) + " " +
                    colourAt(shot, x + b / 2, b / 2) + " " +
                    colourAt(shot, x + w - 1 - b / 2, b / 2);
    match.legible = platform_testing::readFrameNumber(bgr.data(), w, h, &match.frame);
    if (!match.legible) {
        return match;
    }
    std::vector<std::uint8_t> expected =
        platform_testing::expectedFrame(camera, match.frame, 0, settings);
    // The loop below indexes both buffers with one counter, so their sizes must agree.
    if (expected.size() != bgr.size()) {
        return match;
    }
    size_t off = 0;
    for (size_t i = 0; i < bgr.size(); i += 3) {
        for (size_t k = 0; k < 3; k++) {
            if (std::abs(int(bgr[i + k]) - int(expected[i + k])) > 4) {
                off++;
                // Counts a pixel once, however many of its channels are off.
                break;
            }
        }
    }
    match.mismatched = double(off) / double(size_t(w) * h);
    return match;
}

bool blackOutside(const screenImage& shot, const std::vector<rectangle>& pictures,
                  std::string* firstNonBlack) {
    for (int y = 0; y < shot.height; y++) {
        int fromBottom = shot.height - 1 - y;
        for (int x = 0; x < shot.width; x++) {
            bool inside = false;
            for (const rectangle& r : pictures) {
                // The rectangles stand on the bottom edge, so only their upper limit needs a test.
                inside = inside || (x >= r.x && x < r.x + r.w && fromBottom < r.h);
            }
            const std::uint8_t* p = shot.at(x, y);
            if (!inside && (p[0] != 0 || p[1] != 0 || p[2] != 0)) {
                *firstNonBlack = "pixel (" + std::to_string(x) + ", " + std::to_string(fromBottom) +
                                 " from the bottom) is " + std::to_string(p[0]) + "," +
                                 std::to_string(p[1]) + "," + std::to_string(p[2]);
                return false;
            }
        }
    }
    return true;
}

} // namespace demo_test
