// Controls from code on virtual cameras: the listing, clusters switched automatic-off first then
// read back, off-step rounding, refusals with their one line and nothing changed, resets, and the
// settings applied again at the slot's next open.
#include "libTestSupport.h"

#include <string>
#include <vector>

namespace {

using libtest::linesPrintedBy;
using platform_testing::VirtualCamera;
using lines = std::vector<std::string>;

// A webcam with every cluster, the power line menu, and a driver that drops a manual value sent
// while automatic is still on, so that only the right order reaches the value.
VirtualCamera clusterCamera(bool modeBeforeValue = true) {
    VirtualCamera camera = libtest::webcam("Cluster Cam");
    camera.focusControl = true;
    camera.whiteBalanceControl = true;
    camera.powerLineControl = true;
    camera.modeBeforeValue = modeBeforeValue;
    return camera;
}

// A control in one line: what a comparison of whole listings shows.
std::string describe(const deviceControl& c) {
    static const char* const kinds[] = {"int", "bool", "menu", "button"};
    std::string text = c.name + " " + kinds[c.kind] + " " + std::to_string(c.minimum) + ".." +
                       std::to_string(c.maximum) + "/" + std::to_string(c.step) +
                       " default=" + std::to_string(c.defaultValue) +
                       " value=" + std::to_string(c.value);
    if (c.hasAuto) {
        text += c.autoOn ? " auto=on" : " auto=off";
    }
    if (c.inactive) {
        text += " inactive";
    }
    if (c.readOnly) {
        text += " read-only";
    }
    if (!c.unit.empty()) {
        text += " [" + c.unit + "]";
    }
    for (const deviceControlEntry& entry : c.menu) {
        text += " " + std::to_string(entry.value) + ":" + entry.name;
    }
    return text;
}

class deviceControls : public libtest::libraryTest {
  protected:
    void open(const VirtualCamera& camera = clusterCamera()) {
        platform_testing::installCameras({camera});
        library = libtest::quietLibrary();
        verbose = false;
        ASSERT_TRUE(library->openDevice(0));
        verbose = true;
    }
    lines listing() {
        std::vector<deviceControl> controls;
        EXPECT_TRUE(library->listControls(0, controls));
        lines described;
        for (const deviceControl& c : controls) {
            described.push_back(describe(c));
        }
        return described;
    }
    std::string control(const char* name) {
        deviceControl c;
        return library->getControl(0, name, c) ? describe(c) : "none";
    }
};

// Every control the settings window shows, interface names first, the driver's own after, each
// in its interface's unit; the automatic settings start on.
TEST_F(deviceControls, ListsEveryControlUnderItsName) {
    open();
    EXPECT_EQ(listing(),
              (lines{
                  "brightness int -100..100/1 default=0 value=0",
                  "contrast int 0..200/1 default=100 value=100",
                  "hue int -180..180/1 default=0 value=0",
                  "saturation int 0..200/1 default=100 value=100",
                  "white_balance int 2800..6500/10 default=4600 value=4600 auto=on inactive [K]",
                  "exposure int -10..-1/1 default=-5 value=-5 auto=on inactive [log2 s]",
                  "focus int 0..250/5 default=0 value=0 auto=on inactive",
                  "power_line_frequency menu 0..2/1 default=2 value=2 0:Disabled 1:50 Hz 2:60 Hz",
              }));
}

// A camera without the optional controls lists only what it has: nothing is made up.
TEST_F(deviceControls, ListsOnlyWhatTheDeviceHas) {
    open(libtest::webcam());
    EXPECT_EQ(listing(), (lines{
                             "brightness int -100..100/1 default=0 value=0",
                             "contrast int 0..200/1 default=100 value=100",
                             "hue int -180..180/1 default=0 value=0",
                             "saturation int 0..200/1 default=100 value=100",
                             "exposure int -10..-1/1 default=-5 value=-5 auto=on inactive [log2 s]",
                         }));
}

struct setCase {
    const char* name; // what the case shows
    const char* control;
    long long value;
    const char* reported; // getControl's line afterwards
};

class controlSets : public deviceControls, public ::testing::WithParamInterface<setCase> {};

// Manual values reach a device that drops a value sent while automatic is on only when
// automatic goes off first; off-step values come back as the device rounded them.
TEST_P(controlSets, ReportsWhatTheDeviceTook) {
    const setCase& c = GetParam();
    open();
    deviceControl reported;
    lines printed;
    bool done = false;
    printed = linesPrintedBy([&] { done = library->setControl(0, c.control, c.value, reported); });
    EXPECT_TRUE(done);
    EXPECT_EQ(printed, lines{});
    EXPECT_EQ(describe(reported), c.reported);
    EXPECT_EQ(control(c.control), c.reported);
}

INSTANTIATE_TEST_SUITE_P(
    clusters, controlSets,
    ::testing::Values(
        setCase{"ExposureManual", "exposure", -3,
                "exposure int -10..-1/1 default=-5 value=-3 auto=off [log2 s]"},
        setCase{"FocusManual", "focus", 100, "focus int 0..250/5 default=0 value=100 auto=off"},
        setCase{"FocusRoundsDown", "focus", 102, "focus int 0..250/5 default=0 value=100 auto=off"},
        setCase{"FocusHalfRoundsUp", "focus", 248,
                "focus int 0..250/5 default=0 value=250 auto=off"},
        setCase{"WhiteBalanceOffStep", "white_balance", 5005,
                "white_balance int 2800..6500/10 default=4600 value=5010 auto=off [K]"},
        setCase{"WhiteBalanceAtMinimum", "white_balance", 2800,
                "white_balance int 2800..6500/10 default=4600 value=2800 auto=off [K]"},
        setCase{"ManualOnlyControl", "brightness", -40,
                "brightness int -100..100/1 default=0 value=-40"},
        setCase{"DriverMenu", "power_line_frequency", 1,
                "power_line_frequency menu 0..2/1 default=2 value=1 0:Disabled 1:50 Hz 2:60 Hz"}),
    [](const ::testing::TestParamInfo<setCase>& info) { return std::string(info.param.name); });

// The order on the interface: the automatic setting goes off with the value the device has, then
// the value follows, then it is read back; a control already manual gets the value alone.
TEST_F(deviceControls, SwitchesAutomaticOffBeforeTheValue) {
    open();
    platform_testing::clearCallLog();
    ASSERT_TRUE(library->setControl(0, "focus", 50));
    ASSERT_TRUE(library->setControl(0, "focus", 60));
    lines sets;
    for (const platform_testing::LoggedCall& call : platform_testing::callLog()) {
        if (call.name == "IAMCameraControl::Set") {
            sets.push_back(call.name);
        }
    }
    EXPECT_EQ(sets, lines(3, "IAMCameraControl::Set"));
    EXPECT_EQ(control("focus"), "focus int 0..250/5 default=0 value=60 auto=off");
}

// Automatic on and off keep the manual value; a control without one refuses.
TEST_F(deviceControls, SwitchesAutomaticOnAndOff) {
    open();
    deviceControl reported;
    ASSERT_TRUE(library->setControl(0, "white_balance", 3000));
    ASSERT_TRUE(library->setControlAuto(0, "white_balance", true, reported));
    EXPECT_EQ(describe(reported),
              "white_balance int 2800..6500/10 default=4600 value=3000 auto=on inactive [K]");
    ASSERT_TRUE(library->setControlAuto(0, "white_balance", false, reported));
    EXPECT_EQ(describe(reported),
              "white_balance int 2800..6500/10 default=4600 value=3000 auto=off [K]");
}

struct refusalCase {
    const char* name; // what the case shows
    int deviceId;
    const char* control;
    bool automatic; // setControlAuto(true) instead of setControl
    long long value;
    const char* line;
};

class controlRefusals : public deviceControls, public ::testing::WithParamInterface<refusalCase> {};

// Each refusal is false with one line naming device, control and reason, and changes nothing.
TEST_P(controlRefusals, OneLineAndNothingChanged) {
    const refusalCase& c = GetParam();
    open();
    const lines before = listing();
    bool done = true;
    const lines printed = linesPrintedBy([&] {
        done = c.automatic ? library->setControlAuto(c.deviceId, c.control, true)
                           : library->setControl(c.deviceId, c.control, c.value);
    });
    EXPECT_FALSE(done);
    EXPECT_EQ(printed, lines{c.line});
    EXPECT_EQ(listing(), before);
    EXPECT_TRUE(library->appliedControls[0].empty());
}

INSTANTIATE_TEST_SUITE_P(
    refusals, controlRefusals,
    ::testing::Values(
        refusalCase{"UnknownName", 0, "zoom", false, 1,
                    "ERROR: device 0 (Cluster Cam), control \"zoom\": the device has no such "
                    "control"},
        refusalCase{"AboveRange", 0, "focus", false, 300,
                    "ERROR: device 0 (Cluster Cam), control \"focus\": 300 is outside its range "
                    "0..250"},
        refusalCase{"BelowRange", 0, "white_balance", false, 2799,
                    "ERROR: device 0 (Cluster Cam), control \"white_balance\": 2799 is outside "
                    "its range 2800..6500"},
        refusalCase{"NoMenuEntry", 0, "power_line_frequency", false, 3,
                    "ERROR: device 0 (Cluster Cam), control \"power_line_frequency\": 3 is not "
                    "one of its menu's entries"},
        refusalCase{"NoAutomaticSetting", 0, "brightness", true, 0,
                    "ERROR: device 0 (Cluster Cam), control \"brightness\": it has no automatic "
                    "setting"},
        refusalCase{"DriverControlWithoutAutomatic", 0, "power_line_frequency", true, 0,
                    "ERROR: device 0 (Cluster Cam), control \"power_line_frequency\": it has no "
                    "automatic setting"},
        refusalCase{"DeviceNotOpen", 1, "focus", false, 100,
                    "ERROR: device 1, control \"focus\": the device is not open"},
        refusalCase{"SlotOutOfRange", 20, "focus", false, 100,
                    "ERROR: device 20, control \"focus\": the device is not open"}),
    [](const ::testing::TestParamInfo<refusalCase>& info) { return std::string(info.param.name); });

// The device's own refusal comes back as false with the result named, nothing remembered.
TEST_F(deviceControls, ReportsTheDevicesOwnRefusal) {
    open();
    platform_testing::failCall("IAMCameraControl::Set", E_FAIL);
    bool done = true;
    const lines printed = linesPrintedBy([&] { done = library->setControl(0, "focus", 100); });
    EXPECT_FALSE(done);
    EXPECT_EQ(printed, (lines{"ERROR: device 0 (Cluster Cam), control \"focus\": the device "
                              "refused to switch automatic off (0x80004005)"}));
    EXPECT_EQ(control("focus"), "focus int 0..250/5 default=0 value=0 auto=on inactive");
    EXPECT_TRUE(library->appliedControls[0].empty());

    // Automatic went off, then the value was refused: automatic goes back on.
    platform_testing::clearFaults();
    platform_testing::failCall("IAMCameraControl::Set", E_FAIL, 2);
    const lines second = linesPrintedBy([&] { done = library->setControl(0, "focus", 100); });
    EXPECT_FALSE(done);
    EXPECT_EQ(second, (lines{"ERROR: device 0 (Cluster Cam), control \"focus\": the device "
                             "refused 100 (0x80004005)"}));
    EXPECT_EQ(control("focus"), "focus int 0..250/5 default=0 value=0 auto=on inactive");
    EXPECT_TRUE(library->appliedControls[0].empty());
}

// Verbose off: the same refusal prints nothing.
TEST_F(deviceControls, RefusalsFollowVerbose) {
    open();
    verbose = false;
    bool done = true;
    const lines printed = linesPrintedBy([&] { done = library->setControl(0, "focus", 999); });
    verbose = true;
    EXPECT_FALSE(done);
    EXPECT_EQ(printed, lines{});
}

// Reset puts back every default and every automatic setting, and forgets what was set.
TEST_F(deviceControls, ResetsToTheDefaults) {
    open();
    const lines defaults = listing();
    ASSERT_TRUE(library->setControl(0, "brightness", 30));
    ASSERT_TRUE(library->setControl(0, "focus", 200));
    ASSERT_TRUE(library->setControl(0, "exposure", -2));
    ASSERT_TRUE(library->setControl(0, "power_line_frequency", 0));
    ASSERT_NE(listing(), defaults);
    ASSERT_TRUE(library->resetControl(0, "focus"));
    EXPECT_EQ(control("focus"), "focus int 0..250/5 default=0 value=0 auto=on inactive");
    EXPECT_EQ(library->appliedControls[0].size(), 3u);
    ASSERT_TRUE(library->resetControls(0));
    EXPECT_EQ(listing(), defaults);
    EXPECT_TRUE(library->appliedControls[0].empty());
}

// What was set comes back at the next open of the slot even when the device forgot it (a
// replug puts a camera back to its defaults: here a reset of the platform's cameras), in the
// order it was set.
TEST_F(deviceControls, AppliedAgainAtTheNextOpen) {
    open();
    ASSERT_TRUE(library->setControl(0, "focus", 120));
    ASSERT_TRUE(library->setControl(0, "white_balance", 5200));
    ASSERT_TRUE(library->setControlAuto(0, "white_balance", true));
    ASSERT_TRUE(library->setControl(0, "power_line_frequency", 1));
    const lines set = listing();

    for (int round = 0; round < 2; ++round) {
        verbose = false;
        library->closeDevice(0);
        platform_testing::reset();
        platform_testing::installCameras({clusterCamera()});
        const bool opened = round == 0 ? library->openDevice(0) : library->openDevice(0, 0, 0, 0);
        verbose = true;
        ASSERT_TRUE(opened);
        EXPECT_EQ(listing(), set) << "round " << round;
    }
    ASSERT_TRUE(library->reopenDevice(0));
    EXPECT_EQ(listing(), set);
}

// Catches: controls applied only once the graph runs, so that the first frames after an open (or
// a replug, which brings a camera back at its defaults) show the device's own settings.
TEST_F(deviceControls, AppliedBeforeTheGraphRuns) {
    open();
    ASSERT_TRUE(library->setControl(0, "focus", 120));
    verbose = false;
    library->closeDevice(0);
    platform_testing::clearCallLog();
    const bool opened = library->openDevice(0);
    verbose = true;
    ASSERT_TRUE(opened);
    std::vector<std::string> order; // each run of one call once
    for (const platform_testing::LoggedCall& call : platform_testing::callLog()) {
        if ((call.name == "IAMCameraControl::Set" || call.name == "IMediaControl::Run") &&
            (order.empty() || order.back() != call.name)) {
            order.push_back(call.name);
        }
    }
    EXPECT_EQ(order, (std::vector<std::string>{"IAMCameraControl::Set", "IMediaControl::Run"}));
}

// Where the driver counts exposure in 100 us, the driver's value comes beside the interface's log2
// seconds, and follows a set.
TEST_F(deviceControls, TheDriversUnitBesideTheInterfaces) {
    VirtualCamera camera = clusterCamera();
    camera.exposureIn100us = true;
    open(camera);
    deviceControl exposure;
    ASSERT_TRUE(library->setControl(0, "exposure", -6, exposure));
    EXPECT_EQ(exposure.value, -6);
    EXPECT_EQ(exposure.unit, "log2 s");
    EXPECT_EQ(exposure.driverUnit, "100 us");
    EXPECT_EQ(exposure.driverValue, 156); // 1/64 s
    ASSERT_TRUE(library->getControl(0, "exposure", exposure));
    EXPECT_EQ(exposure.driverValue, 156);
    ASSERT_TRUE(library->setControl(0, "exposure", -1, exposure));
    EXPECT_EQ(exposure.driverValue, 5000);
    // Units the driver shares with the interface stay empty.
    deviceControl focus;
    ASSERT_TRUE(library->getControl(0, "focus", focus));
    EXPECT_EQ(focus.driverUnit, "");
}

// An application that sets no control makes no control call at open, reopen or close.
TEST_F(deviceControls, NoControlCallsWithoutControls) {
    platform_testing::installCameras({clusterCamera()});
    library = libtest::quietLibrary();
    verbose = false;
    ASSERT_TRUE(library->openDevice(0));
    ASSERT_TRUE(library->reopenDevice(0));
    library->closeDevice(0);
    verbose = true;
    for (const char* name : {"IFilterGraph::FindFilterByName", "IAMCameraControl::Set",
                             "IAMVideoProcAmp::Set", "IAMCameraControl::Get"}) {
        EXPECT_EQ(platform_testing::callCount(name), 0) << name;
    }
}

} // namespace
