// The video capture category on vivid: exactly the capture nodes, unique names, stable paths,
// real devices before virtual ones, CAMTAP_REAL_CAMERAS=0, and a rescan on every enumeration.
#include "source_fixture.h"
#include "win32/testing.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using v4l2test::VividTest;

struct Listed {
    std::string friendlyName, description, devicePath;
};

std::string narrow(const std::u16string& text) {
    return std::string(text.begin(), text.end());
}

std::string read(IPropertyBag* bag, const char16_t* name) {
    VARIANT value;
    VariantInit(&value);
    std::string text = "<absent>";
    if (SUCCEEDED(bag->Read(name, &value, nullptr)))
        text = narrow(std::u16string(value.bstrVal, SysStringLen(value.bstrVal)));
    VariantClear(&value);
    return text;
}

std::vector<Listed> listCategory() {
    std::vector<Listed> listed;
    ICreateDevEnum* devEnum = nullptr;
    EXPECT_EQ(CoCreateInstance(CLSID_SystemDeviceEnum, nullptr, CLSCTX_INPROC_SERVER,
                               IID_ICreateDevEnum, reinterpret_cast<void**>(&devEnum)),
              S_OK);
    if (!devEnum)
        return listed;
    IEnumMoniker* monikers = nullptr;
    if (devEnum->CreateClassEnumerator(CLSID_CVidCapClassManager, &monikers, 0) == S_OK) {
        IMoniker* moniker = nullptr;
        while (monikers->Next(1, &moniker, nullptr) == S_OK) {
            IPropertyBag* bag = nullptr;
            EXPECT_EQ(moniker->BindToStorage(nullptr, nullptr, IID_IPropertyBag,
                                             reinterpret_cast<void**>(&bag)),
                      S_OK);
            if (bag) {
                listed.push_back({read(bag, u"FriendlyName"), read(bag, u"Description"),
                                  read(bag, u"DevicePath")});
                bag->Release();
            }
            moniker->Release();
        }
        monikers->Release();
    }
    devEnum->Release();
    return listed;
}

class Enumeration : public VividTest {
  protected:
    void TearDown() override {
        unsetenv("CAMTAP_REAL_CAMERAS");
        platform_testing::removeCameras();
        VividTest::TearDown();
    }
};

// Catches: output, metadata, touch, VBI or SDR nodes of the third vivid device listed; nodes
// out of number order; names that repeat; paths from /dev names.
TEST_F(Enumeration, ListsExactlyTheCaptureNodesWithUniqueNamesAndStablePaths) {
    std::vector<Listed> listed = listCategory();
    ASSERT_EQ(listed.size(), 3u) << "vivid's three capture nodes and nothing else";
    std::set<std::string> names;
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(listed[i].devicePath, vividctl::devicePathOf(i));
        char bus[32];
        std::snprintf(bus, sizeof bus, "platform:vivid-%03d", i);
        EXPECT_EQ(listed[i].description, bus);
        names.insert(listed[i].friendlyName);
    }
    EXPECT_EQ(names.size(), 3u) << "names tell the devices apart";
    // All three are vivid's one card name: the later ones numbered.
    EXPECT_EQ(listed[1].friendlyName, listed[0].friendlyName + " #2");
    EXPECT_EQ(listed[2].friendlyName, listed[0].friendlyName + " #3");
    EXPECT_EQ(camTap::countDevices(), 3);
}

// Catches: virtual cameras listed first (shifting every real device's index), or real ones
// hidden by them.
TEST_F(Enumeration, RealDevicesComeBeforeVirtualCameras) {
    platform_testing::installCameras({platform_testing::defaultCamera(0)});
    std::vector<Listed> listed = listCategory();
    ASSERT_EQ(listed.size(), 4u);
    EXPECT_EQ(listed[0].devicePath, vividctl::devicePathOf(0));
    EXPECT_EQ(listed[3].friendlyName, "camTap Virtual Camera 0");
}

TEST_F(Enumeration, RealCamerasZeroHidesThem) {
    platform_testing::installCameras({platform_testing::defaultCamera(0)});
    setenv("CAMTAP_REAL_CAMERAS", "0", 1);
    std::vector<Listed> listed = listCategory();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].friendlyName, "camTap Virtual Camera 0");
    setenv("CAMTAP_REAL_CAMERAS", "1", 1);
    EXPECT_EQ(listCategory().size(), 4u) << "only 0 hides them";
}

// Catches: a device list cached from the first enumeration (an unplugged camera still listed,
// a new one not found).
TEST_F(Enumeration, EveryEnumerationRescans) {
    ASSERT_EQ(listCategory().size(), 3u);
    ASSERT_EQ(std::system("rmmod vivid"), 0);
    EXPECT_EQ(listCategory().size(), 0u);
    EXPECT_EQ(camTap::countDevices(), 0);
    ASSERT_TRUE(vividctl::reload());
    EXPECT_EQ(listCategory().size(), 3u);
    EXPECT_EQ(camTap::countDevices(), 3);
}

// Catches: a driver's nodes going or coming without an announcement (the monitor not woken by
// /dev), a removal without the identity the device had, or an arrival told before it can be
// described.
TEST_F(Enumeration, UnloadAndLoadAreAnnounced) {
    std::vector<deviceDescription> before;
    ASSERT_EQ(camTap::describeDevices(before), 3);
    struct heard {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<std::string> lines;
    } told;
    deviceWatch watch;
    ASSERT_TRUE(watch.start(
        [](const deviceChange& change, void* context) {
            auto* into = static_cast<heard*>(context);
            std::lock_guard<std::mutex> lock(into->mutex);
            into->lines.push_back(std::string(change.arrived ? "arrived " : "removed ") +
                                  change.device.id + " " + change.device.node);
            into->changed.notify_all();
        },
        &told));
    auto waitFor = [&](size_t count) {
        std::unique_lock<std::mutex> lock(told.mutex);
        told.changed.wait_for(lock, std::chrono::seconds(10),
                              [&] { return told.lines.size() >= count; });
        return told.lines;
    };
    std::vector<std::string> expected;
    for (const deviceDescription& device : before)
        expected.push_back("removed " + device.id + " " + device.node);
    // The times are reported only: the machine is shared.
    auto since = [](std::chrono::steady_clock::time_point start) {
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
            .count();
    };
    auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(std::system("rmmod vivid"), 0);
    EXPECT_EQ(waitFor(expected.size()), expected);
    std::printf("removals told %.1f ms after rmmod began\n", since(start));
    start = std::chrono::steady_clock::now();
    ASSERT_TRUE(vividctl::reload());
    std::vector<std::string> arrivals;
    std::vector<std::string> got = waitFor(expected.size() + before.size());
    std::printf("arrivals told %.1f ms after insmod began\n", since(start));
    for (const deviceDescription& device : before)
        arrivals.push_back("arrived " + device.id + " " + device.node);
    // The nodes may register one by one, each told as it comes: every one once.
    std::vector<std::string> tail(
        got.begin() + static_cast<long>(std::min(got.size(), expected.size())), got.end());
    std::sort(tail.begin(), tail.end());
    std::sort(arrivals.begin(), arrivals.end());
    EXPECT_EQ(tail, arrivals);
    watch.stop();
    EXPECT_EQ(watch.changes(), expected.size() + before.size());
}

// --- a user outside the cameras' group ---

// Run by UserOutsideTheVideoGroupIsToldWhy in a process of a user who may open no video node:
// the library counts and lists the devices; both numbers go to standard output.
TEST(OutsideTheGroup, DISABLED_CountAndList) {
    if (!std::getenv("CAMTAP_OUTSIDE_THE_GROUP"))
        GTEST_SKIP() << "run by Enumeration.UserOutsideTheVideoGroupIsToldWhy";
    camTap library; // COM for the counts, as an application has it
    int counted = camTap::countDevices();
    int listed = camTap::enumerateDevices(true);
    std::printf("devices %d %d\n", counted, listed);
}

std::string contentsOf(const std::string& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// The device files of /sys/class/video4linux's videoN nodes, in number order, with their
// sysfs names.
std::vector<std::pair<std::string, std::string>> videoNodes() {
    std::vector<std::pair<int, std::pair<std::string, std::string>>> found;
    for (const auto& entry : std::filesystem::directory_iterator("/sys/class/video4linux")) {
        std::string name = entry.path().filename();
        if (name.rfind("video", 0) != 0)
            continue;
        std::string sysfsName = contentsOf(entry.path() / "name");
        sysfsName.erase(sysfsName.find_last_not_of('\n') + 1);
        found.push_back({std::stoi(name.substr(5)), {"/dev/" + name, sysfsName}});
    }
    std::sort(found.begin(), found.end());
    std::vector<std::pair<std::string, std::string>> nodes;
    for (auto& [number, node] : found)
        nodes.push_back(node);
    return nodes;
}

// The video nodes as a distribution leaves them, 0660 root:video, for the test's length.
class VideoGroupNodes {
  public:
    static constexpr gid_t kVideo = 44;
    explicit VideoGroupNodes(const std::vector<std::pair<std::string, std::string>>& nodes) {
        for (const auto& [node, name] : nodes) {
            struct stat status = {};
            if (stat(node.c_str(), &status) != 0)
                continue;
            saved_.push_back({node, status});
            EXPECT_EQ(chown(node.c_str(), 0, kVideo), 0) << node;
            EXPECT_EQ(chmod(node.c_str(), 0660), 0) << node;
        }
    }
    ~VideoGroupNodes() {
        for (const auto& [node, status] : saved_) {
            EXPECT_EQ(chown(node.c_str(), status.st_uid, status.st_gid), 0) << node;
            EXPECT_EQ(chmod(node.c_str(), status.st_mode & 07777), 0) << node;
        }
    }

  private:
    std::vector<std::pair<std::string, struct stat>> saved_;
};

struct ChildRun {
    bool ended = false;
    int status = 0;
    std::string out, err;
};

// Runs this program's disabled test `test` as uid and gid 1000, in no supplementary group.
ChildRun runOutsideTheGroup(const std::string& test) {
    ChildRun run;
    char outPath[] = "/tmp/camtap-outside-out-XXXXXX";
    char errPath[] = "/tmp/camtap-outside-err-XXXXXX";
    int out = mkstemp(outPath);
    int err = mkstemp(errPath);
    const std::string filter = "--gtest_filter=" + test;
    pid_t child = out >= 0 && err >= 0 ? fork() : -1;
    if (child == 0) {
        // Nothing but system calls between fork and exec: other threads' locks stay held here.
        dup2(out, 1);
        dup2(err, 2);
        if (setgroups(0, nullptr) != 0 || setresgid(1000, 1000, 1000) != 0 ||
            setresuid(1000, 1000, 1000) != 0)
            _exit(125);
        const char* argv[] = {"/proc/self/exe", filter.c_str(), "--gtest_also_run_disabled_tests",
                              nullptr};
        setenv("CAMTAP_OUTSIDE_THE_GROUP", "1", 1);
        execv(argv[0], const_cast<char* const*>(argv));
        _exit(126);
    }
    for (int i = 0; child > 0 && i < 600 && !run.ended; ++i) { // a guard, not a measure
        run.ended = waitpid(child, &run.status, WNOHANG) == child;
        if (!run.ended)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (child > 0 && !run.ended) {
        kill(child, SIGKILL);
        waitpid(child, &run.status, 0);
    }
    close(out);
    close(err);
    run.out = contentsOf(outPath);
    run.err = contentsOf(errPath);
    unlink(outPath);
    unlink(errPath);
    return run;
}

// Catches: cameras the user may not open dropped without a word ("no video capture devices"
// and nothing else), a line without the nodes, the reason or the fix, a line per node (the
// output and metadata nodes too), a line repeated at every count of the devices.
TEST_F(Enumeration, UserOutsideTheVideoGroupIsToldWhy) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to hand the nodes to the video group";
    const std::vector<std::pair<std::string, std::string>> nodes = videoNodes();
    ASSERT_GE(nodes.size(), 3u);
    VideoGroupNodes grouped(nodes);
    std::string named;
    for (const auto& [node, name] : nodes)
        named += (named.empty() ? "" : ", ") + node + " (" + name + ")";
    const std::string expected = "camTap platform: " + named +
                                 ": not listed: Permission denied; add the user to the video "
                                 "group (usermod -aG video USER) and log in again\n";

    struct Child {
        const char* test;
        const char* printed; // a line of its standard output
    };
    const Child children[] = {
        {"OutsideTheGroup.DISABLED_CountAndList", "devices 0 0\n"},
#ifdef CAMTAP_TOOL_PATH
        {"camtapOutsideTheGroup.DISABLED_List", "no video capture devices\n"},
#endif
    };
    for (const Child& c : children) {
        SCOPED_TRACE(c.test);
        ChildRun run = runOutsideTheGroup(c.test);
        ASSERT_TRUE(run.ended) << "the child hung";
        ASSERT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.out << run.err;
        EXPECT_NE(run.out.find(c.printed), std::string::npos) << run.out;
        std::string said;
        std::istringstream lines(run.err);
        for (std::string line; std::getline(lines, line);)
            if (line.rfind("camTap platform: ", 0) == 0)
                said += line + "\n";
        EXPECT_EQ(said, expected) << "one line naming every node, once";
    }
}

} // namespace
