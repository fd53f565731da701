// A V4L2 device's faults as the platform tells them: the bandwidth a mode needs when the USB
// controller refuses it, and who holds a busy device, found in a /proc of the test's own.
#include "devices/v4l2/fault_lines.h"

#include <gtest/gtest.h>
#include <linux/videodev2.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

using platform::FrameFormat;
using platform::Holder;

struct BandwidthCase {
    const char* name;
    FrameFormat format;
    const char* line;
};

class BandwidthLine : public ::testing::TestWithParam<BandwidthCase> {};

// Catches: a figure off by the bits in a byte or the rate, a padded row's or a second plane's
// bytes left out, an MJPG mode told to choose MJPG, a made-up rate where the format has none, the
// fourcc's V4L2 name where camTap's lists say another.
TEST_P(BandwidthLine, NamesTheModeItsBandwidthAndWhatToDo) {
    EXPECT_EQ(platform::bandwidthLine("HD Webcam", "/dev/video2", GetParam().format),
              GetParam().line);
}

INSTANTIATE_TEST_SUITE_P(
    Table, BandwidthLine,
    ::testing::Values(
        BandwidthCase{"fullHdYuyv",
                      {V4L2_PIX_FMT_YUYV, 1920, 1080, 3840, 4147200, 0, 1, 30},
                      "camTap platform: HD Webcam (/dev/video2): not enough USB bandwidth for "
                      "1920 x 1080 YUY2 at 30 fps, about 995 Mbit/s: choose MJPG or a lower rate "
                      "or size, or another USB controller\n"},
        // Padded rows travel too.
        BandwidthCase{"paddedRows",
                      {V4L2_PIX_FMT_YUYV, 640, 480, 1536, 737280, 0, 1, 15},
                      "camTap platform: HD Webcam (/dev/video2): not enough USB bandwidth for "
                      "640 x 480 YUY2 at 15 fps, about 88 Mbit/s: choose MJPG or a lower rate or "
                      "size, or another USB controller\n"},
        BandwidthCase{"ntscRate",
                      {V4L2_PIX_FMT_NV12, 1280, 720, 1280, 1382400, 0, 1001, 30000},
                      "camTap platform: HD Webcam (/dev/video2): not enough USB bandwidth for "
                      "1280 x 720 NV12 at 29.97 fps, about 331 Mbit/s: choose MJPG or a lower "
                      "rate or size, or another USB controller\n"},
        BandwidthCase{"mjpg",
                      {V4L2_PIX_FMT_MJPEG, 1920, 1080, 0, 1000000, 0, 1, 60},
                      "camTap platform: HD Webcam (/dev/video2): not enough USB bandwidth for "
                      "1920 x 1080 MJPG at 60 fps, about 480 Mbit/s: choose a lower rate or "
                      "size, or another USB controller\n"},
        BandwidthCase{"noRate",
                      {V4L2_PIX_FMT_YUYV, 640, 480, 1280, 614400, 0, 0, 0},
                      "camTap platform: HD Webcam (/dev/video2): not enough USB bandwidth for "
                      "640 x 480 YUY2: choose MJPG or a lower rate or size, or another USB "
                      "controller\n"}),
    [](const auto& info) { return std::string(info.param.name); });

struct BusyCase {
    const char* name;
    std::vector<Holder> holders;
    const char* line;
};

class BusyLine : public ::testing::TestWithParam<BusyCase> {};

// Catches: a busy device told without the call or the reason, the holders left out or run
// together.
TEST_P(BusyLine, NamesWhoHoldsTheDevice) {
    EXPECT_EQ(platform::busyLine("HD Webcam", "/dev/video2", "VIDIOC_S_FMT", GetParam().holders),
              GetParam().line);
}

INSTANTIATE_TEST_SUITE_P(
    Table, BusyLine,
    ::testing::Values(
        BusyCase{"unknown",
                 {},
                 "camTap platform: HD Webcam (/dev/video2): VIDIOC_S_FMT: another program holds "
                 "the device, close it and try again: Device or resource busy\n"},
        BusyCase{"one",
                 {{4242, "zoom"}},
                 "camTap platform: HD Webcam (/dev/video2): VIDIOC_S_FMT: zoom (pid 4242) holds "
                 "the device, close it and try again: Device or resource busy\n"},
        BusyCase{"three",
                 {{10, "obs"}, {11, "cheese"}, {12, "ffmpeg"}},
                 "camTap platform: HD Webcam (/dev/video2): VIDIOC_S_FMT: obs (pid 10), cheese "
                 "(pid 11) and ffmpeg (pid 12) hold the device, close them and try again: Device "
                 "or resource busy\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// Catches: a holder missed, another file taken for the node, our own process named as the one
// in the way, a directory that is no process read as one.
TEST(ProgramsUsing, FindsTheProcessesWithTheNodeOpen) {
    char pattern[] = "/tmp/camtap-proc-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string root = pattern;
    const std::string node = root + "/video2";
    std::ofstream(node) << "";
    std::ofstream(root + "/video3") << "";
    auto process = [&](const std::string& pid, const char* comm, const std::string& target) {
        std::filesystem::create_directories(root + "/" + pid + "/fd");
        std::ofstream(root + "/" + pid + "/comm") << comm << "\n";
        std::filesystem::create_symlink(target, root + "/" + pid + "/fd/3");
    };
    process("200", "cheese", node);
    process("31", "zoom", node);
    process("40", "other", root + "/video3");
    process("77", "self", node);
    process("self", "link", node);
    std::vector<Holder> found = platform::programsUsing(node, root, 77);
    std::filesystem::remove_all(root);
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].pid, 31);
    EXPECT_EQ(found[0].program, "zoom");
    EXPECT_EQ(found[1].pid, 200);
    EXPECT_EQ(found[1].program, "cheese");
}

// Catches: a failing link told without the device, the count, the system's reason or what to
// do about it.
TEST(GlitchLine, NamesTheDeviceTheRunTheReasonAndWhatToDo) {
    EXPECT_EQ(platform::glitchLine("HD Webcam", "/dev/video2", 3, EPROTO),
              "camTap platform: HD Webcam (/dev/video2): VIDIOC_DQBUF failed 3 times in a row "
              "(Protocol error): the USB link is failing; try another cable or port, or a "
              "powered hub; restarting the stream\n");
}

} // namespace
