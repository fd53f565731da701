#include "devices/v4l2/controls.h"

#include "core/mutex.h"

#include "com/property_controls.h"
#include "core/object.h"
#include "core/tracing.h"
#include "devices/v4l2/control_units.h"
#include "devices/v4l2/kernel.h"

#include <linux/videodev2.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <sys/ioctl.h>
#include <unistd.h>

namespace platform {
namespace {

class FileControlNode final : public ControlNode {
  public:
    explicit FileControlNode(std::string path) : path_(std::move(path)) {}
    ~FileControlNode() override {
        if (fd_ >= 0)
            ::close(fd_);
    }

    int control(unsigned long request, void* argument) override {
        if (fd_ < 0 && openError_ == 0) {
            fd_ = ::open(path_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
            if (fd_ < 0)
                openError_ = errno;
        }
        if (fd_ < 0)
            return openError_;
        int result;
        do
            result = ::ioctl(fd_, request, argument);
        while (result < 0 && errno == EINTR);
        return result < 0 ? errno : 0;
    }

  private:
    // Called only under the controls' State::mutex, from whichever thread holds it.
    const std::string path_;
    int fd_ = -1;       // opened on the first call, closed with the node
    int openError_ = 0; // the open's errno once it failed: not retried on every call
};

// How a DirectShow property reads the device: its value control, the automatic mode that governs
// it (if any) and the unit conversion between the two.
struct PropertyMap {
    long property;
    std::uint32_t value;
    std::uint32_t automatic; // 0: none
    ControlScale scale;
};

constexpr PropertyMap kProcAmpMap[] = {
    {VideoProcAmp_Brightness, V4L2_CID_BRIGHTNESS, V4L2_CID_AUTOBRIGHTNESS, ControlScale::Same},
    {VideoProcAmp_Contrast, V4L2_CID_CONTRAST, 0, ControlScale::Same},
    {VideoProcAmp_Hue, V4L2_CID_HUE, V4L2_CID_HUE_AUTO, ControlScale::Same},
    {VideoProcAmp_Saturation, V4L2_CID_SATURATION, 0, ControlScale::Same},
    {VideoProcAmp_Sharpness, V4L2_CID_SHARPNESS, 0, ControlScale::Same},
    {VideoProcAmp_Gamma, V4L2_CID_GAMMA, 0, ControlScale::Same},
    {VideoProcAmp_ColorEnable, V4L2_CID_COLORFX, 0, ControlScale::ColourEffect},
    {VideoProcAmp_WhiteBalance, V4L2_CID_WHITE_BALANCE_TEMPERATURE, V4L2_CID_AUTO_WHITE_BALANCE,
     ControlScale::Same},
    {VideoProcAmp_BacklightCompensation, V4L2_CID_BACKLIGHT_COMPENSATION, 0, ControlScale::Same},
    {VideoProcAmp_Gain, V4L2_CID_GAIN, V4L2_CID_AUTOGAIN, ControlScale::Same},
};

// Roll has no absolute control in V4L2: it stays unsupported.
constexpr PropertyMap kCameraMap[] = {
    {CameraControl_Pan, V4L2_CID_PAN_ABSOLUTE, 0, ControlScale::ArcSeconds},
    {CameraControl_Tilt, V4L2_CID_TILT_ABSOLUTE, 0, ControlScale::ArcSeconds},
    {CameraControl_Zoom, V4L2_CID_ZOOM_ABSOLUTE, 0, ControlScale::Same},
    {CameraControl_Exposure, V4L2_CID_EXPOSURE_ABSOLUTE, V4L2_CID_EXPOSURE_AUTO,
     ControlScale::HundredMicros},
    {CameraControl_Iris, V4L2_CID_IRIS_ABSOLUTE, 0, ControlScale::FNumber100},
    {CameraControl_Focus, V4L2_CID_FOCUS_ABSOLUTE, V4L2_CID_FOCUS_AUTO, ControlScale::Same},
};

template <size_t N> const PropertyMap* findProperty(const PropertyMap (&map)[N], long property) {
    for (const PropertyMap& entry : map)
        if (entry.property == property)
            return &entry;
    return nullptr;
}

// A control the pages can show: a single value of a scalar type. Strings, bitmasks, arrays and
// compound controls are left out, and so are write-only values other than buttons (there is
// nothing to show for them).
bool shownType(const v4l2_query_ext_ctrl& query) {
    if (query.nr_of_dims != 0 || (query.flags & V4L2_CTRL_FLAG_HAS_PAYLOAD))
        return false;
    switch (query.type) {
    case V4L2_CTRL_TYPE_BUTTON:
        return true;
    case V4L2_CTRL_TYPE_INTEGER:
    case V4L2_CTRL_TYPE_INTEGER64:
    case V4L2_CTRL_TYPE_BOOLEAN:
    case V4L2_CTRL_TYPE_MENU:
    case V4L2_CTRL_TYPE_INTEGER_MENU:
        return !(query.flags & V4L2_CTRL_FLAG_WRITE_ONLY);
    default:
        return false;
    }
}

bool isMenu(const v4l2_query_ext_ctrl& query) {
    return query.type == V4L2_CTRL_TYPE_MENU || query.type == V4L2_CTRL_TYPE_INTEGER_MENU;
}

unsigned controlFlags(std::uint32_t flags) {
    unsigned result = 0;
    if (flags & V4L2_CTRL_FLAG_INACTIVE)
        result |= ControlInactive;
    if (flags & V4L2_CTRL_FLAG_READ_ONLY)
        result |= ControlReadOnly;
    if (flags & V4L2_CTRL_FLAG_GRABBED)
        result |= ControlGrabbed;
    return result;
}

std::string fallbackClassName(std::uint32_t controlClass) {
    char text[32];
    std::snprintf(text, sizeof text, "Controls %08X", controlClass);
    return text;
}

long toLong(std::int64_t value) {
    // DirectShow's LONG: 32 bits on Windows, whatever `long` is here.
    return static_cast<long>(std::clamp<std::int64_t>(
        value, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

} // namespace

GUID controlClassPage(std::uint32_t controlClass) {
    // {CA7A0100-5634-4C32-8D50-0000cccccccc}: "V4" "L2", then the class id.
    GUID page = {0xCA7A0100, 0x5634, 0x4C32, {0x8D, 0x50, 0, 0, 0, 0, 0, 0}};
    for (int i = 0; i < 4; ++i)
        page.Data4[4 + i] = static_cast<unsigned char>(controlClass >> (24 - 8 * i));
    return page;
}

std::unique_ptr<ControlNode> openControlNode(const std::string& path) {
    return std::make_unique<FileControlNode>(path);
}

// ---- The device's controls, shared by the three interfaces ----

// A control as the driver describes it, with the menu entries that exist. For an integer menu
// the entries carry the integers and `index` maps them back.
struct V4l2Control {
    v4l2_query_ext_ctrl query = {};
    std::vector<ControlMenuEntry> menu;
    std::vector<std::uint32_t> index; // per menu entry: the V4L2 index to set
};

class V4l2Controls::State {
  public:
    State(std::string device, std::unique_ptr<ControlNode> node)
        : device_(std::move(device)), node_(std::move(node)) {}

    Mutex mutex; // taken by every interface call, from any thread

    // One line on stderr per kind of failure, naming the device and the system's reason.
    void report(const char* what, int error) {
        std::fprintf(stderr, "camTap platform: %s: %s: %s\n", device_.c_str(), what,
                     std::strerror(error));
    }

    int call(unsigned long request, void* argument) PLATFORM_REQUIRES(mutex) {
        return node_->control(request, argument);
    }

    // The control `id` as it is now; nothing when the device has none that the pages could show
    // (`error` stays 0) or cannot be asked (`error` says why: a lost device, for one).
    std::optional<V4l2Control> describe(std::uint32_t id, int* error = nullptr)
        PLATFORM_REQUIRES(mutex) {
        V4l2Control control;
        control.query.id = id;
        if (int failed = call(VIDIOC_QUERY_EXT_CTRL, &control.query); failed != 0) {
            if (failed != EINVAL) { // EINVAL: no such control
                reportOnce(queryFailed_, "VIDIOC_QUERY_EXT_CTRL", failed);
                if (error)
                    *error = failed;
            }
            return std::nullopt;
        }
        if (control.query.id != id || (control.query.flags & V4L2_CTRL_FLAG_DISABLED) ||
            !shownType(control.query))
            return std::nullopt;
        readMenu(control);
        return control;
    }

    struct Listing {
        std::vector<V4l2Control> controls;            // in the driver's order
        std::map<std::uint32_t, std::string> classes; // class id → its name
        std::vector<std::uint32_t> all;               // every id, for the event subscription
    };

    Listing list() PLATFORM_REQUIRES(mutex) {
        Listing listing;
        v4l2_query_ext_ctrl query = {};
        query.id = V4L2_CTRL_FLAG_NEXT_CTRL;
        for (;;) {
            int error = call(VIDIOC_QUERY_EXT_CTRL, &query);
            if (error != 0) {
                if (error != EINVAL) // EINVAL: past the last control
                    reportOnce(listFailed_, "VIDIOC_QUERY_EXT_CTRL", error);
                break;
            }
            listing.all.push_back(query.id);
            if (query.type == V4L2_CTRL_TYPE_CTRL_CLASS) {
                listing.classes[V4L2_CTRL_ID2CLASS(query.id)] = query.name;
            } else if (!(query.flags & V4L2_CTRL_FLAG_DISABLED) && shownType(query)) {
                V4l2Control control;
                control.query = query;
                readMenu(control);
                listing.controls.push_back(std::move(control));
            }
            query.id |= V4L2_CTRL_FLAG_NEXT_CTRL;
        }
        return listing;
    }

    // The control's current value (0 for a button, which has none); an errno on failure.
    int read(const V4l2Control& control, std::int64_t* value) PLATFORM_REQUIRES(mutex) {
        *value = 0;
        if (control.query.type == V4L2_CTRL_TYPE_BUTTON)
            return 0;
        v4l2_ext_control one = {};
        one.id = control.query.id;
        v4l2_ext_controls request = {};
        request.which = V4L2_CTRL_WHICH_CUR_VAL;
        request.count = 1;
        request.controls = &one;
        int error = call(VIDIOC_G_EXT_CTRLS, &request);
        if (error != 0)
            return error;
        *value = control.query.type == V4L2_CTRL_TYPE_INTEGER64 ? one.value64 : one.value;
        return 0;
    }

    // Sets the controls in one call, so the driver sees a mode and the value it governs together.
    int write(const std::vector<std::pair<const V4l2Control*, std::int64_t>>& values)
        PLATFORM_REQUIRES(mutex) {
        std::vector<v4l2_ext_control> list(values.size());
        for (size_t i = 0; i < values.size(); ++i) {
            list[i].id = values[i].first->query.id;
            if (values[i].first->query.type == V4L2_CTRL_TYPE_INTEGER64)
                list[i].value64 = values[i].second;
            else
                list[i].value = static_cast<std::int32_t>(values[i].second);
        }
        v4l2_ext_controls request = {};
        request.which = V4L2_CTRL_WHICH_CUR_VAL;
        request.count = static_cast<std::uint32_t>(list.size());
        request.controls = list.data();
        int error = call(VIDIOC_S_EXT_CTRLS, &request);
        ++changes_; // our own changes raise no event on our descriptor
        if (error != 0)
            report("VIDIOC_S_EXT_CTRLS", error);
        return error;
    }

    // Every control change the driver reported since the last call, counted. A driver without
    // control events is polled instead: every call counts as a change, so the frame reads again.
    std::uint64_t changes() PLATFORM_REQUIRES(mutex) {
        subscribe();
        if (pollInstead_)
            return ++changes_;
        for (;;) {
            v4l2_event event = {};
            int error = call(VIDIOC_DQEVENT, &event);
            if (error == ENOENT)
                break; // none pending
            if (error != 0) {
                reportOnce(eventsFailed_, "VIDIOC_DQEVENT", error);
                break;
            }
            ++changes_;
        }
        return changes_;
    }

    // Asks for an event on every change of value, flags or range of any control (once).
    void subscribe() PLATFORM_REQUIRES(mutex) {
        if (subscribed_)
            return;
        subscribed_ = true;
        for (std::uint32_t id : list().all) {
            v4l2_event_subscription subscription = {};
            subscription.type = V4L2_EVENT_CTRL;
            subscription.id = id;
            // One control refused (a driver's own kind) leaves the others subscribed.
            if (int error = call(VIDIOC_SUBSCRIBE_EVENT, &subscription); error != 0) {
                reportOnce(subscribeFailed_, "VIDIOC_SUBSCRIBE_EVENT", error);
                pollInstead_ = true;
            }
        }
    }

  private:
    void readMenu(V4l2Control& control) PLATFORM_REQUIRES(mutex) {
        if (!isMenu(control.query))
            return;
        const bool integers = control.query.type == V4L2_CTRL_TYPE_INTEGER_MENU;
        for (std::int64_t i = control.query.minimum; i <= control.query.maximum; ++i) {
            v4l2_querymenu item = {};
            item.id = control.query.id;
            item.index = static_cast<std::uint32_t>(i);
            if (call(VIDIOC_QUERYMENU, &item) != 0)
                continue; // a hole in the menu
            if (integers)
                control.menu.push_back({item.value, std::to_string(item.value)});
            else
                control.menu.push_back({i, reinterpret_cast<const char*>(item.name)});
            control.index.push_back(item.index);
        }
    }

    void reportOnce(bool& reported, const char* what, int error) PLATFORM_REQUIRES(mutex) {
        if (!reported)
            report(what, error);
        reported = true;
    }

    const std::string device_;
    // All of these under `mutex`, on any thread that calls into the interfaces.
    std::unique_ptr<ControlNode> node_ PLATFORM_GUARDED_BY(mutex);
    std::uint64_t changes_ PLATFORM_GUARDED_BY(mutex) = 0; // events drained plus our own sets
    bool subscribed_ PLATFORM_GUARDED_BY(mutex) = false;
    bool pollInstead_ PLATFORM_GUARDED_BY(mutex) = false; // some control raises no events
    bool listFailed_ PLATFORM_GUARDED_BY(mutex) = false;
    bool queryFailed_ PLATFORM_GUARDED_BY(mutex) =
        false; // reported once: the frame polls, so a lost device would repeat
    bool eventsFailed_ PLATFORM_GUARDED_BY(mutex) = false;
    bool subscribeFailed_ PLATFORM_GUARDED_BY(mutex) = false;
};

namespace {

using State = V4l2Controls::State;

// The value an automatic-mode control takes for "automatic" and for "manual". The exposure
// menu's automatic modes, in order of preference: full auto, then either priority mode (the
// only automatic modes many webcams offer).
struct AutoModes {
    std::int64_t automatic = 1;
    std::int64_t manual = 0;
    bool isAutomatic(std::int64_t value) const { return value != manual; }
};

std::optional<AutoModes> autoModes(const V4l2Control& control) {
    if (control.query.type == V4L2_CTRL_TYPE_BOOLEAN)
        return AutoModes{1, 0};
    if (control.query.type != V4L2_CTRL_TYPE_MENU)
        return std::nullopt;
    const auto has = [&](std::int64_t value) {
        return std::any_of(control.menu.begin(), control.menu.end(),
                           [&](const ControlMenuEntry& entry) { return entry.value == value; });
    };
    if (!has(V4L2_EXPOSURE_MANUAL))
        return std::nullopt;
    for (std::int64_t mode :
         {V4L2_EXPOSURE_AUTO, V4L2_EXPOSURE_APERTURE_PRIORITY, V4L2_EXPOSURE_SHUTTER_PRIORITY})
        if (has(mode))
            return AutoModes{mode, V4L2_EXPOSURE_MANUAL};
    return std::nullopt;
}

// A property's controls on the device, when it has the value control (in a form that fits).
struct Property {
    const PropertyMap* map = nullptr;
    V4l2Control value;
    std::optional<V4l2Control> automatic;
    std::optional<AutoModes> modes;
};

bool fits(const PropertyMap& map, const V4l2Control& control) {
    if (map.scale == ControlScale::ColourEffect) {
        // Colour on and off: the "none" and "black & white" effects.
        int found = 0;
        for (const ControlMenuEntry& entry : control.menu)
            found += entry.value == V4L2_COLORFX_NONE || entry.value == V4L2_COLORFX_BW;
        return control.query.type == V4L2_CTRL_TYPE_MENU && found == 2;
    }
    return control.query.type == V4L2_CTRL_TYPE_INTEGER;
}

// `why`: E_PROP_ID_UNSUPPORTED when the device lacks the property, else why it cannot be asked.
std::optional<Property> findOnDevice(State& state, const PropertyMap* map, HRESULT* why = nullptr)
    PLATFORM_REQUIRES(state.mutex) {
    if (why)
        *why = E_PROP_ID_UNSUPPORTED;
    if (!map)
        return std::nullopt;
    int error = 0;
    std::optional<V4l2Control> value = state.describe(map->value, &error);
    if (error != 0 && why)
        *why = hresultFromErrno(error);
    if (!value || !fits(*map, *value))
        return std::nullopt;
    Property property;
    property.map = map;
    property.value = std::move(*value);
    if (map->automatic != 0) {
        property.automatic = state.describe(map->automatic);
        if (property.automatic)
            property.modes = autoModes(*property.automatic);
        if (!property.modes)
            property.automatic.reset();
    }
    return property;
}

HRESULT failure(int error) {
    return hresultFromErrno(error);
}

HRESULT getRange(State& state, const PropertyMap* map, long* minimum, long* maximum, long* step,
                 long* defaultValue, long* capsFlags, long autoFlag, long manualFlag) {
    if (!minimum || !maximum || !step || !defaultValue || !capsFlags)
        return E_POINTER;
    MutexLock lock(state.mutex);
    HRESULT why = E_PROP_ID_UNSUPPORTED;
    std::optional<Property> property = findOnDevice(state, map, &why);
    if (!property)
        return why;
    const v4l2_query_ext_ctrl& q = property->value.query;
    ScaledRange range = scaleRange(map->scale, q.minimum, q.maximum, q.step, q.default_value);
    *minimum = toLong(range.minimum);
    *maximum = toLong(range.maximum);
    *step = toLong(range.step);
    *defaultValue = toLong(range.defaultValue);
    *capsFlags = manualFlag;
    if (property->automatic && !(property->automatic->query.flags & V4L2_CTRL_FLAG_READ_ONLY))
        *capsFlags |= autoFlag;
    return S_OK;
}

HRESULT getValue(State& state, const PropertyMap* map, long* value, long* flags, long autoFlag,
                 long manualFlag) {
    if (!value || !flags)
        return E_POINTER;
    MutexLock lock(state.mutex);
    HRESULT why = E_PROP_ID_UNSUPPORTED;
    std::optional<Property> property = findOnDevice(state, map, &why);
    if (!property)
        return why;
    std::int64_t current = 0;
    if (int error = state.read(property->value, &current); error != 0) {
        state.report("VIDIOC_G_EXT_CTRLS", error);
        return failure(error);
    }
    *flags = manualFlag;
    if (property->automatic) {
        std::int64_t mode = 0;
        if (int error = state.read(*property->automatic, &mode); error != 0) {
            state.report("VIDIOC_G_EXT_CTRLS", error);
            return failure(error);
        }
        if (property->modes->isAutomatic(mode))
            *flags = autoFlag;
    }
    *value = toLong(toDirectShow(map->scale, current));
    return S_OK;
}

// Auto switches the automatic mode on and leaves the manual value as it is; Manual switches it
// off and sets the value (clamped to the range and step, as the driver would) in the same call.
HRESULT setValue(State& state, const PropertyMap* map, long value, long flags, long autoFlag,
                 long manualFlag) {
    MutexLock lock(state.mutex);
    HRESULT why = E_PROP_ID_UNSUPPORTED;
    std::optional<Property> property = findOnDevice(state, map, &why);
    if (!property)
        return why;
    std::vector<std::pair<const V4l2Control*, std::int64_t>> values;
    if (flags == autoFlag) {
        if (!property->automatic)
            return E_INVALIDARG;
        values.emplace_back(&*property->automatic, property->modes->automatic);
    } else if (flags == manualFlag) {
        if (property->value.query.flags & V4L2_CTRL_FLAG_READ_ONLY)
            return E_ACCESSDENIED;
        if (property->automatic) {
            std::int64_t mode = 0;
            if (state.read(*property->automatic, &mode) != 0 || property->modes->isAutomatic(mode))
                values.emplace_back(&*property->automatic, property->modes->manual);
        }
        const v4l2_query_ext_ctrl& q = property->value.query;
        values.emplace_back(&property->value, v4l2ValueFor(map->scale, value, q.minimum, q.maximum,
                                                           q.step, q.default_value));
    } else {
        return E_INVALIDARG;
    }
    int error = state.write(values);
    return error == 0 ? S_OK : failure(error);
}

// Which of the two interfaces' pages a control is on, and the property it stands behind: the
// value and mode controls of the properties the device has.
struct InterfaceControl {
    const GUID* page;
    const PropertyMap* map;
};

std::optional<InterfaceControl> interfacePage(State& state, std::uint32_t id)
    PLATFORM_REQUIRES(state.mutex) {
    for (const PropertyMap& map : kProcAmpMap)
        if ((map.value == id || map.automatic == id) && findOnDevice(state, &map))
            return InterfaceControl{&CLSID_VideoProcAmpPropertyPage, &map};
    for (const PropertyMap& map : kCameraMap)
        if ((map.value == id || map.automatic == id) && findOnDevice(state, &map))
            return InterfaceControl{&CLSID_CameraControlPropertyPage, &map};
    return std::nullopt;
}

// The V4L2 unit of a value the interface counts in another.
const char* v4l2Unit(ControlScale scale) {
    switch (scale) {
    case ControlScale::Same:
        return "";
    case ControlScale::ArcSeconds:
        return "arc seconds";
    case ControlScale::HundredMicros:
        return "100 us";
    case ControlScale::FNumber100:
        return "f-number x 100";
    case ControlScale::ColourEffect:
        return "colour effect";
    }
    return "";
}

// The id sets of the two interface pages, worked out once per listing.
struct PagePlan {
    std::map<std::uint32_t, InterfaceControl> interfaceControls;
};

PagePlan planPages(State& state, const State::Listing& listing) PLATFORM_REQUIRES(state.mutex) {
    PagePlan plan;
    for (const V4l2Control& control : listing.controls)
        if (std::optional<InterfaceControl> on = interfacePage(state, control.query.id))
            plan.interfaceControls[control.query.id] = *on;
    return plan;
}

std::string className(const State::Listing& listing, std::uint32_t controlClass) {
    auto found = listing.classes.find(controlClass);
    return found != listing.classes.end() ? found->second : fallbackClassName(controlClass);
}

} // namespace

// IAMVideoProcAmp and IAMCameraControl have one shape: a table of properties, and flags of
// their own for Auto and Manual.
struct ProcAmpKind {
    using Interface = IAMVideoProcAmp;
    static constexpr const auto& map = kProcAmpMap;
    static constexpr long autoFlag = VideoProcAmp_Flags_Auto;
    static constexpr long manualFlag = VideoProcAmp_Flags_Manual;
    static constexpr const char* getRangeName = "IAMVideoProcAmp::GetRange";
    static constexpr const char* setName = "IAMVideoProcAmp::Set";
    static constexpr const char* getName = "IAMVideoProcAmp::Get";
};

struct CameraControlKind {
    using Interface = IAMCameraControl;
    static constexpr const auto& map = kCameraMap;
    static constexpr long autoFlag = CameraControl_Flags_Auto;
    static constexpr long manualFlag = CameraControl_Flags_Manual;
    static constexpr const char* getRangeName = "IAMCameraControl::GetRange";
    static constexpr const char* setName = "IAMCameraControl::Set";
    static constexpr const char* getName = "IAMCameraControl::Get";
};

template <class Kind> class PropertyInterface : public Kind::Interface {
  public:
    PropertyInterface(IUnknown& owner, State& state) : owner_(owner), state_(state) {}
    PLATFORM_OWNED_UNKNOWN

    HRESULT GetRange(long property, long* minimum, long* maximum, long* step, long* defaultValue,
                     long* capsFlags) override {
        return traced(Kind::getRangeName, nullptr, [&] {
            return getRange(state_, findProperty(Kind::map, property), minimum, maximum, step,
                            defaultValue, capsFlags, Kind::autoFlag, Kind::manualFlag);
        });
    }
    HRESULT Set(long property, long value, long flags) override {
        return traced(Kind::setName, nullptr, [&] {
            return setValue(state_, findProperty(Kind::map, property), value, flags, Kind::autoFlag,
                            Kind::manualFlag);
        });
    }
    HRESULT Get(long property, long* value, long* flags) override {
        return traced(Kind::getName, nullptr, [&] {
            return getValue(state_, findProperty(Kind::map, property), value, flags, Kind::autoFlag,
                            Kind::manualFlag);
        });
    }

  private:
    IUnknown& owner_;
    State& state_;
};

class V4l2Controls::ProcAmp final : public PropertyInterface<ProcAmpKind> {
  public:
    using PropertyInterface::PropertyInterface;
};

class V4l2Controls::CameraControl final : public PropertyInterface<CameraControlKind> {
  public:
    using PropertyInterface::PropertyInterface;
};

class V4l2Controls::FrameControls final : public IPropertyControls {
  public:
    FrameControls(IUnknown& owner, State& state) : owner_(owner), state_(state) {}
    PLATFORM_OWNED_UNKNOWN

    HRESULT GetControls(std::vector<Control>* controls) override {
        if (!controls)
            return E_POINTER;
        controls->clear();
        MutexLock lock(state_.mutex);
        state_.subscribe();
        const State::Listing listing = state_.list();
        const PagePlan plan = planPages(state_, listing);
        for (const V4l2Control& source : listing.controls) {
            const v4l2_query_ext_ctrl& q = source.query;
            Control control;
            control.id = q.id;
            control.name = q.name;
            control.minimum = q.minimum;
            control.maximum = q.maximum;
            control.step = static_cast<std::int64_t>(std::max<std::uint64_t>(1, q.step));
            control.defaultValue = q.default_value;
            control.flags = controlFlags(q.flags);
            control.menu = source.menu;
            switch (q.type) {
            case V4L2_CTRL_TYPE_BOOLEAN:
                control.type = ControlType::Boolean;
                break;
            case V4L2_CTRL_TYPE_MENU:
            case V4L2_CTRL_TYPE_INTEGER_MENU:
                control.type = ControlType::Menu;
                break;
            case V4L2_CTRL_TYPE_BUTTON:
                control.type = ControlType::Button;
                break;
            default:
                control.type = ControlType::Integer;
                break;
            }
            std::int64_t value = q.default_value;
            if (int error = state_.read(source, &value); error != 0)
                value = q.default_value; // EBUSY or EIO of the moment: the next refresh retries
            control.value = value;
            if (q.type == V4L2_CTRL_TYPE_INTEGER_MENU) {
                // In the entries' integers throughout, as the drop-down shows them.
                control.value = integerOf(source, value);
                control.defaultValue = integerOf(source, q.default_value);
                if (!source.menu.empty()) {
                    auto [low, high] = std::minmax_element(
                        source.menu.begin(), source.menu.end(),
                        [](const ControlMenuEntry& a, const ControlMenuEntry& b) {
                            return a.value < b.value;
                        });
                    control.minimum = low->value;
                    control.maximum = high->value;
                }
            }
            auto onInterface = plan.interfaceControls.find(q.id);
            if (onInterface != plan.interfaceControls.end()) {
                const InterfaceControl& on = onInterface->second;
                control.page = *on.page;
                control.className = control.page == CLSID_VideoProcAmpPropertyPage
                                        ? "Video Proc Amp"
                                        : "Camera Control";
                control.property = on.map->property;
                control.automaticMode = on.map->automatic == q.id;
                if (!control.automaticMode)
                    control.unit = v4l2Unit(on.map->scale);
            } else {
                control.page = controlClassPage(V4L2_CTRL_ID2CLASS(q.id));
                control.className = className(listing, V4L2_CTRL_ID2CLASS(q.id));
            }
            controls->push_back(std::move(control));
        }
        return S_OK;
    }

    HRESULT GetValue(std::uint32_t id, std::int64_t* value) override {
        if (!value)
            return E_POINTER;
        MutexLock lock(state_.mutex);
        int error = 0;
        std::optional<V4l2Control> control = state_.describe(id, &error);
        if (!control)
            return error != 0 ? hresultFromErrno(error) : E_INVALIDARG;
        std::int64_t current = 0;
        if ((error = state_.read(*control, &current)) != 0)
            return hresultFromErrno(error);
        *value = control->query.type == V4L2_CTRL_TYPE_INTEGER_MENU ? integerOf(*control, current)
                                                                    : current;
        return S_OK;
    }

    HRESULT SetValue(std::uint32_t id, std::int64_t value) override {
        MutexLock lock(state_.mutex);
        int error = 0;
        std::optional<V4l2Control> control = state_.describe(id, &error);
        if (!control)
            return error != 0 ? hresultFromErrno(error) : E_INVALIDARG;
        const v4l2_query_ext_ctrl& q = control->query;
        if (q.flags & (V4L2_CTRL_FLAG_READ_ONLY | V4L2_CTRL_FLAG_GRABBED))
            return E_ACCESSDENIED;
        std::int64_t set = value;
        switch (q.type) {
        case V4L2_CTRL_TYPE_INTEGER:
        case V4L2_CTRL_TYPE_INTEGER64:
            set = roundToStep(value, q.minimum, q.maximum, q.step);
            break;
        case V4L2_CTRL_TYPE_BOOLEAN:
            set = value != 0;
            break;
        case V4L2_CTRL_TYPE_BUTTON:
            set = 1;
            break;
        case V4L2_CTRL_TYPE_MENU:
        case V4L2_CTRL_TYPE_INTEGER_MENU: {
            auto entry = std::find_if(control->menu.begin(), control->menu.end(),
                                      [&](const ControlMenuEntry& e) { return e.value == value; });
            if (entry == control->menu.end())
                return E_INVALIDARG; // a hole or no entry at all: the driver refuses it too
            set = control->index[static_cast<size_t>(entry - control->menu.begin())];
            break;
        }
        default:
            return E_INVALIDARG;
        }
        error = state_.write({{&*control, set}});
        return error == 0 ? S_OK : hresultFromErrno(error);
    }

    std::uint64_t ChangeCount() override {
        MutexLock lock(state_.mutex);
        return state_.changes();
    }

  private:
    static std::int64_t integerOf(const V4l2Control& control, std::int64_t index) {
        for (size_t i = 0; i < control.index.size(); ++i)
            if (control.index[i] == index)
                return control.menu[i].value;
        return index;
    }

    IUnknown& owner_;
    State& state_;
};

V4l2Controls::V4l2Controls(IUnknown& owner, std::string device, std::unique_ptr<ControlNode> node)
    : state_(std::make_unique<State>(std::move(device), std::move(node))),
      procAmp_(std::make_unique<ProcAmp>(owner, *state_)),
      cameraControl_(std::make_unique<CameraControl>(owner, *state_)),
      frameControls_(std::make_unique<FrameControls>(owner, *state_)) {}

V4l2Controls::~V4l2Controls() = default;

HRESULT V4l2Controls::query(REFIID iid, void** object) {
    return queryControls(iid, object, procAmp_.get(), cameraControl_.get(), frameControls_.get());
}

std::vector<GUID> V4l2Controls::pages() {
    MutexLock lock(state_->mutex);
    const State::Listing listing = state_->list();
    const PagePlan plan = planPages(*state_, listing);
    std::vector<GUID> result;
    const auto add = [&](const GUID& page) {
        if (std::find(result.begin(), result.end(), page) == result.end())
            result.push_back(page);
    };
    for (const GUID* page : {&CLSID_VideoProcAmpPropertyPage, &CLSID_CameraControlPropertyPage})
        for (const auto& [id, on] : plan.interfaceControls)
            if (*on.page == *page)
                add(*page);
    for (const V4l2Control& control : listing.controls)
        if (!plan.interfaceControls.count(control.query.id))
            add(controlClassPage(V4L2_CTRL_ID2CLASS(control.query.id)));
    return result;
}

} // namespace platform
