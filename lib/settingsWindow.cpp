// A device's own settings dialog, shown on a thread of its own with a filter instance of its
// own, so that the caller's loop and the running graph are not touched.
#include "camTap.h"

#include "captureDevice.h"

#include <cstdio>
#include <cstring>

void camTap::showSettings(int deviceId) {
    if (!isDeviceOpen(deviceId)) {
        return;
    }

    // Bound by position into names of its own: the slot keeps the name of the device it has
    // open, and the device now at that position, after the list changed, is checked against it.
    IBaseFilter* filter = nullptr;
    WCHAR wName[sizeof(captureDevice::wDeviceName) / sizeof(WCHAR)] = {};
    char name[sizeof(captureDevice::deviceName)] = {};
    HRESULT hr = bindSourceFilter(&filter, deviceId, wName, name);
    if (hr != S_OK) {
        // A bind that succeeded in some other way may still have handed out a reference.
        if (filter) {
            filter->Release();
            filter = nullptr;
        }
        return;
    }
    if (strcmp(name, devices[deviceId]->deviceName) != 0) {
        filter->Release();
        filter = nullptr;
        if (verbose) {
            printf("ERROR: Device %i is now %s, not the open %s: its settings are not shown\n",
                   deviceId, name, devices[deviceId]->deviceName);
        }
        return;
    }

    // The thread owns the filter's reference; without a thread nobody else would release it.
    if (_beginthread(settingsThread, 0, filter) == static_cast<uintptr_t>(-1)) {
        filter->Release();
    }
}

void camTap::settingsThread(void* filter) {
    IBaseFilter* settingsFilter = static_cast<IBaseFilter*>(filter);
    openPropertyFrame(settingsFilter);
    settingsFilter->Release();
}

HRESULT camTap::openPropertyFrame(IBaseFilter* filter) {
    ISpecifyPropertyPages* pProp = nullptr;
    HRESULT hr =
        filter->QueryInterface(IID_ISpecifyPropertyPages, reinterpret_cast<void**>(&pProp));
    if (FAILED(hr)) {
        return hr;
    }

    FILTER_INFO filterInfo;
    memset(&filterInfo, 0, sizeof(filterInfo));
    hr = filter->QueryFilterInfo(&filterInfo);

    IUnknown* pFilterUnk = nullptr;
    filter->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&pFilterUnk));

    CAUUID caGUID;
    memset(&caGUID, 0, sizeof(caGUID));
    pProp->GetPages(&caGUID);
    pProp->Release();
    pProp = nullptr;

    OleCreatePropertyFrame(nullptr, 0, 0, filterInfo.achName, 1, &pFilterUnk, caGUID.cElems,
                           caGUID.pElems, 0, 0, nullptr);

    if (pFilterUnk) {
        pFilterUnk->Release();
    }
    if (filterInfo.pGraph) {
        filterInfo.pGraph->Release();
    }
    CoTaskMemFree(caGUID.pElems);

    return hr;
}
