// Walking the system's list of video input devices: listing, counting and binding by position.
#include "camTap.h"

#include "deviceWalk.h"

#include <cstdio>
#include <cstring>

namespace {

// Names longer than this are cut, so that a terminator always fits the 255-unit buffers.
const int maxNameLength = 254;

const WCHAR descriptionProperty[] = OLESTR("Description");
const WCHAR friendlyNameProperty[] = OLESTR("FriendlyName");

// Keeps the low 8 bits of each UTF-16 unit up to the first zero unit (or the length limit).
void copyNarrow(char* text, const WCHAR* name) {
    // Writes no terminator, so the caller passes a zeroed buffer. A unit of 0x00E9 becomes byte
    // 0xE9, but 0x0416 is cut to 0x16.
    for (int i = 0; i < maxNameLength && name[i] != 0; i++) {
        text[i] = static_cast<char>(name[i] & 0xFF);
    }
}

} // namespace

// Returns the number of devices whose property bag opens and, unless silent, prints each with its
// number. It holds a COM use of its own for the length of the walk; the single exit at the end
// keeps acquire and release paired.
int camTap::enumerateDevices(bool silent) {
    comAcquire();

    if (!silent) {
        printf("\nCAMTAP SPY MODE!\n\n");
    }

    int deviceCounter = 0;
    deviceWalk walk;
    HRESULT hr = walk.begin();
    if (SUCCEEDED(hr)) {
        // S_FALSE passes the test above but means there is no enumerator: nothing to walk or to
        // end, yet the count of 0 is still printed.
        if (hr == S_OK) {
            if (!silent) {
                printf("SETUP: Looking For Capture Devices\n");
            }

            IMoniker* pMoniker = nullptr;
            while (walk.next(&pMoniker, nullptr)) {
                IPropertyBag* pPropBag = nullptr;
                hr = pMoniker->BindToStorage(nullptr, nullptr, IID_IPropertyBag,
                                             reinterpret_cast<void**>(&pPropBag));
                if (FAILED(hr)) {
                    // The walk hands over ownership of each moniker, so this early exit has to
                    // release it too.
                    pMoniker->Release();
                    continue;
                }

                if (!silent) {
                    VARIANT varName;
                    VariantInit(&varName);
                    // Either property is enough to print a line; a device with neither is still
                    // counted.
                    hr = pPropBag->Read(descriptionProperty, &varName, nullptr);
                    if (FAILED(hr)) {
                        hr = pPropBag->Read(friendlyNameProperty, &varName, nullptr);
                    }
                    if (SUCCEEDED(hr)) {
                        pPropBag->Read(friendlyNameProperty, &varName, nullptr);

                        char deviceName[255];
                        // The zero fill supplies the terminator: copyNarrow writes at most 254 of
                        // the 255 chars.
                        memset(deviceName, 0, sizeof(deviceName));
                        copyNarrow(deviceName, varName.bstrVal);
                        printf("SETUP: %i) %s \n", deviceCounter, deviceName);
                    }
                    VariantClear(&varName);
                }

                pPropBag->Release();
                pPropBag = nullptr;
                pMoniker->Release();
                pMoniker = nullptr;

                deviceCounter++;
            }

            walk.end(true);
        }

        if (!silent) {
            printf("SETUP: %i Device(s) found\n\n", deviceCounter);
        }
    }

    comRelease();
    return deviceCounter;
}

// Counts as enumerateDevices does, without messages. It takes no COM use, so the caller must
// already hold one, as the camTap constructor does. A walk that cannot start counts as 0 devices.
int camTap::countDevices() {
    int deviceCounter = 0;
    deviceWalk walk;
    if (walk.begin() != S_OK) {
        return 0;
    }

    IMoniker* pMoniker = nullptr;
    while (walk.next(&pMoniker, nullptr)) {
        IPropertyBag* pPropBag = nullptr;
        HRESULT hr = pMoniker->BindToStorage(nullptr, nullptr, IID_IPropertyBag,
                                             reinterpret_cast<void**>(&pPropBag));
        if (FAILED(hr)) {
            pMoniker->Release();
            continue;
        }
        pPropBag->Release();
        pMoniker->Release();
        deviceCounter++;
    }

    walk.end(false);
    return deviceCounter;
}

// Walks to the moniker at position deviceId (2 is the third one listed), copies its friendly name
// into both buffers and binds it to a source filter, which the caller then owns. Both buffers need
// room for 255 elements. The result is VFW_E_NOT_FOUND when the list ends first or the name cannot
// be read.
HRESULT camTap::bindSourceFilter(IBaseFilter** filter, int deviceId, WCHAR* wName, char* name) {
    deviceWalk walk;
    HRESULT hr = walk.begin();
    if (FAILED(hr)) {
        return hr;
    }
    // S_FALSE is a success code, and returning it would tell the caller that a filter was bound.
    if (hr != S_OK) {
        return VFW_E_NOT_FOUND;
    }

    bool found = false;
    int deviceCounter = 0;
    IMoniker* pMoniker = nullptr;
    ULONG fetched = 0;
    while (!found && walk.next(&pMoniker, &fetched)) {
        if (deviceCounter == deviceId) {
            IPropertyBag* pPropBag = nullptr;
            hr = pMoniker->BindToStorage(nullptr, nullptr, IID_IPropertyBag,
                                         reinterpret_cast<void**>(&pPropBag));
            if (SUCCEEDED(hr)) {
                VARIANT varName;
                VariantInit(&varName);
                hr = pPropBag->Read(friendlyNameProperty, &varName, nullptr);
                if (SUCCEEDED(hr)) {
                    // Terminated here: the buffers may hold a longer name from an earlier bind.
                    int count = 0;
                    while (count < maxNameLength && varName.bstrVal[count] != 0) {
                        wName[count] = varName.bstrVal[count];
                        name[count] = static_cast<char>(varName.bstrVal[count] & 0xFF);
                        count++;
                    }
                    wName[count] = 0;
                    name[count] = 0;

                    hr = pMoniker->BindToObject(nullptr, nullptr, IID_IBaseFilter,
                                                reinterpret_cast<void**>(filter));
                    // Set even when the bind failed: the device was reached, so the walk stops and
                    // the bind's own error is returned.
                    found = true;
                }
                VariantClear(&varName);
                pPropBag->Release();
                pPropBag = nullptr;
            }
        }
        pMoniker->Release();
        pMoniker = nullptr;
        deviceCounter++;
    }

    // Reached on both outcomes, since the loop has no return inside; the walk's two enumerators
    // are released here.
    walk.end(false);

    return found ? hr : VFW_E_NOT_FOUND;
}
