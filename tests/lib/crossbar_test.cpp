// Crossbar routing of analog cards: which input is routed to which output, and what is said.
#include "libTestSupport.h"

#include <memory>

namespace {

using libtest::captureCard;
using libtest::linesPrintedBy;
using platform_testing::VirtualCamera;
using lines = std::vector<std::string>;

// Collects the detail text of each logged Route call, oldest first. It reads the whole log, so a
// test has to clear the log just before the open it examines, or routes made earlier are counted
// too.
std::vector<std::string> routes() {
    std::vector<std::string> details;
    for (const platform_testing::LoggedCall& call : platform_testing::callLog())
        if (call.name == "IAMCrossbar::Route")
            details.push_back(call.detail);
    return details;
}

// The crossbar lines of an open, from "Checking crossbar" to the line before the callback's.
lines crossbarLines(const lines& printed) {
    // Both marker lines are left out of the result. If the end marker was not printed, `last` is
    // the end of the list and everything after the first marker is returned; if the start marker
    // is absent, or comes after the end marker, the result is empty.
    auto first = std::find(printed.begin(), printed.end(), "SETUP: Checking crossbar");
    auto last = std::find(printed.begin(), printed.end(), "SETUP: Capture callback set");
    if (first == printed.end() || last < first)
        return {};
    return lines(first + 1, last);
}

// One card and what opening it must do. A pin's number is its position in `inputs` or `outputs`,
// and those are the numbers that appear in `expectedRoutes`.
struct crossbarCase {
    std::string what;
    std::vector<long> inputs;
    std::vector<long> outputs;
    // The connection argument of openDevice, not a PhysConn value. In the table below 0 asks for
    // composite, 1 for S-Video, 2 for the tuner, 3 for USB and 4 for Firewire.
    int code;
    lines said;           // after "You are not a webcam! Setting Crossbar"
    lines expectedRoutes; // "output,input"
};

// GoogleTest prints a parameter through this operator when a case fails; without it the struct
// would be shown as raw bytes. It has to stay in the namespace of crossbarCase to be found.
std::ostream& operator<<(std::ostream& out, const crossbarCase& c) {
    return out << c.what;
}

// The fixture already derives from libraryTest, so the parameter comes in through
// WithParamInterface rather than TestWithParam, which would bring a second ::testing::Test base.
class crossbarRouting : public libtest::libraryTest,
                        public ::testing::WithParamInterface<crossbarCase> {};

// Opens a card with the case's pins and compares both the printed lines and the logged routes as
// whole lists, so an extra line or a second Route call fails as surely as a missing one.
TEST_P(crossbarRouting, RoutesTheRequestedInputToTheDecoder) {
    const crossbarCase& c = GetParam();
    VirtualCamera card = captureCard();
    card.crossbarInputs = c.inputs;
    card.crossbarOutputs = c.outputs;
    platform_testing::installCameras({card});
    std::unique_ptr<camTap> library = libtest::quietLibrary();
    platform_testing::clearCallLog();
    bool opened = false;
    // The result of the open leaves the lambda through `opened`, because linesPrintedBy returns
    // the captured lines instead.
    lines printed = linesPrintedBy([&] { opened = library->openDevice(0, 320, 240, c.code); });
    EXPECT_TRUE(opened);
    lines expected = {"SETUP: You are not a webcam! Setting Crossbar"};
    expected.insert(expected.end(), c.said.begin(), c.said.end());
    EXPECT_EQ(crossbarLines(printed), expected);
    EXPECT_EQ(routes(), c.expectedRoutes);
    verbose = false;
}

// Compared character for character, the trailing space included. TunerMissing pairs it with an
// empty route list: when no input has the requested type, no Route call is made at all.
const std::string notFound =
    "SETUP: Didn't find specified Physical Connection type. Using Defualt. ";

// For TunerUsbFirewire, code 4 asks for Firewire; that is input 2 of the three, and the decoder is
// output 0, hence "0,2". The lambda at the end makes `what` part of the test's name, so each
// `what` must be unique and hold only letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Cards, crossbarRouting,
    ::testing::Values(crossbarCase{"SVideoOnInputOne",
                                   {PhysConn_Video_Composite, PhysConn_Video_SVideo},
                                   {PhysConn_Video_VideoDecoder},
                                   1,
                                   {"SETUP: Found Physical Interface - S-Video"},
                                   {"0,1"}},
                      crossbarCase{"CompositeOnInputZero",
                                   {PhysConn_Video_Composite, PhysConn_Video_SVideo},
                                   {PhysConn_Video_VideoDecoder},
                                   0,
                                   {"SETUP: Found Physical Interface - Composite"},
                                   {"0,0"}},
                      crossbarCase{"TunerMissing",
                                   {PhysConn_Video_Composite, PhysConn_Video_SVideo},
                                   {PhysConn_Video_VideoDecoder},
                                   2,
                                   {notFound},
                                   {}},
                      crossbarCase{"TunerUsbFirewire",
                                   {PhysConn_Video_Tuner, PhysConn_Video_USB, PhysConn_Video_1394},
                                   {PhysConn_Video_VideoDecoder},
                                   4,
                                   {"SETUP: Found Physical Interface - Firewire"},
                                   {"0,2"}},
                      crossbarCase{"Usb",
                                   {PhysConn_Video_Tuner, PhysConn_Video_USB},
                                   {PhysConn_Video_VideoDecoder},
                                   3,
                                   {"SETUP: Found Physical Interface - USB"},
                                   {"0,1"}},
                      crossbarCase{"Tuner",
                                   {PhysConn_Video_SVideo, PhysConn_Video_Tuner},
                                   {PhysConn_Video_VideoDecoder},
                                   2,
                                   {"SETUP: Found Physical Interface - Tuner"},
                                   {"0,1"}},
                      // The video decoder behind an audio decoder.
                      crossbarCase{"DecoderOnOutputOne",
                                   {PhysConn_Video_Composite, PhysConn_Video_SVideo},
                                   {PhysConn_Audio_AudioDecoder, PhysConn_Video_VideoDecoder},
                                   1,
                                   {"SETUP: Found Physical Interface - S-Video"},
                                   {"1,1"}},
                      // Two inputs of the requested type: the lower index wins.
                      crossbarCase{
                          "TwoMatchingInputs",
                          {PhysConn_Video_Composite, PhysConn_Video_SVideo, PhysConn_Video_SVideo},
                          {PhysConn_Video_VideoDecoder},
                          1,
                          {"SETUP: Found Physical Interface - S-Video"},
                          {"0,1"}}),
    [](const auto& info) { return info.param.what; });

// A fixture of its own for the unparameterised tests, since TEST_F cannot share a suite name with
// the TEST_P cases above.
class crossbar : public libtest::libraryTest {};

// The routed input is what the device then shows.
TEST_F(crossbar, FramesComeFromTheRoutedInput) {
    VirtualCamera card = captureCard();
    platform_testing::installCameras({card});
    std::unique_ptr<camTap> library = libtest::quietLibrary();
    verbose = false;
    // Code 1 asks for S-Video, which is input 1 of this card, so the frames compared below must be
    // those of input 1.
    ASSERT_TRUE(library->openDevice(0, 320, 240, 1));
    std::vector<unsigned char> frame(library->frameSize(0));
    ASSERT_TRUE(library->GetPixels(0, frame.data(), false, false));
    // Which frame GetPixels hands over is not known beforehand, so its number is read out of the
    // pixels and the expected picture is built for that number.
    std::uint32_t number = 0;
    ASSERT_TRUE(platform_testing::readFrameNumber(frame.data(), 320, 240, &number));
    EXPECT_EQ(frame, platform_testing::expectedFrame(card, number, 1));
    // The same frame number on input 0 has to look different; otherwise the comparison above would
    // pass whichever input was routed.
    EXPECT_NE(frame, platform_testing::expectedFrame(card, number, 0));
}

// The open still asks for S-Video with code 1, so this shows that the request is ignored when the
// device has no crossbar.
TEST_F(crossbar, AWebcamIsToldSoAndNoCrossbarCallIsMade) {
    platform_testing::installCameras({libtest::webcam()});
    std::unique_ptr<camTap> library = libtest::quietLibrary();
    platform_testing::clearCallLog();
    lines printed = linesPrintedBy([&] { library->openDevice(0, 320, 240, 1); });
    EXPECT_EQ(crossbarLines(printed),
              lines{"SETUP: You are a webcam or snazzy firewire cam! No Crossbar needed"});
    // With a start position of 0, rfind can match only at the beginning of the name, so a result
    // of 0 means the call belongs to IAMCrossbar, whichever method it was.
    for (const platform_testing::LoggedCall& call : platform_testing::callLog())
        EXPECT_NE(call.name.rfind("IAMCrossbar::", 0), 0u) << call.name;
    verbose = false;
}

// Only the printing depends on `verbose`: the captured output is empty while the log still holds
// the S-Video route.
TEST_F(crossbar, WithVerboseOffTheSameRouteIsMadeSilently) {
    platform_testing::installCameras({captureCard()});
    std::unique_ptr<camTap> library = libtest::quietLibrary();
    verbose = false;
    platform_testing::clearCallLog();
    EXPECT_TRUE(linesPrintedBy([&] { library->openDevice(0, 320, 240, 1); }).empty());
    EXPECT_EQ(routes(), lines{"0,1"});
}

// Driven directly: the routine's result is that of its last pin query.
TEST_F(crossbar, TheResultIsThatOfTheLastPinQuery) {
    platform_testing::installCameras({captureCard()});
    std::unique_ptr<camTap> library = libtest::quietLibrary();
    verbose = false;
    // A fresh graph of our own around a fresh source, as the graph build has it before routing.
    captureDevice device;
    // A reference to the device's own pointer, so the builder created through it is stored in the
    // device, and `&builder` below is the address of that member.
    ICaptureGraphBuilder2*& builder = device.pCaptureGraph;
    ASSERT_EQ(CoCreateInstance(CLSID_CaptureGraphBuilder2, nullptr, CLSCTX_INPROC_SERVER,
                               IID_ICaptureGraphBuilder2, reinterpret_cast<void**>(&builder)),
              S_OK);
    ASSERT_EQ(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                               reinterpret_cast<void**>(&device.pGraph)),
              S_OK);
    // The builder has to be given this graph before it is used; a capture graph builder without
    // one makes a graph of its own, and the source added below would not be in it.
    builder->SetFiltergraph(device.pGraph);
    // This has to come before AddFilter, which takes both the filter and the wide name that the
    // binding fills in.
    ASSERT_EQ(
        library->bindSourceFilter(&device.pCaptureSource, 0, device.wDeviceName, device.deviceName),
        S_OK);
    device.pGraph->AddFilter(device.pCaptureSource, device.wDeviceName);
    device.setupStarted = true;

    platform_testing::failCall("IAMCrossbar::get_CrossbarPinInfo", E_INVALIDARG, 2);
    // At this level the connection is given as a PhysConn value, not as the code openDevice takes.
    // The injected error must come back unchanged.
    EXPECT_EQ(library->selectCrossbarInput(&builder, &device.pCaptureSource, PhysConn_Video_SVideo,
                                           PIN_CATEGORY_PREVIEW),
              E_INVALIDARG);
    platform_testing::clearFaults();
    // The same builder and source are used again, so the failed call must have left them usable;
    // with the fault cleared the same request gives S_OK.
    EXPECT_EQ(library->selectCrossbarInput(&builder, &device.pCaptureSource, PhysConn_Video_SVideo,
                                           PIN_CATEGORY_PREVIEW),
              S_OK);
    // Both pointers are read through, never changed.
    EXPECT_NE(builder, nullptr);
    EXPECT_NE(device.pCaptureSource, nullptr);
}

} // namespace
