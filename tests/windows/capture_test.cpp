// The library on two DirectShows in front of the same kernel driver: the Windows build under
// Wine's own (quartz, qcap's capture filter over V4L2, qedit's grabber and renderer) and the
// Linux build on the platform, each running the capture probe on vivid's webcams in the VM,
// their whole output compared with the library's messages and their frames with a direct V4L2
// capture of the same node in the same format.
//
// The VM's vivid (scripts/run-windows-tests.sh): four webcams, video0 to video3, each showing
// one picture: red, green, blue and the colour squares, whose rows are shifted copies of one
// another and so tell top from bottom, left from right and red from blue.
#include "libraryMessages.h"
#include "probeRunner.h"
#include "vivid.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/videodev2.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using camtap_messages::banner;
using camtap_messages::lines;
using camtap_messages::OpenLines;
using windows_suite::Probe;
using windows_suite::System;

const int kDevices = 4;
const char* const kPictures[kDevices] = {"100% Red", "100% Green", "100% Blue",
                                         "100% Color Squares"};
// The squares device's index; the unplug takes it, so that the others keep their place.
const int kSquares = 3;
// The format the suite leaves the nodes in; Wine's filter sets its own on every open.
const std::uint32_t kWidth = 320, kHeight = 180;

class WineServer : public ::testing::Environment {
  public:
    void SetUp() override { windows_suite::startWineServer(); }
    void TearDown() override { windows_suite::stopWineServer(); }
};
[[maybe_unused]] auto* const wineServer = ::testing::AddGlobalTestEnvironment(new WineServer);

std::string testName() {
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    for (char& c : name) {
        if (c == '/') {
            c = '_';
        }
    }
    return name;
}

// The names each system gives vivid's webcams: Wine lists every node by its card; the platform
// tells devices of one card apart by a number after the second.
std::vector<std::string> deviceNames(System system) {
    std::vector<std::string> names;
    for (int i = 0; i < kDevices; i++) {
        names.push_back(system == System::wine || i == 0 ? "vivid"
                                                         : "vivid #" + std::to_string(i + 1));
    }
    return names;
}

// The filters of an open device's graph as the teardown finds them. The platform's graph
// enumerates them newest first: the builder's Smart Tee (the sources have only a capture pin),
// renderer, grabber, source. Wine's enumerates them downstream first, and its builder adds the
// Smart Tee without a name, which its graph makes a number.
std::vector<std::string> graphFilters(System system, int device) {
    std::string source = deviceNames(system)[size_t(device)];
    if (system == System::wine) {
        return {"NullRenderer", "Sample Grabber", "0001", source};
    }
    return {"Smart Tee", "NullRenderer", "Sample Grabber", source};
}

std::string setup(System system, int device, bool callback) {
    OpenLines how;
    how.defaultWidth = kWidth;
    how.defaultHeight = kHeight;
    how.callback = callback;
    return camtap_messages::setup(device, deviceNames(system)[size_t(device)], how);
}

std::string teardown(System system, int device) {
    return camtap_messages::teardown(device, graphFilters(system, device));
}

// What the probe says of the frames it wrote of one device.
std::string frameLines(int device, int width, int height) {
    std::string d = std::to_string(device);
    std::string out = "probe: device " + d + " delivers " + std::to_string(width) + " x " +
                      std::to_string(height) + ", " + std::to_string(width * height * 3) +
                      " bytes\n";
    for (int s = 0; s < 2; s++) {
        for (int f = 0; f < 2; f++) {
            out += "probe: device " + d + " swapRedBlue " + std::to_string(s) + " flipRows " +
                   std::to_string(f) + ": frame\n";
        }
    }
    return out;
}

struct Format {
    std::uint32_t width = 0, height = 0, pixelFormat = 0, bytesPerLine = 0;
};

struct Size {
    int width = 0, height = 0;
    bool operator==(const Size&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Size& size) {
    return out << size.width << "x" << size.height;
}

// The discrete sizes the node lists for `fourcc`, in its order.
std::vector<Size> listedSizes(const vivid::Node& node, std::uint32_t fourcc) {
    std::vector<Size> sizes;
    vivid::Fd fd = vivid::openNode(node.devPath);
    v4l2_frmsizeenum e{};
    e.pixel_format = fourcc;
    while (fd && vivid::xioctl(fd.get(), VIDIOC_ENUM_FRAMESIZES, &e) == 0 &&
           e.type == V4L2_FRMSIZE_TYPE_DISCRETE) {
        sizes.push_back({int(e.discrete.width), int(e.discrete.height)});
        e.index++;
    }
    return sizes;
}

// The node's frame rate now.
double currentFps(const vivid::Node& node) {
    vivid::Fd fd = vivid::openNode(node.devPath);
    v4l2_streamparm parm{};
    parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (!fd || vivid::xioctl(fd.get(), VIDIOC_G_PARM, &parm) != 0 ||
        parm.parm.capture.timeperframe.numerator == 0) {
        return 0;
    }
    return double(parm.parm.capture.timeperframe.denominator) /
           parm.parm.capture.timeperframe.numerator;
}

Format currentFormat(const vivid::Node& node) {
    Format format;
    vivid::Fd fd = vivid::openNode(node.devPath);
    v4l2_format f{};
    f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (fd && vivid::xioctl(fd.get(), VIDIOC_G_FMT, &f) == 0) {
        format = {f.fmt.pix.width, f.fmt.pix.height, f.fmt.pix.pixelformat, f.fmt.pix.bytesperline};
    }
    return format;
}

// A frame as the library hands it out, made from a top-down blue-green-red capture: the bottom
// row first unless `flipRows`, red first when `swapRedBlue`.
std::vector<std::uint8_t> asLibraryDelivers(const std::vector<std::uint8_t>& topDownBgr, int width,
                                            int height, bool swapRedBlue, bool flipRows) {
    std::vector<std::uint8_t> out(topDownBgr.size());
    const size_t row = size_t(width) * 3;
    for (int y = 0; y < height; y++) {
        const std::uint8_t* from = &topDownBgr[size_t(flipRows ? y : height - 1 - y) * row];
        std::uint8_t* to = &out[size_t(y) * row];
        for (int x = 0; x < width; x++) {
            to[3 * x] = from[3 * x + (swapRedBlue ? 2 : 0)];
            to[3 * x + 1] = from[3 * x + 1];
            to[3 * x + 2] = from[3 * x + (swapRedBlue ? 0 : 2)];
        }
    }
    return out;
}

// Where two frames differ first, "" when they are equal.
std::string firstDifference(const std::vector<std::uint8_t>& got,
                            const std::vector<std::uint8_t>& expected, int width) {
    if (got.size() != expected.size()) {
        return std::to_string(got.size()) + " bytes, expected " + std::to_string(expected.size());
    }
    for (size_t i = 0; i < got.size(); i++) {
        if (got[i] != expected[i]) {
            size_t pixel = i / 3;
            return "first difference at x " + std::to_string(pixel % size_t(width)) + ", y " +
                   std::to_string(pixel / size_t(width)) + ", byte " + std::to_string(i % 3) +
                   ": " + std::to_string(got[i]) + ", expected " + std::to_string(expected[i]);
        }
    }
    return "";
}

// What is wrong with a direct capture of `device` as the ground for comparing frames: it must
// show the solid colour the suite set, or squares that no switch and no mirror leave unchanged,
// so that a swap or flip done wrong cannot pass. "" when nothing is.
std::string pictureProblem(int device, const std::vector<std::uint8_t>& direct, int width,
                           int height) {
    if (direct.size() != size_t(width) * size_t(height) * 3) {
        return "a capture of " + std::to_string(direct.size()) + " bytes";
    }
    if (device < kSquares) {
        const std::uint8_t solid[3][3] = {{0, 0, 255}, {0, 255, 0}, {255, 0, 0}}; // B, G, R
        for (size_t i = 0; i < direct.size(); i++) {
            if (direct[i] != solid[device][i % 3]) {
                return "pixel " + std::to_string(i / 3) + " is not " + kPictures[device];
            }
        }
        return "";
    }
    std::vector<std::uint8_t> mirrored(direct.size());
    for (size_t y = 0; y < size_t(height); y++) {
        for (size_t x = 0; x < size_t(width); x++) {
            for (size_t c = 0; c < 3; c++) {
                mirrored[(y * width + x) * 3 + c] = direct[(y * width + (width - 1 - x)) * 3 + c];
            }
        }
    }
    for (int s = 0; s < 2; s++) {
        for (int f = 0; f < 2; f++) {
            std::vector<std::uint8_t> delivered = asLibraryDelivers(direct, width, height, s, f);
            // swapRedBlue 0, flipRows 1 is the capture itself.
            if ((delivered == direct) != (s == 0 && f == 1) || delivered == mirrored) {
                return "the squares look the same with swapRedBlue " + std::to_string(s) +
                       ", flipRows " + std::to_string(f) + " or mirrored";
            }
        }
    }
    return "";
}

// The probe's own lines of its output, in order.
std::string probeLines(const std::string& output) {
    std::string lines;
    size_t start = 0;
    while (start < output.size()) {
        size_t end = output.find('\n', start);
        if (end == std::string::npos)
            end = output.size();
        if (output.compare(start, 7, "probe: ") == 0)
            lines += output.substr(start, end - start) + "\n";
        start = end + 1;
    }
    return lines;
}

// 0 when the node opens, else the errno of the open.
int openError(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK);
    if (fd < 0) {
        return errno;
    }
    ::close(fd);
    return 0;
}

// A system, and for the unplug the delivery mode.
struct Case {
    System system;
    bool callback;
};

void PrintTo(const Case& c, std::ostream* out) {
    *out << windows_suite::systemName(c.system) << (c.callback ? ", callback" : ", buffered");
}

class WindowsCapture : public ::testing::TestWithParam<Case> {
  protected:
    void SetUp() override {
        if (windows_suite::probePath(system()).empty()) {
            if (std::getenv("CAMTAP_VIVID_REQUIRED")) {
                GTEST_FAIL() << "no probe for " << windows_suite::systemName(system())
                             << " in the VM: run scripts/run-windows-tests.sh";
            }
            GTEST_SKIP() << "no probe for " << windows_suite::systemName(system())
                         << ": run scripts/run-windows-tests.sh, which boots the VM with Wine";
        }
        if (!vivid::present()) {
            GTEST_SKIP() << vivid::kSkipReason;
        }
        nodes_ = vivid::captureNodes();
        ASSERT_EQ(nodes_.size(), size_t(kDevices)) << "the suite's vivid has four webcams";
        for (int i = 0; i < kDevices; i++) {
            auto& controls = controls_.emplace_back(std::make_unique<vivid::Controls>(node(i)));
            ASSERT_TRUE(controls->setMenu("OSD Text Mode", "None"));
            ASSERT_TRUE(controls->setMenu("Test Pattern", kPictures[i]));
            vivid::RawStream stream(nodes_[size_t(i)]);
            ASSERT_TRUE(stream.setFormat(kWidth, kHeight, V4L2_PIX_FMT_BGR24));
        }
    }

    System system() const { return GetParam().system; }
    bool callback() const { return GetParam().callback; }
    const std::string& node(int device) const { return nodes_[size_t(device)].devPath; }
    std::string workDir() const { return "/tmp/windows-suite/" + testName(); }

    // Runs the probe to its end; false (with the reason added to the test) when it hung.
    ::testing::AssertionResult run(Probe& probe) {
        if (!probe.started()) {
            return ::testing::AssertionFailure() << "the probe did not start";
        }
        if (!probe.wait()) {
            return ::testing::AssertionFailure() << "the probe did not end by itself\n"
                                                 << probe.output() << probe.errorTail();
        }
        return ::testing::AssertionSuccess();
    }

    // A frame of the device's node read directly, in the format the probe left it in.
    ::testing::AssertionResult directCapture(int device, std::vector<std::uint8_t>& frame,
                                             std::uint32_t width = kWidth,
                                             std::uint32_t height = kHeight) {
        const vivid::Node& n = nodes_[size_t(device)];
        Format format = currentFormat(n);
        if (format.pixelFormat != V4L2_PIX_FMT_BGR24 || format.width != width ||
            format.height != height || format.bytesPerLine != width * 3) {
            return ::testing::AssertionFailure()
                   << n.devPath << " was left in " << vivid::fourccName(format.pixelFormat) << " "
                   << format.width << "x" << format.height << ", " << format.bytesPerLine
                   << " bytes a line";
        }
        vivid::RawStream stream(n);
        vivid::RawStream::Frame raw;
        ::testing::AssertionResult result =
            stream.setFormat(format.width, format.height, format.pixelFormat);
        if (result) {
            result = stream.start();
        }
        // The second frame: nothing of the start is left in it.
        if (result) {
            result = stream.next(raw);
        }
        if (result) {
            result = stream.next(raw);
        }
        frame = raw.bytes;
        return result;
    }

    // The frames the probe wrote into `dir` of `device`, each against a direct capture.
    void expectFramesOfADirectCapture(const std::string& dir, int device, int width, int height) {
        SCOPED_TRACE(std::string("device ") + std::to_string(device) + ", " + kPictures[device]);
        std::vector<std::uint8_t> direct;
        ASSERT_TRUE(directCapture(device, direct, width, height));
        ASSERT_EQ(pictureProblem(device, direct, width, height), "");
        for (int s = 0; s < 2; s++) {
            for (int f = 0; f < 2; f++) {
                std::string got =
                    windows_suite::readFile(dir + "/frame-" + std::to_string(device) + "-" +
                                            std::to_string(s) + "-" + std::to_string(f) + ".rgb");
                EXPECT_EQ(firstDifference(std::vector<std::uint8_t>(got.begin(), got.end()),
                                          asLibraryDelivers(direct, width, height, s, f), width),
                          "")
                    << "swapRedBlue " << s << ", flipRows " << f;
            }
        }
    }

    // The rate the library reports for a mode it chose: what the platform's format says of
    // the device's rate; Wine's filter puts no frame interval into the format it hands out.
    double reportedFps() const {
        return system() == System::wine ? 0.0 : currentFps(nodes_[kSquares]);
    }

    // Wine's capture filter takes the device when it is created, so binding it fails; the
    // platform's source takes it when the graph starts, as a Windows camera driver does, so
    // Run fails, and the teardown finds the graph as the failed start left it.
    std::string heldTranscript() const {
        std::string out = banner() + "SETUP: Setting up device 0\n";
        if (system() == System::wine) {
            out += "ERROR - Could not find specified video device\n"
                   "\nSETUP: Disconnecting device 0\n"
                   "SETUP: freeing Control   \n";
        } else {
            std::string name = deviceNames(system())[0];
            out += "SETUP: " + name + "\n";
            out += "SETUP: Couldn't find preview pin using SmartTee\n"
                   "SETUP: Default Format is set to 320 by 180 \n"
                   "SETUP: Capture callback set\n"
                   "ERROR: Could not start graph\n"
                   "\nSETUP: Disconnecting device 0\n"
                   "SETUP: freeing Grabber Callback\n"
                   "ERROR - Could not pause pControl\n"
                   "SETUP: freeing Renderer \n"
                   "SETUP: freeing Capture Source \n"
                   "SETUP: freeing Grabber Filter  \n"
                   "SETUP: freeing Grabber  \n"
                   "SETUP: freeing Control   \n"
                   "SETUP: freeing Media Type  \n";
            out += camtap_messages::filterRemoval(name);
        }
        return out + camtap_messages::teardownEnd(0) +
               "probe: after open: closed, 0 x 0, no frame\n";
    }
    // The platform's source posts EC_DEVICE_LOST as a Windows capture driver's does: the
    // library says so once, and the buffered grabber's last frame is not handed out again.
    // Wine's own source posts nothing, so its graph keeps the old frame.
    std::string unpluggedTranscript() const {
        std::string after;
        if (system() == System::platform) {
            after = "ERROR: device " + std::to_string(kSquares) + " (" +
                    deviceNames(system())[kSquares] +
                    ") is lost: it was unplugged or its driver went; close it and open it again "
                    "once it is back\n" +
                    (callback() ? "probe: quiet after the unplug\n"
                                : "probe: no frame after the unplug\n");
        } else {
            after = callback() ? "probe: quiet after the unplug\n" : "probe: last frame kept\n";
        }
        return banner() + setup(system(), kSquares, callback()) +
               "probe: frames before the unplug\n" + after + teardown(system(), kSquares) +
               "probe: closed, not open\n";
    }

    std::vector<vivid::Node> nodes_;
    std::vector<std::unique_ptr<vivid::Controls>> controls_;
};

std::string caseLabel(const ::testing::TestParamInfo<Case>& info) {
    return windows_suite::systemName(info.param.system);
}

std::string unplugLabel(const ::testing::TestParamInfo<Case>& info) {
    return caseLabel(info) + (info.param.callback ? "_callback" : "_buffered");
}

#define EXPECT_TRANSCRIPT(probe, expected)                                                         \
    EXPECT_EQ(lines((probe).output()), lines(expected)) << (probe).errorTail()

// Catches: a listing that loses or adds a device, misnames one, or counts differently from the
// open's own count.
TEST_P(WindowsCapture, ListsTheWebcamsAsTheLibraryPrintsThem) {
    Probe probe(system(), workDir(), {"list"});
    ASSERT_TRUE(run(probe));
    EXPECT_TRANSCRIPT(probe, banner() + camtap_messages::listing(deviceNames(system())) +
                                 "probe: 4 device(s) listed, 4 counted\n");
    EXPECT_EQ(probe.exitCode(), 0);
}

// Catches: frames upside down, mirrored, with red and blue exchanged, from another device,
// shifted, or short; a switch that does nothing or the wrong thing; a delivery mode that loses
// the frame. Each direct capture is first checked to show the picture set on its device.
class WindowsFrames : public WindowsCapture {};

TEST_P(WindowsFrames, EqualADirectCaptureInEverySwitchCombination) {
    for (bool callback : {true, false}) {
        SCOPED_TRACE(callback ? "callback mode" : "buffered mode");
        Probe probe(system(), workDir() + (callback ? "/callback" : "/buffered"),
                    {"frames", callback ? "callback" : "buffered", "0", "1", "2", "3"});
        ASSERT_TRUE(run(probe));
        std::string expected = banner();
        for (int d = 0; d < kDevices; d++) {
            expected += setup(system(), d, callback);
        }
        for (int d = 0; d < kDevices; d++) {
            expected += frameLines(d, kWidth, kHeight);
        }
        for (int d = 0; d < kDevices; d++) {
            expected += teardown(system(), d);
        }
        EXPECT_TRANSCRIPT(probe, expected);
        EXPECT_EQ(probe.exitCode(), 0);
        for (int d = 0; d < kDevices; d++) {
            expectFramesOfADirectCapture(workDir() + (callback ? "/callback" : "/buffered"), d,
                                         kWidth, kHeight);
        }
    }
}

// Catches: a close that leaves the slot looking open, a reopen of a closed device that
// succeeds, an open after a close that fails, a reopen that loses the device or its size.
TEST_P(WindowsCapture, OpensClosesAndReopens) {
    Probe probe(system(), workDir(), {"reopen", "0"});
    ASSERT_TRUE(run(probe));
    OpenLines reopened;
    reopened.crossbarChecked = true; // a reopen asks for the connection the device had
    std::string name = deviceNames(system())[0];
    std::string expected = banner() + setup(system(), 0, true) +
                           "probe: after open: open, 320 x 180, frame\n" + teardown(system(), 0) +
                           "probe: after close: closed, 0 x 0, no frame\n"
                           "probe: after reopen of a closed device: closed, 0 x 0, no frame\n" +
                           setup(system(), 0, true) +
                           "probe: after open again: open, 320 x 180, frame\n" +
                           teardown(system(), 0) + camtap_messages::setup(0, name, reopened) +
                           "probe: after reopen: open, 320 x 180, frame\n" + teardown(system(), 0);
    EXPECT_TRANSCRIPT(probe, expected);
    EXPECT_EQ(probe.exitCode(), 0);
}

// Catches: an index past the list that binds some other device, or fails without saying how
// many there are.
TEST_P(WindowsCapture, RefusesAMissingIndex) {
    Probe probe(system(), workDir(), {"open", "4"});
    ASSERT_TRUE(run(probe));
    EXPECT_TRANSCRIPT(probe, banner() + camtap_messages::notFound(4, kDevices) +
                                 "probe: after open: closed, 0 x 0, no frame\n");
    EXPECT_EQ(probe.exitCode(), 1);
}

// Catches: an open that claims a device another process streams from, or that hangs on it,
// or that disturbs that process's stream.
TEST_P(WindowsCapture, FailsOnADeviceAnotherProcessHolds) {
    vivid::RawStream holder(nodes_[0]);
    ASSERT_TRUE(holder.setFormat(kWidth, kHeight, V4L2_PIX_FMT_BGR24));
    ASSERT_TRUE(holder.start());
    vivid::RawStream::Frame frame;
    ASSERT_TRUE(holder.next(frame));

    Probe probe(system(), workDir(), {"open", "0"});
    ASSERT_TRUE(run(probe));
    EXPECT_EQ(probe.exitCode(), 1) << probe.output();
    EXPECT_TRANSCRIPT(probe, heldTranscript());
    EXPECT_TRUE(holder.next(frame)) << "the holder's stream stopped";
}

class WindowsModes : public WindowsCapture {};

// Catches: a hang in GetPixels or closeDevice once the device is gone, frames that go on
// coming from a lost device, a close that leaves the slot open.
class WindowsUnplug : public WindowsCapture {
  protected:
    void TearDown() override {
        controls_.clear();
        if (!IsSkipped()) {
            EXPECT_TRUE(vivid::reload()) << "vivid did not come back";
        }
    }

    // Waits for the probe to write `name` into `dir`.
    ::testing::AssertionResult waitForProbeFile(Probe& probe, const std::string& dir,
                                                const char* name) {
        for (int i = 0; i < 6000; i++) { // a guard of ten minutes, no measure
            if (std::filesystem::exists(dir + "/" + name)) {
                return ::testing::AssertionSuccess();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return ::testing::AssertionFailure() << "no " << name << " from the probe\n"
                                             << probe.output() << probe.errorTail();
    }

    // vivid's Disconnect on the squares device while the probe streams, then tells the probe.
    ::testing::AssertionResult pullThePlug(const std::string& dir) {
        // The node's controls go back before it goes; a descriptor of its own pulls the plug.
        controls_[kSquares].reset();
        if (!vivid::Controls(node(kSquares)).press("Disconnect")) {
            return ::testing::AssertionFailure() << "Disconnect could not be pressed";
        }
        { std::ofstream(dir + "/unplugged"); }
        return ::testing::AssertionSuccess();
    }
};

TEST_P(WindowsUnplug, ClosesPromptlyAfterDisconnect) {
    std::string dir = workDir();
    Probe probe(system(), dir,
                {"unplug", callback() ? "callback" : "buffered", std::to_string(kSquares)});
    ASSERT_TRUE(probe.started());
    ASSERT_TRUE(waitForProbeFile(probe, dir, "streaming"));
    ASSERT_TRUE(pullThePlug(dir));
    ASSERT_TRUE(run(probe));
    EXPECT_TRANSCRIPT(probe, unpluggedTranscript());
    EXPECT_EQ(probe.exitCode(), 0);
}

// vivid's node goes while the device streams with replug on. The platform's source posts
// EC_DEVICE_LOST and lets go of the node, which vivid then registers again, and the library
// reopens it. Wine's capture filter posts nothing and keeps its descriptor of the gone node
// until the graph is released: its thread logs the failed read once and ends, the library never
// learns of the loss, no frame comes, and the node fails to open (ENODEV) until the device is
// closed, when vivid registers it again.
// Catches: a replug that cannot happen
// (Wine) reported as one, a platform replug that does not resume, a close that does not let the
// node go.
class WindowsReplug : public WindowsUnplug {};

TEST_P(WindowsReplug, AfterDisconnect) {
    std::string dir = workDir();
    Probe probe(system(), dir, {"replug", std::to_string(kSquares)});
    ASSERT_TRUE(probe.started());
    ASSERT_TRUE(waitForProbeFile(probe, dir, "streaming"));
    ASSERT_TRUE(pullThePlug(dir));
    ASSERT_TRUE(waitForProbeFile(probe, dir, "looked"));
    // What the node is while the program keeps the device open: whether it opens, and whether
    // another capture can take it.
    int openWhileOpen = openError(node(kSquares));
    bool directWhileOpen = false;
    if (openWhileOpen == 0) {
        vivid::RawStream stream(nodes_[kSquares]);
        vivid::RawStream::Frame raw;
        directWhileOpen = stream.setFormat(kWidth, kHeight, V4L2_PIX_FMT_BGR24) && stream.start() &&
                          stream.next(raw);
    }
    { std::ofstream(dir + "/close"); }
    ASSERT_TRUE(run(probe));
    EXPECT_EQ(probe.exitCode(), 0);
    if (system() == System::wine) {
        EXPECT_TRANSCRIPT(probe, banner() + setup(system(), kSquares, true) +
                                     "probe: frames before the unplug\n"
                                     "probe: 0 reopening(s), no frames again\n" +
                                     teardown(system(), kSquares));
        // vivid registers the node again only once its last descriptor is closed.
        EXPECT_EQ(openWhileOpen, ENODEV) << "Wine's filter let go of the node it lost";
        // Its streaming thread sees the read fail, says so once on Wine's error channel, and
        // ends.
        std::string errors = probe.errors();
        const std::string readFailed =
            "err:quartz:v4l_device_read_frame Failed to read frame: No such device";
        size_t first = errors.find(readFailed);
        EXPECT_NE(first, std::string::npos) << probe.errorTail();
        EXPECT_EQ(errors.find(readFailed, first + 1), std::string::npos) << probe.errorTail();
    } else {
        std::string account;
        for (const std::string& line : lines(probe.output())) {
            if (line.rfind("probe: ", 0) == 0 || line.rfind("ERROR: ", 0) == 0 ||
                line.find(" is back; ") != std::string::npos) {
                account += line + "\n";
            }
        }
        EXPECT_EQ(account, "probe: frames before the unplug\n"
                           "ERROR: device 3 (vivid #4) is lost: it was unplugged or its driver "
                           "went; close it and open it again once it is back\n"
                           "SETUP: device 3 (platform:vivid-003/vivid) is back; opening it again\n"
                           "probe: 1 reopening(s), frames again\n")
            << probe.output();
        EXPECT_EQ(openWhileOpen, 0) << "the node did not come back";
        EXPECT_FALSE(directWhileOpen) << "the reopened device does not hold its node";
    }
    int openAfterClose = -1;
    for (int i = 0; i < 100 && openAfterClose != 0; i++) { // a guard of ten seconds, no measure
        openAfterClose = openError(node(kSquares));
        if (openAfterClose != 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    EXPECT_EQ(openAfterClose, 0) << "the node did not come back once the device was closed";
}

// Catches: a watch that crashes the program on a system without the notification calls (Wine
// 8 has none), or refuses without saying what the system lacks; a platform watch that does not
// start or misses a device.
TEST_P(WindowsCapture, WatchStartsOrSaysWhatTheSystemLacks) {
    Probe probe(system(), workDir(), {"watch"});
    ASSERT_TRUE(run(probe));
    if (system() == System::wine) {
        const std::string reason = "devices cannot be watched: CM_Register_Notification is not "
                                   "available on this system";
        EXPECT_TRANSCRIPT(probe, "ERROR: " + reason + "\nprobe: not watching: " + reason + "\n");
        EXPECT_EQ(probe.exitCode(), 1);
    } else {
        EXPECT_TRANSCRIPT(probe, "probe: watching, 4 device(s) present\n");
        EXPECT_EQ(probe.exitCode(), 0);
    }
}

// Catches: a device that stops opening after some cycles, a cycle that leaks the device (the
// next open finds it busy), messages that drift from cycle to cycle.
TEST_P(WindowsCapture, OpensAndClosesTwentyTimes) {
    Probe probe(system(), workDir(), {"cycles", "0", "20"});
    ASSERT_TRUE(run(probe));
    std::string expected = banner();
    for (int i = 0; i < 20; i++) {
        expected += setup(system(), 0, true) + teardown(system(), 0);
    }
    EXPECT_TRANSCRIPT(probe, expected + "probe: 20 of 20 cycles delivered a frame\n");
    EXPECT_EQ(probe.exitCode(), 0);
    std::vector<std::uint8_t> direct;
    EXPECT_TRUE(directCapture(0, direct)) << "the node is not free after the cycles";
}

// Catches: a settings dialog that, with no display to show it on, blocks the caller or stops
// the stream, or whose thread never ends (the probe's process ends only with its last thread).

// Catches: a property the DirectShow in use implements over V4L2 that the library does not list
// or set, a value reported as asked rather than as the driver took it, a set that never reaches
// the driver, a stream stopped by a set.
TEST_P(WindowsCapture, ControlsReachTheDriver) {
    vivid::Controls& driver = *controls_[0];
    for (const char* name : {"Brightness", "Contrast", "Saturation", "Hue"}) {
        std::int64_t value = 0;
        ASSERT_TRUE(driver.get(name, value));
        ASSERT_TRUE(driver.set(name, value)); // remembered, set back at the end
    }
    Probe probe(system(), workDir(),
                {"controls", "0", "brightness=200", "contrast=90", "saturation=30", "hue=-40"});
    ASSERT_TRUE(run(probe));
    // Wine's DirectShow implements IAMVideoProcAmp's brightness, contrast, hue and saturation
    // over V4L2, and neither gain nor IAMCameraControl; the platform adds gain with its
    // automatic setting, then vivid's own controls under their driver names.
    std::string listed = "probe: control brightness 0..255 step 1 default 128\n"
                         "probe: control contrast 0..255 step 1 default 128\n"
                         "probe: control hue -128..128 step 1 default 0\n"
                         "probe: control saturation 0..255 step 1 default 128\n";
    if (system() == System::platform)
        listed += "probe: control gain 0..255 step 1 default 100 auto on\n";
    const std::string sets = "probe: set brightness=200: reported 200\n"
                             "probe: set contrast=90: reported 90\n"
                             "probe: set saturation=30: reported 30\n"
                             "probe: set hue=-40: reported -40\n"
                             "probe: frames after the sets\n";
    const std::string lines = probeLines(probe.output());
    if (system() == System::wine) {
        EXPECT_EQ(lines, listed + sets);
    } else {
        EXPECT_EQ(lines.substr(0, listed.size()), listed);
        ASSERT_GE(lines.size(), sets.size());
        EXPECT_EQ(lines.substr(lines.size() - sets.size()), sets);
        EXPECT_NE(lines.find("probe: control integer_64_bits "), std::string::npos);
    }
    EXPECT_EQ(probe.exitCode(), 0);
    for (auto [name, expected] : {std::pair{"Brightness", 200}, std::pair{"Contrast", 90},
                                  std::pair{"Saturation", 30}, std::pair{"Hue", -40}}) {
        std::int64_t value = 0;
        ASSERT_TRUE(driver.get(name, value));
        EXPECT_EQ(value, expected) << name;
    }
}

// Under Wine 8 the dialog's own filter instance cannot be made while the device streams (its
// capture filter sets the device's format when it is created, and the device is busy), so
// showSettings starts no thread there.
TEST_P(WindowsCapture, SettingsDialogWithoutADisplayReturns) {
    if (system() == System::platform) {
        GTEST_SKIP() << "the platform's settings window is tested under Xvfb (tests/lib, "
                        "tests/platform); its UI thread outlives a probe's main thread";
    }
    Probe probe(system(), workDir(), {"settings", "0"});
    ASSERT_TRUE(run(probe));
    EXPECT_TRANSCRIPT(probe, banner() + setup(system(), 0, true) +
                                 "probe: frames beside the settings dialog\n" +
                                 teardown(system(), 0) + "probe: closed\n");
    EXPECT_EQ(probe.exitCode(), 0);
}

// Catches: sizes of the device's stream configuration that the library misreads, loses or
// invents. BGR3 is the one format Wine's filter offers (at each size vivid lists).
TEST_P(WindowsModes, DescribeTheSizesTheStreamConfigOffers) {
    Probe probe(system(), workDir(), {"describe", std::to_string(kSquares)});
    ASSERT_TRUE(run(probe));
    EXPECT_EQ(probe.exitCode(), 0);
    std::vector<Size> described;
    std::istringstream lines(probe.output());
    std::string line;
    ASSERT_TRUE(std::getline(lines, line));
    EXPECT_EQ(line.rfind("probe: " + deviceNames(system())[kSquares] + ", ", 0), 0u) << line;
    while (std::getline(lines, line)) {
        Size size;
        int maxWidth = 0, maxHeight = 0;
        if (std::sscanf(line.c_str(), "probe: mode BGR3 %d x %d to %d x %d", &size.width,
                        &size.height, &maxWidth, &maxHeight) == 4) {
            EXPECT_EQ(maxWidth, size.width) << line;
            EXPECT_EQ(maxHeight, size.height) << line;
            if (std::find(described.begin(), described.end(), size) == described.end()) {
                described.push_back(size);
            }
        } else if (system() == System::wine) {
            ADD_FAILURE() << "a mode that is no BGR3 under Wine: " << line;
        }
    }
    EXPECT_EQ(described, listedSizes(nodes_[kSquares], V4L2_PIX_FMT_BGR24)) << probe.output();
}

// Catches: a mode that never reaches the device (the frames stay at its default size), a
// size matched by the wrong rule, a mode whose frames the library sizes or orders wrongly.
TEST_P(WindowsModes, ChosenThroughTheStreamConfigDeliversItsFrames) {
    struct ModeCase {
        int width, height;             // asked for
        int chosenWidth, chosenHeight; // what the match rule gives among vivid's sizes
    };
    const ModeCase cases[] = {
        {640, 360, 640, 360}, // offered as asked
        {700, 400, 640, 480}, // the nearest area: 307200 is nearer 280000 than 230400 is
    };
    for (const ModeCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height));
        std::string dir = workDir() + "/" + std::to_string(c.width);
        Probe probe(system(), dir,
                    {"mode", std::to_string(kSquares), std::to_string(c.width),
                     std::to_string(c.height), "0", "BGR3"});
        ASSERT_TRUE(run(probe));
        EXPECT_EQ(probe.exitCode(), 0);
        OpenLines how;
        how.defaultWidth = c.chosenWidth;
        how.defaultHeight = c.chosenHeight;
        char chosen[128];
        std::snprintf(chosen, sizeof chosen, "%d x %d BGR3 at %.2f fps\n", c.chosenWidth,
                      c.chosenHeight, reportedFps());
        EXPECT_TRANSCRIPT(
            probe,
            banner() + camtap_messages::setup(kSquares, deviceNames(system())[kSquares], how) +
                "SETUP: Mode chosen: " + chosen + "probe: mode reported: " + chosen +
                frameLines(kSquares, c.chosenWidth, c.chosenHeight) + teardown(system(), kSquares));
        expectFramesOfADirectCapture(dir, kSquares, c.chosenWidth, c.chosenHeight);
    }
}

// Catches: a format the device does not offer that the library takes anyway, or refuses
// without saying what the device offers.
TEST_P(WindowsModes, RefuseAFormatTheFilterDoesNotOffer) {
    if (system() == System::platform) {
        GTEST_SKIP() << "the platform offers vivid's many formats; its refusals are tested in "
                        "tests/lib and tests/platform";
    }
    Probe probe(system(), workDir(), {"mode", std::to_string(kSquares), "0", "0", "0", "MJPG"});
    ASSERT_TRUE(run(probe));
    EXPECT_EQ(probe.exitCode(), 1);
    std::string offers = "BGR3";
    for (const Size& size : listedSizes(nodes_[kSquares], V4L2_PIX_FMT_BGR24)) {
        offers.append(" ").append(std::to_string(size.width)).append("x");
        offers += std::to_string(size.height);
    }
    std::string name = deviceNames(system())[kSquares];
    std::string expected = banner() + "SETUP: Setting up device 3\n" + "SETUP: " + name + "\n";
    expected += "SETUP: Couldn't find preview pin using SmartTee\n";
    expected += "ERROR: Device 3 does not offer MJPG; it offers " + offers + "\n";
    expected += "\nSETUP: Disconnecting device 3\n"
                "SETUP: freeing Capture Source \n"
                "SETUP: freeing Control   \n"
                "SETUP: freeing Stream  \n";
    expected += camtap_messages::filterRemoval(name) + camtap_messages::teardownEnd(3);
    EXPECT_TRANSCRIPT(probe, expected + "probe: device 3 did not open\n");
}

const Case kSystems[] = {{System::wine, true}, {System::platform, true}};
INSTANTIATE_TEST_SUITE_P(Vivid, WindowsCapture, ::testing::ValuesIn(kSystems), caseLabel);
INSTANTIATE_TEST_SUITE_P(Vivid, WindowsFrames, ::testing::ValuesIn(kSystems), caseLabel);
INSTANTIATE_TEST_SUITE_P(Vivid, WindowsModes, ::testing::ValuesIn(kSystems), caseLabel);
const Case kUnplugs[] = {{System::wine, true},
                         {System::wine, false},
                         {System::platform, true},
                         {System::platform, false}};
INSTANTIATE_TEST_SUITE_P(Vivid, WindowsUnplug, ::testing::ValuesIn(kUnplugs), unplugLabel);
INSTANTIATE_TEST_SUITE_P(Vivid, WindowsReplug, ::testing::ValuesIn(kSystems), caseLabel);

} // namespace
