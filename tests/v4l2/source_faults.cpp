// Faults of a real device, made real by vivid: a busy device, ioctls that fail, broken and
// fatal buffers, a camera that delivers nothing, and an unplug mid-stream.
#include "source_fixture.h"

#include "win32/testing.h"

#include <linux/videodev2.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <memory>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using v4l2test::SourceGraph;

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Every test starts from a clean webcam at a small size.
class Faults : public v4l2test::VividWebcamTest {
  protected:
    void SetUp() override {
        VividWebcamTest::SetUp();
        if (IsSkipped())
            return;
        ASSERT_TRUE(vividctl::setFormat(node_, V4L2_PIX_FMT_YUYV, 320, 180));
    }

    void expectNothingHeld() {
        EXPECT_EQ(vividctl::openVideoDescriptors(), 0) << "no fd left on a video node";
        EXPECT_EQ(vividctl::videoMappings(), 0) << "no buffer left mapped";
    }
};

// A second process streaming the node, until release().
class OtherProgram {
  public:
    explicit OtherProgram(const std::string& node) {
        int ready[2], go[2];
        if (pipe(ready) != 0 || pipe(go) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            close(ready[0]);
            close(go[1]);
            int fd = open(node.c_str(), O_RDWR);
            v4l2_requestbuffers request = {};
            request.count = 2;
            request.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            request.memory = V4L2_MEMORY_MMAP;
            int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            char ok = fd >= 0 && ioctl(fd, VIDIOC_REQBUFS, &request) == 0 &&
                              ioctl(fd, VIDIOC_STREAMON, &type) == 0
                          ? 1
                          : 0;
            [[maybe_unused]] ssize_t w = write(ready[1], &ok, 1);
            char byte;
            [[maybe_unused]] ssize_t r = read(go[0], &byte, 1);
            _exit(0);
        }
        close(ready[1]);
        close(go[0]);
        go_ = go[1];
        char ok = 0;
        streaming_ = read(ready[0], &ok, 1) == 1 && ok == 1;
        close(ready[0]);
    }
    ~OtherProgram() { release(); }

    bool streaming() const { return streaming_; }
    pid_t pid() const { return pid_; }
    void release() {
        if (go_ >= 0) {
            close(go_); // the child's read returns and it exits, letting the device go
            go_ = -1;
        }
        if (pid_ > 0) {
            int status = 0;
            waitpid(pid_, &status, 0);
            pid_ = -1;
        }
    }

  private:
    pid_t pid_ = -1;
    int go_ = -1;
    bool streaming_ = false;
};

class Busy : public Faults, public ::testing::WithParamInterface<bool> {};

// Catches: a busy camera reported as opened, or as an unexplained failure; an fd or mapping
// left behind by the failed start; a device that stays unusable after the other program quit.
TEST_P(Busy, OpenFailsWhileAnotherProgramStreamsAndWorksAfterwards) {
    OtherProgram other(node_);
    ASSERT_TRUE(other.streaming());
    auto library = std::make_unique<camTap>();
    library->setUseCallback(GetParam());
    bool opened = true;
    std::string errors = v4l2test::stderrOf([&] { opened = library->openDevice(device_); });
    EXPECT_FALSE(opened);
    EXPECT_TRUE(contains(errors, node_)) << errors;
    EXPECT_TRUE(contains(errors, "Device or resource busy")) << errors;
    // The other program is named, found by its descriptor in /proc (a fork keeps our name).
    std::string comm;
    std::ifstream("/proc/self/comm") >> comm;
    EXPECT_TRUE(contains(errors, ": " + comm + " (pid " + std::to_string(other.pid()) +
                                     ") holds the device, close it and try again: Device or "
                                     "resource busy\n"))
        << errors;
    expectNothingHeld();

    other.release();
    ASSERT_TRUE(library->openDevice(device_));
    std::vector<std::uint8_t> frame;
    EXPECT_TRUE(v4l2test::grab(*library, device_, frame, false, true));
    EXPECT_EQ(v4l2test::checkBars(frame, 320, 180, false, true, false), "");
}

INSTANTIATE_TEST_SUITE_P(Vivid, Busy, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Callback" : "Buffered"; });

// Catches: a controller's refusal of the bandwidth (ENOSPC at STREAMON, injected) told as a bare
// errno, or without the mode, its rate and what to do; a failed start that holds the device.
TEST_F(Faults, NotEnoughBandwidthIsToldWithTheModesFigure) {
    auto library = std::make_unique<camTap>();
    // A rate vivid lists at this size.
    ASSERT_TRUE(library->setMode(device_, 320, 180, 40, CAMTAP_FOURCC('Y', 'U', 'Y', '2')));
    platform_testing::failIoctl("VIDIOC_STREAMON", ENOSPC);
    bool opened = true;
    std::string errors = v4l2test::stderrOf([&] { opened = library->openDevice(device_); });
    platform_testing::clearFaults();
    EXPECT_FALSE(opened);
    deviceDescription described;
    ASSERT_TRUE(camTap::describeDevice(device_, described));
    // 320 x 180 YUY2: 115200 bytes a frame, 36.9 Mbit/s at 40.
    EXPECT_EQ(errors, "camTap platform: " + described.name + " (" + node_ +
                          "): not enough USB bandwidth for 320 x 180 YUY2 at 40 fps, about 37 "
                          "Mbit/s: choose MJPG or a lower rate or size, or another USB "
                          "controller\n");
    expectNothingHeld();
    ASSERT_TRUE(library->openDevice(device_));
}

class BusyOnce : public Faults, public ::testing::WithParamInterface<bool> {};

// Catches: one refusal of a busy device said twice (the mode set through IAMStreamConfig, then
// the stream's own S_FMT; or the start tried twice). Without and with a mode set.
TEST_P(BusyOnce, TheBusyDeviceIsSaidOnce) {
    OtherProgram other(node_);
    ASSERT_TRUE(other.streaming());
    camTap library;
    if (GetParam()) {
        ASSERT_TRUE(library.setMode(device_, 640, 360, 0, camTap::formatCode("YUYV")));
    }
    bool opened = true;
    std::string errors = v4l2test::stderrOf([&] { opened = library.openDevice(device_); });
    EXPECT_FALSE(opened);
    const std::string busy = ": Device or resource busy\n";
    size_t count = 0;
    for (size_t at = errors.find(busy); at != std::string::npos; at = errors.find(busy, at + 1))
        ++count;
    EXPECT_EQ(count, 1u) << errors;
    EXPECT_TRUE(contains(errors, "camTap platform: vivid")) << errors;
    EXPECT_TRUE(contains(errors, "(" + node_ + "): VIDIOC_")) << errors;
}

INSTANTIATE_TEST_SUITE_P(Vivid, BusyOnce, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "ModeSet" : "CurrentFormat"; });

struct StartFault {
    const char* control;
    const char* ioctl;
};

class StartFaults : public Faults, public ::testing::WithParamInterface<StartFault> {};

// Catches: a failed REQBUFS or STREAMON taken for a started stream, buffers left mapped or the
// node left open after it, a filter that cannot start again once the fault is gone.
TEST_P(StartFaults, OpenFailsWithTheReasonAndLeavesNothingBehind) {
    ASSERT_TRUE(vividctl::press(node_, GetParam().control));
    auto library = std::make_unique<camTap>();
    bool opened = true;
    std::string errors = v4l2test::stderrOf([&] { opened = library->openDevice(device_); });
    EXPECT_FALSE(opened);
    EXPECT_TRUE(contains(errors, GetParam().ioctl)) << errors;
    EXPECT_TRUE(contains(errors, node_)) << errors;
    expectNothingHeld();
    // vivid's faults fire once.
    ASSERT_TRUE(library->openDevice(device_));
    std::vector<std::uint8_t> frame;
    EXPECT_TRUE(v4l2test::grab(*library, device_, frame, false, true));
}

INSTANTIATE_TEST_SUITE_P(
    Vivid, StartFaults,
    ::testing::Values(StartFault{"Inject VIDIOC_STREAMON Error", "VIDIOC_STREAMON"},
                      StartFault{"Inject VIDIOC_REQBUFS Error", "VIDIOC_REQBUFS"}),
    [](const auto& info) { return std::string(info.param.ioctl + 7); });

// Catches: a refused QBUF ending the stream (or the open) when the driver takes the buffer on a
// second try.
TEST_F(Faults, RefusedQbufIsRetriedAndTheStreamGoesOn) {
    ASSERT_TRUE(vividctl::press(node_, "Inject VIDIOC_QBUF Error"));
    camTap library;
    bool opened = false;
    std::string errors = v4l2test::stderrOf([&] { opened = library.openDevice(device_); });
    ASSERT_TRUE(opened);
    EXPECT_TRUE(contains(errors, "VIDIOC_QBUF")) << errors;
    std::vector<std::uint8_t> frame;
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(v4l2test::grab(library, device_, frame, false, true));
        EXPECT_EQ(v4l2test::checkBars(frame, 320, 180, false, true, false), "");
    }
}

// A second process setting other formats on the node in a loop, until it is stopped.
class FormatRacer {
  public:
    explicit FormatRacer(const std::string& node) {
        pid_ = fork();
        if (pid_ == 0) {
            const int fd = open(node.c_str(), O_RDWR);
            if (fd < 0)
                _exit(1);
            for (unsigned i = 0;; ++i) {
                v4l2_format format = {};
                format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
                format.fmt.pix.pixelformat = V4L2_PIX_FMT_YUYV;
                format.fmt.pix.width = i % 2 ? 1280 : 320;
                format.fmt.pix.height = i % 2 ? 720 : 180;
                ioctl(fd, VIDIOC_S_FMT, &format); // EBUSY while camTap's buffers are out
            }
        }
    }
    ~FormatRacer() { stop(); }
    bool running() const { return pid_ > 0; }
    void stop() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            int status = 0;
            waitpid(pid_, &status, 0);
            pid_ = -1;
        }
    }

  private:
    pid_t pid_ = -1;
};

class FormatRace : public Faults, public ::testing::WithParamInterface<bool> {};

// Catches: an open that succeeds while the driver streams the format another program set in
// the meantime, so that every frame is read with the wrong size (rows torn); a refused open
// that does not say why; a device left unusable after the race.
TEST_P(FormatRace, AnOpenEitherStreamsItsOwnFormatOrFailsWithTheLine) {
    const std::string changed = " (" + node_ + "): another program changed the format to ";
    FormatRacer racer(node_);
    ASSERT_TRUE(racer.running());
    int opened = 0, refused = 0, readBack = 0;
    for (int attempt = 0; attempt < 20; ++attempt) {
        camTap library;
        library.setUseCallback(GetParam());
        ASSERT_TRUE(library.setMode(device_, 640, 360, 0, camTap::formatCode("YUYV")));
        bool ok = false;
        std::string errors = v4l2test::stderrOf([&] { ok = library.openDevice(device_); });
        if (!ok) {
            ++refused;
            EXPECT_TRUE(contains(errors, node_)) << "a refusal names the device: " << errors;
            readBack += contains(errors, changed) ? 1 : 0;
            continue;
        }
        ++opened;
        std::optional<vividctl::Format> driver = vividctl::currentFormat(node_);
        ASSERT_TRUE(driver);
        EXPECT_EQ(driver->width, 640u)
            << "attempt " << attempt << ": the driver streams another size";
        EXPECT_EQ(driver->height, 360u);
        EXPECT_EQ(library.frameWidth(device_), 640);
        EXPECT_EQ(library.frameHeight(device_), 360);
        std::vector<std::uint8_t> frame;
        ASSERT_TRUE(v4l2test::grab(library, device_, frame, false, true));
        EXPECT_EQ(v4l2test::checkBars(frame, 640, 360, false, true, false), "")
            << "attempt " << attempt;
    }
    racer.stop();
    std::printf("format race: %d opens streamed 640x360, %d refused (%d by the read-back)\n",
                opened, refused, readBack);
    camTap library;
    ASSERT_TRUE(library.setMode(device_, 640, 360, 0, camTap::formatCode("YUYV")));
    ASSERT_TRUE(library.openDevice(device_)) << "the device after the race";
    std::vector<std::uint8_t> frame;
    ASSERT_TRUE(v4l2test::grab(library, device_, frame, false, true));
    EXPECT_EQ(v4l2test::checkBars(frame, 640, 360, false, true, false), "");
}

INSTANTIATE_TEST_SUITE_P(Vivid, FormatRace, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Callback" : "Buffered"; });

class StreamFaults : public Faults {
  protected:
    void SetUp() override {
        Faults::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        // BGR24 reaches the grabber as the source sent it: its flags and times are the source's.
        ASSERT_TRUE(vividctl::setFormat(node_, V4L2_PIX_FMT_BGR24, 320, 180));
        ASSERT_EQ(graph_.bind(device_), S_OK);
        ASSERT_TRUE(SUCCEEDED(graph_.render()));
        ASSERT_TRUE(SUCCEEDED(graph_.run()));
        ASSERT_TRUE(graph_.log.waitFor(5));
    }

    SourceGraph graph_;
};

// Catches: a frame the driver flagged broken delivered, a gap in the sequence without a
// discontinuity, a discontinuity without a gap, times not relative to the run's start.
TEST_F(StreamFaults, BrokenBufferIsDroppedAndMarkedAsAGap) {
    size_t before = graph_.log.count();
    ASSERT_TRUE(vividctl::press(node_, "Inject V4L2_BUF_FLAG_ERROR"));
    ASSERT_TRUE(graph_.log.waitFor(before + 10));
    std::vector<v4l2test::SampleRecord> records = graph_.log.records();
    EXPECT_TRUE(records.front().discontinuity) << "the run's first frame";
    EXPECT_LT(records.front().start, 10'000'000) << "within a second of the run's start";
    bool gapAfterFault = false;
    for (size_t i = 1; i < records.size(); ++i) {
        bool gap = records[i].sequence != records[i - 1].sequence + 1;
        EXPECT_EQ(records[i].discontinuity, gap) << "sample " << i;
        // In order, none twice. vivid sometimes numbers the first two frames of a run both 0
        // (4 runs in 60 in the VM); their times still tell two frames apart.
        EXPECT_TRUE(records[i].sequence > records[i - 1].sequence ||
                    (records[i].sequence == records[i - 1].sequence &&
                     records[i].start > records[i - 1].start))
            << "sample " << i << " of " << records.size() << " (the fault after " << before
            << "): sequences " << records[i - 1].sequence << " and " << records[i].sequence
            << ", starts " << records[i - 1].start << " and " << records[i].start;
        EXPECT_GE(records[i].start, records[i - 1].start);
        EXPECT_EQ(records[i].length, 320 * 180 * 3);
        gapAfterFault = gapAfterFault || (gap && i >= before);
    }
    EXPECT_TRUE(gapAfterFault) << "the flagged buffer's frame is missing";
}

// A frame collected through the library: its number and time.
struct Timed {
    unsigned long number = 0;
    long long time = 0;
};

// Collects each new frame (callback mode) until `done` says so or `attempts` polls passed; with
// each, what framesDropped said right after it.
std::vector<Timed> collectTimed(camTap& library, int device, int attempts,
                                const std::function<bool(const std::vector<Timed>&)>& done,
                                std::vector<unsigned long>* dropped = nullptr) {
    std::vector<Timed> frames;
    std::vector<unsigned char> pixels(static_cast<size_t>(library.frameSize(device)));
    for (int i = 0; i < attempts && !done(frames); ++i) {
        if (!library.hasNewFrame(device)) {
            Sleep(5);
            continue;
        }
        if (!library.GetPixels(device, pixels.data(), false, false))
            continue;
        Timed frame;
        if (!library.frameTime(device, frame.time, frame.number))
            continue;
        if (dropped)
            dropped->push_back(library.framesDropped(device));
        frames.push_back(frame);
    }
    return frames;
}

// collectTimed's end: that many frames collected.
std::function<bool(const std::vector<Timed>&)> some(size_t count) {
    return [count](const std::vector<Timed>& got) { return got.size() >= count; };
}

// Catches: a driver clock that is not the monotonic one (vivid's "Wrap Timestamp" starts it
// 16 s before tv_sec passes 2^32) taken as is: a first frame time of over a century, and
// times that go back when it passes. Collected past the 16 s.
TEST_F(Faults, TimesOfADriverWithAnotherClockStartAtTheRunAndGoForward) {
    ASSERT_TRUE(vividctl::setValue(node_, "Wrap Timestamp", 1));
    camTap library;
    ASSERT_TRUE(library.openDevice(device_));
    constexpr long long kPastTheWrap = 18 * 10'000'000LL;
    std::vector<Timed> frames =
        collectTimed(library, device_, 12000, [&](const std::vector<Timed>& got) {
            return !got.empty() && got.back().time > kPastTheWrap;
        });
    library.closeDevice(device_);
    EXPECT_TRUE(vividctl::setValue(node_, "Wrap Timestamp", 0));
    ASSERT_FALSE(frames.empty());
    EXPECT_LT(frames.front().time, 5 * 10'000'000LL) << "the first frame within 5 s of the start";
    EXPECT_GE(frames.size(), 2u);
    EXPECT_GT(frames.back().time, kPastTheWrap) << "collected past the clock's wrap";
    int backwards = 0;
    for (size_t i = 1; i < frames.size(); ++i)
        backwards += frames[i].time <= frames[i - 1].time ? 1 : 0;
    EXPECT_EQ(backwards, 0) << "of " << frames.size() << " frames";
}

// Catches: a frame the driver flagged broken (and the source therefore passed over) left out
// of framesDropped. Every other drop shows as a gap in the collected frames' numbers, so the
// count is that plus the one broken frame, exactly.
TEST_F(Faults, AFrameTheDriverFlaggedBrokenCountsAsDropped) {
    camTap library;
    ASSERT_TRUE(library.openDevice(device_));
    std::vector<unsigned long> dropped;
    std::vector<Timed> frames = collectTimed(library, device_, 4000, some(3), &dropped);
    ASSERT_TRUE(vividctl::press(node_, "Inject V4L2_BUF_FLAG_ERROR"));
    std::vector<unsigned long> droppedAfter;
    std::vector<Timed> after = collectTimed(library, device_, 4000, some(12), &droppedAfter);
    library.closeDevice(device_);
    frames.insert(frames.end(), after.begin(), after.end());
    dropped.insert(dropped.end(), droppedAfter.begin(), droppedAfter.end());
    ASSERT_EQ(frames.size(), 15u);
    unsigned long notCollected = frames.front().number - 1;
    for (size_t i = 1; i < frames.size(); ++i)
        notCollected += frames[i].number - frames[i - 1].number - 1;
    EXPECT_EQ(dropped.back(), notCollected + 1)
        << "samples not collected " << notCollected << " and the broken frame";
}

struct GlitchCase {
    const char* name;
    int error;  // DQBUF's errno
    int inARow; // failed calls with no frame between
};

class Glitches : public Faults, public ::testing::WithParamInterface<GlitchCase> {};

// Catches: a glitch that ends or restarts the stream at once, one said though it is alone, a
// lost frame left out of framesDropped (or counted twice), a run of three not said, said
// without the device and what to do, or not followed by a restart that brings frames again.
TEST_P(Glitches, EachCountsAsALostFrameAndThreeInARowRestartTheStream) {
    const GlitchCase& c = GetParam();
    camTap library;
    ASSERT_TRUE(library.openDevice(device_));
    std::vector<unsigned long> dropped;
    std::vector<Timed> frames = collectTimed(library, device_, 4000, some(3), &dropped);
    std::vector<unsigned long> droppedAfter;
    std::vector<Timed> after;
    platform_testing::clearCallLog();
    std::string errors = v4l2test::stderrOf([&] {
        for (int call = 1; call <= c.inARow; ++call)
            platform_testing::failIoctl("VIDIOC_DQBUF", c.error, call);
        after = collectTimed(library, device_, 4000, some(12), &droppedAfter);
    });
    int fired = platform_testing::callCount("ioctl(VIDIOC_DQBUF)");
    platform_testing::clearFaults();
    library.closeDevice(device_);
    EXPECT_EQ(fired, c.inARow);
    frames.insert(frames.end(), after.begin(), after.end());
    dropped.insert(dropped.end(), droppedAfter.begin(), droppedAfter.end());
    ASSERT_EQ(frames.size(), 15u) << "frames again after the glitches";
    deviceDescription described;
    ASSERT_TRUE(camTap::describeDevice(device_, described));
    EXPECT_EQ(errors, c.inARow < 3 ? std::string()
                                   : "camTap platform: " + described.name + " (" + node_ +
                                         "): VIDIOC_DQBUF failed 3 times in a row (" +
                                         std::strerror(c.error) +
                                         "): the USB link is failing; try another cable or "
                                         "port, or a powered hub; restarting the stream\n");
    unsigned long notCollected = frames.front().number - 1;
    for (size_t i = 1; i < frames.size(); ++i)
        notCollected += frames[i].number - frames[i - 1].number - 1;
    EXPECT_EQ(dropped.back(), notCollected + static_cast<unsigned long>(c.inARow))
        << "samples not collected " << notCollected << " and a lost frame for each glitch";
}

INSTANTIATE_TEST_SUITE_P(Vivid, Glitches,
                         ::testing::Values(GlitchCase{"OneEio", EIO, 1},
                                           GlitchCase{"OneEproto", EPROTO, 1},
                                           GlitchCase{"TwoInARow", EIO, 2},
                                           GlitchCase{"ThreeEioInARow", EIO, 3},
                                           GlitchCase{"ThreeEprotoInARow", EPROTO, 3}),
                         [](const auto& info) { return std::string(info.param.name); });

// Catches: a dequeue that fails for good spinning on its glitches (a busy loop), restarted
// more than once, or ending without its lines.
TEST_F(StreamFaults, GlitchesThatLastRestartOnceAndThenStop) {
    platform_testing::clearCallLog();
    std::string errors = v4l2test::stderrOf([&] {
        platform_testing::failIoctl("VIDIOC_DQBUF", EIO, 1, false);
        // Long enough for both runs of glitches even under emulation.
        std::this_thread::sleep_for(std::chrono::seconds(3));
    });
    int fired = platform_testing::callCount("ioctl(VIDIOC_DQBUF)");
    platform_testing::clearFaults();
    EXPECT_EQ(fired, 6) << "three glitches, the restart, three more, and no more dequeues";
    const std::string device = "camTap platform: vivid (" + node_ + "): ";
    EXPECT_EQ(errors, device +
                          "VIDIOC_DQBUF failed 3 times in a row (Input/output error): the USB "
                          "link is failing; try another cable or port, or a powered hub; "
                          "restarting the stream\n" +
                          device + "streaming failed again; no more frames\n");
    EXPECT_TRUE(v4l2test::finishesWithin(30, [&] { graph_.stop(); }));
}

// Catches: a fatal streaming error ending the stream when a restart brings it back.
TEST_F(StreamFaults, FatalErrorRestartsTheStreamOnce) {
    size_t before = graph_.log.count();
    std::string errors = v4l2test::stderrOf([&] {
        ASSERT_TRUE(vividctl::press(node_, "Inject Fatal Streaming Error"));
        EXPECT_TRUE(graph_.log.waitFor(before + 10)) << "frames again after the restart";
    });
    EXPECT_TRUE(contains(errors, "VIDIOC_DQBUF")) << errors;
    // The frames after the restart are the device's frames still (BGR, top row first).
    std::vector<std::uint8_t> last = graph_.log.lastFrame();
    EXPECT_EQ(v4l2test::checkBars(last, 320, 180, false, true, false), "");
}

// Catches: a restart loop on a stream that cannot start again, or a hang.
TEST_F(StreamFaults, FailedRestartStopsDelivering) {
    std::string errors = v4l2test::stderrOf([&] {
        ASSERT_TRUE(vividctl::press(node_, "Inject VIDIOC_STREAMON Error"));
        ASSERT_TRUE(vividctl::press(node_, "Inject Fatal Streaming Error"));
        // Long enough for the fault and the failed restart even under emulation.
        std::this_thread::sleep_for(std::chrono::seconds(3));
    });
    EXPECT_TRUE(contains(errors, "VIDIOC_STREAMON")) << errors;
    EXPECT_TRUE(contains(errors, "no more frames")) << errors;
    size_t stopped = graph_.log.count();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_EQ(graph_.log.count(), stopped) << "nothing delivered once the stream failed";
    EXPECT_TRUE(v4l2test::finishesWithin(30, [&] { graph_.stop(); }));
}

class Silent : public Faults, public ::testing::WithParamInterface<bool> {};

// Catches: a close that waits for a frame that never comes (the hang on close), an fd or a
// mapping left by it.
TEST_P(Silent, CameraThatDeliversNothingClosesPromptly) {
    ASSERT_TRUE(vividctl::setValue(node_, "Percentage of Dropped Buffers", 100));
    auto library = std::make_unique<camTap>();
    library->setUseCallback(GetParam());
    ASSERT_TRUE(library->openDevice(device_));
    std::vector<std::uint8_t> frame(static_cast<size_t>(library->frameSize(device_)));
    EXPECT_FALSE(library->GetPixels(device_, frame.data(), false, false));
    EXPECT_TRUE(v4l2test::finishesWithin(30, [&] { library->closeDevice(device_); }));
    expectNothingHeld();
    ASSERT_TRUE(vividctl::setValue(node_, "Percentage of Dropped Buffers", 0));
}

INSTANTIATE_TEST_SUITE_P(Vivid, Silent, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Callback" : "Buffered"; });

struct UnplugCase {
    bool callback;
    bool destroyLibrary; // else closeDevice
};

class Unplugging : public Faults {
  protected:
    void TearDown() override {
        if (!IsSkipped()) {
            EXPECT_TRUE(vividctl::reload()) << "vivid back for the tests after this one";
        }
        Faults::TearDown();
    }
};

class Unplug : public Unplugging, public ::testing::WithParamInterface<UnplugCase> {};

// Catches: a crash or hang when the camera goes mid-stream, frames still claimed in either
// mode (the last one over and over in buffered mode), a close that hangs, fds or mappings left
// behind.
TEST_P(Unplug, MidStreamStopsCleanly) {
    const UnplugCase& c = GetParam();
    auto library = std::make_unique<camTap>();
    library->setUseCallback(c.callback);
    ASSERT_TRUE(library->openDevice(device_));
    std::vector<std::uint8_t> frame;
    ASSERT_TRUE(v4l2test::grab(*library, device_, frame, false, true));
    std::string errors = v4l2test::stderrOf([&] {
        ASSERT_TRUE(vividctl::press(node_, "Disconnect"));
        if (c.callback) {
            // Frames already on their way may still come; then GetPixels times out.
            bool stillDelivering = true;
            for (int i = 0; i < 30 && stillDelivering; ++i)
                stillDelivering = library->GetPixels(device_, frame.data(), false, true);
            EXPECT_FALSE(stillDelivering);
        } else {
            std::this_thread::sleep_for(std::chrono::seconds(2));
        }
    });
    EXPECT_TRUE(contains(errors, "No such device")) << errors;
    // No old frame is handed out again once the device is known to be gone.
    EXPECT_FALSE(library->GetPixels(device_, frame.data(), false, true));
    auto close = [&] {
        if (c.destroyLibrary)
            library.reset();
        else
            library->closeDevice(device_);
    };
    EXPECT_TRUE(v4l2test::finishesWithin(30, close));
    expectNothingHeld();
}

// Catches: a device cut off from its frames by a recount after another device before it in the
// list was unplugged, while its graph goes on holding the camera.
TEST_F(Unplugging, AnEarlierDeviceGoingLeavesTheOthersReachable) {
    const std::string other = vividctl::captureNode(2);
    ASSERT_FALSE(other.empty());
    vividctl::cleanPicture(other);
    ASSERT_TRUE(vividctl::setFormat(other, V4L2_PIX_FMT_YUYV, 320, 180));
    const int later = vividctl::deviceOf(2);
    ASSERT_GT(later, device_);
    auto library = std::make_unique<camTap>();
    ASSERT_TRUE(library->openDevice(device_));
    ASSERT_TRUE(library->openDevice(later));
    const int before = library->devicesFound;

    v4l2test::stderrOf([&] { ASSERT_TRUE(vividctl::press(node_, "Disconnect")); });
    EXPECT_FALSE(library->openDevice(later)); // open already; recounts all the same
    EXPECT_EQ(library->devicesFound, before - 1);
    EXPECT_TRUE(library->isDeviceOpen(later));
    EXPECT_EQ(library->frameWidth(later), 320);
    EXPECT_EQ(library->frameHeight(later), 180);
    std::vector<std::uint8_t> frame;
    ASSERT_TRUE(v4l2test::grab(*library, later, frame, false, true, 5));
    EXPECT_EQ(v4l2test::checkBars(frame, 320, 180, false, true, false), "");
    EXPECT_TRUE(v4l2test::finishesWithin(30, [&] { library.reset(); }));
    expectNothingHeld();
}

INSTANTIATE_TEST_SUITE_P(Vivid, Unplug,
                         ::testing::Values(UnplugCase{true, false}, UnplugCase{false, false},
                                           UnplugCase{true, true}, UnplugCase{false, true}),
                         [](const auto& info) {
                             return std::string(info.param.callback ? "Callback" : "Buffered") +
                                    (info.param.destroyLibrary ? "DestroyLibrary" : "CloseDevice");
                         });

} // namespace

namespace {

class LostDevice : public Faults {
  protected:
    void TearDown() override {
        if (!IsSkipped()) {
            EXPECT_TRUE(vividctl::reload());
        }
        Faults::TearDown();
    }
};

// Catches: a filter whose camera was unplugged streaming again from whatever device gets the
// node number next, instead of staying lost until it is released; a new filter for the
// device plugged in again not working.
TEST_F(LostDevice, StaysLostWhileANewFilterWorks) {
    ASSERT_TRUE(vividctl::setFormat(node_, V4L2_PIX_FMT_BGR24, 320, 180));
    auto graph = std::make_unique<SourceGraph>();
    ASSERT_EQ(graph->bind(device_), S_OK);
    ASSERT_TRUE(SUCCEEDED(graph->render()));
    ASSERT_TRUE(SUCCEEDED(graph->run()));
    ASSERT_TRUE(graph->log.waitFor(3));
    std::string errors = v4l2test::stderrOf([&] {
        ASSERT_TRUE(vividctl::press(node_, "Disconnect"));
        std::this_thread::sleep_for(std::chrono::seconds(2));
    });
    EXPECT_TRUE(contains(errors, "No such device")) << errors;
    EXPECT_TRUE(v4l2test::finishesWithin(30, [&] { graph->stop(); }));
    expectNothingHeld();

    ASSERT_TRUE(vividctl::reload()); // the same camera plugged in again, on the same node
    ASSERT_TRUE(vividctl::setFormat(node_, V4L2_PIX_FMT_BGR24, 320, 180));
    EXPECT_TRUE(FAILED(graph->run())) << "the old filter stays lost";
    graph->stop();
    expectNothingHeld();
    graph.reset();

    SourceGraph fresh;
    ASSERT_EQ(fresh.bind(vividctl::deviceOf(0)), S_OK);
    ASSERT_TRUE(SUCCEEDED(fresh.render()));
    ASSERT_TRUE(SUCCEEDED(fresh.run()));
    EXPECT_TRUE(fresh.log.waitFor(3));
}

} // namespace

namespace {

class HeldSample : public Faults {};

// Catches: a buffer requeued (and overwritten by the driver) while a filter downstream still
// holds its sample, the stream stalling on one held buffer, a buffer unmapped under a sample
// that outlives the run, a mapping or fd left once that sample goes.
TEST_F(HeldSample, BufferStaysMappedUntilItsLastReferenceGoes) {
    ASSERT_TRUE(vividctl::setFormat(node_, V4L2_PIX_FMT_BGR24, 320, 180));
    auto graph = std::make_unique<SourceGraph>();
    ASSERT_EQ(graph->bind(device_), S_OK);
    ASSERT_TRUE(SUCCEEDED(graph->render()));
    graph->log.holdNext();
    ASSERT_TRUE(SUCCEEDED(graph->run()));
    ASSERT_TRUE(graph->log.waitFor(10)) << "the stream goes on with the other buffers";
    IMediaSample* held = graph->log.held();
    ASSERT_NE(held, nullptr);
    // The driver has not written into it since: still the picture of its frame, even now the
    // picture has changed.
    ASSERT_TRUE(vividctl::setMenu(node_, "Test Pattern", "100% Red"));
    size_t now = graph->log.count();
    ASSERT_TRUE(graph->log.waitFor(now + 5));
    graph->stop();
    BYTE* data = nullptr;
    ASSERT_EQ(held->GetPointer(&data), S_OK);
    std::vector<std::uint8_t> frame(data, data + held->GetActualDataLength());
    EXPECT_EQ(v4l2test::checkBars(frame, 320, 180, false, true, false), "");
    EXPECT_EQ(vividctl::openVideoDescriptors(), 1) << "the run's fd stays for the held buffer";
    EXPECT_GE(vividctl::videoMappings(), 1);
    graph.reset();
    EXPECT_GE(vividctl::videoMappings(), 1) << "even with the filter gone";
    held->Release();
    expectNothingHeld();
}

} // namespace
