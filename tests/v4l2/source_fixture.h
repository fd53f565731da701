// Shared by the V4L2 source tests: a COM scope, the library's frames checked against vivid's
// horizontal colour bars, and waits that give a slow VM its time without timing anything.
#pragma once

#include "camTap.h"
#include "vivid_control.h"
#include "win32/platform.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace v4l2test {

class VividTest : public ::testing::Test {
  protected:
    void SetUp() override {
        SKIP_WITHOUT_VIVID_CONTROL();
        comResult_ = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    }
    void TearDown() override {
        if (SUCCEEDED(comResult_))
            CoUninitialize();
    }

  private:
    HRESULT comResult_ = E_FAIL;
};

// vivid's webcam (instance 0) with a clean picture: its node and its place in the device list.
class VividWebcamTest : public VividTest {
  protected:
    void SetUp() override {
        VividTest::SetUp();
        if (IsSkipped())
            return;
        node_ = vividctl::captureNode(0);
        ASSERT_FALSE(node_.empty());
        vividctl::cleanPicture(node_);
        device_ = vividctl::deviceOf(0);
        ASSERT_GE(device_, 0);
    }

    std::string node_;
    int device_ = -1;
};

// The eight bars of "Horizontal 100% Colorbar", top to bottom, as R, G, B.
struct Rgb {
    int r, g, b;
};
extern const Rgb kBars[8];

// Checks a frame as GetPixels hands it out against the bars: rows top-down when `flipRows`,
// red first when `swapRedBlue`. `grey`: the frame shows only the bars' brightness. "" when it
// matches, else what differs first.
std::string checkBars(const std::vector<std::uint8_t>& frame, int width, int height,
                      bool swapRedBlue, bool flipRows, bool grey);
// Every pixel close to one colour (as R, G, B), in either layout of the switches.
std::string checkSolid(const std::vector<std::uint8_t>& frame, bool swapRedBlue, Rgb colour);

// GetPixels until it hands out a frame; false after a bound generous for a slow VM.
bool grab(camTap& library, int device, std::vector<std::uint8_t>& frame, bool swapRedBlue,
          bool flipRows, int attempts = 50);

// Runs `body` on a thread and waits for it; false when it did not finish within `seconds`
// (the body is then left running: the test has failed anyway).
bool finishesWithin(int seconds, std::function<void()> body);

} // namespace v4l2test

namespace v4l2test {

// What a sample grabber's SampleCB saw of each sample.
struct SampleRecord {
    REFERENCE_TIME start = -1, end = -1;
    LONGLONG sequence = -1;
    bool discontinuity = false;
    long length = 0;
};

// The receiver of a platform-level graph: records every sample and keeps the latest frame.
class SampleLog final : public ISampleGrabberCB {
  public:
    HRESULT QueryInterface(REFIID iid, void** object) override;
    ULONG AddRef() override { return 2; } // owned by the test
    ULONG Release() override { return 1; }
    HRESULT SampleCB(double time, IMediaSample* sample) override;
    HRESULT BufferCB(double, BYTE*, long) override { return E_NOTIMPL; }

    // Waits (bounded) until `count` samples in all came; false when they did not.
    bool waitFor(size_t count, int seconds = 20);
    std::vector<SampleRecord> records();
    std::vector<std::uint8_t> lastFrame();
    size_t count();
    // Keep a reference on the next sample that arrives, as a filter downstream may; the test
    // releases it.
    void holdNext();
    IMediaSample* held();

  private:
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<SampleRecord> records_; // mutex_
    std::vector<std::uint8_t> frame_;   // mutex_
    bool holdNext_ = false;             // mutex_
    IMediaSample* held_ = nullptr;      // mutex_; one reference
};

// Source, sample grabber (RGB24, callback into a SampleLog) and null renderer, built with the
// capture graph builder as the library builds them, for what the library does not show.
class SourceGraph {
  public:
    SourceGraph() = default;
    ~SourceGraph();
    SourceGraph(const SourceGraph&) = delete;
    SourceGraph& operator=(const SourceGraph&) = delete;

    // Binds device `device` of the category; then render() connects and run() starts.
    HRESULT bind(int device);
    // The grabber takes `subtype` (RGB24: through the converter the source needs).
    HRESULT render(const GUID& subtype = MEDIASUBTYPE_RGB24);
    HRESULT run();
    void stop();

    IBaseFilter* source = nullptr;
    IGraphBuilder* graph = nullptr;
    ICaptureGraphBuilder2* builder = nullptr;
    IMediaControl* control = nullptr;
    IBaseFilter* grabberFilter = nullptr;
    ISampleGrabber* grabber = nullptr;
    IBaseFilter* renderer = nullptr;
    SampleLog log;
};

// Runs `body` with stderr (stdout) going to a file; returns what it wrote.
std::string stderrOf(const std::function<void()>& body);
std::string stdoutOf(const std::function<void()>& body);

} // namespace v4l2test
