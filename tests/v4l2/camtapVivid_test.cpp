// The camtap tool on vivid: the device node in its list, a device named by its node, and
// grab's mode options on the webcam, run in-process (the VM has the test binary only).
#include "camtapTool.h"
#include "modeText.h"
#include "source_fixture.h"
#include "toolTestSupport.h"
#include "vivid.h"

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <unistd.h>

namespace {

using tooltest::inProcessResult;
using tooltest::runInProcess;

class camtapVivid : public v4l2test::VividTest {};

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// Every device with its node, as the library describes it; and each of vivid's capture nodes,
// found through sysfs, is the node of the device at its position.
TEST_F(camtapVivid, ListShowsEachDevicesNode) {
    std::vector<deviceDescription> devices;
    camTap::describeDevices(devices);
    std::string expected;
    for (size_t i = 0; i < devices.size(); ++i) {
        expected += std::to_string(i) + ": " + devices[i].name + "\n";
        if (!devices[i].node.empty()) {
            expected += "   node:    " + devices[i].node + "\n";
        }
        expected += "   path:    " + devices[i].path + "\n";
        expected += "   formats: " + camtap_text::formatList(devices[i].modes) + "\n";
    }
    inProcessResult r = runInProcess({"list"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, expected);
    EXPECT_EQ(r.err, "");
    ASSERT_FALSE(vivid::captureNodes().empty());
    for (const vivid::Node& node : vivid::captureNodes()) {
        int index = vividctl::deviceIndex("v4l2:" + node.busInfo + "/" + node.name);
        ASSERT_GE(index, 0) << node.devPath;
        EXPECT_EQ(devices[static_cast<size_t>(index)].node, node.devPath);
    }
}

// -d takes the node, a link to it, or the device path, and means the device at that position.
TEST_F(camtapVivid, DeviceNamedByItsNodeOrPath) {
    std::string node = vividctl::captureNode(0);
    int index = vividctl::deviceOf(0);
    ASSERT_GE(index, 0);
    inProcessResult byIndex = runInProcess({"formats", "-d", std::to_string(index)});
    ASSERT_EQ(byIndex.status, 0) << byIndex.err;
    deviceDescription device;
    ASSERT_TRUE(camTap::describeDevice(index, device));
    EXPECT_EQ(linesOf(byIndex.out).at(0),
              "device " + std::to_string(index) + " (" + device.name + ")");
    std::string link = "/tmp/camtap-vivid-link";
    unlink(link.c_str());
    ASSERT_EQ(symlink(node.c_str(), link.c_str()), 0);
    for (const std::string& named : {node, link, vividctl::devicePathOf(0)}) {
        inProcessResult r = runInProcess({"formats", "-d", named});
        EXPECT_EQ(r.status, 0) << named;
        EXPECT_EQ(r.out, byIndex.out) << named;
        EXPECT_EQ(r.err, "") << named;
    }
    unlink(link.c_str());
}

// The webcam's discrete sizes and rates as the driver lists them: `formats` has each rate of a
// YUYV size on that size's line, and grab gives that size at the slowest of its rates.
TEST_F(camtapVivid, GrabTakesTheSizeRateAndFormatAsked) {
    std::string node = vividctl::captureNode(0);
    vividctl::cleanPicture(node);
    const vividctl::Listed* chosen = nullptr;
    std::vector<vividctl::Listed> all = vividctl::listed(node);
    for (const vividctl::Listed& entry : all) {
        if (entry.fourcc == V4L2_PIX_FMT_YUYV && entry.intervals.size() >= 2 &&
            entry.width <= 1280 && (!chosen || entry.width > chosen->width)) {
            chosen = &entry;
        }
    }
    ASSERT_NE(chosen, nullptr) << "the webcam lists no YUYV size with two rates";
    std::string size = std::to_string(chosen->width) + " x " + std::to_string(chosen->height);
    std::string rates;
    double slowest = 0;
    for (const vividctl::Interval& interval : chosen->intervals) {
        double fps = double(interval.denominator) / interval.numerator;
        rates += (rates.empty() ? "" : ", ") + camtap_text::rateText(fps);
        slowest = slowest == 0 || fps < slowest ? fps : slowest;
    }
    inProcessResult formats = runInProcess({"formats", "-d", node});
    std::vector<std::string> lines = linesOf(formats.out);
    bool inYuy2 = false;
    bool found = false;
    for (const std::string& line : lines) {
        if (line.rfind("  ", 0) != 0) {
            inYuy2 = line == "YUY2 (YUYV 4:2:2)";
        } else if (inYuy2 && line == "  " + size + ": " + rates + " fps") {
            found = true;
        }
    }
    EXPECT_TRUE(found) << "no line '  " << size << ": " << rates << " fps' for YUY2 in\n"
                       << formats.out;

    tooltest::scratchDirectory scratch;
    std::string file = scratch.path("frame.png");
    std::string wxh = std::to_string(chosen->width) + "x" + std::to_string(chosen->height);
    inProcessResult r =
        runInProcess({"-v", "grab", "-d", node, "--size", wxh, "--fps",
                      camtap_text::rateText(slowest), "--format", "YUYV", "-o", file});
    ASSERT_EQ(r.status, 0) << r.err << r.library;
    EXPECT_EQ(r.out, "wrote " + file + " (" + size + ")\n");
    char line[128];
    std::snprintf(line, sizeof line, "SETUP: Mode chosen: %s YUY2 at %.2f fps", size.c_str(),
                  slowest);
    int chosenLines = 0;
    for (const std::string& printed : linesOf(r.library)) {
        chosenLines += printed.rfind("SETUP: Mode chosen:", 0) == 0;
        if (printed.rfind("SETUP: Mode chosen:", 0) == 0) {
            EXPECT_EQ(printed, line);
        }
    }
    EXPECT_EQ(chosenLines, 1);
    tooltest::picture decoded;
    std::string error;
    ASSERT_TRUE(tooltest::readPng(file, decoded, error)) << error;
    EXPECT_EQ(v4l2test::checkBars(decoded.rgb, decoded.width, decoded.height, true, true, false),
              "");
}

// A format vivid's webcam does not offer: one line with what it offers.
TEST_F(camtapVivid, GrabOfAFormatTheDeviceLacksSaysWhatItOffers) {
    int index = vividctl::deviceOf(0);
    ASSERT_GE(index, 0);
    deviceDescription device;
    ASSERT_TRUE(camTap::describeDevice(index, device));
    tooltest::scratchDirectory scratch;
    inProcessResult r = runInProcess(
        {"grab", "-d", vividctl::captureNode(0), "--format", "MJPG", "-o", scratch.path("f.png")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "camtap: device " + std::to_string(index) + " (" + device.name +
                         ") does not offer MJPG: it offers " +
                         camtap_text::formatList(device.modes) + "\n");
    EXPECT_TRUE(scratch.files().empty());
}

// Run by Enumeration.UserOutsideTheVideoGroupIsToldWhy as a user who may open no video node:
// `camtap list`, its output on standard output, the platform's lines on standard error.
TEST(camtapOutsideTheGroup, DISABLED_List) {
    if (!std::getenv("CAMTAP_OUTSIDE_THE_GROUP")) {
        GTEST_SKIP() << "run by Enumeration.UserOutsideTheVideoGroupIsToldWhy";
    }
    inProcessResult r = runInProcess({"list"});
    std::printf("%sstatus %d\n", r.out.c_str(), r.status);
    std::fputs(r.err.c_str(), stderr);
}

} // namespace
