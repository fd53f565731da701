#include "core/classes.h"
#include "core/tracing.h"

#include <atomic>

namespace platform {
namespace {

// This thread's own initialisation; trivially destructible so that it costs nothing at exit.
struct ThreadApartment {
    unsigned count = 0;          // balanced CoInitializeEx calls still open
    bool singleThreaded = false; // the model chosen by the first of them
};
thread_local ThreadApartment apartment; // this thread only

// Threads holding an MTA initialisation; while there are any, every thread may use COM.
std::atomic<int> mtaThreads{0}; // any thread

bool comUsable() {
    return apartment.count > 0 || mtaThreads.load() > 0;
}

} // namespace
} // namespace platform

HRESULT CoInitializeEx(LPVOID reserved, DWORD coInit) {
    bool singleThreaded = (coInit & COINIT_APARTMENTTHREADED) != 0;
    return platform::traced("CoInitializeEx", singleThreaded ? "STA" : "MTA", [&]() -> HRESULT {
        if (reserved)
            return E_INVALIDARG;
        platform::ThreadApartment& apartment = platform::apartment;
        if (apartment.count > 0) {
            if (apartment.singleThreaded != singleThreaded)
                return RPC_E_CHANGED_MODE;
            ++apartment.count;
            return S_FALSE;
        }
        apartment.count = 1;
        apartment.singleThreaded = singleThreaded;
        if (!singleThreaded)
            platform::mtaThreads.fetch_add(1);
        return S_OK;
    });
}

HRESULT CoInitialize(LPVOID reserved) {
    return CoInitializeEx(reserved, COINIT_APARTMENTTHREADED);
}

void CoUninitialize() {
    platform::ThreadApartment& apartment = platform::apartment;
    // An unbalanced call is ignored, as on Windows.
    if (apartment.count > 0 && --apartment.count == 0 && !apartment.singleThreaded)
        platform::mtaThreads.fetch_sub(1);
    platform::logCall("CoUninitialize", "", S_OK);
}

HRESULT CoCreateInstance(REFCLSID classId, LPUNKNOWN outer, DWORD context, REFIID iid,
                         LPVOID* object) {
    if (!object)
        return E_POINTER;
    *object = nullptr;
    return platform::traced(platform::coCreateInstanceName(classId), platform::guidName(iid),
                            [&]() -> HRESULT {
                                if (!platform::comUsable())
                                    return CO_E_NOTINITIALIZED;
                                platform::CreateFunction create = platform::findClass(classId);
                                // Every platform class is an in-process server.
                                if (!create || (context & CLSCTX_INPROC_SERVER) == 0)
                                    return REGDB_E_CLASSNOTREG;
                                if (outer)
                                    return CLASS_E_NOAGGREGATION;
                                return create(iid, object);
                            });
}
