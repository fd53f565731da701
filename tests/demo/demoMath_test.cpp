// The demo's window-free arithmetic: projection, texture extent, frame rate, key codes.
#include "caseName.h"
#include "frameRate.h"
#include "keys.h"
#include "projection.h"

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

namespace {

// Where gluPerspective(fieldOfView, aspect, ...) after gluLookAt(eye (halfW, halfH, d), centre
// (halfW, halfH, 0), up +y) and a w x h viewport puts the point (x, y, 0), in window pixels.
void windowPixel(const pixelProjection& p, int w, int h, double x, double y, double* wx,
                 double* wy) {
    double f = 1.0 / std::tan(p.fieldOfView * M_PI / 360.0);
    double clipX = f / p.aspect * (x - p.halfW);
    double clipY = f * (y - p.halfH);
    double clipW = p.eyeDistance; // minus the eye-space z of the plane z = 0
    *wx = (clipX / clipW + 1.0) * w / 2.0;
    *wy = (clipY / clipW + 1.0) * h / 2.0;
}

struct projectionCase {
    int w, h;
    float halfW, halfH;
    const char* why;
};

void PrintTo(const projectionCase& c, std::ostream* os) {
    *os << c.w << "x" << c.h << " (" << c.why << ")";
}

class PixelProjection : public testing::TestWithParam<projectionCase> {};

// Each point of the plane z = 0 lands on the window pixel of the same coordinates, the origin
// at the lower-left corner, so frames are drawn at their own size where onDraw places them.
TEST_P(PixelProjection, PutsPlanePointsOnTheirWindowPixels) {
    const projectionCase& c = GetParam();
    pixelProjection p = pixelProjectionFor(c.w, c.h);
    EXPECT_FLOAT_EQ(p.halfW, c.halfW) << c.why;
    EXPECT_FLOAT_EQ(p.halfH, c.halfH) << c.why;
    const double points[][2] = {{0, 0}, {double(c.w), double(c.h)}, {320, 240}, {17.5, 3.25}};
    for (const auto& pt : points) {
        double wx = 0;
        double wy = 0;
        windowPixel(p, c.w, c.h, pt[0], pt[1], &wx, &wy);
        EXPECT_NEAR(wx, pt[0], 1e-3 * c.w) << c.why << " at x " << pt[0];
        EXPECT_NEAR(wy, pt[1], 1e-3 * c.h) << c.why << " at y " << pt[1];
    }
    // The plane lies between the clipping planes, or nothing would be drawn.
    EXPECT_LT(p.nearPlane, p.eyeDistance);
    EXPECT_GT(p.farPlane, p.eyeDistance);
}

INSTANTIATE_TEST_SUITE_P(
    WindowSizes, PixelProjection,
    testing::Values(projectionCase{1024, 768, 512.0f, 384.0f, "the program's window"},
                    projectionCase{1023, 767, 511.5f, 383.5f, "odd sizes keep the half pixel"},
                    projectionCase{640, 480, 320.0f, 240.0f, "a resized window"},
                    projectionCase{1, 1, 0.5f, 0.5f, "the smallest window"},
                    projectionCase{300, 1000, 150.0f, 500.0f, "taller than wide"}),
    [](const auto& info) { return casename::words(info.param.why); });

// The numbers of a 1024 x 768 window as a person would work them out.
TEST(PixelProjectionValues, ForTheProgramsWindow) {
    pixelProjection p = pixelProjectionFor(1024, 768);
    EXPECT_FLOAT_EQ(p.fieldOfView, 60.0f);
    EXPECT_NEAR(p.halfAngle, M_PI / 6.0, 1e-6);
    double eye = 384.0 / std::tan(M_PI / 6.0); // about 665.1
    EXPECT_NEAR(p.eyeDistance, eye, 1e-3);
    EXPECT_NEAR(p.nearPlane, eye / 10.0, 1e-3);
    EXPECT_NEAR(p.farPlane, eye * 10.0, 1e-2);
    EXPECT_NEAR(p.aspect, 1024.0 / 768.0, 1e-6);
}

// A minimised window reads height 0: the projection is that of height 1, as for the viewport,
// instead of an infinite aspect ratio and a zero eye distance.
TEST(PixelProjectionValues, HeightZeroIsTakenAsOne) {
    pixelProjection zero = pixelProjectionFor(800, 0);
    pixelProjection one = pixelProjectionFor(800, 1);
    EXPECT_TRUE(std::isfinite(zero.aspect));
    EXPECT_GT(zero.eyeDistance, 0.0f);
    EXPECT_GT(zero.nearPlane, 0.0f);
    EXPECT_FLOAT_EQ(zero.aspect, 800.0f);
    EXPECT_FLOAT_EQ(zero.halfH, one.halfH);
    EXPECT_FLOAT_EQ(zero.eyeDistance, one.eyeDistance);
    EXPECT_FLOAT_EQ(zero.nearPlane, one.nearPlane);
    EXPECT_FLOAT_EQ(zero.farPlane, one.farPlane);
}

struct extentCase {
    int width, height;
    bool fits;
    float maxU, maxV;
    const char* why;
};

void PrintTo(const extentCase& c, std::ostream* os) {
    *os << c.width << "x" << c.height << " (" << c.why << ")";
}

class TextureExtent : public testing::TestWithParam<extentCase> {};

TEST_P(TextureExtent, InA1024Texture) {
    const extentCase& c = GetParam();
    float maxU = 7.0f; // what the previous upload left
    float maxV = 9.0f;
    EXPECT_EQ(textureExtent(c.width, c.height, 1024, 1024, &maxU, &maxV), c.fits) << c.why;
    EXPECT_FLOAT_EQ(maxU, c.maxU) << c.why;
    EXPECT_FLOAT_EQ(maxV, c.maxV) << c.why;
}

INSTANTIATE_TEST_SUITE_P(
    Images, TextureExtent,
    testing::Values(extentCase{320, 240, true, 0.3125f, 0.234375f, "camera 0's frames"},
                    extentCase{640, 480, true, 0.625f, 0.46875f, "camera 1's frames"},
                    extentCase{1024, 1024, true, 1.0f, 1.0f, "exactly the texture's size"},
                    extentCase{641, 3, true, 641.0f / 1024.0f, 3.0f / 1024.0f, "odd sizes"},
                    extentCase{1025, 1, false, 7.0f, 9.0f, "one column too wide: unchanged"},
                    extentCase{1, 1025, false, 7.0f, 9.0f, "one row too tall: unchanged"}),
    [](const auto& info) { return casename::words(info.param.why); });

// The title follows the passes: set at once with no pass counted, then on the first pass more
// than one second later, with the passes of the interval before it (its first pass included).
TEST(FrameRateMeter, TitlesFollowTheIntervalRule) {
    frameRateMeter meter;
    meter.start(10.0);
    struct pass {
        double now;
        const char* title; // null: no new title
    };
    const pass passes[] = {
        {10.0, "camTap Demo App (0.0 FPS)"}, // first pass, the clock has not moved
        {10.25, nullptr},
        {10.5, nullptr},
        {11.0, nullptr},                      // exactly one second: not yet
        {11.25, "camTap Demo App (3.2 FPS)"}, // 4 passes from 10.0 over 1.25 s
        {11.5, nullptr},
        {12.25, nullptr},                    // exactly one second after 11.25
        {12.5, "camTap Demo App (2.4 FPS)"}, // 3 passes from 11.25 over 1.25 s
        {14.5, "camTap Demo App (0.5 FPS)"}, // one pass over two seconds
    };
    for (const pass& p : passes) {
        bool due = meter.beginPass(p.now);
        EXPECT_EQ(due, p.title != nullptr) << "at " << p.now;
        if (p.title != nullptr) {
            EXPECT_STREQ(meter.title, p.title) << "at " << p.now;
        }
    }
}

// Which GLFW 3 keys reach the application as each action character.
TEST(LegacyKeyCode, OnlyTheLettersThemselvesActAsLetters) {
    const char actions[] = {'S', 'D', 'R', 'T', 'Q'};
    for (char action : actions) {
        std::string reaching;
        for (int key = GLFW_KEY_UNKNOWN; key <= GLFW_KEY_LAST; key++) {
            if (char(legacyKeyCode(key) & 0xff) == action) {
                reaching += std::to_string(key) + " ";
            }
        }
        std::string expected = std::to_string(int(action)) + " ";
        if (action == 'D') {
            // GLFW 2's Right Super (256 + 68) read as 'D' too; the program always did that.
            expected += std::to_string(GLFW_KEY_RIGHT_SUPER) + " ";
        }
        EXPECT_EQ(reaching, expected) << "keys acting as " << action;
    }
}

TEST(LegacyKeyCode, SpecialKeysTakeTheirGlfw2Codes) {
    struct keyCase {
        int glfw3;
        int glfw2;
    };
    const keyCase cases[] = {
        {GLFW_KEY_ESCAPE, 257},     // reaches onKey as character 1
        {GLFW_KEY_LEFT_SHIFT, 287}, // not 'T' (340 & 0xff)
        {GLFW_KEY_KP_4, 306},       // not 'D' (324 & 0xff)
        {GLFW_KEY_F1, 258},          {GLFW_KEY_F25, 282},
        {GLFW_KEY_KP_9, 311},        {GLFW_KEY_MENU, 325},
        {GLFW_KEY_PRINT_SCREEN, -1}, // GLFW 2 had none
        {GLFW_KEY_UNKNOWN, -1},      {'A', 'A'},
        {GLFW_KEY_SPACE, ' '},       {GLFW_KEY_WORLD_2, GLFW_KEY_WORLD_2},
    };
    for (const keyCase& c : cases) {
        EXPECT_EQ(legacyKeyCode(c.glfw3), c.glfw2) << "GLFW 3 key " << c.glfw3;
    }
    EXPECT_EQ(char(legacyKeyCode(GLFW_KEY_ESCAPE) & 0xff), char(1));
}

} // namespace
