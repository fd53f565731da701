// The V4L2 source's IAMCameraControl and IAMVideoProcAmp on a camera's controls that vivid does
// not have (exposure with its automatic modes, pan, focus, iris, white balance, colour effects),
// against a node that answers the control ioctls from a table and logs what is set.
#include "com/property_controls.h"
#include "devices/v4l2/control_units.h"
#include "devices/v4l2/controls.h"
#include "devices/v4l2/kernel.h"

#include <gtest/gtest.h>
#include <linux/videodev2.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

using Set = std::vector<std::pair<std::uint32_t, std::int64_t>>;

// One row of the fake driver's table. Only value changes during a test; flags stay as listed, so a
// control marked inactive keeps that mark even after its automatic mode has been switched off.
struct FakeControl {
    std::uint32_t id;
    std::uint32_t type;
    const char* name;
    std::int64_t minimum, maximum;
    std::uint64_t step;
    std::int64_t defaultValue;
    std::uint32_t flags;
    std::int64_t value;
    std::map<std::uint32_t, const char*> menu; // index → name; the indexes left out are holes
};

// A webcam's controls as a driver would list them; every S_EXT_CTRLS call is logged.
class FakeNode final : public platform::ControlNode {
  public:
    explicit FakeNode(std::vector<FakeControl> controls) : controls_(std::move(controls)) {
        // Enumeration below answers with the first entry whose id is greater than the one asked
        // for. That visits each control once only if the ids ascend; in an unsorted table a high
        // id early on would hide the lower ones behind it.
        std::sort(controls_.begin(), controls_.end(),
                  [](const FakeControl& a, const FakeControl& b) { return a.id < b.id; });
    }

    // Stands in for the ioctl call but returns the error number itself, 0 for success, instead of
    // -1 with errno. The request decides which structure argument points to.
    int control(unsigned long request, void* argument) override {
        // Tested ahead of the dispatch, so an unplugged node gives the same error for known and
        // unknown requests alike.
        if (gone)
            return ENODEV;
        switch (request) {
        case VIDIOC_QUERY_EXT_CTRL: {
            auto* query = static_cast<v4l2_query_ext_ctrl*>(argument);
            // The enumeration flags travel in the high bits of the id and have to be removed
            // before it is compared with the table.
            const std::uint32_t id =
                query->id & ~(V4L2_CTRL_FLAG_NEXT_CTRL | V4L2_CTRL_FLAG_NEXT_COMPOUND);
            const bool next = query->id & V4L2_CTRL_FLAG_NEXT_CTRL;
            for (const FakeControl& c : controls_) {
                // With the next flag, ids up to and including the given one are skipped, so id 0
                // finds the first control and each answer serves as the next question. Without it
                // only an exact match counts. Running off the end gives EINVAL, which tells the
                // caller that the enumeration is over.
                if (next ? c.id <= id : c.id != id)
                    continue;
                *query = {};
                query->id = c.id;
                query->type = c.type;
                // The structure was cleared just above, so leaving out its last byte guarantees a
                // terminator even for a name that has to be cut.
                std::strncpy(query->name, c.name, sizeof query->name - 1);
                query->minimum = c.minimum;
                query->maximum = c.maximum;
                query->step = c.step;
                query->default_value = c.defaultValue;
                query->flags = c.flags;
                query->elems = 1;
                return 0;
            }
            return EINVAL;
        }
        case VIDIOC_QUERYMENU: {
            auto* item = static_cast<v4l2_querymenu*>(argument);
            FakeControl* c = find(item->id);
            // A hole and a control without a menu look the same here: the index is not in the map.
            if (!c || !c->menu.count(item->index))
                return EINVAL;
            std::strncpy(reinterpret_cast<char*>(item->name), c->menu[item->index],
                         sizeof item->name - 1);
            return 0;
        }
        case VIDIOC_G_EXT_CTRLS: {
            // This name hides the ioctl number of the same name for the rest of the case.
            auto* request = static_cast<v4l2_ext_controls*>(argument);
            for (std::uint32_t i = 0; i < request->count; ++i) {
                FakeControl* c = find(request->controls[i].id);
                if (!c)
                    return EINVAL;
                request->controls[i].value = static_cast<std::int32_t>(c->value);
            }
            return 0;
        }
        case VIDIOC_S_EXT_CTRLS: {
            auto* request = static_cast<v4l2_ext_controls*>(argument);
            // Values are collected first and applied only after the whole call has passed the
            // checks. A bad entry therefore changes nothing and leaves no trace in the log.
            Set call;
            for (std::uint32_t i = 0; i < request->count; ++i) {
                FakeControl* c = find(request->controls[i].id);
                if (!c)
                    return EINVAL;
                const std::int64_t value = request->controls[i].value;
                // Only menu values are checked. An integer outside its range or off its step is
                // stored and logged as sent, so a test sees exactly what the code under test
                // produced, with no correction by the fake.
                if ((c->type == V4L2_CTRL_TYPE_MENU &&
                     !c->menu.count(static_cast<std::uint32_t>(value))))
                    return EINVAL;
                call.emplace_back(c->id, value);
            }
            // The ids were looked up in the loop above, so find cannot return null here.
            for (const auto& [id, value] : call)
                find(id)->value = value;
            sets.push_back(call);
            return 0;
        }
        case VIDIOC_SUBSCRIBE_EVENT:
            return events ? 0 : ENOTTY;
        case VIDIOC_DQEVENT:
            // With events supported, ENOENT reports an empty queue; ENOTTY means the driver does
            // not know the request.
            return events ? ENOENT : ENOTTY;
        default:
            return ENOTTY;
        }
    }

    // The pointer stays valid as long as the node, since the table is not resized after
    // construction. Tests also use it to change a value as the device itself might.
    FakeControl* find(std::uint32_t id) {
        for (FakeControl& c : controls_)
            if (c.id == id)
                return &c;
        return nullptr;
    }

    std::vector<Set> sets; // every S_EXT_CTRLS call, in order
    bool events = true;    // false: a driver without control events
    bool gone = false;     // unplugged: every call fails

  private:
    std::vector<FakeControl> controls_;
};

// Plays the filter that the control interfaces count their references on. It is never deleted at
// zero, because the tests keep it as a plain object; the count only serves to show a reference
// leaked or released twice.
class Owner final : public IUnknown {
  public:
    HRESULT QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
    ULONG AddRef() override { return static_cast<ULONG>(++refs); }
    ULONG Release() override { return static_cast<ULONG>(--refs); }
    // The initial 1 is the test's own reference, and the value the count must return to.
    long refs = 1;
};

// The automatic modes start switched on and the controls they govern are marked inactive, the
// state in which a manual value needs the mode changed first. Brightness, roll, tilt and zoom are
// absent on purpose: tests expect them to be reported as unsupported, so adding one here breaks
// those tests.
std::vector<FakeControl> webcam() {
    const std::uint32_t menu = V4L2_CTRL_TYPE_MENU, integer = V4L2_CTRL_TYPE_INTEGER,
                        boolean = V4L2_CTRL_TYPE_BOOLEAN, group = V4L2_CTRL_TYPE_CTRL_CLASS;
    // The kernel marks its class headings with both flags, since they carry no value to read or
    // write.
    const std::uint32_t classFlags = V4L2_CTRL_FLAG_READ_ONLY | V4L2_CTRL_FLAG_WRITE_ONLY;
    return {
        {V4L2_CID_USER_CLASS, group, "User Controls", 0, 0, 0, 0, classFlags, 0, {}},
        {V4L2_CID_AUTO_WHITE_BALANCE, boolean, "White Balance, Automatic", 0, 1, 1, 1, 0, 1, {}},
        {V4L2_CID_WHITE_BALANCE_TEMPERATURE,
         integer,
         "White Balance Temperature",
         2800,
         6500,
         1,
         4600,
         V4L2_CTRL_FLAG_INACTIVE,
         4600,
         {}},
        {V4L2_CID_COLORFX,
         menu,
         "Color Effects",
         0,
         3,
         1,
         0,
         0,
         0,
         {{0, "None"}, {1, "Black & White"}, {2, "Sepia"}, {3, "Negative"}}},
        {V4L2_CID_CAMERA_CLASS, group, "Camera Controls", 0, 0, 0, 0, classFlags, 0, {}},
        // Auto (0) and shutter priority (2) left out, as many webcams do.
        {V4L2_CID_EXPOSURE_AUTO,
         menu,
         "Auto Exposure",
         0,
         3,
         1,
         3,
         0,
         3,
         {{1, "Manual Mode"}, {3, "Aperture Priority Mode"}}},
        {V4L2_CID_EXPOSURE_ABSOLUTE,
         integer,
         "Exposure Time, Absolute",
         3,
         2047,
         1,
         166,
         V4L2_CTRL_FLAG_INACTIVE,
         166,
         {}},
        {V4L2_CID_PAN_ABSOLUTE, integer, "Pan, Absolute", -36000, 36000, 3600, 0, 0, 0, {}},
        {V4L2_CID_FOCUS_ABSOLUTE, integer, "Focus, Absolute", 0, 250, 5, 0, 0, 0, {}},
        {V4L2_CID_FOCUS_AUTO, boolean, "Focus, Automatic Continuous", 0, 1, 1, 1, 0, 1, {}},
        {V4L2_CID_PRIVACY, boolean, "Privacy", 0, 1, 1, 0, 0, 0, {}},
        {V4L2_CID_IRIS_ABSOLUTE, integer, "Iris, Absolute", 100, 1600, 1, 280, 0, 280, {}},
    };
}

// Each test gets a fresh webcam, the controls on top of it and the three interfaces. Calls go in
// through an interface, and the effect is checked on the fake node, in its log or its table.
class ControlMapping : public ::testing::Test {
  protected:
    ControlMapping() {
        auto node = std::make_unique<FakeNode>(webcam());
        // The raw pointer has to be taken before ownership moves into the controls; afterwards
        // node is empty. It may be used as long as controls_ lives.
        node_ = node.get();
        controls_ =
            std::make_unique<platform::V4l2Controls>(owner_, "fake webcam", std::move(node));
        controls_->query(IID_IAMCameraControl, reinterpret_cast<void**>(&camera_));
        controls_->query(IID_IAMVideoProcAmp, reinterpret_cast<void**>(&procAmp_));
        controls_->query(platform::IID_IPropertyControls, reinterpret_cast<void**>(&frame_));
    }
    // The interfaces are released while the controls and the owner still exist, and only then is
    // the count compared, so this check runs at the end of every test of the fixture.
    ~ControlMapping() override {
        camera_->Release();
        procAmp_->Release();
        frame_->Release();
        EXPECT_EQ(owner_.refs, 1); // every interface counted on the filter, and given back
    }

    // Gives an empty set when nothing was written, so a missing call fails the comparison instead
    // of reading past the log.
    Set lastSet() const { return node_->sets.empty() ? Set{} : node_->sets.back(); }

    // Declared ahead of controls_, which is given a reference to it: members are destroyed in
    // reverse order, so the owner outlives the controls.
    Owner owner_;
    FakeNode* node_ = nullptr;
    std::unique_ptr<platform::V4l2Controls> controls_;
    IAMCameraControl* camera_ = nullptr;
    IAMVideoProcAmp* procAmp_ = nullptr;
    platform::IPropertyControls* frame_ = nullptr;
};

// Gathers the five results of GetRange, so that one comparison covers them and a failure prints
// the whole range.
struct Range {
    long minimum = 0, maximum = 0, step = 0, defaultValue = 0, caps = 0;
    bool operator==(const Range&) const = default;
};

// A template because the two DirectShow interfaces have the same GetRange but no common base
// declaring it. The check inside is an EXPECT since ASSERT can only be used in functions returning
// void.
template <class Interface> Range rangeOf(Interface* object, long property) {
    Range r;
    EXPECT_EQ(object->GetRange(property, &r.minimum, &r.maximum, &r.step, &r.defaultValue, &r.caps),
              S_OK);
    return r;
}

// GoogleTest finds this through the argument's namespace, so it must stay in the one where Range
// is declared.
void PrintTo(const Range& r, std::ostream* out) {
    *out << "{" << r.minimum << ".." << r.maximum << " step " << r.step << " default "
         << r.defaultValue << " caps " << r.caps << "}";
}

// Catches: exposure passed on in 100 µs (or as a raw exponent), the manual value set while the
// driver is still in an automatic mode (the driver drops it), an automatic mode the menu lacks.
TEST_F(ControlMapping, ExposureInLog2SecondsWithTheMenusAutomaticMode) {
    const long both = CameraControl_Flags_Auto | CameraControl_Flags_Manual;
    // 3 and 2047 units are 0.3 ms and 204.7 ms, about 2^-11.7 and 2^-2.3 seconds, rounded inwards
    // to -11 and -3. The default of 166 units is nearest to 2^-6.
    EXPECT_EQ(rangeOf(camera_, CameraControl_Exposure), (Range{-11, -3, 1, -6, both}));
    long value = 0, flags = 0;
    ASSERT_EQ(camera_->Get(CameraControl_Exposure, &value, &flags), S_OK);
    EXPECT_EQ(value, -6); // 16.6 ms
    EXPECT_EQ(flags, CameraControl_Flags_Auto);

    ASSERT_EQ(camera_->Set(CameraControl_Exposure, -5, CameraControl_Flags_Manual), S_OK);
    // Both controls go in one call with the mode first. The comparison is sensitive to order, so
    // the value ahead of the mode would fail. 2^-5 s is 312.5 units, sent as 313.
    EXPECT_EQ(lastSet(), (Set{{V4L2_CID_EXPOSURE_AUTO, V4L2_EXPOSURE_MANUAL},
                              {V4L2_CID_EXPOSURE_ABSOLUTE, 313}}));
    ASSERT_EQ(camera_->Get(CameraControl_Exposure, &value, &flags), S_OK);
    EXPECT_EQ(value, -5);
    EXPECT_EQ(flags, CameraControl_Flags_Manual);

    // Already manual: the mode is left alone. Beyond the range: clamped.
    ASSERT_EQ(camera_->Set(CameraControl_Exposure, -20, CameraControl_Flags_Manual), S_OK);
    // The request is limited to the offered minimum of -11 before it is converted. Converting -20
    // first and clamping afterwards would have given the device's own minimum, 3.
    EXPECT_EQ(lastSet(), (Set{{V4L2_CID_EXPOSURE_ABSOLUTE, 5}})); // 2^-11 s, 4.9 units
    ASSERT_EQ(camera_->Set(CameraControl_Exposure, 0, CameraControl_Flags_Auto), S_OK);
    // The value passed with the automatic flag is not written. The mode has to be one the menu
    // contains: full automatic is a hole here, and the fake would refuse it.
    EXPECT_EQ(lastSet(), (Set{{V4L2_CID_EXPOSURE_AUTO, V4L2_EXPOSURE_APERTURE_PRIORITY}}));
    ASSERT_EQ(camera_->Get(CameraControl_Exposure, &value, &flags), S_OK);
    EXPECT_EQ(flags, CameraControl_Flags_Auto);
}

// Catches: degrees passed on as arc seconds, a step not scaled, a made-up automatic mode.
TEST_F(ControlMapping, PanInDegrees) {
    // 36000 arc seconds are 10 degrees and the step of 3600 is one. Only the manual flag is
    // offered, as the table has no control that automates pan.
    EXPECT_EQ(rangeOf(camera_, CameraControl_Pan),
              (Range{-10, 10, 1, 0, CameraControl_Flags_Manual}));
    ASSERT_EQ(camera_->Set(CameraControl_Pan, 3, CameraControl_Flags_Manual), S_OK);
    EXPECT_EQ(lastSet(), (Set{{V4L2_CID_PAN_ABSOLUTE, 10800}}));
    long value = 0, flags = 0;
    ASSERT_EQ(camera_->Get(CameraControl_Pan, &value, &flags), S_OK);
    EXPECT_EQ(value, 3);
    EXPECT_EQ(flags, CameraControl_Flags_Manual);
    ASSERT_EQ(camera_->Set(CameraControl_Pan, 25, CameraControl_Flags_Manual), S_OK);
    // 25 degrees would be 90000 arc seconds; the limit of 36000 is sent instead.
    EXPECT_EQ(lastSet(), (Set{{V4L2_CID_PAN_ABSOLUTE, 36000}}));
    // The last call alone could not show that the refused request wrote nothing, so the number of
    // calls is compared.
    const size_t calls = node_->sets.size();
    EXPECT_EQ(camera_->Set(CameraControl_Pan, 3, CameraControl_Flags_Auto), E_INVALIDARG);
    EXPECT_EQ(node_->sets.size(), calls);
}

// Catches: the automatic focus left on under a manual value, values off the driver's step.
TEST_F(ControlMapping, FocusWithItsAutomaticMode) {
    const long both = CameraControl_Flags_Auto | CameraControl_Flags_Manual;
    EXPECT_EQ(rangeOf(camera_, CameraControl_Focus), (Range{0, 250, 5, 0, both}));
    ASSERT_EQ(camera_->Set(CameraControl_Focus, 100, CameraControl_Flags_Manual), S_OK);
    // The automatic focus starts at 1 and is switched off ahead of the value, in the same call.
    EXPECT_EQ(lastSet(), (Set{{V4L2_CID_FOCUS_AUTO, 0}, {V4L2_CID_FOCUS_ABSOLUTE, 100}}));
    ASSERT_EQ(camera_->Set(CameraControl_Focus, 102, CameraControl_Flags_Manual), S_OK);
    // 102 lies between the steps 100 and 105 and goes to the nearer one. The mode is already
    // manual, so it is not written again.
    EXPECT_EQ(lastSet(), (Set{{V4L2_CID_FOCUS_ABSOLUTE, 100}}));
    ASSERT_EQ(camera_->Set(CameraControl_Focus, 0, CameraControl_Flags_Auto), S_OK);
    EXPECT_EQ(lastSet(), (Set{{V4L2_CID_FOCUS_AUTO, 1}}));
}

// Catches: the iris in the driver's f-number × 100 handed to a client that counts × 10; roll,
// tilt and zoom made up for a camera without them.
TEST_F(ControlMapping, IrisAndWhatTheCameraLacks) {
    // The driver's 100..1600 becomes 10..160 and the default 280 becomes 28. Its step of 1 would
    // be a tenth here and is raised to 1.
    EXPECT_EQ(rangeOf(camera_, CameraControl_Iris),
              (Range{10, 160, 1, 28, CameraControl_Flags_Manual}));
    ASSERT_EQ(camera_->Set(CameraControl_Iris, 40, CameraControl_Flags_Manual), S_OK);
    EXPECT_EQ(lastSet(), (Set{{V4L2_CID_IRIS_ABSOLUTE, 400}}));
    long a = 0, b = 0, c = 0, d = 0, e = 0;
    for (long property : {CameraControl_Roll, CameraControl_Tilt, CameraControl_Zoom}) {
        EXPECT_EQ(camera_->GetRange(property, &a, &b, &c, &d, &e), E_PROP_ID_UNSUPPORTED);
        EXPECT_EQ(camera_->Get(property, &a, &b), E_PROP_ID_UNSUPPORTED);
        EXPECT_EQ(camera_->Set(property, 0, CameraControl_Flags_Manual), E_PROP_ID_UNSUPPORTED);
    }
}

// Catches: white balance without its automatic mode, colour enable read from the wrong effect.
TEST_F(ControlMapping, WhiteBalanceAndColourEnable) {
    const long both = VideoProcAmp_Flags_Auto | VideoProcAmp_Flags_Manual;
    // The temperature passes through unscaled, and its inactive flag does not keep it from being
    // offered.
    EXPECT_EQ(rangeOf(procAmp_, VideoProcAmp_WhiteBalance), (Range{2800, 6500, 1, 4600, both}));
    ASSERT_EQ(procAmp_->Set(VideoProcAmp_WhiteBalance, 3200, VideoProcAmp_Flags_Manual), S_OK);
    EXPECT_EQ(lastSet(),
              (Set{{V4L2_CID_AUTO_WHITE_BALANCE, 0}, {V4L2_CID_WHITE_BALANCE_TEMPERATURE, 3200}}));

    // The four effects shrink to off and on. The default effect, none, means colour, hence the
    // default of 1.
    EXPECT_EQ(rangeOf(procAmp_, VideoProcAmp_ColorEnable),
              (Range{0, 1, 1, 1, VideoProcAmp_Flags_Manual}));
    ASSERT_EQ(procAmp_->Set(VideoProcAmp_ColorEnable, 0, VideoProcAmp_Flags_Manual), S_OK);
    EXPECT_EQ(lastSet(), (Set{{V4L2_CID_COLORFX, V4L2_COLORFX_BW}}));
    long value = 1, flags = 0;
    ASSERT_EQ(procAmp_->Get(VideoProcAmp_ColorEnable, &value, &flags), S_OK);
    EXPECT_EQ(value, 0);
    // Changed directly in the fake, bypassing the interface. Get returned 0 just before, so the 1
    // expected next also shows that the value is read from the device again and not remembered.
    node_->find(V4L2_CID_COLORFX)->value = V4L2_COLORFX_SEPIA;
    ASSERT_EQ(procAmp_->Get(VideoProcAmp_ColorEnable, &value, &flags), S_OK);
    EXPECT_EQ(value, 1);
    long a = 0, b = 0, c = 0, d = 0, e = 0;
    EXPECT_EQ(procAmp_->GetRange(VideoProcAmp_Brightness, &a, &b, &c, &d, &e),
              E_PROP_ID_UNSUPPORTED);
}

// Catches: a class page offered with nothing left on it, the interfaces' controls shown twice,
// the automatic modes on a page of their own, menu holes in the exposure menu.
TEST_F(ControlMapping, PagesHoldWhatTheInterfacesLeave) {
    const std::vector<GUID> pages = controls_->pages();
    // The interfaces take the user class's controls completely, so it gets no page. Privacy is
    // left over in the camera class, which therefore keeps one after the two standard pages.
    ASSERT_EQ(pages.size(), 3u);
    EXPECT_EQ(pages[0], CLSID_VideoProcAmpPropertyPage);
    EXPECT_EQ(pages[1], CLSID_CameraControlPropertyPage);
    EXPECT_EQ(pages[2], platform::controlClassPage(V4L2_CTRL_CLASS_CAMERA));
    EXPECT_NE(platform::controlClassPage(V4L2_CTRL_CLASS_CAMERA),
              platform::controlClassPage(V4L2_CTRL_CLASS_USER));

    std::vector<platform::Control> all;
    ASSERT_EQ(frame_->GetControls(&all), S_OK);
    std::map<std::string, std::string> pageOf;
    for (const platform::Control& control : all)
        pageOf[control.name] = control.className;
    // "Camera Control" is the interface's page, "Camera Controls" the driver's class name; only
    // Privacy carries the latter. The class headings are not controls and must not appear.
    EXPECT_EQ(pageOf, (std::map<std::string, std::string>{
                          {"White Balance, Automatic", "Video Proc Amp"},
                          {"White Balance Temperature", "Video Proc Amp"},
                          {"Color Effects", "Video Proc Amp"},
                          {"Auto Exposure", "Camera Control"},
                          {"Exposure Time, Absolute", "Camera Control"},
                          {"Pan, Absolute", "Camera Control"},
                          {"Focus, Absolute", "Camera Control"},
                          {"Focus, Automatic Continuous", "Camera Control"},
                          {"Iris, Absolute", "Camera Control"},
                          {"Privacy", "Camera Controls"},
                      }));
    auto exposure = std::find_if(all.begin(), all.end(), [](const platform::Control& c) {
        return c.name == "Auto Exposure";
    });
    // Stops the test here if the control is missing, since the lines below dereference the
    // iterator.
    ASSERT_NE(exposure, all.end());
    ASSERT_EQ(exposure->menu.size(), 2u);
    // An entry's value is the driver's menu index, not its position in the list: the two entries
    // are 1 and 3.
    EXPECT_EQ(exposure->menu[0].value, V4L2_EXPOSURE_MANUAL);
    EXPECT_EQ(exposure->menu[1].value, V4L2_EXPOSURE_APERTURE_PRIORITY);
    // Zero lies within the control's range of 0..3, so a range check alone would let it through.
    EXPECT_EQ(frame_->SetValue(exposure->id, V4L2_EXPOSURE_AUTO), E_INVALIDARG); // a hole
}

// Catches: a control paired with the wrong property (the library would report another
// control's value in its place), an automatic mode taken for the value, a V4L2 unit missing
// where the interface counts in another or given where both count alike, and a control of the
// driver's own claimed by a property.
TEST_F(ControlMapping, EachControlNamesThePropertyItStandsBehind) {
    std::vector<platform::Control> all;
    ASSERT_EQ(frame_->GetControls(&all), S_OK);
    std::map<std::string, std::string> behind;
    for (const platform::Control& control : all)
        behind[control.name] = std::to_string(control.property) +
                               (control.automaticMode ? " auto" : "") +
                               (control.unit.empty() ? "" : " " + control.unit);
    EXPECT_EQ(behind, (std::map<std::string, std::string>{
                          {"White Balance, Automatic", "7 auto"},
                          {"White Balance Temperature", "7"},
                          {"Color Effects", "6 colour effect"},
                          {"Auto Exposure", "4 auto"},
                          {"Exposure Time, Absolute", "4 100 us"},
                          {"Pan, Absolute", "0 arc seconds"},
                          {"Focus, Absolute", "6"},
                          {"Focus, Automatic Continuous", "6 auto"},
                          {"Iris, Absolute", "5 f-number x 100"},
                          {"Privacy", "-1"},
                      }));
}

// Catches: a settings page that never refreshes on a driver without control events (it would
// show stale values), and one that keeps re-reading a driver that has them.
TEST_F(ControlMapping, WithoutControlEventsTheFramePolls) {
    const std::uint64_t first = frame_->ChangeCount();
    EXPECT_EQ(frame_->ChangeCount(), first); // events, none pending: nothing changed

    auto node = std::make_unique<FakeNode>(webcam());
    // Set before the controls are built, so they find events missing from their first request on.
    node->events = false;
    // Must be declared before the controls that refer to it, so that it is destroyed after them.
    Owner owner;
    platform::V4l2Controls controls(owner, "fake webcam without events", std::move(node));
    platform::IPropertyControls* frame = nullptr;
    ASSERT_EQ(controls.query(platform::IID_IPropertyControls, reinterpret_cast<void**>(&frame)),
              S_OK);
    const std::uint64_t before = frame->ChangeCount();
    // Nothing changed on the node between the two calls. The count differs all the same, so a page
    // that compares counts reads the values again each time.
    EXPECT_NE(frame->ChangeCount(), before);
    frame->Release();
}

// Catches: an unplugged camera's properties reported as merely unsupported (a client would not
// learn that the device went), or a failure taken for a value.
TEST_F(ControlMapping, AnUnpluggedCameraSaysSo) {
    // Set after the fixture has built the controls and fetched the interfaces, as when a camera is
    // pulled out while in use.
    node_->gone = true;
    const HRESULT lost = platform::hresultFromErrno(ENODEV);
    long a = 0, b = 0, c = 0, d = 0, e = 0;
    EXPECT_EQ(camera_->GetRange(CameraControl_Pan, &a, &b, &c, &d, &e), lost);
    EXPECT_EQ(camera_->Get(CameraControl_Pan, &a, &b), lost);
    EXPECT_EQ(procAmp_->Set(VideoProcAmp_WhiteBalance, 3000, VideoProcAmp_Flags_Manual), lost);
    std::int64_t value = 0;
    EXPECT_EQ(frame_->GetValue(V4L2_CID_PRIVACY, &value), lost);
    EXPECT_EQ(frame_->SetValue(V4L2_CID_PRIVACY, 1), lost);
    // Starts with one element, so the empty list expected below shows that GetControls clears its
    // output and does not just leave it untouched.
    std::vector<platform::Control> all(1);
    // Unlike the calls for a single property, listing succeeds and reports a camera without
    // controls.
    EXPECT_EQ(frame_->GetControls(&all), S_OK);
    EXPECT_TRUE(all.empty());
    EXPECT_TRUE(controls_->pages().empty());
    EXPECT_TRUE(node_->sets.empty());
}

} // namespace
