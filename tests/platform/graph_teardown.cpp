// Taking graphs apart as a DirectShow client does: the walk downstream from the source, the
// removal of every filter, and the release of every reference after a complete or a partial
// setup, each ending with no platform object alive.
#include "graph_fixture.h"

namespace {

using namespace graph_test;

// Disconnects and removes every filter downstream of `filter`, deepest first.
void removeDownstream(IGraphBuilder* graph, IBaseFilter* filter) {
    Ref<IEnumPins> pins;
    if (filter->EnumPins(pins.out()) != S_OK)
        return;
    pins->Reset();
    Ref<IPin> pin;
    while (pins->Next(1, pin.out(), nullptr) == S_OK) {
        Ref<IPin> peer;
        if (pin->ConnectedTo(peer.out()) != S_OK)
            continue;
        // QueryPinInfo hands back pFilter with a reference added, so it has to be released once
        // per connected pin, whichever way the pin points. That reference also keeps the filter
        // alive through RemoveFilter.
        PIN_INFO info = {};
        ASSERT_EQ(peer->QueryPinInfo(&info), S_OK);
        // A peer that is an input means this pin is an output, so the peer's filter lies
        // downstream. For the filter's own input pin the peer is an output and is passed over;
        // following it would lead back to the filter the walk came from and on to what feeds the
        // source.
        if (info.dir == PINDIR_INPUT) {
            // Recursing before cutting the connection takes the chain apart from its far end: in a
            // chain of source, grabber and renderer the renderer goes first, then the grabber. The
            // filter passed in at the top is not removed itself.
            removeDownstream(graph, info.pFilter);
            // Disconnect breaks just the half it is given, so a connection takes two calls, one
            // per pin, and each has to find its own half still connected to return S_OK.
            EXPECT_EQ(graph->Disconnect(peer.get()), S_OK);
            EXPECT_EQ(graph->Disconnect(pin.get()), S_OK);
            EXPECT_EQ(graph->RemoveFilter(info.pFilter), S_OK);
        }
        info.pFilter->Release();
    }
}

// Removes the filters one per fresh enumeration; the names in removal order.
std::vector<std::string> removeAllFilters(IGraphBuilder* graph) {
    // A change of the filter list puts a running enumerator out of sync, so each round asks for a
    // new one and takes its first filter. An empty graph gives no filter and ends the loop.
    std::vector<std::string> removed;
    for (;;) {
        Ref<IEnumFilters> filters;
        EXPECT_EQ(graph->EnumFilters(filters.out()), S_OK);
        Ref<IBaseFilter> filter;
        if (!filters || filters->Next(1, filter.out(), nullptr) != S_OK)
            return removed;
        FILTER_INFO info = {};
        EXPECT_EQ(filter->QueryFilterInfo(&info), S_OK);
        // QueryFilterInfo adds a reference to the graph; if kept, it would hold the graph alive
        // after the client lets go.
        if (info.pGraph)
            info.pGraph->Release();
        removed.push_back(narrow(info.achName));
        // A filter that cannot be removed could come first again in each new enumeration, so the
        // loop has to give up here or it might not end.
        if (graph->RemoveFilter(filter.get()) != S_OK) {
            ADD_FAILURE() << "RemoveFilter " << removed.back();
            return removed;
        }
    }
}

// Follows a client from a running stream to nothing, once with a camera and once with a capture
// card: detach the callback, pause, stop, take out the downstream filters, drop the interface
// references, empty the graph and release it.
TEST_F(GraphTest, TheClientsTeardownLeavesNothingBehind) {
    for (const VirtualCamera& cam : {camera(PixelFormat::YUY2, false), captureCard()}) {
        platform_testing::installCameras({cam});
        FrameSink sink;
        CaptureGraph g;
        ASSERT_NO_FATAL_FAILURE(g.assemble(bindCamera()));
        ASSERT_EQ(g.grabber->SetCallback(&sink, 0), S_OK);
        ASSERT_TRUE(SUCCEEDED(g.render()));
        ASSERT_EQ(g.control->Run(), S_OK);
        ASSERT_TRUE(sink.waitFor(2));

        ASSERT_EQ(g.grabber->SetCallback(nullptr, 1), S_OK);
        ASSERT_EQ(g.control->Pause(), S_OK);
        ASSERT_EQ(g.control->Stop(), S_OK);
        removeDownstream(g.graph.get(), g.source.get());
        // Only the source and what feeds it are left.
        std::vector<std::string> left = g.filterNames();
        std::vector<std::string> upstream = {"Graph Test Camera"};
        // The downstream walk does not touch a crossbar, since that feeds the source. A camera
        // with crossbar inputs therefore leaves two filters and one without leaves one.
        if (!cam.crossbarInputs.empty())
            upstream = {"Graph Test Card Crossbar", "Graph Test Camera"};
        std::sort(left.begin(), left.end());
        std::sort(upstream.begin(), upstream.end());
        EXPECT_EQ(left, upstream);

        g.renderer.reset();
        g.source.reset();
        g.grabberFilter.reset();
        g.grabber.reset();
        g.control.reset();
        EXPECT_EQ(removeAllFilters(g.graph.get()).size(), upstream.size());
        g.reset();
        EXPECT_EQ(platform_testing::liveObjects(), 0) << leftOver();
    }
}

// RemoveFilter breaks both halves of each of the filter's connections.
TEST_F(GraphTest, RemovingAFilterDisconnectsItsPins) {
    platform_testing::installCameras({camera(PixelFormat::RGB24, true)});
    CaptureGraph g;
    ASSERT_NO_FATAL_FAILURE(g.assemble(bindCamera()));
    ASSERT_EQ(g.render(), S_OK);
    // The grabber sits in the middle, so its removal has to free the source's output and the
    // renderer's input as well as its own two pins. g still holds all three filters, which is why
    // they can be asked afterwards.
    ASSERT_EQ(g.graph->RemoveFilter(g.grabberFilter.get()), S_OK);
    for (IBaseFilter* filter : {g.source.get(), g.grabberFilter.get(), g.renderer.get()}) {
        Ref<IEnumPins> pins;
        ASSERT_EQ(filter->EnumPins(pins.out()), S_OK);
        Ref<IPin> pin;
        while (pins->Next(1, pin.out(), nullptr) == S_OK) {
            IPin* peer = nullptr;
            EXPECT_EQ(pin->ConnectedTo(&peer), VFW_E_NOT_CONNECTED);
        }
    }
    FILTER_INFO info = {};
    ASSERT_EQ(g.grabberFilter->QueryFilterInfo(&info), S_OK);
    // Out of the graph, the filter reports no graph, so there is no reference to release here, and
    // a second removal no longer finds it.
    EXPECT_EQ(info.pGraph, nullptr);
    EXPECT_EQ(g.graph->RemoveFilter(g.grabberFilter.get()), VFW_E_NOT_FOUND);
}

// The log names each disconnected pin by its filter and its own name.
TEST_F(GraphTest, DisconnectsAreLoggedWithTheirPins) {
    platform_testing::installCameras({camera(PixelFormat::RGB24, true)});
    CaptureGraph g;
    ASSERT_NO_FATAL_FAILURE(g.assemble(bindCamera()));
    ASSERT_EQ(g.render(), S_OK);
    Ref<IEnumPins> pins;
    ASSERT_EQ(g.renderer->EnumPins(pins.out()), S_OK);
    Ref<IPin> input;
    ASSERT_EQ(pins->Next(1, input.out(), nullptr), S_OK);
    Ref<IPin> peer;
    ASSERT_EQ(input->ConnectedTo(peer.out()), S_OK);
    PIN_INFO inputInfo = {};
    PIN_INFO peerInfo = {};
    ASSERT_EQ(input->QueryPinInfo(&inputInfo), S_OK);
    ASSERT_EQ(peer->QueryPinInfo(&peerInfo), S_OK);
    inputInfo.pFilter->Release();
    peerInfo.pFilter->Release();

    platform_testing::clearCallLog();
    EXPECT_EQ(g.graph->Disconnect(input.get()), S_OK);
    EXPECT_EQ(g.graph->Disconnect(peer.get()), S_OK);
    EXPECT_EQ(g.graph->Disconnect(nullptr), E_POINTER);
    std::vector<std::string> details;
    // Entries of other calls are passed over; the rest must come in call order, the refused null
    // pin included.
    for (const platform_testing::LoggedCall& call : platform_testing::callLog())
        if (call.name == "IFilterGraph::Disconnect")
            details.push_back(call.detail);
    EXPECT_EQ(details,
              (std::vector<std::string>{"NullRenderer/" + narrow(inputInfo.achName),
                                        "Sample Grabber/" + narrow(peerInfo.achName), ""}));
}

// The graph named in FILTER_INFO is a reference of its own.
TEST_F(GraphTest, QueryFilterInfoHoldsTheGraph) {
    platform_testing::installCameras({camera()});
    CaptureGraph g;
    ASSERT_NO_FATAL_FAILURE(g.assemble(bindCamera()));
    FILTER_INFO info = {};
    ASSERT_EQ(g.renderer->QueryFilterInfo(&info), S_OK);
    EXPECT_EQ(narrow(info.achName), "NullRenderer");
    ASSERT_NE(info.pGraph, nullptr);
    g.reset(); // every reference of the client: only the one in FILTER_INFO keeps the graph
    std::vector<std::string> live = platform_testing::liveObjectNames();
    EXPECT_EQ(std::count_if(live.begin(), live.end(),
                            [](const std::string& n) { return n.rfind("FilterGraph ", 0) == 0; }),
              1);
    info.pGraph->Release();
}

TEST_F(GraphTest, AddFilterMakesNamesUnique) {
    platform_testing::installCameras({camera()});
    Ref<IGraphBuilder> graph;
    ASSERT_EQ(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                               graph.outVoid()),
              S_OK);
    // achName holds 128 characters with the terminator, so 127 of these 200 are stored. For the
    // duplicate the base is cut further to make room for the five characters of the suffix: 122 +
    // 5 = 127.
    std::u16string longName(200, u'x');
    // The rows build on each other: the filters stay in one graph, so the second Renderer meets
    // the first and the third meets both. VFW_S_DUPLICATE_NAME is still a success code, hence the
    // comparison with the exact result.
    struct Case {
        const char16_t* name;
        HRESULT result;
        std::string stored;
    } cases[] = {
        {u"Renderer", S_OK, "Renderer"},
        {u"Renderer", VFW_S_DUPLICATE_NAME, "Renderer 0001"},
        {u"Renderer", VFW_S_DUPLICATE_NAME, "Renderer 0002"},
        {nullptr, S_OK, "Filter"},
        {longName.c_str(), S_OK, std::string(127, 'x')},
        {longName.c_str(), VFW_S_DUPLICATE_NAME, std::string(122, 'x') + " 0001"},
    };
    std::vector<Ref<IBaseFilter>> filters;
    for (const Case& c : cases) {
        Ref<IBaseFilter> renderer;
        ASSERT_EQ(CoCreateInstance(CLSID_NullRenderer, nullptr, CLSCTX_INPROC_SERVER,
                                   IID_IBaseFilter, renderer.outVoid()),
                  S_OK);
        EXPECT_EQ(graph->AddFilter(renderer.get(), c.name), c.result);
        FILTER_INFO info = {};
        ASSERT_EQ(renderer->QueryFilterInfo(&info), S_OK);
        EXPECT_EQ(narrow(info.achName), c.stored);
        info.pGraph->Release();
        filters.push_back(std::move(renderer));
    }
    EXPECT_EQ(graph->AddFilter(filters[0].get(), u"Again"), E_INVALIDARG);
}

// A client that gives up anywhere in the setup and releases what it holds, in any order and
// without stopping, leaves nothing alive: the graph stops and dismantles itself.
TEST_F(GraphTest, ReleasingAfterAnyPartOfTheSetupFreesEverything) {
    platform_testing::installCameras({captureCard()});
    // steps is the number of setup steps done before giving up: 0 does nothing, 12 does all
    // twelve, numbered 0 to 11. A round runs every step below its count in order, which is why a
    // step may use pointers filled by the ones before it.
    for (int steps = 0; steps <= 12; ++steps) {
        SCOPED_TRACE(steps);
        // Declared first and so destroyed last in the round: the sink is on the stack and must
        // outlive whatever may still call it.
        FrameSink sink;
        Ref<ICaptureGraphBuilder2> builder;
        Ref<IGraphBuilder> graph;
        Ref<IMediaControl> control;
        Ref<IBaseFilter> source, grabberFilter, renderer;
        Ref<ISampleGrabber> grabber;
        Ref<IAMStreamConfig> config;
        Ref<IAMCrossbar> crossbar;
        AM_MEDIA_TYPE* format = nullptr;
        auto step = [&](int index) { return steps > index; };
        if (step(0))
            CoCreateInstance(CLSID_CaptureGraphBuilder2, nullptr, CLSCTX_INPROC_SERVER,
                             IID_ICaptureGraphBuilder2, builder.outVoid());
        if (step(1))
            CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                             graph.outVoid());
        if (step(2)) {
            builder->SetFiltergraph(graph.get());
            graph->QueryInterface(IID_IMediaControl, control.outVoid());
        }
        if (step(3)) {
            source = bindCamera();
            graph->AddFilter(source.get(), u"Graph Test Card");
        }
        if (step(4))
            builder->FindInterface(&LOOK_UPSTREAM_ONLY, nullptr, source.get(), IID_IAMCrossbar,
                                   crossbar.outVoid());
        if (step(5)) {
            builder->FindInterface(&PIN_CATEGORY_CAPTURE, &MEDIATYPE_Video, source.get(),
                                   IID_IAMStreamConfig, config.outVoid());
            // GetFormat allocates both the type and its format block; the client frees them after
            // the releases.
            config->GetFormat(&format);
        }
        if (step(6)) {
            CoCreateInstance(CLSID_SampleGrabber, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                             grabberFilter.outVoid());
            graph->AddFilter(grabberFilter.get(), u"Sample Grabber");
            grabberFilter->QueryInterface(IID_ISampleGrabber, grabber.outVoid());
        }
        if (step(7))
            grabber->SetCallback(&sink, 0);
        if (step(8)) {
            CoCreateInstance(CLSID_NullRenderer, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                             renderer.outVoid());
            graph->AddFilter(renderer.get(), u"NullRenderer");
        }
        if (step(9)) {
            EXPECT_TRUE(SUCCEEDED(builder->RenderStream(&PIN_CATEGORY_PREVIEW, &MEDIATYPE_Video,
                                                        source.get(), grabberFilter.get(),
                                                        renderer.get())));
        }
        if (step(10)) {
            EXPECT_EQ(control->Run(), S_OK);
        }
        if (step(11)) {
            EXPECT_TRUE(sink.waitFor(2));
        }
        // Graph first, then the rest: the filters go with the last of their references.
        graph.reset();
        builder.reset();
        control.reset();
        crossbar.reset();
        config.reset();
        grabber.reset();
        source.reset();
        renderer.reset();
        grabberFilter.reset();
        // Set from the sixth step on. The format block goes first, as its pointer is inside the
        // type.
        if (format) {
            CoTaskMemFree(format->pbFormat);
            CoTaskMemFree(format);
        }
        EXPECT_EQ(platform_testing::liveObjects(), 0) << leftOver();
        int calls = sink.count();
        EXPECT_FALSE(sink.waitFor(calls + 1, 100ms)); // no streaming thread is left
    }
}

} // namespace
