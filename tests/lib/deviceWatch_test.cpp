// Devices arriving and going, announced without the application looking at the list: each
// change once, in order, with the device's identity (a removed one as it was), the counter in
// step with the callback, and the monitor's one thread there only while a watch runs.
#include "libTestSupport.h"

#include <chrono>
#include <condition_variable>
#include <dirent.h>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace {

using platform_testing::VirtualCamera;

VirtualCamera camera(const char16_t* name, const char16_t* path) {
    VirtualCamera made;
    made.friendlyName = name;
    made.devicePath = path;
    return made;
}

const VirtualCamera left = camera(u"Left Cam", u"\\\\?\\root#watch_cam#left");
const VirtualCamera right = camera(u"Right Cam", u"\\\\?\\root#watch_cam#right");
const VirtualCamera spare = camera(u"Spare Cam", u"\\\\?\\root#watch_cam#spare");

// What the callback was told, as lines, and a wait for them.
struct heard {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> lines;

    static void add(const deviceChange& change, void* context) {
        auto* self = static_cast<heard*>(context);
        std::lock_guard<std::mutex> lock(self->mutex);
        self->lines.push_back(std::string(change.arrived ? "arrived " : "removed ") +
                              change.device.name + " " + change.device.id);
        self->changed.notify_all();
    }
    // Bounded only so that a missing announcement fails instead of hanging.
    std::vector<std::string> waitFor(size_t count) {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait_for(lock, std::chrono::seconds(10), [&] { return lines.size() >= count; });
        return lines;
    }
};

int threadCount() {
    int count = 0;
    if (DIR* tasks = opendir("/proc/self/task")) {
        while (dirent* entry = readdir(tasks)) {
            count += entry->d_name[0] != '.';
        }
        closedir(tasks);
    }
    return count;
}

struct watchCase {
    const char* name;
    std::vector<VirtualCamera> before; // installed before the watch starts
    std::vector<VirtualCamera> after;  // then installed in their place (empty: removed)
    std::vector<std::string> told;     // in order
};

class deviceWatchChanges : public libtest::libraryTest,
                           public ::testing::WithParamInterface<watchCase> {};

TEST_P(deviceWatchChanges, tellsEachChangeOnceInOrder) {
    const watchCase& c = GetParam();
    ASSERT_TRUE(platform_testing::installCameras(c.before));
    heard callback;
    deviceWatch watch;
    ASSERT_TRUE(watch.start(heard::add, &callback));
    std::vector<std::string> present;
    for (const deviceDescription& device : watch.present()) {
        present.push_back(device.name);
    }
    std::vector<std::string> installedNames;
    for (const VirtualCamera& installed : c.before) {
        installedNames.push_back(
            std::string(installed.friendlyName.begin(), installed.friendlyName.end()));
    }
    EXPECT_EQ(present, installedNames);

    if (c.after.empty()) {
        platform_testing::removeCameras();
    } else {
        ASSERT_TRUE(platform_testing::installCameras(c.after));
    }
    EXPECT_EQ(callback.waitFor(c.told.size()), c.told);
    EXPECT_EQ(watch.changes(), c.told.size());
    // One more arrival, the list kept otherwise: anything told twice or late about the first
    // change would show before it.
    std::vector<VirtualCamera> more = c.after;
    more.push_back(spare);
    ASSERT_TRUE(platform_testing::installCameras(more));
    std::vector<std::string> expected = c.told;
    expected.push_back("arrived Spare Cam root\\watch_cam\\spare");
    EXPECT_EQ(callback.waitFor(expected.size()), expected);
    watch.stop();
    EXPECT_EQ(watch.changes(), expected.size());
}

const std::string leftLine = "Left Cam root\\watch_cam\\left";
const std::string rightLine = "Right Cam root\\watch_cam\\right";

INSTANTIATE_TEST_SUITE_P(
    deviceWatch, deviceWatchChanges,
    ::testing::Values(
        watchCase{"arrival", {}, {left}, {"arrived " + leftLine}},
        watchCase{
            "twoArrivals", {}, {left, right}, {"arrived " + leftLine, "arrived " + rightLine}},
        watchCase{"removalNamesTheDeviceAsItWas", {left}, {}, {"removed " + leftLine}},
        watchCase{"oneOfTwoRemoved", {left, right}, {right}, {"removed " + leftLine}},
        watchCase{"oneAddedBesideAnother", {left}, {left, right}, {"arrived " + rightLine}},
        watchCase{"replacedAtTheSamePlace",
                  {left},
                  {right},
                  {"removed " + leftLine, "arrived " + rightLine}}),
    [](const ::testing::TestParamInfo<watchCase>& info) { return std::string(info.param.name); });

class deviceWatchLife : public libtest::libraryTest {};

// The monitor's thread exists only while a watch runs, one for every watch, and a stopped
// watch is told nothing more.
TEST_F(deviceWatchLife, oneThreadOnlyWhileWatchedAndNothingAfterStop) {
    // A thread made and joined first, so that helpers the runtime starts with the first thread
    // (ThreadSanitizer's) are counted in `alone`.
    std::thread([] {}).join();
    int alone = threadCount();
    heard first;
    heard second;
    deviceWatch stopped;
    deviceWatch running;
    ASSERT_TRUE(stopped.start(heard::add, &first));
    EXPECT_EQ(threadCount(), alone + 1);
    ASSERT_TRUE(running.start(heard::add, &second));
    EXPECT_EQ(threadCount(), alone + 1);
    EXPECT_FALSE(running.start(heard::add, &second)); // already running

    stopped.stop();
    ASSERT_TRUE(platform_testing::installCameras({left}));
    // The stopped watch registered first, so it would have been told before this one.
    EXPECT_EQ(second.waitFor(1), std::vector<std::string>{"arrived " + leftLine});
    EXPECT_EQ(stopped.changes(), 0u);
    EXPECT_TRUE(first.lines.empty());
    running.stop();
    EXPECT_EQ(threadCount(), alone);

    // Started again after the last stop: a thread again, and changes are told again.
    heard again;
    deviceWatch later;
    ASSERT_TRUE(later.start(heard::add, &again));
    EXPECT_EQ(threadCount(), alone + 1);
    platform_testing::removeCameras();
    EXPECT_EQ(again.waitFor(1), std::vector<std::string>{"removed " + leftLine});
    later.stop();
    EXPECT_EQ(threadCount(), alone);
}

// Without a callback the counter alone tells of the changes. Each watch describes the list on
// its own, so the counter is waited for (bounded) rather than another watch's callback.
TEST_F(deviceWatchLife, counterWithoutCallback) {
    deviceWatch watch;
    ASSERT_TRUE(watch.start(nullptr, nullptr));
    auto counted = [&](unsigned long wanted) {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (watch.changes() < wanted && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return watch.changes();
    };
    ASSERT_TRUE(platform_testing::installCameras({left, right}));
    EXPECT_EQ(counted(2), 2u);
    platform_testing::removeCameras();
    EXPECT_EQ(counted(4), 4u);
    // One more, seen through a callback of the same watch's kind: nothing counted twice before.
    heard witness;
    deviceWatch witnessWatch;
    ASSERT_TRUE(witnessWatch.start(heard::add, &witness));
    ASSERT_TRUE(platform_testing::installCameras({spare}));
    ASSERT_EQ(witness.waitFor(1).size(), 1u);
    EXPECT_EQ(counted(5), 5u);
    witnessWatch.stop();
    watch.stop();
    EXPECT_EQ(watch.changes(), 5u);
}

// A system without the notification calls (Windows 7, Wine 8) refuses the watch with one line
// naming what it lacks, as does a registration the system refuses; nothing loaded is kept,
// nothing not found is called, and once the system has the calls the same watch starts.
struct refusalCase {
    const char* name;
    const char* fault;              // the call that fails
    const char* reason;             // after "devices cannot be watched: "
    std::vector<std::string> calls; // the lookups, in order, ending with the module's release
};

void PrintTo(const refusalCase& c, std::ostream* out) {
    *out << c.fault;
}

class deviceWatchRefused : public libtest::libraryTest,
                           public ::testing::WithParamInterface<refusalCase> {};

TEST_P(deviceWatchRefused, saysWhyAndStartsOnceTheSystemLetsIt) {
    const refusalCase& c = GetParam();
    std::thread([] {}).join();
    int alone = threadCount();
    platform_testing::failCall(c.fault, E_FAIL, 1, false);
    platform_testing::clearCallLog();
    deviceWatch watch;
    bool started = true;
    std::vector<std::string> printed =
        libtest::linesPrintedBy([&] { started = watch.start(nullptr, nullptr); });
    EXPECT_FALSE(started);
    std::string reason = std::string("devices cannot be watched: ") + c.reason;
    EXPECT_EQ(printed, std::vector<std::string>{"ERROR: " + reason});
    EXPECT_EQ(watch.failure, reason);
    std::vector<std::string> calls;
    for (const platform_testing::LoggedCall& call : platform_testing::callLog()) {
        calls.push_back(call.name);
    }
    EXPECT_EQ(calls, c.calls);
    EXPECT_EQ(threadCount(), alone);
    watch.stop(); // nothing registered, nothing to call

    platform_testing::clearFaults();
    ASSERT_TRUE(watch.start(nullptr, nullptr));
    EXPECT_EQ(watch.failure, "");
    EXPECT_EQ(threadCount(), alone + 1);
    watch.stop();
    EXPECT_EQ(threadCount(), alone);
}

const char* const loadCall = "LoadLibraryExW(cfgmgr32.dll)";
const char* const registerLookup = "GetProcAddress(CM_Register_Notification)";
const char* const unregisterLookup = "GetProcAddress(CM_Unregister_Notification)";
const std::vector<std::string> lookupsAndRelease = {loadCall, registerLookup, unregisterLookup,
                                                    "FreeLibrary"};

INSTANTIATE_TEST_SUITE_P(
    deviceWatch, deviceWatchRefused,
    ::testing::Values(
        refusalCase{
            "noModule", loadCall, "cfgmgr32.dll is not available on this system", {loadCall}},
        refusalCase{"noRegister", registerLookup,
                    "CM_Register_Notification is not available on this system", lookupsAndRelease},
        refusalCase{"noUnregister", unregisterLookup,
                    "CM_Unregister_Notification is not available on this system",
                    lookupsAndRelease},
        refusalCase{"registrationRefused", "CM_Register_Notification",
                    "CM_Register_Notification() failed (19)", lookupsAndRelease}),
    [](const ::testing::TestParamInfo<refusalCase>& info) { return std::string(info.param.name); });

// The module is held while the watch runs and released once by its stop.
TEST_F(deviceWatchLife, holdsTheModuleWhileRunning) {
    platform_testing::clearCallLog();
    deviceWatch watch;
    ASSERT_TRUE(watch.start(nullptr, nullptr));
    EXPECT_EQ(platform_testing::callCount("FreeLibrary"), 0);
    watch.stop();
    watch.stop();
    EXPECT_EQ(platform_testing::callCount(loadCall), 1);
    EXPECT_EQ(platform_testing::callCount("FreeLibrary"), 1);
}

} // namespace
