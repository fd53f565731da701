// Controls set through the interfaces the settings window uses (the source filter's
// IAMVideoProcAmp) reach the camera as UVC SET_CUR requests with the value set, and the picture
// it sends afterwards is the one for that value.
#include "uvc_bed.h"

namespace {

using uvctest::UvcTest;

struct ControlCase {
    const char* name; // the feeder's
    long property;    // VideoProcAmpProperty
    long value;
    int uvc_feeder::PictureControls::*field;
};

std::string controlName(const ::testing::TestParamInfo<ControlCase>& info) {
    std::string name = info.param.name;
    name[0] = static_cast<char>(std::toupper(name[0]));
    return name;
}

// Values away from each default, inside the feeder's ranges.
const ControlCase kControls[] = {
    {"brightness", VideoProcAmp_Brightness, 24, &uvc_feeder::PictureControls::brightness},
    {"contrast", VideoProcAmp_Contrast, 48, &uvc_feeder::PictureControls::contrast},
    {"saturation", VideoProcAmp_Saturation, 100, &uvc_feeder::PictureControls::saturation},
    {"hue", VideoProcAmp_Hue, -20, &uvc_feeder::PictureControls::hue},
    {"gain", VideoProcAmp_Gain, 40, &uvc_feeder::PictureControls::gain},
};

class UvcControls : public UvcTest, public ::testing::WithParamInterface<ControlCase> {};

// Catches: a property that does not reach the camera, reaches it with another value or as
// another control, a Get that does not read back what was set, and a picture that does not
// change with the control.
TEST_P(UvcControls, SetThroughVideoProcAmpReachesTheCameraAndThePicture) {
    const ControlCase& c = GetParam();
    uvctest::OwnCamera camera;
    std::string error;
    ASSERT_TRUE(uvctest::startOwnCamera(camera, error)) << error;
    camTap library;
    ASSERT_TRUE(library.setMode(camera.device, 320, 240, 30, camTap::formatCode("YUY2")));
    ASSERT_TRUE(library.openDevice(camera.device));
    IBaseFilter* filter = nullptr;
    IAMVideoProcAmp* procAmp = nullptr;
    ASSERT_EQ(uvctest::sourceInterface(library, camera.device, IID_IAMVideoProcAmp, &filter,
                                       reinterpret_cast<void**>(&procAmp)),
              S_OK);
    long minimum = 0, maximum = 0, step = 0, byDefault = 0, caps = 0;
    EXPECT_EQ(procAmp->GetRange(c.property, &minimum, &maximum, &step, &byDefault, &caps), S_OK);
    uvc_feeder::PictureControls controls;
    EXPECT_EQ(byDefault, controls.*c.field);
    EXPECT_LE(minimum, c.value);
    EXPECT_GE(maximum, c.value);

    std::size_t logFrom = camera.feeder.logLines().size();
    EXPECT_EQ(procAmp->Set(c.property, c.value, VideoProcAmp_Flags_Manual), S_OK);
    std::string line = std::string("set ") + c.name + " " + std::to_string(c.value);
    EXPECT_TRUE(camera.feeder.waitLogLine(line, logFrom)) << "the feeder never logged " << line;
    long value = 0, flags = 0;
    EXPECT_EQ(procAmp->Get(c.property, &value, &flags), S_OK);
    EXPECT_EQ(value, c.value);
    procAmp->Release();
    filter->Release();

    // A frame sent after the change shows it; one sent before may still come first.
    controls.*c.field = static_cast<int>(c.value);
    EXPECT_TRUE(uvctest::waitForPicture(library, camera.device, controls, 320, 240))
        << "no frame showed " << c.name << " " << c.value;
    library.closeDevice(camera.device);
}

INSTANTIATE_TEST_SUITE_P(Uvc, UvcControls, ::testing::ValuesIn(kControls), controlName);

} // namespace

namespace {

// Catches: a control request the camera answers with a stall reported as success, a stalled
// request that hangs the caller, and a control left broken once the camera answers again.
TEST_F(UvcTest, StalledControlFailsAndRecovers) {
    uvctest::OwnCamera camera;
    std::string error;
    ASSERT_TRUE(uvctest::startOwnCamera(camera, error)) << error;
    uvctest::Feeder& feeder = camera.feeder;
    camTap library;
    ASSERT_TRUE(library.openDevice(camera.device));
    IBaseFilter* filter = nullptr;
    IAMVideoProcAmp* procAmp = nullptr;
    ASSERT_EQ(uvctest::sourceInterface(library, camera.device, IID_IAMVideoProcAmp, &filter,
                                       reinterpret_cast<void**>(&procAmp)),
              S_OK);

    std::size_t logFrom = feeder.logLines().size();
    ASSERT_TRUE(feeder.command("fault stall-control brightness", error)) << error;
    ASSERT_TRUE(
        feeder.waitLog([](const std::string& l) { return l.rfind("fault ", 0) == 0; }, logFrom));
    HRESULT stalled = S_OK;
    ASSERT_TRUE(uvctest::finishesWithin(30, [&] {
        stalled = procAmp->Set(VideoProcAmp_Brightness, 10, VideoProcAmp_Flags_Manual);
    })) << "a stalled control request hangs";
    EXPECT_TRUE(FAILED(stalled)) << "a stalled SET_CUR reported as done";

    logFrom = feeder.logLines().size();
    ASSERT_TRUE(feeder.command("fault clear", error)) << error;
    ASSERT_TRUE(
        feeder.waitLog([](const std::string& l) { return l.rfind("fault ", 0) == 0; }, logFrom));
    EXPECT_EQ(procAmp->Set(VideoProcAmp_Brightness, 12, VideoProcAmp_Flags_Manual), S_OK);
    EXPECT_TRUE(feeder.waitLogLine("set brightness 12", logFrom));
    procAmp->Release();
    filter->Release();
    library.closeDevice(camera.device);
}

} // namespace

namespace {

// Catches: exposure set through IAMCameraControl in the wrong unit (it counts log2 seconds, the
// camera 100 us), the camera's automatic exposure left on (uvcvideo then refuses the value),
// a manual flag that does not read back, and a picture that does not follow.
TEST_F(UvcTest, ExposureThroughCameraControlSwitchesToManual) {
    uvctest::OwnCamera camera;
    std::string error;
    ASSERT_TRUE(uvctest::startOwnCamera(camera, error)) << error;
    uvctest::Feeder& feeder = camera.feeder;
    camTap library;
    ASSERT_TRUE(library.setMode(camera.device, 320, 240, 30, camTap::formatCode("YUY2")));
    ASSERT_TRUE(library.openDevice(camera.device));
    IBaseFilter* filter = nullptr;
    IAMCameraControl* cameraControl = nullptr;
    ASSERT_EQ(uvctest::sourceInterface(library, camera.device, IID_IAMCameraControl, &filter,
                                       reinterpret_cast<void**>(&cameraControl)),
              S_OK);

    // 2^-3 s: 1250 in the camera's 100 us units.
    std::size_t logFrom = feeder.logLines().size();
    EXPECT_EQ(cameraControl->Set(CameraControl_Exposure, -3, CameraControl_Flags_Manual), S_OK);
    EXPECT_TRUE(feeder.waitLogLine("set exposure_time 1250", logFrom));
    std::vector<std::string> sets;
    for (const std::string& line : feeder.logLines())
        if (line.rfind("set ", 0) == 0)
            sets.push_back(line);
    std::vector<std::string> expected = {"set auto_exposure 1", "set exposure_time 1250"};
    EXPECT_EQ(sets, expected);
    long value = 0, flags = 0;
    EXPECT_EQ(cameraControl->Get(CameraControl_Exposure, &value, &flags), S_OK);
    EXPECT_EQ(value, -3);
    EXPECT_EQ(flags, CameraControl_Flags_Manual);
    cameraControl->Release();
    filter->Release();

    uvc_feeder::PictureControls controls;
    controls.autoExposure = 1;
    controls.exposureTime = 1250;
    EXPECT_TRUE(uvctest::waitForPicture(library, camera.device, controls, 320, 240))
        << "no frame showed manual exposure 1250";
    library.closeDevice(camera.device);
}

} // namespace
