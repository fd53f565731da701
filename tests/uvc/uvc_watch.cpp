// `camtap watch` on uvcvideo: the devices present, then a camera unplugged and plugged in again
// told as a removal and an arrival with its name, id and node, until SIGINT.
#include "uvc_bed.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace {

using uvctest::UvcTest;

class UvcWatch : public UvcTest {};

// The tool's line for a device: "WHAT: NAME (id ID, node NODE)".
std::string watchLine(const std::string& what, const deviceDescription& device) {
    std::string line = what + ": " + device.name + " (id " + device.id;
    if (!device.node.empty())
        line += ", node " + device.node;
    return line + ")";
}

std::vector<std::string> linesOf(const std::string& path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Waits (bounded) until the file has `count` lines; its lines then.
std::vector<std::string> waitLines(const std::string& path, std::size_t count) {
    std::vector<std::string> lines;
    for (int i = 0; i < 1000 && (lines = linesOf(path)).size() < count; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return lines;
}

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
        expected.push_back(watchLine("present", device));
    expected.push_back("watching for devices to arrive or go (SIGINT or SIGTERM ends)");

    char dir[] = "/tmp/uvc-watch.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string outPath = std::string(dir) + "/stdout";
    const std::string errPath = std::string(dir) + "/stderr";
    pid_t pid = uvctest::spawnProgram({CAMTAP_TOOL, "watch"}, outPath, errPath, error);
    ASSERT_GT(pid, 0) << error;
    waitLines(outPath, expected.size());

    std::size_t logFrom = feeder.logLines().size();
    EXPECT_TRUE(feeder.command("unplug", error)) << error;
    EXPECT_TRUE(feeder.waitLogLine("unplugged", logFrom));
    expected.push_back(watchLine("removed", removed));
    waitLines(outPath, expected.size());
    logFrom = feeder.logLines().size();
    EXPECT_TRUE(feeder.command("plug", error)) << error;
    EXPECT_TRUE(feeder.waitLogLine("plugged", logFrom));
    deviceDescription arrived;
    EXPECT_TRUE(camTap::describeDevice(uvctest::deviceOfNode(feeder.waitHostNode()), arrived));
    expected.push_back(watchLine("arrived", arrived));
    waitLines(outPath, expected.size());
    // Anything told late, or twice, has its time to come.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    kill(pid, SIGINT);
    int status = 0;
    bool ended = false;
    for (int i = 0; i < 500 && !ended; ++i) {
        ended = waitpid(pid, &status, WNOHANG) == pid;
        if (!ended)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        ADD_FAILURE() << "camtap watch still ran 10 s after SIGINT";
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    EXPECT_EQ(arrived.id, removed.id) << "the camera came back under another id";
    EXPECT_EQ(linesOf(outPath), expected);
    EXPECT_EQ(linesOf(errPath), std::vector<std::string>{});
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
#endif
}

} // namespace
