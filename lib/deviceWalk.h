// One walk over the system's list of video input devices, shared by the operations that walk it.
#pragma once

#include "win32/platform.h"

// One walk over the video input category: the system device enumerator and its class
// enumerator. Each operation keeps its own messages, results and release order.
class deviceWalk {
  public:
    // The creation's failure; S_FALSE when the category has no class enumerator (the system
    // enumerator is then released again); S_OK when the walk can start.
    HRESULT begin() {
        HRESULT hr = CoCreateInstance(CLSID_SystemDeviceEnum, nullptr, CLSCTX_INPROC_SERVER,
                                      IID_ICreateDevEnum, reinterpret_cast<void**>(&pDevEnum));
        if (FAILED(hr)) {
            return hr;
        }
        hr = pDevEnum->CreateClassEnumerator(CLSID_CVidCapClassManager, &pEnum, 0);
        if (hr != S_OK) {
            pDevEnum->Release();
            pDevEnum = nullptr;
            return S_FALSE;
        }
        return S_OK;
    }

    // The next moniker, which the caller releases; false at the end of the list.
    bool next(IMoniker** moniker, ULONG* fetched) {
        return pEnum->Next(1, moniker, fetched) == S_OK;
    }

    void end(bool systemEnumeratorFirst) {
        if (systemEnumeratorFirst) {
            pDevEnum->Release();
            pEnum->Release();
        } else {
            pEnum->Release();
            pDevEnum->Release();
        }
        pDevEnum = nullptr;
        pEnum = nullptr;
    }

  private:
    ICreateDevEnum* pDevEnum = nullptr;
    IEnumMoniker* pEnum = nullptr;
};
