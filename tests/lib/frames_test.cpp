// Frames end to end: the virtual camera's picture through GetPixels in both delivery modes and
// all four layouts, callback mode's back-pressure and time-out, buffered mode's repeats.
#include "libTestSupport.h"

#include <chrono>
#include <memory>
#include <set>
#include <thread>

namespace {

using libtest::webcam;
using platform_testing::VirtualCamera;
using frame = std::vector<std::uint8_t>;

// The caller's layout, written out pixel by pixel from the device's bottom-up BGR frame.
frame inCallerLayout(const frame& device, int width, int height, bool swapRedBlue, bool flipRows) {
    frame out(device.size());
    for (int row = 0; row < height; ++row) {
        int from = flipRows ? height - 1 - row : row;
        for (int x = 0; x < width; ++x) {
            const std::uint8_t* s = &device[(static_cast<size_t>(from) * width + x) * 3];
            std::uint8_t* d = &out[(static_cast<size_t>(row) * width + x) * 3];
            d[0] = swapRedBlue ? s[2] : s[0];
            d[1] = s[1];
            d[2] = swapRedBlue ? s[0] : s[2];
        }
    }
    return out;
}

struct layout {
    bool callbackMode;
    bool swapRedBlue;
    bool flipRows;
    bool libraryBuffer; // the buffer-returning GetPixels
};

std::string layoutName(const ::testing::TestParamInfo<layout>& info) {
    const layout& l = info.param;
    return std::string(l.callbackMode ? "Callback" : "Buffered") + (l.swapRedBlue ? "Swap" : "") +
           (l.flipRows ? "Flip" : "") + (l.libraryBuffer ? "LibraryBuffer" : "CallerBuffer");
}

class framesEndToEnd : public libtest::libraryTest, public ::testing::WithParamInterface<layout> {};

// Orientation and colour: the frame is compared whole with the camera's known picture.
TEST_P(framesEndToEnd, DeliverTheCamerasPictureInTheAskedLayout) {
    const layout& l = GetParam();
    VirtualCamera camera = webcam();
    camera.width = 64; // small and not square, so that rows and columns differ
    camera.height = 36;
    platform_testing::installCameras({camera});
    std::unique_ptr<camTap> library = libtest::quietLibrary();
    library->setUseCallback(l.callbackMode);
    verbose = false;
    ASSERT_TRUE(library->openDevice(0));
    ASSERT_EQ(library->frameSize(0), 64 * 36 * 3);

    for (int collection = 0; collection < 3; ++collection) {
        frame got(library->frameSize(0), 0xEE);
        if (l.libraryBuffer) {
            unsigned char* pixels = library->GetPixels(0, l.swapRedBlue, l.flipRows);
            ASSERT_NE(pixels, nullptr);
            EXPECT_EQ(pixels, library->devices[0]->pixels);
            got.assign(pixels, pixels + got.size());
        } else {
            ASSERT_TRUE(library->GetPixels(0, got.data(), l.swapRedBlue, l.flipRows));
        }
        // Both switches are their own inverse: back to the device layout to read the number.
        frame asDelivered = inCallerLayout(got, 64, 36, l.swapRedBlue, l.flipRows);
        std::uint32_t number = 0;
        ASSERT_TRUE(platform_testing::readFrameNumber(asDelivered.data(), 64, 36, &number));
        frame expected = inCallerLayout(platform_testing::expectedFrame(camera, number), 64, 36,
                                        l.swapRedBlue, l.flipRows);
        ASSERT_EQ(got, expected) << "frame " << number;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, framesEndToEnd,
    ::testing::Values(layout{true, false, false, false}, layout{true, false, true, false},
                      layout{true, true, false, false}, layout{true, true, true, false},
                      layout{false, false, false, false}, layout{false, false, true, false},
                      layout{false, true, false, false}, layout{false, true, true, false},
                      layout{true, true, false, true}, layout{false, true, true, true}),
    layoutName);

class frames : public libtest::libraryTest {
  protected:
    std::unique_ptr<camTap> openOne(const VirtualCamera& camera, bool callbackMode) {
        platform_testing::installCameras({camera});
        std::unique_ptr<camTap> library = libtest::quietLibrary();
        library->setUseCallback(callbackMode);
        verbose = false;
        opened = library->openDevice(0);
        return library;
    }
    static std::uint32_t numberOf(const frame& f, const VirtualCamera& camera) {
        std::uint32_t number = 0;
        EXPECT_TRUE(
            platform_testing::readFrameNumber(f.data(), camera.width, camera.height, &number));
        return number;
    }
    bool opened = false;
};

// A YUY2 or MJPG camera goes through a converter; the size is still the format's.
TEST_F(frames, ConvertedFormatsArriveAsRgbFramesOfTheFormatsSize) {
    for (platform_testing::PixelFormat format :
         {platform_testing::PixelFormat::YUY2, platform_testing::PixelFormat::MJPG}) {
        VirtualCamera camera = webcam();
        camera.format = format;
        std::unique_ptr<camTap> library = openOne(camera, true);
        ASSERT_TRUE(opened);
        frame got(library->frameSize(0));
        ASSERT_EQ(got.size(), 320u * 240 * 3);
        ASSERT_TRUE(library->GetPixels(0, got.data(), false, false));
        numberOf(got, camera);
    }
}

TEST_F(frames, CallbackModeHasNewFrameFollowsArrivalAndCollection) {
    VirtualCamera camera = webcam();
    camera.delivers = false;
    std::unique_ptr<camTap> library = openOne(camera, true);
    ASSERT_TRUE(opened);
    EXPECT_FALSE(library->hasNewFrame(0)); // nothing ever arrives from this one

    VirtualCamera live = webcam();
    library = openOne(live, true);
    ASSERT_TRUE(opened);
    ASSERT_TRUE(waitForNewFrame(*library, 0));
    frame got(library->frameSize(0));
    ASSERT_TRUE(library->GetPixels(0, got.data(), false, false));
    EXPECT_FALSE(library->hasNewFrame(0));
    // The next one is awaited, not refused.
    ASSERT_TRUE(library->GetPixels(0, got.data(), false, false));
}

// Callback mode holds the first frame accepted after a collection; later ones are dropped.
// Catches a receiver that overwrites the waiting frame with newer samples.
TEST_F(frames, CallbackModeHandsOutTheFirstUncollectedFrame) {
    VirtualCamera camera = webcam();
    std::unique_ptr<camTap> library = openOne(camera, true);
    ASSERT_TRUE(opened);
    frame got(library->frameSize(0));
    ASSERT_TRUE(library->GetPixels(0, got.data(), false, false));
    std::uint32_t collected = numberOf(got, camera);
    std::int64_t collectedAt = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count();

    // Let several more frames be produced before collecting again.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (platform_testing::captureTimeNs(0, collected + 8) < 0) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the camera stopped producing";
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(library->GetPixels(0, got.data(), false, false));
    std::uint32_t handedOut = numberOf(got, camera);
    EXPECT_GT(handedOut, collected);
    // The frame before it was produced before the collection ended, so it is the first one
    // that could be accepted afterwards.
    std::int64_t previousProduced = platform_testing::captureTimeNs(0, handedOut - 1);
    ASSERT_GE(previousProduced, 0);
    EXPECT_LT(previousProduced, collectedAt)
        << "handed out frame " << handedOut << " after collecting " << collected;
}

TEST_F(frames, CallbackModeGivesUpWhenNoFrameArrives) {
    VirtualCamera camera = webcam();
    camera.delivers = false;
    std::unique_ptr<camTap> library = openOne(camera, true);
    ASSERT_TRUE(opened);
    verbose = true;
    frame got(library->frameSize(0), 0x5A);
    bool result = true;
    std::vector<std::string> printed =
        libtest::linesPrintedBy([&] { result = library->GetPixels(0, got.data(), true, true); });
    EXPECT_FALSE(result);
    EXPECT_TRUE(printed.empty());
    EXPECT_TRUE(std::all_of(got.begin(), got.end(), [](std::uint8_t b) { return b == 0x5A; }));
    // The library's buffer stays as made: zeros.
    unsigned char* pixels = library->GetPixels(0, false, false);
    EXPECT_TRUE(std::all_of(pixels, pixels + got.size(), [](unsigned char b) { return b == 0; }));
    verbose = false;
}

// Callback mode waits for the receiver's frame at most 1000 ms, whether one comes or not. The
// log of waits shows the time-out, so nothing is timed here.
TEST_F(frames, CallbackModeWaitsAtMostASecondForAFrame) {
    for (bool delivers : {true, false}) {
        SCOPED_TRACE(delivers ? "delivering" : "silent");
        VirtualCamera camera = webcam();
        camera.delivers = delivers;
        std::unique_ptr<camTap> library = openOne(camera, true);
        ASSERT_TRUE(opened);
        if (delivers) {
            ASSERT_TRUE(waitForNewFrame(*library, 0));
        }
        frame got(library->frameSize(0));
        platform_testing::clearCallLog();
        EXPECT_EQ(library->GetPixels(0, got.data(), false, false), delivers);
        std::vector<platform_testing::LoggedCall> waits =
            libtest::callsOn({"WaitForSingleObject", "Sleep"});
        ASSERT_EQ(waits.size(), 1u);
        EXPECT_EQ(waits[0].name, "WaitForSingleObject");
        EXPECT_EQ(waits[0].detail, "1000");
        EXPECT_EQ(waits[0].result, static_cast<HRESULT>(delivers ? WAIT_OBJECT_0 : WAIT_TIMEOUT));
    }
}

// A device opened without a size (its format read succeeded without S_OK) has no frame bytes,
// so every sample the grabber holds has another size: buffered mode says so and hands out
// nothing, and says nothing with verbose off.
TEST_F(frames, BufferedModeRefusesASampleOfAnotherSize) {
    platform_testing::installCameras({webcam()});
    std::unique_ptr<camTap> library = libtest::quietLibrary();
    library->setUseCallback(false);
    platform_testing::failCall("IAMStreamConfig::GetFormat", S_FALSE, 1);
    verbose = false;
    ASSERT_TRUE(library->openDevice(0));
    ASSERT_EQ(library->frameSize(0), 0);
    ISampleGrabber* grabber = library->devices[0]->pGrabber;
    long held = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (grabber->GetCurrentBuffer(&held, nullptr) != S_OK) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the grabber holds no sample";
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(held, 320 * 240 * 3);

    frame got(16, 0x5A);
    for (bool verboseOn : {true, false}) {
        verbose = verboseOn;
        bool result = true;
        std::vector<std::string> printed = libtest::linesPrintedBy(
            [&] { result = library->GetPixels(0, got.data(), false, false); });
        EXPECT_FALSE(result);
        EXPECT_EQ(printed,
                  verboseOn
                      ? std::vector<std::string>{"ERROR: GetPixels() - bufferSizes do not match!"}
                      : std::vector<std::string>{});
        EXPECT_TRUE(std::all_of(got.begin(), got.end(), [](std::uint8_t b) { return b == 0x5A; }));
    }
    verbose = false;
}

// The grabber keeps samples only in buffered mode; callback mode registers the receiver
// instead. The whole set-up of the grabber, in order.
TEST_F(frames, TheGrabberKeepsSamplesOnlyInBufferedMode) {
    const std::set<std::string> grabberSetUp = {
        "ISampleGrabber::SetOneShot", "ISampleGrabber::SetBufferSamples",
        "ISampleGrabber::SetCallback", "ISampleGrabber::SetMediaType"};
    for (bool callbackMode : {true, false}) {
        SCOPED_TRACE(callbackMode ? "callback" : "buffered");
        platform_testing::clearCallLog();
        std::unique_ptr<camTap> library = openOne(webcam(), callbackMode);
        ASSERT_TRUE(opened);
        EXPECT_EQ(libtest::callTextsOn(grabberSetUp),
                  callbackMode
                      ? (std::vector<std::string>{
                            "ISampleGrabber::SetOneShot 0", "ISampleGrabber::SetBufferSamples 0",
                            "ISampleGrabber::SetCallback cb,0", "ISampleGrabber::SetMediaType "})
                      : (std::vector<std::string>{"ISampleGrabber::SetOneShot 0",
                                                  "ISampleGrabber::SetBufferSamples 1",
                                                  "ISampleGrabber::SetMediaType "}));
    }
}

TEST_F(frames, BufferedModeAlwaysHasAFrameAndSaysWhenTheGrabberHasNone) {
    VirtualCamera camera = webcam();
    camera.delivers = false;
    std::unique_ptr<camTap> library = openOne(camera, false);
    ASSERT_TRUE(opened);
    EXPECT_TRUE(library->hasNewFrame(0));
    frame got(library->frameSize(0), 0x5A);
    verbose = true;
    bool result = true;
    EXPECT_EQ(
        libtest::linesPrintedBy([&] { result = library->GetPixels(0, got.data(), false, false); }),
        std::vector<std::string>{"ERROR: GetPixels() - Unable to grab frame for device 0"});
    EXPECT_FALSE(result);
    EXPECT_TRUE(std::all_of(got.begin(), got.end(), [](std::uint8_t b) { return b == 0x5A; }));
    verbose = false;
    EXPECT_TRUE(libtest::linesPrintedBy([&] {
                    result = library->GetPixels(0, got.data(), false, false);
                }).empty());
    EXPECT_FALSE(result);
}

// Without a new sample the grabber's latest one is handed out again.
TEST_F(frames, BufferedModeHandsOutTheLatestSampleAgain) {
    VirtualCamera camera = webcam();
    camera.framesPerSecond = 2;
    std::unique_ptr<camTap> library = openOne(camera, false);
    ASSERT_TRUE(opened);
    frame first(library->frameSize(0));
    frame second(library->frameSize(0));
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!library->GetPixels(0, first.data(), false, false)) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    for (int attempt = 0; attempt < 3; ++attempt) {
        ASSERT_TRUE(library->GetPixels(0, first.data(), false, false));
        ASSERT_TRUE(library->GetPixels(0, second.data(), false, false));
        std::uint32_t a = numberOf(first, camera);
        // A frame produced between the two calls makes the attempt inconclusive.
        if (platform_testing::captureTimeNs(0, a + 1) >= 0)
            continue;
        EXPECT_EQ(numberOf(second, camera), a);
        EXPECT_EQ(first, second);
        return;
    }
    FAIL() << "every attempt overlapped a new frame";
}

// A graph still on its way to running: buffered mode waits for the first sample, callback
// mode does not.
TEST_F(frames, OnlyBufferedModeWaitsForTheFirstFrameOfAnAsyncStart) {
    VirtualCamera camera = webcam();
    camera.runAsync = true;
    for (bool callbackMode : {false, true}) {
        platform_testing::clearCallLog();
        std::unique_ptr<camTap> library = openOne(camera, callbackMode);
        ASSERT_TRUE(opened);
        int polls = platform_testing::callCount("ISampleGrabber::GetCurrentBuffer");
        std::vector<platform_testing::LoggedCall> waited =
            libtest::callsOn({"ISampleGrabber::GetCurrentBuffer", "Sleep", "WaitForSingleObject"});
        if (callbackMode) {
            EXPECT_EQ(polls, 0);
            EXPECT_TRUE(waited.empty());
        } else {
            EXPECT_GE(polls, 1);
            // Every poll is followed by a 10 ms sleep, the one that got the frame included.
            std::vector<std::string> expected;
            for (int poll = 1; poll <= polls; ++poll) {
                expected.push_back(std::string("ISampleGrabber::GetCurrentBuffer ") +
                                   (poll == polls ? "S_OK" : "not yet"));
                expected.push_back("Sleep 10");
            }
            std::vector<std::string> got;
            for (const platform_testing::LoggedCall& call : waited)
                got.push_back(call.name == "ISampleGrabber::GetCurrentBuffer"
                                  ? call.name + (call.result == S_OK ? " S_OK" : " not yet")
                                  : call.name + " " + call.detail);
            EXPECT_EQ(got, expected);
            // The wait copied a whole first frame into the sample buffer.
            frame copied(library->devices[0]->sampleBuffer,
                         library->devices[0]->sampleBuffer + library->frameSize(0));
            EXPECT_EQ(copied, platform_testing::expectedFrame(camera, numberOf(copied, camera)));
        }
    }
    platform_testing::clearCallLog();
    camera.runAsync = false;
    std::unique_ptr<camTap> library = openOne(camera, false);
    ASSERT_TRUE(opened);
    EXPECT_EQ(platform_testing::callCount("ISampleGrabber::GetCurrentBuffer"), 0);
    EXPECT_TRUE(libtest::callsOn({"Sleep", "WaitForSingleObject"}).empty());
}

TEST_F(frames, TheLibraryBufferIsTheSameOnEveryCallAndZeroBeforeTheFirstFrame) {
    VirtualCamera camera = webcam();
    camera.delivers = false;
    std::unique_ptr<camTap> library = openOne(camera, false);
    ASSERT_TRUE(opened);
    unsigned char* pixels = library->devices[0]->pixels;
    ASSERT_NE(pixels, nullptr);
    EXPECT_TRUE(std::all_of(pixels, pixels + library->frameSize(0),
                            [](unsigned char b) { return b == 0; }));
    EXPECT_EQ(library->GetPixels(0, true, false), pixels);
    EXPECT_EQ(library->GetPixels(0, false, true), pixels);
    // A slot that is not open hands out its own (null) buffer.
    EXPECT_EQ(library->GetPixels(1, true, false), nullptr);
}

TEST_F(frames, ACallerBufferIsNotTouchedForADeviceThatIsNotOpen) {
    std::unique_ptr<camTap> library = libtest::quietLibrary();
    frame got(16, 0x77);
    EXPECT_FALSE(library->GetPixels(0, got.data(), true, true));
    EXPECT_TRUE(std::all_of(got.begin(), got.end(), [](std::uint8_t b) { return b == 0x77; }));
    EXPECT_FALSE(library->hasNewFrame(0));
}

} // namespace
