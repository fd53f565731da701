// Injected faults on graph calls: a named call returns the configured result, once or from
// its n-th call on; a failure does not do the call and leaves out-parameters null.
#include "graph_fixture.h"

#include <functional>

namespace {

using namespace graph_test;

// One row of the table: the fault to inject and what four calls in a row must then return. The
// result may be a success code such as S_FALSE, so the checks on out-parameters go by SUCCEEDED
// and not by S_OK.
struct FaultCase {
    const char* name;
    const char* call;
    HRESULT result;
    int fromCall;
    bool once;
    std::vector<HRESULT> expected; // results of four calls in a row
};

// Takes SetUp and TearDown from GraphTest, so each row also has to end with no platform object
// left over: an injected failure may not cost a reference.
class GraphFaults : public GraphTest, public ::testing::WithParamInterface<FaultCase> {};

// The graph is built, rendered and running before the fault is set, so the setup does not meet it
// and the four calls below run against a working graph.
TEST_P(GraphFaults, TheNamedCallReturnsTheConfiguredResult) {
    const FaultCase& c = GetParam();
    platform_testing::installCameras({camera(PixelFormat::RGB24, true)});
    CaptureGraph g;
    ASSERT_NO_FATAL_FAILURE(g.assemble(bindCamera()));
    // Buffering has to be on for the GetCurrentBuffer row, which expects S_OK from its first call.
    // The first sample is already there, because Run returns S_OK only with a sample in the
    // grabber.
    ASSERT_EQ(g.grabber->SetBufferSamples(TRUE), S_OK);
    ASSERT_EQ(g.render(), S_OK);
    ASSERT_EQ(g.control->Run(), S_OK);

    // Each call of the name, with what a failure must leave behind.
    std::function<HRESULT()> call;
    // A std::string, so that the comparisons below are of text and not of pointers.
    std::string name = c.call;
    if (name == "ICaptureGraphBuilder2::FindInterface") {
        call = [&] {
            // A new Ref for each call starts null and releases what it got on return, so one
            // call's result cannot pass for the next one's.
            Ref<IAMStreamConfig> config;
            HRESULT hr =
                g.builder->FindInterface(&PIN_CATEGORY_PREVIEW, &MEDIATYPE_Video, g.source.get(),
                                         IID_IAMStreamConfig, config.outVoid());
            EXPECT_EQ(static_cast<bool>(config), SUCCEEDED(hr));
            return hr;
        };
    } else if (name == "IAMStreamConfig::GetFormat") {
        call = [&] {
            Ref<IAMStreamConfig> config;
            // The result goes unchecked because the fault is on GetFormat alone; this lookup only
            // supplies the object to call.
            g.builder->FindInterface(&PIN_CATEGORY_PREVIEW, &MEDIATYPE_Video, g.source.get(),
                                     IID_IAMStreamConfig, config.outVoid());
            AM_MEDIA_TYPE* type = nullptr;
            HRESULT hr = config->GetFormat(&type);
            EXPECT_EQ(type != nullptr, SUCCEEDED(hr)); // a success value still hands it out
            if (type) {
                // The format block goes first, since its pointer is held in the structure freed
                // next.
                CoTaskMemFree(type->pbFormat);
                CoTaskMemFree(type);
            }
            return hr;
        };
    } else if (name == "ISampleGrabber::GetCurrentBuffer") {
        call = [&] {
            long size = 0;
            // With a null buffer the call only reports the size, so no memory is needed to see its
            // result.
            return g.grabber->GetCurrentBuffer(&size, nullptr);
        };
    } else if (name == "IEnumFilters::Next") {
        call = [&] {
            // Each call makes its own enumerator and asks for the first filter, so four calls
            // cannot run off the end of the list. The fault counts calls by name across
            // enumerators: the row that fails on call 4 fails on the fourth object's first Next.
            Ref<IEnumFilters> filters;
            EXPECT_EQ(g.graph->EnumFilters(filters.out()), S_OK);
            Ref<IBaseFilter> filter;
            HRESULT hr = filters->Next(1, filter.out(), nullptr);
            EXPECT_EQ(static_cast<bool>(filter), SUCCEEDED(hr));
            return hr;
        };
    } else if (name == "QueryInterface(IID_IMediaControl)") {
        call = [&] {
            Ref<IMediaControl> control;
            HRESULT hr = g.graph->QueryInterface(IID_IMediaControl, control.outVoid());
            EXPECT_EQ(static_cast<bool>(control), SUCCEEDED(hr));
            return hr;
        };
    }
    // A name no branch knows leaves the function empty, and calling it would throw; the test stops
    // here with the name instead.
    ASSERT_TRUE(call) << name;
    platform_testing::failCall(c.call, c.result, c.fromCall, c.once);
    std::vector<HRESULT> results;
    for (int i = 0; i < 4; ++i)
        results.push_back(call());
    EXPECT_EQ(results, c.expected);
    // A fault that is not set for once would go on failing its call, so it is lifted before the
    // graph is taken down.
    platform_testing::clearFaults();
}

// With fromCall 3 and once false, calls 1 and 2 pass and calls 3 and 4 fail; with fromCall 2 and
// once true, only call 2 gets the configured result. The lambda at the end makes each row's name
// part of its test name, so names must be unique and of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Calls, GraphFaults,
    ::testing::Values(FaultCase{"FindOnce",
                                "ICaptureGraphBuilder2::FindInterface",
                                E_FAIL,
                                1,
                                true,
                                {E_FAIL, S_OK, S_OK, S_OK}},
                      FaultCase{"FindFromTheThird",
                                "ICaptureGraphBuilder2::FindInterface",
                                E_NOINTERFACE,
                                3,
                                false,
                                {S_OK, S_OK, E_NOINTERFACE, E_NOINTERFACE}},
                      FaultCase{"FormatSFalse",
                                "IAMStreamConfig::GetFormat",
                                S_FALSE,
                                2,
                                true,
                                {S_OK, S_FALSE, S_OK, S_OK}},
                      FaultCase{"BufferFromTheSecond",
                                "ISampleGrabber::GetCurrentBuffer",
                                E_FAIL,
                                2,
                                false,
                                {S_OK, E_FAIL, E_FAIL, E_FAIL}},
                      FaultCase{"EnumNext",
                                "IEnumFilters::Next",
                                E_UNEXPECTED,
                                4,
                                true,
                                {S_OK, S_OK, S_OK, E_UNEXPECTED}},
                      FaultCase{"QueryControl",
                                "QueryInterface(IID_IMediaControl)",
                                E_NOINTERFACE,
                                1,
                                false,
                                {E_NOINTERFACE, E_NOINTERFACE, E_NOINTERFACE, E_NOINTERFACE}}),
    [](const ::testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

// A failing Run starts nothing; RenderStream fails with the Smart Tee it cannot make and
// leaves no tee behind.
TEST_F(GraphTest, FailuresOfGraphStepsLeaveTheGraphAsItWas) {
    // Without a preview pin, rendering the preview category needs a Smart Tee, which is what
    // brings RenderStream to the failing CoCreateInstance.
    platform_testing::installCameras({camera(PixelFormat::RGB24, false)});
    FrameSink sink;
    CaptureGraph g;
    ASSERT_NO_FATAL_FAILURE(g.assemble(bindCamera()));
    ASSERT_EQ(g.grabber->SetCallback(&sink, 0), S_OK);

    platform_testing::failCall("CoCreateInstance(CLSID_SmartTee)", E_OUTOFMEMORY);
    EXPECT_EQ(g.render(), E_OUTOFMEMORY);
    // The filters come newest first, the reverse of the order in which assemble adds them. An
    // exact match of three names rules out a tee left in the graph.
    EXPECT_EQ(g.filterNames(),
              (std::vector<std::string>{"NullRenderer", "Sample Grabber", "Graph Test Camera"}));
    // The same render now succeeds without clearFaults, so a fault set with the default arguments
    // hits one call only. The success code says that the preview came from a tee and not from a
    // pin of its own.
    ASSERT_EQ(g.render(), VFW_S_NOPREVIEWPIN);

    platform_testing::failCall("IMediaControl::Run", E_FAIL);
    EXPECT_EQ(g.control->Run(), E_FAIL);
    // At 60 frames per second, 150 ms would bring about nine frames, so silence here means that
    // nothing is streaming.
    EXPECT_FALSE(sink.waitFor(1, 150ms));
    ASSERT_EQ(g.control->Run(), S_OK);
    EXPECT_TRUE(sink.waitFor(1));

    // The call log names the detach with its arguments.
    platform_testing::clearCallLog();
    ASSERT_EQ(g.grabber->SetCallback(nullptr, 1), S_OK);
    std::vector<platform_testing::LoggedCall> log = platform_testing::callLog();
    // Fatal on a mismatch, because the next lines index the first entry.
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].name, "ISampleGrabber::SetCallback");
    EXPECT_EQ(log[0].detail, "null,1");
}

} // namespace
