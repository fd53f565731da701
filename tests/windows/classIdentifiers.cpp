// Creates the two filters whose class identifiers our Windows header defines, through the
// system's COM: a wrong digit in either shows as a class that is not registered.
#include "win32/platform.h"

#include <cstdio>

namespace {

bool create(const char* name, REFCLSID classId, REFIID interfaceId, const char* interfaceName) {
    IUnknown* object = nullptr;
    HRESULT hr = CoCreateInstance(classId, nullptr, CLSCTX_INPROC_SERVER, interfaceId,
                                  reinterpret_cast<void**>(&object));
    if (FAILED(hr)) {
        printf("%s: not created (0x%08lx)\n", name, static_cast<unsigned long>(hr));
        return false;
    }
    printf("%s: created with %s\n", name, interfaceName);
    object->Release();
    return true;
}

} // namespace

int main() {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    bool grabber =
        create("CLSID_SampleGrabber", CLSID_SampleGrabber, IID_ISampleGrabber, "ISampleGrabber");
    bool renderer =
        create("CLSID_NullRenderer", CLSID_NullRenderer, IID_IBaseFilter, "IBaseFilter");
    CoUninitialize();
    return grabber && renderer ? 0 : 1;
}
