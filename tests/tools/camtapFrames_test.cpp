// camtap grab of frames as the device sends them: --raw writes the sample's own bytes with its
// layout on standard error, --output-format GREY16 a 16-bit grey PNG of the values as they
// came, --decode chooses the MJPEG decode; and their usage errors.
#include "camTap.h"
#include "camtapTool.h"
#include "toolTestSupport.h"

#include <gtest/gtest.h>
#include <png.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <thread>

namespace {

using platform_testing::PixelFormat;
using platform_testing::VirtualCamera;
using bytes = std::vector<std::uint8_t>;

// Runs camtap grab on a virtual camera of a chosen pixel format and checks the written file as
// well as the tool's messages. A test cannot know which of the camera's frames the tool took, so
// it generates the frames again from the same camera description and looks for one that equals the
// file's content. The GREY16 test first turns the decoded PNG back into sample bytes to use that
// same search. After each test the fixture also checks that the platform's objects have been
// released.
VirtualCamera cameraOf(PixelFormat format, int width, int height) {
    VirtualCamera camera;
    camera.friendlyName = u"Test Camera";
    camera.format = format;
    camera.width = width;
    camera.height = height;
    return camera;
}

// The number of the camera's frame whose sample is exactly `sample`; none if no frame is.
std::optional<std::uint32_t> sentFrame(const VirtualCamera& camera, const bytes& sample) {
    // Tries frames 0 to 599. The bound makes a wrong sample end in a failure instead of an endless
    // search, but a correct sample from a later frame would be reported as none too.
    for (std::uint32_t n = 0; n < 600; ++n) {
        // Compares length and content together, so a sample that is cut or padded by one byte
        // matches no frame.
        if (platform_testing::sampleFrame(camera, n) == sample) {
            return n;
        }
    }
    // An empty optional keeps "not found" apart from frame 0: the callers' ASSERT_TRUE and
    // EXPECT_TRUE test whether a number is present, not whether it is nonzero.
    return std::nullopt;
}

// Fails a test that leaves platform objects alive, which also covers the fixtures derived from
// this one.
class camtapFrames : public ::testing::Test {
  protected:
    void SetUp() override { platform_testing::reset(); }
    void TearDown() override {
        platform_testing::reset();
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        // Polls every 10 ms for up to 5 s, so objects released a little after the reset do not
        // fail the test. The count is read once more below, which is where a real leftover is
        // reported.
        while (platform_testing::liveObjects() != 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(platform_testing::liveObjects(), 0);
    }
};

// A camera format and the layout line that a raw grab of it must print.
struct rawCase {
    const char* name;
    PixelFormat format;
    int width, height;
    // The name as the tool prints it, which can differ from the enumerator: GREY comes out as
    // Y800.
    const char* formatName;
    // Bytes from one row to the next: 64 pixels of YUY2 at 2 bytes give 128, and 40 pixels of Y16
    // give 80. MJPG is compressed and has no rows of fixed length, so 0 is expected.
    int stride;
};

// Each catches a raw grab that converts, cuts or pads the sample, or misstates its layout.
const rawCase rawCases[] = {
    {"Yuy2", PixelFormat::YUY2, 64, 48, "YUY2", 128},
    {"Mjpg", PixelFormat::MJPG, 64, 48, "MJPG", 0},
    {"Y16", PixelFormat::Y16, 40, 30, "Y16", 80},
    {"Grey", PixelFormat::GREY, 40, 30, "Y800", 40},
};

class camtapRaw : public camtapFrames, public ::testing::WithParamInterface<rawCase> {};

TEST_P(camtapRaw, WritesTheSampleAndItsLayout) {
    const rawCase& c = GetParam();
    // Kept in a local because the frame search below needs the very description that was
    // installed.
    VirtualCamera camera = cameraOf(c.format, c.width, c.height);
    platform_testing::installCameras({camera});
    tooltest::scratchDirectory scratch;
    std::string path = scratch.path("frame.bin");
    // Two frames are grabbed into a path without a number, and a single "wrote" line is expected.
    // The .bin name is accepted only because of --raw.
    tooltest::inProcessResult result =
        tooltest::runInProcess({"grab", "--raw", "-n", "2", "-o", path});
    ASSERT_EQ(result.status, 0) << result.err;
    std::string file = tooltest::readFile(path);
    bytes sample(file.begin(), file.end());
    ASSERT_TRUE(sentFrame(camera, sample)) << sample.size() << " bytes";
    std::string size = std::to_string(sample.size());
    // The layout goes to standard error even though the grab succeeded, so standard output holds
    // just the "wrote" line. The size in both lines is that of the file read back.
    EXPECT_EQ(result.err, "camtap: " + path + ": " + c.formatName + " " + std::to_string(c.width) +
                              " x " + std::to_string(c.height) + ", stride " +
                              std::to_string(c.stride) + ", " + size + " bytes\n");
    EXPECT_EQ(result.out, "wrote " + path + " (" + size + " bytes)\n");
}

INSTANTIATE_TEST_SUITE_P(Formats, camtapRaw, ::testing::ValuesIn(rawCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The PNG holds each 16-bit value as the camera sent it (a cut to 8 bits, a byte swap or a
// scale shows in every pixel).
TEST_F(camtapFrames, Grey16WritesTheValuesAsTheyCame) {
    VirtualCamera camera = cameraOf(PixelFormat::Y16, 40, 30);
    platform_testing::installCameras({camera});
    tooltest::scratchDirectory scratch;
    std::string path = scratch.path("grey.png");
    tooltest::inProcessResult result =
        tooltest::runInProcess({"grab", "--output-format", "GREY16", "-o", path});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "wrote " + path + " (40 x 30, 16-bit grey)\n");
    EXPECT_EQ(result.err, "");

    std::string png = tooltest::readFile(path);
    png_image image;
    // libpng's simplified API needs the struct zeroed and its version set before the first call.
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    // Reads only the header, which fills in the width, height and format checked next; the pixels
    // come with png_image_finish_read.
    ASSERT_TRUE(png_image_begin_read_from_memory(&image, png.data(), png.size()));
    EXPECT_EQ(image.width, 40u);
    EXPECT_EQ(image.height, 30u);
    // A 16-bit grey PNG, not an 8-bit one widened by the reader.
    EXPECT_TRUE(image.format & PNG_FORMAT_FLAG_LINEAR);
    // Asks for one 16-bit grey value per pixel. This overwrites the format found in the file, so
    // the check of that format has to come first.
    image.format = PNG_FORMAT_LINEAR_Y;
    std::vector<std::uint16_t> values(40 * 30);
    // The stride of 40 counts 16-bit components, not bytes, and equals the width because the rows
    // are packed without gaps.
    ASSERT_TRUE(png_image_finish_read(&image, nullptr, values.data(), 40, nullptr));
    bytes sample(values.size() * 2);
    for (size_t i = 0; i < values.size(); ++i) {
        // Puts the low byte first, the order of the camera's Y16 samples: a value of 0x1234
        // becomes 0x34, 0x12. Shifting instead of copying memory keeps this independent of the
        // host's byte order.
        sample[2 * i] = static_cast<std::uint8_t>(values[i] & 0xFF);
        sample[2 * i + 1] = static_cast<std::uint8_t>(values[i] >> 8);
    }
    EXPECT_TRUE(sentFrame(camera, sample));
}

// The command line is valid and the camera is what cannot serve it, hence status 1 without the
// usage text. The folder must stay empty: no output and no temporary file.
TEST_F(camtapFrames, Grey16OnAColourCameraNamesWhatItOffers) {
    platform_testing::installCameras({cameraOf(PixelFormat::YUY2, 64, 48)});
    tooltest::scratchDirectory scratch;
    tooltest::inProcessResult result = tooltest::runInProcess(
        {"grab", "--output-format", "GREY16", "-o", scratch.path("grey.png")});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err,
              "camtap: device 0 (Test Camera) has no grey format for GREY16: it offers YUY2\n");
    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(scratch.files().empty());
}

// The decode asked for reaches the decoder, once; without --decode it is never asked.
TEST_F(camtapFrames, DecodeFastAsksTheDecoder) {
    platform_testing::installCameras({cameraOf(PixelFormat::MJPG, 64, 48)});
    tooltest::scratchDirectory scratch;
    // The empty string stands for a command line without --decode.
    for (const char* decode : {"fast", "accurate", ""}) {
        std::vector<std::string> args = {"grab", "-o", scratch.path("f.png")};
        if (*decode) {
            args.push_back("--decode");
            args.push_back(decode);
        }
        // Cleared on each pass, or the call made for "fast" would still be counted in the passes
        // after it.
        platform_testing::clearCallLog();
        tooltest::inProcessResult result = tooltest::runInProcess(args);
        ASSERT_EQ(result.status, 0) << result.err;
        // "accurate" expects no call, just like leaving the option out; only "fast" has to reach
        // the decoder.
        EXPECT_EQ(platform_testing::callCount("ICamTapDecodeQuality::SetDecodeQuality"),
                  std::string(decode) == "fast" ? 1 : 0)
            << decode;
    }
}

// A refused command line; line carries the "camtap: " prefix but not the newline, which the test
// adds before the usage text.
struct usageCase {
    const char* name;
    std::vector<std::string> args;
    const char* line;
};

// No camera is installed for these cases, so the expected message must come from the arguments
// alone.
class camtapFramesUsage : public camtapFrames, public ::testing::WithParamInterface<usageCase> {};

TEST_P(camtapFramesUsage, FailsWithItsLineAndTheUsage) {
    tooltest::inProcessResult result = tooltest::runInProcess(GetParam().args);
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.err, std::string(GetParam().line) + "\n" + tooltest::usage);
    EXPECT_EQ(result.out, "");
}

// The option's value is given both as a separate argument and after an equals sign, so both
// spellings are covered. RawAndGrey16 combines two options that are each valid alone, and
// RawForList gives a valid option to the wrong command.
INSTANTIATE_TEST_SUITE_P(
    Cases, camtapFramesUsage,
    ::testing::Values(
        usageCase{"DecodeUnknown",
                  {"grab", "--decode", "slow"},
                  "camtap: --decode needs accurate or fast, not 'slow'"},
        usageCase{"OutputFormatUnknown",
                  {"grab", "--output-format=GREY8"},
                  "camtap: --output-format needs RGB or GREY16, not 'GREY8'"},
        usageCase{"RawAndGrey16",
                  {"grab", "--raw", "--output-format", "GREY16"},
                  "camtap: --raw writes the frame's own bytes: it takes no --output-format"},
        usageCase{"RawForList", {"list", "--raw"}, "camtap: --raw does not apply to list"},
        // Only --raw lifts the PNG name rule.
        usageCase{"JpgWithoutRaw",
                  {"grab", "-o", "frame.jpg"},
                  "camtap: -o FILE is written as PNG: its extension must be .png, not '.jpg'"}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
