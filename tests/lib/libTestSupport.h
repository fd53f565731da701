// Shared helpers of the library's tests: standard output capture, virtual camera set-ups and
// the message sequences the library prints.
#pragma once

#include "SampleGrabberCallback.h"
#include "camTap.h"
#include "captureDevice.h"
#include "win32/testing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace libtest {

// Redirects file descriptor 1 into a temporary file from construction to finish(). Assertions
// made while capturing would land in the capture, so keep them outside.
class capturedOutput {
  public:
    capturedOutput();
    ~capturedOutput();
    capturedOutput(const capturedOutput&) = delete;
    capturedOutput& operator=(const capturedOutput&) = delete;

    // Stops capturing and returns everything written since construction.
    std::string finish();
    // finish(), split into lines.
    std::vector<std::string> lines();

  private:
    int savedDescriptor_ = -1;
    std::FILE* file_ = nullptr;
    std::string text_;
};

// Lines without their '\n'; a final piece without a line end counts as a line when not empty.
std::vector<std::string> splitLines(const std::string& text);

// Runs `body` with standard output captured and returns the lines printed.
template <class Body> std::vector<std::string> linesPrintedBy(Body&& body) {
    capturedOutput output;
    body();
    return output.lines();
}

// A library object made with its banner kept off the test's own output.
std::unique_ptr<camTap> quietLibrary();

// The banner the library object prints when it is constructed.
std::vector<std::string> bannerLines();

// Names of the filters in `graph`, in its enumeration order.
std::vector<std::string> filterNames(IGraphBuilder* graph);

// What the teardown of a completed setup prints, given the filters left in the graph.
std::vector<std::string> teardownLines(int deviceId, const std::vector<std::string>& filters);

// Stands for the run of "removing filter"/"filter removed" pairs in a folded teardown.
extern const char* const filtersToken;
// Replaces each run of filter-removal pairs by filtersToken and collects the names removed; a
// removal line without its matching "removed" line stays, so that a comparison shows it.
std::vector<std::string> foldFilterLines(const std::vector<std::string>& printed,
                                         std::multiset<std::string>& names);
// The same, collecting the names in the order they were removed.
std::vector<std::string> foldFilterLines(const std::vector<std::string>& printed,
                                         std::vector<std::string>& names);

// The logged calls of those names made on `thread` (this thread by default), in order.
std::vector<platform_testing::LoggedCall> callsOn(const std::set<std::string>& names,
                                                  DWORD thread = GetCurrentThreadId());
// The same as "name detail" texts.
std::vector<std::string> callTextsOn(const std::set<std::string>& names,
                                     DWORD thread = GetCurrentThreadId());

// A camera with a preview pin: its graph holds only source, grabber and renderer.
platform_testing::VirtualCamera webcam(const std::string& name = "Test Webcam");
// An analog card: composite on input 0, S-Video on input 1, the video decoder on output 0.
platform_testing::VirtualCamera captureCard(const std::string& name = "Test Capture Card");
// A webcam's modes (platform_testing::multiModeWebcam) with a preview pin: own 640x480 YUY2 at
// 30, then 1280x720 MJPG at 30, 1280x720 YUY2 at 10, 1920x1080 MJPG at 30, 320x240 RGB24 at 60.
platform_testing::VirtualCamera modesWebcam(const std::string& name = "Modes Webcam");
// Ranges: own 320x240 RGB24 at 30, then YUY2 from 160x120 to 1280x960 in steps of 16x8 at 5 to
// 30 fps, then MJPG 1920x1080 at 15 to 60 fps.
platform_testing::VirtualCamera rangeCamera(const std::string& name = "Range Camera");

std::u16string wide(const std::string& text);
std::string narrow(const std::u16string& text);

// A media sample holding `bytes`, with a GetPointer result of choice. Any success hands out
// the data address, as a sample that succeeds does; a failure hands out null.
class testSample final : public IMediaSample {
  public:
    explicit testSample(std::vector<BYTE> bytes, HRESULT pointerResult = S_OK)
        : bytes_(std::move(bytes)), pointerResult_(pointerResult) {}

    HRESULT QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
    ULONG AddRef() override { return 1; }
    ULONG Release() override { return 1; }
    HRESULT GetPointer(BYTE** buffer) override {
        *buffer = SUCCEEDED(pointerResult_) ? bytes_.data() : nullptr;
        return pointerResult_;
    }
    long GetSize() override { return static_cast<long>(bytes_.size()); }
    HRESULT GetTime(REFERENCE_TIME*, REFERENCE_TIME*) override { return E_NOTIMPL; }
    HRESULT SetTime(REFERENCE_TIME*, REFERENCE_TIME*) override { return E_NOTIMPL; }
    HRESULT IsSyncPoint() override { return S_OK; }
    HRESULT SetSyncPoint(BOOL) override { return E_NOTIMPL; }
    HRESULT IsPreroll() override { return S_FALSE; }
    HRESULT SetPreroll(BOOL) override { return E_NOTIMPL; }
    long GetActualDataLength() override { return static_cast<long>(bytes_.size()); }
    HRESULT SetActualDataLength(long) override { return E_NOTIMPL; }
    HRESULT GetMediaType(AM_MEDIA_TYPE**) override { return S_FALSE; }
    HRESULT SetMediaType(AM_MEDIA_TYPE*) override { return E_NOTIMPL; }
    HRESULT IsDiscontinuity() override { return S_FALSE; }
    HRESULT SetDiscontinuity(BOOL) override { return E_NOTIMPL; }
    HRESULT GetMediaTime(LONGLONG*, LONGLONG*) override { return E_NOTIMPL; }
    HRESULT SetMediaTime(LONGLONG*, LONGLONG*) override { return E_NOTIMPL; }

  private:
    std::vector<BYTE> bytes_;
    HRESULT pointerResult_;
};

// Every test starts from a clean platform with the library's messages switched on; any that
// leaves a platform object alive fails.
class libraryTest : public ::testing::Test {
  protected:
    void SetUp() override;
    // Destroys `library` silently first, so that its teardown releases what it holds.
    void TearDown() override;

    std::unique_ptr<camTap> library;

    // Waits (bounded) until the callback-mode receiver of `deviceId` holds a frame.
    static bool waitForNewFrame(camTap& library, int deviceId, int timeoutMs = 5000);
    // Waits (bounded) until every platform object is gone; true when none is left.
    static bool waitForNoLiveObjects(int timeoutMs = 5000);
};

// A library object with device 0 opened on one camera, the opening's messages kept off the
// test's output; the library goes before the platform is checked for leftovers.
class openedDeviceTest : public libraryTest {
  protected:
    void openQuietly(const platform_testing::VirtualCamera& camera = webcam());
};

} // namespace libtest
