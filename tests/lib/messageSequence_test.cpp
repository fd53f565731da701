// Whole message sequences of set-up and teardown, compared line by line.
#include "libTestSupport.h"

#include <memory>

namespace {

using libtest::captureCard;
using libtest::filterNames;
using libtest::linesPrintedBy;
using libtest::teardownLines;
using libtest::webcam;
using platform_testing::installCameras;
using lines = std::vector<std::string>;

// The first list is taken by value and grown, so the caller's lists stay as they were.
lines concat(lines a, const lines& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Sorts its own copy, because TeardownAfterSuccess compares a filter list regardless of order and
// then needs the same list in graph order.
std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

// rfind with a start position of 0 can match at the front alone, which makes it a prefix test. It
// sees the calls logged since the last clearCallLog.
bool anyCrossbarCall() {
    for (const platform_testing::LoggedCall& call : platform_testing::callLog())
        if (call.name.rfind("IAMCrossbar::", 0) == 0)
            return true;
    return false;
}

// Details are kept in call order, so comparing with a list checks how many Route calls were made
// as well as their arguments.
std::vector<std::string> routes() {
    std::vector<std::string> details;
    for (const platform_testing::LoggedCall& call : platform_testing::callLog())
        if (call.name == "IAMCrossbar::Route")
            details.push_back(call.detail);
    return details;
}

// SetUp makes the library before a test installs its cameras, so the cameras have to be in place
// by the open, not by the library's construction.
class messageSequence : public libtest::libraryTest {
  protected:
    void SetUp() override {
        libraryTest::SetUp();
        library = libtest::quietLibrary();
    }

    // Opens with standard output captured; the open's result goes to `opened`.
    lines open(int id) {
        return linesPrintedBy([&] { opened = library->openDevice(id); });
    }
    // The same capture for an open that asks for a size and, in `code`, a physical connection.
    lines open(int id, int width, int height, int code) {
        return linesPrintedBy([&] { opened = library->openDevice(id, width, height, code); });
    }

    // Written by both forms of open(). The printed lines are the return value, so the result needs
    // a place of its own.
    bool opened = false;
};

TEST_F(messageSequence, WebcamInCallbackMode) {
    installCameras({webcam()});
    // The whole list is compared, so an extra, missing or reordered line fails. The last entry is
    // the blank line that ends a set-up.
    EXPECT_EQ(open(0),
              (lines{"SETUP: Setting up device 0", "SETUP: Test Webcam",
                     "SETUP: Default Format is set to 320 by 240 ", "SETUP: Capture callback set",
                     "SETUP: Device is setup and ready to capture.", ""}));
    EXPECT_TRUE(opened);
    // The camera has a preview pin, so that category is used; DeviceWithoutPreviewPin shows the
    // other outcome.
    EXPECT_EQ(library->captureCategory, PIN_CATEGORY_PREVIEW);
}

TEST_F(messageSequence, WebcamInBufferedMode) {
    installCameras({webcam()});
    // Has to come before the open. The one difference in the output is that the callback line is
    // gone.
    library->setUseCallback(false);
    EXPECT_EQ(open(0), (lines{"SETUP: Setting up device 0", "SETUP: Test Webcam",
                              "SETUP: Default Format is set to 320 by 240 ",
                              "SETUP: Device is setup and ready to capture.", ""}));
    EXPECT_TRUE(opened);
}

// A connection request on a webcam: the crossbar check says so and makes no crossbar call.
TEST_F(messageSequence, WebcamWithSizeAndConnectionRequests) {
    installCameras({webcam()});
    // Cleared just before the open, so that the crossbar check below judges the calls of the open
    // alone.
    platform_testing::clearCallLog();
    // With a size asked for, the line about the default format is not printed.
    EXPECT_EQ(
        open(0, 320, 240, 0),
        (lines{"SETUP: Setting up device 0", "SETUP: Test Webcam", "SETUP: Checking crossbar",
               "SETUP: You are a webcam or snazzy firewire cam! No Crossbar needed",
               "SETUP: Capture callback set", "SETUP: Device is setup and ready to capture.", ""}));
    EXPECT_TRUE(opened);
    EXPECT_FALSE(anyCrossbarCall());
}

TEST_F(messageSequence, DeviceWithoutPreviewPin) {
    platform_testing::VirtualCamera camera = webcam("No Preview");
    camera.previewPin = false;
    installCameras({camera});
    EXPECT_EQ(open(0),
              (lines{"SETUP: Setting up device 0", "SETUP: No Preview",
                     "SETUP: Couldn't find preview pin using SmartTee",
                     "SETUP: Default Format is set to 320 by 240 ", "SETUP: Capture callback set",
                     "SETUP: Device is setup and ready to capture.", ""}));
    EXPECT_TRUE(opened);
    EXPECT_EQ(library->captureCategory, PIN_CATEGORY_CAPTURE);
    // The preview branch comes from the capture pin through a splitter of the builder's own.
    lines filters = filterNames(library->devices[0]->pGraph);
    // Three of the four are named below; the fourth is the splitter, which a camera with a preview
    // pin does without.
    EXPECT_EQ(filters.size(), 4u);
    for (const char* name : {"No Preview", "Sample Grabber", "NullRenderer"})
        EXPECT_EQ(std::count(filters.begin(), filters.end(), name), 1) << name;
}

TEST_F(messageSequence, CaptureCardRoutedToSVideo) {
    installCameras({captureCard()});
    platform_testing::clearCallLog();
    // Connection 1 is an input this card has: it is announced by name and routed.
    EXPECT_EQ(open(0, 320, 240, 1),
              (lines{"SETUP: Setting up device 0", "SETUP: Test Capture Card",
                     "SETUP: Checking crossbar", "SETUP: You are not a webcam! Setting Crossbar",
                     "SETUP: Found Physical Interface - S-Video", "SETUP: Capture callback set",
                     "SETUP: Device is setup and ready to capture.", ""}));
    EXPECT_TRUE(opened);
    // Equality with a list of one also proves that a single route was made.
    EXPECT_EQ(routes(), lines{"0,1"});
}

TEST_F(messageSequence, CaptureCardWithoutTheRequestedInput) {
    installCameras({captureCard()});
    platform_testing::clearCallLog();
    // The card has no input for connection 2. That is not an error: the set-up says so, leaves the
    // crossbar unrouted and completes.
    EXPECT_EQ(
        open(0, 320, 240, 2),
        (lines{"SETUP: Setting up device 0", "SETUP: Test Capture Card", "SETUP: Checking crossbar",
               "SETUP: You are not a webcam! Setting Crossbar",
               "SETUP: Didn't find specified Physical Connection type. Using Defualt. ",
               "SETUP: Capture callback set", "SETUP: Device is setup and ready to capture.", ""}));
    EXPECT_TRUE(opened);
    EXPECT_TRUE(routes().empty());
}

// After a completed set-up only the references the record kept are announced; the filters
// go with the graph's enumeration, the source with them.
TEST_F(messageSequence, TeardownAfterSuccess) {
    installCameras({webcam()});
    // Verbose is off for the open, whose output is not captured here, and on again for the
    // teardown lines under test.
    verbose = false;
    ASSERT_TRUE(library->openDevice(0));
    verbose = true;
    // Read before the close, since the graph is gone afterwards.
    lines filters = filterNames(library->devices[0]->pGraph);
    EXPECT_EQ(sorted(filters), sorted({"Test Webcam", "Sample Grabber", "NullRenderer"}));
    // Here the order counts: the teardown lists the filters as the graph enumerates them.
    EXPECT_EQ(linesPrintedBy([&] { library->closeDevice(0); }), teardownLines(0, filters));
    // The library still exists at this point, so the close itself must have released every object.
    EXPECT_EQ(platform_testing::liveObjects(), 0);
}

TEST_F(messageSequence, TeardownAfterSuccessInBufferedMode) {
    installCameras({webcam()});
    library->setUseCallback(false);
    verbose = false;
    ASSERT_TRUE(library->openDevice(0));
    verbose = true;
    lines filters = filterNames(library->devices[0]->pGraph);
    EXPECT_EQ(linesPrintedBy([&] { library->closeDevice(0); }), teardownLines(0, filters));
    EXPECT_EQ(platform_testing::liveObjects(), 0);
}

TEST_F(messageSequence, LibraryDestructionTearsDownOpenDevicesInSlotOrder) {
    installCameras({webcam("first"), webcam("second"), webcam("third")});
    verbose = false;
    // Opened in the order 2, 0 so that a teardown in opening order would fail the comparison.
    ASSERT_TRUE(library->openDevice(2));
    ASSERT_TRUE(library->openDevice(0));
    verbose = true;
    // Built while both graphs still exist. Slot 1 was not opened and adds no lines.
    lines expected = concat(teardownLines(0, filterNames(library->devices[0]->pGraph)),
                            teardownLines(2, filterNames(library->devices[2]->pGraph)));
    EXPECT_EQ(linesPrintedBy([&] { library.reset(); }), expected);
    EXPECT_EQ(platform_testing::liveObjects(), 0);
}

TEST_F(messageSequence, LibraryDestructionWithoutOpenDevicesPrintsNothing) {
    installCameras({webcam()});
    // Requests are stored for slots without starting a set-up, so destruction has nothing to
    // announce for them.
    library->requestSize(0, 320, 240);
    library->requestConnection(1, 1);
    EXPECT_TRUE(linesPrintedBy([&] { library.reset(); }).empty());
}

// A slot stuck at the first step still had its setup started: its teardown has the first and
// last lines and nothing in between.
TEST_F(messageSequence, LibraryDestructionWithAStuckSlot) {
    installCameras({webcam()});
    // The very first object of the set-up cannot be created, so the open stops after two lines and
    // prints no teardown of its own.
    platform_testing::failCall("CoCreateInstance(CLSID_CaptureGraphBuilder2)", E_OUTOFMEMORY);
    EXPECT_EQ(open(0), (lines{"SETUP: Setting up device 0",
                              "ERROR - Could not create the Filter Graph Manager"}));
    EXPECT_EQ(
        linesPrintedBy([&] { library.reset(); }),
        (lines{"", "SETUP: Disconnecting device 0", "SETUP: Device 0 disconnected and freed", ""}));
}

TEST_F(messageSequence, NothingIsPrintedWithVerboseOffButTheWorkIsDone) {
    installCameras({captureCard()});
    verbose = false;
    platform_testing::clearCallLog();
    EXPECT_TRUE(open(0, 320, 240, 1).empty());
    EXPECT_TRUE(opened);
    EXPECT_EQ(routes(), lines{"0,1"});
    size_t filters = filterNames(library->devices[0]->pGraph).size();
    // Restarts the counts, so that the calls of the open do not mix with those of the close.
    platform_testing::clearCallLog();
    EXPECT_TRUE(linesPrintedBy([&] { library->closeDevice(0); }).empty());
    // One removal for each filter found before the close: silence must not mean that teardown
    // steps were skipped.
    EXPECT_EQ(platform_testing::callCount("IFilterGraph::RemoveFilter"), static_cast<int>(filters));
    EXPECT_EQ(platform_testing::callCount("IMediaControl::Stop"), 1);
}

} // namespace
