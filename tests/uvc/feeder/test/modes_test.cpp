// The command line: modes as the host will index them, and the options' checks.
#include <gtest/gtest.h>

#include "options.h"

namespace uvc_feeder {
namespace {

// Feeds text to the two parsers and checks the structures they fill. addMode turns one mode text
// into an entry of a catalogue that grows from call to call, and parseOptions turns a whole
// argument list into options, an error or a request for help. Order in the catalogue matters,
// since the host names a format and a frame by position. The refusals are tables: bad mode texts
// go to a catalogue that already holds a good mode, and bad command lines differ from a good one
// in a single point. Rates are stored as UVC frame intervals, in units of 100 ns.
TEST(Modes, FormatsInFirstNamedOrderFramesInGivenOrder) {
    std::vector<Format> catalogue;
    std::string error;
    for (const char* mode :
         {"MJPG:640x480@30", "YUYV:320x240@15,30", "MJPG:1280x720@10,5", "YUYV:640x480@15"})
        ASSERT_TRUE(addMode(catalogue, mode, error)) << error;
    // Four texts but two formats: the third and fourth join the format that the first and second
    // opened, as its second frame size.
    ASSERT_EQ(catalogue.size(), 2u);
    EXPECT_EQ(catalogue[0].kind, PixelKind::Mjpeg);
    EXPECT_EQ(catalogue[1].kind, PixelKind::Yuyv);
    ASSERT_EQ(catalogue[0].frames.size(), 2u);
    EXPECT_EQ(catalogue[0].frames[1].width, 1280);
    EXPECT_EQ(catalogue[0].frames[1].height, 720);
    // Intervals ascending, as the kernel sorts them; the first rate named is the default.
    EXPECT_EQ(catalogue[1].frames[0].intervals(), (std::vector<std::uint32_t>{333333, 666666}));
    // 15 was named before 30, so the default is 666666 although it stands second in the sorted
    // list. Sorting must therefore not lose which rate came first.
    EXPECT_EQ(catalogue[1].frames[0].defaultInterval(), 666666u);
    EXPECT_EQ(catalogue[0].frames[1].defaultInterval(), 1000000u);
    // YUYV takes two bytes a pixel, so 320x240 needs 153600 bytes.
    EXPECT_EQ(catalogue[1].frames[0].maxFrameBytes(PixelKind::Yuyv), 320u * 240 * 2);
}

struct BadMode {
    const char* name;
    const char* text;
};

class ModeErrors : public ::testing::TestWithParam<BadMode> {};

TEST_P(ModeErrors, RefusedWithReason) {
    std::vector<Format> catalogue;
    std::string error;
    // One good mode goes in first. It gives SizeTwice something to clash with, and lets the checks
    // below show that a refused text changes nothing.
    ASSERT_TRUE(addMode(catalogue, "YUYV:640x480@30", error));
    EXPECT_FALSE(addMode(catalogue, GetParam().text, error));
    EXPECT_FALSE(error.empty());
    EXPECT_NE(error.find(GetParam().text), std::string::npos) << error;
    // Still one format with one frame: a text that fails late, such as at its second rate, must
    // not leave a half-added entry behind.
    ASSERT_EQ(catalogue.size(), 1u);
    EXPECT_EQ(catalogue[0].frames.size(), 1u);
}

// Several cases sit just past a limit: 62 is the even width below 64, and 121 is one above the
// fastest rate used in the round trip below. SizeTwice repeats the seeded 640x480 with another
// rate, so it is the size that clashes and not the whole text.
INSTANTIATE_TEST_SUITE_P(
    Texts, ModeErrors,
    ::testing::Values(
        BadMode{"NoColon", "YUYV640x480@30"}, BadMode{"NoRate", "YUYV:640x480"},
        BadMode{"UnknownFormat", "NV12:640x480@30"}, BadMode{"OddWidth", "YUYV:641x480@30"},
        BadMode{"Narrow", "YUYV:62x480@30"}, BadMode{"Low", "YUYV:640x20@30"},
        BadMode{"ZeroRate", "YUYV:320x240@0"}, BadMode{"FastRate", "YUYV:320x240@121"},
        BadMode{"RateTwice", "YUYV:320x240@30,30"}, BadMode{"TrailingComma", "YUYV:320x240@30,"},
        BadMode{"SizeTwice", "YUYV:640x480@15"}, BadMode{"Garbage", "YUYV:640xabc@30"}),
    [](const auto& info) { return std::string(info.param.name); });

// Intervals are whole numbers, so many rates lose a fraction on the way: 30 a second becomes
// 333333, and 10000000 / 333333 is slightly over 30. The way back must still give the rate that
// went in.
TEST(Modes, RateOfIntervalRoundsToWholeRates) {
    for (int rate : {1, 5, 7, 10, 15, 24, 25, 30, 60, 120})
        EXPECT_EQ(rateOfInterval(intervalOfRate(rate)), rate);
    // Zero would be a division by zero, so it has an answer of its own.
    EXPECT_EQ(rateOfInterval(0), 0);
}

TEST(Options, ValuesParsed) {
    // The vendor is given in hex and the product in decimal, and both are the same number, 4660,
    // so both bases are covered. --log-frames takes no value: the word after it must be read as
    // the next option.
    const ParsedOptions p = parseOptions({"--udc",
                                          "dummy_udc.1",
                                          "--name",
                                          "cam1",
                                          "--vendor",
                                          "0x1234",
                                          "--product",
                                          "4660",
                                          "--serial",
                                          "S9",
                                          "--mode",
                                          "YUYV:320x240@30",
                                          "--controls",
                                          "brightness,gain",
                                          "--log",
                                          "/tmp/l",
                                          "--log-frames",
                                          "--control",
                                          "/tmp/f",
                                          "--ready",
                                          "/tmp/r",
                                          "--maxpacket",
                                          "1024",
                                          "--product-name",
                                          "Cam",
                                          "--manufacturer",
                                          "Us"});
    ASSERT_EQ(p.error, "");
    const Options& o = p.options;
    EXPECT_EQ(o.udc, "dummy_udc.1");
    EXPECT_EQ(o.name, "cam1");
    EXPECT_EQ(o.vendor, 0x1234);
    EXPECT_EQ(o.product, 4660);
    EXPECT_EQ(o.serial, "S9");
    EXPECT_EQ(o.controls, "brightness,gain");
    EXPECT_TRUE(o.logFrames);
    EXPECT_EQ(o.logFile, "/tmp/l");
    EXPECT_EQ(o.controlFifo, "/tmp/f");
    EXPECT_EQ(o.readyFile, "/tmp/r");
    EXPECT_EQ(o.maxPacket, 1024);
    EXPECT_EQ(o.productName, "Cam");
    EXPECT_EQ(o.manufacturer, "Us");
    ASSERT_EQ(o.catalogue.size(), 1u);
}

struct BadOptions {
    const char* name;
    std::vector<std::string> args;
};

class OptionErrors : public ::testing::TestWithParam<BadOptions> {};

TEST_P(OptionErrors, Refused) {
    const ParsedOptions p = parseOptions(GetParam().args);
    EXPECT_FALSE(p.error.empty());
    EXPECT_FALSE(p.help);
}

// The least that parses: the cases NoUdc, NoName and NoMode each drop one of these three pairs and
// are refused.
const std::vector<std::string> kGood = {"--udc", "u", "--name", "n", "--mode", "YUYV:320x240@30"};

// Appends to a line known to parse, so the extra words alone can cause the refusal. They go at the
// end, which is what leaves --log without its value in MissingValue.
std::vector<std::string> goodWith(std::vector<std::string> extra) {
    std::vector<std::string> args = kGood;
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
}

// 0x10000 is the first number that does not fit the 16 bits of a USB vendor id.
INSTANTIATE_TEST_SUITE_P(
    Lines, OptionErrors,
    ::testing::Values(BadOptions{"NoUdc", {"--name", "n", "--mode", "YUYV:320x240@30"}},
                      BadOptions{"NoName", {"--udc", "u", "--mode", "YUYV:320x240@30"}},
                      BadOptions{"NoMode", {"--udc", "u", "--name", "n"}},
                      BadOptions{"NameWithSlash",
                                 {"--udc", "u", "--name", "a/b", "--mode", "YUYV:320x240@30"}},
                      BadOptions{"VendorTooBig", goodWith({"--vendor", "0x10000"})},
                      BadOptions{"VendorNotNumber", goodWith({"--vendor", "abc"})},
                      BadOptions{"UnknownControl", goodWith({"--controls", "brightness,zoom"})},
                      BadOptions{"ControlTwice", goodWith({"--controls", "gain,gain"})},
                      BadOptions{"MaxPacketZero", goodWith({"--maxpacket", "0"})},
                      BadOptions{"MissingValue", goodWith({"--log"})},
                      BadOptions{"UnknownOption", goodWith({"--speed", "high"})}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Options, DefaultsAndHelp) {
    const ParsedOptions p = parseOptions(kGood);
    ASSERT_EQ(p.error, "");
    EXPECT_EQ(p.options.vendor, 0x1d6b);
    EXPECT_EQ(p.options.product, 0x0102);
    EXPECT_EQ(p.options.controls, "brightness,auto_exposure");
    EXPECT_EQ(p.options.maxPacket, 3072);
    // Help is recognised without the required options, which would otherwise be reported as
    // missing.
    EXPECT_TRUE(parseOptions({"--help"}).help);
}

} // namespace
} // namespace uvc_feeder
