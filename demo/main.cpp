// The demonstration program's window and frame loop.
#include "frameRate.h"
#include "keys.h"
#include "triangleApp.h"

#include <GL/gl.h>
#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <string>

// Constructed before main, so the library's banner is the program's first output; destroyed at
// process exit, after the window is gone, tearing down whatever devices are still open.
triangleApp theApp;

namespace {

simpleApp& app = theApp;

void keyCallback(GLFWwindow*, int key, int, int action, int) {
    // Releases and auto-repeats do nothing: a key held down acts once.
    if (action != GLFW_PRESS) {
        return;
    }
    if (key == GLFW_KEY_ESCAPE) {
        printf("ESC => quit program\n");
    }
    app.onKey(char(legacyKeyCode(key) & 0xff));
    // Standard output may be a pipe: show what the key's action printed at once.
    fflush(stdout);
}

// SIGINT and SIGTERM end the loop as ESC does, without its line: the program then ends
// normally, the devices' teardown is printed, and a redirected standard output keeps all of it.
// A second one ends the program at once.
std::atomic<bool> stopRequested{false};
static_assert(std::atomic<bool>::is_always_lock_free, "set in a signal handler");

void onStopSignal(int) {
    stopRequested.store(true);
}

void stopOnSignals() {
    struct sigaction action = {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART | SA_RESETHAND;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

// GLFW's description of its last error; empty when it has none.
std::string glfwReason() {
    const char* description = nullptr;
    if (glfwGetError(&description) == GLFW_NO_ERROR || description == nullptr) {
        return "";
    }
    return description;
}

} // namespace

int main(int, char**) {
    stopOnSignals();
    // A failed initialisation shows only as a failed open, whose own error then merely says
    // that GLFW is not initialised: the reason to report is the initialisation's.
    std::string whyNot;
    if (glfwInit() != GLFW_TRUE) {
        whyNot = glfwReason();
    }

    // Bit depths are preferences: GLFW picks the nearest configuration the display offers
    // (8 bits per colour channel on common ones) rather than failing.
    glfwWindowHint(GLFW_RED_BITS, 24);
    glfwWindowHint(GLFW_GREEN_BITS, 24);
    glfwWindowHint(GLFW_BLUE_BITS, 24);
    glfwWindowHint(GLFW_ALPHA_BITS, 24);
    glfwWindowHint(GLFW_DEPTH_BITS, 24);
    glfwWindowHint(GLFW_STENCIL_BITS, 24);
    GLFWwindow* window = glfwCreateWindow(1024, 768, "camTap Demo App", nullptr, nullptr);
    if (window == nullptr) {
        if (whyNot.empty()) {
            whyNot = glfwReason();
        }
        fprintf(stderr, "camTapDemo: cannot open the window: %s\n",
                whyNot.empty() ? "GLFW gave no reason" : whyNot.c_str());
        glfwTerminate();
        return 1;
    }
    glfwMakeContextCurrent(window);

    glfwSetKeyCallback(window, keyCallback);

    app.onInit();

    glfwSetInputMode(window, GLFW_STICKY_KEYS, GLFW_TRUE);
    glfwSwapInterval(1);

    frameRateMeter meter;
    meter.start(glfwGetTime());

    for (;;) {
        if (meter.beginPass(glfwGetTime())) {
            glfwSetWindowTitle(window, meter.title);
        }

        app.onIdle();

        int width = 0;
        int height = 0;
        glfwGetWindowSize(window, &width, &height);
        if (height < 1) {
            height = 1;
        }
        glViewport(0, 0, width, height);

        glClearColor(0.0f, 0.0f, 0.0f, 0.0f);
        glClear(GL_COLOR_BUFFER_BIT);

        app.onDraw();

        // Key events are delivered here, between drawing and the swap.
        glfwPollEvents();
        glfwSwapBuffers(window);

        if (glfwGetKey(window, GLFW_KEY_ESCAPE) != GLFW_RELEASE) {
            break;
        }
        if (glfwWindowShouldClose(window)) {
            break;
        }
        if (stopRequested.load()) {
            break;
        }
    }

    glfwTerminate();
    return 0;
}
