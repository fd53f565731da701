// `camtap watch` on uvcvideo: the devices present, then a camera unplugged and plugged in again
// told as a removal and an arrival with its name, id and node, until SIGINT.
#include "toolProcess.h"
#include "uvc_bed.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

namespace {

using uvctest::UvcTest;

class UvcWatch : public UvcTest {};

// Catches: a removal or an arrival on a real driver not told (the monitor not woken by the
// node going or coming), told twice, told without the identity, or the removed camera named as
// something else than it was; a watch that does not end at SIGINT with status 0.
TEST_F(UvcWatch, CamtapWatchTellsTheUnplugAndThePlug) {
#ifndef CAMTAP_TOOL
    GTEST_SKIP() << "the camtap tool is not built";
#else
    uvctest::OwnCamera camera;
    std::string error;
    ASSERT_TRUE(uvctest::startOwnCamera(camera, error)) << error;
    uvctest::Feeder& feeder = camera.feeder;
    std::vector<deviceDescription> present;
    camTap::describeDevices(present);
    ASSERT_LT(camera.device, static_cast<int>(present.size()));
    const deviceDescription removed = present[camera.device];
    std::vector<std::string> expected;
    for (const deviceDescription& device : present)
        expected.push_back(toolprocess::watchLine("present", device));
    expected.push_back("watching for devices to arrive or go (SIGINT or SIGTERM ends)");

    char dir[] = "/tmp/uvc-watch.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string outPath = std::string(dir) + "/stdout";
    const std::string errPath = std::string(dir) + "/stderr";
    pid_t pid = uvctest::spawnProgram({CAMTAP_TOOL, "watch"}, outPath, errPath, error);
    ASSERT_GT(pid, 0) << error;
    toolprocess::waitFileLines(outPath, expected.size());

    std::size_t logFrom = feeder.logLines().size();
    EXPECT_TRUE(feeder.command("unplug", error)) << error;
    EXPECT_TRUE(feeder.waitLogLine("unplugged", logFrom));
    expected.push_back(toolprocess::watchLine("removed", removed));
    toolprocess::waitFileLines(outPath, expected.size());
    logFrom = feeder.logLines().size();
    EXPECT_TRUE(feeder.command("plug", error)) << error;
    EXPECT_TRUE(feeder.waitLogLine("plugged", logFrom));
    deviceDescription arrived;
    EXPECT_TRUE(camTap::describeDevice(uvctest::deviceOfNode(feeder.waitHostNode()), arrived));
    expected.push_back(toolprocess::watchLine("arrived", arrived));
    toolprocess::waitFileLines(outPath, expected.size());
    // Anything told late, or twice, has its time to come.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    kill(pid, SIGINT);
    int status = 0;
    EXPECT_TRUE(toolprocess::endsWithin(pid, 10, status)) << "camtap watch ran on after SIGINT";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    EXPECT_EQ(arrived.id, removed.id) << "the camera came back under another id";
    EXPECT_EQ(toolprocess::fileLines(outPath), expected);
    EXPECT_EQ(toolprocess::fileLines(errPath), std::vector<std::string>{});
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
#endif
}

} // namespace
