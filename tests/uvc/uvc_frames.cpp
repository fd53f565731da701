// A camera uvcvideo drives: listed by camTap with its USB product name and its node, every
// mode it declares opened and delivering the very frames the feeder sent, in both delivery
// modes, YUYV through the colour conversion and MJPEG through the library's decode.
#include "uvc_bed.h"

#include <cmath>
#include <chrono>
#include <set>
#include <thread>

namespace {

using uvctest::UvcTest;

struct ModeCase {
    const char* format; // the feeder's name
    int width, height, fps;
    bool callback;
};

std::string modeName(const ::testing::TestParamInfo<ModeCase>& info) {
    const ModeCase& c = info.param;
    return std::string(c.callback ? "Callback" : "Buffered") + c.format + std::to_string(c.width) +
           "x" + std::to_string(c.height) + "at" + std::to_string(c.fps);
}

// Every size and rate of uvctest::suiteModes(), in each delivery mode.
std::vector<ModeCase> modeCases() {
    std::vector<ModeCase> cases;
    for (bool callback : {true, false}) {
        cases.push_back({"YUYV", 640, 480, 30, callback});
        cases.push_back({"YUYV", 640, 480, 15, callback});
        cases.push_back({"YUYV", 320, 240, 30, callback});
        cases.push_back({"MJPG", 640, 480, 30, callback});
        cases.push_back({"MJPG", 1280, 720, 15, callback});
    }
    return cases;
}

unsigned long codeOf(const char* feederFormat) {
    return camTap::formatCode(std::string(feederFormat) == "YUYV" ? "YUY2" : "MJPG");
}

class UvcCameraTest : public UvcTest {
  protected:
    void SetUp() override {
        UvcTest::SetUp();
        if (IsSkipped())
            return;
        std::string error;
        feeder_ = uvctest::sharedCamera(error);
        ASSERT_NE(feeder_, nullptr) << error;
        node_ = feeder_->waitHostNode();
        ASSERT_FALSE(node_.empty());
        device_ = uvctest::deviceOfNode(node_);
        ASSERT_GE(device_, 0) << node_ << " is not in camTap's list";
    }

    uvctest::Feeder* feeder_ = nullptr;
    std::string node_;
    int device_ = -1;
};

// Catches: a uvcvideo camera missing from the list, listed under another name than the one
// the kernel gives its node, without its node, or with a declared mode left out.
TEST_F(UvcCameraTest, ListedWithItsNameNodeAndEveryDeclaredMode) {
    deviceDescription description;
    ASSERT_TRUE(camTap::describeDevice(device_, description));
    // uvcvideo names the node after the USB product string and the function's interface.
    EXPECT_EQ(description.name, uvctest::nodeName(node_));
    EXPECT_EQ(description.name.rfind(feeder_->setup().productName + ": ", 0), 0u)
        << description.name;
    EXPECT_EQ(description.node, node_);
    EXPECT_FALSE(description.path.empty());
    for (const ModeCase& c : modeCases()) {
        bool found = false;
        for (const deviceMode& mode : description.modes)
            found = found || (mode.format == codeOf(c.format) && mode.minWidth == c.width &&
                              mode.minHeight == c.height && mode.minFps <= c.fps + 0.01 &&
                              mode.maxFps >= c.fps - 0.01);
        EXPECT_TRUE(found) << c.format << " " << c.width << "x" << c.height << "@" << c.fps
                           << " is not among the listed modes";
    }
}

class UvcModes : public UvcCameraTest, public ::testing::WithParamInterface<ModeCase> {};

// Catches: a mode the camera declares that does not open or opens another one, a frame handed
// out that is not the one the feeder sent (conversion, decode, stride, row or channel order,
// stale or mixed buffers), frames repeated or out of order.
TEST_P(UvcModes, DeliversTheFramesTheCameraSent) {
    const ModeCase& c = GetParam();
    // Buffered mode checks the other layout of the switches.
    const bool swapRedBlue = !c.callback;
    const bool flipRows = !c.callback;
    std::size_t logFrom = feeder_->logLines().size();
    auto library = std::make_unique<camTap>();
    library->setUseCallback(c.callback);
    ASSERT_TRUE(library->setMode(device_, c.width, c.height, c.fps, codeOf(c.format)));
    ASSERT_TRUE(library->openDevice(device_));
    int width = 0, height = 0;
    double fps = 0;
    unsigned long format = 0;
    ASSERT_TRUE(library->getMode(device_, width, height, fps, format));
    EXPECT_EQ(width, c.width);
    EXPECT_EQ(height, c.height);
    EXPECT_NEAR(fps, c.fps, 0.01);
    EXPECT_EQ(format, codeOf(c.format));
    std::string streamon = std::string("streamon ") + c.format + " " + std::to_string(c.width) +
                           "x" + std::to_string(c.height) + " " + std::to_string(c.fps);
    EXPECT_TRUE(feeder_->waitLogLine(streamon, logFrom)) << "the feeder never logged " << streamon;

    const bool mjpeg = std::string(c.format) == "MJPG";
    std::set<std::uint32_t> numbers;
    std::uint32_t last = 0;
    std::vector<std::uint8_t> frame;
    for (int attempt = 0; attempt < 300 && numbers.size() < 3; ++attempt) {
        ASSERT_TRUE(uvctest::grab(*library, device_, frame, swapRedBlue, flipRows));
        auto number = uvctest::frameNumberOf(frame, width, height, swapRedBlue, flipRows);
        ASSERT_TRUE(number) << "a frame without the feeder's bands";
        if (numbers.count(*number)) {
            // Buffered mode hands out the same frame until the next one comes.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        ASSERT_TRUE(numbers.empty() || *number > last) << *number << " after " << last;
        last = *number;
        numbers.insert(*number);
        std::vector<std::uint8_t> expected = uvctest::expectedFrame(
            mjpeg, *number, uvc_feeder::PictureControls{}, width, height, swapRedBlue, flipRows);
        ASSERT_EQ(expected.size(), frame.size());
        ASSERT_TRUE(frame == expected) << "frame " << *number << " differs from what was sent";
    }
    EXPECT_EQ(numbers.size(), 3u);
    library->closeDevice(device_);
    EXPECT_TRUE(feeder_->waitLogLine("streamoff", logFrom));
}

INSTANTIATE_TEST_SUITE_P(Uvc, UvcModes, ::testing::ValuesIn(modeCases()), modeName);

} // namespace
