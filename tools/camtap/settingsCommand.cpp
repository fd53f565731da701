// camtap settings: the device's settings window, returning when it closes.
#include "commands.h"
#include "deviceChoice.h"
#include "toolText.h"

namespace camtap_tool {

int settingsCommand(camTap& library, const options& parsed, std::FILE*, std::FILE* err) {
    int device = 0;
    if (!findDevice(parsed, device, err)) {
        return exitFailure;
    }
    // showSettings returns at once and the window's thread is detached; to return when the
    // window closes, the tool binds the device and shows its frame itself, on its own thread.
    IBaseFilter* filter = nullptr;
    WCHAR wideName[255] = {};
    char name[255] = {};
    HRESULT hr = library.bindSourceFilter(&filter, device, wideName, name);
    if (hr != S_OK) {
        if (filter) {
            filter->Release();
        }
        std::fprintf(err, "camtap: cannot open %s: it is busy or failed to start\n",
                     nameOf(device).c_str());
        return exitFailure;
    }
    // The frame is shown here rather than through the library's openPropertyFrame, which
    // cannot tell that no window came up (no display, say).
    ISpecifyPropertyPages* pages = nullptr;
    hr = filter->QueryInterface(IID_ISpecifyPropertyPages, reinterpret_cast<void**>(&pages));
    if (FAILED(hr)) {
        filter->Release();
        std::fprintf(err, "camtap: %s has no settings window\n", nameOf(device).c_str());
        return exitFailure;
    }
    CAUUID pageIds = {};
    hr = pages->GetPages(&pageIds);
    pages->Release();
    if (SUCCEEDED(hr)) {
        IUnknown* object = filter;
        hr = OleCreatePropertyFrame(nullptr, 0, 0, wideName, 1, &object, pageIds.cElems,
                                    pageIds.pElems, 0, 0, nullptr);
        CoTaskMemFree(pageIds.pElems);
    }
    filter->Release();
    if (FAILED(hr)) {
        std::fprintf(err, "camtap: the settings window of %s could not be shown: %s\n",
                     nameOf(device).c_str(), reasonOf(hr).c_str());
        return exitFailure;
    }
    return exitOk;
}

} // namespace camtap_tool
