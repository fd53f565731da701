/*
 * Makes chosen calls fail on request and remembers the calls made most recently. Code that wants
 * this asks injectedFault for a result to impose and passes the outcome to logCall; a test fills
 * the fault table with addFault and reads the log back with loggedCalls. The table and the ring
 * each have their own lock, so any thread may use either. A third table turns known GUIDs into
 * names, and its strings last until exit because the log keeps bare pointers to them.
 */
#include "core/tracing.h"

#include "core/mutex.h"
#include "win32/platform.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <vector>

namespace platform {
namespace {

// One rule: calls to `name` are counted from 1, and the count is compared with `fromCall`. With
// fromCall 3, calls 1 and 2 go through; `once` then fails call 3 alone, and without it call 3 and
// every later one fail.
struct Fault {
    std::string name;
    HRESULT result;
    int fromCall;
    bool once;
    // Kept per rule, not per name, so a rule added later starts its own count at zero.
    int calls = 0;
};

struct FaultTable {
    Mutex mutex;
    std::vector<Fault> faults PLATFORM_GUARDED_BY(mutex);
    // Tells whether `faults` holds anything, so that callers can skip the mutex when it does not.
    // Written only with the mutex held.
    std::atomic<bool> any{false};
};

FaultTable& faultTable() {
    static FaultTable* table = new FaultTable; // used from streaming threads until exit
    return *table;
}

// A fixed ring, so that logging a call never allocates.
struct LogEntry {
    // Only the pointer is kept, so the text must stay valid for as long as the log can be read.
    const char* name;
    char detail[48];
    HRESULT result;
    DWORD thread;
};

// 16384 entries; the next call after that overwrites the oldest.
constexpr size_t kLogCapacity = 1 << 14;

struct CallLogRing {
    Mutex mutex;
    std::vector<LogEntry> entries PLATFORM_GUARDED_BY(mutex) = std::vector<LogEntry>(kLogCapacity);
    // It is not wrapped itself: the slot is `next % kLogCapacity`, and a value above the capacity
    // shows that old entries were lost.
    size_t next PLATFORM_GUARDED_BY(mutex) = 0; // total appended since the last clear
};

CallLogRing& callLogRing() {
    // Never destroyed, for the same reason as the fault table: threads may still log during exit.
    static CallLogRing* ring = new CallLogRing;
    return *ring;
}

// The three strings are built once, so that naming a call on the streaming path allocates nothing.
struct GuidEntry {
    GUID guid;
    std::string name;
    std::string create;
    std::string query;
};

// `#id` takes the identifier's spelling, so the names always match the constant they stand beside.
#define PLATFORM_GUID(id)                                                                          \
    { id, #id, "CoCreateInstance(" #id ")", "QueryInterface(" #id ")" }

const std::vector<GuidEntry>& guidTable() {
    // Never changed or destroyed once built, which keeps the c_str() pointers handed out below
    // valid until exit.
    static const std::vector<GuidEntry>* table = new std::vector<GuidEntry>{
        PLATFORM_GUID(IID_IUnknown),
        PLATFORM_GUID(IID_IClassFactory),
        PLATFORM_GUID(IID_IDispatch),
        PLATFORM_GUID(IID_IPersist),
        PLATFORM_GUID(IID_IPersistStream),
        PLATFORM_GUID(IID_IMoniker),
        PLATFORM_GUID(IID_IEnumMoniker),
        PLATFORM_GUID(IID_IBindCtx),
        PLATFORM_GUID(IID_IPropertyBag),
        PLATFORM_GUID(IID_IErrorLog),
        PLATFORM_GUID(IID_ISpecifyPropertyPages),
        PLATFORM_GUID(CLSID_SystemDeviceEnum),
        PLATFORM_GUID(CLSID_CVidCapClassManager),
        PLATFORM_GUID(CLSID_FilterGraph),
        PLATFORM_GUID(CLSID_CaptureGraphBuilder2),
        PLATFORM_GUID(CLSID_SampleGrabber),
        PLATFORM_GUID(CLSID_NullRenderer),
        PLATFORM_GUID(CLSID_SmartTee),
        PLATFORM_GUID(CLSID_Colour),
        PLATFORM_GUID(CLSID_MjpegDec),
        PLATFORM_GUID(CLSID_CrossbarFilter),
        PLATFORM_GUID(IID_ICreateDevEnum),
        PLATFORM_GUID(IID_IBaseFilter),
        PLATFORM_GUID(IID_IMediaFilter),
        PLATFORM_GUID(IID_IPin),
        PLATFORM_GUID(IID_IEnumPins),
        PLATFORM_GUID(IID_IEnumFilters),
        PLATFORM_GUID(IID_IEnumMediaTypes),
        PLATFORM_GUID(IID_IFilterGraph),
        PLATFORM_GUID(IID_IGraphBuilder),
        PLATFORM_GUID(IID_IMediaControl),
        PLATFORM_GUID(IID_IMediaEvent),
        PLATFORM_GUID(IID_IMediaEventEx),
        PLATFORM_GUID(IID_IMediaEventSink),
        PLATFORM_GUID(IID_IMediaSample),
        PLATFORM_GUID(IID_IMemAllocator),
        PLATFORM_GUID(IID_IMemInputPin),
        PLATFORM_GUID(IID_IReferenceClock),
        PLATFORM_GUID(IID_ICaptureGraphBuilder2),
        PLATFORM_GUID(IID_IAMStreamConfig),
        PLATFORM_GUID(IID_IAMCrossbar),
        PLATFORM_GUID(IID_IAMVideoProcAmp),
        PLATFORM_GUID(IID_IAMCameraControl),
        PLATFORM_GUID(IID_ISampleGrabber),
        PLATFORM_GUID(IID_ISampleGrabberCB),
        PLATFORM_GUID(CLSID_VideoProcAmpPropertyPage),
        PLATFORM_GUID(CLSID_CameraControlPropertyPage),
        PLATFORM_GUID(PIN_CATEGORY_CAPTURE),
        PLATFORM_GUID(PIN_CATEGORY_PREVIEW),
        PLATFORM_GUID(PIN_CATEGORY_ANALOGVIDEOIN),
        PLATFORM_GUID(LOOK_UPSTREAM_ONLY),
        PLATFORM_GUID(LOOK_DOWNSTREAM_ONLY),
        PLATFORM_GUID(MEDIATYPE_Video),
        PLATFORM_GUID(MEDIATYPE_Audio),
        PLATFORM_GUID(MEDIATYPE_Interleaved),
        PLATFORM_GUID(MEDIATYPE_AnalogVideo),
        PLATFORM_GUID(MEDIASUBTYPE_RGB24),
        PLATFORM_GUID(MEDIASUBTYPE_YUY2),
        PLATFORM_GUID(MEDIASUBTYPE_MJPG),
        PLATFORM_GUID(MEDIASUBTYPE_UYVY),
        PLATFORM_GUID(MEDIASUBTYPE_NV12),
        PLATFORM_GUID(MEDIASUBTYPE_I420),
        PLATFORM_GUID(MEDIASUBTYPE_Y800),
        PLATFORM_GUID(MEDIASUBTYPE_Y10),
        PLATFORM_GUID(MEDIASUBTYPE_Y12),
        PLATFORM_GUID(MEDIASUBTYPE_Y16),
        PLATFORM_GUID(FORMAT_VideoInfo),
        PLATFORM_GUID(FORMAT_VideoInfo2),
    };
    return *table;
}

// A linear search; null for a GUID that is not in the table, which the callers turn into a fixed
// "unknown" text.
const GuidEntry* findGuid(const GUID& guid) {
    for (const GuidEntry& entry : guidTable())
        if (entry.guid == guid)
            return &entry;
    return nullptr;
}

} // namespace

std::optional<HRESULT> injectedFault(const char* name) {
    FaultTable& table = faultTable();
    // Relaxed is enough, as the flag only decides whether to look: the rules themselves are read
    // under the mutex.
    if (!table.any.load(std::memory_order_relaxed))
        return std::nullopt;
    MutexLock lock(table.mutex);
    std::optional<HRESULT> result;
    // Every rule with this name counts the call, even when another already matched. If several
    // match, the one added last decides the result.
    for (Fault& fault : table.faults) {
        if (fault.name != name)
            continue;
        int call = ++fault.calls;
        if (call == fault.fromCall || (!fault.once && call > fault.fromCall))
            result = fault.result;
    }
    return result;
}

void logCall(const char* name, const char* detail, HRESULT result) {
    DWORD thread = GetCurrentThreadId();
    CallLogRing& ring = callLogRing();
    MutexLock lock(ring.mutex);
    // With 16384 calls logged, the next one goes to slot 0 again.
    LogEntry& entry = ring.entries[ring.next % kLogCapacity];
    entry.name = name;
    entry.result = result;
    entry.thread = thread;
    // Copies at most 47 characters and fills the rest with zeros, so nothing of an overwritten
    // entry remains; the next line covers a detail that fills the field.
    std::strncpy(entry.detail, detail ? detail : "", sizeof entry.detail - 1);
    entry.detail[sizeof entry.detail - 1] = '\0';
    ++ring.next;
}

const char* guidName(const GUID& guid) {
    const GuidEntry* entry = findGuid(guid);
    return entry ? entry->name.c_str() : "unknown";
}

const char* coCreateInstanceName(const GUID& classId) {
    const GuidEntry* entry = findGuid(classId);
    return entry ? entry->create.c_str() : "CoCreateInstance(unknown)";
}

const char* queryInterfaceName(const GUID& iid) {
    const GuidEntry* entry = findGuid(iid);
    return entry ? entry->query.c_str() : "QueryInterface(unknown)";
}

} // namespace platform

namespace platform {

void addFault(const std::string& name, HRESULT result, int fromCall, bool once) {
    FaultTable& table = faultTable();
    MutexLock lock(table.mutex);
    table.faults.push_back({name, result, fromCall, once});
    // Set after the rule is in place and under the same lock, so it cannot cross with removeFaults
    // and leave the flag at odds with the list.
    table.any.store(true);
}

void removeFaults() {
    FaultTable& table = faultTable();
    MutexLock lock(table.mutex);
    // The call counts go with the rules; adding the same fault again counts from 1.
    table.faults.clear();
    table.any.store(false);
}

std::vector<LoggedCallRecord> loggedCalls() {
    CallLogRing& ring = callLogRing();
    MutexLock lock(ring.mutex);
    std::vector<LoggedCallRecord> result;
    // The oldest entry still held. After 16390 calls this is 6: the loop runs from 6 to 16389,
    // reading slots 6 to 16383 and then 0 to 5, so the result is in calling order.
    size_t first = ring.next > kLogCapacity ? ring.next - kLogCapacity : 0;
    for (size_t i = first; i < ring.next; ++i) {
        const LogEntry& entry = ring.entries[i % kLogCapacity];
        // `detail` becomes a string of its own here, so the record stays right when the slot is
        // overwritten; `name` remains the caller's pointer.
        result.push_back({entry.name, entry.detail, entry.result, entry.thread});
    }
    return result;
}

void clearLoggedCalls() {
    CallLogRing& ring = callLogRing();
    MutexLock lock(ring.mutex);
    // The old entries stay in the ring but are out of reach, since loggedCalls reads only below
    // `next`.
    ring.next = 0;
}

} // namespace platform
