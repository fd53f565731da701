// The settings window: its own thread and filter per call, the caller goes on, the filter is
// released when the window closes, also after the device was closed.
#include "libTestSupport.h"

#include <chrono>
#include <memory>
#include <thread>

namespace {

using libtest::linesPrintedBy;
using libtest::webcam;

class settingsWindow : public libtest::openedDeviceTest {
  protected:
    // Invisible frames that wait until the test closes them: no display needed.
    void SetUp() override {
        openedDeviceTest::SetUp();
        platform_testing::setInvisiblePropertyFrames(true);
    }
    // The windows close before the library goes.
    void TearDown() override {
        platform_testing::closeAllPropertyFrames();
        openedDeviceTest::TearDown();
    }
    // The caption a fresh instance of device 0's filter reports.
    std::u16string freshCaption() {
        IBaseFilter* filter = nullptr;
        char name[255] = {};
        WCHAR wName[255] = {};
        if (library->bindSourceFilter(&filter, 0, wName, name) != S_OK)
            return u"<unbound>";
        FILTER_INFO info{};
        filter->QueryFilterInfo(&info);
        if (info.pGraph)
            info.pGraph->Release();
        filter->Release();
        return info.achName;
    }
    static bool waitForLiveObjects(long count, int timeoutMs = 5000) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (platform_testing::liveObjects() != count) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }
};

TEST_F(settingsWindow, OpensTheDevicesPagesOnAThreadOfItsOwn) {
    openQuietly();
    std::u16string caption = freshCaption();
    long liveBefore = platform_testing::liveObjects();
    EXPECT_TRUE(linesPrintedBy([&] { library->showSettings(0); }).empty());
    ASSERT_TRUE(platform_testing::waitForPropertyFrames(1, 5000));
    std::vector<platform_testing::PropertyFrame> frames = platform_testing::openPropertyFrames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].pageCount, 2u);
    EXPECT_EQ(frames[0].caption, caption);

    // The window is modal on its own thread: this thread goes on collecting frames meanwhile.
    std::vector<unsigned char> frame(library->frameSize(0));
    std::uint32_t first = 0, later = 0;
    ASSERT_TRUE(library->GetPixels(0, frame.data(), false, false));
    ASSERT_TRUE(platform_testing::readFrameNumber(frame.data(), 320, 240, &first));
    ASSERT_TRUE(library->GetPixels(0, frame.data(), false, false));
    ASSERT_TRUE(platform_testing::readFrameNumber(frame.data(), 320, 240, &later));
    EXPECT_GT(later, first);
    EXPECT_EQ(platform_testing::openPropertyFrames().size(), 1u);

    EXPECT_GT(platform_testing::liveObjects(), liveBefore); // the window's own filter
    ASSERT_TRUE(platform_testing::closePropertyFrame(frames[0].id));
    EXPECT_TRUE(waitForLiveObjects(liveBefore)) << platform_testing::liveObjects();
}

TEST_F(settingsWindow, TwoRequestsOpenTwoIndependentWindows) {
    openQuietly();
    long liveBefore = platform_testing::liveObjects();
    library->showSettings(0);
    library->showSettings(0);
    ASSERT_TRUE(platform_testing::waitForPropertyFrames(2, 5000));
    std::vector<platform_testing::PropertyFrame> frames = platform_testing::openPropertyFrames();
    ASSERT_EQ(frames.size(), 2u);
    long liveWithBoth = platform_testing::liveObjects();
    ASSERT_TRUE(platform_testing::closePropertyFrame(frames[0].id));
    // One filter goes, the other window stays open with its own.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (platform_testing::liveObjects() == liveWithBoth &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_LT(platform_testing::liveObjects(), liveWithBoth);
    EXPECT_GT(platform_testing::liveObjects(), liveBefore);
    EXPECT_EQ(platform_testing::openPropertyFrames().size(), 1u);
    ASSERT_TRUE(platform_testing::closePropertyFrame(frames[1].id));
    EXPECT_TRUE(waitForLiveObjects(liveBefore));
}

// The window's filter is not the record's: closing the device says nothing about it, and the
// window closed afterwards releases it.
TEST_F(settingsWindow, OutlivesTheDeviceAndReleasesItsFilterWhenClosed) {
    openQuietly();
    library->showSettings(0);
    ASSERT_TRUE(platform_testing::waitForPropertyFrames(1, 5000));
    libtest::capturedOutput output;
    std::vector<std::string> filters = libtest::filterNames(library->devices[0]->pGraph);
    library->closeDevice(0);
    std::vector<std::string> printed = output.lines();
    EXPECT_EQ(printed, libtest::teardownLines(0, filters));
    EXPECT_GT(platform_testing::liveObjects(), 0);
    std::vector<platform_testing::PropertyFrame> frames = platform_testing::openPropertyFrames();
    ASSERT_EQ(frames.size(), 1u);
    ASSERT_TRUE(platform_testing::closePropertyFrame(frames[0].id));
    EXPECT_TRUE(waitForLiveObjects(0));
}

TEST_F(settingsWindow, NothingHappensForADeviceThatIsNotOpen) {
    platform_testing::installCameras({webcam()});
    library = libtest::quietLibrary();
    platform_testing::clearCallLog();
    EXPECT_TRUE(linesPrintedBy([&] {
                    library->showSettings(0);
                    library->showSettings(-1);
                    library->showSettings(20);
                }).empty());
    EXPECT_FALSE(platform_testing::waitForPropertyFrames(1, 200));
    EXPECT_EQ(platform_testing::callCount("IMoniker::BindToObject"), 0);
}

TEST_F(settingsWindow, NothingHappensWhenTheDeviceCannotBeBoundAgain) {
    openQuietly();
    long liveBefore = platform_testing::liveObjects();
    platform_testing::failCall("IMoniker::BindToObject", E_FAIL);
    EXPECT_TRUE(linesPrintedBy([&] { library->showSettings(0); }).empty());
    EXPECT_FALSE(platform_testing::waitForPropertyFrames(1, 200));
    EXPECT_EQ(platform_testing::liveObjects(), liveBefore);
}

// When no thread can be started the filter bound for the window is given back at once.
TEST_F(settingsWindow, NothingIsKeptWhenTheWindowsThreadCannotStart) {
    openQuietly();
    long liveBefore = platform_testing::liveObjects();
    platform_testing::clearCallLog();
    platform_testing::failCall("_beginthread", E_FAIL);
    EXPECT_TRUE(linesPrintedBy([&] { library->showSettings(0); }).empty());
    EXPECT_EQ(platform_testing::callCount("IMoniker::BindToObject"), 1);
    EXPECT_EQ(platform_testing::liveObjects(), liveBefore);
    EXPECT_FALSE(platform_testing::waitForPropertyFrames(1, 200));
}

// A filter without pages shows nothing; its thread still gives the filter back.
TEST_F(settingsWindow, AFilterWithoutPagesShowsNothingAndIsReleased) {
    platform_testing::VirtualCamera camera = webcam();
    camera.propertyPages = 0;
    openQuietly(camera);
    long liveBefore = platform_testing::liveObjects();
    platform_testing::clearCallLog();
    library->showSettings(0);
    EXPECT_EQ(platform_testing::callCount("IMoniker::BindToObject"), 1);
    EXPECT_TRUE(waitForLiveObjects(liveBefore));
    EXPECT_TRUE(platform_testing::openPropertyFrames().empty());
}

struct listChange {
    const char* name;
    std::vector<std::string> after; // the cameras listed when showSettings(1) is called
    bool shown;                     // B's own window opens
    std::vector<std::string> printed;
};

class settingsAfterListChange : public libtest::libraryTest,
                                public ::testing::WithParamInterface<listChange> {
  protected:
    void TearDown() override {
        platform_testing::closeAllPropertyFrames();
        libraryTest::TearDown();
    }
    // Each camera with a page count of its own, which tells whose dialog a window shows.
    static platform_testing::VirtualCamera camera(const std::string& name) {
        platform_testing::VirtualCamera made = webcam(name);
        made.propertyPages = static_cast<unsigned>(1 + name[0] - 'A');
        return made;
    }
};

// Catches: the dialog of whatever device is now at the slot's position opened for the open
// device (which goes on capturing), and the slot renamed after it. Device 1 is opened on camera
// B of A, B; then the list changes.
TEST_P(settingsAfterListChange, OpensTheOpenDevicesOwnDialogOrRefusesWithALine) {
    const listChange& c = GetParam();
    platform_testing::setInvisiblePropertyFrames(true);
    platform_testing::installCameras({camera("A"), camera("B")});
    library = libtest::quietLibrary();
    verbose = false;
    ASSERT_TRUE(library->openDevice(1));
    verbose = true;
    std::vector<platform_testing::VirtualCamera> cameras;
    for (const std::string& name : c.after) {
        cameras.push_back(camera(name));
    }
    ASSERT_TRUE(platform_testing::installCameras(cameras));
    platform_testing::clearCallLog();
    EXPECT_EQ(linesPrintedBy([&] { library->showSettings(1); }), c.printed);
    EXPECT_STREQ(library->devices[1]->deviceName, "B") << "the slot keeps its device's name";
    if (c.shown) {
        ASSERT_TRUE(platform_testing::waitForPropertyFrames(1, 5000));
        std::vector<platform_testing::PropertyFrame> frames =
            platform_testing::openPropertyFrames();
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0].pageCount, camera("B").propertyPages) << "B's own pages";
    } else {
        EXPECT_FALSE(platform_testing::waitForPropertyFrames(1, 200));
        EXPECT_LE(platform_testing::callCount("IMoniker::BindToObject"), 1);
    }
    EXPECT_TRUE(library->isDeviceOpen(1)) << "the device goes on capturing";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, settingsAfterListChange,
    ::testing::Values(
        // The same list again: B's own dialog, as before the change.
        listChange{"sameList", {"A", "B"}, true, {}},
        // Another camera in B's place: refused with one line, the slot still B's.
        listChange{"anotherInItsPlace",
                   {"A", "C"},
                   false,
                   {"ERROR: Device 1 is now C, not the open B: its settings are not shown"}},
        // One listed before: A is now at position 1.
        listChange{"oneAddedBefore",
                   {"X", "A", "B"},
                   false,
                   {"ERROR: Device 1 is now A, not the open B: its settings are not shown"}},
        // Nothing at position 1 any more: nothing happens and nothing is said, as for a device
        // that cannot be bound again.
        listChange{"gone", {"A"}, false, {}}),
    [](const ::testing::TestParamInfo<listChange>& info) { return std::string(info.param.name); });

} // namespace
