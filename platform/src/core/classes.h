// The class registry behind CoCreateInstance, and the factories of every creatable class.
#pragma once

#include "win32/platform.h"
#include "win32/virtual_camera.h"

namespace platform {

using CreateFunction = HRESULT (*)(REFIID iid, void** object);

// The factory registered for `classId`, or null (CoCreateInstance: REGDB_E_CLASSNOTREG).
CreateFunction findClass(REFCLSID classId);

// Each returns E_NOINTERFACE (and a null object) when the class does not offer `iid`.
HRESULT createSystemDeviceEnum(REFIID iid, void** object);    // devices/
HRESULT createFilterGraph(REFIID iid, void** object);         // graph/
HRESULT createCaptureGraphBuilder(REFIID iid, void** object); // graph/
HRESULT createSampleGrabber(REFIID iid, void** object);       // filters/
HRESULT createNullRenderer(REFIID iid, void** object);        // filters/
HRESULT createSmartTee(REFIID iid, void** object);            // filters/
HRESULT createColourConverter(REFIID iid, void** object);     // filters/ (raw layouts -> RGB24)
HRESULT createMjpegDecompressor(REFIID iid, void** object);   // filters/ (MJPG -> RGB24)

// A fresh source filter for installed camera `cameraIndex` (its position in the installed
// list), as IMoniker::BindToObject hands it out. devices/
HRESULT createVirtualCameraFilter(const platform_testing::VirtualCamera& camera, int cameraIndex,
                                  REFIID iid, void** object);

} // namespace platform
