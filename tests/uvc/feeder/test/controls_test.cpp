// The declared controls: their bits in the descriptors, their values on the wire, and which
// SET_CUR values they take.
#include <gtest/gtest.h>

#include "controls.h"

namespace uvc_feeder {
namespace {

// A list of control names and the bmControls bytes it must produce, low byte first: two for the
// processing unit and three for the camera terminal.
struct Declaration {
    const char* name;
    const char* list;
    std::vector<std::uint8_t> processing;
    std::vector<std::uint8_t> camera;
};

class Declare : public ::testing::TestWithParam<Declaration> {};

// Bits as UVC 1.1 numbers them: processing unit D0 brightness, D1 contrast, D2 hue,
// D3 saturation, D9 gain, D10 power line frequency; camera terminal D1 auto exposure mode,
// D3 exposure time (absolute).
TEST_P(Declare, SetsTheDescriptorBits) {
    ControlBank bank;
    std::string error;
    // Stops here on failure, since the bits of a bank that refused its list would say nothing.
    ASSERT_TRUE(bank.declare(GetParam().list, error)) << error;
    EXPECT_EQ(bank.bmControls(Entity::ProcessingUnit), GetParam().processing);
    EXPECT_EQ(bank.bmControls(Entity::CameraTerminal), GetParam().camera);
}

// In the full list, D0 to D3 give 0x0f in the first byte, while D9 and D10 fall in the second as
// 0x02 and 0x04, together 0x06. The camera's D1 and D3 give 0x02 and 0x08, together 0x0a. An empty
// list is valid and declares nothing. The order of names makes no difference: hue after
// exposure_time still sets D2.
INSTANTIATE_TEST_SUITE_P(
    Lists, Declare,
    ::testing::Values(
        Declaration{"None", "", {0, 0}, {0, 0, 0}},
        Declaration{
            "BrightnessAndAutoExposure", "brightness,auto_exposure", {0x01, 0}, {0x02, 0, 0}},
        Declaration{"All",
                    "brightness,contrast,saturation,hue,gain,power_line_frequency,"
                    "auto_exposure,exposure_time",
                    {0x0f, 0x06},
                    {0x0a, 0, 0}},
        Declaration{"Gain", "gain", {0, 0x02}, {0, 0, 0}},
        Declaration{"ExposureTimeAndHue", "exposure_time,hue", {0x04, 0}, {0x08, 0, 0}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DeclareErrors, UnknownAndRepeatedNamesRefused) {
    ControlBank bank;
    std::string error;
    EXPECT_FALSE(bank.declare("brightness,zoom", error));
    // The message must name the culprit, so that whoever wrote the list can find it.
    EXPECT_NE(error.find("zoom"), std::string::npos);
    EXPECT_FALSE(bank.declare("gain,brightness,gain", error));
    EXPECT_NE(error.find("gain"), std::string::npos);
    // A trailing comma leaves an empty name, which is refused like an unknown one.
    EXPECT_FALSE(bank.declare("brightness,", error));
}

// The bytes sent to one control, and what the bank must make of them.
struct SetCase {
    const char* name;
    const char* control;
    std::vector<std::uint8_t> wire;
    ControlBank::SetOutcome outcome;
    std::int32_t value; // as read from the wire
};

class SetCur : public ::testing::TestWithParam<SetCase> {};

// Each case starts from a new bank with all the controls declared, so no value carries over from
// another case.
TEST_P(SetCur, TakesOnlyValuesInRange) {
    const SetCase c = GetParam();
    ControlBank bank;
    std::string error;
    ASSERT_TRUE(bank.declare("brightness,contrast,saturation,hue,gain,power_line_frequency,"
                             "auto_exposure,exposure_time",
                             error));
    const ControlDefinition& definition = *findControl(c.control);
    // Read before the set, because a refused value must leave exactly this one in place.
    const std::int32_t before = bank.value(definition);
    std::int32_t value = 0;
    EXPECT_EQ(bank.set(definition, c.wire.data(), c.wire.size(), value), c.outcome);
    // With the wrong number of bytes there is no value to compare; the 0 in such a case is only a
    // filler.
    if (c.outcome == ControlBank::SetOutcome::WrongLength)
        return;
    // The value is reported even when it is out of range, because the request handler logs what it
    // refused.
    EXPECT_EQ(value, c.value);
    const std::int32_t after = c.outcome == ControlBank::SetOutcome::Accepted ? c.value : before;
    // The same value must show in three places: in the bank, in the picture settings through the
    // definition's member pointer, and in the bytes of GET_CUR.
    EXPECT_EQ(bank.value(definition), after);
    EXPECT_EQ(bank.picture().*definition.field, after);
    EXPECT_EQ(bank.get(definition, 0x81 /* GET_CUR */), encodeValue(definition, after));
}

using O = ControlBank::SetOutcome;
// Pairs on either side of a limit pin the ranges. Brightness is signed: 0xc0, 0xff is 0xffc0, or
// -64, which is just allowed, and 0xbf makes it -65, which is not. Exposure time takes 0x07ff, or
// 2047, and refuses 0x0800, or 2048. The saturation case has a low byte of 0, so it would pass if
// the high byte were ignored.
INSTANTIATE_TEST_SUITE_P(
    Values, SetCur,
    ::testing::Values(
        SetCase{"BrightnessUp", "brightness", {20, 0}, O::Accepted, 20},
        SetCase{"BrightnessNegative", "brightness", {0xc0, 0xff}, O::Accepted, -64},
        SetCase{"BrightnessBelow", "brightness", {0xbf, 0xff}, O::OutOfRange, -65},
        SetCase{"BrightnessAbove", "brightness", {65, 0}, O::OutOfRange, 65},
        SetCase{"BrightnessOneByte", "brightness", {20}, O::WrongLength, 0},
        // Unsigned: 0xffff is 65535, not -1.
        SetCase{"ContrastNotSigned", "contrast", {0xff, 0xff}, O::OutOfRange, 65535},
        SetCase{"ContrastTop", "contrast", {64, 0}, O::Accepted, 64},
        SetCase{"HueNegative", "hue", {0xd8, 0xff}, O::Accepted, -40},
        SetCase{"SaturationHighByte", "saturation", {0x00, 0x01}, O::OutOfRange, 256},
        SetCase{"Gain", "gain", {100, 0}, O::Accepted, 100},
        SetCase{"PowerLine60", "power_line_frequency", {2}, O::Accepted, 2},
        SetCase{"PowerLineAuto", "power_line_frequency", {3}, O::OutOfRange, 3},
        SetCase{"ManualExposure", "auto_exposure", {1}, O::Accepted, 1},
        SetCase{"AperturePriority", "auto_exposure", {8}, O::Accepted, 8},
        // Full auto (2) and shutter priority (4) are not offered; two bits never.
        SetCase{"FullAutoRefused", "auto_exposure", {2}, O::OutOfRange, 2},
        SetCase{"ShutterRefused", "auto_exposure", {4}, O::OutOfRange, 4},
        SetCase{"TwoModesRefused", "auto_exposure", {9}, O::OutOfRange, 9},
        SetCase{"NoModeRefused", "auto_exposure", {0}, O::OutOfRange, 0},
        SetCase{"ExposureFourBytes", "exposure_time", {0xff, 0x07, 0, 0}, O::Accepted, 2047},
        SetCase{"ExposureTooLong", "exposure_time", {0x00, 0x08, 0, 0}, O::OutOfRange, 2048},
        SetCase{"ExposureTooShort", "exposure_time", {2, 0, 0, 0}, O::OutOfRange, 2}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ControlValues, RangesOnTheWireAndReset) {
    ControlBank bank;
    std::string error;
    ASSERT_TRUE(bank.declare("brightness,auto_exposure,exposure_time", error));
    const ControlDefinition& brightness = *findControl("brightness");
    // The lowest brightness, -64, in two's complement with the low byte first.
    EXPECT_EQ(bank.get(brightness, 0x82 /* MIN */), (std::vector<std::uint8_t>{0xc0, 0xff}));
    EXPECT_EQ(bank.get(brightness, 0x83 /* MAX */), (std::vector<std::uint8_t>{64, 0}));
    EXPECT_EQ(bank.get(brightness, 0x84 /* RES */), (std::vector<std::uint8_t>{1, 0}));
    EXPECT_EQ(bank.get(brightness, 0x87 /* DEF */), (std::vector<std::uint8_t>{0, 0}));
    // An empty result is what makes the request handler stall, so a request for something other
    // than a value must give one.
    EXPECT_TRUE(bank.get(brightness, 0x85 /* LEN is not a value */).empty());
    // Auto exposure's RES is the mask of the modes it offers.
    EXPECT_EQ(bank.get(*findControl("auto_exposure"), 0x84), (std::vector<std::uint8_t>{0x09}));
    // The default exposure time is 250, sent in four bytes because that control is wider than the
    // others tested here.
    EXPECT_EQ(bank.get(*findControl("exposure_time"), 0x87),
              (std::vector<std::uint8_t>{250, 0, 0, 0}));
    const std::uint8_t wire[] = {30, 0};
    std::int32_t value = 0;
    // Brightness is first moved off its default, or the reset below would have nothing to undo.
    ASSERT_EQ(bank.set(brightness, wire, 2, value), ControlBank::SetOutcome::Accepted);
    EXPECT_EQ(bank.picture().brightness, 30);
    bank.reset();
    EXPECT_EQ(bank.picture(), PictureControls{});
    // A definition can be found by name without being declared; gain was not in this bank's list.
    EXPECT_FALSE(bank.declared(*findControl("gain")));
}

// Going through the table covers a newly added control without a new case. The negative minimums
// check that decoding restores the sign. Encoding does no range check: auto exposure's RES of 9
// must survive although it is refused as a setting.
TEST(ControlValues, EncodeDecodeRoundTrip) {
    for (const ControlDefinition& definition : controlDefinitions())
        for (std::int32_t v : {definition.min, definition.max, definition.def, definition.res})
            EXPECT_EQ(decodeValue(definition, encodeValue(definition, v).data()), v)
                << definition.name;
}

} // namespace
} // namespace uvc_feeder
