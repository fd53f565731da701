// The virtual cameras' controls: IAMVideoProcAmp and IAMCameraControl as a DirectShow client
// calls them, shared by every instance of one installed camera, and the picture of a running
// graph following them exactly, repaints included.
#include "graph_fixture.h"

#include "com/property_controls.h"
#include "devices/virtual/pattern.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <sstream>
#include <vector>

namespace {

using graph_test::CaptureGraph;
using graph_test::query;
using graph_test::Ref;
using platform_testing::PictureSettings;
using platform_testing::VirtualCamera;

// Installs two cameras for each test. The helpers return an interface, not the filter, and bind
// anew on each call, so two calls for one index give two instances that can agree only through
// what the installed camera itself holds.
class CameraControls : public graph_test::GraphTest {
  protected:
    void SetUp() override {
        GraphTest::SetUp();
        platform_testing::installCameras(
            {platform_testing::defaultCamera(0), platform_testing::defaultCamera(1)});
    }
    // The local filter reference ends on return. The queried interface is then what keeps the
    // bound instance alive, under COM's rule that a reference to one interface holds the whole
    // object.
    static Ref<IAMVideoProcAmp> procAmp(int camera) {
        Ref<IBaseFilter> filter = bindCamera(camera);
        return query<IAMVideoProcAmp>(filter.get(), IID_IAMVideoProcAmp);
    }
    static Ref<IAMCameraControl> cameraControl(int camera) {
        Ref<IBaseFilter> filter = bindCamera(camera);
        return query<IAMCameraControl>(filter.get(), IID_IAMCameraControl);
    }
};

// One row of the range table. The five numbers stand in the order in which GetRange returns them
// and are compared only when result is S_OK, so the zeros in the unsupported rows are never
// checked.
struct RangeCase {
    long property;
    HRESULT result;
    long minimum, maximum, step, defaultValue, caps;
};

// Every property of both interfaces: the four the cameras have, and the rest unsupported.
TEST_F(CameraControls, RangesOfEveryProperty) {
    // The picture controls report manual as their one capability, which is why the SetAndGet cases
    // expect a request for automatic mode to be refused.
    const long manual = VideoProcAmp_Flags_Manual;
    const RangeCase procAmpCases[] = {
        {VideoProcAmp_Brightness, S_OK, -100, 100, 1, 0, manual},
        {VideoProcAmp_Contrast, S_OK, 0, 200, 1, 100, manual},
        {VideoProcAmp_Hue, S_OK, -180, 180, 1, 0, manual},
        {VideoProcAmp_Saturation, S_OK, 0, 200, 1, 100, manual},
        {VideoProcAmp_Sharpness, E_PROP_ID_UNSUPPORTED, 0, 0, 0, 0, 0},
        {VideoProcAmp_Gamma, E_PROP_ID_UNSUPPORTED, 0, 0, 0, 0, 0},
        {VideoProcAmp_ColorEnable, E_PROP_ID_UNSUPPORTED, 0, 0, 0, 0, 0},
        {VideoProcAmp_WhiteBalance, E_PROP_ID_UNSUPPORTED, 0, 0, 0, 0, 0},
        {VideoProcAmp_BacklightCompensation, E_PROP_ID_UNSUPPORTED, 0, 0, 0, 0, 0},
        {VideoProcAmp_Gain, E_PROP_ID_UNSUPPORTED, 0, 0, 0, 0, 0},
        {-1, E_PROP_ID_UNSUPPORTED, 0, 0, 0, 0, 0},
    };
    // Exposure is the one property here that reports both modes. A caller may choose either,
    // though not both in one Set, as the ExposureBothFlags case shows.
    const long both = CameraControl_Flags_Auto | CameraControl_Flags_Manual;
    const RangeCase cameraCases[] = {
        {CameraControl_Pan, E_PROP_ID_UNSUPPORTED, 0, 0, 0, 0, 0},
        {CameraControl_Tilt, E_PROP_ID_UNSUPPORTED, 0, 0, 0, 0, 0},
        {CameraControl_Roll, E_PROP_ID_UNSUPPORTED, 0, 0, 0, 0, 0},
        {CameraControl_Zoom, E_PROP_ID_UNSUPPORTED, 0, 0, 0, 0, 0},
        {CameraControl_Exposure, S_OK, -10, -1, 1, -5, both},
        {CameraControl_Iris, E_PROP_ID_UNSUPPORTED, 0, 0, 0, 0, 0},
        {CameraControl_Focus, E_PROP_ID_UNSUPPORTED, 0, 0, 0, 0, 0},
    };
    Ref<IAMVideoProcAmp> amp = procAmp(0);
    Ref<IAMCameraControl> control = cameraControl(0);
    ASSERT_TRUE(amp && control);
    // The parameter is auto* because the two interfaces are unrelated types whose GetRange, Get
    // and Set happen to take the same arguments. One body can therefore check both tables.
    const auto check = [](const RangeCase& c, auto* object, const char* what) {
        long range[5] = {};
        EXPECT_EQ(
            object->GetRange(c.property, &range[0], &range[1], &range[2], &range[3], &range[4]),
            c.result)
            << what << " " << c.property;
        if (c.result == S_OK) {
            EXPECT_EQ(std::vector<long>(range, range + 5),
                      (std::vector<long>{c.minimum, c.maximum, c.step, c.defaultValue, c.caps}))
                << what << " " << c.property;
        }
        // Get has to return the same code as GetRange. For a supported property it must also give
        // the default, which holds because nothing in this test changes a supported setting
        // beforehand.
        long value = 0, flags = 0;
        HRESULT get = object->Get(c.property, &value, &flags);
        EXPECT_EQ(get, c.result) << what << " Get " << c.property;
        if (c.result == S_OK) {
            EXPECT_EQ(value, c.defaultValue);
        } else {
            // The IAMVideoProcAmp flag also serves for IAMCameraControl: both enumerations give
            // manual the value 2. The flag is thus a valid one, and the refusal comes from the
            // property id.
            EXPECT_EQ(object->Set(c.property, 0, VideoProcAmp_Flags_Manual), E_PROP_ID_UNSUPPORTED);
        }
    };
    for (const RangeCase& c : procAmpCases)
        check(c, amp.get(), "IAMVideoProcAmp");
    for (const RangeCase& c : cameraCases)
        check(c, control.get(), "IAMCameraControl");
    // One variable receives all the outputs since just the return code matters. Each call leaves
    // out a different pointer, on a supported property, so E_POINTER cannot be mistaken for the
    // answer to an unknown id.
    long v = 0;
    EXPECT_EQ(amp->GetRange(VideoProcAmp_Brightness, &v, &v, &v, nullptr, &v), E_POINTER);
    EXPECT_EQ(amp->Get(VideoProcAmp_Brightness, nullptr, &v), E_POINTER);
    EXPECT_EQ(control->Get(CameraControl_Exposure, &v, nullptr), E_POINTER);
}

// One Set call and the state expected afterwards. The read values are checked for refused calls
// too, where they are the untouched initial ones: brightness 0 and manual, exposure -5 and
// automatic.
struct SetCase {
    const char* name;
    bool camera; // IAMCameraControl, else IAMVideoProcAmp
    long property, value, flags;
    HRESULT result;
    long readValue, readFlags; // Get afterwards
};

// GoogleTest prints a parameter through this operator when a case fails; without it the message
// would show the struct's raw bytes.
std::ostream& operator<<(std::ostream& os, const SetCase& c) {
    return os << c.name;
}

// Takes its set-up from CameraControls, so each case starts from newly installed cameras and may
// rely on the default values.
class SetAndGet : public CameraControls, public ::testing::WithParamInterface<SetCase> {};

// Values out of range are clamped as a driver does; flags the property does not take are
// refused and change nothing.
TEST_P(SetAndGet, ClampsAndKeepsFlags) {
    const SetCase& c = GetParam();
    long value = 0, flags = 0;
    if (c.camera) {
        Ref<IAMCameraControl> control = cameraControl(0);
        EXPECT_EQ(control->Set(c.property, c.value, c.flags), c.result);
        // Reads through a newly bound instance while the one that wrote is still alive. A value
        // kept in the writing filter instead of the camera would fail here.
        ASSERT_EQ(cameraControl(0)->Get(c.property, &value, &flags), S_OK);
    } else {
        Ref<IAMVideoProcAmp> amp = procAmp(0);
        EXPECT_EQ(amp->Set(c.property, c.value, c.flags), c.result);
        ASSERT_EQ(procAmp(0)->Get(c.property, &value, &flags), S_OK);
    }
    EXPECT_EQ(value, c.readValue);
    EXPECT_EQ(flags, c.readFlags);
}

// Used for exposure as well, as both DirectShow enumerations number automatic 1 and manual 2.
constexpr long kManual = VideoProcAmp_Flags_Manual;
constexpr long kAuto = VideoProcAmp_Flags_Auto;

// Out-of-range values still succeed and end at the nearer limit: brightness 150 reads back as 100
// and -500 as -100, exposure 4 as -1. ExposureAuto sends -8 with the automatic flag: the mode is
// taken but the number is not, so -5 is read back.
INSTANTIATE_TEST_SUITE_P(
    Cases, SetAndGet,
    ::testing::Values(
        SetCase{"Brightness", false, VideoProcAmp_Brightness, 37, kManual, S_OK, 37, kManual},
        SetCase{"BrightnessAboveRange", false, VideoProcAmp_Brightness, 150, kManual, S_OK, 100,
                kManual},
        SetCase{"BrightnessBelowRange", false, VideoProcAmp_Brightness, -500, kManual, S_OK, -100,
                kManual},
        SetCase{"ContrastBelowRange", false, VideoProcAmp_Contrast, -3, kManual, S_OK, 0, kManual},
        SetCase{"HueAboveRange", false, VideoProcAmp_Hue, 500, kManual, S_OK, 180, kManual},
        SetCase{"Saturation", false, VideoProcAmp_Saturation, 0, kManual, S_OK, 0, kManual},
        // No automatic mode for the picture controls.
        SetCase{"BrightnessAuto", false, VideoProcAmp_Brightness, 10, kAuto, E_INVALIDARG, 0,
                kManual},
        SetCase{"BrightnessNoFlags", false, VideoProcAmp_Brightness, 10, 0, E_INVALIDARG, 0,
                kManual},
        SetCase{"ExposureManual", true, CameraControl_Exposure, -3, kManual, S_OK, -3, kManual},
        SetCase{"ExposureClamped", true, CameraControl_Exposure, 4, kManual, S_OK, -1, kManual},
        // Auto leaves the manual value as it was.
        SetCase{"ExposureAuto", true, CameraControl_Exposure, -8, kAuto, S_OK, -5, kAuto},
        SetCase{"ExposureBothFlags", true, CameraControl_Exposure, -3, kAuto | kManual,
                E_INVALIDARG, -5, kAuto}),
    [](const auto& info) { return std::string(info.param.name); });

// The settings are the installed camera's: another instance reads them, another camera does
// not, and reset() puts back the defaults.
TEST_F(CameraControls, BelongToTheInstalledCamera) {
    // All three instances exist at the same time, so the second has to see the change while the
    // first is still open, not after it has closed and saved something.
    Ref<IAMVideoProcAmp> first = procAmp(0);
    Ref<IAMVideoProcAmp> second = procAmp(0);
    Ref<IAMVideoProcAmp> other = procAmp(1);
    ASSERT_EQ(first->Set(VideoProcAmp_Contrast, 150, kManual), S_OK);
    long value = 0, flags = 0;
    ASSERT_EQ(second->Get(VideoProcAmp_Contrast, &value, &flags), S_OK);
    EXPECT_EQ(value, 150);
    ASSERT_EQ(other->Get(VideoProcAmp_Contrast, &value, &flags), S_OK);
    EXPECT_EQ(value, 100);
    // The interfaces are released before the cameras are replaced, so the final read comes from an
    // instance bound to the new installation and not from one left over from the old.
    first.reset();
    second.reset();
    other.reset();
    platform_testing::reset();
    platform_testing::installCameras({platform_testing::defaultCamera(0)});
    ASSERT_EQ(procAmp(0)->Get(VideoProcAmp_Contrast, &value, &flags), S_OK);
    EXPECT_EQ(value, 100);
}

// What a property frame reads of the same settings: two pages, exposure inactive while
// automatic, and a change count that tells it to refresh.
TEST_F(CameraControls, FrameViewFollowsTheSameSettings) {
    Ref<IBaseFilter> filter = bindCamera(0);
    Ref<platform::IPropertyControls> controls =
        query<platform::IPropertyControls>(filter.get(), platform::IID_IPropertyControls);
    ASSERT_TRUE(controls);
    std::vector<platform::Control> list;
    // The order is fixed by the name check below, and the rest of the test depends on it: index 0
    // is Brightness, 4 is Exposure and 5 is its automatic switch.
    ASSERT_EQ(controls->GetControls(&list), S_OK);
    std::vector<std::string> names, pages;
    for (const platform::Control& c : list) {
        names.push_back(c.name);
        pages.push_back(c.className);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"Brightness", "Contrast", "Hue", "Saturation",
                                               "Exposure", "Exposure, Auto"}));
    EXPECT_EQ(pages,
              (std::vector<std::string>{"Video Proc Amp", "Video Proc Amp", "Video Proc Amp",
                                        "Video Proc Amp", "Camera Control", "Camera Control"}));
    EXPECT_TRUE(list[0].page == CLSID_VideoProcAmpPropertyPage);
    EXPECT_TRUE(list[4].page == CLSID_CameraControlPropertyPage);
    // A fresh camera starts in automatic mode, so the exposure value is marked inactive while the
    // switch at index 5 reads 1.
    EXPECT_EQ(list[4].flags, unsigned(platform::ControlInactive));
    EXPECT_EQ(list[5].type, platform::ControlType::Boolean);
    EXPECT_EQ(list[5].value, 1);

    // Taken before the change and compared with "greater than" alone, since how far one change
    // moves the count is not part of what a frame relies on.
    std::uint64_t before = controls->ChangeCount();
    Ref<IAMCameraControl> other = cameraControl(0);
    // One Set with the manual flag changes two entries of the list: exposure becomes -2 and
    // active, and the switch goes from 1 to 0.
    ASSERT_EQ(other->Set(CameraControl_Exposure, -2, kManual), S_OK);
    EXPECT_GT(controls->ChangeCount(), before) << "a change through another instance";
    // The list holds the values of the first call, so it has to be read again. The same vector is
    // passed uncleared, and the indices below are right only because GetControls replaces its
    // contents instead of appending.
    ASSERT_EQ(controls->GetControls(&list), S_OK);
    EXPECT_EQ(list[4].flags, 0u);
    EXPECT_EQ(list[4].value, -2);
    EXPECT_EQ(list[5].value, 0);

    // The frame's view clamps as the DirectShow interface does: 1000 is accepted, and both views
    // then read 100. An id that no control has is refused with E_INVALIDARG.
    ASSERT_EQ(controls->SetValue(list[0].id, 1000), S_OK); // clamped
    long value = 0, flags = 0;
    ASSERT_EQ(procAmp(0)->Get(VideoProcAmp_Brightness, &value, &flags), S_OK);
    EXPECT_EQ(value, 100);
    EXPECT_EQ(controls->SetValue(999, 1), E_INVALIDARG);
    std::int64_t read = 0;
    ASSERT_EQ(controls->GetValue(list[0].id, &read), S_OK);
    EXPECT_EQ(read, 100);
}

// Checks every delivered sample against the full render of its frame under one of the
// settings the test currently allows: a repaint over a buffer rendered under other settings
// would match neither.
class SettingsSink : public ISampleGrabberCB {
  public:
    explicit SettingsSink(VirtualCamera camera) : camera_(std::move(camera)) {}
    // The output is cleared before the test of the id, so a refused caller is left with null, as
    // COM demands. No reference is counted on success, because the object's lifetime is not
    // governed by its count.
    HRESULT QueryInterface(REFIID iid, void** object) override {
        *object = nullptr;
        if (iid != IID_IUnknown && iid != IID_ISampleGrabberCB)
            return E_NOINTERFACE;
        *object = this;
        return S_OK;
    }
    // Fixed counts: the sink is a local variable of the test, and no Release may ever destroy it.
    // In return, the test must take the callback away before the sink goes out of scope.
    ULONG AddRef() override { return 2; }
    ULONG Release() override { return 1; }

    // Runs on the graph's streaming thread. The sample's media start time serves as its frame
    // number, from which the expected picture is rendered for each allowed setting and compared
    // byte for byte. The first match gives the index that waitForMore looks at.
    HRESULT SampleCB(double, IMediaSample* sample) override {
        BYTE* data = nullptr;
        LONGLONG start = -1, end = -1;
        sample->GetPointer(&data);
        sample->GetMediaTime(&start, &end);
        // Copies the actual data length, not the buffer's capacity, so a sample of the wrong
        // length fails the comparison too.
        const std::vector<std::uint8_t> got(data, data + sample->GetActualDataLength());
        std::vector<PictureSettings> allowed;
        {
            // The list is copied so that the slow rendering runs without the lock and blocks
            // neither allow() nor a waiting test. A sample already being checked when allow() is
            // called is therefore still judged by the list it started with.
            std::lock_guard lock(mutex_);
            allowed = allowed_;
        }
        int matched = -1;
        for (size_t i = 0; i < allowed.size() && matched < 0; ++i)
            if (got ==
                platform_testing::expectedFrame(camera_, std::uint32_t(start), 0, allowed[i]))
                matched = int(i);
        {
            // Count and match change under one lock, so a waiting test never sees the new count
            // together with the previous sample's match.
            std::lock_guard lock(mutex_);
            ++count_;
            // The first five faults are named and the rest only counted, which keeps the failure
            // message short: with 12 bad frames it reports 12 and lists five.
            if (matched < 0 && faults_.size() < 5)
                faults_.push_back("frame " + std::to_string(start));
            faultCount_ += matched < 0;
            lastMatched_ = matched;
        }
        arrived_.notify_all();
        return S_OK;
    }
    // Not used: the tests pass 0 to SetCallback, which selects SampleCB.
    HRESULT BufferCB(double, BYTE*, long) override { return E_NOTIMPL; }

    // Replaces the whole list, so an index given to waitForMore counts in the newest one. Call it
    // before the settings change, or a frame that already shows the new picture is counted as a
    // fault.
    void allow(std::vector<PictureSettings> settings) {
        std::lock_guard lock(mutex_);
        allowed_ = std::move(settings);
    }
    // Waits until `frames` more samples arrived and the last matched allowed entry `index`.
    bool waitForMore(int frames, int index = -1) {
        // With 7 samples counted and 3 asked for, the wait ends at the 10th or a later sample, as
        // soon as the latest one matched the index. A negative index accepts mismatches as well,
        // leaving them to allExact(). After 10 seconds the result is false.
        std::unique_lock lock(mutex_);
        const int target = count_ + frames;
        return arrived_.wait_for(lock, std::chrono::seconds(10), [&] {
            return count_ >= target && (index < 0 || lastMatched_ == index);
        });
    }
    ::testing::AssertionResult allExact() {
        // Judges the whole run, as the fault count is never reset. It also succeeds when no sample
        // came, so the waits before it are what prove that frames arrived.
        std::lock_guard lock(mutex_);
        if (faultCount_ == 0)
            return ::testing::AssertionSuccess();
        std::ostringstream text;
        text << faultCount_ << " of " << count_ << " frames match no allowed settings:";
        for (const std::string& f : faults_)
            text << " " << f;
        return ::testing::AssertionFailure() << text.str();
    }

  private:
    // Constant, so the streaming thread can read it without the lock.
    const VirtualCamera camera_;
    std::mutex mutex_;
    std::condition_variable arrived_;
    // Until the first allow(), only the picture under default settings is accepted.
    std::vector<PictureSettings> allowed_ = {PictureSettings{}}; // mutex_
    int count_ = 0;                                              // mutex_
    int faultCount_ = 0;                                         // mutex_
    // An index into the list by which that sample was judged, or -1 when it matched nothing.
    int lastMatched_ = -1;                                       // mutex_
    std::vector<std::string> faults_;                            // mutex_
};

// The four settings are brightness, contrast, hue and saturation, in that order; {0, 100, 0, 100}
// is neutral.
struct PictureCase {
    const char* name;
    bool topDown;
    PictureSettings settings;
};

std::ostream& operator<<(std::ostream& os, const PictureCase& c) {
    return os << c.name;
}

// Derives from GraphTest and not from CameraControls because each case installs a camera of its
// own, with the row order the case asks for.
class RunningPicture : public graph_test::GraphTest,
                       public ::testing::WithParamInterface<PictureCase> {};

// A settings window's own filter instance changes the picture of a graph that already runs:
// after the frames on their way, every frame is exactly the camera's picture under the new
// settings, and back under the defaults.
TEST_P(RunningPicture, FollowsAnotherInstancesSettingsExactly) {
    const PictureCase& c = GetParam();
    VirtualCamera camera = platform_testing::defaultCamera(0);
    camera.topDown = c.topDown;
    platform_testing::installCameras({camera});
    // Gets the same description as the installed camera, row order included. It is declared before
    // the graph, so an early return from a failed assertion destroys the graph while the sink
    // still exists.
    SettingsSink sink(camera);
    CaptureGraph g;
    // A fatal assertion inside assemble() returns from that function alone; this wrapper ends the
    // test as well.
    ASSERT_NO_FATAL_FAILURE(g.assemble(bindCamera()));
    ASSERT_EQ(g.grabber->SetCallback(&sink, 0), S_OK);
    ASSERT_TRUE(SUCCEEDED(g.render()));
    ASSERT_EQ(g.control->Run(), S_OK);
    ASSERT_TRUE(sink.waitForMore(5));

    Ref<IBaseFilter> window = bindCamera(); // as the settings window binds its own
    Ref<IAMVideoProcAmp> amp = query<IAMVideoProcAmp>(window.get(), IID_IAMVideoProcAmp);
    // Both pictures are allowed before the first Set, because samples rendered earlier may still
    // be on their way. The new settings stand at index 1, which the wait below asks for.
    sink.allow({PictureSettings{}, c.settings});
    ASSERT_EQ(amp->Set(VideoProcAmp_Brightness, c.settings.brightness, kManual), S_OK);
    ASSERT_EQ(amp->Set(VideoProcAmp_Contrast, c.settings.contrast, kManual), S_OK);
    ASSERT_EQ(amp->Set(VideoProcAmp_Hue, c.settings.hue, kManual), S_OK);
    ASSERT_EQ(amp->Set(VideoProcAmp_Saturation, c.settings.saturation, kManual), S_OK);
    ASSERT_TRUE(sink.waitForMore(3, 1)) << "no frame with the new settings";
    // The new picture has been seen, so the defaults are withdrawn: from here on, one frame that
    // falls back to them is a fault.
    sink.allow({c.settings});
    ASSERT_TRUE(sink.waitForMore(8));

    // And back: a run stopped and started again keeps them.
    ASSERT_EQ(g.control->Stop(), S_OK);
    // The allowed list is left alone across the restart, so the first frames of the second run
    // must already show the changed settings.
    ASSERT_EQ(g.control->Run(), S_OK);
    ASSERT_TRUE(sink.waitForMore(4));
    // The order is reversed from before, so index 1 is again the picture being waited for, now the
    // default one.
    sink.allow({c.settings, PictureSettings{}});
    for (long property : {VideoProcAmp_Brightness, VideoProcAmp_Contrast, VideoProcAmp_Hue,
                          VideoProcAmp_Saturation}) {
        long minimum, maximum, step, defaultValue, caps;
        // The defaults are asked of the camera instead of being written out here. The frames
        // afterwards match only if they equal those of PictureSettings{}.
        ASSERT_EQ(amp->GetRange(property, &minimum, &maximum, &step, &defaultValue, &caps), S_OK);
        ASSERT_EQ(amp->Set(property, defaultValue, kManual), S_OK);
    }
    ASSERT_TRUE(sink.waitForMore(3, 1));
    sink.allow({PictureSettings{}});
    ASSERT_TRUE(sink.waitForMore(8));
    // The graph is stopped before the verdict, so no further sample can alter the counts. Then the
    // callback is removed, as the grabber must not keep a pointer to a local object.
    ASSERT_EQ(g.control->Stop(), S_OK);
    EXPECT_TRUE(sink.allExact());
    ASSERT_EQ(g.grabber->SetCallback(nullptr, 0), S_OK);
}

// The brightness cases leave the other three settings neutral and cover both row orders. The other
// two change several settings at once, down to saturation 0.
INSTANTIATE_TEST_SUITE_P(Cases, RunningPicture,
                         ::testing::Values(PictureCase{"Brighter", false, {40, 100, 0, 100}},
                                           PictureCase{"DarkerTopDown", true, {-60, 100, 0, 100}},
                                           PictureCase{
                                               "ContrastHueSaturation", false, {0, 160, 90, 40}},
                                           PictureCase{"Grey", false, {10, 80, 0, 0}}),
                         [](const auto& info) { return std::string(info.param.name); });

// The settings change the picture as documented; the counter's cells stay black and white,
// so every adjusted frame is still legible.
TEST(ExpectedFrame, SettingsChangeThePictureButNotTheCounter) {
    VirtualCamera camera = platform_testing::defaultCamera(0);
    const std::vector<std::uint8_t> plain = platform_testing::expectedFrame(camera, 7);
    // Neutral settings must not alter a single byte, not even by rounding.
    EXPECT_EQ(platform_testing::expectedFrame(camera, 7, 0, PictureSettings{}), plain);
    const std::vector<std::uint8_t> brighter =
        platform_testing::expectedFrame(camera, 7, 0, {30, 100, 0, 100});
    // The white-on-grey bar region, top left just under the red block: grey 191 + 30.
    const int b = 240 / 8;
    // 240 / 8 is 30, so the pixel read is at x 5, y 32, in both pictures.
    const graph_test::Bgr before = graph_test::pixel(plain, 320, 240, 5, b + 2);
    const graph_test::Bgr after = graph_test::pixel(brighter, 320, 240, 5, b + 2);
    EXPECT_EQ(before.r, 191);
    EXPECT_EQ(after.r, 221);
    EXPECT_EQ(after.g, 221);
    EXPECT_EQ(after.b, 221);
    // The red block saturates in red and lifts green and blue.
    const graph_test::Bgr red = graph_test::pixel(brighter, 320, 240, 1, 1);
    // 255 + 30 is held at 255 instead of wrapping round, while 0 + 30 gives 30 in the other two
    // channels.
    EXPECT_EQ(std::vector<int>({red.r, red.g, red.b}), std::vector<int>({255, 30, 30}));
    // No saturation: grey everywhere.
    const std::vector<std::uint8_t> grey =
        platform_testing::expectedFrame(camera, 7, 0, {0, 100, 0, 0});
    // Rows are 320 * 3 = 960 bytes, a multiple of four and so without padding, which lets the loop
    // step through the whole buffer pixel by pixel.
    for (size_t i = 0; i < grey.size(); i += 3)
        ASSERT_TRUE(grey[i] == grey[i + 1] && grey[i + 1] == grey[i + 2]) << "byte " << i;
    // The ends of the ranges, among them contrast 0 and saturation 0, where the counter would
    // suffer most if its cells were adjusted along with the rest.
    for (const PictureSettings& s :
         {PictureSettings{100, 100, 0, 100}, PictureSettings{-100, 0, 0, 0},
          PictureSettings{0, 200, 180, 200}}) {
        std::uint32_t number = 0;
        const std::vector<std::uint8_t> frame = platform_testing::expectedFrame(camera, 123, 0, s);
        ASSERT_TRUE(platform_testing::readFrameNumber(frame.data(), 320, 240, &number));
        EXPECT_EQ(number, 123u);
    }
}

// A generator that repaints its own picture from frame to frame (all formats: YUY2 and MJPG
// keep an intermediate picture, RGB24 the caller's buffer) starts afresh when adjusted.
TEST(AdjustedGenerator, RendersWhatAFreshOneRendersForEveryFormat) {
    for (platform_testing::PixelFormat format :
         {platform_testing::PixelFormat::RGB24, platform_testing::PixelFormat::YUY2,
          platform_testing::PixelFormat::MJPG}) {
        VirtualCamera camera = platform_testing::defaultCamera(0);
        camera.format = format;
        platform::PatternGenerator running;
        running.configure(camera, 0, 0);
        std::vector<std::uint8_t> buffer(running.sampleCapacity());
        size_t size = 0;
        // Brings the generator into its repainting state. Frame 0 has no predecessor in the
        // buffer; each later one names the frame the buffer holds, so frame 3 is painted over
        // frame 2.
        for (std::uint32_t frame = 0; frame < 4; ++frame)
            ASSERT_TRUE(running.renderSample(frame, buffer.data(), buffer.size(), &size,
                                             frame > 0 ? std::optional<std::uint32_t>(frame - 1)
                                                       : std::nullopt));
        // This number ties a buffer to the settings it was rendered under. It has to change with
        // adjust(), or a caller would offer an old buffer for repainting.
        const std::uint64_t before = running.configuration();
        const PictureSettings settings = {25, 120, 30, 80};
        running.adjust(settings);
        EXPECT_NE(running.configuration(), before)
            << "buffers rendered before are not this picture";
        // The streaming thread passes `previous` only for a buffer of this configuration.
        ASSERT_TRUE(running.renderSample(4, buffer.data(), buffer.size(), &size));
        // Copied now because both the buffer and size are reused below. Only the bytes in use are
        // taken, as the capacity may exceed the sample.
        std::vector<std::uint8_t> got(buffer.begin(), buffer.begin() + long(size));

        // This generator has never rendered under the default settings, so nothing of an earlier
        // picture can linger in it.
        platform::PatternGenerator fresh;
        fresh.configure(camera, 0, 0);
        fresh.adjust(settings);
        std::vector<std::uint8_t> want(fresh.sampleCapacity());
        ASSERT_TRUE(fresh.renderSample(4, want.data(), want.size(), &size));
        want.resize(size);
        EXPECT_EQ(got, want) << "format " << int(format);
        // Repainting on from there stays exact too.
        ASSERT_TRUE(running.renderSample(5, buffer.data(), buffer.size(), &size, 4u));
        // The fresh generator is given no previous frame and an empty buffer, so a full render of
        // frame 5 is set against the other's repaint over frame 4.
        std::vector<std::uint8_t> next(fresh.sampleCapacity());
        ASSERT_TRUE(fresh.renderSample(5, next.data(), next.size(), &size));
        EXPECT_TRUE(std::equal(next.begin(), next.begin() + long(size), buffer.begin()))
            << "format " << int(format);
    }
}

} // namespace
