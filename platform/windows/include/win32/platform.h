// The one header the library includes, for a Windows build: the system's own Win32, COM and
// DirectShow headers, plus what a toolchain's copies of them leave out.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif

#include <windows.h>

#include <objbase.h>
#include <oleauto.h>
#include <olectl.h>
#include <process.h>

// The types of device arrival and removal notifications; their functions are looked up at run
// time in cfgmgr32.dll, which has them from Windows 8 on.
#include <cfgmgr32.h>

#include <dshow.h>
#include <dvdmedia.h>
#include <qedit.h>

// The SDK's objbase.h spells wide literals OLESTR("..."); mingw-w64's lacks the macro.
#ifndef OLESTR
#define OLESTR(str) L##str
#endif

// mingw-w64's qedit.h declares the sample grabber's interfaces but not the class identifiers
// of the sample grabber and the null renderer (qedit.dll's filters), and recent Windows SDKs
// ship no qedit.h at all. Defined here with their published values; selectany keeps one copy
// per program, and a library that also defines them (strmiids) is then never drawn on for them.
extern "C" const CLSID DECLSPEC_SELECTANY CLSID_SampleGrabber = {
    0xc1f400a0, 0x3f08, 0x11d3, {0x9f, 0x0b, 0x00, 0x60, 0x08, 0x03, 0x9e, 0x37}};
extern "C" const CLSID DECLSPEC_SELECTANY CLSID_NullRenderer = {
    0xc1f400a4, 0x3f08, 0x11d3, {0x9f, 0x0b, 0x00, 0x60, 0x08, 0x03, 0x9e, 0x37}};

// camTap's decoder extension: declared so that the library can ask a decoder for it.
#include "../../../include/win32/decode_quality.h"

// The platform's own control listing (no Windows filter answers it): the one declaration shared
// with the Linux platform.
#include "../../../include/win32/device_controls.h"
