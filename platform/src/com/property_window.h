// The property frame's real window: a GTK top-level with one tab per page, OK, Cancel and Apply,
// shown by a program of its own (camtap-settings-window) that the frame starts for each window.
// GTK ends its process when the display goes away, and the capturing process must outlive its
// windows: the program shows what the frame sends it and reports what the user does, while the
// device's controls stay here, read and set on the frame's own thread.
#pragma once

#include "com/property_controls.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace platform {

struct PropertyWindowRequest {
    std::string title; // UTF-8
    int x = 0, y = 0;  // where the window's top-left corner goes on the screen
    std::vector<GUID> pages;
    IPropertyControls* controls = nullptr; // borrowed for the run; null: empty pages
    // Called on the running thread once the window is first mapped, with its X window.
    std::function<void(unsigned long window)> shown;
    // How long the program may take to show the window or say why it cannot (an X server that
    // accepts and never answers holds it for ever); then it is ended and the window not shown.
    std::chrono::milliseconds showLimit{30000};
    // The program that shows the window; empty: the platform's own.
    std::string program;
};

enum class WindowEnd {
    Closed,   // by the user or close(): OK, Cancel, Escape, the close button
    NotShown, // no window came up (no display, no program); `why` says why
    Lost,     // the window went without being closed (its display went away); `why` says why
};

class PropertyWindow {
  public:
    PropertyWindow();
    ~PropertyWindow();
    PropertyWindow(const PropertyWindow&) = delete;
    PropertyWindow& operator=(const PropertyWindow&) = delete;

    // Shows the window and runs it on the calling thread until it is gone. Once only.
    WindowEnd run(const PropertyWindowRequest& request, std::string* why);
    // Any thread, also before run: closes the window as its close button does. Returns at once.
    void close();

  private:
    std::atomic<bool> closing_{false}; // set by close(), read by run's thread
    int wake_ = -1;                    // an eventfd: close() writes, run's thread polls it
};

} // namespace platform
