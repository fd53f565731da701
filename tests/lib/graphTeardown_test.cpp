// Tearing a device down: the order of its messages when platform calls fail, the walk
// downstream from the source, and the removal of what is left in the graph.
#include "libTestSupport.h"

#include <memory>

namespace {

using libtest::filterNames;
using libtest::linesPrintedBy;
using libtest::teardownLines;
using libtest::webcam;
using lines = std::vector<std::string>;

using graphTeardown = libtest::openedDeviceTest;

TEST_F(graphTeardown, FailedPauseAndStopAreReportedAndTheTeardownGoesOn) {
    openQuietly();
    lines expected = teardownLines(0, filterNames(library->devices[0]->pGraph));
    expected.insert(expected.begin() + 3,
                    {"ERROR - Could not pause pControl", "ERROR - Could not stop pControl"});
    platform_testing::failCall("IMediaControl::Pause", E_FAIL);
    platform_testing::failCall("IMediaControl::Stop", E_FAIL);
    EXPECT_EQ(linesPrintedBy([&] { library->closeDevice(0); }), expected);
    EXPECT_EQ(platform_testing::liveObjects(), 0);
}

TEST_F(graphTeardown, WithVerboseOffNothingIsPrintedErrorsIncluded) {
    openQuietly();
    platform_testing::failCall("IMediaControl::Pause", E_FAIL);
    platform_testing::failCall("IFilterGraph::RemoveFilter", E_FAIL);
    verbose = false;
    platform_testing::clearCallLog();
    EXPECT_TRUE(linesPrintedBy([&] { library->closeDevice(0); }).empty());
    EXPECT_EQ(platform_testing::callCount("IMediaControl::Stop"), 1);
    EXPECT_EQ(platform_testing::callCount("ISampleGrabber::SetCallback"), 1);
    EXPECT_EQ(platform_testing::liveObjects(), 0);
}

// The receiver is detached first, with a null receiver and selector 1.
TEST_F(graphTeardown, TheReceiverIsDetachedBeforeTheGraphStops) {
    openQuietly();
    platform_testing::clearCallLog();
    verbose = false;
    library->closeDevice(0);
    std::vector<platform_testing::LoggedCall> log = platform_testing::callLog();
    auto at = [&](const std::string& name) {
        return std::find_if(log.begin(), log.end(),
                            [&](const platform_testing::LoggedCall& c) { return c.name == name; });
    };
    auto detach = at("ISampleGrabber::SetCallback");
    ASSERT_NE(detach, log.end());
    EXPECT_EQ(detach->detail, "null,1");
    ASSERT_NE(at("IMediaControl::Pause"), log.end());
    EXPECT_LT(detach, at("IMediaControl::Pause"));
    EXPECT_LT(at("IMediaControl::Pause"), at("IMediaControl::Stop"));
}

// A removal that fails ends the removal after one message; the graph's own release takes the
// rest.
TEST_F(graphTeardown, AFailingRemovalIsReportedOnceAndStops) {
    openQuietly();
    lines filters = filterNames(library->devices[0]->pGraph);
    ASSERT_FALSE(filters.empty());
    platform_testing::failCall("IFilterGraph::RemoveFilter", E_FAIL, 1, false);
    lines expected = {"",
                      "SETUP: Disconnecting device 0",
                      "SETUP: freeing Grabber Callback",
                      "SETUP: freeing Grabber  ",
                      "SETUP: freeing Control   ",
                      "SETUP: freeing Media Type  ",
                      "SETUP: removing filter " + filters[0] + "...",
                      "SETUP: pGraph->RemoveFilter() failed. ",
                      "SETUP: freeing Capture Graph ",
                      "SETUP: freeing Main Graph ",
                      "SETUP: Device 0 disconnected and freed",
                      ""};
    EXPECT_EQ(linesPrintedBy([&] { library->closeDevice(0); }), expected);
    EXPECT_EQ(platform_testing::liveObjects(), 0);
}

// Only exactly S_OK goes on to the next filter.
TEST_F(graphTeardown, ARemovalSucceedingWithoutSOkStopsAfterThatFilter) {
    openQuietly();
    lines filters = filterNames(library->devices[0]->pGraph);
    ASSERT_GE(filters.size(), 2u);
    platform_testing::failCall("IFilterGraph::RemoveFilter", S_FALSE, 1);
    lines expected = teardownLines(0, {filters[0]});
    EXPECT_EQ(linesPrintedBy([&] { library->closeDevice(0); }), expected);
    EXPECT_EQ(platform_testing::liveObjects(), 0);
}

TEST_F(graphTeardown, AFailingFilterEnumerationIsReported) {
    openQuietly();
    platform_testing::failCall("IFilterGraph::EnumFilters", E_FAIL);
    lines expected = teardownLines(0, {});
    expected.insert(expected.end() - 4, "SETUP: pGraph->EnumFilters() failed. ");
    EXPECT_EQ(linesPrintedBy([&] { library->closeDevice(0); }), expected);
    EXPECT_EQ(platform_testing::liveObjects(), 0);
}

TEST_F(graphTeardown, FilterNamesArePrintedByTheirLowBytes) {
    platform_testing::VirtualCamera camera = webcam();
    camera.friendlyName = u"Cam\u0141";
    openQuietly(camera);
    lines printed = linesPrintedBy([&] { library->closeDevice(0); });
    EXPECT_EQ(std::count(printed.begin(), printed.end(), "SETUP: removing filter CamA..."), 1);
    EXPECT_EQ(std::count(printed.begin(), printed.end(), "SETUP: filter removed CamA  "), 1);
}

// Walked from the source of a chain source, splitter, converter, grabber, renderer: everything
// below the source goes, the source stays, and no pin of the source is left connected.
TEST_F(graphTeardown, TheDownstreamWalkRemovesEverythingBelowTheSource) {
    platform_testing::VirtualCamera camera = webcam("Chain Source");
    camera.previewPin = false;
    camera.format = platform_testing::PixelFormat::YUY2;
    openQuietly(camera);
    captureDevice* device = library->devices[0];
    lines before = filterNames(device->pGraph);
    EXPECT_GE(before.size(), 5u); // source, splitter, converter, grabber, renderer
    IBaseFilter* source = nullptr;
    ASSERT_EQ(device->pGraph->FindFilterByName(device->wDeviceName, &source), S_OK);

    platform_testing::clearCallLog();
    device->removeDownstream(source);
    EXPECT_EQ(filterNames(device->pGraph), lines{"Chain Source"});
    EXPECT_EQ(platform_testing::callCount("IFilterGraph::RemoveFilter"),
              static_cast<int>(before.size()) - 1);

    IEnumPins* pins = nullptr;
    ASSERT_EQ(source->EnumPins(&pins), S_OK);
    IPin* pin = nullptr;
    while (pins->Next(1, &pin, nullptr) == S_OK) {
        IPin* peer = nullptr;
        pin->ConnectedTo(&peer);
        EXPECT_EQ(peer, nullptr);
        if (peer)
            peer->Release();
        pin->Release();
    }
    pins->Release();
    source->Release();
    verbose = false;
}

// The walk removes the deepest filter first. The chain is source, Smart Tee (its preview output
// used), converter, grabber, renderer.
TEST_F(graphTeardown, TheDownstreamWalkRemovesTheDeepestFilterFirst) {
    platform_testing::VirtualCamera camera = webcam("Chain Source");
    camera.previewPin = false;
    camera.format = platform_testing::PixelFormat::YUY2;
    openQuietly(camera);
    captureDevice* device = library->devices[0];
    lines inGraph = filterNames(device->pGraph);
    std::sort(inGraph.begin(), inGraph.end());
    ASSERT_EQ(inGraph, (lines{"Chain Source", "Color Space Converter", "NullRenderer",
                              "Sample Grabber", "Smart Tee"}));
    IBaseFilter* source = nullptr;
    ASSERT_EQ(device->pGraph->FindFilterByName(device->wDeviceName, &source), S_OK);
    // Stopped first, as the teardown has it when it walks.
    ASSERT_EQ(device->pControl->Stop(), S_OK);
    platform_testing::clearCallLog();
    device->removeDownstream(source);
    source->Release();
    lines walk;
    for (const platform_testing::LoggedCall& call : platform_testing::callLog())
        if (call.name == "IFilterGraph::RemoveFilter" || call.name == "IFilterGraph::Disconnect")
            walk.push_back(call.name.substr(std::string("IFilterGraph::").size()) +
                           (call.detail.empty() ? "" : " " + call.detail) +
                           (call.result == S_OK ? "" : " failed"));
    // Below each filter everything goes first; then its input, then the output feeding it,
    // are disconnected, and it is removed.
    EXPECT_EQ(walk, (lines{"Disconnect NullRenderer/In", "Disconnect Sample Grabber/Output",
                           "RemoveFilter NullRenderer", "Disconnect Sample Grabber/Input",
                           "Disconnect Color Space Converter/Output", "RemoveFilter Sample Grabber",
                           "Disconnect Color Space Converter/Input", "Disconnect Smart Tee/Preview",
                           "RemoveFilter Color Space Converter", "Disconnect Smart Tee/Input",
                           "Disconnect Chain Source/Capture", "RemoveFilter Smart Tee"}));
    verbose = false;
}

} // namespace
