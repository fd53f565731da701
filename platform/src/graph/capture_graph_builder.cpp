/*
 * Finds interfaces and pins around a capture source and wires that source to the client's filters.
 * Public methods check and cast their arguments inside a traced call, then hand over to private
 * methods and the helpers at the top: findPin picks a pin by its traits, and searchFrom walks
 * connections breadth first. Unless a search is downstream only, findInterface first brings in the
 * crossbar of an analog source, as renderStream does for a source given as a filter, so both may
 * add a filter to the graph. Wiring is left to the FilterGraph, which the client sets before first
 * use or graph() creates.
 */
#include "graph/capture_graph_builder.h"

#include "core/classes.h"
#include "core/tracing.h"
#include "graph/analog_source.h"
#include "graph/filter_graph.h"
#include "graph/pins.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <vector>

namespace platform {

namespace {

// "PIN_CATEGORY_PREVIEW" -> "PREVIEW", "MEDIATYPE_Video" -> "Video", "IID_IAMCrossbar" ->
// "IAMCrossbar": short enough for a call-log detail.
const char* shortName(const GUID* guid) {
    // A null category or type is a legal argument meaning no restriction, so it gets a readable
    // name.
    if (!guid)
        return "null";
    const char* name = guidName(*guid);
    for (const char* prefix : {"PIN_CATEGORY_", "MEDIATYPE_", "IID_"}) {
        size_t length = std::strlen(prefix);
        // The result points into the string that guidName gave, past the prefix, so nothing is
        // copied. A name with none of the prefixes comes back whole.
        if (std::strncmp(name, prefix, length) == 0)
            return name + length;
    }
    return name;
}

// Null category and null type act as wildcards. A pin that has no category fails when a category
// is asked for, but passes when category is null.
bool matchesPin(BasePin& pin, PIN_DIRECTION direction, const GUID* category, const GUID* type,
                bool unconnected) {
    if (pin.direction() != direction)
        return false;
    if (category && (!pin.category() || *pin.category() != *category))
        return false;
    if (type && !pin.offersMajorType(*type))
        return false;
    // With unconnected false, both free and connected pins pass; it does not demand a connection.
    return !unconnected || !pin.connected();
}

BasePin* findPin(BaseFilter& filter, PIN_DIRECTION direction, const GUID* category,
                 const GUID* type, bool unconnected, int index = 0) {
    for (int i = 0; i < filter.pinCount(); ++i) {
        BasePin* pin = filter.pin(i);
        // The index counts matching pins, not pin positions, because index-- runs only after
        // matchesPin succeeds. With pins capture, preview, capture and a search for capture at
        // index 1, pin 0 lowers the index to 0, pin 1 is passed over and pin 2 is returned.
        // Running out of matches gives null.
        if (matchesPin(*pin, direction, category, type, unconnected) && index-- == 0)
            return pin;
    }
    return nullptr;
}

// The filter, then its pins.
bool offers(BaseFilter& filter, REFIID iid, void** object) {
    // The filter's own answer wins over its pins', and among pins the lowest index wins. On
    // success the object carries the reference that the caller will own.
    if (SUCCEEDED(filter.queryInternal(iid, object)))
        return true;
    for (int i = 0; i < filter.pinCount(); ++i)
        if (SUCCEEDED(filter.pin(i)->queryInternal(iid, object)))
            return true;
    return false;
}

// The crossbar made for a camera, if it is in the camera's graph. Capture drivers pair a card
// with its crossbar by medium, not only through a pin: a crossbar without a decoder output is
// still the card's.
BaseFilter* crossbarOf(BaseFilter& filter) {
    auto* source = dynamic_cast<AnalogSource*>(&filter);
    auto* graph = source ? dynamic_cast<FilterGraph*>(filter.graph()) : nullptr;
    if (!graph)
        return nullptr;
    // filters() returns a copy of the list, so the graph's lock is not held while the source is
    // asked about the members.
    for (BaseFilter* member : graph->filters())
        if (source->ownsCrossbar(*member))
            return member;
    return nullptr;
}

// The filters one connection away: downstream through the output pins, upstream through the
// input pins (and to a camera's crossbar).
std::vector<BaseFilter*> neighbours(BaseFilter& filter, PIN_DIRECTION direction) {
    // The list may name a filter twice, when two pins lead to it or when the crossbar is also
    // connected by a pin. searchFrom drops the repeats.
    std::vector<BaseFilter*> found;
    for (int i = 0; i < filter.pinCount(); ++i) {
        BasePin* pin = filter.pin(i);
        if (BasePin* peer = pin->direction() == direction ? pin->peer() : nullptr)
            found.push_back(&peer->filter());
    }
    if (direction == PINDIR_INPUT)
        if (BaseFilter* crossbar = crossbarOf(filter))
            found.push_back(crossbar);
    return found;
}

// Breadth first from `start` (not searched itself) in one direction.
bool searchFrom(BaseFilter& start, PIN_DIRECTION direction, REFIID iid, void** object) {
    // The start counts as seen from the outset, so a loop in the graph cannot bring the search
    // back to it, and marking filters as they are found keeps the walk finite.
    std::vector<BaseFilter*> seen{&start};
    std::deque<BaseFilter*> queue{&start};
    while (!queue.empty()) {
        BaseFilter* filter = queue.front();
        queue.pop_front();
        for (BaseFilter* next : neighbours(*filter, direction)) {
            if (std::find(seen.begin(), seen.end(), next) != seen.end())
                continue;
            seen.push_back(next);
            // A filter is asked when it is discovered, before it is queued, so nearer filters win.
            // In a chain A, B, C searched from A, B answers before C is looked at.
            if (offers(*next, iid, object))
                return true;
            queue.push_back(next);
        }
    }
    return false;
}

bool searchDownstreamOfPin(BasePin& pin, REFIID iid, void** object) {
    BasePin* peer = pin.peer();
    if (!peer)
        return false;
    // The peer's filter is asked separately because searchFrom skips its start. Going from one pin
    // keeps the source's other output branches out of the search.
    return offers(peer->filter(), iid, object) ||
           searchFrom(peer->filter(), PINDIR_OUTPUT, iid, object);
}

} // namespace

CaptureGraphBuilder::~CaptureGraphBuilder() {
    if (graph_)
        graph_->Release();
}

HRESULT CaptureGraphBuilder::QueryInterface(REFIID iid, void** object) {
    if (!object)
        return E_POINTER;
    *object = nullptr;
    return traced(queryInterfaceName(iid), nullptr, [&] { return queryInternal(iid, object); });
}

HRESULT CaptureGraphBuilder::queryInternal(REFIID iid, void** object) {
    *object = nullptr;
    // Both interface ids yield the same pointer, which COM needs for comparing object identity
    // through IUnknown.
    if (iid == IID_IUnknown || iid == IID_ICaptureGraphBuilder2)
        return handOut(static_cast<ICaptureGraphBuilder2*>(this), object);
    return E_NOINTERFACE;
}

HRESULT CaptureGraphBuilder::SetFiltergraph(IGraphBuilder* graph) {
    return traced("ICaptureGraphBuilder2::SetFiltergraph", nullptr, [&]() -> HRESULT {
        if (!graph)
            return E_POINTER;
        // The builder relies on contains, addFilter and connectIntelligent, which IGraphBuilder
        // does not have, so only the platform's own graph class will do.
        auto* ours = dynamic_cast<FilterGraph*>(graph);
        if (!ours)
            return E_NOINTERFACE;
        std::lock_guard lock(mutex_);
        // The graph can be set once. That includes the graph made on demand: after a successful
        // GetFiltergraph on a fresh builder, SetFiltergraph answers E_UNEXPECTED.
        if (graph_)
            return E_UNEXPECTED;
        ours->AddRef();
        graph_ = ours;
        return S_OK;
    });
}

HRESULT CaptureGraphBuilder::GetFiltergraph(IGraphBuilder** graph) {
    if (graph)
        *graph = nullptr;
    return traced("ICaptureGraphBuilder2::GetFiltergraph", nullptr, [&]() -> HRESULT {
        if (!graph)
            return E_POINTER;
        FilterGraph* ours = this->graph();
        // graph() lends the builder's pointer without a reference, so the one the client will
        // release is taken here.
        ours->AddRef();
        *graph = ours;
        return S_OK;
    });
}

FilterGraph* CaptureGraphBuilder::graph() {
    // The lock makes two simultaneous first calls share one new graph. The returned pointer stays
    // good as long as the builder lives, since graph_ is not replaced once set.
    std::lock_guard lock(mutex_);
    if (!graph_)
        graph_ = new FilterGraph;
    return graph_;
}

// No file writing here.
HRESULT CaptureGraphBuilder::SetOutputFileName(const GUID*, LPCOLESTR, IBaseFilter** multiplexer,
                                               IFileSinkFilter** sink) {
    // Outputs are cleared although the call is not implemented, so a client that releases them on
    // failure does not touch garbage.
    if (multiplexer)
        *multiplexer = nullptr;
    if (sink)
        *sink = nullptr;
    return traced("ICaptureGraphBuilder2::SetOutputFileName", nullptr, [] { return E_NOTIMPL; });
}

HRESULT CaptureGraphBuilder::AllocCapFile(LPCOLESTR, DWORDLONG) {
    return traced("ICaptureGraphBuilder2::AllocCapFile", nullptr, [] { return E_NOTIMPL; });
}

HRESULT CaptureGraphBuilder::CopyCaptureFile(LPOLESTR, LPOLESTR, int, IAMCopyCaptureFileProgress*) {
    return traced("ICaptureGraphBuilder2::CopyCaptureFile", nullptr, [] { return E_NOTIMPL; });
}

// Streams run whenever the graph runs; timed starts and stops are not offered.
HRESULT CaptureGraphBuilder::ControlStream(const GUID*, const GUID*, IBaseFilter*, REFERENCE_TIME*,
                                           REFERENCE_TIME*, WORD, WORD) {
    return traced("ICaptureGraphBuilder2::ControlStream", nullptr, [] { return E_NOTIMPL; });
}

void CaptureGraphBuilder::bringInCrossbar(BaseFilter& filter) {
    auto* source = dynamic_cast<AnalogSource*>(&filter);
    // Calling this again does nothing once the crossbar is in the graph, because crossbarOf finds
    // it by ownership even when it is not connected.
    if (!source || !source->analogInput() || crossbarOf(filter))
        return;
    auto* graph = dynamic_cast<FilterGraph*>(filter.graph());
    if (!graph)
        return; // a source in no graph has nowhere to put its crossbar
    AnalogSource::Crossbar crossbar = source->createCrossbar();
    if (!crossbar.filter)
        return;
    // The graph takes its own reference in addFilter, and the one from createCrossbar is released
    // below. A crossbar without a decoder output stays in the graph unconnected, and the result of
    // connecting is not reported.
    if (SUCCEEDED(graph->addFilter(*crossbar.filter, source->crossbarName())))
        if (crossbar.decoderOutput)
            crossbar.decoderOutput->connect(*source->analogInput(), nullptr);
    crossbar.filter->Release();
}

HRESULT CaptureGraphBuilder::FindInterface(const GUID* category, const GUID* type,
                                           IBaseFilter* filter, REFIID iid, void** object) {
    if (object)
        *object = nullptr;
    char detail[48];
    // The text is built before the arguments are checked, which works because shortName accepts
    // null. snprintf cuts it to 47 characters and a terminator.
    std::snprintf(detail, sizeof detail, "%s,%s,%s", shortName(category), shortName(type),
                  shortName(&iid));
    return traced("ICaptureGraphBuilder2::FindInterface", detail, [&]() -> HRESULT {
        if (!object || !filter)
            return E_POINTER;
        auto* ours = dynamic_cast<BaseFilter*>(filter);
        if (!ours)
            return E_NOINTERFACE;
        return findInterface(category, type, *ours, iid, object);
    });
}

HRESULT CaptureGraphBuilder::findInterface(const GUID* category, const GUID* type,
                                           BaseFilter& filter, REFIID iid, void** object) {
    // A downstream search cannot reach the crossbar, so it leaves the graph as it is. The other
    // searches may look upstream and need the crossbar in place first.
    if (!category || *category != LOOK_DOWNSTREAM_ONLY)
        bringInCrossbar(filter);
    // Neither one-way search asks the given filter or its pins, and type plays no part in them.
    if (category && *category == LOOK_UPSTREAM_ONLY)
        return searchFrom(filter, PINDIR_INPUT, iid, object) ? S_OK : E_NOINTERFACE;
    if (category && *category == LOOK_DOWNSTREAM_ONLY)
        return searchFrom(filter, PINDIR_OUTPUT, iid, object) ? S_OK : E_NOINTERFACE;
    if (!category) {
        // Without a category the search widens from the filter and its pins to downstream and then
        // upstream, and the first hit ends it. The type is not looked at here either.
        bool found = offers(filter, iid, object) ||
                     searchFrom(filter, PINDIR_OUTPUT, iid, object) ||
                     searchFrom(filter, PINDIR_INPUT, iid, object);
        return found ? S_OK : E_NOINTERFACE;
    }
    // Connected pins are accepted, so an interface can still be found after the stream has been
    // rendered. A missing pin gives E_FAIL, while a pin with no such interface near it gives
    // E_NOINTERFACE.
    BasePin* pin = findPin(filter, PINDIR_OUTPUT, category, type, false);
    if (!pin)
        return E_FAIL;
    // The chosen pin is asked before its filter, so an interface that both offer comes from the
    // pin of the requested category. Downstream is limited to this pin's branch, but upstream
    // starts from the whole filter.
    bool found = SUCCEEDED(pin->queryInternal(iid, object)) ||
                 SUCCEEDED(filter.queryInternal(iid, object)) ||
                 searchDownstreamOfPin(*pin, iid, object) ||
                 searchFrom(filter, PINDIR_INPUT, iid, object);
    return found ? S_OK : E_NOINTERFACE;
}

HRESULT CaptureGraphBuilder::RenderStream(const GUID* category, const GUID* type, IUnknown* source,
                                          IBaseFilter* intermediate, IBaseFilter* sink) {
    char detail[48];
    std::snprintf(detail, sizeof detail, "%s,%s", shortName(category), shortName(type));
    return traced("ICaptureGraphBuilder2::RenderStream", detail,
                  [&] { return renderStream(category, type, source, intermediate, sink); });
}

HRESULT CaptureGraphBuilder::renderStream(const GUID* category, const GUID* type, IUnknown* source,
                                          IBaseFilter* intermediate, IBaseFilter* sink) {
    if (!source)
        return E_POINTER;
    // At least one target is needed, because no default renderer is added.
    if (!intermediate && !sink)
        return E_INVALIDARG;
    FilterGraph* graph = this->graph();
    auto* middle = intermediate ? dynamic_cast<BaseFilter*>(intermediate) : nullptr;
    auto* end = sink ? dynamic_cast<BaseFilter*>(sink) : nullptr;
    if ((intermediate && !middle) || (sink && !end))
        return E_NOINTERFACE;
    // The client must add the intermediate filter and the sink to this graph beforehand; they are
    // not added here.
    if ((middle && !graph->contains(*middle)) || (end && !graph->contains(*end)))
        return VFW_E_NOT_IN_GRAPH;

    HRESULT result = S_OK;
    // A pin given as source is used as it stands: category, type and the crossbar step apply only
    // when the source is a filter.
    BasePin* start = dynamic_cast<BasePin*>(source);
    if (!start) {
        auto* filter = dynamic_cast<BaseFilter*>(source);
        if (!filter)
            return E_NOINTERFACE;
        if (!graph->contains(*filter))
            return VFW_E_NOT_IN_GRAPH;
        bringInCrossbar(*filter);
        bool preview = category && *category == PIN_CATEGORY_PREVIEW;
        // Only a free pin will do, since the stream is about to be connected from it.
        start = findPin(*filter, PINDIR_OUTPUT, category, type, true);
        if (!start && preview) {
            // No preview pin: split the capture pin with a Smart Tee and render its preview.
            BasePin* capture = findPin(*filter, PINDIR_OUTPUT, &PIN_CATEGORY_CAPTURE, type, true);
            if (!capture)
                return E_FAIL;
            IBaseFilter* created = nullptr;
            // The reference in created is held until the Release below, separately from the one
            // addFilter takes, so the tee outlives a removeFilter on the failure path.
            HRESULT hr = CoCreateInstance(CLSID_SmartTee, nullptr, CLSCTX_INPROC_SERVER,
                                          IID_IBaseFilter, reinterpret_cast<void**>(&created));
            if (FAILED(hr))
                return hr;
            auto* tee = dynamic_cast<BaseFilter*>(created);
            hr = tee ? graph->addFilter(*tee, u"Smart Tee") : E_NOINTERFACE;
            if (SUCCEEDED(hr)) {
                BasePin* teeInput = findPin(*tee, PINDIR_INPUT, nullptr, nullptr, true);
                // Intelligent connection lets a format converter sit between the capture pin and
                // the tee. If that fails, the tee is removed again so that it does not linger
                // unconnected.
                hr = teeInput ? graph->connectIntelligent(*capture, *teeInput) : E_FAIL;
                if (FAILED(hr))
                    graph->removeFilter(*tee);
            }
            // The type is not asked for again, as it was already applied in choosing the capture
            // pin. The pin found remains valid after created is released, because the graph holds
            // the tee.
            if (SUCCEEDED(hr))
                start = findPin(*tee, PINDIR_OUTPUT, &PIN_CATEGORY_PREVIEW, nullptr, true);
            created->Release();
            if (FAILED(hr))
                return hr;
            // This is a success code. It is returned once the remaining links succeed and tells
            // the client that the preview comes from the Smart Tee.
            result = VFW_S_NOPREVIEWPIN;
        }
        if (!start)
            return E_FAIL;
    }

    BasePin* current = start;
    // Each round joins the current output to the next filter and moves on to that filter's first
    // free output. With both filters given, the links are start to middle, then middle to end;
    // with a null intermediate, start goes straight to the sink.
    for (BaseFilter* next : {middle, end}) {
        if (!next)
            continue;
        // This catches an intermediate filter with no free output. A sink normally has none
        // either, but by then the loop is over.
        if (!current)
            return E_FAIL;
        BasePin* input = findPin(*next, PINDIR_INPUT, nullptr, nullptr, true);
        if (!input)
            return E_FAIL;
        HRESULT hr = graph->connectIntelligent(*current, *input);
        if (FAILED(hr))
            return hr;
        current = findPin(*next, PINDIR_OUTPUT, nullptr, nullptr, true);
    }
    return result;
}

HRESULT CaptureGraphBuilder::FindPin(IUnknown* source, PIN_DIRECTION direction,
                                     const GUID* category, const GUID* type, BOOL unconnected,
                                     int index, IPin** pin) {
    if (pin)
        *pin = nullptr;
    return traced("ICaptureGraphBuilder2::FindPin", nullptr, [&]() -> HRESULT {
        if (!source || !pin)
            return E_POINTER;
        BasePin* found = nullptr;
        if (auto* asPin = dynamic_cast<BasePin*>(source)) {
            // A pin is a list of one candidate, so any index other than 0 finds nothing, and the
            // pin must still meet the same conditions as a filter's pins.
            if (index == 0 && matchesPin(*asPin, direction, category, type, unconnected != FALSE))
                found = asPin;
        } else if (auto* filter = dynamic_cast<BaseFilter*>(source)) {
            found = findPin(*filter, direction, category, type, unconnected != FALSE, index);
        } else {
            return E_NOINTERFACE;
        }
        if (!found)
            return E_FAIL;
        found->AddRef();
        *pin = found;
        return S_OK;
    });
}

HRESULT createCaptureGraphBuilder(REFIID iid, void** object) {
    return createObject<CaptureGraphBuilder>(iid, object);
}

} // namespace platform
