// The faults of real cameras' streams, injected by the feeder: frames marked broken by the UVC
// error bit, frames cut short, JPEGs without their end, a camera that stops sending for a
// while (a stalled control is in uvc_controls.cpp). Each broken frame is dropped (never handed
// out), the frames around it arrive intact, and nothing hangs.
#include "uvc_bed.h"

namespace {

using uvctest::UvcTest;

struct FaultCase {
    const char* name;
    const char* format; // the stream's, as camTap names it
    int width, height, fps;
    const char* command;
    int broken;  // frames the fault breaks: they never reach the application
    int reports; // lines the JPEG decoder writes for them, one a frame it drops
};

std::string faultName(const ::testing::TestParamInfo<FaultCase>& info) {
    return info.param.name;
}

const FaultCase kFaults[] = {
    // The driver flags these, and the source drops them without a word.
    {"ErrorBit", "YUY2", 320, 240, 30, "fault error-bit 3", 3, 0},
    {"ShortFrames", "YUY2", 320, 240, 30, "fault short 3", 3, 0},
    // A JPEG cut short looks whole to the driver: the decoder drops it with a line.
    {"ShortJpegFrames", "MJPG", 640, 480, 30, "fault short 3", 3, 3},
    {"TruncatedJpeg", "MJPG", 640, 480, 30, "fault truncate-jpeg 3", 3, 3},
    {"Stall", "YUY2", 320, 240, 30, "fault stall 2500", 0, 0},
};

class UvcFaults : public UvcTest, public ::testing::WithParamInterface<FaultCase> {};

// The pattern's frame number minus the sample's running number goes up by one for each frame
// the feeder sent that never became a sample. The application may skip samples (callback mode
// keeps one waiting frame), but those still count as samples.
struct Collected {
    std::vector<std::uint32_t> numbers;
    std::vector<long long> lost; // per collected frame: pattern number - sample number
};

// Catches: a broken frame handed out (torn, stale bytes, a half decode), a drop not reported or
// reported more than once, a drop left out of framesDropped, frames after the fault lost or
// damaged, a fault that stops the stream for good, or one that hangs the collection.
TEST_P(UvcFaults, BrokenFramesAreDroppedAndTheStreamGoesOn) {
    const FaultCase& c = GetParam();
    std::string error;
    uvctest::Feeder* feeder = uvctest::sharedCamera(error);
    ASSERT_NE(feeder, nullptr) << error;
    int device = uvctest::deviceOfNode(feeder->waitHostNode());
    ASSERT_GE(device, 0);
    camTap library;
    ASSERT_TRUE(library.setMode(device, c.width, c.height, c.fps, camTap::formatCode(c.format)));
    ASSERT_TRUE(library.openDevice(device));
    const bool mjpeg = std::string(c.format) == "MJPG";

    Collected collected;
    auto collect = [&](int frames, int attempts) {
        std::vector<std::uint8_t> frame(static_cast<size_t>(library.frameSize(device)));
        for (int i = 0, got = 0; i < attempts && got < frames; ++i) {
            if (!library.GetPixels(device, frame.data(), false, false))
                continue; // a stall: GetPixels waits a while and gives up
            auto number = uvctest::frameNumberOf(frame, c.width, c.height, false, false);
            ASSERT_TRUE(number) << "a frame handed out without the feeder's bands";
            ASSERT_TRUE(frame ==
                        uvctest::expectedFrame(mjpeg, *number, {}, c.width, c.height, false, false))
                << "frame " << *number << " handed out damaged";
            long long time = 0;
            unsigned long sample = 0;
            ASSERT_TRUE(library.frameTime(device, time, sample));
            collected.numbers.push_back(*number);
            collected.lost.push_back(static_cast<long long>(*number) - sample);
            ++got;
        }
    };
    collect(3, 40);
    ASSERT_EQ(collected.numbers.size(), 3u) << "no frames before the fault";
    const std::size_t before = collected.numbers.size();
    const long long lostBefore = collected.lost.back();
    const unsigned long droppedBefore = library.framesDropped(device);

    std::size_t logFrom = feeder->logLines().size();
    auto reported = std::make_unique<uvctest::StderrCapture>();
    ASSERT_TRUE(feeder->command(c.command, error)) << error;
    EXPECT_TRUE(
        feeder->waitLog([](const std::string& l) { return l.rfind("fault ", 0) == 0; }, logFrom));
    collect(8, 80);
    std::vector<std::string> lines = reported->lines();
    reported.reset();
    ASSERT_EQ(collected.numbers.size(), before + 8) << "the stream did not go on after the fault";
    EXPECT_EQ(static_cast<int>(lines.size()), c.reports);
    const std::string head = "camTap platform: MJPEG Decompressor: dropped a frame of ";
    const std::string tail = " bytes: no end-of-image marker (cut short)";
    for (const std::string& line : lines)
        EXPECT_TRUE(line.size() > head.size() + tail.size() && line.rfind(head, 0) == 0 &&
                    line.compare(line.size() - tail.size(), tail.size(), tail) == 0)
            << line;
    // Every broken frame is missing from the samples; frames only the application skipped are
    // not.
    EXPECT_GE(collected.lost.back() - lostBefore, c.broken);
    // And each counts in framesDropped, with the samples the application skipped.
    EXPECT_GE(library.framesDropped(device) - droppedBefore, static_cast<unsigned long>(c.broken));
    for (std::size_t i = 1; i < collected.numbers.size(); ++i)
        EXPECT_GT(collected.numbers[i], collected.numbers[i - 1]);
    library.closeDevice(device);
    ASSERT_TRUE(feeder->command("fault clear", error)) << error;
}

INSTANTIATE_TEST_SUITE_P(Uvc, UvcFaults, ::testing::ValuesIn(kFaults), faultName);

} // namespace
