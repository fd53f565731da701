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
#include <linux/videodev2.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <ostream>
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

struct Format {
    std::uint32_t width = 0, height = 0, pixelFormat = 0, bytesPerLine = 0;
};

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
    ::testing::AssertionResult directCapture(int device, std::vector<std::uint8_t>& frame) {
        const vivid::Node& n = nodes_[size_t(device)];
        Format format = currentFormat(n);
        if (format.pixelFormat != V4L2_PIX_FMT_BGR24 || format.width != kWidth ||
            format.height != kHeight || format.bytesPerLine != kWidth * 3) {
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

    // Wine's capture filter takes the device when it is created, so binding it fails; the
    // platform's source takes it when the graph starts, as a Windows camera driver does, so
    // Run fails, and the teardown finds the graph as the failed start left it.
    std::string heldTranscript() const {
        if (system() == System::wine) {
            return banner() + "SETUP: Setting up device 0\n"
                              "ERROR - Could not find specified video device\n"
                              "\nSETUP: Disconnecting device 0\n"
                              "SETUP: freeing Control   \n"
                              "SETUP: freeing Capture Graph \n"
                              "SETUP: freeing Main Graph \n"
                              "SETUP: Device 0 disconnected and freed\n\n"
                              "probe: after open: closed, 0 x 0, no frame\n";
        }
        std::string name = deviceNames(system())[0];
        return banner() +
               "SETUP: Setting up device 0\n"
               "SETUP: " +
               name +
               "\n"
               "SETUP: Couldn't find preview pin using SmartTee\n"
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
               "SETUP: freeing Media Type  \n"
               "SETUP: removing filter " +
               name +
               "...\n"
               "SETUP: filter removed " +
               name +
               "  \n"
               "SETUP: freeing Capture Graph \n"
               "SETUP: freeing Main Graph \n"
               "SETUP: Device 0 disconnected and freed\n\n"
               "probe: after open: closed, 0 x 0, no frame\n";
    }
    std::string unpluggedTranscript() const {
        return banner() + setup(system(), kSquares, callback()) +
               "probe: frames before the unplug\n" +
               (callback() ? "probe: quiet after the unplug\n" : "probe: last frame kept\n") +
               teardown(system(), kSquares) + "probe: closed, not open\n";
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
// the frame.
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
            expected +=
                "probe: device " + std::to_string(d) + " delivers 320 x 180, 172800 bytes\n";
            for (int s = 0; s < 2; s++) {
                for (int f = 0; f < 2; f++) {
                    expected += "probe: device " + std::to_string(d) + " swapRedBlue " +
                                std::to_string(s) + " flipRows " + std::to_string(f) + ": frame\n";
                }
            }
        }
        for (int d = 0; d < kDevices; d++) {
            expected += teardown(system(), d);
        }
        EXPECT_TRANSCRIPT(probe, expected);
        EXPECT_EQ(probe.exitCode(), 0);

        for (int d = 0; d < kDevices; d++) {
            SCOPED_TRACE(std::string("device ") + std::to_string(d) + ", " + kPictures[d]);
            std::vector<std::uint8_t> direct;
            ASSERT_TRUE(directCapture(d, direct));
            for (int s = 0; s < 2; s++) {
                for (int f = 0; f < 2; f++) {
                    std::string file = workDir() + (callback ? "/callback" : "/buffered") +
                                       "/frame-" + std::to_string(d) + "-" + std::to_string(s) +
                                       "-" + std::to_string(f) + ".rgb";
                    std::string got = windows_suite::readFile(file);
                    EXPECT_EQ(firstDifference(std::vector<std::uint8_t>(got.begin(), got.end()),
                                              asLibraryDelivers(direct, kWidth, kHeight, s, f),
                                              kWidth),
                              "")
                        << "swapRedBlue " << s << ", flipRows " << f;
                }
            }
        }
    }
}

// The pictures the comparison stands on: solid colours as vivid names them, and squares that
// no switch leaves unchanged, so that a swap or flip done wrong cannot pass.
TEST_P(WindowsFrames, DirectCapturesShowThePicturesTheSuiteSet) {
    const std::uint8_t solid[3][3] = {{0, 0, 255}, {0, 255, 0}, {255, 0, 0}}; // as B, G, R
    for (int d = 0; d < kDevices; d++) {
        SCOPED_TRACE(kPictures[d]);
        std::vector<std::uint8_t> direct;
        ASSERT_TRUE(directCapture(d, direct));
        ASSERT_EQ(direct.size(), size_t(kWidth * kHeight * 3));
        if (d < 3) {
            for (size_t i = 0; i < direct.size(); i += 3) {
                ASSERT_EQ(direct[i], solid[d][0]) << "pixel " << i / 3;
                ASSERT_EQ(direct[i + 1], solid[d][1]) << "pixel " << i / 3;
                ASSERT_EQ(direct[i + 2], solid[d][2]) << "pixel " << i / 3;
            }
            continue;
        }
        for (int s = 0; s < 2; s++) {
            for (int f = 0; f < 2; f++) {
                if (s == 0 && f == 1) {
                    continue; // that one is the capture itself
                }
                EXPECT_NE(asLibraryDelivers(direct, kWidth, kHeight, s, f), direct)
                    << "swapRedBlue " << s << ", flipRows " << f;
            }
        }
        // Mirrored left to right it is no picture the library could make either.
        std::vector<std::uint8_t> mirrored(direct.size());
        for (size_t y = 0; y < kHeight; y++) {
            for (size_t x = 0; x < kWidth; x++) {
                for (size_t c = 0; c < 3; c++) {
                    mirrored[(y * kWidth + x) * 3 + c] =
                        direct[(y * kWidth + (kWidth - 1 - x)) * 3 + c];
                }
            }
        }
        for (int s = 0; s < 2; s++) {
            for (int f = 0; f < 2; f++) {
                EXPECT_NE(asLibraryDelivers(direct, kWidth, kHeight, s, f), mirrored);
            }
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
};

TEST_P(WindowsUnplug, ClosesPromptlyAfterDisconnect) {
    std::string dir = workDir();
    Probe probe(system(), dir,
                {"unplug", callback() ? "callback" : "buffered", std::to_string(kSquares)});
    ASSERT_TRUE(probe.started());
    bool streaming = false;
    for (int i = 0; i < 6000 && !streaming; i++) { // a guard of ten minutes, no measure
        streaming = std::filesystem::exists(dir + "/streaming");
        if (!streaming) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    ASSERT_TRUE(streaming) << probe.output() << probe.errorTail();
    // The node's controls go back before it goes; a descriptor of its own pulls the plug.
    controls_[kSquares].reset();
    ASSERT_TRUE(vivid::Controls(node(kSquares)).press("Disconnect"));
    { std::ofstream(dir + "/unplugged"); }
    ASSERT_TRUE(run(probe));
    EXPECT_TRANSCRIPT(probe, unpluggedTranscript());
    EXPECT_EQ(probe.exitCode(), 0);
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

const Case kSystems[] = {{System::wine, true}, {System::platform, true}};
INSTANTIATE_TEST_SUITE_P(Vivid, WindowsCapture, ::testing::ValuesIn(kSystems), caseLabel);
INSTANTIATE_TEST_SUITE_P(Vivid, WindowsFrames, ::testing::ValuesIn(kSystems), caseLabel);
const Case kUnplugs[] = {{System::wine, true},
                         {System::wine, false},
                         {System::platform, true},
                         {System::platform, false}};
INSTANTIATE_TEST_SUITE_P(Vivid, WindowsUnplug, ::testing::ValuesIn(kUnplugs), unplugLabel);

} // namespace
