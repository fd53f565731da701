// The library object: banner, COM by count, the delivery-mode switch and the index tests of
// the query operations.
#include "libTestSupport.h"

#include <memory>
#include <thread>

namespace {

using libtest::bannerLines;
using libtest::linesPrintedBy;
using libtest::webcam;
using platform_testing::installCameras;

// Makes no library of its own, unlike the fixture for the open tests: several tests here depend on
// when a library is created and destroyed, and on how many users COM has.
class deviceTable : public libtest::libraryTest {};

TEST_F(deviceTable, ConstructionPrintsOneBannerAndDestructionOfAnIdleLibraryNothing) {
    // Held by pointer, so that construction and destruction can be captured separately.
    std::unique_ptr<camTap> library;
    EXPECT_EQ(linesPrintedBy([&] { library = std::make_unique<camTap>(); }), bannerLines());
    EXPECT_TRUE(linesPrintedBy([&] { library.reset(); }).empty());
}

TEST_F(deviceTable, NothingIsPrintedWithVerboseOff) {
    verbose = false;
    // The object lives and dies inside the lambda, so the capture covers its destructor as well as
    // the banner.
    EXPECT_TRUE(linesPrintedBy([] { camTap library; }).empty());
}

TEST_F(deviceTable, ComIsInitialisedOnceAndReleasedByTheLastRelease) {
    // No library object here, so these two are the only users.
    EXPECT_TRUE(comAcquire());
    // The count goes 1, 2, then 1, 0 with the releases. comRelease returns true only when no use
    // is left, so the first release gives false and the second true.
    EXPECT_TRUE(comAcquire());
    EXPECT_FALSE(comRelease());
    EXPECT_TRUE(comRelease());
    // Unbalanced releases never go below zero: the next pair works as the first.
    EXPECT_TRUE(comRelease());
    // Had the surplus release taken the count to -1, this acquire would only have brought it back
    // to 0.
    EXPECT_TRUE(comAcquire());
    EXPECT_TRUE(comRelease());
}

// The counted COM initialisation, step by step: the COM calls each step makes and the thread
// they are made on. Each row ends with every use released.
enum class comStep { acquire, release, makeLibrary, dropLibrary, enumerate };

// One row of the COM test. The outer list in calls needs one entry per step, an empty one where a
// step must make no COM initialisation call.
struct comCase {
    std::string name;
    bool onAnotherThread;
    std::vector<comStep> steps;
    std::vector<std::vector<std::string>> calls; // per step
};

// GoogleTest prints a failing row through this operator; without it the message would show the raw
// bytes of the struct.
std::ostream& operator<<(std::ostream& out, const comCase& c) {
    return out << c.name;
}

class comUse : public libtest::libraryTest, public ::testing::WithParamInterface<comCase> {};

TEST_P(comUse, InitialisesOnTheFirstUseAndUninitialisesOnTheLast) {
    const comCase& c = GetParam();
    // Stops a row whose two lists differ in length before any step has run.
    ASSERT_EQ(c.steps.size(), c.calls.size());
    std::vector<std::vector<std::string>> seen;
    // Collects the calls made on any thread but the one running the steps. COM is initialised per
    // thread and each CoUninitialize has to match a CoInitializeEx on its own thread, so this must
    // stay empty.
    std::vector<std::string> elsewhere;
    DWORD stepThread = 0;
    auto run = [&] {
        stepThread = GetCurrentThreadId();
        // Local to the run, so the library is destroyed on the thread that created it.
        std::unique_ptr<camTap> library;
        for (comStep step : c.steps) {
            // Cleared before every step, so whatever the log holds after the switch belongs to
            // this step alone.
            platform_testing::clearCallLog();
            verbose = false; // the banner and the device listing are not this test's business
            switch (step) {
            case comStep::acquire:
                comAcquire();
                break;
            case comStep::release:
                comRelease();
                break;
            case comStep::makeLibrary:
                library = std::make_unique<camTap>();
                break;
            case comStep::dropLibrary:
                library.reset();
                break;
            case comStep::enumerate:
                // Called without a library object. It counts as a COM use of its own: alone it
                // initialises and uninitialises within the one step, during a library's life it
                // does neither.
                camTap::enumerateDevices(true);
                break;
            }
            std::vector<std::string> calls;
            for (const platform_testing::LoggedCall& call : platform_testing::callLog()) {
                // The steps may log other calls too; only the two that start and end COM matter
                // here.
                if (call.name != "CoInitializeEx" && call.name != "CoUninitialize")
                    continue;
                // A detail is added after a space, giving "CoInitializeEx MTA"; a call without one
                // keeps its bare name.
                std::string text = call.name + (call.detail.empty() ? "" : " " + call.detail);
                if (call.thread == stepThread)
                    calls.push_back(text);
                else
                    elsewhere.push_back(text);
            }
            seen.push_back(calls);
        }
        verbose = true;
    };
    // Joined at once, so the thread has finished writing to seen, elsewhere and stepThread before
    // they are read below.
    if (c.onAnotherThread)
        std::thread(run).join();
    else
        run();
    EXPECT_EQ(seen, c.calls);
    EXPECT_EQ(elsewhere, std::vector<std::string>{});
    // Makes sure the row really ran on a second thread and did not pass by running here.
    if (c.onAnotherThread) {
        EXPECT_NE(stepThread, GetCurrentThreadId());
    }
}

using comCalls = std::vector<std::vector<std::string>>;
const std::vector<std::string> init = {"CoInitializeEx MTA"};
const std::vector<std::string> uninit = {"CoUninitialize"};
const std::vector<std::string> none = {};

// In the last row the uses count 1, 2, 1, 0: releasing the first use leaves the library's own, so
// CoUninitialize waits for the library to go.
INSTANTIATE_TEST_SUITE_P(
    Steps, comUse,
    ::testing::Values(
        comCase{"AcquireTwiceReleaseTwice",
                false,
                {comStep::acquire, comStep::acquire, comStep::release, comStep::release},
                comCalls{init, none, none, uninit}},
        comCase{"ALibrarysLife",
                false,
                {comStep::makeLibrary, comStep::dropLibrary},
                comCalls{init, uninit}},
        comCase{"ALibrarysLifeOnAnotherThread",
                true,
                {comStep::makeLibrary, comStep::dropLibrary},
                comCalls{init, uninit}},
        comCase{"AnEnumerationOnItsOwn",
                false,
                {comStep::enumerate},
                comCalls{{"CoInitializeEx MTA", "CoUninitialize"}}},
        comCase{"AnEnumerationDuringALibrarysLife",
                false,
                {comStep::makeLibrary, comStep::enumerate, comStep::dropLibrary},
                comCalls{init, none, uninit}},
        comCase{"ALibraryOutlivingAnotherUse",
                false,
                {comStep::acquire, comStep::makeLibrary, comStep::release, comStep::dropLibrary},
                comCalls{init, none, none, uninit}}),
    [](const ::testing::TestParamInfo<comCase>& info) { return info.param.name; });

TEST_F(deviceTable, TheLibraryHoldsItsOwnComUse) {
    std::unique_ptr<camTap> library = libtest::quietLibrary();
    // Raises the count from the library's 1 to 2, so the release that follows cannot be the last.
    comAcquire();
    EXPECT_FALSE(comRelease()); // the library's own use is still counted
}

TEST_F(deviceTable, QueriesReportEveryDeviceClosedBeforeAnyOpen) {
    installCameras({webcam()});
    std::unique_ptr<camTap> library = libtest::quietLibrary();
    // -1 and 20 lie outside the slots, 0 has a camera behind it, and 1 and 19 are slots without
    // one; all must answer alike.
    for (int id : {-1, 0, 1, 19, 20}) {
        EXPECT_FALSE(library->isDeviceOpen(id));
        EXPECT_EQ(library->frameWidth(id), 0);
        EXPECT_EQ(library->frameHeight(id), 0);
        EXPECT_EQ(library->frameSize(id), 0);
        EXPECT_FALSE(library->hasNewFrame(id));
    }
    // Still zero with a camera installed: neither making the library nor asking these questions
    // counts the devices.
    EXPECT_EQ(library->devicesFound, 0);
    // Callback delivery is the default, and a callbackChosen of 0 means that the mode may still be
    // changed.
    EXPECT_TRUE(library->useCallback);
    EXPECT_EQ(library->callbackChosen, 0);
}

TEST_F(deviceTable, TheDeliveryModeIsChosenOnceWhateverVerboseSays) {
    std::unique_ptr<camTap> library = libtest::quietLibrary();
    // Off for the whole test: the accepted choice is silent, yet the refusals below are printed,
    // so this error does not depend on verbose.
    verbose = false;
    EXPECT_TRUE(linesPrintedBy([&] { library->setUseCallback(false); }).empty());
    EXPECT_FALSE(library->useCallback);
    // Both values are refused, even false, which is already in force: what counts is that a choice
    // was made, not whether it would change anything.
    for (bool choice : {true, false}) {
        EXPECT_EQ(
            linesPrintedBy([&] { library->setUseCallback(choice); }),
            std::vector<std::string>{"ERROR: setUseCallback can only be called before setup"});
        EXPECT_FALSE(library->useCallback);
    }
}

// A graph build fixes the mode even when it fails at its very first step.
TEST_F(deviceTable, AnOpenThatReachedGraphBuildingFixesTheMode) {
    installCameras({webcam()});
    std::unique_ptr<camTap> library = libtest::quietLibrary();
    platform_testing::failCall("CoCreateInstance(CLSID_CaptureGraphBuilder2)", E_OUTOFMEMORY);
    verbose = false;
    EXPECT_FALSE(library->openDevice(0));
    EXPECT_EQ(library->callbackChosen, 1);
    // The failed open leaves its index in the record, unlike a closed slot, which holds -1; hence
    // the close at the end.
    EXPECT_EQ(library->devices[0]->deviceId, 0);
    EXPECT_EQ(linesPrintedBy([&] { library->setUseCallback(false); }),
              std::vector<std::string>{"ERROR: setUseCallback can only be called before setup"});
    // The refused call changed nothing, so the default mode stands.
    EXPECT_TRUE(library->useCallback);
    library->closeDevice(0);
}

// Each overload is stopped by its own test: index 3 by the count of one camera, index 25 by the
// limit of twenty slots. Neither gets as far as building a graph, so the mode can still be chosen.
TEST_F(deviceTable, AnOpenStoppedByTheIndexTestDoesNotFixTheMode) {
    installCameras({webcam()});
    std::unique_ptr<camTap> library = libtest::quietLibrary();
    verbose = false;
    EXPECT_FALSE(library->openDevice(3));
    EXPECT_FALSE(library->openDevice(25, 320, 240, 0));
    EXPECT_EQ(library->callbackChosen, 0);
    library->setUseCallback(false);
    EXPECT_FALSE(library->useCallback);
}

// Catches: a running device cut off by a recount that found fewer devices (device 0 unplugged,
// then any open by index): its frames, size and settings unreachable while its graph goes on
// holding the camera.
TEST_F(deviceTable, ARunningDeviceStaysOpenWhenARecountFindsFewerDevices) {
    installCameras({webcam("first"), webcam("second"), webcam("third")});
    std::unique_ptr<camTap> library = libtest::quietLibrary();
    verbose = false;
    ASSERT_TRUE(library->openDevice(0));
    ASSERT_TRUE(library->openDevice(2));
    EXPECT_TRUE(library->isDeviceOpen(2));

    // With the first camera gone the others move down to positions 0 and 1, while the third one's
    // running graph stays in slot 2.
    installCameras({webcam("second"), webcam("third")});
    EXPECT_FALSE(library->openDevice(0)); // open already; recounts all the same
    EXPECT_EQ(library->devicesFound, 2);
    // Index 2 is no longer below devicesFound, which is now 2. A query testing against the count
    // would report this running device as closed.
    for (int id : {0, 2}) {
        EXPECT_TRUE(library->isDeviceOpen(id));
        EXPECT_EQ(library->frameWidth(id), 320);
        EXPECT_EQ(library->frameHeight(id), 240);
        EXPECT_EQ(library->frameSize(id), 320 * 240 * 3);
    }
    std::vector<unsigned char> frame(320 * 240 * 3);
    EXPECT_TRUE(library->GetPixels(2, frame.data(), false, false)) << "still collected";
    // The reverse case: index 1 is below the count, but nothing was opened in that slot.
    EXPECT_FALSE(library->isDeviceOpen(1));

    // Position 2 is no more: a reopen closes the device and finds nothing there to open.
    EXPECT_FALSE(library->reopenDevice(2));
    EXPECT_FALSE(library->devices[2]->readyToCapture);
    EXPECT_FALSE(library->isDeviceOpen(2));
    // Once the device is closed its size is gone too, so the values seen above came from the open
    // slot.
    EXPECT_EQ(library->frameSize(2), 0);

    // The count grows back as well.
    installCameras({webcam("first"), webcam("second"), webcam("third")});
    EXPECT_TRUE(library->openDevice(2));
    EXPECT_EQ(library->devicesFound, 3);
    EXPECT_TRUE(library->isDeviceOpen(2));
}

// Twenty-two devices installed: slots 20 and 21 do not exist, whatever devicesFound says; the
// open says so, where otherwise it would fail without a word.
TEST_F(deviceTable, IndexesFromTwentyAreNeverOpenEvenWithMoreDevicesInstalled) {
    std::vector<platform_testing::VirtualCamera> cameras;
    for (int i = 0; i < 22; ++i)
        cameras.push_back(webcam("camera " + std::to_string(i)));
    installCameras(cameras);
    std::unique_ptr<camTap> library = libtest::quietLibrary();
    std::vector<std::string> lines;
    bool opened = true;
    // Index 20 passes the test against the 22 devices counted and is stopped by the slot limit,
    // which has a message of its own.
    lines = linesPrintedBy([&] { opened = library->openDevice(20); });
    EXPECT_FALSE(opened);
    EXPECT_EQ(lines,
              std::vector<std::string>{
                  "SETUP: device[20] cannot be used - the library opens devices 0 to 19 only"});
    verbose = false;
    EXPECT_TRUE(linesPrintedBy([&] { opened = library->openDevice(21); }).empty());
    EXPECT_FALSE(opened);
    verbose = true;
    // The count is not capped at twenty; it reports what is installed, so it cannot serve as a
    // bound for indexing the slots.
    EXPECT_EQ(library->devicesFound, 22);
    EXPECT_EQ(library->callbackChosen, 0);
    for (int id : {20, 21, -1}) {
        EXPECT_FALSE(library->isDeviceOpen(id));
        EXPECT_EQ(library->frameSize(id), 0);
        // The null buffer is never written to, because the index is turned down first.
        EXPECT_FALSE(library->GetPixels(id, nullptr, false, false));
        EXPECT_EQ(library->GetPixels(id, false, false), nullptr);
        EXPECT_FALSE(library->reopenDevice(id));
    }
}

} // namespace
