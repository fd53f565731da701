// Frames as the device sends them: each virtual camera format passed through byte for byte, grey
// output, the per-frame layout, copies into a caller's buffer of a given capacity, and the
// output settings kept across reopens and checked against what the device offers.
#include "libTestSupport.h"

#include <cstring>
#include <memory>
#include <optional>

#include <turbojpeg.h>

namespace {

using platform_testing::PixelFormat;
using platform_testing::VirtualCamera;
using bytes = std::vector<std::uint8_t>;

// The frame number whose sample the camera sent as `got`, searching from `from`; none when no
// frame of the run matches byte for byte.
std::optional<std::uint32_t> sentFrame(const VirtualCamera& camera, const bytes& got,
                                       std::uint32_t from) {
    for (std::uint32_t n = from; n < from + 400; ++n) {
        if (platform_testing::sampleFrame(camera, n) == got) {
            return n;
        }
    }
    return std::nullopt;
}

// A webcam of that format and size, installed as the only camera.
VirtualCamera installCamera(PixelFormat format, int width, int height) {
    VirtualCamera camera = libtest::webcam();
    camera.format = format;
    camera.width = width;
    camera.height = height;
    platform_testing::installCameras({camera});
    return camera;
}

struct passCase {
    const char* name;
    PixelFormat format;
    int width, height;
    bool topDown; // RGB24 only
    int output;
    bool callbackMode;
    unsigned long code; // the layout's format
    int stride;         // 0: compressed
    int bitDepth;
};

// Each case catches a pass-through that converts, truncates, pads, swaps bytes or rows, or
// reports a layout other than the bytes' own.
const passCase passCases[] = {
    // A converter left in the graph would deliver RGB of another length.
    {"Yuy2Callback", PixelFormat::YUY2, 64, 48, false, CAMTAP_OUTPUT_RAW, true,
     CAMTAP_FOURCC('Y', 'U', 'Y', '2'), 128, 0},
    // An odd width: the last pixel's pair still takes four bytes a row.
    {"Yuy2OddWidthBuffered", PixelFormat::YUY2, 63, 30, false, CAMTAP_OUTPUT_RAW, false,
     CAMTAP_FOURCC('Y', 'U', 'Y', '2'), 128, 0},
    // A JPEG's own length, never the buffer's capacity.
    {"MjpgCallback", PixelFormat::MJPG, 64, 48, false, CAMTAP_OUTPUT_RAW, true,
     CAMTAP_FOURCC('M', 'J', 'P', 'G'), 0, 0},
    {"MjpgBuffered", PixelFormat::MJPG, 64, 48, false, CAMTAP_OUTPUT_RAW, false,
     CAMTAP_FOURCC('M', 'J', 'P', 'G'), 0, 0},
    // Rows in the camera's own order: a top-down source is not flipped.
    {"Rgb24TopDownCallback", PixelFormat::RGB24, 40, 30, true, CAMTAP_OUTPUT_RAW, true,
     CAMTAP_FOURCC('B', 'G', 'R', '3'), 120, 0},
    {"GreyRawCallback", PixelFormat::GREY, 64, 48, false, CAMTAP_OUTPUT_RAW, true,
     CAMTAP_FOURCC('Y', '8', '0', '0'), 64, 8},
    {"GreyGreyBuffered", PixelFormat::GREY, 50, 20, false, CAMTAP_OUTPUT_GREY, false,
     CAMTAP_FOURCC('Y', '8', '0', '0'), 50, 8},
    // Sixteen bits a value, low byte first: a cut to 8 bits or a swap changes every value.
    {"Y16GreyCallback", PixelFormat::Y16, 64, 48, false, CAMTAP_OUTPUT_GREY, true,
     CAMTAP_FOURCC('Y', '1', '6', ' '), 128, 16},
    {"Y16RawBuffered", PixelFormat::Y16, 33, 17, false, CAMTAP_OUTPUT_RAW, false,
     CAMTAP_FOURCC('Y', '1', '6', ' '), 66, 16},
};

class passThrough : public libtest::libraryTest, public ::testing::WithParamInterface<passCase> {};

TEST_P(passThrough, HandsOutTheCamerasSamplesAsTheyCame) {
    const passCase& c = GetParam();
    VirtualCamera camera = libtest::webcam();
    camera.format = c.format;
    camera.width = c.width;
    camera.height = c.height;
    camera.topDown = c.topDown; // the one case of its own: a top-down RGB24 camera
    platform_testing::installCameras({camera});
    library = libtest::quietLibrary();
    library->setUseCallback(c.callbackMode);
    verbose = false;
    ASSERT_TRUE(library->setOutput(0, c.output));
    ASSERT_TRUE(library->openDevice(0));

    frameLayout layout{};
    ASSERT_TRUE(library->getFrameLayout(0, layout));
    EXPECT_EQ(layout.format, c.code);
    EXPECT_EQ(layout.width, c.width);
    EXPECT_EQ(layout.height, c.height);
    EXPECT_EQ(layout.stride, c.stride);
    EXPECT_EQ(layout.bitDepth, c.bitDepth);
    EXPECT_EQ(layout.bytes, 0);
    EXPECT_EQ(layout.maxBytes, library->frameSize(0));
    if (c.stride != 0) {
        EXPECT_EQ(layout.maxBytes, static_cast<long>(c.stride) * c.height);
    }

    std::uint32_t from = 0;
    for (int collection = 0; collection < 3; ++collection) {
        ASSERT_TRUE(library->waitForFrame(0, 5000));
        bytes got(static_cast<size_t>(layout.maxBytes), 0xEE);
        long length = 0;
        ASSERT_TRUE(library->copyFrame(0, got.data(), layout.maxBytes, length));
        ASSERT_GT(length, 0);
        got.resize(static_cast<size_t>(length));
        std::optional<std::uint32_t> number = sentFrame(camera, got, from);
        ASSERT_TRUE(number) << "collection " << collection << ": " << length << " bytes";
        from = *number + 1;
        frameLayout after{};
        ASSERT_TRUE(library->getFrameLayout(0, after));
        EXPECT_EQ(after.bytes, length);
        // Buffered mode hands the newest frame out again; callback mode waits for the next.
        if (c.callbackMode) {
            long none = -1;
            bytes spare(got.size());
            if (!library->copyFrame(0, spare.data(), static_cast<long>(spare.size()), none)) {
                EXPECT_EQ(none, 0);
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, passThrough, ::testing::ValuesIn(passCases),
                         [](const ::testing::TestParamInfo<passCase>& info) {
                             return std::string(info.param.name);
                         });

class outputSettings : public libtest::libraryTest {};

// GetPixels on a pass-through device copies the bytes: no conversion runs over a JPEG.
TEST_F(outputSettings, GetPixelsCopiesTheSampleOfAPassThroughDevice) {
    VirtualCamera camera = installCamera(PixelFormat::GREY, 32, 24);
    library = libtest::quietLibrary();
    verbose = false;
    ASSERT_TRUE(library->setOutput(0, CAMTAP_OUTPUT_GREY));
    ASSERT_TRUE(library->openDevice(0));
    ASSERT_EQ(library->frameSize(0), 32 * 24);
    bytes got(32 * 24 + 16, 0xEE);
    ASSERT_TRUE(library->GetPixels(0, got.data(), true, true));
    EXPECT_EQ(bytes(got.begin() + 32 * 24, got.end()), bytes(16, 0xEE));
    got.resize(32 * 24);
    EXPECT_TRUE(sentFrame(camera, got, 0));
}

// A buffer too small says how many bytes the frame needs, writes nothing, and leaves the frame
// waiting for a call with room for it.
TEST_F(outputSettings, ACopyTooSmallSaysWhatItNeedsAndWritesNothing) {
    VirtualCamera camera = installCamera(PixelFormat::MJPG, 64, 48);
    library = libtest::quietLibrary();
    verbose = false;
    ASSERT_TRUE(library->setOutput(0, CAMTAP_OUTPUT_RAW));
    ASSERT_TRUE(library->openDevice(0));
    ASSERT_TRUE(library->waitForFrame(0, 5000));

    bytes probe(4096, 0xEE);
    long needed = 0;
    ASSERT_FALSE(library->copyFrame(0, probe.data(), 10, needed));
    ASSERT_GT(needed, 10);
    EXPECT_EQ(probe, bytes(4096, 0xEE));
    long none = 0;
    EXPECT_FALSE(library->copyFrame(0, nullptr, 0, none));
    EXPECT_EQ(none, needed);
    EXPECT_TRUE(library->waitForFrame(0, 0));

    bytes exact(static_cast<size_t>(needed) + 8, 0xEE);
    long length = 0;
    ASSERT_TRUE(library->copyFrame(0, exact.data(), needed, length));
    EXPECT_EQ(length, needed);
    EXPECT_EQ(bytes(exact.end() - 8, exact.end()), bytes(8, 0xEE));
    exact.resize(static_cast<size_t>(length));
    EXPECT_TRUE(sentFrame(camera, exact, 0));
}

// A converted frame always needs frameSize bytes; copyFrame gives what GetPixels gives.
TEST_F(outputSettings, Rgb24OutputCopiesTheConvertedFrame) {
    VirtualCamera camera = installCamera(PixelFormat::Y16, 64, 48);
    library = libtest::quietLibrary();
    verbose = false;
    ASSERT_TRUE(library->openDevice(0));
    frameLayout layout{};
    ASSERT_TRUE(library->getFrameLayout(0, layout));
    EXPECT_EQ(layout.format, CAMTAP_FOURCC('B', 'G', 'R', '3'));
    EXPECT_EQ(layout.maxBytes, 64 * 48 * 3);
    long needed = 0;
    EXPECT_FALSE(library->copyFrame(0, nullptr, 0, needed));
    EXPECT_EQ(needed, 64 * 48 * 3);
    ASSERT_TRUE(library->waitForFrame(0, 5000));
    bytes got(64 * 48 * 3);
    long length = 0;
    ASSERT_TRUE(library->copyFrame(0, got.data(), static_cast<long>(got.size()), length));
    EXPECT_EQ(length, 64 * 48 * 3);
    // The 16-bit values' top bytes, as the colour converter pictures them.
    std::uint32_t number = 0;
    ASSERT_TRUE(platform_testing::readFrameNumber(got.data(), 64, 48, &number));
    EXPECT_EQ(got, platform_testing::deliveredFrame(camera, number));
}

// The setting belongs to the slot: a reopen and a close and open keep it.
TEST_F(outputSettings, KeptAcrossReopens) {
    VirtualCamera camera = installCamera(PixelFormat::YUY2, 32, 24);
    library = libtest::quietLibrary();
    verbose = false;
    ASSERT_TRUE(library->setOutput(0, CAMTAP_OUTPUT_RAW));
    ASSERT_TRUE(library->openDevice(0));
    ASSERT_TRUE(library->reopenDevice(0));
    frameLayout layout{};
    ASSERT_TRUE(library->getFrameLayout(0, layout));
    EXPECT_EQ(layout.format, CAMTAP_FOURCC('Y', 'U', 'Y', '2'));
    library->closeDevice(0);
    EXPECT_FALSE(library->getFrameLayout(0, layout));
    ASSERT_TRUE(library->openDevice(0));
    ASSERT_TRUE(library->getFrameLayout(0, layout));
    EXPECT_EQ(layout.format, CAMTAP_FOURCC('Y', 'U', 'Y', '2'));
    EXPECT_EQ(library->frameSize(0), 32 * 24 * 2);
    // Back to RGB24 at the next open.
    ASSERT_TRUE(library->setOutput(0, CAMTAP_OUTPUT_RGB24));
    ASSERT_TRUE(library->reopenDevice(0));
    ASSERT_TRUE(library->getFrameLayout(0, layout));
    EXPECT_EQ(layout.format, CAMTAP_FOURCC('B', 'G', 'R', '3'));
    EXPECT_EQ(library->frameSize(0), 32 * 24 * 3);
}

TEST_F(outputSettings, RefusesUnknownKindsAndSlots) {
    library = libtest::quietLibrary();
    struct refusal {
        int deviceId;
        int output;
    };
    for (refusal r : {refusal{-1, CAMTAP_OUTPUT_RAW}, refusal{MAX_DEVICES, CAMTAP_OUTPUT_RAW},
                      refusal{0, 3}, refusal{0, -1}}) {
        EXPECT_FALSE(library->setOutput(r.deviceId, r.output)) << r.deviceId << " " << r.output;
    }
    EXPECT_EQ(library->requestedOutputs[0].output, CAMTAP_OUTPUT_RGB24);
    EXPECT_FALSE(library->setNewestFrame(-1, true));
    EXPECT_FALSE(library->setNewestFrame(MAX_DEVICES, true));
}

// Grey output chooses among the grey modes only; a device without one, or a format asked for
// that is not grey, fails the open with one line naming what the device offers.
struct greyCase {
    const char* name;
    bool greyMode;        // the camera offers a Y16 mode besides its own YUY2
    unsigned long format; // setMode's, 0: none set
    bool opens;
    const char* line; // the failure's line, after the opening lines
};

const greyCase greyCases[] = {
    {"GreyModeChosen", true, 0, true, nullptr},
    {"GreyFormatAsked", true, CAMTAP_FOURCC('Y', '1', '6', ' '), true, nullptr},
    {"ColourCamera", false, 0, false, "ERROR: Device 0 has no grey output; it offers YUY2 64x48"},
    {"ColourFormatAsked", true, CAMTAP_FOURCC('Y', 'U', 'Y', '2'), false,
     "ERROR: Device 0 has no grey output in YUY2; it offers YUY2 64x48, Y16 32x24"},
};

class greyOutput : public libtest::libraryTest, public ::testing::WithParamInterface<greyCase> {};

TEST_P(greyOutput, ChoosesAGreyModeOrFailsNamingTheOffer) {
    const greyCase& c = GetParam();
    VirtualCamera camera = libtest::webcam();
    camera.format = PixelFormat::YUY2;
    camera.width = 64;
    camera.height = 48;
    if (c.greyMode) {
        platform_testing::CameraMode grey;
        grey.format = PixelFormat::Y16;
        grey.width = 32;
        grey.height = 24;
        grey.framesPerSecond = 15;
        camera.modes = {grey};
    }
    platform_testing::installCameras({camera});
    library = libtest::quietLibrary();
    ASSERT_TRUE(library->setOutput(0, CAMTAP_OUTPUT_GREY));
    if (c.format != 0) {
        ASSERT_TRUE(library->setMode(0, 0, 0, 0, c.format));
    }
    bool opened = false;
    std::multiset<std::string> removed;
    std::vector<std::string> lines = libtest::foldFilterLines(
        libtest::linesPrintedBy([&] { opened = library->openDevice(0); }), removed);
    ASSERT_EQ(opened, c.opens);
    if (c.opens) {
        frameLayout layout{};
        ASSERT_TRUE(library->getFrameLayout(0, layout));
        EXPECT_EQ(layout.format, CAMTAP_FOURCC('Y', '1', '6', ' '));
        EXPECT_EQ(layout.width, 32);
        EXPECT_EQ(layout.bitDepth, 16);
        return;
    }
    EXPECT_EQ(lines,
              (std::vector<std::string>{
                  "SETUP: Setting up device 0", "SETUP: Test Webcam", c.line, "",
                  "SETUP: Disconnecting device 0", "SETUP: freeing Capture Source ",
                  "SETUP: freeing Control   ", "SETUP: freeing Stream  ", libtest::filtersToken,
                  "SETUP: freeing Capture Graph ", "SETUP: freeing Main Graph ",
                  "SETUP: Device 0 disconnected and freed", ""}));
    EXPECT_EQ(removed, std::multiset<std::string>{"Test Webcam"});
    EXPECT_EQ(library->requestedOutputs[0].output, CAMTAP_OUTPUT_GREY);
}

INSTANTIATE_TEST_SUITE_P(Cases, greyOutput, ::testing::ValuesIn(greyCases),
                         [](const ::testing::TestParamInfo<greyCase>& info) {
                             return std::string(info.param.name);
                         });

} // namespace

namespace {

// libjpeg-turbo's own decode of a JPEG into bottom-up BGR, with its flags.
bytes referenceDecode(const bytes& jpeg, int width, int height, int flags) {
    bytes out(static_cast<size_t>(width) * height * 3);
    tjhandle handle = tjInitDecompress();
    int result = tjDecompress2(handle, jpeg.data(), jpeg.size(), out.data(), width, width * 3,
                               height, TJPF_BGR, TJFLAG_BOTTOMUP | flags);
    tjDestroy(handle);
    return result == 0 ? out : bytes();
}

struct decodeCase {
    const char* name;
    int quality;        // -1: none set
    int flags;          // of the reference decode the frames must equal
    const char* logged; // SetDecodeQuality's detail, nullptr: never called
};

// Catches a fast decode that is not libjpeg-turbo's fast path, a default that is not its
// accurate one, and a quality set on a graph that was not asked for one.
const decodeCase decodeCases[] = {
    {"Default", -1, 0, nullptr},
    {"Accurate", CAMTAP_DECODE_ACCURATE, 0, nullptr},
    {"Fast", CAMTAP_DECODE_FAST, TJFLAG_FASTDCT | TJFLAG_FASTUPSAMPLE, "1"},
};

class decodeQuality : public libtest::libraryTest,
                      public ::testing::WithParamInterface<decodeCase> {};

TEST_P(decodeQuality, DecodesAsLibjpegTurboWithTheFlagsAskedFor) {
    const decodeCase& c = GetParam();
    VirtualCamera camera = installCamera(PixelFormat::MJPG, 64, 48);
    library = libtest::quietLibrary();
    verbose = false;
    if (c.quality >= 0) {
        ASSERT_TRUE(library->setDecodeQuality(0, c.quality));
    }
    platform_testing::clearCallLog();
    ASSERT_TRUE(library->openDevice(0));
    std::vector<std::string> calls;
    for (const platform_testing::LoggedCall& call : platform_testing::callLog()) {
        if (call.name == "ICamTapDecodeQuality::SetDecodeQuality") {
            calls.push_back(call.detail);
        }
    }
    EXPECT_EQ(calls, c.logged ? std::vector<std::string>{c.logged} : std::vector<std::string>{});
    // Kept across a reopen.
    ASSERT_TRUE(library->reopenDevice(0));
    for (int collection = 0; collection < 3; ++collection) {
        bytes got(64 * 48 * 3);
        ASSERT_TRUE(library->GetPixels(0, got.data(), false, false));
        std::uint32_t number = 0;
        ASSERT_TRUE(platform_testing::readFrameNumber(got.data(), 64, 48, &number));
        bytes jpeg = platform_testing::sampleFrame(camera, number);
        bytes want = referenceDecode(jpeg, 64, 48, c.flags);
        bytes other =
            referenceDecode(jpeg, 64, 48, c.flags ? 0 : TJFLAG_FASTDCT | TJFLAG_FASTUPSAMPLE);
        ASSERT_NE(want, other) << "the picture does not tell the decodes apart";
        ASSERT_EQ(got, want) << "frame " << number;
    }
}

INSTANTIATE_TEST_SUITE_P(Qualities, decodeQuality, ::testing::ValuesIn(decodeCases),
                         [](const ::testing::TestParamInfo<decodeCase>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(outputSettings, RefusesUnknownDecodeQualities) {
    library = libtest::quietLibrary();
    for (int quality : {-1, 2}) {
        EXPECT_FALSE(library->setDecodeQuality(0, quality)) << quality;
    }
    EXPECT_FALSE(library->setDecodeQuality(MAX_DEVICES, CAMTAP_DECODE_FAST));
    EXPECT_EQ(library->requestedOutputs[0].decode, CAMTAP_DECODE_ACCURATE);
}

} // namespace
