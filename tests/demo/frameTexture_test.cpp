// The texture quad, the pixel projection and the two-device application, in a real OpenGL
// context on a private X server, read back pixel by pixel.
#include "caseName.h"
#include "frameTexture.h"
#include "triangleApp.h"
#include "x11Session.h"

#include "win32/testing.h"

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

using namespace demo_test;

namespace {

constexpr int windowWidth = 1024;
constexpr int windowHeight = 768;

// A hidden 1024 x 768 window with the program's projection, drawn into its back buffer.
class GlWindow : public testing::Test {
  protected:
    void SetUp() override {
        std::string missing;
        if (!x11ToolsInstalled(&missing)) {
            GTEST_SKIP() << "not installed: " << missing;
        }
        std::string error;
        ASSERT_TRUE(server.start(&error)) << error;
        setenv("DISPLAY", server.display().c_str(), 1);
        unsetenv("WAYLAND_DISPLAY");
        keepGlDriverLoaded();
        ASSERT_EQ(glfwInit(), GLFW_TRUE);
        glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
        window = glfwCreateWindow(windowWidth, windowHeight, "frameTexture test", nullptr, nullptr);
        ASSERT_NE(window, nullptr);
        glfwMakeContextCurrent(window);
        beginPass();
    }

    void TearDown() override {
        if (window != nullptr) {
            glfwDestroyWindow(window);
        }
        glfwTerminate();
    }

    // What the main loop does before onDraw.
    void beginPass() {
        glViewport(0, 0, windowWidth, windowHeight);
        glClearColor(0, 0, 0, 0);
        glClear(GL_COLOR_BUFFER_BIT);
        setupPixelProjection();
    }

    // The back buffer, rows bottom-up, RGB.
    std::vector<unsigned char> readBack() {
        glFinish();
        std::vector<unsigned char> pixels(size_t(windowWidth) * windowHeight * 3);
        glReadBuffer(GL_BACK);
        glPixelStorei(GL_PACK_ALIGNMENT, 1);
        glReadPixels(0, 0, windowWidth, windowHeight, GL_RGB, GL_UNSIGNED_BYTE, pixels.data());
        return pixels;
    }

    xvfbServer server;
    GLFWwindow* window = nullptr;
};

// The program never frees a texture; the tests give back what they made, so that the leak
// checker sees only real leaks.
struct ownedTexture : frameTexture {
    using frameTexture::frameTexture;
    ~ownedTexture() {
        glDeleteTextures(1, textureName);
        delete[] textureName;
    }
};

void release(frameTexture* texture) {
    if (texture != nullptr) {
        glDeleteTextures(1, texture->textureName);
        delete[] texture->textureName;
        delete texture;
    }
}

// A tightly packed RGB image in which every pixel differs from its neighbours.
std::vector<unsigned char> testImage(int w, int h, int seed) {
    std::vector<unsigned char> image(size_t(w) * h * 3);
    for (int y = 0; y < h; y++) {
        for (int x = 0; x < w; x++) {
            unsigned char* p = &image[(size_t(y) * w + x) * 3];
            p[0] = (unsigned char)(x * 7 + seed);
            p[1] = (unsigned char)(y * 13 + seed * 3);
            p[2] = (unsigned char)((x ^ y) * 5 + 40);
        }
    }
    return image;
}

// Pixels of the back buffer that differ from the image drawn at (x0, y0), image row 0 at the
// bottom; a difference of one step is filtering rounding.
int differences(const std::vector<unsigned char>& screen, const std::vector<unsigned char>& image,
                int w, int h, int x0, int y0, std::string* first) {
    int count = 0;
    for (int y = 0; y < h; y++) {
        for (int x = 0; x < w; x++) {
            const unsigned char* s = &screen[(size_t(y0 + y) * windowWidth + x0 + x) * 3];
            const unsigned char* p = &image[(size_t(y) * w + x) * 3];
            for (int k = 0; k < 3; k++) {
                if (std::abs(int(s[k]) - int(p[k])) > 1) {
                    if (count == 0) {
                        *first = "image pixel (" + std::to_string(x) + ", " + std::to_string(y) +
                                 ") shows " + std::to_string(s[0]) + "," + std::to_string(s[1]) +
                                 "," + std::to_string(s[2]) + " instead of " +
                                 std::to_string(p[0]) + "," + std::to_string(p[1]) + "," +
                                 std::to_string(p[2]);
                    }
                    count++;
                    break;
                }
            }
        }
    }
    return count;
}

// Pixels outside [x0, x0 + w) x [y0, y0 + h) that are not black.
int litOutside(const std::vector<unsigned char>& screen, int x0, int y0, int w, int h) {
    int count = 0;
    for (int y = 0; y < windowHeight; y++) {
        for (int x = 0; x < windowWidth; x++) {
            bool inside = x >= x0 && x < x0 + w && y >= y0 && y < y0 + h;
            const unsigned char* s = &screen[(size_t(y) * windowWidth + x) * 3];
            if (!inside && (s[0] | s[1] | s[2]) != 0) {
                count++;
            }
        }
    }
    return count;
}

struct drawCase {
    int w, h, x, y;
    const char* why;
};

void PrintTo(const drawCase& c, std::ostream* os) {
    *os << c.w << "x" << c.h << " at " << c.x << "," << c.y << " (" << c.why << ")";
}

class FrameTextureDraw : public GlWindow, public testing::WithParamInterface<drawCase> {};

// The image appears at its own size at the given window pixel, first row at the bottom, each
// row where it belongs, and nothing else is drawn.
TEST_P(FrameTextureDraw, ShowsTheImageUprightAtItsWindowPixels) {
    const drawCase& c = GetParam();
    ownedTexture texture(1024, 1024, GL_RGB);
    std::vector<unsigned char> image = testImage(c.w, c.h, 11);
    texture.upload(image.data(), c.w, c.h, GL_RGB);
    texture.draw(c.x, c.y, c.w, c.h);
    std::vector<unsigned char> screen = readBack();
    std::string first;
    EXPECT_EQ(differences(screen, image, c.w, c.h, c.x, c.y, &first), 0) << c.why << ": " << first;
    EXPECT_EQ(litOutside(screen, c.x, c.y, c.w, c.h), 0) << c.why;
}

INSTANTIATE_TEST_SUITE_P(
    Images, FrameTextureDraw,
    testing::Values(drawCase{320, 240, 0, 0, "camera 0 at the lower-left corner"},
                    drawCase{640, 480, 320, 0, "camera 1 beside it"},
                    drawCase{641, 3, 100, 50, "odd width: rows of 1923 bytes must not shear"},
                    drawCase{5, 7, 1000, 700, "tiny image near the top-right corner"},
                    drawCase{1, 1, 0, 767, "one pixel in the top-left corner"}),
    [](const auto& info) { return casename::words(info.param.why); });

// Two quads drawn where onDraw puts them touch without a gap or an overlap.
TEST_F(GlWindow, SideBySideQuadsMeetWithoutAGap) {
    ownedTexture left(1024, 1024, GL_RGB);
    ownedTexture right(1024, 1024, GL_RGB);
    std::vector<unsigned char> a = testImage(320, 240, 1);
    std::vector<unsigned char> b = testImage(640, 480, 99);
    left.upload(a.data(), 320, 240, GL_RGB);
    right.upload(b.data(), 640, 480, GL_RGB);
    left.draw(0, 0, 320, 240);
    right.draw(320, 0, 640, 480);
    std::vector<unsigned char> screen = readBack();
    std::string first;
    EXPECT_EQ(differences(screen, a, 320, 240, 0, 0, &first), 0) << first;
    EXPECT_EQ(differences(screen, b, 640, 480, 320, 0, &first), 0) << first;
}

// The upload changes the unpack alignment only for its own copy.
TEST_F(GlWindow, UploadRestoresTheUnpackAlignment) {
    ownedTexture texture(1024, 1024, GL_RGB);
    std::vector<unsigned char> image = testImage(3, 3, 0);
    for (GLint before : {1, 2, 4, 8}) {
        glPixelStorei(GL_UNPACK_ALIGNMENT, before);
        texture.upload(image.data(), 3, 3, GL_RGB);
        GLint after = 0;
        glGetIntegerv(GL_UNPACK_ALIGNMENT, &after);
        EXPECT_EQ(after, before);
    }
}

// Too wide or too tall: the message on every call, and the texture keeps its last image.
TEST_F(GlWindow, TooLargeImagesAreRefusedAndChangeNothing) {
    ownedTexture texture(1024, 1024, GL_RGB);
    std::vector<unsigned char> kept = testImage(320, 240, 5);
    texture.upload(kept.data(), 320, 240, GL_RGB);
    std::vector<unsigned char> wide(1025 * 3, 200);
    std::vector<unsigned char> tall(1025 * 3, 200);
    testing::internal::CaptureStdout();
    texture.upload(wide.data(), 1025, 1, GL_RGB);
    texture.upload(tall.data(), 1, 1025, GL_RGB);
    texture.upload(wide.data(), 1025, 1, GL_RGB);
    std::fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "image data too big - bailing \n"
                                                      "image data too big - bailing \n"
                                                      "image data too big - bailing \n");
    EXPECT_FLOAT_EQ(texture.maxU, 0.3125f);
    EXPECT_FLOAT_EQ(texture.maxV, 0.234375f);
    texture.draw(0, 0, 320, 240);
    std::vector<unsigned char> screen = readBack();
    std::string first;
    EXPECT_EQ(differences(screen, kept, 320, 240, 0, 0, &first), 0) << first;
}

// A reopened first device that picks up a larger current format: its frames are copied into a
// grown buffer, not past the end of the one sized at start (under AddressSanitizer an overrun
// aborts the test), and they are drawn at their new size.
TEST_F(GlWindow, FirstFrameBufferGrowsWhenTheReopenedDeviceDeliversMore) {
    platform_testing::VirtualCamera small = platform_testing::defaultCamera(0); // 320 x 240
    platform_testing::VirtualCamera other = platform_testing::defaultCamera(1);
    platform_testing::installCameras({small, other});

    auto app = std::make_unique<triangleApp>();
    app->onInit();
    ASSERT_TRUE(app->capture.isDeviceOpen(0));
    EXPECT_EQ(app->firstFrameBytes, 320 * 240 * 3);
    app->onIdle();
    app->onDraw();

    platform_testing::VirtualCamera large = small;
    large.width = 800;
    large.height = 600;
    platform_testing::installCameras({large, other});
    app->onKey('R');
    ASSERT_TRUE(app->capture.isDeviceOpen(0));
    ASSERT_EQ(app->capture.frameWidth(0), 800);
    ASSERT_EQ(app->capture.frameSize(0), 800 * 600 * 3);

    beginPass();
    app->onIdle();
    EXPECT_EQ(app->firstFrameBytes, 800 * 600 * 3);
    std::uint32_t frame = 0;
    // The buffer holds the new camera's frame, red and blue exchanged (RGB, bottom-up).
    std::vector<std::uint8_t> bgr(size_t(app->firstFrameBytes));
    for (size_t i = 0; i < bgr.size(); i += 3) {
        bgr[i] = app->firstFrame[i + 2];
        bgr[i + 1] = app->firstFrame[i + 1];
        bgr[i + 2] = app->firstFrame[i];
    }
    ASSERT_TRUE(platform_testing::readFrameNumber(bgr.data(), 800, 600, &frame));
    EXPECT_EQ(bgr, platform_testing::expectedFrame(large, frame));

    // Drawn at its new size; the second device beside it.
    app->onDraw();
    std::vector<unsigned char> screen = readBack();
    std::vector<unsigned char> copied(app->firstFrame, app->firstFrame + 800 * 600 * 3);
    std::string first;
    EXPECT_EQ(differences(screen, copied, 800, 600, 0, 0, &first), 0) << first;

    release(app->firstTexture);
    release(app->secondTexture);
    delete[] app->firstFrame;
    app.reset();
    platform_testing::reset();
}

// A device whose frames are larger than the texture is opened, but every pass refuses its frame
// with the message and writes nothing of it into the texture; the other device goes on as usual.
TEST_F(GlWindow, FramesLargerThanTheTextureAreRefusedOnEveryPass) {
    platform_testing::VirtualCamera huge = platform_testing::defaultCamera(0);
    huge.width = 1280;
    huge.height = 720;
    platform_testing::VirtualCamera other = platform_testing::defaultCamera(0);
    platform_testing::installCameras({huge, other});

    auto app = std::make_unique<triangleApp>();
    app->onInit();
    ASSERT_TRUE(app->capture.isDeviceOpen(0));
    ASSERT_TRUE(app->capture.isDeviceOpen(1));
    EXPECT_EQ(app->firstFrameBytes, 1280 * 720 * 3);

    std::fflush(stdout);
    testing::internal::CaptureStdout();
    for (int pass = 0; pass < 3; pass++) {
        app->onIdle();
    }
    std::fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "image data too big - bailing \n"
                                                      "image data too big - bailing \n"
                                                      "image data too big - bailing \n");
    EXPECT_FLOAT_EQ(app->firstTexture->maxU, 1.0f); // never written
    EXPECT_FLOAT_EQ(app->secondTexture->maxU, 320.0f / 1024.0f);

    release(app->firstTexture);
    release(app->secondTexture);
    delete[] app->firstFrame;
    app.reset();
    platform_testing::reset();
}

} // namespace
