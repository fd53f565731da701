// The V4L2 source's controls on vivid: IAMVideoProcAmp and IAMCameraControl mapped onto the
// driver's controls, the property frame's controls and pages per control class, menus with
// holes, controls grabbed while streaming, refreshes on control events, and a settings instance
// that changes the picture of a device another instance streams.
#include "com/property_controls.h"
#include "devices/v4l2/kernel.h"
#include "source_fixture.h"
#include "vivid.h"
#include "win32/testing.h"

#include <linux/videodev2.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using platform::Control;
using platform::ControlMenuEntry;
using platform::IPropertyControls;
using v4l2test::VividTest;

// One reference, released once.
template <class T> class Ref {
  public:
    Ref() = default;
    explicit Ref(T* p) : p_(p) {}
    ~Ref() { reset(); }
    Ref(Ref&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
    Ref& operator=(Ref&& other) noexcept {
        if (this != &other) {
            reset();
            p_ = std::exchange(other.p_, nullptr);
        }
        return *this;
    }
    void reset() {
        if (p_)
            p_->Release();
        p_ = nullptr;
    }
    T* get() const { return p_; }
    T* operator->() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }
    void** out() {
        reset();
        return reinterpret_cast<void**>(&p_);
    }

  private:
    T* p_ = nullptr;
};

// A fresh instance of device `index` of the category, as the library binds one for its settings
// window.
Ref<IBaseFilter> bindDevice(int index) {
    Ref<IBaseFilter> filter;
    ICreateDevEnum* devEnum = nullptr;
    if (FAILED(CoCreateInstance(CLSID_SystemDeviceEnum, nullptr, CLSCTX_INPROC_SERVER,
                                IID_ICreateDevEnum, reinterpret_cast<void**>(&devEnum))))
        return filter;
    IEnumMoniker* monikers = nullptr;
    HRESULT hr = devEnum->CreateClassEnumerator(CLSID_CVidCapClassManager, &monikers, 0);
    devEnum->Release();
    if (hr != S_OK)
        return filter;
    IMoniker* moniker = nullptr;
    for (int i = 0; monikers->Next(1, &moniker, nullptr) == S_OK; ++i) {
        if (i == index)
            moniker->BindToObject(nullptr, nullptr, IID_IBaseFilter, filter.out());
        moniker->Release();
    }
    monikers->Release();
    return filter;
}

template <class T> Ref<T> query(IUnknown* object, REFIID iid) {
    Ref<T> result;
    if (object)
        object->QueryInterface(iid, result.out());
    return result;
}

std::optional<Control> findControl(IPropertyControls* controls, const std::string& name) {
    std::vector<Control> all;
    if (FAILED(controls->GetControls(&all)))
        return std::nullopt;
    for (const Control& control : all)
        if (control.name == name)
            return control;
    return std::nullopt;
}

// Polls `condition` until it holds; a bound generous for a slow VM, not a measure.
bool eventually(const std::function<bool()>& condition, int seconds = 20) {
    for (int i = 0; i < seconds * 20; ++i) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return condition();
}

// vivid's webcam (instance 0), a filter bound for it, and vivid's controls on a descriptor of
// the test's own; every control the test names is put back afterwards.
class Controls : public VividTest {
  protected:
    void SetUp() override {
        VividTest::SetUp();
        if (IsSkipped())
            return;
        node_ = vividctl::captureNode(0);
        ASSERT_FALSE(node_.empty());
        device_ = vividctl::deviceOf(0);
        ASSERT_GE(device_, 0);
        driver_ = std::make_unique<vivid::Controls>(node_);
        ASSERT_TRUE(driver_->isOpen());
        for (const char* name :
             {"Brightness", "Contrast", "Saturation", "Hue", "Gain", "Gain, Automatic", "Menu",
              "Integer Menu", "Integer 64 Bits", "Integer 32 Bits", "Enable Capture Cropping",
              "Test Pattern", "OSD Text Mode"}) {
            std::int64_t value = 0;
            ASSERT_TRUE(driver_->get(name, value));
            ASSERT_TRUE(driver_->set(name, value)); // remembered, and set back at the end
        }
        filter_ = bindDevice(device_);
        ASSERT_TRUE(filter_);
        procAmp_ = query<IAMVideoProcAmp>(filter_.get(), IID_IAMVideoProcAmp);
        camera_ = query<IAMCameraControl>(filter_.get(), IID_IAMCameraControl);
        controls_ = query<IPropertyControls>(filter_.get(), platform::IID_IPropertyControls);
        ASSERT_TRUE(procAmp_ && camera_ && controls_);
    }
    void TearDown() override {
        controls_.reset();
        camera_.reset();
        procAmp_.reset();
        filter_.reset();
        driver_.reset();
        VividTest::TearDown();
    }

    std::int64_t driverValue(const std::string& name) {
        std::int64_t value = -12345;
        EXPECT_TRUE(driver_->get(name, value));
        return value;
    }

    std::string node_;
    int device_ = -1;
    std::unique_ptr<vivid::Controls> driver_;
    Ref<IBaseFilter> filter_;
    Ref<IAMVideoProcAmp> procAmp_;
    Ref<IAMCameraControl> camera_;
    Ref<IPropertyControls> controls_;
};

struct ProcAmpCase {
    long property;
    const char* control; // vivid's name of the V4L2 control it maps onto
    long inRange;        // a value to set, not the default
};

// Catches: a property mapped onto the wrong control, a range not the driver's, a value that
// does not reach the driver or is read back from somewhere else.
TEST_F(Controls, ProcAmpPropertiesAreTheDriversControls) {
    const ProcAmpCase cases[] = {
        {VideoProcAmp_Brightness, "Brightness", 150},
        {VideoProcAmp_Contrast, "Contrast", 90},
        {VideoProcAmp_Saturation, "Saturation", 30},
        {VideoProcAmp_Hue, "Hue", -40},
    };
    for (const ProcAmpCase& c : cases) {
        SCOPED_TRACE(c.control);
        std::optional<vivid::Control> v4l2 = driver_->find(c.control);
        ASSERT_TRUE(v4l2);
        long minimum = 0, maximum = 0, step = 0, defaultValue = 0, caps = 0;
        ASSERT_EQ(procAmp_->GetRange(c.property, &minimum, &maximum, &step, &defaultValue, &caps),
                  S_OK);
        EXPECT_EQ(minimum, v4l2->minimum);
        EXPECT_EQ(maximum, v4l2->maximum);
        EXPECT_EQ(step, static_cast<long>(v4l2->step));
        EXPECT_EQ(defaultValue, v4l2->defaultValue);
        EXPECT_EQ(caps, VideoProcAmp_Flags_Manual); // vivid has no automatic mode for these

        ASSERT_EQ(procAmp_->Set(c.property, c.inRange, VideoProcAmp_Flags_Manual), S_OK);
        EXPECT_EQ(driverValue(c.control), c.inRange);
        long value = 0, flags = 0;
        ASSERT_EQ(procAmp_->Get(c.property, &value, &flags), S_OK);
        EXPECT_EQ(value, c.inRange);
        EXPECT_EQ(flags, VideoProcAmp_Flags_Manual);

        // Set from elsewhere (another program): Get reads the driver, not a copy.
        ASSERT_TRUE(driver_->set(c.control, v4l2->defaultValue));
        ASSERT_EQ(procAmp_->Get(c.property, &value, &flags), S_OK);
        EXPECT_EQ(value, v4l2->defaultValue);
        // A property without an automatic mode refuses Auto.
        EXPECT_EQ(procAmp_->Set(c.property, c.inRange, VideoProcAmp_Flags_Auto), E_INVALIDARG);
        EXPECT_EQ(driverValue(c.control), v4l2->defaultValue);
    }
}

// Catches: a value outside the range passed on (or refused) instead of clamped, as V4L2 clamps.
TEST_F(Controls, OutOfRangeValuesAreClampedLikeTheDriverDoes) {
    struct Case {
        long property;
        const char* control;
        long set;
        long expected;
    };
    const Case cases[] = {
        {VideoProcAmp_Brightness, "Brightness", -5, 0},
        {VideoProcAmp_Brightness, "Brightness", 300, 255},
        {VideoProcAmp_Hue, "Hue", -1000, -128},
        {VideoProcAmp_Hue, "Hue", 1000, 128},
        {VideoProcAmp_Contrast, "Contrast", std::numeric_limits<std::int32_t>::max(), 255},
        // `long` is wider than the driver's 32 bits here: clamped, not cut.
        {VideoProcAmp_Saturation, "Saturation", static_cast<long>(std::int64_t{1} << 40), 255},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.control) + " " + std::to_string(c.set));
        EXPECT_EQ(procAmp_->Set(c.property, c.set, VideoProcAmp_Flags_Manual), S_OK);
        EXPECT_EQ(driverValue(c.control), c.expected);
        long value = 0, flags = 0;
        ASSERT_EQ(procAmp_->Get(c.property, &value, &flags), S_OK);
        EXPECT_EQ(value, c.expected);
    }
}

// Catches: the automatic mode ignored or inverted, a manual value set while the driver is still
// in its automatic mode (and so lost), the inactive flag not passed on to the page.
TEST_F(Controls, GainFollowsAutogain) {
    long minimum = 0, maximum = 0, step = 0, defaultValue = 0, caps = 0;
    ASSERT_EQ(
        procAmp_->GetRange(VideoProcAmp_Gain, &minimum, &maximum, &step, &defaultValue, &caps),
        S_OK);
    EXPECT_EQ(minimum, 0);
    EXPECT_EQ(maximum, 255);
    EXPECT_EQ(caps, VideoProcAmp_Flags_Auto | VideoProcAmp_Flags_Manual);

    ASSERT_EQ(procAmp_->Set(VideoProcAmp_Gain, 0, VideoProcAmp_Flags_Auto), S_OK);
    EXPECT_EQ(driverValue("Gain, Automatic"), 1);
    long value = 0, flags = 0;
    ASSERT_EQ(procAmp_->Get(VideoProcAmp_Gain, &value, &flags), S_OK);
    EXPECT_EQ(flags, VideoProcAmp_Flags_Auto);
    std::optional<Control> gain = findControl(controls_.get(), "Gain");
    ASSERT_TRUE(gain);
    EXPECT_TRUE(gain->flags & platform::ControlInactive);

    ASSERT_EQ(procAmp_->Set(VideoProcAmp_Gain, 77, VideoProcAmp_Flags_Manual), S_OK);
    EXPECT_EQ(driverValue("Gain, Automatic"), 0);
    EXPECT_EQ(driverValue("Gain"), 77);
    ASSERT_EQ(procAmp_->Get(VideoProcAmp_Gain, &value, &flags), S_OK);
    EXPECT_EQ(value, 77);
    EXPECT_EQ(flags, VideoProcAmp_Flags_Manual);
    gain = findControl(controls_.get(), "Gain");
    ASSERT_TRUE(gain);
    EXPECT_FALSE(gain->flags & platform::ControlInactive);
    EXPECT_EQ(gain->value, 77);

    // Manual again, with a new value: the driver is already manual.
    ASSERT_EQ(procAmp_->Set(VideoProcAmp_Gain, 300, VideoProcAmp_Flags_Manual), S_OK);
    EXPECT_EQ(driverValue("Gain"), 255);
    // Neither flag, or both: refused, nothing changes.
    EXPECT_EQ(procAmp_->Set(VideoProcAmp_Gain, 10, 0), E_INVALIDARG);
    EXPECT_EQ(
        procAmp_->Set(VideoProcAmp_Gain, 10, VideoProcAmp_Flags_Auto | VideoProcAmp_Flags_Manual),
        E_INVALIDARG);
    EXPECT_EQ(driverValue("Gain"), 255);
    EXPECT_EQ(driverValue("Gain, Automatic"), 0);
}

// Catches: a property the device lacks answered with made-up values, or mapped onto another
// control.
TEST_F(Controls, PropertiesVividLacksAreUnsupported) {
    const long procAmp[] = {VideoProcAmp_Sharpness,
                            VideoProcAmp_Gamma,
                            VideoProcAmp_ColorEnable,
                            VideoProcAmp_WhiteBalance,
                            VideoProcAmp_BacklightCompensation,
                            99,
                            -1};
    const long camera[] = {
        CameraControl_Pan,      CameraControl_Tilt, CameraControl_Roll,  CameraControl_Zoom,
        CameraControl_Exposure, CameraControl_Iris, CameraControl_Focus, 42};
    long a = 0, b = 0, c = 0, d = 0, e = 0;
    for (long property : procAmp) {
        SCOPED_TRACE("VideoProcAmp property " + std::to_string(property));
        EXPECT_EQ(procAmp_->GetRange(property, &a, &b, &c, &d, &e), E_PROP_ID_UNSUPPORTED);
        EXPECT_EQ(procAmp_->Get(property, &a, &b), E_PROP_ID_UNSUPPORTED);
        EXPECT_EQ(procAmp_->Set(property, 1, VideoProcAmp_Flags_Manual), E_PROP_ID_UNSUPPORTED);
    }
    for (long property : camera) {
        SCOPED_TRACE("CameraControl property " + std::to_string(property));
        EXPECT_EQ(camera_->GetRange(property, &a, &b, &c, &d, &e), E_PROP_ID_UNSUPPORTED);
        EXPECT_EQ(camera_->Get(property, &a, &b), E_PROP_ID_UNSUPPORTED);
        EXPECT_EQ(camera_->Set(property, 1, CameraControl_Flags_Manual), E_PROP_ID_UNSUPPORTED);
    }
}

std::vector<GUID> pagesOf(IBaseFilter* filter) {
    std::vector<GUID> result;
    Ref<ISpecifyPropertyPages> pages =
        query<ISpecifyPropertyPages>(filter, IID_ISpecifyPropertyPages);
    if (!pages)
        return result;
    CAUUID list = {};
    if (SUCCEEDED(pages->GetPages(&list)))
        result.assign(list.pElems, list.pElems + list.cElems);
    CoTaskMemFree(list.pElems);
    return result;
}

// The page titles in GetPages' order, from the controls on each page.
std::vector<std::string> pageTitles(IBaseFilter* filter, const std::vector<GUID>& pages) {
    Ref<IPropertyControls> controls =
        query<IPropertyControls>(filter, platform::IID_IPropertyControls);
    std::vector<Control> all;
    if (!controls || FAILED(controls->GetControls(&all)))
        return {};
    std::vector<std::string> titles;
    for (const GUID& page : pages) {
        std::string title = "(empty)";
        for (const Control& control : all)
            if (control.page == page) {
                title = control.className;
                break;
            }
        titles.push_back(title);
    }
    return titles;
}

// Catches: a page missing or made up, controls on a page GetPages does not list, a class page
// whose CLSID changes between instances (a frame would not find its page again), controls of
// both interfaces left on their class page as well.
TEST_F(Controls, OnePagePerControlClassBesideTheProcAmpPage) {
    std::vector<GUID> pages = pagesOf(filter_.get());
    ASSERT_EQ(pages.size(), 3u);
    EXPECT_EQ(pages[0], CLSID_VideoProcAmpPropertyPage);
    EXPECT_NE(pages[1], CLSID_CameraControlPropertyPage);
    EXPECT_NE(pages[1], pages[2]);
    EXPECT_EQ(pageTitles(filter_.get(), pages),
              (std::vector<std::string>{"Video Proc Amp", "User Controls", "Vivid Controls"}));
    Ref<IBaseFilter> again = bindDevice(device_);
    EXPECT_EQ(pagesOf(again.get()), pages);

    std::vector<Control> all;
    ASSERT_EQ(controls_->GetControls(&all), S_OK);
    struct Where {
        const char* name;
        size_t page;
    };
    const Where where[] = {
        {"Brightness", 0},    {"Contrast", 0},        {"Saturation", 0}, {"Hue", 0},
        {"Gain", 0},          {"Gain, Automatic", 0}, {"Volume", 1},     {"Mute", 1},
        {"Button", 1},        {"Integer 64 Bits", 1}, {"Menu", 1},       {"Test Pattern", 2},
        {"OSD Text Mode", 2}, {"Disconnect", 2},
    };
    for (const Where& w : where) {
        SCOPED_TRACE(w.name);
        std::optional<Control> control = findControl(controls_.get(), w.name);
        ASSERT_TRUE(control);
        EXPECT_EQ(control->page, pages[w.page]);
    }
    for (const Control& control : all)
        EXPECT_NE(std::find(pages.begin(), pages.end(), control.page), pages.end()) << control.name;
    // What a page cannot show is left out: strings, bitmasks, arrays, compound controls.
    for (const char* name : {"String", "Bitmask", "U32 1 Element Array", "U16 8x16 Matrix",
                             "U8 2x3x4x5 Array", "Area", "U32 Dynamic Array", "U8 Pixel Array"})
        EXPECT_FALSE(findControl(controls_.get(), name)) << name;
}

// Catches: control types shown as the wrong widget, flags lost, a read-only control settable.
TEST_F(Controls, TypesAndFlagsAsTheDriverGivesThem) {
    struct Case {
        const char* name;
        platform::ControlType type;
        unsigned flags;
    };
    const Case cases[] = {
        {"Brightness", platform::ControlType::Integer, 0},
        {"Integer 64 Bits", platform::ControlType::Integer, 0},
        {"Boolean", platform::ControlType::Boolean, 0},
        {"Button", platform::ControlType::Button, 0},
        {"Menu", platform::ControlType::Menu, 0},
        {"Integer Menu", platform::ControlType::Menu, 0},
        {"Read-Only Integer 32 Bits", platform::ControlType::Integer, platform::ControlReadOnly},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<Control> control = findControl(controls_.get(), c.name);
        ASSERT_TRUE(control);
        EXPECT_EQ(control->type, c.type);
        EXPECT_EQ(control->flags, c.flags);
    }
    std::optional<Control> readOnly = findControl(controls_.get(), "Read-Only Integer 32 Bits");
    ASSERT_TRUE(readOnly);
    EXPECT_EQ(controls_->SetValue(readOnly->id, 5), E_ACCESSDENIED);

    // 64-bit values go through whole, and integers are clamped as the driver clamps them.
    std::optional<Control> wide = findControl(controls_.get(), "Integer 64 Bits");
    ASSERT_TRUE(wide);
    EXPECT_EQ(wide->maximum, std::numeric_limits<std::int64_t>::max());
    const std::int64_t big = (std::int64_t{1} << 40) + 3;
    ASSERT_EQ(controls_->SetValue(wide->id, big), S_OK);
    EXPECT_EQ(driverValue("Integer 64 Bits"), big);
    std::int64_t value = 0;
    ASSERT_EQ(controls_->GetValue(wide->id, &value), S_OK);
    EXPECT_EQ(value, big);
    std::optional<Control> narrow = findControl(controls_.get(), "Integer 32 Bits");
    ASSERT_TRUE(narrow);
    ASSERT_EQ(controls_->SetValue(narrow->id, big), S_OK);
    EXPECT_EQ(driverValue("Integer 32 Bits"), std::numeric_limits<std::int32_t>::max());
}

// Catches: menu holes offered (the driver refuses them), an integer menu shown by index or set
// by its integer as if it were the index.
TEST_F(Controls, MenusSkipTheirHoles) {
    std::optional<Control> menu = findControl(controls_.get(), "Menu");
    ASSERT_TRUE(menu);
    const std::vector<ControlMenuEntry> expected = {
        {1, "Menu Item 1"}, {3, "Menu Item 3"}, {4, "Menu Item 4"}};
    ASSERT_EQ(menu->menu.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(menu->menu[i].value, expected[i].value);
        EXPECT_EQ(menu->menu[i].name, expected[i].name);
    }
    EXPECT_EQ(menu->value, driverValue("Menu"));
    EXPECT_EQ(controls_->SetValue(menu->id, 2), E_INVALIDARG); // the hole
    EXPECT_EQ(controls_->SetValue(menu->id, 5), E_INVALIDARG); // past the end
    EXPECT_EQ(driverValue("Menu"), menu->value);
    ASSERT_EQ(controls_->SetValue(menu->id, 4), S_OK);
    EXPECT_EQ(driverValue("Menu"), 4);
    ASSERT_EQ(controls_->SetValue(menu->id, 1), S_OK);
    EXPECT_EQ(driverValue("Menu"), 1);

    std::optional<Control> integers = findControl(controls_.get(), "Integer Menu");
    ASSERT_TRUE(integers);
    std::vector<std::int64_t> values;
    for (const ControlMenuEntry& entry : integers->menu) {
        values.push_back(entry.value);
        EXPECT_EQ(entry.name, std::to_string(entry.value));
    }
    // Index 1 is a hole; indexes 2 to 8 hold these integers.
    EXPECT_EQ(values, (std::vector<std::int64_t>{2, 3, 5, 8, 13, 21, 42}));
    EXPECT_EQ(integers->value, 5); // vivid's default index, 4
    EXPECT_EQ(integers->defaultValue, 5);
    ASSERT_EQ(controls_->SetValue(integers->id, 42), S_OK);
    EXPECT_EQ(driverValue("Integer Menu"), 8);
    std::int64_t value = 0;
    ASSERT_EQ(controls_->GetValue(integers->id, &value), S_OK);
    EXPECT_EQ(value, 42);
    EXPECT_EQ(controls_->SetValue(integers->id, 4), E_INVALIDARG); // an index, not an entry
    EXPECT_EQ(driverValue("Integer Menu"), 8);
}

bool hasFlag(IPropertyControls* controls, const std::string& name, unsigned flag) {
    std::optional<Control> control = findControl(controls, name);
    return control && (control->flags & flag);
}

// Catches: a grabbed control shown as changeable while the device streams, or not released when
// the stream stops; the change reaching the page only by chance rather than by the driver's
// event; a settings instance that takes the device (the library could not open it).
TEST_F(Controls, GrabbedWhileAnotherInstanceStreams) {
    const std::string grabbed = "Enable Capture Cropping";
    vividctl::cleanPicture(node_);
    ASSERT_FALSE(hasFlag(controls_.get(), grabbed, platform::ControlGrabbed));
    const std::uint64_t before = controls_->ChangeCount();

    auto library = std::make_unique<camTap>();
    ASSERT_TRUE(library->openDevice(device_)); // beside the settings instance, which holds a fd
    std::vector<std::uint8_t> frame;
    ASSERT_TRUE(v4l2test::grab(*library, device_, frame, false, false));

    EXPECT_TRUE(eventually([&] { return controls_->ChangeCount() != before; }));
    std::optional<Control> control = findControl(controls_.get(), grabbed);
    ASSERT_TRUE(control);
    EXPECT_TRUE(control->flags & platform::ControlGrabbed);
    EXPECT_EQ(controls_->SetValue(control->id, control->value ? 0 : 1), E_ACCESSDENIED);
    EXPECT_EQ(driverValue(grabbed), control->value);

    const std::uint64_t streaming = controls_->ChangeCount();
    library->closeDevice(device_);
    EXPECT_TRUE(eventually([&] { return controls_->ChangeCount() != streaming; }));
    EXPECT_FALSE(hasFlag(controls_.get(), grabbed, platform::ControlGrabbed));
}

double meanOf(const std::vector<std::uint8_t>& frame) {
    double sum = 0;
    for (std::uint8_t byte : frame)
        sum += byte;
    return frame.empty() ? 0 : sum / static_cast<double>(frame.size());
}

// Catches: settings kept per filter instance (the running graph's picture would not change), a
// settings instance that cannot work while another streams.
TEST_F(Controls, SettingsInstanceChangesTheStreamingPicture) {
    ASSERT_TRUE(driver_->setMenu("Test Pattern", "100% Black"));
    ASSERT_TRUE(driver_->setMenu("OSD Text Mode", "None"));
    ASSERT_TRUE(driver_->set("Brightness", 128));
    const int descriptors = vividctl::openVideoDescriptors();
    auto library = std::make_unique<camTap>();
    ASSERT_TRUE(library->openDevice(device_));
    std::vector<std::uint8_t> frame;
    ASSERT_TRUE(v4l2test::grab(*library, device_, frame, false, false));
    const double dark = meanOf(frame);

    // The window's own instance, bound while the library streams.
    Ref<IBaseFilter> settings = bindDevice(device_);
    ASSERT_TRUE(settings);
    EXPECT_EQ(pagesOf(settings.get()).size(), 3u);
    Ref<IAMVideoProcAmp> procAmp = query<IAMVideoProcAmp>(settings.get(), IID_IAMVideoProcAmp);
    ASSERT_TRUE(procAmp);
    ASSERT_EQ(procAmp->Set(VideoProcAmp_Brightness, 228, VideoProcAmp_Flags_Manual), S_OK);
    settings.reset();
    procAmp.reset();

    double bright = dark;
    EXPECT_TRUE(eventually([&] {
        if (v4l2test::grab(*library, device_, frame, false, false))
            bright = meanOf(frame);
        return bright > dark + 40;
    })) << "dark "
        << dark << ", after the change " << bright;
    library->closeDevice(device_);
    EXPECT_EQ(vividctl::openVideoDescriptors(), descriptors); // the settings instance's is gone too
}

// The same through the platform's graph: the streaming instance's own interface reads what the
// settings instance set.
TEST_F(Controls, StreamingInstanceReadsWhatTheSettingsInstanceSet) {
    vividctl::cleanPicture(node_);
    v4l2test::SourceGraph graph;
    ASSERT_EQ(graph.bind(device_), S_OK);
    ASSERT_TRUE(SUCCEEDED(graph.render()));
    ASSERT_EQ(graph.run(), S_OK);
    ASSERT_TRUE(graph.log.waitFor(1));
    Ref<IAMVideoProcAmp> streaming = query<IAMVideoProcAmp>(graph.source, IID_IAMVideoProcAmp);
    ASSERT_TRUE(streaming);

    ASSERT_EQ(procAmp_->Set(VideoProcAmp_Saturation, 17, VideoProcAmp_Flags_Manual), S_OK);
    long value = 0, flags = 0;
    ASSERT_EQ(streaming->Get(VideoProcAmp_Saturation, &value, &flags), S_OK);
    EXPECT_EQ(value, 17);
    ASSERT_EQ(streaming->Set(VideoProcAmp_Saturation, 201, VideoProcAmp_Flags_Manual), S_OK);
    ASSERT_EQ(procAmp_->Get(VideoProcAmp_Saturation, &value, &flags), S_OK);
    EXPECT_EQ(value, 201);
    const size_t seen = graph.log.count();
    EXPECT_TRUE(graph.log.waitFor(seen + 2)); // still streaming
    streaming.reset();
    graph.stop();
}

// Catches: a page that never learns of a change made elsewhere (another program, another
// instance): the frame would show stale values.
TEST_F(Controls, ChangesFromElsewhereRaiseTheChangeCount) {
    std::optional<Control> brightness = findControl(controls_.get(), "Brightness");
    ASSERT_TRUE(brightness);
    const std::uint64_t before = controls_->ChangeCount();
    EXPECT_EQ(controls_->ChangeCount(), before); // nothing happened in between
    ASSERT_TRUE(driver_->set("Brightness", brightness->value == 10 ? 11 : 10));
    EXPECT_TRUE(eventually([&] { return controls_->ChangeCount() != before; }));
    const std::uint64_t after = controls_->ChangeCount();
    ASSERT_EQ(controls_->SetValue(brightness->id, 99), S_OK);
    EXPECT_NE(controls_->ChangeCount(), after); // its own change counts as well
}

// vivid's capture card (instance 1): its TV input has the analog standard controls active and
// the HDMI input's digital-video timings inactive; its HDMI input the other way round. The page
// must learn of the switch through the driver's events.
class CardControls : public VividTest {};

std::string activity(IPropertyControls* controls) {
    std::string text;
    for (const char* name : {"Standard Signal Mode", "DV Timings Signal Mode"}) {
        std::optional<Control> control = findControl(controls, name);
        text += std::string(name) + (!control                                     ? " missing"
                                     : control->flags & platform::ControlInactive ? " inactive"
                                                                                  : " active");
        text += "; ";
    }
    return text;
}

TEST_F(CardControls, AnInputSwitchRefreshesTheFlags) {
    const std::optional<vivid::Node> node = vivid::captureNodeNamed("vivid-001-vid-cap");
    ASSERT_TRUE(node);
    vivid::SavedState saved(*node);
    ASSERT_TRUE(vividctl::setInput(node->devPath, 1)); // "TV 0"
    Ref<IBaseFilter> filter = bindDevice(vividctl::deviceOf(1));
    ASSERT_TRUE(filter);
    Ref<IPropertyControls> controls =
        query<IPropertyControls>(filter.get(), platform::IID_IPropertyControls);
    ASSERT_TRUE(controls);
    const std::string tv = "Standard Signal Mode active; DV Timings Signal Mode inactive; ";
    const std::string hdmi = "Standard Signal Mode inactive; DV Timings Signal Mode active; ";
    EXPECT_EQ(activity(controls.get()), tv);
    std::uint64_t before = controls->ChangeCount();

    ASSERT_TRUE(vividctl::setInput(node->devPath, 3)); // "HDMI 0"
    EXPECT_TRUE(eventually([&] { return controls->ChangeCount() != before; }));
    EXPECT_EQ(activity(controls.get()), hdmi);
    before = controls->ChangeCount();
    ASSERT_TRUE(vividctl::setInput(node->devPath, 1));
    EXPECT_TRUE(eventually([&] { return controls->ChangeCount() != before; }));
    EXPECT_EQ(activity(controls.get()), tv);

    // The card's digital-video class has a page of its own.
    std::vector<GUID> pages = pagesOf(filter.get());
    std::vector<std::string> titles = pageTitles(filter.get(), pages);
    EXPECT_NE(std::find(titles.begin(), titles.end(), "Digital Video Controls"), titles.end())
        << ::testing::PrintToString(titles);
}

// A settings window whose camera is unplugged: its controls say the device is gone (not that
// it lacks the property), nothing crashes, and the descriptor goes with the filter, so vivid can
// be loaded again.
class UnpluggedControls : public VividTest {
  protected:
    void TearDown() override {
        if (!IsSkipped()) {
            EXPECT_TRUE(vividctl::reload()) << "vivid back for the tests after this one";
        }
        VividTest::TearDown();
    }
};

TEST_F(UnpluggedControls, SayTheDeviceIsGone) {
    const std::string node = vividctl::captureNode(0);
    ASSERT_FALSE(node.empty());
    const int descriptors = vividctl::openVideoDescriptors();
    Ref<IBaseFilter> filter = bindDevice(vividctl::deviceOf(0));
    ASSERT_TRUE(filter);
    Ref<IAMVideoProcAmp> procAmp = query<IAMVideoProcAmp>(filter.get(), IID_IAMVideoProcAmp);
    Ref<IPropertyControls> controls =
        query<IPropertyControls>(filter.get(), platform::IID_IPropertyControls);
    ASSERT_TRUE(procAmp && controls);
    long value = 0, flags = 0;
    ASSERT_EQ(procAmp->Get(VideoProcAmp_Brightness, &value, &flags), S_OK);
    const std::uint64_t before = controls->ChangeCount();

    std::string errors = v4l2test::stderrOf([&] {
        ASSERT_TRUE(vividctl::press(node, "Disconnect"));
        const HRESULT gone = platform::hresultFromErrno(ENODEV);
        EXPECT_EQ(procAmp->Get(VideoProcAmp_Brightness, &value, &flags), gone);
        EXPECT_EQ(procAmp->Set(VideoProcAmp_Brightness, 10, VideoProcAmp_Flags_Manual), gone);
        long a = 0, b = 0, c = 0, d = 0, e = 0;
        EXPECT_EQ(procAmp->GetRange(VideoProcAmp_Contrast, &a, &b, &c, &d, &e), gone);
        std::vector<Control> all;
        EXPECT_EQ(controls->GetControls(&all), S_OK);
        EXPECT_TRUE(all.empty());
        controls->ChangeCount();
        EXPECT_GE(controls->ChangeCount(), before);
    });
    EXPECT_NE(errors.find("No such device"), std::string::npos) << errors;
    controls.reset();
    procAmp.reset();
    filter.reset();
    EXPECT_EQ(vividctl::openVideoDescriptors(), descriptors);
}

// The library's settings window for a V4L2 device, as a library user opens it while the device
// streams (no display in the VM: the frame is an invisible one, closed as the user would).
class LibrarySettings : public VividTest {
  protected:
    void TearDown() override {
        if (!IsSkipped()) {
            platform_testing::closeAllPropertyFrames();
            platform_testing::setInvisiblePropertyFrames(false);
        }
        VividTest::TearDown();
    }
};

// Catches: a V4L2 device without pages for the library's window, a window instance that takes
// the device (the stream would stop or the window fail), its descriptor left open after close.
TEST_F(LibrarySettings, ShowSettingsOpensTheDevicesPagesBesideTheStream) {
    const std::string node = vividctl::captureNode(0);
    ASSERT_FALSE(node.empty());
    vividctl::cleanPicture(node);
    const int device = vividctl::deviceOf(0);
    ASSERT_GE(device, 0);
    const int descriptors = vividctl::openVideoDescriptors();
    platform_testing::setInvisiblePropertyFrames(true);

    auto library = std::make_unique<camTap>();
    ASSERT_TRUE(library->openDevice(device));
    std::vector<std::uint8_t> frame;
    ASSERT_TRUE(v4l2test::grab(*library, device, frame, false, false));
    library->showSettings(device);
    ASSERT_TRUE(platform_testing::waitForPropertyFrames(1, 20000));
    std::vector<platform_testing::PropertyFrame> frames = platform_testing::openPropertyFrames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].pageCount, 3u); // Video Proc Amp, User Controls, Vivid Controls
    EXPECT_EQ(frames[0].caption, u"");  // a filter in no graph has no name
    EXPECT_TRUE(v4l2test::grab(*library, device, frame, false, false)) << "still streaming";

    EXPECT_TRUE(platform_testing::closePropertyFrame(frames[0].id));
    library->closeDevice(device);
    EXPECT_TRUE(eventually([&] { return vividctl::openVideoDescriptors() == descriptors; }))
        << vividctl::openVideoDescriptors() << " descriptors, " << descriptors << " before";
}

} // namespace
