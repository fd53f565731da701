// Class requests as the host sends them: which are answered, with what, which stall, and the
// error code the host reads after a stall.
#include <gtest/gtest.h>
#include <linux/usb/video.h>

#include "requests.h"

namespace uvc_feeder {
namespace {

// The direction, type and recipient bits add up to 0xa1 here and 0x21 for kOut. The table varies
// the direction and the recipient separately, and each mismatch has to stall.
constexpr std::uint8_t kIn = USB_DIR_IN | USB_TYPE_CLASS | USB_RECIP_INTERFACE;
constexpr std::uint8_t kOut = USB_DIR_OUT | USB_TYPE_CLASS | USB_RECIP_INTERFACE;
// Entity ids, which request() puts in the high byte of wIndex. The brightness, contrast and gain
// selectors go to kPU, the exposure mode to kCT; streaming and error-code requests use entity 0.
constexpr std::uint8_t kPU = 2;
constexpr std::uint8_t kCT = 1;
constexpr std::uint8_t kVC = 0; // control interface
constexpr std::uint8_t kVS = 1; // streaming interface

// Packs the fields the way class requests carry them: the selector in the high byte of wValue, the
// entity in the high byte of wIndex and the interface in its low byte. Entity 2 on interface 0
// gives a wIndex of 0x0200, entity 0 on interface 4 gives 0x0004.
usb_ctrlrequest request(std::uint8_t type, std::uint8_t code, std::uint8_t selector,
                        std::uint8_t entity, std::uint8_t interface, std::uint16_t length) {
    usb_ctrlrequest r{};
    r.bRequestType = type;
    r.bRequest = code;
    r.wValue = static_cast<std::uint16_t>(selector << 8);
    r.wIndex = static_cast<std::uint16_t>(entity << 8 | interface);
    r.wLength = length;
    return r;
}

// Members are initialised in the order they are declared, whatever the constructor's list says. So
// catalogue must stay above probeCommit, and controls and probeCommit above handler, because each
// is passed to the one built after it.
struct Bed {
    std::vector<Format> catalogue;
    ControlBank controls;
    ProbeCommit probeCommit;
    RequestHandler handler;
    std::vector<std::string> events;

    // The order sets the indices a host uses: the MJPG mode is added second, so the probe test
    // reaches it with bFormatIndex 2 and bFrameIndex 1.
    static std::vector<Format> modes() {
        std::vector<Format> c;
        std::string error;
        addMode(c, "YUYV:640x480@30,15", error);
        addMode(c, "MJPG:1280x720@10", error);
        return c;
    }
    Bed() : catalogue(modes()), probeCommit(catalogue, 3072), handler(probeCommit, controls) {
        std::string error;
        // Contrast is left out, and UndeclaredStalls depends on that. Adding it here would turn
        // that case into an answered request.
        controls.declare("brightness,gain,auto_exposure", error);
    }
    // Runs the setup stage only. For a SET_CUR the test has to pass the bytes to handler.data()
    // itself, as a host would in the data stage.
    SetupReply send(const usb_ctrlrequest& r) { return handler.setup(r, events); }
    // Asks for the code with an ordinary GET_CUR to interface 0, entity 0, as a host does after a
    // stall. An empty reply gives 0xff instead of reading past the end; none of the tests expects
    // that value, so it shows up as a mismatch.
    std::uint8_t errorCode() {
        const SetupReply reply =
            send(request(kIn, UVC_GET_CUR, UVC_VC_REQUEST_ERROR_CODE_CONTROL, 0, kVC, 1));
        EXPECT_FALSE(reply.stall);
        return reply.data.empty() ? 0xff : reply.data[0];
    }
};

struct Exchange {
    // The lambda at the end of the table turns this into the test's name, so it must be unique and
    // hold only letters, digits or underscores.
    const char* name;
    usb_ctrlrequest request;
    bool stall;
    // Multi-byte values stand low byte first. Stalled requests expect no bytes, and an accepted
    // SET_CUR expects as many zero bytes as the host is about to send.
    std::vector<std::uint8_t> data;
    // In the table 0 follows an answered request, 5 an unknown entity or interface, 6 an unknown
    // selector, and 7 a wrong direction, recipient, length or request code.
    std::uint8_t errorAfter;
};

class Requests : public ::testing::TestWithParam<Exchange> {};

// Each case builds its own Bed, so an error code left by one request cannot reach the next case.
// The code is read last because it must reflect the request just sent.
TEST_P(Requests, AnsweredAsTheCameraShould) {
    const Exchange e = GetParam();
    Bed bed;
    const SetupReply reply = bed.send(e.request);
    EXPECT_EQ(reply.stall, e.stall);
    EXPECT_EQ(reply.data, e.data);
    EXPECT_EQ(bed.errorCode(), e.errorAfter);
    // Plain stalls and accepted setups leave no event. Events come from a data stage or from a
    // fault set on purpose, as the flow tests below show.
    EXPECT_TRUE(bed.events.empty());
}

// Some expected bytes need working out. BrightnessMin is 0xffc0, which is -64 as a signed 16-bit
// number. ExposureModeRes is a bitmap, 0x01 | 0x08, so modes 1 and 8 exist and 4 does not. The
// info byte 0x03 means both GET and SET are supported, 0x01 GET alone. ProbeLen gives 34, the
// length the other streaming requests use, and ProbeTooLongStalls asks for 60.
INSTANTIATE_TEST_SUITE_P(
    Cases, Requests,
    ::testing::Values(
        Exchange{"BrightnessCur",
                 request(kIn, UVC_GET_CUR, UVC_PU_BRIGHTNESS_CONTROL, kPU, kVC, 2),
                 false,
                 {0, 0},
                 0},
        Exchange{"BrightnessMin",
                 request(kIn, UVC_GET_MIN, UVC_PU_BRIGHTNESS_CONTROL, kPU, kVC, 2),
                 false,
                 {0xc0, 0xff},
                 0},
        Exchange{"BrightnessInfo",
                 request(kIn, UVC_GET_INFO, UVC_PU_BRIGHTNESS_CONTROL, kPU, kVC, 1),
                 false,
                 {0x03},
                 0},
        Exchange{"BrightnessLen",
                 request(kIn, UVC_GET_LEN, UVC_PU_BRIGHTNESS_CONTROL, kPU, kVC, 2),
                 false,
                 {2, 0},
                 0},
        Exchange{"GainMax",
                 request(kIn, UVC_GET_MAX, UVC_PU_GAIN_CONTROL, kPU, kVC, 2),
                 false,
                 {100, 0},
                 0},
        Exchange{"ExposureModeRes",
                 request(kIn, UVC_GET_RES, UVC_CT_AE_MODE_CONTROL, kCT, kVC, 1),
                 false,
                 {0x09},
                 0},
        Exchange{"SetCurOpensDataStage",
                 request(kOut, UVC_SET_CUR, UVC_PU_GAIN_CONTROL, kPU, kVC, 2),
                 false,
                 {0, 0},
                 0},
        // Contrast exists but was not declared: the camera has no such control.
        Exchange{"UndeclaredStalls",
                 request(kIn, UVC_GET_CUR, UVC_PU_CONTRAST_CONTROL, kPU, kVC, 2),
                 true,
                 {},
                 6},
        Exchange{
            "UnknownSelectorStalls", request(kIn, UVC_GET_CUR, 0x0f, kPU, kVC, 2), true, {}, 6},
        Exchange{"UnknownUnitStalls",
                 request(kIn, UVC_GET_CUR, UVC_PU_BRIGHTNESS_CONTROL, 3, kVC, 2),
                 true,
                 {},
                 5},
        Exchange{"OtherInterfaceStalls",
                 request(kIn, UVC_GET_CUR, UVC_VS_PROBE_CONTROL, 0, 4, 34),
                 true,
                 {},
                 5},
        Exchange{"WrongLengthSetStalls",
                 request(kOut, UVC_SET_CUR, UVC_PU_GAIN_CONTROL, kPU, kVC, 1),
                 true,
                 {},
                 7},
        Exchange{"GetSentOutStalls",
                 request(kOut, UVC_GET_CUR, UVC_PU_GAIN_CONTROL, kPU, kVC, 2),
                 true,
                 {},
                 7},
        Exchange{"SetSentInStalls",
                 request(kIn, UVC_SET_CUR, UVC_PU_GAIN_CONTROL, kPU, kVC, 2),
                 true,
                 {},
                 7},
        Exchange{"EndpointRecipientStalls",
                 request(USB_DIR_IN | USB_TYPE_CLASS | USB_RECIP_ENDPOINT, UVC_GET_CUR,
                         UVC_PU_GAIN_CONTROL, kPU, kVC, 2),
                 true,
                 {},
                 7},
        Exchange{"UnknownRequestStalls",
                 request(kIn, 0x90, UVC_PU_GAIN_CONTROL, kPU, kVC, 2),
                 true,
                 {},
                 7},
        Exchange{"ErrorCodeInfo",
                 request(kIn, UVC_GET_INFO, UVC_VC_REQUEST_ERROR_CODE_CONTROL, 0, kVC, 1),
                 false,
                 {0x01},
                 0},
        Exchange{"PowerModeStalls", request(kIn, UVC_GET_CUR, 0x01, 0, kVC, 1), true, {}, 6},
        Exchange{"ProbeLen",
                 request(kIn, UVC_GET_LEN, UVC_VS_PROBE_CONTROL, 0, kVS, 2),
                 false,
                 {34, 0},
                 0},
        Exchange{"ProbeInfo",
                 request(kIn, UVC_GET_INFO, UVC_VS_PROBE_CONTROL, 0, kVS, 1),
                 false,
                 {0x03},
                 0},
        Exchange{"CommitHasNoMin",
                 request(kIn, UVC_GET_MIN, UVC_VS_COMMIT_CONTROL, 0, kVS, 34),
                 true,
                 {},
                 7},
        Exchange{"StillProbeStalls", request(kIn, UVC_GET_CUR, 0x03, 0, kVS, 34), true, {}, 6},
        Exchange{"ProbeTooLongStalls",
                 request(kIn, UVC_GET_CUR, UVC_VS_PROBE_CONTROL, 0, kVS, 60),
                 true,
                 {},
                 7}),
    [](const auto& info) { return std::string(info.param.name); });

// Follows a SET_CUR through both stages: setup names the control, data delivers the value, and
// only then do the event, the picture and GET_CUR show it.
TEST(RequestFlow, SetCurThenGetCur) {
    Bed bed;
    ASSERT_FALSE(
        bed.send(request(kOut, UVC_SET_CUR, UVC_PU_BRIGHTNESS_CONTROL, kPU, kVC, 2)).stall);
    const std::uint8_t value[] = {0xf6, 0xff}; // -10
    bed.handler.data(value, 2, bed.events);
    EXPECT_EQ(bed.events, (std::vector<std::string>{"set brightness -10"}));
    EXPECT_EQ(bed.controls.picture().brightness, -10);
    EXPECT_EQ(bed.send(request(kIn, UVC_GET_CUR, UVC_PU_BRIGHTNESS_CONTROL, kPU, kVC, 2)).data,
              (std::vector<std::uint8_t>{0xf6, 0xff}));
    // A data stage nobody asked for changes nothing.
    bed.events.clear();
    // The first data stage used up the pending SET_CUR. These are the same bytes as before, so
    // brightness could not reveal a second write; the empty event list does.
    bed.handler.data(value, 2, bed.events);
    EXPECT_TRUE(bed.events.empty());
}

TEST(RequestFlow, OutOfRangeKeepsOldValueAndSetsErrorCode) {
    Bed bed;
    // Setup succeeds because the length is right. The value is not known until the data stage, so
    // that is where it can be refused.
    ASSERT_FALSE(bed.send(request(kOut, UVC_SET_CUR, UVC_CT_AE_MODE_CONTROL, kCT, kVC, 1)).stall);
    const std::uint8_t shutter[] = {4};
    bed.handler.data(shutter, 1, bed.events);
    EXPECT_EQ(bed.events, (std::vector<std::string>{"rejected auto_exposure 4"}));
    // Mode 8 was in force before and still is: 4 is not among the bits of 0x09 that GET_RES
    // reports.
    EXPECT_EQ(bed.controls.picture().autoExposure, 8);
    EXPECT_EQ(bed.errorCode(), 4);
}

TEST(RequestFlow, StalledControlStallsEveryRequestUntilCleared) {
    Bed bed;
    // Marks one control as faulty. Its requests then stall although they are well formed, and each
    // leaves an event with the control and request names.
    bed.handler.setStalledControl(findControl("gain"));
    for (std::uint8_t code : {UVC_GET_CUR, UVC_GET_INFO, UVC_GET_MAX})
        EXPECT_TRUE(bed.send(request(kIn, code, UVC_PU_GAIN_CONTROL, kPU, kVC, 2)).stall);
    EXPECT_TRUE(bed.send(request(kOut, UVC_SET_CUR, UVC_PU_GAIN_CONTROL, kPU, kVC, 2)).stall);
    // The same code as for a control that does not exist. Reading it succeeds and adds no event,
    // so exactly four are expected below.
    EXPECT_EQ(bed.errorCode(), 6);
    EXPECT_EQ(bed.events, (std::vector<std::string>{"faulted stall-control gain GET_CUR",
                                                    "faulted stall-control gain GET_INFO",
                                                    "faulted stall-control gain GET_MAX",
                                                    "faulted stall-control gain SET_CUR"}));
    // Other controls go on working.
    EXPECT_FALSE(bed.send(request(kIn, UVC_GET_CUR, UVC_PU_BRIGHTNESS_CONTROL, kPU, kVC, 2)).stall);
    bed.handler.setStalledControl(nullptr);
    EXPECT_FALSE(bed.send(request(kIn, UVC_GET_CUR, UVC_PU_GAIN_CONTROL, kPU, kVC, 2)).stall);
}

TEST(RequestFlow, ProbeThenCommitChoosesTheStream) {
    Bed bed;
    // Moves the control interface to 3 and streaming to 4, so the probe and commit requests below
    // address interface 4 rather than kVS.
    bed.handler.setInterfaces(3, 4);
    StreamingControl wanted;
    wanted.bFormatIndex = 2;
    wanted.bFrameIndex = 1;
    const auto bytes = wanted.pack(34);
    ASSERT_FALSE(bed.send(request(kOut, UVC_SET_CUR, UVC_VS_PROBE_CONTROL, 0, 4, 34)).stall);
    bed.handler.data(bytes.data(), bytes.size(), bed.events);
    // The host reads back what the camera made of its wish, with the interval and frame size
    // filled in.
    const SetupReply probed = bed.send(request(kIn, UVC_GET_CUR, UVC_VS_PROBE_CONTROL, 0, 4, 34));
    ASSERT_FALSE(probed.stall);
    const StreamingControl offer = StreamingControl::unpack(probed.data.data(), probed.data.size());
    // Intervals count units of 100 ns: 10 frames a second gives 10,000,000 / 10 = 1,000,000.
    EXPECT_EQ(offer.dwFrameInterval, 1000000u);
    // The MJPG mode too is offered two bytes a pixel, here 1,843,200 bytes.
    EXPECT_EQ(offer.dwMaxVideoFrameSize, 1280u * 720 * 2);
    ASSERT_FALSE(bed.send(request(kOut, UVC_SET_CUR, UVC_VS_COMMIT_CONTROL, 0, 4, 34)).stall);
    // Commits the negotiated bytes, not the original wish, which is the order a UVC host follows.
    // Only the commit makes committedChoice() the MJPG mode.
    bed.handler.data(probed.data.data(), probed.data.size(), bed.events);
    EXPECT_EQ(bed.probeCommit.committedChoice().kind, PixelKind::Mjpeg);
    EXPECT_EQ(bed.probeCommit.committedChoice().width, 1280);
    // The old interface numbers no longer answer.
    EXPECT_TRUE(bed.send(request(kIn, UVC_GET_CUR, UVC_VS_PROBE_CONTROL, 0, kVS, 34)).stall);
    EXPECT_TRUE(bed.events.empty());
}

} // namespace
} // namespace uvc_feeder
