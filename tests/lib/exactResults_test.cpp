// The calls whose result counts only when it is exactly S_OK: each made to succeed with S_FALSE
// instead, and what then happens. A plain failure test would take each for done.
#include "libTestSupport.h"

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

namespace {

using libtest::linesPrintedBy;
using lines = std::vector<std::string>;

// What a case shows: the lines printed by the call under test, and what it left behind.
struct outcome {
    lines printed;
    lines seen;
};

class exactResults;

struct exactCase {
    std::string name;
    std::string call; // the call that succeeds with S_FALSE
    std::function<outcome(exactResults&)> run;
    outcome expected;
};

std::ostream& operator<<(std::ostream& out, const exactCase& c) {
    return out << c.call;
}

class exactResults : public libtest::libraryTest, public ::testing::WithParamInterface<exactCase> {
  public:
    // Buffered mode, a frame already collected once; then GetPixels with the grab not done.
    outcome bufferedGetPixels() {
        platform_testing::installCameras({libtest::webcam()});
        library = libtest::quietLibrary();
        library->setUseCallback(false);
        verbose = false;
        EXPECT_TRUE(library->openDevice(0));
        std::vector<unsigned char> frame(library->frameSize(0), 0x5A);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!library->GetPixels(0, frame.data(), false, false)) {
            if (std::chrono::steady_clock::now() > deadline)
                return {{"no frame grabbed within 5 s"}, {}};
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        std::fill(frame.begin(), frame.end(), 0x5A);
        platform_testing::failCall(GetParam().call, S_FALSE, 1);
        verbose = true;
        bool result = true;
        lines printed =
            linesPrintedBy([&] { result = library->GetPixels(0, frame.data(), false, false); });
        bool untouched =
            std::all_of(frame.begin(), frame.end(), [](unsigned char b) { return b == 0x5A; });
        return {printed,
                {result ? "GetPixels true" : "GetPixels false",
                 untouched ? "caller buffer untouched" : "caller buffer written"}};
    }

    // A sized receiver handed a sample whose data address comes with S_FALSE.
    outcome sampleWithoutPointer() {
        SampleGrabberCallback receiver;
        receiver.expectedLength = 12;
        receiver.frameBuffer = new unsigned char[12];
        receiver.bufferReady = true;
        libtest::testSample sample(std::vector<BYTE>(12, 7), S_FALSE);
        HRESULT result = E_FAIL;
        lines printed = linesPrintedBy([&] { result = receiver.SampleCB(0.0, &sample); });
        return {printed,
                {result == S_OK ? "SampleCB S_OK" : "SampleCB not S_OK",
                 receiver.newFrame ? "a frame waits" : "no frame waits",
                 "latestLength " + std::to_string(receiver.latestLength),
                 WaitForSingleObject(receiver.frameEvent, 0) == WAIT_OBJECT_0
                     ? "event signalled"
                     : "event not signalled"}};
    }

    // A card asked for S-Video, its first working-crossbar search not done. The searches are
    // the preview pin's, the crossbar presence test, then the working crossbar's.
    outcome crossbarSearch() {
        platform_testing::installCameras({libtest::captureCard()});
        library = libtest::quietLibrary();
        platform_testing::failCall(GetParam().call, S_FALSE, 3);
        platform_testing::clearCallLog();
        bool opened = false;
        lines printed = linesPrintedBy([&] { opened = library->openDevice(0, 320, 240, 1); });
        // Only the crossbar's own part of the open.
        auto first = std::find(printed.begin(), printed.end(), "SETUP: Checking crossbar");
        auto last = std::find(printed.begin(), printed.end(), "SETUP: Capture callback set");
        lines crossbarLines = first < last ? lines(first + 1, last) : lines{};
        lines seen = {opened ? "opened" : "not opened"};
        for (const platform_testing::LoggedCall& call : platform_testing::callLog()) {
            if (call.name == "ICaptureGraphBuilder2::FindInterface" &&
                call.detail.find("IAMCrossbar") != std::string::npos)
                seen.push_back("search " + call.detail);
            if (call.name == "IAMCrossbar::Route")
                seen.push_back("route " + call.detail);
        }
        verbose = false;
        return {crossbarLines, seen};
    }

    // An open device whose filter binds again, but with S_FALSE.
    outcome settingsBinding() {
        platform_testing::installCameras({libtest::webcam()});
        library = libtest::quietLibrary();
        verbose = false;
        EXPECT_TRUE(library->openDevice(0));
        verbose = true;
        platform_testing::failCall(GetParam().call, S_FALSE, 1);
        platform_testing::clearCallLog();
        long liveBefore = platform_testing::liveObjects();
        lines printed = linesPrintedBy([&] { library->showSettings(0); });
        return {printed,
                {"binds " + std::to_string(platform_testing::callCount("IMoniker::BindToObject")),
                 "threads " + std::to_string(platform_testing::callCount("_beginthread")),
                 "windows " + std::to_string(platform_testing::openPropertyFrames().size()),
                 "objects kept " + std::to_string(platform_testing::liveObjects() - liveBefore)}};
    }
};

TEST_P(exactResults, ASuccessOtherThanSOkCountsAsNotDone) {
    const exactCase& c = GetParam();
    outcome got = c.run(*this);
    EXPECT_EQ(got.printed, c.expected.printed);
    EXPECT_EQ(got.seen, c.expected.seen);
}

INSTANTIATE_TEST_SUITE_P(
    Calls, exactResults,
    ::testing::Values(
        // Not grabbed: said so, and the caller's buffer is left alone.
        exactCase{"GetCurrentBufferInGetPixels",
                  "ISampleGrabber::GetCurrentBuffer",
                  &exactResults::bufferedGetPixels,
                  {{"ERROR: GetPixels() - Unable to grab frame for device 0"},
                   {"GetPixels false", "caller buffer untouched"}}},
        // No data address: the sample is dropped silently, not even its length is looked at.
        exactCase{
            "GetPointerInSampleCB",
            "IMediaSample::GetPointer",
            &exactResults::sampleWithoutPointer,
            {{}, {"SampleCB S_OK", "no frame waits", "latestLength 0", "event not signalled"}}},
        // Not found with interleaved video: the search is made again for video, and routes.
        exactCase{"WorkingCrossbarFindInterface",
                  "ICaptureGraphBuilder2::FindInterface",
                  &exactResults::crossbarSearch,
                  {{"SETUP: You are not a webcam! Setting Crossbar",
                    "SETUP: Found Physical Interface - S-Video"},
                   {"opened", "search LOOK_UPSTREAM_ONLY,null,IAMCrossbar",
                    "search PREVIEW,Interleaved,IAMCrossbar", "search PREVIEW,Video,IAMCrossbar",
                    "route 0,1"}}},
        // Not bound: no window, no thread, nothing said, and the filter that came with the
        // result is given back.
        exactCase{"BindingInShowSettings",
                  "IMoniker::BindToObject",
                  &exactResults::settingsBinding,
                  {{}, {"binds 1", "threads 0", "windows 0", "objects kept 0"}}}),
    [](const ::testing::TestParamInfo<exactCase>& info) { return info.param.name; });

} // namespace
