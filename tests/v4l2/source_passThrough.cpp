// vivid's frames handed out as they came: GREY, Y10, Y12, Y16, big-endian Y16 and YUYV, each
// equal byte for byte to what a bare V4L2 reader gets from the same mode (the picture without
// its text, so that frames differ in nothing), with the layout and grey depth of the format.
#include "source_fixture.h"
#include "vivid.h"
#include "win32/testing.h"

#include <linux/videodev2.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using v4l2test::VividTest;

struct passCase {
    const char* name;
    std::uint32_t fourcc;
    int output;
    unsigned long code; // the layout's format
    int bitDepth;
    bool swapped; // big-endian values: handed out with their bytes swapped
};

const passCase passCases[] = {
    {"grey", V4L2_PIX_FMT_GREY, CAMTAP_OUTPUT_GREY, CAMTAP_FOURCC('Y', '8', '0', '0'), 8, false},
    {"y10", V4L2_PIX_FMT_Y10, CAMTAP_OUTPUT_GREY, CAMTAP_FOURCC('Y', '1', '0', ' '), 10, false},
    {"y12", V4L2_PIX_FMT_Y12, CAMTAP_OUTPUT_GREY, CAMTAP_FOURCC('Y', '1', '2', ' '), 12, false},
    {"y16", V4L2_PIX_FMT_Y16, CAMTAP_OUTPUT_RAW, CAMTAP_FOURCC('Y', '1', '6', ' '), 16, false},
    {"y16BigEndian", V4L2_PIX_FMT_Y16_BE, CAMTAP_OUTPUT_GREY, CAMTAP_FOURCC('Y', '1', '6', ' '), 16,
     true},
    {"yuyv", V4L2_PIX_FMT_YUYV, CAMTAP_OUTPUT_RAW, CAMTAP_FOURCC('Y', 'U', 'Y', '2'), 0, false},
};

class PassThrough : public VividTest, public ::testing::WithParamInterface<passCase> {};

// Catches: a converter left in the graph, values cut to 8 bits, a big-endian device's bytes
// left as the driver gives them (or a little-endian one's swapped), a stride or a depth
// misstated.
TEST_P(PassThrough, EqualsWhatABareReaderGets) {
    const passCase& c = GetParam();
    std::string node = vividctl::captureNode(0);
    ASSERT_FALSE(node.empty());
    std::optional<vivid::Node> vividNode = vivid::captureNodeNamed("vivid-000-vid-cap");
    ASSERT_TRUE(vividNode);
    vivid::SavedState saved(*vividNode); // its format as it was, afterwards
    vividctl::cleanPicture(node);
    std::optional<vividctl::Format> set = vividctl::setFormat(node, c.fourcc, 320, 180);
    ASSERT_TRUE(set);
    ASSERT_EQ(set->pixelformat, c.fourcc) << "vivid offers " << vivid::fourccName(c.fourcc);

    std::vector<std::uint8_t> reference;
    {
        vivid::RawStream raw(*vividNode);
        ASSERT_TRUE(raw.setFormat(320, 180, c.fourcc));
        ASSERT_TRUE(raw.start());
        vivid::RawStream::Frame frame;
        ASSERT_TRUE(raw.next(frame));
        ASSERT_TRUE(raw.next(frame)); // past a first frame a driver may still be filling
        reference = frame.bytes;
    }
    if (c.swapped) {
        for (size_t i = 0; i + 1 < reference.size(); i += 2) {
            std::swap(reference[i], reference[i + 1]);
        }
    }

    for (bool callback : {true, false}) {
        SCOPED_TRACE(callback ? "callback" : "buffered");
        auto library = std::make_unique<camTap>();
        library->setUseCallback(callback);
        int device = vividctl::deviceOf(0);
        ASSERT_GE(device, 0);
        ASSERT_TRUE(library->setOutput(device, c.output));
        ASSERT_TRUE(library->openDevice(device));
        frameLayout layout{};
        ASSERT_TRUE(library->getFrameLayout(device, layout));
        EXPECT_EQ(layout.format, c.code);
        EXPECT_EQ(layout.width, 320);
        EXPECT_EQ(layout.height, 180);
        EXPECT_EQ(layout.stride, static_cast<int>(set->bytesperline));
        EXPECT_EQ(layout.bitDepth, c.bitDepth);
        ASSERT_TRUE(library->waitForFrame(device, 10000));
        std::vector<std::uint8_t> got(static_cast<size_t>(layout.maxBytes));
        long bytes = 0;
        ASSERT_TRUE(library->copyFrame(device, got.data(), static_cast<long>(got.size()), bytes));
        got.resize(static_cast<size_t>(bytes));
        EXPECT_EQ(got.size(), reference.size());
        EXPECT_TRUE(got == reference) << "the frame differs from the bare reader's";
        if (c.bitDepth > 8) {
            unsigned largest = 0;
            for (size_t i = 0; i + 1 < got.size(); i += 2) {
                largest = std::max(largest, unsigned(got[i]) | unsigned(got[i + 1]) << 8);
            }
            EXPECT_LT(largest, 1u << c.bitDepth);
            EXPECT_GE(largest, 1u << (c.bitDepth - 1)) << "white bars reach the top bit";
        }
        library->closeDevice(device);
    }
}

INSTANTIATE_TEST_SUITE_P(Vivid, PassThrough, ::testing::ValuesIn(passCases),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
