// Describing devices without streaming them: the moniker's property bag for the name, path and
// node, and IAMStreamConfig on the stream pin of a source filter that joins a graph of its own
// but is never run.
#include "camTap.h"

#include "deviceIdentity.h"
#include "deviceWalk.h"
#include "modeChoice.h"

#include <cstring>

namespace {

template <class Interface> void release(Interface*& pointer) {
    if (pointer) {
        pointer->Release();
        pointer = nullptr;
    }
}

std::string utf8(const WCHAR* text) {
    int bytes = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (bytes <= 1) {
        return std::string();
    }
    std::string out(static_cast<size_t>(bytes), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, &out[0], bytes, nullptr, nullptr);
    out.resize(static_cast<size_t>(bytes) - 1); // the terminating zero
    return out;
}

// A string property; false, with `value` untouched, when the bag has none.
bool readString(IPropertyBag* bag, const WCHAR* property, std::string& value) {
    VARIANT variant;
    VariantInit(&variant);
    HRESULT hr = bag->Read(property, &variant, nullptr);
    bool read = SUCCEEDED(hr) && variant.vt == VT_BSTR && variant.bstrVal;
    if (read) {
        value = utf8(variant.bstrVal);
    }
    VariantClear(&variant);
    return read;
}

bool sameMode(const deviceMode& a, const deviceMode& b) {
    return a.format == b.format && a.minWidth == b.minWidth && a.minHeight == b.minHeight &&
           a.maxWidth == b.maxWidth && a.maxHeight == b.maxHeight && a.stepWidth == b.stepWidth &&
           a.stepHeight == b.stepHeight && a.minFps == b.minFps && a.maxFps == b.maxFps;
}

// The modes the source's capture pin (else its preview pin) lists, found as the graph build
// finds its stream configuration: with the source in a graph, through the capture graph
// builder.
void describeModes(IBaseFilter* source, std::vector<deviceMode>& modes) {
    ICaptureGraphBuilder2* builder = nullptr;
    IGraphBuilder* graph = nullptr;
    IAMStreamConfig* config = nullptr;
    bool added = false;
    if (SUCCEEDED(CoCreateInstance(CLSID_CaptureGraphBuilder2, nullptr, CLSCTX_INPROC_SERVER,
                                   IID_ICaptureGraphBuilder2,
                                   reinterpret_cast<void**>(&builder))) &&
        SUCCEEDED(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER,
                                   IID_IGraphBuilder, reinterpret_cast<void**>(&graph))) &&
        SUCCEEDED(builder->SetFiltergraph(graph)) &&
        SUCCEEDED(graph->AddFilter(source, OLESTR("Capture Source")))) {
        added = true;
        for (const GUID* category : {&PIN_CATEGORY_CAPTURE, &PIN_CATEGORY_PREVIEW}) {
            HRESULT hr =
                builder->FindInterface(category, &MEDIATYPE_Video, source, IID_IAMStreamConfig,
                                       reinterpret_cast<void**>(&config));
            if (SUCCEEDED(hr) && config) {
                break;
            }
            release(config);
        }
    }
    std::vector<offeredMode> offered;
    if (config) {
        listOfferedModes(config, offered);
    }
    for (const offeredMode& entry : offered) {
        deviceMode mode = {entry.format,
                           entry.minWidth,
                           entry.minHeight,
                           entry.maxWidth,
                           entry.maxHeight,
                           entry.stepWidth,
                           entry.stepHeight,
                           framesPerSecond(entry.maxInterval),
                           framesPerSecond(entry.minInterval)};
        bool listed = false;
        for (const deviceMode& other : modes) {
            listed = listed || sameMode(other, mode);
        }
        if (!listed) {
            modes.push_back(mode);
        }
    }
    release(config);
    if (added) {
        graph->RemoveFilter(source);
    }
    release(graph);
    release(builder);
}

// What the bag says of which device it is. A Windows bag has the path; the platform's V4L2
// devices add what the kernel tells of them under names of their own.
void readFacts(IPropertyBag* bag, deviceFacts& facts) {
    facts = deviceFacts();
    if (!readString(bag, OLESTR("FriendlyName"), facts.name)) {
        readString(bag, OLESTR("Description"), facts.name);
    }
    readString(bag, OLESTR("DevicePath"), facts.path);
    readString(bag, OLESTR("DeviceNode"), facts.node);
    parseDevicePath(facts.path, facts);
    readString(bag, OLESTR("BusInfo"), facts.busInfo);
    readString(bag, OLESTR("Card"), facts.card);
    readString(bag, OLESTR("Driver"), facts.driver);
    readString(bag, OLESTR("SerialNumber"), facts.serial);
    readString(bag, OLESTR("PortPath"), facts.port);
}

void describe(const deviceFacts& facts, IMoniker* moniker, deviceDescription& device) {
    device = deviceDescription();
    device.name = facts.name;
    device.path = facts.path;
    device.node = facts.node;
    device.bus = facts.bus;
    device.port = facts.port;
    device.vendorId = facts.vendorId;
    device.productId = facts.productId;
    device.serial = facts.serial;
    device.driver = facts.driver;
    IBaseFilter* source = nullptr;
    HRESULT hr =
        moniker->BindToObject(nullptr, nullptr, IID_IBaseFilter, reinterpret_cast<void**>(&source));
    if (SUCCEEDED(hr) && source) {
        describeModes(source, device.modes);
    }
    release(source);
}

// Calls `visit` with each device's number among every device listed, its property bag (null
// when it cannot be opened) and moniker, until it returns false.
template <class Visit> void walkDevices(Visit&& visit) {
    comAcquire();
    deviceWalk walk;
    if (walk.begin() == S_OK) {
        IMoniker* moniker = nullptr;
        bool more = true;
        for (int number = 0; more && walk.next(&moniker, nullptr); number++) {
            IPropertyBag* bag = nullptr;
            if (FAILED(moniker->BindToStorage(nullptr, nullptr, IID_IPropertyBag,
                                              reinterpret_cast<void**>(&bag)))) {
                bag = nullptr;
            }
            more = visit(number, bag, moniker);
            release(bag);
            release(moniker);
        }
        walk.end(false);
    }
    comRelease();
}

} // namespace

void listDeviceFacts(std::vector<deviceFacts>& devices) {
    devices.clear();
    walkDevices([&](int number, IPropertyBag* bag, IMoniker*) {
        // Counted as countDevices counts: only devices whose properties can be read.
        if (bag) {
            devices.push_back(deviceFacts());
            readFacts(bag, devices.back());
            devices.back().number = number;
        }
        return true;
    });
}

int camTap::describeDevices(std::vector<deviceDescription>& devices) {
    devices.clear();
    std::vector<deviceFacts> facts;
    walkDevices([&](int, IPropertyBag* bag, IMoniker* moniker) {
        // Counted as countDevices counts: only devices whose properties can be read.
        if (bag) {
            facts.push_back(deviceFacts());
            readFacts(bag, facts.back());
            devices.push_back(deviceDescription());
            describe(facts.back(), moniker, devices.back());
        }
        return true;
    });
    // An id may depend on the other devices (a shared serial): given once all are known.
    std::vector<std::string> ids = persistentIds(facts);
    for (size_t i = 0; i < devices.size(); i++) {
        devices[i].id = ids[i];
    }
    return static_cast<int>(devices.size());
}

bool camTap::describeDevice(int deviceId, deviceDescription& device) {
    if (deviceId < 0) {
        return false;
    }
    std::vector<deviceFacts> facts;
    deviceDescription described;
    int listed = -1; // the device's place among the listed ones
    walkDevices([&](int number, IPropertyBag* bag, IMoniker* moniker) {
        if (bag) {
            facts.push_back(deviceFacts());
            readFacts(bag, facts.back());
            if (number == deviceId) {
                describe(facts.back(), moniker, described);
                listed = static_cast<int>(facts.size()) - 1;
            }
        }
        return true;
    });
    if (listed < 0) {
        return false;
    }
    described.id = persistentIds(facts)[static_cast<size_t>(listed)];
    device = described;
    return true;
}
