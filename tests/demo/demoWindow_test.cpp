// The demonstration program in a real window on a private X server: what it draws, what its
// keys do and what it prints, compared with what its cameras and the library say.
#include "childProcess.h"
#include "expectedOutput.h"
#include "pictureCheck.h"
#include "scopedProcessState.h"
#include "x11Session.h"

#include "win32/testing.h"

#include <gtest/gtest.h>

#include <GLFW/glfw3.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sys/wait.h>
#include <unistd.h>

using namespace demo_test;
using platform_testing::defaultCamera;

namespace {

constexpr int windowHeight = 768;

std::string fileText(const std::string& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class DemoWindow : public testing::Test {
  protected:
    void SetUp() override {
        std::string missing;
        if (!x11ToolsInstalled(&missing)) {
            GTEST_SKIP() << "not installed: " << missing;
        }
        std::string error;
        ASSERT_TRUE(server.start(&error)) << error;
        x11 = std::make_unique<x11Tools>(server.display());
        stderrPath = "/tmp/camtap-demo-test-" + std::to_string(getpid()) + ".err";
        unlink(stderrPath.c_str());
    }

    void TearDown() override {
        if (HasFailure() && demo) {
            std::printf("demo's standard output so far:\n%s\ndemo's standard error:\n%s\n",
                        demo->output().c_str(), fileText(stderrPath).c_str());
        }
        demo.reset();
        unlink(stderrPath.c_str());
    }

    // Starts the demo with `cameras` default virtual cameras and waits until its frame loop
    // runs (the title shows a frame rate once the first pass has begun).
    void startDemo(int cameras, const std::map<std::string, std::string>& more = {}) {
        std::map<std::string, std::string> env = glDriverKeptLoadedEnvironment();
        env["DISPLAY"] = server.display();
        env["WAYLAND_DISPLAY"] = "";
        env["CAMTAP_VIRTUAL_CAMERAS"] = std::to_string(cameras);
        env["NO_AT_BRIDGE"] = "1"; // the settings windows: no accessibility bus here
        for (const auto& [name, value] : more)
            env[name] = value;
        demo = std::make_unique<childProcess>(std::vector<std::string>{CAMTAP_DEMO_PATH}, env,
                                              stderrPath);
        ASSERT_TRUE(demo->started()) << CAMTAP_DEMO_PATH;
        window = x11->findWindow("camTap Demo App", 60s);
        ASSERT_FALSE(window.empty()) << "no demo window within 60 s";
        double fps = 0;
        ASSERT_TRUE(waitForFrameRate(&fps, false, 60s)) << "no frame rate in the title";
    }

    // Polls the title until it shows a frame rate in the program's format ("%.1f"), above 0
    // when `aboveZero` is set.
    bool waitForFrameRate(double* fps, bool aboveZero, std::chrono::milliseconds timeout) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        do {
            std::string name;
            if (x11->windowName(window, &name)) {
                lastTitle = name;
                char formatted[200];
                if (std::sscanf(name.c_str(), "camTap Demo App (%lf", fps) == 1) {
                    std::snprintf(formatted, sizeof formatted, "camTap Demo App (%.1f FPS)", *fps);
                    if (name == formatted && (!aboveZero || *fps > 0.0)) {
                        return true;
                    }
                }
            }
            std::this_thread::sleep_for(100ms);
        } while (std::chrono::steady_clock::now() < deadline);
        return false;
    }

    void key(const std::string& keys) { ASSERT_TRUE(x11->key(window, keys)) << keys; }

    void screenshot(screenImage* shot) {
        ASSERT_TRUE(x11->screenshot(window, shot));
        ASSERT_EQ(shot->width, 1024);
        ASSERT_EQ(shot->height, windowHeight);
    }

    // Takes screenshots until camera `camera`'s picture, drawn at x, is legible and passes
    // `accept`; the picture can be caught mid-way only if a frame is torn, which it must not.
    pictureMatch waitForPicture(int camera, int x, screenImage* shot,
                                const std::function<bool(const pictureMatch&)>& accept,
                                std::chrono::milliseconds timeout = 30s) {
        platform_testing::VirtualCamera cam = defaultCamera(camera);
        pictureMatch match;
        auto deadline = std::chrono::steady_clock::now() + timeout;
        do {
            if (x11->screenshot(window, shot)) {
                match = matchCameraPicture(*shot, x, cam.width, cam.height, cam);
                if (match.legible && accept(match)) {
                    return match;
                }
            }
            std::this_thread::sleep_for(50ms);
        } while (std::chrono::steady_clock::now() < deadline);
        return match;
    }

    // Checks that camera `camera` is drawn upright, at its frame size, at x on the bottom edge.
    void expectPicture(int camera, int x, const pictureMatch& match) {
        EXPECT_TRUE(match.legible) << "camera " << camera << ": no frame counter at x " << x;
        EXPECT_EQ(match.corners, "red blue green white")
            << "camera " << camera << "'s corner blocks, top-left, top-right, bottom-left, "
            << "bottom-right";
        EXPECT_LT(match.mismatched, 0.01)
            << "camera " << camera << " differs from frame " << match.frame << " of the camera";
    }

    // Presses ESC and checks a clean exit and the whole output, line by line.
    void quitAndCompare(const std::string& expected) {
        // The window may be gone before xdotool sends the key's release: its status says
        // nothing here, the exit does.
        x11->key(window, "Escape");
        ASSERT_TRUE(demo->waitForExit(60s)) << "the demo did not exit within 60 s of ESC";
        EXPECT_TRUE(WIFEXITED(demo->exitStatus())) << "status " << demo->exitStatus();
        EXPECT_EQ(WEXITSTATUS(demo->exitStatus()), 0);
        EXPECT_EQ(lines(demo->output()), lines(expected));
    }

    static bool legible(const pictureMatch& m) { return m.legible; }

    xvfbServer server;
    std::unique_ptr<x11Tools> x11;
    std::unique_ptr<childProcess> demo;
    std::string window;
    std::string stderrPath;
    std::string lastTitle;
};

std::string name(int i) {
    return defaultCameraName(i);
}
std::vector<std::string> filters(int i) {
    return cameraGraphFilters(name(i));
}

std::string startOutput(int cameras) {
    std::vector<std::string> names;
    for (int i = 0; i < cameras; i++) {
        names.push_back(name(i));
    }
    std::string out = banner() + listing(names);
    out += cameras > 0 ? setup(0, name(0)) : notFound(0, cameras);
    out += cameras > 1 ? setup(1, name(1)) : notFound(1, cameras);
    return out;
}

TEST_F(DemoWindow, ShowsBothCamerasUprightSideBySideAndMoving) {
    ASSERT_NO_FATAL_FAILURE(startDemo(2));
    double fps = 0;
    EXPECT_TRUE(waitForFrameRate(&fps, true, 30s)) << "title stays at " << lastTitle;

    screenImage shot;
    pictureMatch first = waitForPicture(0, 0, &shot, legible);
    expectPicture(0, 0, first);
    // The second picture directly to the right of the first, both on the bottom edge.
    pictureMatch second = matchCameraPicture(shot, 320, 640, 480, defaultCamera(1));
    expectPicture(1, 320, second);
    std::string where;
    EXPECT_TRUE(blackOutside(shot, {{0, 320, 240}, {320, 640, 480}}, &where)) << where;

    // Both pictures move on: later frames, other pixels.
    screenImage later;
    pictureMatch firstLater =
        waitForPicture(0, 0, &later, [&](const pictureMatch& m) { return m.frame > first.frame; });
    EXPECT_GT(firstLater.frame, first.frame);
    expectPicture(0, 0, firstLater);
    pictureMatch secondLater = matchCameraPicture(later, 320, 640, 480, defaultCamera(1));
    expectPicture(1, 320, secondLater);
    EXPECT_NE(secondLater.frame, second.frame);
    EXPECT_NE(shot.rgb, later.rgb);

    quitAndCompare(startOutput(2) + escLine() + teardown(0, filters(0)) + teardown(1, filters(1)));
}

TEST_F(DemoWindow, RAndTReopenTheirDevicesInPlace) {
    ASSERT_NO_FATAL_FAILURE(startDemo(2));
    std::string expected = startOutput(2);

    key("r");
    expected += teardown(0, filters(0)) + setup(0, name(0));
    EXPECT_TRUE(demo->waitForText(setup(0, name(0)), 60s, 2)) << "no reopen of device 0";
    screenImage shot;
    pictureMatch first = waitForPicture(0, 0, &shot, legible);
    expectPicture(0, 0, first);

    // Upper case arrives as the same key; the Shift key on its own does nothing (it must not
    // act as T, as GLFW 3's code for it would in its low 8 bits).
    key("shift+r");
    expected += teardown(0, filters(0)) + setup(0, name(0));
    EXPECT_TRUE(demo->waitForText(setup(0, name(0)), 60s, 3)) << "no reopen of device 0";

    key("t");
    expected += teardown(1, filters(1)) + setup(1, name(1));
    EXPECT_TRUE(demo->waitForText(setup(1, name(1)), 60s, 2)) << "no reopen of device 1";
    first = waitForPicture(0, 0, &shot, legible);
    expectPicture(0, 0, first);
    pictureMatch second =
        waitForPicture(1, 320, &shot, legible); // new graph: the counter starts again
    expectPicture(1, 320, second);
    EXPECT_EQ(demo->output(), expected);

    quitAndCompare(expected + escLine() + teardown(0, filters(0)) + teardown(1, filters(1)));
}

TEST_F(DemoWindow, QClosesBothDevicesAndLaterKeysDoNothing) {
    ASSERT_NO_FATAL_FAILURE(startDemo(2));
    std::string expected = startOutput(2);

    key("q");
    expected += teardown(0, filters(0)) + teardown(1, filters(1));
    EXPECT_TRUE(demo->waitForText("SETUP: Device 1 disconnected and freed\n", 60s))
        << "Q did not close device 1";
    // The window goes black: poll, the swap after the key may still be on its way.
    screenImage shot;
    std::string where;
    auto deadline = std::chrono::steady_clock::now() + 30s;
    bool black = false;
    while (!black && std::chrono::steady_clock::now() < deadline) {
        ASSERT_NO_FATAL_FAILURE(screenshot(&shot));
        black = blackOutside(shot, {}, &where);
    }
    EXPECT_TRUE(black) << where;

    // Nothing is open any more: settings, reopen and a second close print nothing. The keys
    // are handled in order, so all of them are done when ESC ends the loop.
    for (const char* k : {"s", "d", "r", "t", "q"}) {
        key(k);
    }
    ASSERT_NO_FATAL_FAILURE(screenshot(&shot));
    EXPECT_TRUE(blackOutside(shot, {}, &where)) << where;
    quitAndCompare(expected + escLine());
}

TEST_F(DemoWindow, SettingsKeysLeaveThePicturesRunning) {
    ASSERT_NO_FATAL_FAILURE(startDemo(2));
    screenImage shot;
    pictureMatch before = waitForPicture(0, 0, &shot, legible);
    ASSERT_TRUE(before.legible);

    // Each opens a settings window on a thread of its own; the frame loop goes on.
    key("s");
    key("d");
    pictureMatch after = waitForPicture(
        0, 0, &shot, [&](const pictureMatch& m) { return m.frame > before.frame + 5; });
    EXPECT_GT(after.frame, before.frame + 5) << "device 0 stopped moving after S and D";
    expectPicture(0, 0, after);
    pictureMatch second = waitForPicture(1, 320, &shot, legible);
    expectPicture(1, 320, second);

    quitAndCompare(startOutput(2) + escLine() + teardown(0, filters(0)) + teardown(1, filters(1)));
}

// S opens device 0's settings window beside the running demo; its brightness slider changes
// the picture the demo draws, while the frame loop keeps its pace. GLib's debug messages are
// all switched on: none of them may reach standard output.
TEST_F(DemoWindow, SettingsWindowChangesThePictureWhileTheLoopRuns) {
    ASSERT_NO_FATAL_FAILURE(startDemo(2, {{"G_MESSAGES_DEBUG", "all"}}));
    screenImage shot;
    pictureMatch before = waitForPicture(0, 0, &shot, legible);
    ASSERT_TRUE(before.legible);

    key("s");
    std::string settings = x11->findWindow("Properties", 60s);
    ASSERT_FALSE(settings.empty()) << "no settings window after S";
    // The loop goes on meanwhile: the title's rate, read a few times, and new frames.
    for (int i = 0; i < 5; i++) {
        double fps = 0;
        ASSERT_TRUE(waitForFrameRate(&fps, true, 30s)) << lastTitle;
        EXPECT_GT(fps, 20.0) << "with the settings window open: " << lastTitle;
        std::this_thread::sleep_for(500ms);
    }
    pictureMatch moving = waitForPicture(
        0, 0, &shot, [&](const pictureMatch& m) { return m.frame > before.frame + 5; });
    EXPECT_GT(moving.frame, before.frame + 5) << "device 0 stopped moving";

    // Tab to the brightness slider, one page to the right: brightness 20.
    const std::map<std::string, std::string> x{{"DISPLAY", server.display()}};
    ASSERT_TRUE(runCommand({"xdotool", "windowfocus", "--sync", settings}, x, nullptr));
    ASSERT_TRUE(runCommand({"xdotool", "key", "--delay", "60", "Tab", "Page_Down"}, x, nullptr));
    const platform_testing::PictureSettings brighter = {20, 100, 0, 100};
    pictureMatch changed;
    auto deadline = std::chrono::steady_clock::now() + 30s;
    do {
        if (x11->screenshot(window, &shot)) {
            changed = matchCameraPicture(shot, 0, 320, 240, defaultCamera(0), brighter);
        }
    } while (!(changed.legible && changed.mismatched < 0.01) &&
             std::chrono::steady_clock::now() < deadline);
    EXPECT_TRUE(changed.legible);
    EXPECT_LT(changed.mismatched, 0.01) << "device 0's picture with brightness 20";
    pictureMatch other = matchCameraPicture(shot, 320, 640, 480, defaultCamera(1));
    expectPicture(1, 320, other);

    // OK (four Tabs on) closes the window and keeps the brightness.
    ASSERT_TRUE(runCommand(
        {"xdotool", "key", "--delay", "60", "Tab", "Tab", "Tab", "Tab", "Return"}, x, nullptr));
    deadline = std::chrono::steady_clock::now() + 30s;
    while (!x11->findWindow("Properties", 100ms).empty() &&
           std::chrono::steady_clock::now() < deadline) {
    }
    EXPECT_TRUE(x11->findWindow("Properties", 100ms).empty()) << "OK did not close the window";
    pictureMatch kept =
        waitForPicture(0, 0, &shot, [&](const pictureMatch& m) { return m.frame > changed.frame; });
    EXPECT_TRUE(kept.legible);
    EXPECT_LT(matchCameraPicture(shot, 0, 320, 240, defaultCamera(0), brighter).mismatched, 0.01);

    quitAndCompare(startOutput(2) + escLine() + teardown(0, filters(0)) + teardown(1, filters(1)));
}

TEST_F(DemoWindow, HoldingRDownReopensOnce) {
    ASSERT_NO_FATAL_FAILURE(startDemo(2));
    // Held through the server's auto-repeat, which GLFW reports as repeats, not presses.
    ASSERT_TRUE(runCommand({"xdotool", "windowfocus", "--sync", window},
                           {{"DISPLAY", server.display()}}, nullptr));
    ASSERT_TRUE(runCommand({"xdotool", "keydown", "r"}, {{"DISPLAY", server.display()}}, nullptr));
    std::this_thread::sleep_for(2s);
    ASSERT_TRUE(runCommand({"xdotool", "keyup", "r"}, {{"DISPLAY", server.display()}}, nullptr));
    EXPECT_TRUE(demo->waitForText(setup(0, name(0)), 60s, 2)) << "no reopen of device 0";

    quitAndCompare(startOutput(2) + teardown(0, filters(0)) + setup(0, name(0)) + escLine() +
                   teardown(0, filters(0)) + teardown(1, filters(1)));
}

TEST_F(DemoWindow, ClosingTheWindowEndsTheProgramWithoutAMessage) {
    ASSERT_NO_FATAL_FAILURE(startDemo(2));
    ASSERT_TRUE(x11->closeAsUser(window));
    ASSERT_TRUE(demo->waitForExit(60s)) << "the demo did not exit after its window was closed";
    EXPECT_TRUE(WIFEXITED(demo->exitStatus()));
    EXPECT_EQ(WEXITSTATUS(demo->exitStatus()), 0);
    EXPECT_EQ(lines(demo->output()),
              lines(startOutput(2) + teardown(0, filters(0)) + teardown(1, filters(1))));
}

TEST_F(DemoWindow, WithoutCamerasTheWindowStaysBlack) {
    ASSERT_NO_FATAL_FAILURE(startDemo(0));
    double fps = 0;
    EXPECT_TRUE(waitForFrameRate(&fps, true, 30s)) << "title stays at " << lastTitle;
    screenImage shot;
    ASSERT_NO_FATAL_FAILURE(screenshot(&shot));
    std::string where;
    EXPECT_TRUE(blackOutside(shot, {}, &where)) << where;
    quitAndCompare(startOutput(0) + escLine());
}

TEST_F(DemoWindow, WithOneCameraOnlyTheFirstIsDrawn) {
    ASSERT_NO_FATAL_FAILURE(startDemo(1));
    screenImage shot;
    pictureMatch first = waitForPicture(0, 0, &shot, legible);
    expectPicture(0, 0, first);
    std::string where;
    EXPECT_TRUE(blackOutside(shot, {{0, 320, 240}}, &where)) << where;

    // The second device is not open: its settings and reopen keys do nothing.
    key("d");
    key("t");
    pictureMatch later =
        waitForPicture(0, 0, &shot, [&](const pictureMatch& m) { return m.frame > first.frame; });
    expectPicture(0, 0, later);
    EXPECT_TRUE(blackOutside(shot, {{0, 320, 240}}, &where)) << where;
    quitAndCompare(startOutput(1) + escLine() + teardown(0, filters(0)));
}

struct StopSignal {
    const char* name;
    int signal;
};

std::ostream& operator<<(std::ostream& os, const StopSignal& s) {
    return os << s.name;
}

class DemoStopped : public DemoWindow, public testing::WithParamInterface<StopSignal> {};

// Ended by a signal with its output in a pipe, the demo ends as ESC ends it, without the ESC
// line: every line it printed arrives, the devices' teardown included, and it exits with 0.
TEST_P(DemoStopped, EndsAsEscDoesWithAllItsOutput) {
    ASSERT_NO_FATAL_FAILURE(startDemo(2));
    ASSERT_EQ(::kill(demo->pid(), GetParam().signal), 0);
    ASSERT_TRUE(demo->waitForExit(60s)) << "the demo did not exit within 60 s of the signal";
    EXPECT_TRUE(WIFEXITED(demo->exitStatus())) << "status " << demo->exitStatus();
    EXPECT_EQ(WEXITSTATUS(demo->exitStatus()), 0);
    EXPECT_EQ(lines(demo->output()),
              lines(startOutput(2) + teardown(0, filters(0)) + teardown(1, filters(1))));
}

INSTANTIATE_TEST_SUITE_P(Cases, DemoStopped,
                         testing::Values(StopSignal{"Interrupt", SIGINT},
                                         StopSignal{"Terminate", SIGTERM}),
                         [](const auto& info) { return std::string(info.param.name); });

struct NoDisplay {
    const char* name;
    const char* display; // empty: none set
};

std::ostream& operator<<(std::ostream& os, const NoDisplay& d) {
    return os << d.name;
}

// What GLFW says when it cannot start on `display`, asked here as the demo asks it.
std::string glfwReasonOn(const char* display) {
    test_support::ScopedEnvironment x11("DISPLAY", *display != 0 ? display : nullptr);
    test_support::ScopedEnvironment wayland("WAYLAND_DISPLAY", nullptr);
    const char* description = nullptr;
    std::string reason = "(GLFW started)";
    if (glfwInit() != GLFW_TRUE) {
        glfwGetError(&description);
        reason = description != nullptr ? description : "(no reason)";
    }
    glfwTerminate();
    return reason;
}

class DemoWithoutDisplay : public testing::TestWithParam<NoDisplay> {};

// Without a display the window cannot open: the program says why in one line on standard
// error, with GLFW's reason, and fails. Standard output holds only the library's banner
// (printed before main); no device was opened.
TEST_P(DemoWithoutDisplay, SaysWhyAndFails) {
    const NoDisplay& d = GetParam();
    std::string errPath = "/tmp/camtap-demo-nodisplay-" + std::to_string(getpid()) + ".err";
    std::string said;
    {
        childProcess demo(
            {CAMTAP_DEMO_PATH},
            {{"DISPLAY", d.display}, {"WAYLAND_DISPLAY", ""}, {"CAMTAP_VIRTUAL_CAMERAS", "2"}},
            errPath);
        ASSERT_TRUE(demo.started());
        ASSERT_TRUE(demo.waitForExit(60s));
        EXPECT_TRUE(WIFEXITED(demo.exitStatus()));
        EXPECT_EQ(WEXITSTATUS(demo.exitStatus()), 1);
        EXPECT_EQ(lines(demo.output()), lines(banner()));
        said = fileText(errPath);
    }
    unlink(errPath.c_str());
    EXPECT_EQ(said, "camTapDemo: cannot open the window: " + glfwReasonOn(d.display) + "\n");
}

INSTANTIATE_TEST_SUITE_P(Cases, DemoWithoutDisplay,
                         testing::Values(NoDisplay{"Unset", ""},
                                         // A display number no server listens on.
                                         NoDisplay{"NoServer", ":6553"}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
