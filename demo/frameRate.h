// The frame rate shown in the window title, measured over intervals of just over a second.
#pragma once

struct frameRateMeter {
    int passes = 0;             // passes counted in the current interval
    double intervalStart = 0.0; // clock reading, seconds
    char title[200] = {};

    void start(double now);
    // Called at the start of every pass with the clock reading. True when `title` holds a new
    // text to show: on the first pass (0.0 FPS), and on the first pass more than one second
    // after the interval began, which then opens the next interval and counts as its first pass.
    bool beginPass(double now);
};
