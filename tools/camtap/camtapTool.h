// The camtap command-line tool as a function, so that its tests can run it in-process.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace camtap_tool {

enum exitStatus { exitOk = 0, exitFailure = 1, exitUsage = 2 };

enum class command { none, help, version, list, grab, formats, settings, controls, set, watch };

struct options {
    command what = command::none;
    bool verbose = false;
    int device = 0;
    std::string deviceFile; // the device named by its node or path instead of `device`
    int count = 1;
    std::string output = "frame.png";
    // The mode to ask for; 0 leaves a field to the device.
    int width = 0;
    int height = 0;
    double fps = 0;
    unsigned long format = 0;
    // grab: the frame's own bytes (--raw), the grey values as a 16-bit PNG (--output-format
    // GREY16), and the MJPEG decode (--decode; -1: the library's default).
    bool raw = false;
    bool grey16 = false;
    int decode = -1;
    bool outputGiven = false;
    // The words after a command that takes arguments, in order.
    std::vector<std::string> arguments;
};

// Fills `parsed` from the command line (argv[0] is the program). On a usage error returns
// false with one line of explanation in `error`.
bool parseArguments(int argc, const char* const* argv, options& parsed, std::string& error);

// The name of the file for frame `number` (from 1) of `pattern`: "%d" (or "%0Nd") is the
// number, "%%" a percent sign. False when the pattern holds any other '%'.
bool outputName(const std::string& pattern, int number, std::string& name);
bool numbersFrames(const std::string& pattern);

// Runs the tool. Results go to `out`, errors and the progress line to `err`; the progress line
// shows only when `err` is a terminal. The library's own messages go to standard output and
// only with -v (the library-wide `verbose`, restored on return).
int run(int argc, const char* const* argv, std::FILE* out, std::FILE* err);

extern const char* const usageText;

} // namespace camtap_tool
