// What the platform can represent: installCameras refuses cameras beyond its limits and says
// why, every size it accepts streams or connects without overflow (run under UBSan in CI), and
// memory a graph cannot get is the E_OUTOFMEMORY of the call that needed it.
#include "devices/virtual/camera_list.h"
#include "graph_fixture.h"

#include <sys/resource.h>
#include <unistd.h>

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>

namespace {

using namespace graph_test;

struct refusedCase {
    const char* fault; // what the case catches
    VirtualCamera camera;
    std::string reason;
};

VirtualCamera sized(PixelFormat format, int width, int height) {
    VirtualCamera c = camera(format, false, width, height);
    c.friendlyName = u"Limit Camera";
    return c;
}

VirtualCamera withRate(double fps) {
    VirtualCamera c = sized(PixelFormat::RGB24, 64, 48);
    c.framesPerSecond = fps;
    return c;
}

VirtualCamera topDownIntMin() {
    VirtualCamera c = sized(PixelFormat::RGB24, 64, INT_MIN);
    c.topDown = true;
    c.delivers = false;
    return c;
}

const std::string tooBig = " would need more bytes than a sample can hold (2147483583)";

std::vector<refusedCase> refusedCases() {
    return {
        {"termination at 100000x100000", sized(PixelFormat::RGB24, 100000, 100000),
         "its frames at 100000x100000" + tooBig},
        {"RGB24 one pixel past the limit", sized(PixelFormat::RGB24, 715827862, 1),
         "its frames at 715827862x1" + tooBig},
        {"YUY2 rounds an odd width up", sized(PixelFormat::YUY2, 1, 536870896),
         "its frames at 1x536870896" + tooBig},
        {"MJPG's bound is above RGB24's", sized(PixelFormat::MJPG, 24000, 24000),
         "its frames at 24000x24000" + tooBig},
        {"int overflow of the stride", sized(PixelFormat::RGB24, INT_MAX, INT_MAX),
         "its frames at 2147483647x2147483647" + tooBig},
        {"a streaming camera without rows", sized(PixelFormat::RGB24, 320, 0),
         "a streaming camera needs a width and height of at least 1, not 320x0"},
        {"a streaming camera of negative width", sized(PixelFormat::YUY2, -2, 48),
         "a streaming camera needs a width and height of at least 1, not -2x48"},
        {"negating INT_MIN", topDownIntMin(), "a top-down height of INT_MIN has no row count"},
        {"a NaN rate", withRate(std::nan("")),
         "its frame rate is not a number of frames per second"},
        {"an infinite rate", withRate(std::numeric_limits<double>::infinity()),
         "its frame rate is not a number of frames per second"},
        {"a frame time beyond REFERENCE_TIME", withRate(1e-300),
         "its frame rate 0.000000 is outside 1/3600 to 1000 frames per second"},
        {"a period of no time", withRate(1e9),
         "its frame rate 1000000000.000000 is outside 1/3600 to 1000 frames per second"},
    };
}

class RuntimeLimits : public GraphTest {
  protected:
    [[noreturn]] static void runOutOfMemory(int headroomMiB, int expected);
};

// Each refusal: false, the list as it was, and one line naming the camera and the reason.
TEST_F(RuntimeLimits, InstallCamerasRefusesWhatItCannotRepresent) {
    for (const refusedCase& c : refusedCases()) {
        SCOPED_TRACE(c.fault);
        VirtualCamera kept = camera();
        kept.friendlyName = u"Kept Camera";
        ASSERT_TRUE(platform_testing::installCameras({kept}));
        ::testing::internal::CaptureStderr();
        bool installed = platform_testing::installCameras({camera(), c.camera});
        std::string said = ::testing::internal::GetCapturedStderr();
        EXPECT_FALSE(installed);
        EXPECT_EQ(said, "camTap platform: not installing virtual camera 1 (\"Limit Camera\"): " +
                            c.reason + "\n");
        // The list is the one installed before.
        std::vector<VirtualCamera> list = platform::installedCameras();
        ASSERT_EQ(list.size(), 1u);
        EXPECT_EQ(list[0].friendlyName, u"Kept Camera");
    }
}

// The edges that are accepted: the largest frames of each format, a camera that only
// describes a lying size, rates at both ends and the default for none.
TEST_F(RuntimeLimits, InstallCamerasAcceptsEverySizeWithinTheLimits) {
    VirtualCamera lying = sized(PixelFormat::RGB24, -320, INT_MIN);
    lying.delivers = false;
    VirtualCamera huge = sized(PixelFormat::YUY2, INT_MAX, INT_MAX);
    huge.delivers = false;
    for (const VirtualCamera& c :
         {sized(PixelFormat::RGB24, 715827861, 1), sized(PixelFormat::RGB24, 1, 715827861),
          sized(PixelFormat::YUY2, 1, 536870895), sized(PixelFormat::RGB24, 26754, 26754),
          sized(PixelFormat::YUY2, 2, 357913930), sized(PixelFormat::MJPG, 23168, 23168), lying,
          huge, withRate(1.0 / 3600), withRate(1000), withRate(0), withRate(-5)}) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " at " +
                     std::to_string(c.framesPerSecond));
        EXPECT_TRUE(platform_testing::installCameras({c}));
    }
}

// The largest accepted frames are described and connected (the grabber's copy and the pools
// are reserved, never touched) with every size computed without overflow.
TEST_F(RuntimeLimits, TheLargestAcceptedFramesAreDescribedAndConnected) {
    struct largest {
        PixelFormat format;
        int width, height;
    };
    for (largest l :
         {largest{PixelFormat::RGB24, 715827861, 1}, largest{PixelFormat::RGB24, 1, 715827861},
          largest{PixelFormat::YUY2, 2, 357913930}}) {
        SCOPED_TRACE(std::to_string(l.width) + "x" + std::to_string(l.height));
        ASSERT_TRUE(platform_testing::installCameras({sized(l.format, l.width, l.height)}));
        CaptureGraph g;
        ASSERT_NO_FATAL_FAILURE(g.assemble(bindCamera()));
        Ref<IAMStreamConfig> config;
        ASSERT_EQ(g.builder->FindInterface(&PIN_CATEGORY_CAPTURE, &MEDIATYPE_Video, g.source.get(),
                                           IID_IAMStreamConfig, config.outVoid()),
                  S_OK);
        AM_MEDIA_TYPE* type = nullptr;
        ASSERT_EQ(config->GetFormat(&type), S_OK);
        const auto* info = reinterpret_cast<const VIDEOINFOHEADER*>(type->pbFormat);
        EXPECT_EQ(info->bmiHeader.biWidth, l.width);
        EXPECT_EQ(info->bmiHeader.biHeight, l.height);
        EXPECT_LE(info->bmiHeader.biSizeImage, static_cast<DWORD>(INT32_MAX));
        CoTaskMemFree(type->pbFormat);
        CoTaskMemFree(type);
        EXPECT_TRUE(SUCCEEDED(g.render()));
    }
}

// Thin and tiny pictures are painted, converted and delivered like any other.
TEST_F(RuntimeLimits, ExtremeAspectRatiosStream) {
    struct shape {
        PixelFormat format;
        int width, height;
    };
    for (shape s : {shape{PixelFormat::RGB24, 1, 1}, shape{PixelFormat::RGB24, 100000, 1},
                    shape{PixelFormat::RGB24, 1, 100000}, shape{PixelFormat::YUY2, 1, 3},
                    shape{PixelFormat::YUY2, 40001, 2}, shape{PixelFormat::MJPG, 1, 1},
                    shape{PixelFormat::MJPG, 3, 20000}}) {
        SCOPED_TRACE(std::to_string(s.width) + "x" + std::to_string(s.height));
        FrameSink sink;
        ASSERT_TRUE(platform_testing::installCameras({sized(s.format, s.width, s.height)}));
        CaptureGraph g;
        ASSERT_NO_FATAL_FAILURE(g.assemble(bindCamera()));
        ASSERT_EQ(g.grabber->SetCallback(&sink, 0), S_OK);
        ASSERT_TRUE(SUCCEEDED(g.render()));
        ASSERT_EQ(g.control->Run(), S_OK);
        EXPECT_TRUE(sink.waitFor(2));
        EXPECT_EQ(sink.latest().size(), static_cast<size_t>(s.width) * s.height * 3);
        g.reset();
    }
}

// A process whose address space ends somewhere above what it uses now: the allocation that no
// longer fits fails as it would on a full machine. Run in a child, which reports by its status.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true; // the sanitizers reserve more address space than any limit
#else
constexpr bool kSanitized = false;
#endif

long addressSpaceBytes() {
    std::FILE* file = std::fopen("/proc/self/statm", "r");
    long pages = 0;
    if (!file || std::fscanf(file, "%ld", &pages) != 1)
        std::_Exit(10);
    std::fclose(file);
    return pages * sysconf(_SC_PAGESIZE);
}

enum failingCall { renderStream, pause };

// 16000 x 9000 RGB24: 432 MB a frame. With `headroomMiB` of address space left, the grabber's
// copy (one frame) or the source's pool (three) or its picture (one) no longer fits.
void RuntimeLimits::runOutOfMemory(int headroomMiB, int expected) {
    if (!platform_testing::installCameras({sized(PixelFormat::RGB24, 16000, 9000)}))
        std::_Exit(11);
    CaptureGraph g;
    g.assemble(bindCamera());
    if (!g.source || !g.grabber)
        std::_Exit(12);
    rlimit limit = {};
    limit.rlim_cur = limit.rlim_max =
        static_cast<rlim_t>(addressSpaceBytes()) + static_cast<rlim_t>(headroomMiB) * 1024 * 1024;
    if (setrlimit(RLIMIT_AS, &limit) != 0)
        std::_Exit(13);
    HRESULT rendered = g.render();
    HRESULT paused = SUCCEEDED(rendered) ? g.control->Pause() : S_OK;
    if (expected == renderStream && rendered != E_OUTOFMEMORY)
        std::_Exit(20);
    if (expected == pause && (FAILED(rendered) || paused != E_OUTOFMEMORY))
        std::_Exit(21);
    g.reset();
    std::_Exit(platform_testing::liveObjects() == 0 ? 0 : 30);
}

TEST_F(RuntimeLimits, AnAllocationThatFailsIsTheCallsOutOfMemory) {
    if (kSanitized)
        GTEST_SKIP() << "an address-space limit cannot be set under a sanitizer";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct limitCase {
        const char* where;
        int headroomMiB;
        failingCall expected;
    };
    for (limitCase c : {limitCase{"the grabber's copy, at RenderStream", 256, renderStream},
                        limitCase{"the source's pool, at Pause", 1024, pause},
                        limitCase{"the source's picture, at Pause", 1900, pause}}) {
        SCOPED_TRACE(c.where);
        EXPECT_EXIT(runOutOfMemory(c.headroomMiB, c.expected), ::testing::ExitedWithCode(0), "");
    }
}

} // namespace
