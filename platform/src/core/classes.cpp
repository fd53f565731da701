/*
 * Maps a class identifier to the function that creates its objects, by a linear search of a fixed
 * table; a new creatable class needs its own row here besides a factory declared in the header.
 */
#include "core/classes.h"

namespace platform {

CreateFunction findClass(REFCLSID classId) {
    static const struct {
        const CLSID& classId;
        CreateFunction create;
    } classes[] = {
        {CLSID_SystemDeviceEnum, createSystemDeviceEnum},
        {CLSID_FilterGraph, createFilterGraph},
        {CLSID_CaptureGraphBuilder2, createCaptureGraphBuilder},
        {CLSID_SampleGrabber, createSampleGrabber},
        {CLSID_NullRenderer, createNullRenderer},
        {CLSID_SmartTee, createSmartTee},
        {CLSID_Colour, createColourConverter},
        {CLSID_MjpegDec, createMjpegDecompressor},
    };
    for (const auto& entry : classes)
        if (entry.classId == classId)
            return entry.create;
    return nullptr;
}

} // namespace platform
