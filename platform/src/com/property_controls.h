// What a property frame shows of an object: the device's controls, each on one page. A device
// source (virtual camera, V4L2 device) implements this beside its DirectShow control interfaces;
// the frame reads it on its UI thread while the window is open.
#pragma once

#include "core/object.h"
#include "win32/device_controls.h"
#include "win32/platform.h"

namespace platform {

// The three control interfaces of a device source, as its QueryInterface hands them out;
// E_NOINTERFACE (and a null object) for any other.
inline HRESULT queryControls(REFIID iid, void** object, IAMVideoProcAmp* procAmp,
                             IAMCameraControl* cameraControl, IPropertyControls* frameControls) {
    *object = nullptr;
    if (iid == IID_IAMVideoProcAmp)
        return handOut(procAmp, object);
    if (iid == IID_IAMCameraControl)
        return handOut(cameraControl, object);
    if (iid == IID_IPropertyControls)
        return handOut(frameControls, object);
    return E_NOINTERFACE;
}

} // namespace platform
