// Where the library deliberately departs from the plain reading of its design, each with the
// behaviour that the plain reading would get wrong.
#include "libTestSupport.h"

#include <atomic>
#include <climits>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <new>
#include <string>
#include <thread>

namespace {

// Live array allocations of one watched size, counted without allocating. Every plain array
// form is replaced, so that each block is freed by the same family that made it. The library's
// frame buffers are the only arrays of the odd frame size used below.
struct watchedArrays {
    static constexpr int capacity = 64;
    std::atomic<std::size_t> size{0};
    std::atomic_flag lock = ATOMIC_FLAG_INIT;
    void* blocks[capacity] = {};
    int live = 0;

    void lockIt() {
        while (lock.test_and_set(std::memory_order_acquire)) {
        }
    }
    void unlockIt() { lock.clear(std::memory_order_release); }
    void added(void* block) {
        lockIt();
        for (void*& slot : blocks)
            if (!slot) {
                slot = block;
                ++live;
                break;
            }
        unlockIt();
    }
    void removed(void* block) {
        lockIt();
        for (void*& slot : blocks)
            if (slot == block) {
                slot = nullptr;
                --live;
                break;
            }
        unlockIt();
    }
    int count() {
        lockIt();
        int result = live;
        unlockIt();
        return result;
    }
};

watchedArrays& watched() {
    static watchedArrays arrays;
    return arrays;
}

// Out of line, so that the compiler never pairs an inlined free with a new-expression.
[[gnu::noinline]] void releaseBlock(void* block) noexcept {
    std::free(block);
}

} // namespace

void* operator new[](std::size_t size) {
    void* block = std::malloc(size ? size : 1);
    if (!block)
        throw std::bad_alloc();
    if (size != 0 && size == watched().size.load(std::memory_order_relaxed))
        watched().added(block);
    return block;
}

void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return operator new[](size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

void operator delete[](void* block) noexcept {
    if (block && watched().size.load(std::memory_order_relaxed) != 0)
        watched().removed(block);
    releaseBlock(block);
}

void operator delete[](void* block, std::size_t) noexcept {
    operator delete[](block);
}

void operator delete[](void* block, const std::nothrow_t&) noexcept {
    operator delete[](block);
}

namespace {

using libtest::filtersToken;
using libtest::foldFilterLines;
using libtest::linesPrintedBy;
using libtest::webcam;
using platform_testing::VirtualCamera;
using lines = std::vector<std::string>;

const std::string formatError = "ERROR: Couldn't read the video format of pAmMediaType!";

// What an open of device 0 prints when its format cannot be read.
const lines abandonedAtTheFormat = {"SETUP: Setting up device 0",
                                    "SETUP: Test Webcam",
                                    formatError,
                                    "",
                                    "SETUP: Disconnecting device 0",
                                    "SETUP: freeing Capture Source ",
                                    "SETUP: freeing Control   ",
                                    "SETUP: freeing Stream  ",
                                    "SETUP: freeing Media Type  ",
                                    filtersToken,
                                    "SETUP: freeing Capture Graph ",
                                    "SETUP: freeing Main Graph ",
                                    "SETUP: Device 0 disconnected and freed",
                                    ""};

class mendedFaults : public libtest::libraryTest {
  protected:
    void TearDown() override {
        watched().size = 0;
        libraryTest::TearDown();
    }
    void install(const std::vector<VirtualCamera>& cameras) {
        platform_testing::installCameras(cameras);
        library = libtest::quietLibrary();
    }
    // Opens device 0 on the camera, which must be refused at its format with nothing left.
    void expectAbandonedAtTheFormat(const VirtualCamera& camera) {
        install({camera});
        bool opened = true;
        std::multiset<std::string> removed;
        lines printed =
            foldFilterLines(linesPrintedBy([&] { opened = library->openDevice(0); }), removed);
        EXPECT_FALSE(opened);
        EXPECT_EQ(printed, abandonedAtTheFormat);
        EXPECT_FALSE(library->devices[0]->setupStarted);
        EXPECT_EQ(library->devices[0]->height, 0);
        EXPECT_EQ(platform_testing::liveObjects(), 0);
        verbose = false;
        library.reset();
        verbose = true;
    }
};

// A format block of another type, or too small for the header it claims, is not read.
TEST_F(mendedFaults, AFormatBlockThatIsNotAVideoInfoHeaderAbandonsTheSetup) {
    for (platform_testing::FormatBlock block : {platform_testing::FormatBlock::TruncatedVideoInfo,
                                                platform_testing::FormatBlock::NoFormat}) {
        VirtualCamera camera = webcam();
        camera.formatBlock = block;
        expectAbandonedAtTheFormat(camera);
    }
}

// Sizes no frame buffer can be made for: a negative width, and a top-down height whose size is
// beyond int, even with a width of 0.
TEST_F(mendedFaults, AFormatWhoseSizeCannotBeHeldAbandonsTheSetup) {
    struct size {
        int width, height;
    };
    for (size bad : {size{-320, 240}, size{0, INT_MIN}, size{1, INT_MIN}}) {
        SCOPED_TRACE(std::to_string(bad.width) + " x " + std::to_string(bad.height));
        VirtualCamera camera = webcam();
        camera.width = bad.width;
        camera.height = bad.height;
        camera.delivers = false;
        expectAbandonedAtTheFormat(camera);
    }
}

TEST_F(mendedFaults, AVideoInfo2FormatBlockGivesTheFrameSize) {
    VirtualCamera camera = webcam();
    camera.formatBlock = platform_testing::FormatBlock::VideoInfo2;
    camera.width = 176;
    camera.height = 144;
    install({camera});
    verbose = false;
    ASSERT_TRUE(library->openDevice(0));
    EXPECT_EQ(library->frameWidth(0), 176);
    EXPECT_EQ(library->frameHeight(0), 144);
    std::vector<unsigned char> frame(library->frameSize(0));
    EXPECT_TRUE(library->GetPixels(0, frame.data(), false, false));
}

// A top-down source reports a negative height; the frame height is its size.
TEST_F(mendedFaults, ATopDownSourceHasAPositiveFrameHeight) {
    VirtualCamera camera = webcam();
    camera.topDown = true;
    for (bool callbackMode : {true, false}) {
        install({camera});
        library->setUseCallback(callbackMode);
        lines printed = linesPrintedBy([&] { library->openDevice(0); });
        EXPECT_EQ(std::count(printed.begin(), printed.end(),
                             "SETUP: Default Format is set to 320 by 240 "),
                  1);
        ASSERT_TRUE(library->isDeviceOpen(0));
        EXPECT_EQ(library->frameHeight(0), 240);
        EXPECT_EQ(library->frameSize(0), 320 * 240 * 3);
        EXPECT_EQ(library->devices[0]->grabberCallback->expectedLength, 320 * 240 * 3);
        std::vector<unsigned char> frame(library->frameSize(0));
        EXPECT_TRUE(library->GetPixels(0, frame.data(), false, false));
        verbose = false;
        library.reset();
        verbose = true;
    }
}

// A buffered-mode open whose graph never delivers gives up instead of waiting for ever.
TEST_F(mendedFaults, TheFirstFrameWaitIsBounded) {
    VirtualCamera camera = webcam();
    camera.runAsync = true;
    camera.delivers = false;
    install({camera});
    library->setUseCallback(false);
    bool opened = true;
    lines printed;
    std::future<void> open = std::async(std::launch::async, [&] {
        printed = linesPrintedBy([&] { opened = library->openDevice(0); });
    });
    if (open.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        // Standard output is still captured by the waiting open, and the open cannot be
        // recovered: say it on standard error and stop.
        std::fprintf(stderr, "FAILED: openDevice still waiting for a first frame after 60 s\n");
        std::abort();
    }
    open.get();
    EXPECT_FALSE(opened);
    std::multiset<std::string> removed;
    lines folded = foldFilterLines(printed, removed);
    lines expectedStart = {"SETUP: Setting up device 0",
                           "SETUP: Test Webcam",
                           "SETUP: Default Format is set to 320 by 240 ",
                           "ERROR: No frame from device 0 within 5000 ms of starting the graph",
                           "",
                           "SETUP: Disconnecting device 0"};
    ASSERT_GE(folded.size(), expectedStart.size());
    EXPECT_EQ(lines(folded.begin(), folded.begin() + expectedStart.size()), expectedStart);
    EXPECT_EQ(folded.back(), "");
    EXPECT_EQ(folded[folded.size() - 2], "SETUP: Device 0 disconnected and freed");
    EXPECT_FALSE(library->devices[0]->setupStarted);
    EXPECT_EQ(platform_testing::liveObjects(), 0);
}

// A set-up that stopped before the grabber existed still frees the receiver's buffer and the
// record's two buffers (97 x 61 x 3 bytes each, a size nothing else allocates).
TEST_F(mendedFaults, ASetupStoppedBeforeTheGrabberLeavesNoBuffers) {
    VirtualCamera camera = webcam();
    camera.width = 97;
    camera.height = 61;
    for (const char* failing : {"CoCreateInstance(CLSID_SampleGrabber)", "IFilterGraph::AddFilter",
                                "QueryInterface(IID_ISampleGrabber)"}) {
        install({camera});
        watched().size = 97 * 61 * 3;
        platform_testing::failCall(failing, E_FAIL,
                                   std::string(failing) == "IFilterGraph::AddFilter" ? 2 : 1);
        verbose = false;
        ASSERT_EQ(watched().count(), 0);
        EXPECT_FALSE(library->openDevice(0));
        EXPECT_EQ(watched().count(), 0) << failing;
        watched().size = 0;
        platform_testing::clearFaults();
        library.reset();
    }
    // The same buffers are counted while a device is open: the counter does see them.
    install({camera});
    watched().size = 97 * 61 * 3;
    verbose = false;
    ASSERT_TRUE(library->openDevice(0));
    EXPECT_GE(watched().count(), 3);
    library->closeDevice(0);
    EXPECT_EQ(watched().count(), 0);
}

// Names of 255 units or more are cut to 254 plus the terminator; binding writes the terminator,
// so a shorter name bound into used buffers leaves no tail.
TEST_F(mendedFaults, LongNamesAreCutAndShorterOnesLeaveNoTail) {
    std::string longName;
    for (int i = 0; i < 300; ++i)
        longName += static_cast<char>('a' + i % 26);
    const std::string cut = longName.substr(0, 254);
    install({webcam(longName), webcam("short")});

    EXPECT_EQ(
        linesPrintedBy([] { camTap::enumerateDevices(false); }),
        (lines{"", "CAMTAP SPY MODE!", "", "SETUP: Looking For Capture Devices",
               "SETUP: 0) " + cut + " ", "SETUP: 1) short ", "SETUP: 2 Device(s) found", ""}));

    auto names = std::make_unique<captureDevice>();
    IBaseFilter* filter = nullptr;
    ASSERT_EQ(library->bindSourceFilter(&filter, 0, names->wDeviceName, names->deviceName), S_OK);
    filter->Release();
    EXPECT_EQ(std::string(names->deviceName), cut);
    EXPECT_EQ(std::u16string(names->wDeviceName), libtest::wide(cut));
    EXPECT_EQ(names->wDeviceName[254], 0);

    filter = nullptr;
    ASSERT_EQ(library->bindSourceFilter(&filter, 1, names->wDeviceName, names->deviceName), S_OK);
    filter->Release();
    EXPECT_EQ(std::string(names->deviceName), "short");
    EXPECT_EQ(std::u16string(names->wDeviceName), u"short");

    // The open prints the cut name and names the source filter with it.
    lines printed = linesPrintedBy([&] { library->openDevice(0); });
    ASSERT_GE(printed.size(), 2u);
    EXPECT_EQ(printed[1], "SETUP: " + cut);
    ASSERT_TRUE(library->isDeviceOpen(0));
    lines filters = libtest::filterNames(library->devices[0]->pGraph);
    // A graph keeps at most 127 units of a filter's name.
    EXPECT_EQ(std::count(filters.begin(), filters.end(), cut.substr(0, 127)), 1);
}

// Indexes without a slot give null and read no slot.
TEST_F(mendedFaults, TheBufferReturningGetPixelsGivesNullOutsideTheSlots) {
    install({webcam()});
    for (int id : {-1, 20, 21, 1000, -1000})
        EXPECT_EQ(library->GetPixels(id, true, false), nullptr) << id;
}

// Both working-crossbar searches fail: say so, touch no null crossbar, and go on.
TEST_F(mendedFaults, NoWorkingCrossbarIsReportedAndNothingIsRouted) {
    install({libtest::captureCard()});
    // Searches in order: preview pin, crossbar presence, crossbar with interleaved, crossbar
    // with video, stream configuration.
    platform_testing::failCall("ICaptureGraphBuilder2::FindInterface", E_NOINTERFACE, 3);
    platform_testing::failCall("ICaptureGraphBuilder2::FindInterface", E_NOINTERFACE, 4);
    platform_testing::clearCallLog();
    bool opened = false;
    lines printed = linesPrintedBy([&] { opened = library->openDevice(0, 320, 240, 1); });
    EXPECT_TRUE(opened);
    EXPECT_EQ(printed,
              (lines{"SETUP: Setting up device 0", "SETUP: Test Capture Card",
                     "SETUP: Checking crossbar", "SETUP: You are not a webcam! Setting Crossbar",
                     "ERROR: Couldn't get the crossbar to route", "SETUP: Capture callback set",
                     "SETUP: Device is setup and ready to capture.", ""}));
    for (const platform_testing::LoggedCall& call : platform_testing::callLog())
        EXPECT_NE(call.name.rfind("IAMCrossbar::", 0), 0u) << call.name;
    verbose = false;
    library->closeDevice(0);
    EXPECT_EQ(platform_testing::liveObjects(), 0);
}

// Without a video decoder output there is no output to route to.
TEST_F(mendedFaults, NoDecoderOutputMeansNoRoute) {
    for (std::vector<long> outputs :
         {std::vector<long>{PhysConn_Audio_AudioDecoder}, std::vector<long>{}}) {
        VirtualCamera card = libtest::captureCard();
        card.crossbarOutputs = outputs;
        install({card});
        platform_testing::clearCallLog();
        lines printed = linesPrintedBy([&] { library->openDevice(0, 320, 240, 1); });
        EXPECT_EQ(
            std::count(printed.begin(), printed.end(), "SETUP: Found Physical Interface - S-Video"),
            1);
        EXPECT_EQ(platform_testing::callCount("IAMCrossbar::Route"), 0) << outputs.size();
        EXPECT_TRUE(library->isDeviceOpen(0));
        verbose = false;
        library.reset();
        verbose = true;
    }
}

// A host thread already in a single-threaded apartment keeps it after the library object
// goes: the library's COM start failed there, so its last release has nothing to undo.
TEST_F(mendedFaults, TheHostsOwnApartmentOutlivesTheLibrary) {
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    lines expected = {"SETUP - COM already setup - threaded CT might not be possible"};
    for (const std::string& line : libtest::bannerLines())
        expected.push_back(line);
    EXPECT_EQ(linesPrintedBy([&] { library = std::make_unique<camTap>(); }), expected);
    EXPECT_TRUE(linesPrintedBy([&] { library.reset(); }).empty());

    ICreateDevEnum* enumerator = nullptr;
    EXPECT_EQ(CoCreateInstance(CLSID_SystemDeviceEnum, nullptr, CLSCTX_INPROC_SERVER,
                               IID_ICreateDevEnum, reinterpret_cast<void**>(&enumerator)),
              S_OK);
    if (enumerator)
        enumerator->Release();
    CoUninitialize();
    // And the apartment ends with the host's own release.
    enumerator = nullptr;
    EXPECT_EQ(CoCreateInstance(CLSID_SystemDeviceEnum, nullptr, CLSCTX_INPROC_SERVER,
                               IID_ICreateDevEnum, reinterpret_cast<void**>(&enumerator)),
              CO_E_NOTINITIALIZED);
}

// ---- The teardown when the receiver cannot be detached ----

// How the slot's record goes: the three ways the library tears a device down.
enum class teardownBy { close, reopen, libraryDestruction };

// The grabber keeps a receiver it could not be told to drop and still calls it: when its last
// reference goes it releases the receiver, so the receiver must outlive the graph. The
// record's buffers and the receiver's (97 x 61 x 3 bytes, a size nothing else allocates) are
// all freed in the end.
TEST_F(mendedFaults, AReceiverTheGrabberKeepsOutlivesTheGraph) {
    VirtualCamera camera = webcam();
    camera.width = 97;
    camera.height = 61;
    for (teardownBy way : {teardownBy::close, teardownBy::reopen, teardownBy::libraryDestruction}) {
        SCOPED_TRACE(static_cast<int>(way));
        install({camera});
        watched().size = 97 * 61 * 3;
        verbose = false;
        ASSERT_TRUE(library->openDevice(0));
        ASSERT_TRUE(waitForNewFrame(*library, 0));
        verbose = true;
        lines expected =
            libtest::teardownLines(0, libtest::filterNames(library->devices[0]->pGraph));
        // The teardown's detach is the first call of its name from here on.
        platform_testing::failCall("ISampleGrabber::SetCallback", E_FAIL);
        lines printed = linesPrintedBy([&] {
            switch (way) {
            case teardownBy::close:
                library->closeDevice(0);
                break;
            case teardownBy::reopen:
                EXPECT_TRUE(library->reopenDevice(0));
                break;
            case teardownBy::libraryDestruction:
                library.reset();
                break;
            }
        });
        if (way == teardownBy::reopen) {
            // The reopen's own set-up follows the teardown.
            ASSERT_GT(printed.size(), expected.size());
            printed.resize(expected.size());
            verbose = false;
            library->closeDevice(0);
        }
        EXPECT_EQ(printed, expected);
        EXPECT_EQ(platform_testing::liveObjects(), 0);
        EXPECT_EQ(watched().count(), 0);
        watched().size = 0;
        platform_testing::clearFaults();
        verbose = false;
        library.reset();
        verbose = true;
    }
}

// ---- Top-down sources ----

using frame = std::vector<std::uint8_t>;

// The caller's layout, pixel by pixel, from a bottom-up BGR frame (and back: both switches are
// their own inverse).
frame inCallerLayout(const frame& bottomUp, int width, int height, bool swapRedBlue,
                     bool flipRows) {
    frame out(bottomUp.size());
    for (int row = 0; row < height; ++row) {
        int from = flipRows ? height - 1 - row : row;
        for (int x = 0; x < width; ++x) {
            const std::uint8_t* s = &bottomUp[(static_cast<size_t>(from) * width + x) * 3];
            std::uint8_t* d = &out[(static_cast<size_t>(row) * width + x) * 3];
            d[0] = swapRedBlue ? s[2] : s[0];
            d[1] = s[1];
            d[2] = swapRedBlue ? s[0] : s[2];
        }
    }
    return out;
}

struct topDownCase {
    bool callbackMode;
    bool swapRedBlue;
    bool flipRows;
    bool libraryBuffer; // the buffer-returning GetPixels
};

std::string topDownCaseName(const ::testing::TestParamInfo<topDownCase>& info) {
    const topDownCase& c = info.param;
    return std::string(c.callbackMode ? "Callback" : "Buffered") + (c.swapRedBlue ? "Swap" : "") +
           (c.flipRows ? "Flip" : "") + (c.libraryBuffer ? "LibraryBuffer" : "CallerBuffer");
}

class topDownSource : public libtest::libraryTest,
                      public ::testing::WithParamInterface<topDownCase> {};

// A source whose rows come top row first hands out the rows GetPixels promises: the same
// frame, byte for byte, as a bottom-up source of the same picture.
TEST_P(topDownSource, HandsOutTheRowOrderGetPixelsPromises) {
    const topDownCase& c = GetParam();
    VirtualCamera camera = webcam();
    camera.width = 64; // small and not square, so that rows and columns differ
    camera.height = 36;
    camera.topDown = true;
    VirtualCamera bottomUp = camera;
    bottomUp.topDown = false;
    // The camera's own bytes are the bottom-up picture with its rows in the other order.
    ASSERT_EQ(platform_testing::expectedFrame(camera, 7),
              inCallerLayout(platform_testing::expectedFrame(bottomUp, 7), 64, 36, false, true));

    platform_testing::installCameras({camera});
    library = libtest::quietLibrary();
    library->setUseCallback(c.callbackMode);
    verbose = false;
    ASSERT_TRUE(library->openDevice(0));
    ASSERT_EQ(library->frameSize(0), 64 * 36 * 3);

    for (int collection = 0; collection < 3; ++collection) {
        frame got(library->frameSize(0), 0xEE);
        if (c.libraryBuffer) {
            unsigned char* pixels = library->GetPixels(0, c.swapRedBlue, c.flipRows);
            ASSERT_NE(pixels, nullptr);
            got.assign(pixels, pixels + got.size());
        } else {
            ASSERT_TRUE(library->GetPixels(0, got.data(), c.swapRedBlue, c.flipRows));
        }
        frame asBottomUp = inCallerLayout(got, 64, 36, c.swapRedBlue, c.flipRows);
        std::uint32_t number = 0;
        ASSERT_TRUE(platform_testing::readFrameNumber(asBottomUp.data(), 64, 36, &number))
            << "no frame counter where a bottom-up frame has it";
        frame expected = inCallerLayout(platform_testing::expectedFrame(bottomUp, number), 64, 36,
                                        c.swapRedBlue, c.flipRows);
        ASSERT_EQ(got, expected) << "frame " << number;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, topDownSource,
    ::testing::Values(topDownCase{true, false, false, false}, topDownCase{true, false, true, false},
                      topDownCase{true, true, false, false}, topDownCase{true, true, true, false},
                      topDownCase{false, false, false, false},
                      topDownCase{false, false, true, false},
                      topDownCase{false, true, false, false}, topDownCase{false, true, true, false},
                      topDownCase{true, true, false, true}, topDownCase{false, false, true, true}),
    topDownCaseName);

// ---- Grabber set-up results ----

struct grabberSetupFault {
    const char* call;
    bool callbackMode;
    lines printed; // with filtersToken for the filter removals
    bool opens = false;
};

std::ostream& operator<<(std::ostream& out, const grabberSetupFault& fault) {
    return out << fault.call << (fault.callbackMode ? " callback" : " buffered");
}

const lines setUpToTheGrabber = {"SETUP: Setting up device 0", "SETUP: Test Webcam",
                                 "SETUP: Default Format is set to 320 by 240 "};

lines grabberSetupLines(bool callbackSet, const std::string& error) {
    lines result = setUpToTheGrabber;
    if (callbackSet)
        result.push_back("SETUP: Capture callback set");
    for (const std::string& line :
         {error, std::string(), std::string("SETUP: Disconnecting device 0"),
          std::string("SETUP: freeing Grabber Callback"),
          std::string("SETUP: freeing Capture Source "),
          std::string("SETUP: freeing Grabber Filter  "), std::string("SETUP: freeing Grabber  "),
          std::string("SETUP: freeing Control   "), std::string("SETUP: freeing Stream  "),
          std::string("SETUP: freeing Media Type  "), std::string(filtersToken),
          std::string("SETUP: freeing Capture Graph "), std::string("SETUP: freeing Main Graph "),
          std::string("SETUP: Device 0 disconnected and freed"), std::string()})
        result.push_back(line);
    return result;
}

const std::string bufferSamplesError = "ERROR: problem setting buffer samples";
const std::string mediaTypeError = "ERROR: problem setting media type";

class grabberSetupFaults : public libtest::libraryTest,
                           public ::testing::WithParamInterface<grabberSetupFault> {};

// A grabber that will not buffer in buffered mode (which then never has a frame) or will not
// ask for RGB (every sample then has the wrong size) makes the open fail like any other set-up
// step. Callback mode does not take frames from the grabber's buffer: a refusal to stop
// buffering is ignored there, and frames arrive.
TEST_P(grabberSetupFaults, FailTheOpenWhereDeliveryNeedsThem) {
    const grabberSetupFault& fault = GetParam();
    platform_testing::installCameras({webcam()});
    library = libtest::quietLibrary();
    library->setUseCallback(fault.callbackMode);
    platform_testing::failCall(fault.call, E_FAIL);
    bool opened = !fault.opens;
    std::multiset<std::string> removed;
    lines printed =
        foldFilterLines(linesPrintedBy([&] { opened = library->openDevice(0); }), removed);
    EXPECT_EQ(opened, fault.opens);
    EXPECT_EQ(printed, fault.printed);
    EXPECT_EQ(library->isDeviceOpen(0), fault.opens);
    if (fault.opens) {
        std::vector<unsigned char> frame(library->frameSize(0));
        EXPECT_TRUE(library->GetPixels(0, frame.data(), false, false));
        verbose = false;
        library->closeDevice(0);
    } else {
        EXPECT_EQ(removed, (std::multiset<std::string>{"Test Webcam", "Sample Grabber"}));
    }
    EXPECT_FALSE(library->devices[0]->setupStarted);
    EXPECT_EQ(platform_testing::liveObjects(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Calls, grabberSetupFaults,
    ::testing::Values(grabberSetupFault{"ISampleGrabber::SetBufferSamples",
                                        true,
                                        {"SETUP: Setting up device 0", "SETUP: Test Webcam",
                                         "SETUP: Default Format is set to 320 by 240 ",
                                         "SETUP: Capture callback set",
                                         "SETUP: Device is setup and ready to capture.", ""},
                                        true},
                      grabberSetupFault{"ISampleGrabber::SetBufferSamples", false,
                                        grabberSetupLines(false, bufferSamplesError)},
                      grabberSetupFault{"ISampleGrabber::SetMediaType", true,
                                        grabberSetupLines(true, mediaTypeError)},
                      grabberSetupFault{"ISampleGrabber::SetMediaType", false,
                                        grabberSetupLines(false, mediaTypeError)}),
    [](const ::testing::TestParamInfo<grabberSetupFault>& info) {
        return std::string(std::strchr(info.param.call, ':') + 2) +
               (info.param.callbackMode ? "Callback" : "Buffered");
    });

// ---- GetPixels into no buffer ----

// A null destination is refused before anything is touched: the waiting frame stays for the
// next collection and the grabber is not asked for its buffer.
TEST_F(mendedFaults, GetPixelsIntoNoBufferFailsAndTouchesNothing) {
    for (bool callbackMode : {true, false}) {
        SCOPED_TRACE(callbackMode ? "callback" : "buffered");
        install({webcam()});
        library->setUseCallback(callbackMode);
        verbose = false;
        ASSERT_TRUE(library->openDevice(0));
        if (callbackMode) {
            ASSERT_TRUE(waitForNewFrame(*library, 0));
        }
        verbose = true;
        platform_testing::clearCallLog();
        for (int switches = 0; switches < 4; ++switches) {
            bool result = true;
            EXPECT_TRUE(linesPrintedBy([&] {
                            result = library->GetPixels(0, nullptr, switches & 1, switches & 2);
                        }).empty());
            EXPECT_FALSE(result) << switches;
        }
        EXPECT_EQ(platform_testing::callCount("ISampleGrabber::GetCurrentBuffer"), 0);
        EXPECT_TRUE(library->hasNewFrame(0));
        if (callbackMode) {
            EXPECT_TRUE(library->devices[0]->grabberCallback->newFrame);
        }
        std::vector<unsigned char> pixels(library->frameSize(0));
        EXPECT_TRUE(library->GetPixels(0, pixels.data(), false, false));
        verbose = false;
        library.reset();
        verbose = true;
    }
}

// ---- A failed COM start ----

struct comStart {
    HRESULT result;
    lines before; // what the library object prints before its banner
};

// A COM start that fails is reported once, before the banner; a thread already in another
// apartment has its own warning, and a repeated initialisation is no failure.
TEST_F(mendedFaults, AFailedComStartIsReported) {
    const std::string error = "ERROR: Could not initialise COM - CoInitializeEx()";
    for (const comStart& start :
         {comStart{E_OUTOFMEMORY, {error}}, comStart{E_UNEXPECTED, {error}},
          comStart{E_INVALIDARG, {error}},
          comStart{RPC_E_CHANGED_MODE,
                   {"SETUP - COM already setup - threaded CT might not be possible"}},
          comStart{S_FALSE, {}}}) {
        SCOPED_TRACE(start.result);
        platform_testing::installCameras({webcam()});
        platform_testing::failCall("CoInitializeEx", start.result);
        lines expected = start.before;
        for (const std::string& line : libtest::bannerLines())
            expected.push_back(line);
        EXPECT_EQ(linesPrintedBy([&] { library = std::make_unique<camTap>(); }), expected);
        platform_testing::clearFaults();
        // Without COM no device can be counted; with it the camera is there.
        bool started = SUCCEEDED(start.result);
        lines notFound = {"SETUP: device[0] not found - you have 0 devices available"};
        verbose = !started;
        lines opening = linesPrintedBy([&] { library->openDevice(0); });
        if (!started) {
            EXPECT_EQ(opening, notFound);
        }
        EXPECT_EQ(library->isDeviceOpen(0), started);
        verbose = false;
        library.reset();
        verbose = true;
        EXPECT_EQ(platform_testing::liveObjects(), 0);
    }
}

// The error follows verbose like every other library message.
TEST_F(mendedFaults, AFailedComStartIsSilentWithVerboseOff) {
    platform_testing::failCall("CoInitializeEx", E_OUTOFMEMORY);
    verbose = false;
    EXPECT_TRUE(linesPrintedBy([&] { library = std::make_unique<camTap>(); }).empty());
}

// ---- Success results with no object ----

// A preview-pin search that succeeds without an interface means no preview pin.
TEST_F(mendedFaults, APreviewSearchThatYieldsNothingMeansNoPreviewPin) {
    VirtualCamera camera = webcam();
    camera.previewPin = false; // the search finds nothing; the fault then reports success
    install({camera});
    platform_testing::failCall("ICaptureGraphBuilder2::FindInterface", S_FALSE, 1);
    bool opened = false;
    lines printed = linesPrintedBy([&] { opened = library->openDevice(0); });
    EXPECT_TRUE(opened);
    EXPECT_EQ(printed,
              (lines{"SETUP: Setting up device 0", "SETUP: Test Webcam",
                     "SETUP: Couldn't find preview pin using SmartTee",
                     "SETUP: Default Format is set to 320 by 240 ", "SETUP: Capture callback set",
                     "SETUP: Device is setup and ready to capture.", ""}));
    EXPECT_EQ(library->captureCategory, PIN_CATEGORY_CAPTURE);
    verbose = false;
}

// A crossbar presence test that succeeds without an interface means no crossbar.
TEST_F(mendedFaults, ACrossbarSearchThatYieldsNothingMeansNoCrossbar) {
    install({webcam()});
    // Searches in order: preview pin, crossbar presence.
    platform_testing::failCall("ICaptureGraphBuilder2::FindInterface", S_FALSE, 2);
    platform_testing::clearCallLog();
    bool opened = false;
    lines printed = linesPrintedBy([&] { opened = library->openDevice(0, 320, 240, 0); });
    EXPECT_TRUE(opened);
    EXPECT_EQ(
        printed,
        (lines{"SETUP: Setting up device 0", "SETUP: Test Webcam", "SETUP: Checking crossbar",
               "SETUP: You are a webcam or snazzy firewire cam! No Crossbar needed",
               "SETUP: Capture callback set", "SETUP: Device is setup and ready to capture.", ""}));
    for (const platform_testing::LoggedCall& call : platform_testing::callLog())
        EXPECT_NE(call.name.rfind("IAMCrossbar::", 0), 0u) << call.name;
    verbose = false;
}

// Successes that hand out nothing where the set-up needs something: the stream configuration
// search, and the current format. Each abandons the set-up with its line and a failure, instead
// of calling through a null pointer.
struct emptySuccess {
    const char* name;
    VirtualCamera camera;
    const char* call;
    int nth;
    lines printed; // with filtersToken for the filter removals
    HRESULT result;
};

std::ostream& operator<<(std::ostream& out, const emptySuccess& c) {
    return out << c.name;
}

std::vector<emptySuccess> emptySuccessCases() {
    // Without the interface the searches fail by themselves; the fault makes the second, the
    // stream's, succeed all the same.
    VirtualCamera unconfigurable = webcam();
    unconfigurable.streamConfig = false;
    VirtualCamera noType = webcam();
    noType.formatBlock = platform_testing::FormatBlock::NoMediaType;
    const lines teardownTail = {filtersToken, "SETUP: freeing Capture Graph ",
                                "SETUP: freeing Main Graph ",
                                "SETUP: Device 0 disconnected and freed", ""};
    auto withTail = [&](lines head) {
        head.insert(head.end(), teardownTail.begin(), teardownTail.end());
        return head;
    };
    return {
        {"NoStreamConfiguration", unconfigurable, "ICaptureGraphBuilder2::FindInterface", 2,
         withTail({"SETUP: Setting up device 0", "SETUP: Test Webcam",
                   "SETUP: Couldn't find preview pin using SmartTee",
                   "ERROR: Couldn't config the stream!", "", "SETUP: Disconnecting device 0",
                   "SETUP: freeing Capture Source ", "SETUP: freeing Control   "}),
         E_NOINTERFACE},
        {"NoMediaType", noType, "IAMStreamConfig::GetFormat", 1,
         withTail({"SETUP: Setting up device 0", "SETUP: Test Webcam",
                   "ERROR: Couldn't read the video format of pAmMediaType!", "",
                   "SETUP: Disconnecting device 0", "SETUP: freeing Capture Source ",
                   "SETUP: freeing Control   ", "SETUP: freeing Stream  "}),
         VFW_E_INVALIDMEDIATYPE},
    };
}

class emptySuccesses : public libtest::libraryTest,
                       public ::testing::WithParamInterface<emptySuccess> {};

TEST_P(emptySuccesses, AbandonTheSetup) {
    const emptySuccess& c = GetParam();
    platform_testing::installCameras({c.camera});
    for (bool callbackMode : {true, false}) {
        SCOPED_TRACE(callbackMode ? "callback" : "buffered");
        library = libtest::quietLibrary();
        library->setUseCallback(callbackMode);
        platform_testing::failCall(c.call, S_OK, c.nth);
        bool opened = true;
        std::multiset<std::string> removed;
        lines printed =
            foldFilterLines(linesPrintedBy([&] { opened = library->openDevice(0); }), removed);
        EXPECT_FALSE(opened);
        EXPECT_EQ(printed, c.printed);
        EXPECT_EQ(removed, std::multiset<std::string>{"Test Webcam"});
        EXPECT_FALSE(library->devices[0]->setupStarted);
        EXPECT_EQ(platform_testing::liveObjects(), 0);

        platform_testing::clearFaults();
        platform_testing::failCall(c.call, S_OK, c.nth);
        verbose = false;
        EXPECT_EQ(library->buildGraph(0, *library->devices[0]), c.result);
        platform_testing::clearFaults();
        library.reset();
        verbose = true;
        EXPECT_EQ(platform_testing::liveObjects(), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Calls, emptySuccesses, ::testing::ValuesIn(emptySuccessCases()),
                         [](const ::testing::TestParamInfo<emptySuccess>& info) {
                             return std::string(info.param.name);
                         });

// ---- The COM count across threads ----

// Two threads make and destroy library objects while the main thread holds one, so that the
// count never reaches zero on them. ThreadSanitizer sees any unguarded access to the count; a
// plain build sees a lost update in the end: COM is then not uninitialised with the last
// object, or is uninitialised before it.
TEST_F(mendedFaults, TheComCountIsSafeAcrossThreads) {
    verbose = false;
    library = std::make_unique<camTap>();
    auto churn = [] {
        for (int i = 0; i < 2000; ++i) {
            camTap other;
            comAcquire();
            EXPECT_FALSE(comRelease());
        }
    };
    std::thread first(churn);
    std::thread second(churn);
    first.join();
    second.join();
    verbose = true;
    // Still initialised while the main thread's object lives, and no longer once it is gone.
    ICreateDevEnum* enumerator = nullptr;
    ASSERT_EQ(CoCreateInstance(CLSID_SystemDeviceEnum, nullptr, CLSCTX_INPROC_SERVER,
                               IID_ICreateDevEnum, reinterpret_cast<void**>(&enumerator)),
              S_OK);
    enumerator->Release();
    EXPECT_TRUE(linesPrintedBy([&] { library.reset(); }).empty());
    enumerator = nullptr;
    EXPECT_EQ(CoCreateInstance(CLSID_SystemDeviceEnum, nullptr, CLSCTX_INPROC_SERVER,
                               IID_ICreateDevEnum, reinterpret_cast<void**>(&enumerator)),
              CO_E_NOTINITIALIZED);
}

} // namespace
