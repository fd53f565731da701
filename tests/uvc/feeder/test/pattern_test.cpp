// The pattern's bands decode back to what was drawn, refuse damaged frames, and each control
// changes the part of the picture it is meant to.
#include <gtest/gtest.h>

#include "pattern.h"

namespace uvc_feeder {
namespace {

// Draws YUYV frames with expectedYuyv, then either reads their bands back with decodeYuyv or
// compares two frames byte by byte. The bands fill the top rows and carry the frame number, its
// inverse, a marker and two of the controls; the picture below them shows the effect of the
// others. Damage tests overwrite one cell and expect no result at all rather than a wrong number.
// Control tests draw the same frame number twice, with default and changed controls, and sort the
// differences by where they fall. Much of this relies on the YUYV layout, where even bytes are
// luma and odd bytes chroma.
struct BandCase {
    int width;
    int height;
    std::uint32_t frame;
    int autoExposure;
    int powerLine;
};

class PatternBands : public ::testing::TestWithParam<BandCase> {};

TEST_P(PatternBands, DecodeGivesBackWhatWasDrawn) {
    const BandCase c = GetParam();
    PictureControls controls;
    controls.autoExposure = c.autoExposure;
    controls.powerLineFrequency = c.powerLine;
    const std::vector<std::uint8_t> frame = expectedYuyv(c.frame, controls, c.width, c.height);
    ASSERT_EQ(frame.size(), yuyvSize(c.width, c.height));
    const auto bands = decodeYuyv(frame.data(), frame.size(), c.width, c.height);
    ASSERT_TRUE(bands.has_value());
    EXPECT_EQ(bands->frame, c.frame);
    EXPECT_EQ(bands->autoExposure, c.autoExposure);
    EXPECT_EQ(bands->powerLineFrequency, c.powerLine);
}

// Cell widths that do not divide evenly (176, 66) and the smallest size the feeder takes.
INSTANTIATE_TEST_SUITE_P(Sizes, PatternBands,
                         ::testing::Values(BandCase{64, 24, 0, 8, 1}, BandCase{66, 30, 1, 1, 0},
                                           BandCase{160, 120, 0x80000001u, 8, 2},
                                           BandCase{176, 144, 123456, 1, 1},
                                           BandCase{640, 480, 0xFFFFFFFFu, 8, 0},
                                           BandCase{1280, 720, 0x5A5A5A5Au, 1, 2}),
                         [](const auto& info) {
                             // gtest wants a unique name of letters, digits and underscores for
                             // each case, so two cases of the same size would clash here.
                             return "W" + std::to_string(info.param.width) + "x" +
                                    std::to_string(info.param.height);
                         });

// The band counts from the top and the cell from the left. Cell 0 of band 0 is the frame number's
// top bit and cell 31 its lowest.
struct Damage {
    const char* name;
    int band;
    int cell;
};

class PatternDamage : public ::testing::TestWithParam<Damage> {};

// One cell inverted: the frame number no longer matches its inverse, or the marker is gone.
TEST_P(PatternDamage, DamagedBandDoesNotDecode) {
    const Damage d = GetParam();
    const int width = 320;
    const int height = 240;
    std::vector<std::uint8_t> frame = expectedYuyv(77, PictureControls{}, width, height);
    // The untouched frame must decode first, or the refusal at the end would prove nothing about
    // the damage.
    ASSERT_TRUE(decodeYuyv(frame.data(), frame.size(), width, height).has_value());
    const int rows = bandHeight(height);
    // The whole height of the band is changed, so the result does not depend on which of its rows
    // the decoder samples. Cell edges multiply before they divide, so that neighbouring cells meet
    // without a gap when the width does not divide evenly.
    for (int row = d.band * rows; row < (d.band + 1) * rows; ++row)
        for (int x = d.cell * width / kBandCells; x < (d.cell + 1) * width / kBandCells; ++x) {
            // Two bytes a pixel with luma first, so the pixel's index times two is its Y byte. The
            // reference writes straight into the frame.
            std::uint8_t& y = frame[(static_cast<std::size_t>(row) * width + x) * 2];
            // The new value is a valid bit level too. The decoder cannot refuse it as unreadable
            // and has to notice that the bands contradict each other.
            y = y == kBitOne ? kBitZero : kBitOne;
        }
    EXPECT_FALSE(decodeYuyv(frame.data(), frame.size(), width, height).has_value());
}

INSTANTIATE_TEST_SUITE_P(Cells, PatternDamage,
                         ::testing::Values(Damage{"FrameLowBit", 0, 31},
                                           Damage{"FrameTopBit", 0, 0},
                                           Damage{"InverseMiddle", 1, 15}, Damage{"Marker", 2, 28}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PatternSize, TooSmallOrShortBufferDoesNotDecode) {
    const std::vector<std::uint8_t> frame = expectedYuyv(5, PictureControls{}, 320, 240);
    EXPECT_FALSE(decodeYuyv(frame.data(), frame.size() - 1, 320, 240).has_value());
    // The buffer is more than large enough for 62x240, so the width is what gets refused here.
    EXPECT_FALSE(decodeYuyv(frame.data(), frame.size(), 62, 240).has_value());
}

// Which parts of the frame differ from the default picture.
struct Changed {
    bool luma;   // picture Y
    bool chroma; // picture U or V
    bool bands;
    bool operator==(const Changed&) const = default;
};

// Both frames must be of the same size, since the loop runs over the first and indexes the second
// with it.
Changed compare(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b, int width,
                int height) {
    Changed c{false, false, false};
    const std::size_t bandBytes =
        static_cast<std::size_t>(kBandCount * bandHeight(height)) * width * 2;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i] == b[i])
            continue;
        // Position is tested before parity: a luma byte inside the bands counts as bands, so luma
        // and chroma speak for the picture alone.
        if (i < bandBytes)
            c.bands = true;
        else if (i % 2 == 0)
            c.luma = true;
        else
            c.chroma = true;
    }
    return c;
}

struct ControlCase {
    const char* name;
    // A plain function pointer is enough because the lambdas in the table capture nothing. Each
    // starts from the default controls.
    void (*change)(PictureControls&);
    Changed expected;
};

class PatternControls : public ::testing::TestWithParam<ControlCase> {};

TEST_P(PatternControls, ControlChangesItsPart) {
    const ControlCase c = GetParam();
    PictureControls changed;
    c.change(changed);
    // Both frames carry the number 9. Different numbers would change the bands by themselves and
    // hide what the control did.
    const auto base = expectedYuyv(9, PictureControls{}, 320, 240);
    const auto other = expectedYuyv(9, changed, 320, 240);
    const Changed got = compare(base, other, 320, 240);
    EXPECT_EQ(got.luma, c.expected.luma);
    EXPECT_EQ(got.chroma, c.expected.chroma);
    EXPECT_EQ(got.bands, c.expected.bands);
}

INSTANTIATE_TEST_SUITE_P(
    Each, PatternControls,
    ::testing::Values(
        ControlCase{
            "Brightness", [](PictureControls& p) { p.brightness = 20; }, {true, false, false}},
        ControlCase{
            "BrightnessDown", [](PictureControls& p) { p.brightness = -64; }, {true, false, false}},
        ControlCase{"Contrast", [](PictureControls& p) { p.contrast = 10; }, {true, false, false}},
        ControlCase{"Gain", [](PictureControls& p) { p.gain = 50; }, {true, false, false}},
        ControlCase{
            "Saturation", [](PictureControls& p) { p.saturation = 0; }, {false, true, false}},
        ControlCase{"Hue", [](PictureControls& p) { p.hue = 30; }, {false, true, false}},
        ControlCase{"PowerLine",
                    [](PictureControls& p) { p.powerLineFrequency = 2; },
                    {false, false, true}},
        ControlCase{
            "ManualExposure", [](PictureControls& p) { p.autoExposure = 1; }, {false, false, true}},
        ControlCase{"ExposureWhenManual",
                    [](PictureControls& p) {
                        // Two effects add up here. Leaving automatic mode changes the bands, as
                        // ManualExposure shows with the default time, and the time of 100 then
                        // changes the luma.
                        p.autoExposure = 1;
                        p.exposureTime = 100;
                    },
                    {true, false, true}},
        // An automatic exposure mode chooses its own time: the value set has no effect.
        ControlCase{"ExposureWhenAuto",
                    [](PictureControls& p) { p.exposureTime = 100; },
                    {false, false, false}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PatternValues, StaysInVideoRange) {
    PictureControls extreme;
    // Several controls are raised together, since values that stay in range one at a time may
    // leave it when combined.
    extreme.brightness = 64;
    extreme.contrast = 64;
    extreme.gain = 100;
    extreme.saturation = 128;
    extreme.hue = 40;
    for (const PictureControls& c : {extreme, PictureControls{}}) {
        const auto frame = expectedYuyv(1, c, 320, 240);
        for (std::size_t i = 0; i < frame.size(); ++i) {
            // Video range runs from 16 to 235 for luma and from 16 to 240 for chroma, so the upper
            // limit alternates from byte to byte.
            const int limit = i % 2 == 0 ? 235 : 240;
            ASSERT_GE(frame[i], 16) << i;
            ASSERT_LE(frame[i], limit) << i;
        }
    }
}

} // namespace
} // namespace uvc_feeder
