// Opening, closing and reopening slots: which index test each operation applies, what the
// requests record, and what a reopen repeats.
#include "caseName.h"
#include "libTestSupport.h"

#include <memory>

namespace {

using libtest::captureCard;
using libtest::linesPrintedBy;
using libtest::webcam;
using platform_testing::installCameras;
using lines = std::vector<std::string>;

// Each test gets a fresh fixture, and SetUp gives it a new library after the base class's own
// SetUp has run, so requests and open slots never carry over from one test to the next.
class deviceOpen : public libtest::libraryTest {
  protected:
    void SetUp() override {
        libraryTest::SetUp();
        library = libtest::quietLibrary();
    }
};

// One row: how many cameras are installed, the index to open, and the exact lines expected. Each
// row's index lies outside 0 to installed - 1, so the open has to fail.
struct notFoundCase {
    int installed;
    int id;
    lines expected;
};

class deviceOpenNotFound : public deviceOpen, public ::testing::WithParamInterface<notFoundCase> {};

TEST_P(deviceOpenNotFound, PrintsTheCountAndTheLastUsableDevice) {
    const notFoundCase& c = GetParam();
    std::vector<platform_testing::VirtualCamera> cameras;
    for (int i = 0; i < c.installed; ++i)
        cameras.push_back(webcam("camera " + std::to_string(i)));
    installCameras(cameras);
    // Starts as true, so that the false checked below can only have come from openDevice.
    bool opened = true;
    EXPECT_EQ(linesPrintedBy([&] { opened = library->openDevice(c.id); }), c.expected);
    EXPECT_FALSE(opened);
    // A refused open has still counted the devices, so the count is up to date after the failure
    // too.
    EXPECT_EQ(library->devicesFound, c.installed);
    // Slot 0 is looked at whatever index was asked for: an index of 5 or -1 must not end in the
    // first device being set up instead.
    EXPECT_FALSE(library->devices[0]->setupStarted);
}

// With 2 cameras the valid indexes are 0 and 1. The rows take one well past the end (5), the first
// one past it (2) and one below zero (-1).
INSTANTIATE_TEST_SUITE_P(
    Cases, deviceOpenNotFound,
    ::testing::Values(
        notFoundCase{2,
                     5,
                     {"SETUP: device[5] not found - you have 2 devices available",
                      "SETUP: this means that the last device you can use is device[1] "}},
        notFoundCase{2,
                     2,
                     {"SETUP: device[2] not found - you have 2 devices available",
                      "SETUP: this means that the last device you can use is device[1] "}},
        notFoundCase{2,
                     -1,
                     {"SETUP: device[-1] not found - you have 2 devices available",
                      "SETUP: this means that the last device you can use is device[1] "}},
        // No device: the second line would name device -1, so it is left out.
        notFoundCase{0, 0, {"SETUP: device[0] not found - you have 0 devices available"}}),
    [](const auto& info) {
        // GoogleTest names may hold only letters, digits and underscores, so a minus sign is spelt
        // out: index -1 with 2 cameras becomes deviceMinus1Of2.
        int id = info.param.id;
        std::string index = id < 0 ? "Minus" + std::to_string(-id) : std::to_string(id);
        return "device" + index + "Of" + std::to_string(info.param.installed);
    });

// Index 4 with one camera fails the same test as the rows above, but with verbose off the refusal
// shows in the result alone.
TEST_F(deviceOpen, NotFoundLinesFollowVerbose) {
    installCameras({webcam()});
    verbose = false;
    EXPECT_TRUE(linesPrintedBy([&] { library->openDevice(4); }).empty());
}

TEST_F(deviceOpen, AnOpenSlotRefusesBothOpensEachInItsOwnWay) {
    installCameras({webcam()});
    verbose = false;
    // The values differ from those of the second open below in width, height and code, so any one
    // of them being overwritten would show.
    ASSERT_TRUE(library->openDevice(0, 100, 50, 1));
    verbose = true;
    bool opened = true;
    // Four arguments: silent, and the slot's requests stay as they were.
    EXPECT_TRUE(linesPrintedBy([&] { opened = library->openDevice(0, 640, 480, 3); }).empty());
    EXPECT_FALSE(opened);
    EXPECT_EQ(library->devices[0]->requestedWidth, 100);
    EXPECT_EQ(library->devices[0]->requestedHeight, 50);
    EXPECT_EQ(library->devices[0]->connectionCode, 1);
    // Code 1 stands for S-Video. Had the refused open recorded its code 3, this would be
    // PhysConn_Video_USB.
    EXPECT_EQ(library->devices[0]->connection, PhysConn_Video_SVideo);

    // One argument: recounts first, then names the device in use.
    installCameras({webcam(), webcam("another")});
    EXPECT_EQ(linesPrintedBy([&] { opened = library->openDevice(0); }),
              lines{"SETUP: can't setup, device 0 is currently being used"});
    EXPECT_FALSE(opened);
    EXPECT_EQ(library->devicesFound, 2);
    // The refusal leaves the running device alone; it does not close it to make room.
    EXPECT_TRUE(library->isDeviceOpen(0));
}

// The one-argument open counts one camera, then a second is installed. A recount by any of the
// later opens would turn devicesFound from 1 into 2.
TEST_F(deviceOpen, TheFourArgumentOpenTestsAgainstTheTwentySlotsWithoutCounting) {
    installCameras({webcam()});
    verbose = false;
    ASSERT_TRUE(library->openDevice(0));
    installCameras({webcam(), webcam("another")});
    verbose = true;
    // The slots run from 0 to 19, so 20 is the first index past them, 25 lies further out and -1
    // lies below.
    for (int id : {25, 20, -1}) {
        bool opened = true;
        EXPECT_TRUE(linesPrintedBy([&] { opened = library->openDevice(id, 320, 240, 0); }).empty());
        EXPECT_FALSE(opened);
        EXPECT_EQ(library->devicesFound, 1); // not recounted
    }
}

// The code is the number a caller passes; the connection is the DirectShow PhysConn value the slot
// must hold afterwards.
struct connectionCase {
    int code;
    int connection;
};

class deviceOpenConnection : public deviceOpen,
                             public ::testing::WithParamInterface<connectionCase> {};

// No device is installed or opened here: a request is recorded in a closed slot and its code is
// translated at once.
TEST_P(deviceOpenConnection, ACodeMapsToItsConnector) {
    library->requestConnection(3, GetParam().code);
    // A fresh slot already holds composite, so for code 0 the connection alone would prove
    // nothing. This flag shows that the code was accepted.
    EXPECT_TRUE(library->devices[3]->connectionRequested);
    EXPECT_EQ(library->devices[3]->connectionCode, GetParam().code);
    EXPECT_EQ(library->devices[3]->connection, GetParam().connection);
}

INSTANTIATE_TEST_SUITE_P(Codes, deviceOpenConnection,
                         ::testing::Values(connectionCase{0, PhysConn_Video_Composite},
                                           connectionCase{1, PhysConn_Video_SVideo},
                                           connectionCase{2, PhysConn_Video_Tuner},
                                           connectionCase{3, PhysConn_Video_USB},
                                           connectionCase{4, PhysConn_Video_1394}),
                         [](const auto& info) { return "code" + std::to_string(info.param.code); });

// Slot 2 holds a valid request and slot 3 none, so the loop shows both that an ignored code does
// not replace an earlier request and that it does not create one.
TEST_F(deviceOpen, CodesOutsideZeroToFourAreIgnored) {
    library->requestConnection(2, 1);
    // -1 and 5 are the nearest codes on either side of the valid range; the other two lie far
    // outside it.
    for (int code : {-1, 5, 100, -2147483647}) {
        library->requestConnection(2, code);
        EXPECT_EQ(library->devices[2]->connectionCode, 1) << code;
        EXPECT_EQ(library->devices[2]->connection, PhysConn_Video_SVideo) << code;
        library->requestConnection(3, code);
        EXPECT_FALSE(library->devices[3]->connectionRequested) << code;
        EXPECT_EQ(library->devices[3]->connection, PhysConn_Video_Composite) << code;
    }
}

// An ignored code leaves the fresh slot without a connection request, so no crossbar check.
TEST_F(deviceOpen, AnOpenWithAnIgnoredCodeMakesNoCrossbarCheck) {
    installCameras({captureCard()});
    // Cleared just before the open, so that the Route count at the end covers this open only.
    platform_testing::clearCallLog();
    bool opened = false;
    lines printed = linesPrintedBy([&] { opened = library->openDevice(0, 320, 240, 5); });
    EXPECT_TRUE(opened);
    EXPECT_EQ(std::count(printed.begin(), printed.end(), "SETUP: Checking crossbar"), 0);
    EXPECT_FALSE(library->devices[0]->connectionRequested);
    EXPECT_EQ(platform_testing::callCount("IAMCrossbar::Route"), 0);
}

TEST_F(deviceOpen, RequestsOutsideTheSlotsChangeNothing) {
    // -1 and 20 sit directly beside the first and last slot. A write that missed the index test
    // could land in a neighbour, so every slot is looked at afterwards.
    for (int id : {-1, 20}) {
        library->requestSize(id, 10, 10);
        library->requestConnection(id, 1);
    }
    for (int id = 0; id < MAX_DEVICES; ++id) {
        EXPECT_FALSE(library->devices[id]->sizeRequested);
        EXPECT_FALSE(library->devices[id]->connectionRequested);
    }
}

// The device keeps its current format; the request is only recorded.
TEST_F(deviceOpen, ARequestedSizeDoesNotChangeTheDeliveredSize) {
    platform_testing::VirtualCamera camera = webcam();
    camera.width = 640;
    camera.height = 480;
    // Two identical cameras: one is opened with a size request and one without, so any difference
    // in what is printed comes from the request.
    installCameras({camera, camera});
    bool opened = false;
    lines printed = linesPrintedBy([&] { opened = library->openDevice(0, 320, 240, 0); });
    EXPECT_TRUE(opened);
    EXPECT_EQ(
        std::count(printed.begin(), printed.end(), "SETUP: Default Format is set to 640 by 480 "),
        0);
    EXPECT_EQ(library->devices[0]->requestedWidth, 320);
    EXPECT_EQ(library->devices[0]->requestedHeight, 240);
    EXPECT_EQ(library->frameWidth(0), 640);
    EXPECT_EQ(library->frameHeight(0), 480);
    // Three bytes per pixel of the delivered size, 921600 in all. A buffer sized from the request,
    // 320 * 240 * 3 = 230400 bytes, would be too small.
    EXPECT_EQ(library->frameSize(0), 640 * 480 * 3);

    // Without a size request the same format is announced, once.
    printed = linesPrintedBy([&] { opened = library->openDevice(1); });
    EXPECT_TRUE(opened);
    EXPECT_EQ(
        std::count(printed.begin(), printed.end(), "SETUP: Default Format is set to 640 by 480 "),
        1);
    EXPECT_EQ(library->frameSize(1), 640 * 480 * 3);
}

TEST_F(deviceOpen, ClosingAnIdleSlotDropsItsRequestsSilently) {
    library->requestSize(4, 320, 240);
    library->requestConnection(4, 2);
    EXPECT_TRUE(linesPrintedBy([&] { library->closeDevice(4); }).empty());
    // Read after the close, so that the checks hold whether closing resets the record or puts a
    // new one in its place.
    captureDevice* record = library->devices[4];
    EXPECT_FALSE(record->sizeRequested);
    EXPECT_FALSE(record->connectionRequested);
    EXPECT_EQ(record->connection, PhysConn_Video_Composite);
    EXPECT_EQ(record->deviceId, -1);
    // A copy of the slot pointers. Closing outside the slots must leave each of them as it was;
    // the comparison covers the pointers, not what the records contain.
    captureDevice* before[MAX_DEVICES];
    std::copy(std::begin(library->devices), std::end(library->devices), before);
    EXPECT_TRUE(linesPrintedBy([&] {
                    library->closeDevice(20);
                    library->closeDevice(-1);
                }).empty());
    EXPECT_TRUE(std::equal(std::begin(before), std::end(before), std::begin(library->devices)));
}

TEST_F(deviceOpen, AClosedSlotIsLikeOneNeverUsed) {
    installCameras({webcam()});
    verbose = false;
    ASSERT_TRUE(library->openDevice(0, 320, 240, 1));
    library->closeDevice(0);
    captureDevice* record = library->devices[0];
    EXPECT_FALSE(record->readyToCapture || record->setupStarted || record->sizeRequested ||
                 record->connectionRequested);
    EXPECT_EQ(record->deviceId, -1);
    EXPECT_FALSE(library->isDeviceOpen(0));
    // The overload that returns a pointer answers null for a closed slot.
    EXPECT_EQ(library->GetPixels(0, false, false), nullptr);
    // And it opens again.
    EXPECT_TRUE(library->openDevice(0));
}

TEST_F(deviceOpen, ReopenActsOnlyOnAnOpenDevice) {
    installCameras({webcam()});
    // A request waiting in a closed slot. A close would drop it, so its survival shows that
    // reopenDevice returned before closing anything.
    library->requestSize(0, 10, 20);
    captureDevice* record = library->devices[0];
    bool reopened = true;
    EXPECT_TRUE(linesPrintedBy([&] { reopened = library->reopenDevice(0); }).empty());
    EXPECT_FALSE(reopened);
    EXPECT_EQ(library->devices[0], record);
    EXPECT_TRUE(record->sizeRequested);
    // No capture graph builder was created, so the call did not get as far as building a graph.
    EXPECT_EQ(platform_testing::callCount("CoCreateInstance(CLSID_CaptureGraphBuilder2)"), 0);
}

// A device opened without any request comes back with both: no default-format line, and a
// crossbar check routed to composite.
TEST_F(deviceOpen, ReopenRepeatsTheDeliveredSizeAndTheConnectionCode) {
    installCameras({captureCard()});
    verbose = false;
    ASSERT_TRUE(library->openDevice(0));
    EXPECT_FALSE(library->devices[0]->sizeRequested);
    EXPECT_FALSE(library->devices[0]->connectionRequested);
    verbose = true;
    // Drops the calls of the first open; the one Route counted below must come from the reopen.
    platform_testing::clearCallLog();
    bool reopened = false;
    lines printed = linesPrintedBy([&] { reopened = library->reopenDevice(0); });
    EXPECT_TRUE(reopened);
    // Fetched only now, because the reopen closes the slot and the record from before it may no
    // longer be the current one.
    captureDevice* record = library->devices[0];
    EXPECT_TRUE(record->sizeRequested);
    // Nobody asked for this size: it is the one the card delivered, turned into a request by the
    // reopen.
    EXPECT_EQ(record->requestedWidth, 320);
    EXPECT_EQ(record->requestedHeight, 240);
    EXPECT_TRUE(record->connectionRequested);
    EXPECT_EQ(record->connection, PhysConn_Video_Composite);
    EXPECT_EQ(
        std::count(printed.begin(), printed.end(), "SETUP: Default Format is set to 320 by 240 "),
        0);
    EXPECT_EQ(std::count(printed.begin(), printed.end(), "SETUP: Checking crossbar"), 1);
    EXPECT_EQ(
        std::count(printed.begin(), printed.end(), "SETUP: Found Physical Interface - Composite"),
        1);
    EXPECT_EQ(platform_testing::callCount("IAMCrossbar::Route"), 1);
}

// The counterpart of the test above: here a connection was asked for, and its code 1 must outlast
// the close inside the reopen rather than fall back to composite.
TEST_F(deviceOpen, ReopenKeepsARequestedConnection) {
    installCameras({captureCard()});
    verbose = false;
    ASSERT_TRUE(library->openDevice(0, 320, 240, 1));
    platform_testing::clearCallLog();
    ASSERT_TRUE(library->reopenDevice(0));
    EXPECT_EQ(library->devices[0]->connection, PhysConn_Video_SVideo);
    EXPECT_EQ(library->devices[0]->connectionCode, 1);
    std::vector<std::string> routes;
    for (const platform_testing::LoggedCall& call : platform_testing::callLog())
        if (call.name == "IAMCrossbar::Route")
            routes.push_back(call.detail);
    // A single entry: the reopen routes once, and the route of the first open went with the
    // cleared log.
    EXPECT_EQ(routes, lines{"0,1"});
}

TEST_F(deviceOpen, AFailedReopenLeavesTheSlotClosed) {
    installCameras({webcam()});
    verbose = false;
    ASSERT_TRUE(library->openDevice(0));
    // The failure strikes while the graph is being rebuilt, when the old one has already been
    // closed, so there is no running device to fall back on.
    platform_testing::failCall("ICaptureGraphBuilder2::RenderStream", E_FAIL);
    EXPECT_FALSE(library->reopenDevice(0));
    EXPECT_FALSE(library->isDeviceOpen(0));
    EXPECT_FALSE(library->devices[0]->setupStarted);
    // Every simulated COM object has been given back, those of the old graph and those of the
    // half-built new one.
    EXPECT_EQ(platform_testing::liveObjects(), 0);
    EXPECT_TRUE(library->openDevice(0));
}

} // namespace
