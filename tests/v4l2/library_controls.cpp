// The library's control calls on vivid's webcam: user controls read back by v4l2-ctl after each
// set, the gain cluster (gain inactive and volatile while automatic), brightness seen in the
// picture, sets while the device streams, and vivid's menu, boolean, button, 64-bit and
// read-only test controls.
#include "captureDevice.h"
#include "source_fixture.h"
#include "vivid.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

// What `v4l2-ctl -d node -C name` prints, without its line end; "" when it cannot run.
std::string v4l2Ctl(const std::string& node, const std::string& name) {
    std::string command = "v4l2-ctl -d " + node + " -C " + name + " 2>&1";
    std::FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        return "";
    std::string out;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe))
        out += buffer;
    pclose(pipe);
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

bool haveV4l2Ctl() {
    return std::system("command -v v4l2-ctl >/dev/null 2>&1") == 0;
}

double meanOf(const std::vector<std::uint8_t>& frame) {
    double sum = 0;
    for (std::uint8_t byte : frame)
        sum += byte;
    return frame.empty() ? 0 : sum / static_cast<double>(frame.size());
}

// vivid's webcam opened through the library; every driver control the tests touch is put back
// afterwards through a descriptor of the test's own.
class LibraryControls : public v4l2test::VividWebcamTest {
  protected:
    void SetUp() override {
        VividWebcamTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        driver_ = std::make_unique<vivid::Controls>(node_);
        ASSERT_TRUE(driver_->isOpen());
        for (const char* name :
             {"Brightness", "Contrast", "Saturation", "Hue", "Gain", "Gain, Automatic", "Menu",
              "Integer 64 Bits", "Boolean", "Integer 32 Bits"}) {
            std::int64_t value = 0;
            ASSERT_TRUE(driver_->get(name, value)) << name;
            ASSERT_TRUE(driver_->set(name, value)) << name; // remembered, set back at the end
        }
        library_ = std::make_unique<camTap>();
        verbose = false;
        ASSERT_TRUE(library_->openDevice(device_));
        verbose = true;
    }
    void TearDown() override {
        verbose = false;
        library_.reset();
        verbose = true;
        driver_.reset();
        VividWebcamTest::TearDown();
    }

    std::string deviceName() { return library_->devices[device_]->deviceName; }

    deviceControl control(const char* name) {
        deviceControl c{};
        EXPECT_TRUE(library_->getControl(device_, name, c)) << library_->controlFailure;
        return c;
    }

    std::unique_ptr<vivid::Controls> driver_;
    std::unique_ptr<camTap> library_;
};

struct userCase {
    const char* control;  // the library's name
    const char* v4l2Name; // v4l2-ctl's
    long long value;
    long long reported;
};

// Catches: a value reported as asked rather than as the driver holds it, a property mapped onto
// another control, a range or read-back in the wrong unit.
TEST_F(LibraryControls, UserControlsReadBackWithV4l2Ctl) {
    if (!haveV4l2Ctl())
        GTEST_SKIP() << "v4l2-ctl is not installed";
    const deviceControl brightness = control("brightness");
    EXPECT_EQ(brightness.minimum, 0);
    EXPECT_EQ(brightness.maximum, 255);
    EXPECT_FALSE(brightness.hasAuto);
    const userCase cases[] = {
        {"brightness", "brightness", 0, 0},
        {"brightness", "brightness", 255, 255},
        {"brightness", "brightness", 77, 77},
        {"contrast", "contrast", 90, 90},
        {"saturation", "saturation", 30, 30},
        {"hue", "hue", -40, -40},
        {"hue", "hue", 128, 128},
    };
    for (const userCase& c : cases) {
        SCOPED_TRACE(std::string(c.control) + "=" + std::to_string(c.value));
        deviceControl reported{};
        ASSERT_TRUE(library_->setControl(device_, c.control, c.value, reported))
            << library_->controlFailure;
        EXPECT_EQ(reported.value, c.reported);
        EXPECT_EQ(v4l2Ctl(node_, c.v4l2Name),
                  std::string(c.v4l2Name) + ": " + std::to_string(c.reported));
    }
    // Outside the range: refused, nothing changed.
    EXPECT_FALSE(library_->setControl(device_, "brightness", 256));
    EXPECT_EQ(v4l2Ctl(node_, "brightness"), "brightness: 77");
}

// Catches: gain set while automatic is still on (vivid keeps it inactive and volatile then), the
// automatic setting left on, automatic on not reaching the driver.
TEST_F(LibraryControls, GainClusterSwitchesAutomaticOffFirst) {
    if (!haveV4l2Ctl())
        GTEST_SKIP() << "v4l2-ctl is not installed";
    ASSERT_TRUE(driver_->set("Gain, Automatic", 1));
    deviceControl gain = control("gain");
    EXPECT_TRUE(gain.hasAuto);
    EXPECT_TRUE(gain.autoOn);
    EXPECT_TRUE(gain.inactive);

    deviceControl reported{};
    ASSERT_TRUE(library_->setControl(device_, "gain", 77, reported)) << library_->controlFailure;
    EXPECT_EQ(reported.value, 77);
    EXPECT_FALSE(reported.autoOn);
    EXPECT_EQ(v4l2Ctl(node_, "gain_automatic"), "gain_automatic: 0");
    EXPECT_EQ(v4l2Ctl(node_, "gain"), "gain: 77");

    ASSERT_TRUE(library_->setControlAuto(device_, "gain", true, reported));
    EXPECT_TRUE(reported.autoOn);
    EXPECT_EQ(v4l2Ctl(node_, "gain_automatic"), "gain_automatic: 1");
}

// Catches: a set that never reaches the streaming picture.
TEST_F(LibraryControls, BrightnessChangesThePicture) {
    std::vector<std::uint8_t> frame;
    double means[2] = {0, 0};
    const long long values[2] = {0, 255};
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(library_->setControl(device_, "brightness", values[i]));
        // A few frames for the ones already on their way.
        for (int n = 0; n < 6; ++n)
            ASSERT_TRUE(v4l2test::grab(*library_, device_, frame, false, false));
        means[i] = meanOf(frame);
    }
    EXPECT_GT(means[1], means[0] + 60) << "mean at 0: " << means[0] << ", at 255: " << means[1];
}

// Catches: a set that stalls the stream (frames stop coming) or stops it.
TEST_F(LibraryControls, SetsWhileStreamingKeepFramesComing) {
    std::vector<std::uint8_t> frame;
    long long last = -1;
    for (int i = 0; i < 30; ++i) {
        ASSERT_TRUE(library_->setControl(device_, "contrast", i % 2 ? 200 : 60));
        ASSERT_TRUE(v4l2test::grab(*library_, device_, frame, false, false)) << "set " << i;
        long long time = 0;
        unsigned long number = 0;
        if (library_->frameTime(device_, time, number)) {
            EXPECT_GT(static_cast<long long>(number), last) << "set " << i;
            last = static_cast<long long>(number);
        }
    }
}

struct testControlCase {
    const char* control; // the library's name for one of vivid's test controls
    const char* v4l2Name;
    long long value;
    bool accepted;
    std::string readBack; // v4l2-ctl's value after an accepted set; "" for a button
    const char* reason;   // a refusal's reason
};

// vivid's own controls under their driver names: each kind takes what it documents and refuses
// the rest with one reason, the driver keeping its value.
TEST_F(LibraryControls, VividTestControlsBehaveAsDocumented) {
    if (!haveV4l2Ctl())
        GTEST_SKIP() << "v4l2-ctl is not installed";
    std::vector<deviceControl> all;
    ASSERT_TRUE(library_->listControls(device_, all));
    std::map<std::string, int> kinds;
    for (const deviceControl& c : all)
        kinds[c.name] = c.kind;
    EXPECT_EQ(kinds["button"], CONTROL_BUTTON);
    EXPECT_EQ(kinds["boolean"], CONTROL_BOOLEAN);
    EXPECT_EQ(kinds["menu"], CONTROL_MENU);
    EXPECT_EQ(kinds["integer_64_bits"], CONTROL_INTEGER);
    EXPECT_TRUE(control("read_only_integer_32_bits").readOnly);
    EXPECT_EQ(kinds.count("string"), 0u) << "strings are not listed";
    const deviceControl wide = control("integer_64_bits");
    EXPECT_LT(wide.minimum, -(1ll << 40));
    EXPECT_GT(wide.maximum, 1ll << 40);

    const testControlCase cases[] = {
        {"boolean", "boolean", 1, true, "1", ""},
        {"boolean", "boolean", 0, true, "0", ""},
        {"boolean", "boolean", 2, false, "", "2 is not 0 or 1"},
        {"menu", "menu", 4, true, "4 (Menu Item 4)", ""},
        {"menu", "menu", 2, false, "", "2 is not one of its menu's entries"}, // vivid's hole
        {"integer_64_bits", "integer_64_bits", 1ll << 40, true, std::to_string(1ll << 40), ""},
        {"read_only_integer_32_bits", "read_only_integer_32_bits", 1, false, "", "it is read-only"},
        {"button", "button", 1, true, "", ""},
    };
    for (const testControlCase& c : cases) {
        SCOPED_TRACE(std::string(c.control) + "=" + std::to_string(c.value));
        const bool button = std::string(c.control) == "button";
        const std::string before = button ? "" : v4l2Ctl(node_, c.v4l2Name);
        EXPECT_EQ(library_->setControl(device_, c.control, c.value), c.accepted)
            << library_->controlFailure;
        if (!c.accepted) {
            EXPECT_EQ(library_->controlFailure, "device " + std::to_string(device_) + " (" +
                                                    deviceName() + "), control \"" + c.control +
                                                    "\": " + c.reason);
            // vivid counts its read-only control up by itself.
            if (std::string(c.control) != "read_only_integer_32_bits") {
                EXPECT_EQ(v4l2Ctl(node_, c.v4l2Name), before) << "nothing changed";
            }
        } else if (!button) {
            EXPECT_EQ(v4l2Ctl(node_, c.v4l2Name), std::string(c.v4l2Name) + ": " + c.readBack);
        }
    }
}

} // namespace
