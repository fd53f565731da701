// v4l2loopback unloaded and loaded again while the library watches: deviceWatch and `camtap
// watch` tell its capture nodes going and coming, each once, with the identity they had.
#include "loopback_fixture.h"
#include "toolProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace {

// The module as the VM's init loaded it: its file and parameters are kept under /vm.
bool loadLoopback() {
    int status = std::system(
        "insmod /vm/extra/v4l2loopback.ko $(sed -n 's/^v4l2loopback //p' /vm/extra-modules)");
    for (int i = 0; i < 250 && !(looptest::nodeLabelled(looptest::kBothLabel) &&
                                 looptest::nodeLabelled(looptest::kExclusiveLabel));
         ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return status == 0 && looptest::nodeLabelled(looptest::kBothLabel);
}

// What a watch callback heard, a line each: "arrived|removed INDEX ID NODE".
struct Heard {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> lines; // mutex; the notification thread appends

    static void told(const deviceChange& change, void* context) {
        auto* heard = static_cast<Heard*>(context);
        std::lock_guard<std::mutex> lock(heard->mutex);
        heard->lines.push_back(line(change.arrived, change.index, change.device));
        heard->changed.notify_all();
    }
    static std::string line(bool arrived, int index, const deviceDescription& device) {
        return std::string(arrived ? "arrived " : "removed ") + std::to_string(index) + " " +
               device.id + " " + device.node;
    }
    // Waits (bounded) until `count` lines came; the lines then.
    std::vector<std::string> waitFor(std::size_t count) {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait_for(lock, std::chrono::seconds(10), [&] { return lines.size() >= count; });
        return lines;
    }
};

class LoopbackWatch : public looptest::LoopbackTest {};

// Catches: a module's nodes going or coming without an announcement, told twice, told for the
// wrong device (vivid's webcams stay), a removal without the identity the device had, an
// arrival under another id, and `camtap watch` printing other than the library told.
TEST_F(LoopbackWatch, UnloadAndLoadAreAnnouncedToTheLibraryAndTheTool) {
#ifndef CAMTAP_TOOL
    GTEST_SKIP() << "the camtap tool is not built";
#else
    std::vector<deviceDescription> before;
    camTap::describeDevices(before);
    std::vector<std::string> loopbackNodes;
    for (const loopback::Node& node : loopback::nodes())
        loopbackNodes.push_back(node.devPath);
    auto isLoopback = [&](const deviceDescription& device) {
        return std::find(loopbackNodes.begin(), loopbackNodes.end(), device.node) !=
               loopbackNodes.end();
    };
    std::vector<std::string> heardExpected, toolExpected;
    for (const deviceDescription& device : before)
        toolExpected.push_back(toolprocess::watchLine("present", device));
    toolExpected.push_back("watching for devices to arrive or go (SIGINT or SIGTERM ends)");
    for (std::size_t i = 0; i < before.size(); ++i)
        if (isLoopback(before[i])) {
            heardExpected.push_back(Heard::line(false, static_cast<int>(i), before[i]));
            toolExpected.push_back(toolprocess::watchLine("removed", before[i]));
        }
    ASSERT_FALSE(heardExpected.empty()) << "no loopback node is a capture device";

    Heard heard;
    deviceWatch watch;
    ASSERT_TRUE(watch.start(Heard::told, &heard));
    const std::string outPath = "/tmp/loopback-watch.out", errPath = "/tmp/loopback-watch.err";
    pid_t pid = fork();
    if (pid == 0) {
        int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(out, STDOUT_FILENO);
        dup2(err, STDERR_FILENO);
        execl(CAMTAP_TOOL, CAMTAP_TOOL, "watch", static_cast<char*>(nullptr));
        _exit(127);
    }
    ASSERT_GT(pid, 0);
    toolprocess::waitFileLines(outPath, before.size() + 1);

    // The times are reported only: the machine is shared.
    auto since = [](std::chrono::steady_clock::time_point start) {
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
            .count();
    };
    auto start = std::chrono::steady_clock::now();
    const bool unloaded = std::system("rmmod v4l2loopback") == 0;
    EXPECT_TRUE(unloaded);
    heard.waitFor(heardExpected.size());
    std::printf("removals told %.1f ms after rmmod began\n", since(start));
    toolprocess::waitFileLines(outPath, toolExpected.size());

    start = std::chrono::steady_clock::now();
    const bool loaded = loadLoopback();
    std::vector<deviceDescription> after;
    camTap::describeDevices(after);
    std::size_t removals = heardExpected.size();
    for (std::size_t i = 0; i < after.size(); ++i)
        if (isLoopback(after[i])) {
            heardExpected.push_back(Heard::line(true, static_cast<int>(i), after[i]));
            toolExpected.push_back(toolprocess::watchLine("arrived", after[i]));
        }
    heard.waitFor(heardExpected.size());
    std::printf("arrivals told %.1f ms after insmod began\n", since(start));
    toolprocess::waitFileLines(outPath, toolExpected.size());
    // Anything told late, or twice, has its time to come.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    watch.stop();
    kill(pid, SIGINT);
    int status = 0;
    EXPECT_TRUE(toolprocess::endsWithin(pid, 10, status)) << "camtap watch ran on after SIGINT";
    ASSERT_TRUE(loaded) << "v4l2loopback did not come back: the suite's later tests need it";

    EXPECT_EQ(after.size(), before.size());
    EXPECT_EQ(heard.waitFor(0), heardExpected);
    EXPECT_EQ(watch.changes(), heardExpected.size());
    EXPECT_EQ(heardExpected.size(), 2 * removals) << "each node back once";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    EXPECT_EQ(toolprocess::fileLines(outPath), toolExpected);
    // A loopback node without a writer has no format yet, and says so whenever it is described
    // (how often depends on how the nodes' notifications group): that line only.
    for (const std::string& line : toolprocess::fileLines(errPath)) {
        bool known = false;
        for (const deviceDescription& device : before)
            known = known || (isLoopback(device) &&
                              line == "camTap platform: " + device.name + " (" + device.node +
                                          "): VIDIOC_G_FMT: Invalid argument");
        EXPECT_TRUE(known) << line;
    }
    std::remove(outPath.c_str());
    std::remove(errPath.c_str());
#endif
}

} // namespace
