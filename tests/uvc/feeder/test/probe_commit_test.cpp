// Probe and commit: the nearest mode offered for what the host asks, on the wire as UVC lays
// the control out at each of its lengths.
#include <gtest/gtest.h>
#include <linux/usb/video.h>

#include "probe_commit.h"

namespace uvc_feeder {
namespace {

// Tests negotiation at three levels: negotiate picks an offered mode for a request, pack and
// unpack turn a StreamingControl into bytes and back, and ProbeCommit keeps the probe and commit
// values between requests. They share this catalogue, whose order fixes the indices. Those count
// from 1, so format 1 is YUYV and format 2 MJPEG, each with two frame sizes. The host sets the
// probe, reads the answer and sends that to commit, and the committed choice moves at this last
// step. Intervals are in units of 100 ns.
std::vector<Format> catalogue() {
    std::vector<Format> c;
    std::string error;
    for (const char* mode :
         {"YUYV:640x480@30,15", "YUYV:320x240@30", "MJPG:640x480@30,10,5", "MJPG:1280x720@10"})
        addMode(c, mode, error);
    return c;
}

// The first three numbers are the request and the want fields the reply. An index outside the
// range goes to its nearer end, so format 9 becomes 2 and format 0 becomes 1. An interval of 0
// asks for the frame's default.
struct Negotiation {
    const char* name;
    int format, frame;
    std::uint32_t interval;
    int wantFormat, wantFrame;
    std::uint32_t wantInterval;
    std::uint32_t wantFrameSize;
};

class Negotiate : public ::testing::TestWithParam<Negotiation> {};

TEST_P(Negotiate, OffersNearestMode) {
    const Negotiation n = GetParam();
    const auto modes = catalogue();
    StreamingControl wanted;
    wanted.bmHint = 1;
    wanted.bFormatIndex = static_cast<std::uint8_t>(n.format);
    wanted.bFrameIndex = static_cast<std::uint8_t>(n.frame);
    wanted.dwFrameInterval = n.interval;
    // The hint and the quality play no part in picking a mode. They are set to see that the reply
    // hands them back unchanged.
    wanted.wCompQuality = 5000;
    const StreamingControl got = negotiate(modes, wanted, 3072);
    EXPECT_EQ(got.bFormatIndex, n.wantFormat);
    EXPECT_EQ(got.bFrameIndex, n.wantFrame);
    EXPECT_EQ(got.dwFrameInterval, n.wantInterval);
    EXPECT_EQ(got.dwMaxVideoFrameSize, n.wantFrameSize);
    EXPECT_EQ(got.dwMaxPayloadTransferSize, 3072u);
    EXPECT_EQ(got.bmHint, 1);
    EXPECT_EQ(got.wCompQuality, 5000);
    EXPECT_EQ(got.dwClockFrequency, 48000000u);
    // choiceOf looks the reply's indices up in the same catalogue, so it must arrive at the
    // interval and frame size that negotiate announced.
    const StreamChoice choice = choiceOf(modes, got);
    EXPECT_EQ(choice.interval, n.wantInterval);
    EXPECT_EQ(choice.maxFrameBytes, n.wantFrameSize);
}

// Nearest is by distance, in either direction: 600000 is 66666 from 666666 but 266667 from 333333,
// while 400000 is closer to 333333. The MJPEG sizes are also width times height times two, so
// 1280x720 gives 1843200.
INSTANTIATE_TEST_SUITE_P(
    Cases, Negotiate,
    ::testing::Values(Negotiation{"Exact", 1, 1, 333333, 1, 1, 333333, 614400},
                      Negotiation{"SlowRate", 1, 1, 666666, 1, 1, 666666, 614400},
                      Negotiation{"NearestLonger", 1, 1, 600000, 1, 1, 666666, 614400},
                      Negotiation{"NearestShorter", 1, 1, 400000, 1, 1, 333333, 614400},
                      Negotiation{"TooFastClamps", 1, 2, 100000, 1, 2, 333333, 153600},
                      Negotiation{"ZeroIsDefault", 2, 1, 0, 2, 1, 333333, 614400},
                      Negotiation{"DefaultIsFirstNamed", 2, 2, 0, 2, 2, 1000000, 1843200},
                      Negotiation{"MjpegMiddleRate", 2, 1, 1000000, 2, 1, 1000000, 614400},
                      Negotiation{"FormatZero", 0, 2, 333333, 1, 2, 333333, 153600},
                      Negotiation{"FormatTooHigh", 9, 1, 2000000, 2, 1, 2000000, 614400},
                      Negotiation{"FrameTooHigh", 1, 7, 333333, 1, 2, 333333, 153600},
                      Negotiation{"FrameZero", 2, 0, 0, 2, 1, 333333, 614400}),
    [](const auto& info) { return std::string(info.param.name); });

class Layout : public ::testing::TestWithParam<std::size_t> {};

TEST_P(Layout, PacksAndUnpacksAtEachLength) {
    const std::size_t length = GetParam();
    StreamingControl c;
    // The bytes count upwards through the fields in wire order, so a swapped field or byte shows
    // up as a wrong value.
    c.bmHint = 0x0102;
    c.bFormatIndex = 3;
    c.bFrameIndex = 4;
    c.dwFrameInterval = 0x05060708;
    c.wKeyFrameRate = 0x090a;
    c.wPFrameRate = 0x0b0c;
    c.wCompQuality = 0x0d0e;
    c.wCompWindowSize = 0x0f10;
    c.wDelay = 0x1112;
    c.dwMaxVideoFrameSize = 0x13141516;
    c.dwMaxPayloadTransferSize = 0x1718191a;
    c.dwClockFrequency = 0x1b1c1d1e;
    c.bmFramingInfo = 0x1f;
    c.bPreferedVersion = 0x20;
    c.bMinVersion = 0x21;
    c.bMaxVersion = 0x22;
    const std::vector<std::uint8_t> bytes = c.pack(length);
    ASSERT_EQ(bytes.size(), length);
    // Byte offsets as UVC gives them: the interval at 4, the frame size at 18, the clock at 26.
    EXPECT_EQ(bytes[0], 0x02);
    EXPECT_EQ(bytes[2], 3);
    // Numbers go out low byte first: 0x05060708 puts 0x08 at offset 4 and 0x05 at offset 7.
    EXPECT_EQ(bytes[4], 0x08);
    EXPECT_EQ(bytes[7], 0x05);
    EXPECT_EQ(bytes[18], 0x16);
    EXPECT_EQ(bytes[22], 0x1a);
    StreamingControl expected = c;
    // The 26-byte form ends before the clock, so these fields are not sent and unpack must leave
    // them zero.
    if (length < 34) {
        expected.dwClockFrequency = 0;
        expected.bmFramingInfo = expected.bPreferedVersion = 0;
        expected.bMinVersion = expected.bMaxVersion = 0;
    } else {
        EXPECT_EQ(bytes[26], 0x1e);
        EXPECT_EQ(bytes[33], 0x22);
    }
    // The 48-byte form has 14 further bytes that this struct has no fields for; they are sent as
    // zeros.
    for (std::size_t i = 34; i < length; ++i)
        EXPECT_EQ(bytes[i], 0) << i;
    EXPECT_EQ(StreamingControl::unpack(bytes.data(), bytes.size()), expected);
}

INSTANTIATE_TEST_SUITE_P(UvcVersions, Layout, ::testing::Values(26u, 34u, 48u),
                         [](const auto& info) { return "Bytes" + std::to_string(info.param); });

TEST(ProbeCommitState, ProbeAndCommitAreSeparate) {
    const auto modes = catalogue();
    ProbeCommit pc(modes, 1024);
    // Before anything is set both are the default mode.
    EXPECT_EQ(pc.committedChoice().width, 640);
    EXPECT_EQ(pc.committedChoice().kind, PixelKind::Yuyv);
    StreamingControl wanted;
    wanted.bFormatIndex = 2;
    wanted.bFrameIndex = 2;
    wanted.dwFrameInterval = 1000000;
    const auto bytes = wanted.pack(34);
    pc.set(UVC_VS_PROBE_CONTROL, bytes.data(), bytes.size());
    std::vector<std::uint8_t> out;
    ASSERT_TRUE(pc.get(UVC_VS_PROBE_CONTROL, UVC_GET_CUR, 34, out));
    const StreamingControl probed = StreamingControl::unpack(out.data(), out.size());
    EXPECT_EQ(probed.bFormatIndex, 2);
    EXPECT_EQ(probed.bFrameIndex, 2);
    EXPECT_EQ(probed.dwMaxVideoFrameSize, 1280u * 720 * 2);
    EXPECT_EQ(probed.dwMaxPayloadTransferSize, 1024u);
    // The probe now holds 1280x720, yet the committed mode is still the default: probing alone
    // must not change what is streamed.
    EXPECT_EQ(pc.committedChoice().width, 640);
    // Commits the bytes that the probe returned, as a host does, and not the original request.
    pc.set(UVC_VS_COMMIT_CONTROL, out.data(), out.size());
    const StreamChoice c = pc.committedChoice();
    EXPECT_EQ(c.kind, PixelKind::Mjpeg);
    EXPECT_EQ(c.width, 1280);
    EXPECT_EQ(c.height, 720);
    EXPECT_EQ(c.interval, 1000000u);
    // GET_MIN and GET_MAX give the probed frame's shortest and longest interval.
    wanted.bFrameIndex = 1;
    const auto again = wanted.pack(34);
    pc.set(UVC_VS_PROBE_CONTROL, again.data(), again.size());
    ASSERT_TRUE(pc.get(UVC_VS_PROBE_CONTROL, UVC_GET_MIN, 34, out));
    // Frame 1 of MJPEG offers 30, 10 and 5 a second, so the shortest interval is 333333 and the
    // longest 2000000.
    EXPECT_EQ(StreamingControl::unpack(out.data(), out.size()).dwFrameInterval, 333333u);
    ASSERT_TRUE(pc.get(UVC_VS_PROBE_CONTROL, UVC_GET_MAX, 34, out));
    EXPECT_EQ(StreamingControl::unpack(out.data(), out.size()).dwFrameInterval, 2000000u);
    // The default does not follow the probe: format 1 comes back although format 2 is being
    // probed. It is also asked for at another length than the requests before it.
    ASSERT_TRUE(pc.get(UVC_VS_PROBE_CONTROL, UVC_GET_DEF, 26, out));
    EXPECT_EQ(StreamingControl::unpack(out.data(), out.size()).bFormatIndex, 1);
    EXPECT_FALSE(pc.get(UVC_VS_PROBE_CONTROL, UVC_GET_LEN, 2, out));
    // Reset drops the committed 1280x720 MJPEG and brings back the mode the object started with.
    pc.reset();
    EXPECT_EQ(pc.committedChoice().width, 640);
    EXPECT_EQ(pc.committedChoice().kind, PixelKind::Yuyv);
}

} // namespace
} // namespace uvc_feeder
