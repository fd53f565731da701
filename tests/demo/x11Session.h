// A private X server (Xvfb) for window tests, and the X tools the tests drive it with.
#pragma once

#include "childProcess.h"

#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

namespace demo_test {

// Mesa unloads its software driver when the display closes, before the leak checker runs at
// exit; the driver's own small leaks then come from an "unknown module" that no suppression can
// name. Under AddressSanitizer the tests keep the driver loaded, in their own process and in the
// program's, so that those leaks are attributed to it and every other leak is still reported.
// The driver's path, or empty when none is found or the build has no AddressSanitizer.
std::string glDriverToKeepLoaded();
// Keeps it loaded in this process (no effect when glDriverToKeepLoaded is empty).
void keepGlDriverLoaded();
// Environment changes that do the same for a child process.
std::map<std::string, std::string> glDriverKeptLoadedEnvironment();

// True when Xvfb, xdotool and ImageMagick's import are installed.
bool x11ToolsInstalled(std::string* missing);

class xvfbServer {
  public:
    // With `endsWithLastClient` the server is left running by the destructor and ends by
    // itself once its last client has gone: for a process whose own connections (GTK's) stay
    // open until it exits, which a server stopped earlier would abort.
    explicit xvfbServer(bool endsWithLastClient = false)
        : endsWithLastClient_(endsWithLastClient) {}
    ~xvfbServer(); // stops the server, unless it ends with its last client
    xvfbServer(const xvfbServer&) = delete;
    xvfbServer& operator=(const xvfbServer&) = delete;

    // Starts Xvfb on a display number it picks itself (1280 x 1024, 24 bits) and waits until
    // it accepts clients. Xvfb picks the lowest number whose socket it can bind, lock files
    // aside, so a number freed by a stopped server goes to the next server started.
    bool start(std::string* error);
    // The same on the first free number from `first` on: out of the way of servers that pick
    // their own, for a test that needs its number to stay unused once its server has gone.
    bool startFrom(int first, std::string* error);
    // Ends the server now, its clients' connections with it (what the destructor does).
    void stop();
    const std::string& display() const { return display_; } // ":N"

  private:
    bool launch(int display, std::string* error); // display < 0: Xvfb picks it

    bool endsWithLastClient_;
    pid_t pid_ = -1;
    std::string display_;
};

// An RGB image, rows top-down as on screen.
struct screenImage {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgb;

    const std::uint8_t* at(int x, int y) const { return &rgb[(size_t(y) * width + x) * 3]; }
};

class x11Tools {
  public:
    explicit x11Tools(std::string display) : display_(std::move(display)) {}

    // The first window whose title starts with `title`, waited for; empty on timeout.
    std::string findWindow(const std::string& title, std::chrono::milliseconds timeout);
    bool windowName(const std::string& window, std::string* name);
    bool key(const std::string& window, const std::string& keys);
    // The window's contents; with `pngCopy`, also saved as a PNG file.
    bool screenshot(const std::string& window, screenImage* image, const std::string& pngCopy = "");
    bool windowSize(const std::string& window, int* width, int* height);
    // Asks the window to close, as its frame's close button does (WM_DELETE_WINDOW).
    bool closeAsUser(const std::string& window);

  private:
    std::map<std::string, std::string> env() const { return {{"DISPLAY", display_}}; }
    std::string display_;
};

} // namespace demo_test
