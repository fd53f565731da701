// The capture graph builder: finds interfaces by pin category and direction, brings in the
// crossbar upstream of analog sources, and renders a source's stream through the Smart Tee and
// format converters.
#pragma once

#include "core/mutex.h"
#include "core/object.h"
#include "graph/base_filter.h"
#include "win32/dshow.h"

namespace platform {

class BasePin;
class FilterGraph;

class CaptureGraphBuilder final : public ICaptureGraphBuilder2,
                                  public InternalQuery,
                                  public TrackedObject {
  public:
    CaptureGraphBuilder() : TrackedObject("CaptureGraphBuilder") {}
    ~CaptureGraphBuilder() override;

    HRESULT QueryInterface(REFIID iid, void** object) override;
    PLATFORM_TRACKED_REFCOUNT
    HRESULT queryInternal(REFIID iid, void** object) override;

    HRESULT SetFiltergraph(IGraphBuilder* graph) override;
    HRESULT GetFiltergraph(IGraphBuilder** graph) override;
    HRESULT SetOutputFileName(const GUID* type, LPCOLESTR file, IBaseFilter** multiplexer,
                              IFileSinkFilter** sink) override;
    HRESULT FindInterface(const GUID* category, const GUID* type, IBaseFilter* filter, REFIID iid,
                          void** object) override;
    HRESULT RenderStream(const GUID* category, const GUID* type, IUnknown* source,
                         IBaseFilter* intermediate, IBaseFilter* sink) override;
    HRESULT ControlStream(const GUID* category, const GUID* type, IBaseFilter* filter,
                          REFERENCE_TIME* start, REFERENCE_TIME* stop, WORD startCookie,
                          WORD stopCookie) override;
    HRESULT AllocCapFile(LPCOLESTR file, DWORDLONG size) override;
    HRESULT CopyCaptureFile(LPOLESTR oldFile, LPOLESTR newFile, int allowEscAbort,
                            IAMCopyCaptureFileProgress* callback) override;
    HRESULT FindPin(IUnknown* source, PIN_DIRECTION direction, const GUID* category,
                    const GUID* type, BOOL unconnected, int index, IPin** pin) override;

  private:
    // The graph, created on first need when the client set none.
    FilterGraph* graph();
    // A source with an analog video input gets its crossbar, added to its graph and
    // connected, the first time anything upstream of it is looked at.
    void bringInCrossbar(BaseFilter& filter);
    HRESULT findInterface(const GUID* category, const GUID* type, BaseFilter& filter, REFIID iid,
                          void** object);
    HRESULT renderStream(const GUID* category, const GUID* type, IUnknown* source,
                         IBaseFilter* intermediate, IBaseFilter* sink);

    Mutex mutex_;
    FilterGraph* graph_ PLATFORM_GUARDED_BY(mutex_) = nullptr; // one reference
};

} // namespace platform
