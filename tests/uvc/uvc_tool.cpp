// `camtap grab` on a uvcvideo camera pulled out while it streams: the kernel's ENODEV ends the
// grab with the tool's own line, not the no-frame time-out's.
#include "toolProcess.h"
#include "uvc_bed.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

namespace {

using uvctest::UvcTest;

class UvcTool : public UvcTest {};

// Catches: a grab that goes on waiting for frames (and then reports "sent no frame") after the
// kernel said the camera is gone, a grab that hangs, one that ends with success, and a line
// that names another device (the list has changed by then).
TEST_F(UvcTool, GrabEndsWithItsLineWhenTheCameraIsUnplugged) {
#ifndef CAMTAP_TOOL
    GTEST_SKIP() << "the camtap tool is not built";
#else
    uvctest::OwnCamera camera;
    std::string error;
    ASSERT_TRUE(uvctest::startOwnCamera(camera, error)) << error;
    uvctest::Feeder& feeder = camera.feeder;
    const std::string& node = camera.node;
    const int device = camera.device;
    deviceDescription description;
    ASSERT_TRUE(camTap::describeDevice(device, description));

    char dir[] = "/tmp/uvc-tool.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string errPath = std::string(dir) + "/stderr";
    std::string outPath = std::string(dir) + "/stdout";
    std::size_t logFrom = feeder.logLines().size();
    pid_t pid = uvctest::spawnProgram({CAMTAP_TOOL, "grab", "-d", node, "-n", "1000000", "-o",
                                       std::string(dir) + "/last.png", "--size", "320x240",
                                       "--format", "YUYV"},
                                      outPath, errPath, error);
    ASSERT_GT(pid, 0) << error;

    // Streaming for a while: the tool has taken frames by then.
    EXPECT_TRUE(feeder.waitLogLine("streamon YUYV 320x240 30", logFrom));
    EXPECT_TRUE(feeder.waitLog([](const std::string& l) { return uvctest::loggedFrame(l) >= 10; },
                               logFrom));
    ASSERT_TRUE(feeder.command("unplug", error)) << error;
    auto unplugged = std::chrono::steady_clock::now();

    int status = 0;
    ASSERT_TRUE(toolprocess::endsWithin(pid, 30, status))
        << "camtap grab still ran 30 s after the unplug";
    // Reported only (the machine is shared; the polling adds up to 20 ms).
    std::printf(
        "camtap grab ended %.0f ms after the unplug command\n",
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - unplugged)
            .count());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "status " << status;

    // The platform's line and the tool's, in whichever order their threads wrote them.
    std::vector<std::string> lines = toolprocess::fileLines(errPath);
    std::vector<std::string> expected = {
        "camTap platform: " + description.name + " (" + node + "): VIDIOC_DQBUF: No such device",
        "camtap: device " + std::to_string(device) + " (" + description.name +
            ") is gone: " + node + " was removed"};
    std::sort(lines.begin(), lines.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(lines, expected);
    // Quiet without -v: nothing on standard output either.
    EXPECT_EQ(toolprocess::fileLines(outPath), std::vector<std::string>{});
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
#endif
}

} // namespace
