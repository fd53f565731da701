// `camtap grab` on a uvcvideo camera pulled out while it streams: the kernel's ENODEV ends the
// grab with the tool's own line, not the no-frame time-out's.
#include "uvc_bed.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

extern char** environ;

namespace {

using uvctest::UvcTest;

class UvcTool : public UvcTest {};

// The frame number of a "frame N" log line, or -1.
long loggedFrame(const std::string& line) {
    return line.rfind("frame ", 0) == 0 ? std::strtol(line.c_str() + 6, nullptr, 10) : -1;
}

// Catches: a grab that goes on waiting for frames (and then reports "sent no frame") after the
// kernel said the camera is gone, a grab that hangs, one that ends with success, and a line
// that names another device (the list has changed by then).
TEST_F(UvcTool, GrabEndsWithItsLineWhenTheCameraIsUnplugged) {
#ifndef CAMTAP_TOOL
    GTEST_SKIP() << "the camtap tool is not built";
#else
    uvctest::Feeder feeder;
    std::string error;
    ASSERT_TRUE(feeder.start(uvctest::suiteCamera(uvctest::kOwnUdc), error)) << error;
    std::string node = feeder.waitHostNode();
    int device = uvctest::deviceOfNode(node);
    ASSERT_GE(device, 0);
    deviceDescription description;
    ASSERT_TRUE(camTap::describeDevice(device, description));

    char dir[] = "/tmp/uvc-tool.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string errPath = std::string(dir) + "/stderr";
    std::vector<std::string> args = {
        CAMTAP_TOOL, "grab",    "-d",       node,
        "-n",        "1000000", "-o",       std::string(dir) + "/last.png",
        "--size",    "320x240", "--format", "YUYV"};
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errPath.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::size_t logFrom = feeder.logLines().size();
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);

    // Streaming for a while: the tool has taken frames by then.
    EXPECT_TRUE(feeder.waitLogLine("streamon YUYV 320x240 30", logFrom));
    EXPECT_TRUE(feeder.waitLog([](const std::string& l) { return loggedFrame(l) >= 10; }, logFrom));
    ASSERT_TRUE(feeder.command("unplug", error)) << error;

    int status = 0;
    bool ended = false;
    for (int i = 0; i < 1500 && !ended; ++i) {
        ended = waitpid(pid, &status, WNOHANG) == pid;
        if (!ended)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        FAIL() << "camtap grab still ran 30 s after the unplug";
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "status " << status;

    // The platform's line and the tool's, in whichever order their threads wrote them.
    std::vector<std::string> lines;
    std::ifstream in(errPath);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    std::vector<std::string> expected = {
        "camTap platform: " + description.name + " (" + node + "): VIDIOC_DQBUF: No such device",
        "camtap: device " + std::to_string(device) + " (" + description.name +
            ") is gone: " + node + " was removed"};
    std::sort(lines.begin(), lines.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(lines, expected);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
#endif
}

} // namespace
