// Shared by the UVC suite: a feeder process playing one USB camera on a UDC of dummy_hcd, the
// uvcvideo node the kernel gives it, its place in camTap's list, and the frames the feeder's
// pattern says camTap must hand out.
#pragma once

#include "camTap.h"
#include "pattern.h"

#include <gtest/gtest.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace uvctest {

// Outside the VM (no dummy_udc, not root) the suite skips; scripts/run-uvc-tests.sh sets
// CAMTAP_UVC_REQUIRED=1, and then a missing test bed fails.
#define SKIP_WITHOUT_UVC_BED()                                                                     \
    do {                                                                                           \
        std::string why_ = uvctest::missingBed();                                                  \
        if (!why_.empty()) {                                                                       \
            if (uvctest::bedRequired())                                                            \
                FAIL() << why_;                                                                    \
            GTEST_SKIP() << why_;                                                                  \
        }                                                                                          \
    } while (0)

std::string missingBed(); // "" when the VM's UDCs and the feeder are there
bool bedRequired();

struct CameraSetup {
    std::string udc = "dummy_udc.0";
    std::string name = "camtap0";
    std::string vendor = "0x1d6b";
    std::string product = "0x0102";
    std::string serial = "CT0001";
    std::string productName = "camTap UVC";
    std::vector<std::string> modes;
    std::string controls;
};

// The modes every camera of the suite declares, and the controls.
std::vector<std::string> suiteModes();
extern const char* const kSuiteControls;

// One uvc_feeder process: started with the setup, ready once its gadget serves, stopped with
// SIGTERM (and waited for) on destruction.
class Feeder {
  public:
    Feeder() = default;
    ~Feeder();
    Feeder(const Feeder&) = delete;
    Feeder& operator=(const Feeder&) = delete;

    // Starts it and waits (bounded) for its ready line and for uvcvideo's node; false with
    // the reason.
    bool start(const CameraSetup& setup, std::string& error);
    void stop();

    // One line into its control FIFO.
    bool command(const std::string& line, std::string& error);
    // Waits (bounded) for a log line for which `match` is true, looking only at lines after
    // the first `from` (see logLines); returns it.
    std::optional<std::string> waitLog(const std::function<bool(const std::string&)>& match,
                                       std::size_t from = 0, int seconds = 20);
    std::optional<std::string> waitLogLine(const std::string& line, std::size_t from = 0,
                                           int seconds = 20);
    std::vector<std::string> logLines();

    // The host side: uvcvideo's capture node for this UDC (/dev/videoN), waited for (bounded).
    std::string waitHostNode(int seconds = 30);
    // Waits (bounded) until no uvcvideo node is left for this UDC.
    bool waitHostGone(int seconds = 20);
    const CameraSetup& setup() const { return setup_; }

  private:
    CameraSetup setup_;
    pid_t pid_ = -1;
    std::string dir_;
    int fifo_ = -1;
};

// The suite's camera on `udc`: every suite mode and control, the suite's identity.
CameraSetup suiteCamera(const std::string& udc);
// The camera on dummy_udc.0 that the tests which leave it as they found it share, started on
// first use and kept until the program ends; null with the reason when it does not start.
Feeder* sharedCamera(std::string& error);
// A camera of a test's own on dummy_udc.1, for what changes or unplugs it.
constexpr const char* kOwnUdc = "dummy_udc.1";

// A camera of the test's own on kOwnUdc, its node and its place in camTap's list.
struct OwnCamera {
    Feeder feeder;
    std::string node;
    int device = -1;
};
bool startOwnCamera(OwnCamera& camera, std::string& error);

// The source filter camTap binds for the device, and its interface `iid`; both released by the
// caller. S_OK or the failed step's result.
HRESULT sourceInterface(camTap& library, int device, REFIID iid, IBaseFilter** filter,
                        void** object);

// Grabs (at most 60 frames) until one equals the feeder's picture with `controls`; false if
// none did.
bool waitForPicture(camTap& library, int device, const uvc_feeder::PictureControls& controls,
                    int width, int height);

// Starts a program with its standard output and error sent to files ("" for /dev/null); -1
// with the reason when it cannot.
pid_t spawnProgram(const std::vector<std::string>& args, const std::string& stdoutPath,
                   const std::string& stderrPath, std::string& error);

// The frame number of a feeder's "frame N" log line; -1 for any other line.
long loggedFrame(const std::string& line);

// The uvcvideo capture node on the bus of `udc` (dummy_udc.K: usb-dummy_hcd.K), "" if none.
std::string hostNodeOf(const std::string& udc);
// The kernel's name of a node (/sys/class/video4linux/videoN/name).
std::string nodeName(const std::string& node);
// The node's position in camTap's list (describeDevices); -1 when not listed.
int deviceOfNode(const std::string& node);

// What the feeder sends as frame `number` with `controls`, as camTap hands it out (blue-green-
// red, bottom row first; red first with swapRedBlue, top row first with flipRows): YUYV through
// libyuv's conversion, MJPEG as libjpeg-turbo decodes the feeder's JPEG.
std::vector<std::uint8_t> expectedFrame(bool mjpeg, std::uint32_t number,
                                        const uvc_feeder::PictureControls& controls, int width,
                                        int height, bool swapRedBlue, bool flipRows);

// The frame number in a frame camTap handed out, read from its bands.
std::optional<std::uint32_t> frameNumberOf(const std::vector<std::uint8_t>& frame, int width,
                                           int height, bool swapRedBlue, bool flipRows);

// GetPixels until it hands out a frame, at most `attempts` tries; false if none came.
bool grab(camTap& library, int device, std::vector<std::uint8_t>& frame, bool swapRedBlue,
          bool flipRows, int attempts = 20);

// Standard output or error (the library's lines, the platform's) sent to a file while it
// lives, read back by lines().
class StreamCapture {
  public:
    explicit StreamCapture(int fd); // STDOUT_FILENO or STDERR_FILENO
    ~StreamCapture();
    StreamCapture(const StreamCapture&) = delete;
    StreamCapture& operator=(const StreamCapture&) = delete;
    // Ends the capture (the stream back as it was) and returns what was written.
    std::vector<std::string> lines();

  private:
    int fd_;
    int saved_ = -1;
    std::string path_;
    std::vector<std::string> lines_;
};
class StderrCapture : public StreamCapture {
  public:
    StderrCapture() : StreamCapture(STDERR_FILENO) {}
};
class StdoutCapture : public StreamCapture {
  public:
    StdoutCapture() : StreamCapture(STDOUT_FILENO) {}
};

// Runs `body` on a thread and waits for it; false when it did not finish within `seconds` (the
// body is then left running: the test has failed anyway).
bool finishesWithin(int seconds, std::function<void()> body);

// A COM scope and the bed check.
class UvcTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

  private:
    HRESULT comResult_ = E_FAIL;
};

} // namespace uvctest
