// camtap controls and camtap set, in-process on a webcam with every cluster: the whole table,
// what set prints, the order of several settings, and each way a command line or a device
// refuses, with its exit status and one line.
#include "camTap.h"
#include "camtapTool.h"
#include "toolTestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using platform_testing::VirtualCamera;
using tooltest::inProcessResult;
using tooltest::runInProcess;

// Runs camtap controls and camtap set against one virtual webcam and compares exit status,
// standard output and standard error as whole strings. The camera built here is installed afresh
// for each test, so its name and switches decide the expected texts below. The set cases are rows
// of data run by one body: it runs set, then controls on the same installed camera, and the focus
// line of that second run shows what the first really left in the device.
VirtualCamera clusterWebcam() {
    VirtualCamera camera;
    camera.friendlyName = u"Cluster Cam";
    camera.focusControl = true;
    camera.whiteBalanceControl = true;
    camera.powerLineControl = true;
    camera.modeBeforeValue = true;
    camera.exposureIn100us = true;
    return camera;
}

// Resets the platform on both sides of a test. A set case leaves changed values in the virtual
// camera, and without the reset they could reach the next test, which expects the starting table.
class camtapControls : public ::testing::Test {
  protected:
    void SetUp() override {
        platform_testing::reset();
        platform_testing::installCameras({clusterWebcam()});
    }
    void TearDown() override { platform_testing::reset(); }
};

// Compared byte for byte, so the padding that right-aligns the names counts too. Adjacent literals
// join into one string: the white_balance, exposure and focus lines are split in the source, with
// the newline only in the last piece. The driver figure of exposure follows from its value: -5 in
// log2 seconds is 1/32 s, or 312.5 units of 100 us, shown as 313.
const std::string kTable =
    "device 0 (Cluster Cam)\n"
    "                     brightness (int)   : min=-100 max=100 step=1 default=0 value=0\n"
    "                       contrast (int)   : min=0 max=200 step=1 default=100 value=100\n"
    "                            hue (int)   : min=-180 max=180 step=1 default=0 value=0\n"
    "                     saturation (int)   : min=0 max=200 step=1 default=100 value=100\n"
    "                  white_balance (int)   : min=2800 max=6500 step=10 default=4600 "
    "value=4600 auto=on flags=inactive unit=\"K\"\n"
    "                       exposure (int)   : min=-10 max=-1 step=1 default=-5 value=-5 "
    "auto=on flags=inactive unit=\"log2 s\" driver=313 (100 us)\n"
    "                          focus (int)   : min=0 max=250 step=5 default=0 value=0 auto=on "
    "flags=inactive\n"
    "           power_line_frequency (menu)  : min=0 max=2 default=2 value=2 (60 Hz)\n"
    "\t\t\t\t0: Disabled\n"
    "\t\t\t\t1: 50 Hz\n"
    "\t\t\t\t2: 60 Hz\n";

TEST_F(camtapControls, ListsTheWholeTable) {
    inProcessResult r = runInProcess({"controls"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, kTable);
    EXPECT_EQ(r.err, "");
}

// One command line and what it must leave behind. Both out and err are expected in full because
// one run can fill both: RefusedStopsThere prints the focus it set, then fails on the next
// setting.
struct setCase {
    const char* name; // what the case shows
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;        // after "camtap: "; the usage follows for status 2
    std::string focusAfter; // the focus line of the table afterwards ("" : as it started)
};
// GoogleTest finds this through argument-dependent lookup, so it has to stay in the namespace of
// setCase. Without it a failing case would be shown as a dump of the struct's bytes.
void PrintTo(const setCase& c, std::ostream* os) {
    *os << c.name;
}

// Takes the camera setup from the plain fixture, so each row starts on a newly installed webcam
// and the order of the rows does not matter.
class camtapSet : public camtapControls, public ::testing::WithParamInterface<setCase> {};

// Catches: a value printed as asked rather than as the device took it, settings applied out of
// order or after an unknown name, the wrong exit status, a usage error that opened the device.
TEST_P(camtapSet, PrintsWhatTheDeviceReports) {
    const setCase& c = GetParam();
    // The rows leave out the command itself, so NothingToSet, whose args are empty, still runs a
    // bare set.
    std::vector<std::string> args = {"set"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // Cleared just before the run, so that the call count read below covers this run only.
    platform_testing::clearCallLog();
    inProcessResult r = runInProcess(args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    std::string err = c.err.empty() ? "" : "camtap: " + c.err + "\n";
    // Status 2 means the command line itself was wrong: the usage text follows the message, and
    // the graph must not have been started. Status 1 cases skip the call count, since a refusal
    // such as a value out of range depends on the device.
    if (c.status == 2) {
        err += tooltest::usage;
        EXPECT_EQ(platform_testing::callCount("IMediaControl::Run"), 0);
    }
    EXPECT_EQ(r.err, err);

    // The virtual camera's settings outlive the tool's graph, as a driver's do.
    inProcessResult table = runInProcess({"controls"});
    const std::string start = "                          focus (int)   : ";
    size_t at = table.out.find(start);
    // Stops here when the label is missing; npos would otherwise go into the offset arithmetic
    // below.
    ASSERT_NE(at, std::string::npos);
    // Takes the text from the end of the label to the end of that line. The newline's position
    // counts from the start of the table, so both at and the label's length are subtracted to get
    // the number of characters.
    std::string focus =
        table.out.substr(at + start.size(), table.out.find('\n', at) - at - start.size());
    EXPECT_EQ(focus, c.focusAfter.empty()
                         ? "min=0 max=250 step=5 default=0 value=0 auto=on flags=inactive"
                         : c.focusAfter);
}

// Rounded asks for 102: with min 0 and step 5 its neighbours are 100 and 105, and 100 is both
// printed and stored. InOrder ends with focus on auto yet still at 50, the value set just before.
// An unknown name or a malformed argument leaves an earlier focus=100 unapplied, while a value out
// of range stops the run after the settings before it took effect. The name fields become test
// names, so they must be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(
    Cases, camtapSet,
    ::testing::Values(
        setCase{"Manual",
                {"focus=100"},
                0,
                "focus=100 auto=off\n",
                "",
                "min=0 max=250 step=5 default=0 value=100 auto=off"},
        setCase{"Rounded",
                {"focus=102"},
                0,
                "focus=100 auto=off\n",
                "",
                "min=0 max=250 step=5 default=0 value=100 auto=off"},
        setCase{"InOrder",
                {"focus=50", "focus=auto", "brightness=-7", "power_line_frequency=0"},
                0,
                "focus=50 auto=off\nfocus=50 auto=on\nbrightness=-7\npower_line_frequency=0\n",
                "",
                "min=0 max=250 step=5 default=0 value=50 auto=on flags=inactive"},
        setCase{"OnDeviceOne",
                {"-d", "1", "focus=10"},
                1,
                "",
                "device 1 not found: 1 device is installed, device 0 (camtap list shows it)",
                ""},
        setCase{"UnknownNameChangesNothing",
                {"focus=100", "zoom=3"},
                1,
                "",
                "device 0 (Cluster Cam), control \"zoom\": the device has no such control",
                ""},
        setCase{"RefusedStopsThere",
                {"focus=100", "white_balance=9000", "brightness=5"},
                1,
                "focus=100 auto=off\n",
                "device 0 (Cluster Cam), control \"white_balance\": 9000 is outside its range "
                "2800..6500",
                "min=0 max=250 step=5 default=0 value=100 auto=off"},
        setCase{"NoAutomaticSetting",
                {"brightness=auto"},
                1,
                "",
                "device 0 (Cluster Cam), control \"brightness\": it has no automatic setting",
                ""},
        setCase{"NothingToSet", {}, 2, "", "set needs NAME=VALUE or NAME=auto", ""},
        setCase{"NoEquals", {"focus"}, 2, "", "'focus' is not NAME=VALUE", ""},
        setCase{"NoName", {"=5"}, 2, "", "'=5' is not NAME=VALUE", ""},
        setCase{
            "NotAName", {"Focus=5"}, 2, "", "'Focus' is not a control name (a-z, 0-9 and _)", ""},
        setCase{"NotANumber",
                {"focus=1e3"},
                2,
                "",
                "'1e3' for focus is not a whole number or auto",
                ""},
        setCase{"EmptyValue", {"focus="}, 2, "", "'' for focus is not a whole number or auto", ""},
        setCase{"MalformedAfterGoodChangesNothing",
                {"focus=100", "focus=x"},
                2,
                "",
                "'x' for focus is not a whole number or auto",
                ""}),
    [](const ::testing::TestParamInfo<setCase>& info) { return std::string(info.param.name); });

// A device that cannot be opened: exit 1 with the open's line, for both commands.
TEST_F(camtapControls, ADeviceThatCannotOpen) {
    for (const char* command : {"controls", "set"}) {
        // Armed inside the loop because the faults are cleared after each run.
        platform_testing::failCall("IMediaControl::Run", E_FAIL, 1, false);
        std::vector<std::string> args = {command};
        // A bare set would end as a usage error with status 2 instead of reaching the open, so it
        // gets a valid setting.
        if (std::string(command) == "set")
            args.push_back("focus=5");
        inProcessResult r = runInProcess(args);
        platform_testing::clearFaults();
        EXPECT_EQ(r.status, 1) << command;
        EXPECT_EQ(r.out, "") << command;
        EXPECT_EQ(r.err, "camtap: cannot open device 0 (Cluster Cam): it is busy or failed to "
                         "start\n")
            << command;
    }
}

} // namespace
