// Faults on the streaming thread, through the library's public class in both delivery modes: a
// source without a buffer, a downstream Receive that fails, a frame its converter cannot take,
// samples shorter or longer than their format, a camera that stalls, and jumps in the frames'
// times. Each is survived: no crash, nothing left alive, every wait bounded, the faulted frame
// never handed out and a later good one handed out.
#include "libTestSupport.h"

#include <chrono>
#include <cstdio>
#include <optional>
#include <set>
#include <string>
#include <thread>

namespace {

using libtest::linesPrintedBy;
using libtest::webcam;
using platform_testing::PixelFormat;
using platform_testing::VirtualCamera;
using lines = std::vector<std::string>;
using Clock = std::chrono::steady_clock;

const std::string wrongLength = "ERROR: SampleCB() - buffer sizes do not match";
const std::string bufferedWrongLength = "ERROR: GetPixels() - bufferSizes do not match!";
const std::string bufferedUnableToGrab = "ERROR: GetPixels() - Unable to grab frame for device 0";

// What the library says while the faulted frame is the latest one, per mode.
enum class says {
    nothing,
    wrongLengthInCallbackModeOnly, // RGB24 straight to the grabber, shorter than its format
    tooLongForTheGrabber,          // RGB24 straight to the grabber, longer than its format
};

struct faultCase {
    const char* label;
    const char* call;
    HRESULT result;
    PixelFormat format;
    bool dropsTheFrame; // false: the frame goes out as usual (a time jump)
    says message;
};

std::string formatName(PixelFormat format) {
    return format == PixelFormat::RGB24 ? "RGB24" : format == PixelFormat::YUY2 ? "YUY2" : "MJPG";
}

const faultCase faultCases[] = {
    {"NoBuffer", "IMemAllocator::GetBuffer", E_OUTOFMEMORY, PixelFormat::RGB24, true,
     says::nothing},
    {"NoBuffer", "IMemAllocator::GetBuffer", E_POINTER, PixelFormat::MJPG, true, says::nothing},
    {"ReceiveFails", "IMemInputPin::Receive", E_FAIL, PixelFormat::RGB24, true, says::nothing},
    {"ReceiveFails", "IMemInputPin::Receive", VFW_E_WRONG_STATE, PixelFormat::YUY2, true,
     says::nothing},
    {"CorruptJpeg", "VirtualCamera::CorruptFrame", E_FAIL, PixelFormat::MJPG, true, says::nothing},
    {"ShortSample", "VirtualCamera::ShortSample", E_FAIL, PixelFormat::RGB24, true,
     says::wrongLengthInCallbackModeOnly},
    {"ShortSample", "VirtualCamera::ShortSample", E_FAIL, PixelFormat::YUY2, true, says::nothing},
    {"ShortSample", "VirtualCamera::ShortSample", E_FAIL, PixelFormat::MJPG, true, says::nothing},
    {"LongSample", "VirtualCamera::LongSample", E_FAIL, PixelFormat::RGB24, true,
     says::tooLongForTheGrabber},
    {"LongSample", "VirtualCamera::LongSample", E_FAIL, PixelFormat::YUY2, true, says::nothing},
    {"Stall", "VirtualCamera::SkipFrame", E_FAIL, PixelFormat::RGB24, true, says::nothing},
    {"TimeJumpsForward", "VirtualCamera::TimeJumpForward", S_OK, PixelFormat::RGB24, false,
     says::nothing},
    {"TimeJumpsBack", "VirtualCamera::TimeJumpBack", S_OK, PixelFormat::YUY2, false, says::nothing},
};

struct modeAndFault {
    bool callbackMode;
    faultCase fault;
};

void PrintTo(const modeAndFault& c, std::ostream* out) {
    *out << (c.callbackMode ? "callback mode, " : "buffered mode, ") << c.fault.call << " on "
         << formatName(c.fault.format);
}

std::vector<modeAndFault> allCases() {
    std::vector<modeAndFault> cases;
    for (bool callbackMode : {true, false})
        for (const faultCase& fault : faultCases)
            cases.push_back({callbackMode, fault});
    return cases;
}

std::string caseName(const ::testing::TestParamInfo<modeAndFault>& info) {
    return std::string(info.param.callbackMode ? "Callback" : "Buffered") + info.param.fault.label +
           formatName(info.param.fault.format);
}

// The frame numbers at which the named streaming fault fired, from the call log.
std::vector<std::uint32_t> firedAt(const std::string& call) {
    std::vector<std::uint32_t> frames;
    for (const platform_testing::LoggedCall& logged : platform_testing::callLog()) {
        unsigned frame = 0;
        if (logged.name == call && std::sscanf(logged.detail.c_str(), "frame %u", &frame) == 1)
            frames.push_back(frame);
    }
    return frames;
}

class streamingFaults : public libtest::libraryTest {
  protected:
    void open(bool callbackMode, PixelFormat format) {
        VirtualCamera camera = webcam();
        camera.format = format;
        camera.width = 96;
        camera.height = 64;
        camera.framesPerSecond = 60;
        platform_testing::installCameras({camera});
        library = libtest::quietLibrary();
        library->setUseCallback(callbackMode);
        verbose = false;
        ASSERT_TRUE(library->openDevice(0));
        verbose = true;
        frame.assign(static_cast<size_t>(library->frameSize(0)), 0);
    }

    // One collection; the frame's counter when one was handed out.
    std::optional<std::uint32_t> collect() {
        std::uint32_t number = 0;
        if (!library->GetPixels(0, frame.data(), false, false))
            return std::nullopt;
        EXPECT_TRUE(platform_testing::readFrameNumber(frame.data(), 96, 64, &number));
        return number;
    }

    // Collects until a frame numbered after `after` comes out, at most for `budget`; buffered
    // mode polls, callback mode waits in GetPixels. Returns every number handed out.
    std::vector<std::uint32_t>
    collectPast(const std::string& call, bool callbackMode,
                std::chrono::milliseconds budget = std::chrono::seconds(10)) {
        std::vector<std::uint32_t> seen;
        Clock::time_point deadline = Clock::now() + budget;
        while (Clock::now() < deadline) {
            if (std::optional<std::uint32_t> number = collect())
                seen.push_back(*number);
            std::vector<std::uint32_t> fired = firedAt(call);
            if (!fired.empty() && !seen.empty() && seen.back() > fired.back())
                break;
            if (!callbackMode)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return seen;
    }

    std::vector<unsigned char> frame;
};

class streamingFaultCases : public streamingFaults,
                            public ::testing::WithParamInterface<modeAndFault> {};

// One faulted frame: it is never handed out, a later one is, and the only lines printed are the
// ones its mode's rules give for a frame of the wrong length.
TEST_P(streamingFaultCases, TheFaultedFrameIsDroppedAndTheNextGoodOneDelivered) {
    const modeAndFault& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(open(c.callbackMode, c.fault.format));
    ASSERT_TRUE(collect() || collect()) << "no frame before the fault";

    platform_testing::clearCallLog();
    platform_testing::failCall(c.fault.call, c.fault.result, 3);
    std::vector<std::uint32_t> seen;
    lines printed = linesPrintedBy([&] { seen = collectPast(c.fault.call, c.callbackMode); });

    std::vector<std::uint32_t> fired = firedAt(c.fault.call);
    ASSERT_EQ(fired.size(), 1u) << "the fault fired once";
    ASSERT_FALSE(seen.empty());
    EXPECT_GT(seen.back(), fired[0]) << "no good frame after the faulted one";
    if (c.fault.dropsTheFrame) {
        for (std::uint32_t number : seen)
            EXPECT_NE(number, fired[0]) << "the faulted frame was handed out";
    }

    // Which of its lines the library prints depends on what the receiver or the grabber held
    // when the faulted sample came by; whatever it prints is only these lines.
    std::set<std::string> allowed;
    if (c.fault.message == says::wrongLengthInCallbackModeOnly)
        allowed = {c.callbackMode ? wrongLength : bufferedWrongLength};
    if (c.fault.message == says::tooLongForTheGrabber)
        allowed = {c.callbackMode ? wrongLength : bufferedUnableToGrab};
    for (const std::string& line : printed)
        EXPECT_EQ(allowed.count(line), 1u) << "unexpected line: " << line;
}

INSTANTIATE_TEST_SUITE_P(bothModes, streamingFaultCases, ::testing::ValuesIn(allCases()), caseName);

// Every sample of the wrong length while the receiver is empty prints the line, whatever
// verbose says, and none of them is handed out; once the source mends, frames come again.
TEST_F(streamingFaults, EveryWrongLengthSamplePrintsTheReceiversLine) {
    for (const char* call : {"VirtualCamera::ShortSample", "VirtualCamera::LongSample"}) {
        SCOPED_TRACE(call);
        ASSERT_NO_FATAL_FAILURE(open(true, PixelFormat::RGB24));
        platform_testing::clearCallLog();
        platform_testing::failCall(call, E_FAIL, 1, false);
        verbose = false;
        std::optional<std::uint32_t> waiting; // a good frame accepted before the fault
        std::optional<std::uint32_t> during;
        lines printed = linesPrintedBy([&] {
            waiting = collect();
            during = collect();
        });
        verbose = true;
        platform_testing::clearFaults();
        std::vector<std::uint32_t> fired = firedAt(call);
        ASSERT_FALSE(fired.empty());
        EXPECT_FALSE(during) << "a frame of the wrong length was handed out";
        ASSERT_GE(printed.size(), 1u);
        EXPECT_LE(printed.size(), fired.size());
        EXPECT_EQ(printed, lines(printed.size(), wrongLength));
        if (waiting) {
            EXPECT_LT(*waiting, fired[0]);
        }

        std::optional<std::uint32_t> after = collect();
        ASSERT_TRUE(after || (after = collect()));
        EXPECT_GT(*after, fired.back());
        verbose = false;
        library.reset();
        verbose = true;
    }
}

// A camera that stops delivering for a while: callback mode's GetPixels gives up after its
// second without a frame, buffered mode hands out the last frame again; both pick up the
// stream when it comes back.
TEST_F(streamingFaults, ACameraThatStallsAndResumesIsPickedUpAgain) {
    for (bool callbackMode : {true, false}) {
        SCOPED_TRACE(callbackMode ? "callback mode" : "buffered mode");
        ASSERT_NO_FATAL_FAILURE(open(callbackMode, PixelFormat::RGB24));
        ASSERT_TRUE(collect() || collect());
        platform_testing::clearCallLog();
        // Sixty slots in a row, a second at 60 frames per second.
        for (int slot = 1; slot <= 60; ++slot)
            platform_testing::failCall("VirtualCamera::SkipFrame", E_FAIL, slot);
        std::optional<std::uint32_t> stalled;
        Clock::time_point giveUp = Clock::now() + std::chrono::seconds(10);
        // Wait for the stall to begin, then collect while it lasts.
        while (firedAt("VirtualCamera::SkipFrame").size() < 5 && Clock::now() < giveUp)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        if (callbackMode) {
            collect(); // a frame accepted just before the stall, if any
            stalled = collect();
            // Unless the machine held this thread back for the whole second, nothing came.
            if (firedAt("VirtualCamera::SkipFrame").size() < 60) {
                EXPECT_FALSE(stalled);
            }
        } else {
            std::optional<std::uint32_t> first = collect();
            std::optional<std::uint32_t> again = collect();
            ASSERT_TRUE(first && again);
            if (firedAt("VirtualCamera::SkipFrame").size() < 60) {
                EXPECT_EQ(*first, *again) << "buffered mode repeats the last frame";
            }
        }
        std::vector<std::uint32_t> seen = collectPast("VirtualCamera::SkipFrame", callbackMode);
        std::vector<std::uint32_t> skipped = firedAt("VirtualCamera::SkipFrame");
        EXPECT_EQ(skipped.size(), 60u);
        ASSERT_FALSE(seen.empty());
        EXPECT_GT(seen.back(), skipped.back());
        for (std::uint32_t number : seen)
            EXPECT_TRUE(number < skipped.front() || number > skipped.back()) << number;
        verbose = false;
        library.reset();
        verbose = true;
    }
}

// Nobody collects: the camera goes on producing at its rate in both modes, because neither the
// receiver nor the grabber makes the streaming thread wait for the caller.
TEST_F(streamingFaults, TheStreamingThreadNeverWaitsForTheCaller) {
    for (bool callbackMode : {true, false}) {
        SCOPED_TRACE(callbackMode ? "callback mode" : "buffered mode");
        ASSERT_NO_FATAL_FAILURE(open(callbackMode, PixelFormat::RGB24));
        // Count frames as they are produced, by a fault that changes nothing.
        platform_testing::clearCallLog();
        platform_testing::failCall("VirtualCamera::TimeJumpForward", S_OK, 1, false);
        Clock::time_point giveUp = Clock::now() + std::chrono::seconds(10);
        while (firedAt("VirtualCamera::TimeJumpForward").size() < 30 && Clock::now() < giveUp)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::vector<std::uint32_t> produced = firedAt("VirtualCamera::TimeJumpForward");
        ASSERT_GE(produced.size(), 30u) << "the camera stopped while nobody collected";
        std::optional<std::uint32_t> held = collect();
        ASSERT_TRUE(held);
        if (callbackMode) {
            EXPECT_LT(*held, produced.back()) << "callback mode keeps the first uncollected frame";
        } else {
            EXPECT_GE(*held + 1, produced.back()) << "buffered mode hands out the latest frame";
        }
        platform_testing::clearFaults();
        verbose = false;
        library.reset();
        verbose = true;
    }
}

} // namespace
