/*
 * Keeps a DirectShow graph made of the platform's own filters: it holds them under unique names,
 * joins their pins, and moves them together between stopped, paused and running. The COM methods
 * check their arguments inside traced() and then call untraced members such as addFilter,
 * connectIntelligent and run, which also call one another. Membership, names and state_ share one
 * recursive lock, so a nested stop or pause can take it again. Each state change first asks
 * upstreamFirst for an order derived from the current pin connections, then walks it forwards or
 * backwards. Taking a filter out runs the other way from adding it: stop the graph, break the
 * connections, leave the graph, and only then give up the reference.
 */
#include "graph/filter_graph.h"

#include "core/classes.h"
#include "core/tracing.h"
#include "graph/enumerators.h"
#include "graph/pins.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

namespace platform {

namespace {

// The cast yields null both for a null pointer and for a filter of another implementation, so
// callers may use it before their own null check and must test the result.
BaseFilter* ourFilter(IBaseFilter* filter) {
    return dynamic_cast<BaseFilter*>(filter);
}

BasePin* ourPin(IPin* pin) {
    return dynamic_cast<BasePin*>(pin);
}

// A caller's pin as ours: E_POINTER for none, E_NOINTERFACE for a pin we did not make.
HRESULT resolvePin(IPin* pin, BasePin*& ours) {
    if (!pin)
        return E_POINTER;
    // The output is written even on failure, where it becomes null.
    ours = ourPin(pin);
    return ours ? S_OK : E_NOINTERFACE;
}

// A pin as the call log names it: "filter/pin", cut to fit.
void pinDetail(char (&detail)[48], BasePin& pin) {
    narrowName(detail, sizeof detail, pin.filter().name());
    size_t used = std::strlen(detail);
    // Needs room for the slash, one character and the terminator. With 45 characters used, 47 < 48
    // holds and the pin name gets 2 bytes, one character and its null; with 46 used, the filter
    // name stands alone.
    if (used + 2 < sizeof detail) {
        detail[used] = '/';
        narrowName(detail + used + 1, sizeof detail - used - 1, pin.name());
    }
}

// Both pins are checked for null before either is resolved.
HRESULT resolvePins(IPin* output, IPin* input, BasePin*& from, BasePin*& to) {
    if (!output || !input)
        return E_POINTER;
    from = ourPin(output);
    to = ourPin(input);
    return from && to ? S_OK : E_NOINTERFACE;
}

// The lowest-numbered pin of that direction, or null; connectIntelligent takes a converter's input
// and output this way.
BasePin* firstPin(BaseFilter& filter, PIN_DIRECTION direction) {
    for (int i = 0; i < filter.pinCount(); ++i)
        if (filter.pin(i)->direction() == direction)
            return filter.pin(i);
    return nullptr;
}

bool offersSubtype(BasePin& pin, const GUID& subtype) {
    // The filter's lock is held over the whole walk, so the index keeps its meaning from one
    // mediaType call to the next. The walk ends at the first index the pin has no type for.
    RecursiveMutexLock lock(pin.filter().filterLock());
    MediaType type;
    for (int i = 0; pin.mediaType(i, type); ++i)
        if (type->subtype == subtype)
            return true;
    return false;
}

// The format converters intelligent connect may put between two pins.
struct Converter {
    const CLSID& classId;
    const GUID& input;
    const char16_t* name;
};
// The order is the order of trial: one row per input subtype, uncompressed ones first. A source
// offering both YUY2 and MJPG is tried with the colour converter before the MJPEG decompressor,
// and the same class can be tried again for a later row.
const Converter converters[] = {
    {CLSID_Colour, MEDIASUBTYPE_YUY2, u"Color Space Converter"},
    {CLSID_Colour, MEDIASUBTYPE_UYVY, u"Color Space Converter"},
    {CLSID_Colour, MEDIASUBTYPE_NV12, u"Color Space Converter"},
    {CLSID_Colour, MEDIASUBTYPE_I420, u"Color Space Converter"},
    {CLSID_Colour, MEDIASUBTYPE_Y800, u"Color Space Converter"},
    {CLSID_Colour, MEDIASUBTYPE_Y10, u"Color Space Converter"},
    {CLSID_Colour, MEDIASUBTYPE_Y12, u"Color Space Converter"},
    {CLSID_Colour, MEDIASUBTYPE_Y16, u"Color Space Converter"},
    {CLSID_Colour, MEDIASUBTYPE_RGB24, u"Color Space Converter"},
    {CLSID_MjpegDec, MEDIASUBTYPE_MJPG, u"MJPEG Decompressor"},
};

// One less than the array size leaves room for the terminating null when a name is copied into a
// fixed buffer of MAX_FILTER_NAME characters.
constexpr size_t kMaxName = MAX_FILTER_NAME - 1;

} // namespace

FilterGraph::~FilterGraph() {
    // Filters must be stopped before their pins are taken apart.
    stop();
    // Every connection is broken before the first filter is released. With a single loop, a
    // released filter could be destroyed while a later one still had it as a peer.
    for (BaseFilter* filter : filters_)
        disconnectAll(*filter);
    for (BaseFilter* filter : filters_) {
        filter->joinGraph(nullptr, {});
        filter->Release();
    }
    MutexLock lock(eventMutex_);
    if (eventHandle_)
        CloseHandle(eventHandle_);
}

HRESULT FilterGraph::QueryInterface(REFIID iid, void** object) {
    if (!object)
        return E_POINTER;
    *object = nullptr;
    return traced(queryInterfaceName(iid), nullptr, [&] { return queryInternal(iid, object); });
}

HRESULT FilterGraph::queryInternal(REFIID iid, void** object) {
    *object = nullptr;
    // The class inherits IUnknown along several paths. Answering it always through IGraphBuilder
    // keeps the pointer the same for each query, which COM requires for comparing object identity.
    if (iid == IID_IUnknown || iid == IID_IFilterGraph || iid == IID_IGraphBuilder)
        return handOut(static_cast<IGraphBuilder*>(this), object);
    // IDispatch is reachable through both IMediaControl and IMediaEventEx, so one of them has to
    // be chosen; automation calls land on the IMediaControl side.
    if (iid == IID_IMediaControl || iid == IID_IDispatch)
        return handOut(static_cast<IMediaControl*>(this), object);
    if (iid == IID_IMediaFilter || iid == IID_IPersist)
        return handOut(static_cast<IMediaFilter*>(this), object);
    if (iid == IID_IMediaEvent || iid == IID_IMediaEventEx)
        return handOut(static_cast<IMediaEventEx*>(this), object);
    if (iid == IID_IMediaEventSink)
        return handOut(static_cast<IMediaEventSink*>(this), object);
    return E_NOINTERFACE;
}

// ---- IFilterGraph ----

HRESULT FilterGraph::AddFilter(IBaseFilter* filter, LPCWSTR name) {
    char detail[48] = "";
    if (name)
        narrowName(detail, sizeof detail, name);
    return traced("IFilterGraph::AddFilter", detail, [&]() -> HRESULT {
        if (!filter)
            return E_POINTER;
        BaseFilter* ours = ourFilter(filter);
        if (!ours)
            return E_INVALIDARG;
        return addFilter(*ours, name ? std::u16string(name) : std::u16string());
    });
}

HRESULT FilterGraph::addFilter(BaseFilter& filter, const std::u16string& name) {
    RecursiveMutexLock lock(lock_);
    // The second test catches a filter that belongs to a different graph, which this graph's own
    // list cannot show.
    if (contains(filter) || filter.graph())
        return E_INVALIDARG; // already in this or another graph
    std::u16string unique = uniqueName(name.empty() ? std::u16string(u"Filter") : name);
    // Compared with the cut name, so shortening alone does not count as renaming. A second
    // "Grabber" is stored as "Grabber 0001" and reported with VFW_S_DUPLICATE_NAME, while an
    // over-long name that is free once cut gives S_OK. A caller that passed no name gets S_OK too,
    // even if "Filter" had to be numbered.
    bool renamed = unique != name.substr(0, kMaxName);
    // This is the graph's own reference, given back by removeFilter or the destructor.
    filter.AddRef();
    filters_.insert(filters_.begin(), &filter);
    filter.joinGraph(asFilterGraph(), unique);
    return renamed && !name.empty() ? VFW_S_DUPLICATE_NAME : S_OK;
}

// A duplicate gets " 0001", " 0002", ... with the base cut so that the whole fits.
std::u16string FilterGraph::uniqueName(std::u16string name) {
    // Cutting comes before the lookup because stored names are already cut; two long names that
    // differ only past the limit therefore count as duplicates.
    if (name.size() > kMaxName)
        name.resize(kMaxName);
    if (!nameTaken(name))
        return name;
    for (int n = 1;; ++n) {
        char suffix[16];
        std::snprintf(suffix, sizeof suffix, " %04d", n);
        std::u16string tail(suffix, suffix + std::char_traits<char>::length(suffix));
        // The cut depends on the tail's length: " 0001" takes 5 characters, so a full-length name
        // loses its last 5. Past 9999 the number grows a digit and the base gives up one more.
        std::u16string candidate = name.substr(0, kMaxName - tail.size()) + tail;
        if (!nameTaken(candidate))
            return candidate;
    }
}

bool FilterGraph::nameTaken(const std::u16string& name) {
    return std::any_of(filters_.begin(), filters_.end(),
                       [&](BaseFilter* f) { return f->name() == name; });
}

HRESULT FilterGraph::RemoveFilter(IBaseFilter* filter) {
    char detail[48] = "";
    // Resolved outside the traced call so that the log can show the filter's name; a null filter
    // resolves to null and is rejected below.
    BaseFilter* ours = ourFilter(filter);
    if (ours)
        narrowName(detail, sizeof detail, ours->name());
    return traced("IFilterGraph::RemoveFilter", detail, [&]() -> HRESULT {
        if (!filter)
            return E_POINTER;
        if (!ours)
            return VFW_E_NOT_FOUND;
        return removeFilter(*ours);
    });
}

HRESULT FilterGraph::removeFilter(BaseFilter& filter) {
    {
        RecursiveMutexLock lock(lock_);
        // The iterator stays valid up to the erase, since stop() and disconnectAll() do not change
        // the list.
        auto found = std::find(filters_.begin(), filters_.end(), &filter);
        if (found == filters_.end())
            return VFW_E_NOT_FOUND;
        // Pins cannot be taken apart while samples flow: removing a filter from a graph that is
        // not stopped stops the graph first.
        if (state_ != State_Stopped)
            stop();
        disconnectAll(filter);
        filter.joinGraph(nullptr, {});
        filters_.erase(found);
    }
    // Released after the lock's scope has closed, so that if this is the last reference the
    // filter's destructor does not run under the graph lock. The argument may dangle from here on
    // unless the caller holds a reference of its own.
    filter.Release();
    return S_OK;
}

void FilterGraph::disconnectAll(BaseFilter& filter) {
    for (int i = 0; i < filter.pinCount(); ++i) {
        BasePin* pin = filter.pin(i);
        BasePin* peer = pin->peer();
        if (!peer)
            continue;
        peer->AddRef(); // the peer's filter must outlive both halves of the break
        // Both ends are told, because each pin's disconnect is called separately. The peer pointer
        // was read before the break and is not read again from the pin afterwards.
        peer->disconnect();
        pin->disconnect();
        peer->Release();
    }
}

bool FilterGraph::contains(BaseFilter& filter) {
    RecursiveMutexLock lock(lock_);
    return std::find(filters_.begin(), filters_.end(), &filter) != filters_.end();
}

std::vector<BaseFilter*> FilterGraph::filters() {
    RecursiveMutexLock lock(lock_);
    // Returns a copy, so a caller can walk it without the lock; the pointers carry no references
    // and stay valid only while something else keeps the filters alive.
    return filters_;
}

HRESULT FilterGraph::EnumFilters(IEnumFilters** filters) {
    if (filters)
        *filters = nullptr;
    return traced("IFilterGraph::EnumFilters", nullptr, [&]() -> HRESULT {
        if (!filters)
            return E_POINTER;
        // The lock covers both the copy and the building of the enumerator, so no filter can be
        // removed and freed before the enumerator holds it. Filters added later do not show up in
        // this snapshot.
        RecursiveMutexLock lock(lock_);
        std::vector<IBaseFilter*> snapshot(filters_.begin(), filters_.end());
        *filters = new FilterEnumerator(std::move(snapshot));
        return S_OK;
    });
}

HRESULT FilterGraph::FindFilterByName(LPCWSTR name, IBaseFilter** filter) {
    if (filter)
        *filter = nullptr;
    return traced("IFilterGraph::FindFilterByName", nullptr, [&]() -> HRESULT {
        if (!name || !filter)
            return E_POINTER;
        RecursiveMutexLock lock(lock_);
        for (BaseFilter* candidate : filters_) {
            if (candidate->name() == name) {
                // The reference is taken while the lock still keeps removeFilter from dropping the
                // graph's own.
                candidate->AddRef();
                *filter = candidate;
                return S_OK;
            }
        }
        return VFW_E_NOT_FOUND;
    });
}

HRESULT FilterGraph::ConnectDirect(IPin* output, IPin* input, const AM_MEDIA_TYPE* type) {
    return traced("IFilterGraph::ConnectDirect", nullptr, [&]() -> HRESULT {
        BasePin* from = nullptr;
        BasePin* to = nullptr;
        if (HRESULT hr = resolvePins(output, input, from, to); FAILED(hr))
            return hr;
        return from->connect(*to, type);
    });
}

HRESULT FilterGraph::Reconnect(IPin* pin) {
    return traced("IFilterGraph::Reconnect", nullptr, [&]() -> HRESULT {
        BasePin* ours = nullptr;
        if (HRESULT hr = resolvePin(pin, ours); FAILED(hr))
            return hr;
        BasePin* peer = ours->peer();
        if (!peer)
            return VFW_E_NOT_CONNECTED;
        // The caller may pass either end; the pair is sorted by direction because connect is
        // called on the output pin.
        BasePin* output = ours->direction() == PINDIR_OUTPUT ? ours : peer;
        BasePin* input = output == ours ? peer : ours;
        // The agreed type is fetched before the break, and the new connection is made with that
        // type instead of a fresh negotiation.
        MediaType type = output->connectionType();
        // Both pins are held until the end, so neither goes away between the break and the new
        // connection.
        input->AddRef();
        output->AddRef();
        // Each step runs only if the one before it succeeded, and the first failure is what the
        // caller gets; the former connection is not restored.
        HRESULT hr = input->disconnect();
        if (SUCCEEDED(hr))
            hr = output->disconnect();
        if (SUCCEEDED(hr))
            hr = output->connect(*input, &type.get());
        output->Release();
        input->Release();
        return hr;
    });
}

HRESULT FilterGraph::Disconnect(IPin* pin) {
    char detail[48] = "";
    if (BasePin* named = pin ? ourPin(pin) : nullptr)
        pinDetail(detail, *named);
    return traced("IFilterGraph::Disconnect", detail, [&]() -> HRESULT {
        BasePin* ours = nullptr;
        if (HRESULT hr = resolvePin(pin, ours); FAILED(hr))
            return hr;
        // Only the given pin is asked to disconnect. Reconnect and disconnectAll call both ends
        // themselves.
        return ours->disconnect();
    });
}

// The sources pace themselves on the monotonic clock; there is no reference clock to choose.
HRESULT FilterGraph::SetDefaultSyncSource() {
    return traced("IFilterGraph::SetDefaultSyncSource", nullptr, [] { return S_OK; });
}

// ---- IGraphBuilder ----

HRESULT FilterGraph::Connect(IPin* output, IPin* input) {
    return traced("IGraphBuilder::Connect", nullptr, [&]() -> HRESULT {
        BasePin* from = nullptr;
        BasePin* to = nullptr;
        if (HRESULT hr = resolvePins(output, input, from, to); FAILED(hr))
            return hr;
        return connectIntelligent(*from, *to);
    });
}

HRESULT FilterGraph::connectIntelligent(BasePin& output, BasePin& input) {
    HRESULT direct = output.connect(input, nullptr);
    // These results are final: either the pins are joined, or the cause is one that a converter
    // between them would not change, such as a running graph or a wrong direction. Other failures
    // are treated as a format mismatch and go on to the converters.
    if (SUCCEEDED(direct) || direct == VFW_E_ALREADY_CONNECTED || direct == VFW_E_NOT_STOPPED ||
        direct == VFW_E_INVALID_DIRECTION || direct == E_OUTOFMEMORY)
        return direct;
    HRESULT failure = VFW_E_CANNOT_CONNECT;
    for (const Converter& converter : converters) {
        if (!offersSubtype(output, converter.input))
            continue;
        IBaseFilter* created = nullptr;
        if (FAILED(CoCreateInstance(converter.classId, nullptr, CLSCTX_INPROC_SERVER,
                                    IID_IBaseFilter, reinterpret_cast<void**>(&created))))
            continue;
        // Starts out with the one reference CoCreateInstance returned. A filter of another class,
        // or one lacking an input or output pin, is skipped and simply released below.
        BaseFilter* filter = ourFilter(created);
        BasePin* in = filter ? firstPin(*filter, PINDIR_INPUT) : nullptr;
        BasePin* out = filter ? firstPin(*filter, PINDIR_OUTPUT) : nullptr;
        // A duplicate name is still a success: a second colour converter joins as "Color Space
        // Converter 0001". The filter has to be in the graph before its pins are connected, so
        // that a failed attempt can be undone by removeFilter.
        if (in && out && SUCCEEDED(addFilter(*filter, converter.name))) {
            HRESULT hr = output.connect(*in, nullptr);
            if (SUCCEEDED(hr))
                hr = out->connect(input, nullptr);
            if (SUCCEEDED(hr)) {
                // The graph's reference alone now keeps the converter alive.
                created->Release();
                return S_OK;
            }
            // Running out of memory is remembered and replaces the general failure code, but the
            // remaining converters are still tried and a later success wins.
            if (hr == E_OUTOFMEMORY)
                failure = hr;
            // Also breaks the first half if only output to converter had connected, leaving the
            // output free for the next row. The creation reference is still held, so the filter
            // lives until the release below.
            removeFilter(*filter);
        }
        created->Release();
    }
    return failure;
}

// No video window renderer exists here; graphs end in a null renderer the client adds.
HRESULT FilterGraph::Render(IPin* /*output*/) {
    return traced("IGraphBuilder::Render", nullptr, [] { return VFW_E_CANNOT_RENDER; });
}

// No file sources here.
HRESULT FilterGraph::RenderFile(LPCWSTR, LPCWSTR) {
    return traced("IGraphBuilder::RenderFile", nullptr, [] { return E_NOTIMPL; });
}

HRESULT FilterGraph::AddSourceFilter(LPCWSTR, LPCWSTR, IBaseFilter** filter) {
    if (filter)
        *filter = nullptr;
    return traced("IGraphBuilder::AddSourceFilter", nullptr, [] { return E_NOTIMPL; });
}

HRESULT FilterGraph::SetLogFile(DWORD_PTR) {
    return traced("IGraphBuilder::SetLogFile", nullptr, [] { return S_OK; });
}

HRESULT FilterGraph::Abort() {
    return traced("IGraphBuilder::Abort", nullptr, [] { return S_OK; });
}

HRESULT FilterGraph::ShouldOperationContinue() {
    return traced("IGraphBuilder::ShouldOperationContinue", nullptr, [] { return S_OK; });
}

// ---- IDispatch ----

HRESULT FilterGraph::GetTypeInfoCount(UINT* count) {
    if (count)
        *count = 0;
    return traced("IDispatch::GetTypeInfoCount", nullptr, [] { return E_NOTIMPL; });
}

HRESULT FilterGraph::GetTypeInfo(UINT, LCID, ITypeInfo** info) {
    if (info)
        *info = nullptr;
    return traced("IDispatch::GetTypeInfo", nullptr, [] { return E_NOTIMPL; });
}

HRESULT FilterGraph::GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) {
    return traced("IDispatch::GetIDsOfNames", nullptr, [] { return E_NOTIMPL; });
}

HRESULT FilterGraph::Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) {
    return traced("IDispatch::Invoke", nullptr, [] { return E_NOTIMPL; });
}

// ---- IMediaControl ----

HRESULT FilterGraph::Run() {
    return traced("IMediaControl::Run", nullptr, [&] { return run(); });
}

HRESULT FilterGraph::Pause() {
    return traced("IMediaControl::Pause", nullptr, [&] { return pause(); });
}

HRESULT FilterGraph::Stop() {
    return traced("IMediaControl::Stop", nullptr, [&] { return stop(); });
}

HRESULT FilterGraph::GetState(LONG milliseconds, OAFilterState* state) {
    return traced("IMediaControl::GetState", nullptr, [&]() -> HRESULT {
        if (!state)
            return E_POINTER;
        FILTER_STATE current;
        // A LONG of -1 converts to the DWORD value INFINITE and so waits without limit. The local
        // is needed because OAFilterState and FILTER_STATE are different types.
        HRESULT hr = getState(static_cast<DWORD>(milliseconds), &current);
        *state = current;
        return hr;
    });
}

HRESULT FilterGraph::RenderFile(BSTR) {
    return traced("IMediaControl::RenderFile", nullptr, [] { return E_NOTIMPL; });
}

HRESULT FilterGraph::AddSourceFilter(BSTR, IDispatch** filter) {
    if (filter)
        *filter = nullptr;
    return traced("IMediaControl::AddSourceFilter", nullptr, [] { return E_NOTIMPL; });
}

HRESULT FilterGraph::get_FilterCollection(IDispatch** collection) {
    if (collection)
        *collection = nullptr;
    return traced("IMediaControl::get_FilterCollection", nullptr, [] { return E_NOTIMPL; });
}

HRESULT FilterGraph::get_RegFilterCollection(IDispatch** collection) {
    if (collection)
        *collection = nullptr;
    return traced("IMediaControl::get_RegFilterCollection", nullptr, [] { return E_NOTIMPL; });
}

// Live sources cue nothing: stopping when ready is stopping.
HRESULT FilterGraph::StopWhenReady() {
    return traced("IMediaControl::StopWhenReady", nullptr, [&] { return stop(); });
}

// ---- IMediaFilter ----

HRESULT FilterGraph::GetClassID(CLSID* classId) {
    return traced("IPersist::GetClassID", nullptr, [&]() -> HRESULT {
        if (!classId)
            return E_POINTER;
        *classId = CLSID_FilterGraph;
        return S_OK;
    });
}

HRESULT FilterGraph::Run(REFERENCE_TIME) {
    return traced("IMediaFilter::Run", nullptr, [&] { return run(); });
}

HRESULT FilterGraph::GetState(DWORD milliseconds, FILTER_STATE* state) {
    return traced("IMediaFilter::GetState", nullptr, [&]() -> HRESULT {
        if (!state)
            return E_POINTER;
        return getState(milliseconds, state);
    });
}

HRESULT FilterGraph::getState(DWORD milliseconds, FILTER_STATE* state) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    // Polls every 5 ms; the lock is held only inside transitionPending, not during the sleep, so
    // other threads can go on changing the graph. A timeout of 0 checks once without waiting. With
    // 12 ms the sleeps start at about 0, 5 and 10, and the loop ends at about 15.
    while (transitionPending() &&
           (milliseconds == INFINITE || std::chrono::steady_clock::now() < deadline))
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    *state = this->state();
    // Checked once more after the wait, so a transition that finishes at the deadline counts as
    // done. On an intermediate result the state given is the one being moved to.
    return transitionPending() ? VFW_S_STATE_INTERMEDIATE : S_OK;
}

HRESULT FilterGraph::SetSyncSource(IReferenceClock*) {
    return traced("IMediaFilter::SetSyncSource", nullptr, [] { return S_OK; });
}

HRESULT FilterGraph::GetSyncSource(IReferenceClock** clock) {
    if (clock)
        *clock = nullptr;
    // Succeeds with a null clock, which is how DirectShow reports that no reference clock is in
    // use.
    return traced("IMediaFilter::GetSyncSource", nullptr,
                  [&]() -> HRESULT { return clock ? S_OK : E_POINTER; });
}

// ---- State ----

FILTER_STATE FilterGraph::state() {
    RecursiveMutexLock lock(lock_);
    return state_;
}

bool FilterGraph::transitionPending() {
    RecursiveMutexLock lock(lock_);
    return std::any_of(filters_.begin(), filters_.end(),
                       [](BaseFilter* f) { return f->transitionPending(); });
}

// Repeatedly takes the first filter whose input peers have all been placed. If a renderer was
// added before its source, the list to place is renderer, source: the renderer's peer is still
// waiting, so the source goes first and the renderer follows. The result describes the connections
// at this moment and must be computed again after they change.
std::vector<BaseFilter*> FilterGraph::upstreamFirst() {
    std::vector<BaseFilter*> ordered;
    // Reversed, so that filters not ordered by any connection come out in the order they were
    // added.
    std::vector<BaseFilter*> left(filters_.rbegin(), filters_.rend());
    auto placed = [&](BaseFilter* f) {
        // A peer that is not among the filters left also counts as placed. This covers one outside
        // this graph, which would otherwise block its neighbour until the loop rule below applied.
        return std::find(ordered.begin(), ordered.end(), f) != ordered.end() ||
               std::find(left.begin(), left.end(), f) == left.end();
    };
    while (!left.empty()) {
        auto ready = std::find_if(left.begin(), left.end(), [&](BaseFilter* f) {
            for (int i = 0; i < f->pinCount(); ++i) {
                BasePin* pin = f->pin(i);
                BasePin* peer = pin->direction() == PINDIR_INPUT ? pin->peer() : nullptr;
                // A filter feeding itself is not made to wait for itself.
                if (peer && &peer->filter() != f && !placed(&peer->filter()))
                    return false;
            }
            return true;
        });
        if (ready == left.end())
            ready = left.begin(); // a loop: break it anywhere
        // Copied out before the erase, which invalidates the iterator.
        ordered.push_back(*ready);
        left.erase(ready);
    }
    return ordered;
}

// Downstream filters get ready before their sources start; sources stop (and join their
// streaming threads) before the filters they feed let go of their pools.
HRESULT FilterGraph::pause() {
    RecursiveMutexLock lock(lock_);
    std::vector<BaseFilter*> order = upstreamFirst();
    // Leaving the stopped state walks downstream filters first; coming from running, the sources
    // are paused first.
    if (state_ == State_Stopped)
        std::reverse(order.begin(), order.end());
    HRESULT result = S_OK;
    for (BaseFilter* filter : order) {
        HRESULT hr = filter->pause();
        // The first failure is kept, but the remaining filters are still paused and the state
        // becomes paused regardless. run() relies on this pair: it sees the failure and calls
        // stop() to bring every filter back.
        if (FAILED(hr) && SUCCEEDED(result))
            result = hr;
    }
    state_ = State_Paused;
    return result;
}

HRESULT FilterGraph::run() {
    RecursiveMutexLock lock(lock_);
    // Repeated calls do not reach the filters a second time.
    if (state_ == State_Running)
        return S_OK;
    if (state_ == State_Stopped) {
        HRESULT hr = pause();
        if (FAILED(hr)) {
            stop();
            return hr;
        }
    }
    // The order is computed under the same lock as the pause above, and is reversed so that each
    // filter is running before anything that feeds it.
    std::vector<BaseFilter*> order = upstreamFirst();
    std::reverse(order.begin(), order.end());
    HRESULT result = S_OK;
    for (BaseFilter* filter : order) {
        HRESULT hr = filter->run(0);
        // One refusal stops the whole graph, including filters already started, so a failed run
        // leaves it stopped even if it had been paused before.
        if (FAILED(hr)) {
            stop();
            return hr;
        }
        // A success other than S_OK, such as a filter still completing its change, turns the
        // overall answer into S_FALSE; the remaining filters are still started.
        if (hr != S_OK)
            result = S_FALSE;
    }
    state_ = State_Running;
    return result;
}

HRESULT FilterGraph::stop() {
    RecursiveMutexLock lock(lock_);
    // Runs whatever the current state is and ignores each filter's result, so that the failure
    // paths of run(), where only some filters may have started, and the destructor can call it
    // unconditionally.
    for (BaseFilter* filter : upstreamFirst())
        filter->stop();
    state_ = State_Stopped;
    return S_OK;
}

// ---- Factory ----

HRESULT createFilterGraph(REFIID iid, void** object) {
    return createObject<FilterGraph>(iid, object);
}

} // namespace platform
