// The property frame as a real window on a private X server: its tabs and controls, keys that
// change the running camera's picture, OK, Cancel, Apply, Escape and the close button, several
// windows at once, windows that outlive their device or the library, a slider over the whole
// 64-bit range, and a display that goes away under an open window.
#include "scopedProcessState.h"
#include "x11Session.h"

#include "camTap.h"
#include "com/property_controls.h"
#include "win32/testing.h"

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <atomic>
#include <cstdio>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace demo_test;
using platform_testing::PictureSettings;
using test_support::CapturedStderr;
using test_support::ScopedEnvironment;

namespace {

// One X server for the whole process, which ends by itself once its last client (this process's
// own connection, kept until exit) has gone.
class PrivateDisplay : public testing::Environment {
  public:
    void SetUp() override {
        if (!x11ToolsInstalled(&missing_))
            return;
        std::string error;
        if (!server_.start(&error)) {
            startError_ = error;
            return;
        }
        held_ = XOpenDisplay(server_.display().c_str()); // kept until exit: see above
        // Before any thread of the test runs: each frame's window program inherits them.
        setenv("DISPLAY", server_.display().c_str(), 1);
        setenv("NO_AT_BRIDGE", "1", 1); // no accessibility bus on a private server
    }
    static const std::string& missing() { return missing_; }
    static const std::string& startError() { return startError_; }
    static const std::string& display() { return server_.display(); }

  private:
    static inline std::string missing_;
    static inline std::string startError_;
    static inline xvfbServer server_{true};
    static inline Display* held_ = nullptr;
};

const testing::Environment* const display = testing::AddGlobalTestEnvironment(new PrivateDisplay);

IBaseFilter* bindFresh(camTap& library, int index) {
    IBaseFilter* filter = nullptr;
    char name[255] = {};
    WCHAR wName[255] = {};
    EXPECT_EQ(library.bindSourceFilter(&filter, index, wName, name), S_OK);
    return filter;
}

// OleCreatePropertyFrame on a thread of its own, as the settings window calls it: for a fresh
// filter of camera `index` with the camera's pages, or for any object and pages.
struct ShownFrame {
    std::u16string caption;
    IUnknown* object = nullptr;
    std::vector<GUID> pages;
    std::atomic<bool> returned{false};
    HRESULT result = E_UNEXPECTED; // written by the frame's thread before `returned`
    std::thread thread;

    ShownFrame(camTap& library, int index, std::u16string text, int x = 0, int y = 0)
        : caption(std::move(text)) {
        IBaseFilter* filter = bindFresh(library, index);
        if (!filter)
            return;
        filter->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&object));
        ISpecifyPropertyPages* specify = nullptr;
        filter->QueryInterface(IID_ISpecifyPropertyPages, reinterpret_cast<void**>(&specify));
        filter->Release();
        CAUUID ids = {};
        if (specify) {
            specify->GetPages(&ids);
            specify->Release();
        }
        pages.assign(ids.pElems, ids.pElems + ids.cElems);
        CoTaskMemFree(ids.pElems);
        start(x, y);
    }
    ShownFrame(IUnknown* shown, std::vector<GUID> pageIds, std::u16string text)
        : caption(std::move(text)), object(shown), pages(std::move(pageIds)) {
        object->AddRef();
        start(0, 0);
    }
    void start(int x, int y) {
        thread = std::thread([this, x, y] {
            result = OleCreatePropertyFrame(nullptr, UINT(x), UINT(y), caption.c_str(), 1, &object,
                                            ULONG(pages.size()), pages.data(), 0, 0, nullptr);
            returned = true;
        });
    }
    ~ShownFrame() { join(); }
    // Waits for the modal call to return; one that does not within the time-out fails the
    // test and is closed through the test-control interface, so that the test ends.
    void join() {
        auto deadline = std::chrono::steady_clock::now() + 30s;
        while (thread.joinable() && !returned.load() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(5ms);
        if (thread.joinable() && !returned.load()) {
            ADD_FAILURE() << "the frame's call did not return";
            platform_testing::closeAllPropertyFrames();
        }
        if (thread.joinable())
            thread.join();
        if (object)
            object->Release();
        object = nullptr;
    }
};

// A library object that prints nothing.
std::unique_ptr<camTap> quietLibrary() {
    verbose = false;
    return std::make_unique<camTap>();
}

struct Band {
    int top, bottom, left, right;
    int width() const { return right - left; }
};

// Where the theme's accent colour fills: the active tab's underline and each sensitive
// slider's trough up to its knob, top to bottom.
std::vector<Band> accentBands(const screenImage& shot) {
    const auto accent = [](const std::uint8_t* p) {
        return p[2] > 180 && p[0] < 110 && p[1] > 90 && p[1] < 175 && p[2] > p[1] + 40;
    };
    std::vector<Band> bands;
    for (int y = 0; y < shot.height; ++y) {
        int bestLeft = 0, bestRight = 0;
        for (int x = 0; x < shot.width;) {
            if (!accent(shot.at(x, y))) {
                ++x;
                continue;
            }
            int start = x;
            while (x < shot.width && accent(shot.at(x, y)))
                ++x;
            if (x - start > bestRight - bestLeft)
                bestLeft = start, bestRight = x;
        }
        if (bestRight - bestLeft < 4)
            continue;
        if (!bands.empty() && bands.back().bottom == y) {
            Band& b = bands.back();
            b.bottom = y + 1;
            b.left = std::min(b.left, bestLeft);
            b.right = std::max(b.right, bestRight);
        } else {
            bands.push_back({y, y + 1, bestLeft, bestRight});
        }
    }
    return bands;
}

// Clusters of dark (text) pixels across rows [top, bottom), apart by more than `gap` columns:
// one per word group, such as a tab's or a button's label.
int textClusters(const screenImage& shot, int top, int bottom, int gap = 14) {
    int clusters = 0, lastDark = -1000;
    for (int x = 0; x < shot.width; ++x) {
        bool dark = false;
        for (int y = std::max(0, top); y < std::min(bottom, shot.height) && !dark; ++y) {
            const std::uint8_t* p = shot.at(x, y);
            dark = p[0] < 90 && p[1] < 90 && p[2] < 90;
        }
        if (!dark)
            continue;
        if (x - lastDark > gap)
            ++clusters;
        lastDark = x;
    }
    return clusters;
}

class FrameWindow : public testing::Test {
  protected:
    void SetUp() override {
        if (!PrivateDisplay::missing().empty())
            GTEST_SKIP() << "not installed: " << PrivateDisplay::missing();
        ASSERT_TRUE(PrivateDisplay::startError().empty()) << PrivateDisplay::startError();
        platform_testing::reset();
        platform_testing::installCameras(
            {platform_testing::defaultCamera(0), platform_testing::defaultCamera(1)});
        x11 = std::make_unique<x11Tools>(PrivateDisplay::display());
        baseline = platform_testing::liveObjects();
        library = quietLibrary();
        ASSERT_TRUE(library->openDevice(0));
        ASSERT_TRUE(library->openDevice(1));
    }
    void TearDown() override {
        platform_testing::closeAllPropertyFrames();
        library.reset();
        EXPECT_TRUE(waitForLiveObjects(baseline)) << platform_testing::liveObjects();
        platform_testing::reset();
    }

    static bool waitForLiveObjects(long count) {
        auto deadline = std::chrono::steady_clock::now() + 20s;
        while (platform_testing::liveObjects() != count) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }

    // The window of the frame the test-control interface lists with `caption`, found on the
    // screen by its title.
    std::string windowOf(const std::u16string& caption, const std::string& title) {
        std::string found = x11->findWindow(title, 30s);
        EXPECT_FALSE(found.empty()) << "no window titled " << title;
        std::string name;
        EXPECT_TRUE(x11->windowName(found, &name));
        EXPECT_EQ(name, title);
        for (const auto& frame : platform_testing::openPropertyFrames()) {
            if (frame.caption == caption) {
                EXPECT_EQ(std::to_string(frame.window), found) << "the frame list's window";
            }
        }
        return found;
    }

    // Keys as the user types them, into `window` with the input focus.
    void type(const std::string& window, const std::vector<std::string>& keys) {
        ASSERT_TRUE(runCommand({"xdotool", "windowfocus", "--sync", window},
                               {{"DISPLAY", PrivateDisplay::display()}}, nullptr));
        std::vector<std::string> command = {"xdotool", "key", "--delay", "60"};
        command.insert(command.end(), keys.begin(), keys.end());
        ASSERT_TRUE(runCommand(command, {{"DISPLAY", PrivateDisplay::display()}}, nullptr));
    }

    // Device `index`'s brightness as a DirectShow client reads it, through another instance.
    long brightness(int index) {
        IBaseFilter* filter = bindFresh(*library, index);
        if (!filter)
            return -1000;
        IAMVideoProcAmp* amp = nullptr;
        long value = -1000, flags = 0;
        if (SUCCEEDED(
                filter->QueryInterface(IID_IAMVideoProcAmp, reinterpret_cast<void**>(&amp)))) {
            amp->Get(VideoProcAmp_Brightness, &value, &flags);
            amp->Release();
        }
        filter->Release();
        return value;
    }

    // Device `index`'s exposure mode (CameraControl_Flags_Auto or _Manual).
    long exposureFlags(int index) {
        IBaseFilter* filter = bindFresh(*library, index);
        if (!filter)
            return -1;
        IAMCameraControl* control = nullptr;
        long value = 0, flags = -1;
        if (SUCCEEDED(
                filter->QueryInterface(IID_IAMCameraControl, reinterpret_cast<void**>(&control)))) {
            control->Get(CameraControl_Exposure, &value, &flags);
            control->Release();
        }
        filter->Release();
        return flags;
    }

    bool waitForBrightness(int index, long value) {
        auto deadline = std::chrono::steady_clock::now() + 20s;
        while (brightness(index) != value) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }

    // Collects device `index`'s frames through GetPixels until one is exactly the camera's frame
    // of that number with `settings`; frames still on their way when the settings changed come
    // first. True when such a frame arrived.
    bool runningPictureMatches(int index, const PictureSettings& settings) {
        platform_testing::VirtualCamera camera = platform_testing::defaultCamera(index);
        std::vector<unsigned char> frame(size_t(library->frameSize(index)));
        for (int attempt = 0; attempt < 200; ++attempt) {
            while (!library->hasNewFrame(index))
                std::this_thread::sleep_for(2ms);
            if (!library->GetPixels(index, frame.data(), false, false))
                continue;
            std::uint32_t number = 0;
            if (!platform_testing::readFrameNumber(frame.data(), camera.width, camera.height,
                                                   &number))
                continue;
            if (frame == platform_testing::expectedFrame(camera, number, 0, settings))
                return true;
        }
        return false;
    }

    std::unique_ptr<x11Tools> x11;
    std::unique_ptr<camTap> library;
    long baseline = 0;
};

constexpr PictureSettings kBrighter = {20, 100, 0, 100}; // one page up the brightness slider

TEST_F(FrameWindow, ShowsTabsAndControlsAndItsKeysChangeTheRunningPicture) {
    ShownFrame frame(*library, 0, u"camTap Virtual Camera 0");
    ASSERT_TRUE(platform_testing::waitForPropertyFrames(1, 30000));
    std::string window = windowOf(u"camTap Virtual Camera 0", "camTap Virtual Camera 0 Properties");
    ASSERT_FALSE(window.empty());

    screenImage before;
    ASSERT_TRUE(x11->screenshot(window, &before));
    // The active tab's underline, then the four sliders of the first page, all at mid-range.
    std::vector<Band> bands = accentBands(before);
    ASSERT_EQ(bands.size(), 5u) << "tab underline and four sliders";
    for (int i = 2; i <= 4; ++i)
        EXPECT_NEAR(bands[size_t(i)].width(), bands[1].width(), 4) << "slider " << i;
    EXPECT_EQ(textClusters(before, 0, bands[0].top), 2) << "two tabs";
    // OK and Cancel; Apply is greyed until something changes.
    EXPECT_EQ(textClusters(before, before.height - 40, before.height), 2);

    // Tab reaches the brightness slider; Page Down moves it one page (a tenth) to the right.
    type(window, {"Tab", "Page_Down"});
    EXPECT_TRUE(waitForBrightness(0, 20)) << brightness(0);
    EXPECT_EQ(brightness(1), 0) << "another camera's settings";
    EXPECT_TRUE(runningPictureMatches(0, kBrighter)) << "device 0 after brightness 20";
    EXPECT_TRUE(runningPictureMatches(1, {})) << "device 1 unchanged";

    // The theme fades a button in as it turns sensitive: polled until it is done.
    screenImage after;
    auto faded = std::chrono::steady_clock::now() + 20s;
    do {
        ASSERT_TRUE(x11->screenshot(window, &after));
    } while (textClusters(after, after.height - 40, after.height) != 3 &&
             std::chrono::steady_clock::now() < faded);
    EXPECT_EQ(textClusters(after, after.height - 40, after.height), 3) << "Apply now sensitive";
    std::vector<Band> changed = accentBands(after);
    ASSERT_EQ(changed.size(), 5u);
    EXPECT_GT(changed[1].width(), changed[2].width() + 10) << "the brightness slider moved on";

    // The second tab: exposure, inactive while its automatic mode is on, and the mode's box,
    // checked. The box turns the mode off and the slider on.
    type(window, {"shift+Tab", "Right"}); // from the slider to the tabs, then the next one
    const auto sliderFilled = [](const std::vector<Band>& found) {
        return std::any_of(found.begin() + 1, found.end(),
                           [](const Band& b) { return b.width() > 40; });
    };
    screenImage camera;
    auto deadline = std::chrono::steady_clock::now() + 20s;
    do {
        ASSERT_TRUE(x11->screenshot(window, &camera));
    } while (accentBands(camera).size() == 5 && std::chrono::steady_clock::now() < deadline);
    std::vector<Band> automatic = accentBands(camera);
    ASSERT_GE(automatic.size(), 2u) << "the tab's underline and the checked box";
    EXPECT_FALSE(sliderFilled(automatic)) << "exposure is inactive while automatic";
    EXPECT_EQ(exposureFlags(0), CameraControl_Flags_Auto);

    type(window, {"Tab", "space"});
    deadline = std::chrono::steady_clock::now() + 20s;
    do {
        ASSERT_TRUE(x11->screenshot(window, &camera));
    } while (!sliderFilled(accentBands(camera)) && std::chrono::steady_clock::now() < deadline);
    EXPECT_TRUE(sliderFilled(accentBands(camera))) << "exposure is active once manual";
    EXPECT_EQ(exposureFlags(0), CameraControl_Flags_Manual);

    EXPECT_FALSE(frame.returned.load()) << "modal until closed";
    ASSERT_TRUE(x11->closeAsUser(window));
    frame.join();
    EXPECT_EQ(frame.result, S_OK);
    EXPECT_EQ(brightness(0), 20) << "the close button keeps the values";
}

struct Ending {
    const char* name;
    std::vector<std::string> keys; // after Tab and Page_Down on the brightness slider
    bool closeButton;              // the window's close button instead of keys
    long brightness;               // what the device keeps
};

std::ostream& operator<<(std::ostream& os, const Ending& e) {
    return os << e.name;
}

class FrameEnding : public FrameWindow, public testing::WithParamInterface<Ending> {};

// From the brightness slider Tab goes to contrast, hue, saturation, OK, Cancel, Apply.
TEST_P(FrameEnding, KeepsOrRestoresTheValues) {
    const Ending& e = GetParam();
    ShownFrame frame(*library, 0, u"camTap Virtual Camera 0");
    ASSERT_TRUE(platform_testing::waitForPropertyFrames(1, 30000));
    std::string window = windowOf(u"camTap Virtual Camera 0", "camTap Virtual Camera 0 Properties");
    ASSERT_FALSE(window.empty());
    type(window, {"Tab", "Page_Down"});
    ASSERT_TRUE(waitForBrightness(0, 20));
    if (e.closeButton)
        ASSERT_TRUE(x11->closeAsUser(window));
    else
        type(window, e.keys);
    frame.join();
    EXPECT_EQ(frame.result, S_OK);
    EXPECT_TRUE(platform_testing::openPropertyFrames().empty());
    EXPECT_EQ(brightness(0), e.brightness);
    PictureSettings kept;
    kept.brightness = int(e.brightness);
    EXPECT_TRUE(runningPictureMatches(0, kept));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FrameEnding,
    testing::Values(Ending{"Ok", {"Tab", "Tab", "Tab", "Tab", "Return"}, false, 20},
                    Ending{"Cancel", {"Tab", "Tab", "Tab", "Tab", "Tab", "Return"}, false, 0},
                    // Apply commits: the Cancel that follows goes back to the applied values.
                    Ending{
                        "ApplyThenCancel",
                        {"Tab", "Tab", "Tab", "Tab", "Tab", "Tab", "Return", "shift+Tab", "Return"},
                        false,
                        20},
                    // The slider moved again after Apply: Cancel goes back to the applied 20.
                    // (The greyed Apply has no focus: back from the end, Cancel comes first.)
                    Ending{"ApplyMoveThenCancel",
                           {"Tab",       "Tab",       "Tab",       "Tab",       "Tab",
                            "Tab",       "Return",    "shift+Tab", "shift+Tab", "shift+Tab",
                            "shift+Tab", "shift+Tab", "shift+Tab", "Page_Down", "Tab",
                            "Tab",       "Tab",       "Tab",       "Tab",       "Return"},
                           false,
                           20},
                    Ending{"CloseButton", {}, true, 20},
                    // Escape is Cancel, as in Windows' property frames.
                    Ending{"Escape", {"Escape"}, false, 0},
                    Ending{"EscapeAfterApply",
                           {"Tab", "Tab", "Tab", "Tab", "Tab", "Tab", "Return", "Escape"},
                           false,
                           20}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FrameWindow, TwoWindowsAtOnceEachChangeTheirOwnDevice) {
    ShownFrame first(*library, 0, u"camTap Virtual Camera 0", 0, 0);
    ShownFrame second(*library, 1, u"camTap Virtual Camera 1", 500, 0);
    ASSERT_TRUE(platform_testing::waitForPropertyFrames(2, 30000));
    std::string one = windowOf(u"camTap Virtual Camera 0", "camTap Virtual Camera 0 Properties");
    std::string two = windowOf(u"camTap Virtual Camera 1", "camTap Virtual Camera 1 Properties");
    ASSERT_FALSE(one.empty());
    ASSERT_FALSE(two.empty());
    EXPECT_NE(one, two);

    type(two, {"Tab", "Page_Down", "Page_Down"});
    EXPECT_TRUE(waitForBrightness(1, 40));
    type(one, {"Tab", "Page_Up"});
    EXPECT_TRUE(waitForBrightness(0, -20));
    EXPECT_TRUE(runningPictureMatches(0, {-20, 100, 0, 100}));
    EXPECT_TRUE(runningPictureMatches(1, {40, 100, 0, 100}));

    // Each window ends its own call; the other stays.
    ASSERT_TRUE(x11->closeAsUser(two));
    second.join();
    EXPECT_EQ(second.result, S_OK);
    EXPECT_FALSE(first.returned.load());
    ASSERT_EQ(platform_testing::openPropertyFrames().size(), 1u);
    EXPECT_EQ(platform_testing::openPropertyFrames()[0].caption, u"camTap Virtual Camera 0");
    // The test-control close works on a real window as the close button does.
    ASSERT_TRUE(platform_testing::closePropertyFrame(platform_testing::openPropertyFrames()[0].id));
    first.object->AddRef();
    EXPECT_EQ(first.object->Release(), 1u) << "closePropertyFrame returns after the call let go";
    first.join();
    EXPECT_EQ(brightness(0), -20);
    EXPECT_EQ(brightness(1), 40);
}

// The library's own settings window: "Properties" (its filter is in no graph), its filter
// released when the window closes, also after the device was closed or the library destroyed.
struct Outliving {
    const char* name;
    bool closeDevice;
    bool destroyLibrary;
};

std::ostream& operator<<(std::ostream& os, const Outliving& o) {
    return os << o.name;
}

class LibraryWindow : public FrameWindow, public testing::WithParamInterface<Outliving> {};

TEST_P(LibraryWindow, StaysUntilClosedAndThenReleasesItsFilter) {
    const Outliving& o = GetParam();
    library->showSettings(0);
    ASSERT_TRUE(platform_testing::waitForPropertyFrames(1, 30000));
    std::string window = windowOf(u"", "Properties");
    ASSERT_FALSE(window.empty());
    if (o.closeDevice)
        library->closeDevice(0);
    if (o.destroyLibrary)
        library.reset();
    // Still there, and still working on the camera's settings.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(platform_testing::openPropertyFrames().size(), 1u);
    EXPECT_EQ(x11->findWindow("Properties", 1s), window);
    type(window, {"Tab", "Page_Down"});
    if (library) {
        EXPECT_TRUE(waitForBrightness(0, 20));
        if (!o.closeDevice) {
            EXPECT_TRUE(runningPictureMatches(0, kBrighter));
        }
    }

    ASSERT_TRUE(x11->closeAsUser(window));
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!platform_testing::openPropertyFrames().empty() &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(platform_testing::openPropertyFrames().empty());
    library.reset();
    EXPECT_TRUE(waitForLiveObjects(baseline)) << "the window's filter is released";
}

INSTANTIATE_TEST_SUITE_P(Cases, LibraryWindow,
                         testing::Values(Outliving{"DeviceOpen", false, false},
                                         Outliving{"DeviceClosed", true, false},
                                         Outliving{"LibraryDestroyed", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The number of the next frame device `index` delivers; -1 when none arrives or it has none.
long long nextFrameNumber(camTap& library, int index) {
    platform_testing::VirtualCamera camera = platform_testing::defaultCamera(index);
    std::vector<unsigned char> frame(size_t(library.frameSize(index)));
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (!library.hasNewFrame(index)) {
            std::this_thread::sleep_for(2ms);
            continue;
        }
        std::uint32_t number = 0;
        if (library.GetPixels(index, frame.data(), false, false) &&
            platform_testing::readFrameNumber(frame.data(), camera.width, camera.height, &number))
            return number;
    }
    return -1;
}

// Holds an X display number after its server is gone, as the server's listening socket did: a
// server that picks its own number skips it (Xvfb's -displayfd passes over lock files), one
// asked for it fails, and a client's connection is refused at once.
class ReservedDisplay {
  public:
    // False when the number was taken in the moment since its server ended.
    bool reserve(const std::string& display) {
        const std::string name = "/tmp/.X11-unix/X" + display.substr(display.find(':') + 1);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (name.size() + 1 > sizeof address.sun_path)
            return false;
        // Abstract: the first byte of the path is zero, the name follows.
        std::memcpy(address.sun_path + 1, name.data(), name.size());
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const auto length = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + name.size());
        return fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) == 0;
    }
    ~ReservedDisplay() {
        if (fd_ >= 0)
            ::close(fd_);
    }

  private:
    int fd_ = -1; // bound, never listening
};

// The X server goes away under an open window, as when a remote session ends: the window goes
// and its call fails with a line, the capturing process goes on delivering frames, and a window
// asked for later fails at once with its own line. The server's number is one that servers the
// other tests start (each on the lowest free number) do not reach, so that none takes it between
// its server's end and its reservation.
TEST_F(FrameWindow, LosingTheDisplayEndsTheWindowNotTheCapture) {
    xvfbServer doomed;
    std::string error;
    ASSERT_TRUE(doomed.startFrom(200, &error)) << error;
    const std::string lost = doomed.display();
    ScopedEnvironment display("DISPLAY", lost.c_str());
    const long long before = nextFrameNumber(*library, 0);
    ASSERT_GE(before, 0);

    CapturedStderr captured;
    HRESULT open = S_OK, later = S_OK;
    {
        ShownFrame frame(*library, 0, u"camTap Virtual Camera 0");
        ASSERT_TRUE(platform_testing::waitForPropertyFrames(1, 30000));
        ASSERT_FALSE(x11Tools(lost).findWindow("camTap Virtual Camera 0 Properties", 30s).empty());
        doomed.stop();
        frame.join();
        open = frame.result;
    }
    ReservedDisplay reserved;
    ASSERT_TRUE(reserved.reserve(lost)) << lost << " was taken by another server at once";
    {
        ShownFrame frame(*library, 1, u"camTap Virtual Camera 1");
        frame.join();
        later = frame.result;
    }
    const std::string said = captured.finish();

    EXPECT_EQ(open, E_FAIL);
    EXPECT_EQ(later, E_FAIL);
    EXPECT_EQ(said, "camTap platform: OleCreatePropertyFrame: \"camTap Virtual Camera 0 "
                    "Properties\" went away: lost the connection to display " +
                        lost +
                        "\n"
                        "camTap platform: OleCreatePropertyFrame: cannot show \"camTap Virtual "
                        "Camera 1 Properties\": cannot open display " +
                        lost + "\n");
    EXPECT_TRUE(platform_testing::openPropertyFrames().empty());
    // Both devices still capture: later frames than before, and the pictures as they were.
    EXPECT_GT(nextFrameNumber(*library, 0), before);
    EXPECT_TRUE(runningPictureMatches(0, {}));
    EXPECT_TRUE(runningPictureMatches(1, {}));
}

// An X server that takes connections and never answers them: a listening socket where the
// display's server would be, which never accepts or reads.
class SilentDisplay {
  public:
    // The first free display number from 230 on; false when none could be taken.
    bool start() {
        for (int number = 230; number < 260; ++number) {
            const std::string name = "/tmp/.X11-unix/X" + std::to_string(number);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::memcpy(address.sun_path + 1, name.data(), name.size()); // abstract
            const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            const auto length = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + name.size());
            if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
                ::listen(fd, 8) == 0) {
                fd_ = fd;
                display_ = ":" + std::to_string(number);
                return true;
            }
            if (fd >= 0)
                ::close(fd);
        }
        return false;
    }
    ~SilentDisplay() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    const std::string& display() const { return display_; }

  private:
    int fd_ = -1;
    std::string display_;
};

// A window program of the test's own: a shell script, removed again with its folder.
class ScriptProgram {
  public:
    explicit ScriptProgram(const std::string& body) {
        char folder[] = "/tmp/camtap-window-XXXXXX";
        if (!mkdtemp(folder))
            return;
        folder_ = folder;
        path_ = folder_ + "/program";
        if (FILE* file = std::fopen(path_.c_str(), "we")) { // no child may inherit it
            std::fprintf(file, "#!/bin/sh\n%s\n", body.c_str());
            std::fclose(file);
            ::chmod(path_.c_str(), 0700);
        }
    }
    ~ScriptProgram() {
        ::unlink(path_.c_str());
        ::rmdir(folder_.c_str());
    }
    const std::string& path() const { return path_; }

  private:
    std::string folder_;
    std::string path_;
};

struct Unanswered {
    const char* name;
    const char* script; // the window's program; nullptr: the platform's own
    bool silentServer;  // DISPLAY names a server that never answers
    const char* why;
};

class UnansweredWindow : public testing::TestWithParam<Unanswered> {
  protected:
    void SetUp() override {
        platform_testing::reset();
        platform_testing::installCameras({platform_testing::defaultCamera(0)});
        library = quietLibrary();
    }
    void TearDown() override {
        library.reset();
        platform_testing::reset();
    }
    std::unique_ptr<camTap> library;
};

// Catches: a caller of OleCreatePropertyFrame (showSettings' thread, `camtap settings`) held
// for ever by a window that never appears: an X server that takes the connection and never
// answers, a program that says nothing, a program that closes its socket and goes on running.
// The frame gives up after the limit (2 s here, 30 s outside tests) or, for the program that
// went quiet, after its grace, and fails with its line.
TEST_P(UnansweredWindow, FailsWithItsLineAfterTheLimit) {
    const Unanswered& c = GetParam();
    SilentDisplay silent;
    std::string display = ":229"; // read by no program of a script
    if (c.silentServer) {
        ASSERT_TRUE(silent.start());
        display = silent.display();
    }
    ScopedEnvironment environment("DISPLAY", display.c_str());
    std::unique_ptr<ScriptProgram> script;
    if (c.script) {
        script = std::make_unique<ScriptProgram>(c.script);
        platform_testing::setPropertyWindowProgram(script->path());
    }
    platform_testing::setPropertyWindowShowLimit(2000);
    CapturedStderr captured;
    HRESULT result = S_OK;
    {
        ShownFrame frame(*library, 0, u"camTap Virtual Camera 0");
        frame.join();
        result = frame.result;
    }
    EXPECT_EQ(result, E_FAIL);
    EXPECT_EQ(captured.finish(), std::string("camTap platform: OleCreatePropertyFrame: cannot "
                                             "show \"camTap Virtual Camera 0 Properties\": ") +
                                     c.why + "\n");
    EXPECT_TRUE(platform_testing::openPropertyFrames().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UnansweredWindow,
    ::testing::Values(Unanswered{"silentXServer", nullptr, true,
                                 "its window did not appear within 2 s"},
                      Unanswered{"silentProgram", "exec sleep 600", false,
                                 "its window did not appear within 2 s"},
                      Unanswered{"programClosesItsSocketAndRuns", "exec 3>&-; exec sleep 600",
                                 false, "its program closed its connection and went on running"}),
    [](const testing::TestParamInfo<Unanswered>& info) { return std::string(info.param.name); });

// One integer control over the whole of int64, as V4L2's 64-bit integer controls have it (vivid's
// "Integer 64 Bits"); it records what the window sets.
class FullRangeControls final : public platform::IPropertyControls {
  public:
    static constexpr std::uint32_t kId = 7;
    static constexpr GUID kPage = {0xCA7A0F00, 0x1, 0x2, {3, 4, 5, 6, 7, 8, 9, 10}};

    HRESULT QueryInterface(REFIID iid, void** object) override {
        *object = nullptr;
        if (iid != IID_IUnknown && iid != platform::IID_IPropertyControls)
            return E_NOINTERFACE;
        AddRef();
        *object = static_cast<platform::IPropertyControls*>(this);
        return S_OK;
    }
    ULONG AddRef() override { return ULONG(++references_); }
    ULONG Release() override { return ULONG(--references_); } // lives on the test's stack

    HRESULT GetControls(std::vector<platform::Control>* controls) override {
        std::lock_guard lock(mutex_);
        platform::Control control;
        control.id = kId;
        control.name = "Integer 64 Bits";
        control.minimum = std::numeric_limits<std::int64_t>::min();
        control.maximum = std::numeric_limits<std::int64_t>::max();
        control.value = value_;
        control.page = kPage;
        control.className = "User Controls";
        *controls = {control};
        return S_OK;
    }
    HRESULT GetValue(std::uint32_t id, std::int64_t* value) override {
        std::lock_guard lock(mutex_);
        *value = value_;
        return id == kId ? S_OK : E_INVALIDARG;
    }
    HRESULT SetValue(std::uint32_t id, std::int64_t value) override {
        std::lock_guard lock(mutex_);
        if (id != kId)
            return E_INVALIDARG;
        value_ = value;
        sets_.push_back(value);
        ++changes_;
        return S_OK;
    }
    std::uint64_t ChangeCount() override {
        std::lock_guard lock(mutex_);
        return changes_;
    }

    std::vector<std::int64_t> sets() {
        std::lock_guard lock(mutex_);
        return sets_;
    }
    long references() const { return references_.load(); }

  private:
    std::atomic<long> references_{1};
    std::mutex mutex_;
    std::int64_t value_ = 0;         // guarded by mutex_: the window's thread sets, the test reads
    std::vector<std::int64_t> sets_; // guarded by mutex_
    std::uint64_t changes_ = 0;      // guarded by mutex_
};

struct FullRangeKey {
    const char* name;
    const char* key;       // on the slider, which starts at 0
    std::int64_t expected; // what the window sets, once
    double tolerance;      // 0: exactly
};

std::ostream& operator<<(std::ostream& os, const FullRangeKey& k) {
    return os << k.name;
}

class FullRangeSlider : public FrameWindow, public testing::WithParamInterface<FullRangeKey> {};

TEST_P(FullRangeSlider, SetsTheValueItsPositionShows) {
    const FullRangeKey& k = GetParam();
    FullRangeControls controls;
    std::vector<std::int64_t> sets;
    {
        ShownFrame frame(&controls, {FullRangeControls::kPage}, u"Wide");
        ASSERT_TRUE(platform_testing::waitForPropertyFrames(1, 30000)) << "the window did not open";
        std::string window = windowOf(u"Wide", "Wide Properties");
        ASSERT_FALSE(window.empty());
        type(window, {"Tab", k.key});
        auto deadline = std::chrono::steady_clock::now() + 20s;
        while (controls.sets().empty() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(5ms);
        ASSERT_TRUE(x11->closeAsUser(window));
        frame.join();
        EXPECT_EQ(frame.result, S_OK);
        sets = controls.sets();
    }
    ASSERT_EQ(sets.size(), 1u);
    if (k.tolerance == 0)
        EXPECT_EQ(sets[0], k.expected);
    else
        EXPECT_NEAR(double(sets[0]), double(k.expected), k.tolerance);
    EXPECT_EQ(controls.references(), 1) << "the frame let go of its object";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FullRangeSlider,
    testing::Values(
        // The slider's end is 2^63 as a double, one past the largest value.
        FullRangeKey{"EndSetsTheMaximum", "End", std::numeric_limits<std::int64_t>::max(), 0},
        FullRangeKey{"HomeSetsTheMinimum", "Home", std::numeric_limits<std::int64_t>::min(), 0},
        // A tenth of the range, 2^64 / 10, to the precision of a double there.
        FullRangeKey{"PageDownMovesATenth", "Page_Down", 1844674407370955162, 1024}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
