/*
 * Queries video capture devices through DirectShow and turns the answers into plain structs and
 * text. The public queries share one walk over the device category, so an index means the same
 * device in each of them as long as the set of devices does not change. For a listing or a format
 * query, the walk hands each wanted device to a helper that reads its properties, binds its filter
 * and reads formats through a temporary capture graph. The name query reads the property bag alone
 * and never binds the filter. Nothing here initialises COM, so the calling thread must have done
 * so first.
 */
#include "deviceQuery.h"

#include "win32/platform.h"

#include <cstdio>
#include <cstring>

namespace camtap_tool {
namespace {

// Takes the pointer by reference and nulls it, so callers can release without a check and a second
// release does nothing.
template <class Interface> void release(Interface*& pointer) {
    if (pointer) {
        pointer->Release();
        pointer = nullptr;
    }
}

// The first call only measures. Length -1 makes the count include the terminator: "Cam" gives 4
// bytes, and the last is dropped at the end. A count of 0 (failure) or 1 (empty text) gives an
// empty string.
std::string utf8(const OLECHAR* text) {
    int bytes = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (bytes <= 1)
        return {};
    std::string out(static_cast<size_t>(bytes), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), bytes, nullptr, nullptr);
    out.pop_back(); // the zero
    return out;
}

// Leaves `value` untouched on failure, so callers can try one property and then another on the
// same string.
bool readString(IPropertyBag* bag, const OLECHAR* property, std::string& value) {
    VARIANT variant;
    VariantInit(&variant);
    HRESULT hr = bag->Read(property, &variant, nullptr);
    bool read = SUCCEEDED(hr) && variant.vt == VT_BSTR && variant.bstrVal;
    if (read) {
        value = utf8(variant.bstrVal);
    }
    // Frees the string the bag allocated, so it has to come after the copy. It also runs for
    // variants of other types.
    VariantClear(&variant);
    return read;
}

std::string pixelFormatName(const GUID& subtype) {
    // RGB24 has a GUID of its own without the FOURCC tail, so the test below would not recognise
    // it.
    if (subtype == MEDIASUBTYPE_RGB24) {
        return "RGB24";
    }
    // FOURCC subtypes share the tail XXXXXXXX-0000-0010-8000-00AA00389B71.
    static const GUID fourccTail = {
        0, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
    if (subtype.Data2 == fourccTail.Data2 && subtype.Data3 == fourccTail.Data3 &&
        std::memcmp(subtype.Data4, fourccTail.Data4, sizeof subtype.Data4) == 0) {
        std::string name;
        // The first character is in the lowest byte: 0x32595559 yields 59, 55, 59, 32 in hex,
        // which is "YUY2".
        for (int shift = 0; shift < 32; shift += 8) {
            char c = static_cast<char>((subtype.Data1 >> shift) & 0xFF);
            // One unprintable byte rejects the whole code. Where char is signed, bytes from 0x80
            // up are negative and fail the first test; where unsigned, the second.
            if (c < 0x20 || c > 0x7E) {
                return "unknown";
            }
            name += c;
        }
        return name;
    }
    return "unknown";
}

// DirectShow times count 100 ns units, so 333333 gives about 30 frames per second. Zero or
// negative intervals give 0, which describe() takes as no known rate.
double framesPerSecond(REFERENCE_TIME timePerFrame) {
    return timePerFrame > 0 ? 10000000.0 / static_cast<double>(timePerFrame) : 0.0;
}

// Size and rate from a media type's format block; false when it has none the tool can read.
bool readFormat(const AM_MEDIA_TYPE& type, videoFormat& format) {
    const BITMAPINFOHEADER* header = nullptr;
    REFERENCE_TIME timePerFrame = 0;
    // The block's type and length are both checked before the cast, since the header is read
    // straight from the device's memory.
    if (type.formattype == FORMAT_VideoInfo && type.pbFormat &&
        type.cbFormat >= sizeof(VIDEOINFOHEADER)) {
        const auto* info = reinterpret_cast<const VIDEOINFOHEADER*>(type.pbFormat);
        header = &info->bmiHeader;
        timePerFrame = info->AvgTimePerFrame;
    } else if (type.formattype == FORMAT_VideoInfo2 && type.pbFormat &&
               type.cbFormat >= sizeof(VIDEOINFOHEADER2)) {
        const auto* info = reinterpret_cast<const VIDEOINFOHEADER2*>(type.pbFormat);
        header = &info->bmiHeader;
        timePerFrame = info->AvgTimePerFrame;
    }
    if (!header) {
        return false;
    }
    format.pixelFormat = pixelFormatName(type.subtype);
    format.width = header->biWidth;
    // A negative height marks rows stored top-down; only the size matters here, so -480 is
    // reported as 480.
    format.height = header->biHeight < 0 ? -header->biHeight : header->biHeight;
    format.framesPerSecond = framesPerSecond(timePerFrame);
    return true;
}

// Frees the format block and the interface before the structure that holds their pointers. Null is
// accepted, so callers can pass the result of a failed call.
void freeMediaType(AM_MEDIA_TYPE* type) {
    if (!type) {
        return;
    }
    if (type->pbFormat) {
        CoTaskMemFree(type->pbFormat);
    }
    if (type->pUnk) {
        type->pUnk->Release();
    }
    CoTaskMemFree(type);
}

// The source's stream configuration, found as the library's graph build finds it: with the
// source in a graph, through the capture graph builder, on the capture pin or else the preview
// pin. Releases everything it made when it goes.
class streamConfiguration {
  public:
    explicit streamConfiguration(IBaseFilter* source) {
        // The chain stops at the first failure, leaving `source_` and `config_` null; the
        // destructor still releases whichever objects were created.
        if (FAILED(CoCreateInstance(CLSID_CaptureGraphBuilder2, nullptr, CLSCTX_INPROC_SERVER,
                                    IID_ICaptureGraphBuilder2,
                                    reinterpret_cast<void**>(&builder_))) ||
            FAILED(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER,
                                    IID_IGraphBuilder, reinterpret_cast<void**>(&graph_))) ||
            FAILED(builder_->SetFiltergraph(graph_)) ||
            FAILED(graph_->AddFilter(source, u"Capture Source"))) {
            return;
        }
        // Set only once the filter is in the graph, because the destructor reads it as the sign
        // that there is something to remove.
        source_ = source;
        for (const GUID* category : {&PIN_CATEGORY_CAPTURE, &PIN_CATEGORY_PREVIEW}) {
            if (SUCCEEDED(builder_->FindInterface(category, &MEDIATYPE_Video, source,
                                                  IID_IAMStreamConfig,
                                                  reinterpret_cast<void**>(&config_)))) {
                break;
            }
            config_ = nullptr;
        }
    }
    // The filter is taken out while the graph still exists. `source_` itself is not released, as
    // no reference was added for it here.
    ~streamConfiguration() {
        release(config_);
        if (source_) {
            graph_->RemoveFilter(source_);
        }
        release(graph_);
        release(builder_);
    }
    streamConfiguration(const streamConfiguration&) = delete;
    streamConfiguration& operator=(const streamConfiguration&) = delete;

    // Null when setup failed or neither pin offers the interface. The pointer is borrowed and
    // lasts only as long as this object.
    IAMStreamConfig* get() const { return config_; }

  private:
    ICaptureGraphBuilder2* builder_ = nullptr;
    IGraphBuilder* graph_ = nullptr;
    IBaseFilter* source_ = nullptr; // in graph_ while set; the caller's reference
    IAMStreamConfig* config_ = nullptr;
};

bool currentFormat(IAMStreamConfig* config, videoFormat& format) {
    AM_MEDIA_TYPE* type = nullptr;
    HRESULT hr = config->GetFormat(&type);
    bool read = hr == S_OK && type && readFormat(*type, format);
    freeMediaType(type);
    return read;
}

void readCapabilities(IAMStreamConfig* config, std::vector<formatCapability>& capabilities) {
    int count = 0;
    int size = 0;
    // GetStreamCaps fills a raw byte buffer, so the size the device reports must equal the
    // structure passed to it below.
    if (FAILED(config->GetNumberOfCapabilities(&count, &size)) ||
        size != static_cast<int>(sizeof(VIDEO_STREAM_CONFIG_CAPS))) {
        return;
    }
    for (int i = 0; i < count; ++i) {
        AM_MEDIA_TYPE* type = nullptr;
        VIDEO_STREAM_CONFIG_CAPS caps = {};
        HRESULT hr = config->GetStreamCaps(i, &type, reinterpret_cast<BYTE*>(&caps));
        formatCapability capability;
        // An entry that fails or has an unreadable format is skipped, and the loop goes on, so the
        // result may hold fewer than `count` entries.
        if (hr == S_OK && type && readFormat(*type, capability.format)) {
            capability.minWidth = caps.MinOutputSize.cx;
            capability.minHeight = caps.MinOutputSize.cy;
            capability.maxWidth = caps.MaxOutputSize.cx;
            capability.maxHeight = caps.MaxOutputSize.cy;
            capability.stepX = caps.OutputGranularityX;
            capability.stepY = caps.OutputGranularityY;
            // Interval and rate are inverse, so the bounds swap: a longest interval of 2000000
            // gives the lowest rate, 5 fps.
            capability.minFramesPerSecond = framesPerSecond(caps.MaxFrameInterval);
            capability.maxFramesPerSecond = framesPerSecond(caps.MinFrameInterval);
            capabilities.push_back(capability);
        }
        freeMediaType(type);
    }
}

// Walks the video input category, numbering every moniker from 0, and calls `visit` with each
// one's number, property bag (null when it cannot be opened) and moniker until it returns
// false. False when the walk could not start.
template <class Visit> bool walkDevices(Visit&& visit) {
    ICreateDevEnum* deviceEnum = nullptr;
    if (FAILED(CoCreateInstance(CLSID_SystemDeviceEnum, nullptr, CLSCTX_INPROC_SERVER,
                                IID_ICreateDevEnum, reinterpret_cast<void**>(&deviceEnum)))) {
        return false;
    }
    IEnumMoniker* monikers = nullptr;
    // An empty category is reported as S_FALSE, which SUCCEEDED would accept although there is no
    // enumerator to use; hence the comparison with S_OK.
    if (deviceEnum->CreateClassEnumerator(CLSID_CVidCapClassManager, &monikers, 0) != S_OK) {
        release(deviceEnum); // no device in the category
        return true;
    }
    IMoniker* moniker = nullptr;
    bool more = true;
    for (int index = 0; more && monikers->Next(1, &moniker, nullptr) == S_OK; ++index) {
        IPropertyBag* bag = nullptr;
        if (FAILED(moniker->BindToStorage(nullptr, nullptr, IID_IPropertyBag,
                                          reinterpret_cast<void**>(&bag)))) {
            bag = nullptr;
        }
        // The visitor only borrows the bag and moniker: both are released right after it returns,
        // so it must copy what it wants to keep.
        more = visit(index, bag, moniker);
        release(bag);
        release(moniker);
    }
    release(monikers);
    release(deviceEnum);
    return true;
}

// `capabilities` and `hasConfig` may be null when the caller does not want them. If the filter
// cannot be bound, the properties already read stay in `device`.
void describeDevice(IPropertyBag* bag, IMoniker* moniker, deviceInfo& device,
                    std::vector<formatCapability>* capabilities, bool* hasConfig) {
    if (bag) {
        device.propertiesReadable = true;
        if (!readString(bag, u"FriendlyName", device.name)) {
            readString(bag, u"Description", device.name);
        }
        readString(bag, u"DevicePath", device.path);
    }
    IBaseFilter* source = nullptr;
    if (FAILED(moniker->BindToObject(nullptr, nullptr, IID_IBaseFilter,
                                     reinterpret_cast<void**>(&source))) ||
        !source) {
        return;
    }
    {
        // The inner block ends the configuration's life before `source` is released, since its
        // destructor still passes that pointer to RemoveFilter.
        streamConfiguration config(source);
        if (config.get()) {
            device.hasFormat = currentFormat(config.get(), device.format);
            if (capabilities) {
                readCapabilities(config.get(), *capabilities);
            }
            if (hasConfig) {
                *hasConfig = true;
            }
        }
    }
    release(source);
}

std::string rate(double framesPerSecond) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", framesPerSecond);
    std::string out = text;
    // Trims 30.00 to "30" and 7.50 to "7.5". The decimal point stops the loop, so the zeros of 100
    // survive.
    while (out.back() == '0') {
        out.pop_back();
    }
    if (out.back() == '.') {
        out.pop_back();
    }
    return out;
}

} // namespace

bool listDevices(std::vector<deviceInfo>& devices) {
    devices.clear();
    return walkDevices([&](int, IPropertyBag* bag, IMoniker* moniker) {
        deviceInfo device;
        describeDevice(bag, moniker, device, nullptr, nullptr);
        // Added even when nothing could be read, so that a device's position in the vector equals
        // its walk number.
        devices.push_back(device);
        return true;
    });
}

bool deviceName(int index, std::string& name) {
    bool found = false;
    walkDevices([&](int number, IPropertyBag* bag, IMoniker*) {
        if (number != index) {
            return true;
        }
        // False from here covers a bag that did not open as well as a device with neither
        // property.
        found = bag &&
                (readString(bag, u"FriendlyName", name) || readString(bag, u"Description", name));
        return false;
    });
    return found;
}

// `capabilities` is emptied first, but `device` is not reset, so fields that cannot be read keep
// the caller's values. A walk that cannot start also ends as notFound, and ok can come with an
// empty list.
formatsResult deviceFormats(int index, deviceInfo& device,
                            std::vector<formatCapability>& capabilities) {
    bool found = false;
    bool hasConfig = false;
    capabilities.clear();
    walkDevices([&](int number, IPropertyBag* bag, IMoniker* moniker) {
        if (number != index) {
            return true;
        }
        found = true;
        describeDevice(bag, moniker, device, &capabilities, &hasConfig);
        return false;
    });
    if (!found) {
        return formatsResult::notFound;
    }
    return hasConfig ? formatsResult::ok : formatsResult::noStreamConfig;
}

std::string describe(const videoFormat& format) {
    std::string text = std::to_string(format.width) + " x " + std::to_string(format.height) + " " +
                       format.pixelFormat;
    if (format.framesPerSecond > 0) {
        text += ", " + rate(format.framesPerSecond) + " fps";
    }
    return text;
}

// Adds only the ranges that really vary, for example "640 x 480 YUY2, 30 fps (sizes 160 x 120 to
// 640 x 480 in steps of 16 x 8, 5 to 30 fps)".
std::string describe(const formatCapability& c) {
    std::string text = describe(c.format);
    std::vector<std::string> ranges;
    if (c.minWidth != c.maxWidth || c.minHeight != c.maxHeight) {
        ranges.push_back("sizes " + std::to_string(c.minWidth) + " x " +
                         std::to_string(c.minHeight) + " to " + std::to_string(c.maxWidth) + " x " +
                         std::to_string(c.maxHeight) + " in steps of " + std::to_string(c.stepX) +
                         " x " + std::to_string(c.stepY));
    }
    // Exact comparison works because equal intervals go through the same division and give
    // identical doubles.
    if (c.minFramesPerSecond != c.maxFramesPerSecond) {
        ranges.push_back(rate(c.minFramesPerSecond) + " to " + rate(c.maxFramesPerSecond) + " fps");
    }
    for (size_t r = 0; r < ranges.size(); ++r) {
        text += (r == 0 ? " (" : ", ") + ranges[r];
    }
    if (!ranges.empty()) {
        text += ")";
    }
    return text;
}

// Gives callers outside this file the same rounding and trimming as describe(), since rate() has
// internal linkage.
std::string rateText(double framesPerSecond) {
    return rate(framesPerSecond);
}

} // namespace camtap_tool
