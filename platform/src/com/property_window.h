// The property frame's real window: a GTK top-level with one tab per page, OK, Cancel and Apply.
// GTK runs on one UI thread of its own, started for the first window and kept to the end of the
// process; every window is built, run and destroyed there, while the callers wait on theirs.
#pragma once

#include "com/property_controls.h"

#include <functional>
#include <string>
#include <vector>

namespace platform {

struct PropertyWindowRequest {
    int id = 0;        // the frame's id in the frame table
    std::string title; // UTF-8
    int x = 0, y = 0;  // where the window's top-left corner goes on the screen
    std::vector<GUID> pages;
    IPropertyControls* controls = nullptr; // borrowed until `finished`; null: empty pages
    // Called on the UI thread: once when the window is first mapped, with its X window, and
    // once when the window is gone (after which the UI thread no longer touches the request
    // or its controls).
    std::function<void(unsigned long window)> shown;
    std::function<void()> finished;
};

// Hands the request to the UI thread, starting it and connecting to the display first if need
// be. False, with the reason in `why`, when there is no display to show a window on; then
// neither callback is ever called.
bool openPropertyWindow(PropertyWindowRequest* request, std::string* why);
// Closes the window of frame `id` as its close button does; nothing if it is already gone.
// Returns at once.
void closePropertyWindow(int id);

} // namespace platform
