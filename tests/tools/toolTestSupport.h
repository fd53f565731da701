// Helpers of the camtap tool's tests: running the program, reading back its PNG files and
// comparing them with the virtual cameras' pictures.
#pragma once

#include "win32/testing.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace tooltest {

struct runResult {
    bool ran = false; // started and ended by itself
    int status = -1;  // exit status
    int signal = 0;   // the signal that ended it instead
    std::string out;
    std::string err;
};

// A signal for the program once its standard output (or, with `onError`, its standard error)
// so far satisfies `ready`.
struct signalWhen {
    int signal;
    std::function<bool(const std::string& out)> ready;
    bool onError = false;
};

// Runs the installed-as-built camtap with `args` and the test's environment, with
// CAMTAP_VIRTUAL_CAMERAS set to `cameras` (unset when negative), and standard output and error
// in files. With `when`, sends its signal once it is ready (a program still not ready after a
// minute, or still running a minute after the signal, is killed, and its result says so).
runResult runProgram(const std::vector<std::string>& args, int cameras,
                     const signalWhen* when = nullptr);

// Runs the tool's work in this process, with `out` and `err` collected from temporary files;
// standard output (the library's messages) is collected into `library`.
struct inProcessResult {
    int status = -1;
    std::string out;
    std::string err;
    std::string library;
};
// With `err` given, the tool writes its errors and progress there instead (result.err empty).
inProcessResult runInProcess(const std::vector<std::string>& args, std::FILE* err = nullptr);

struct picture {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgb; // top row first
};
// Decodes an 8-bit RGB PNG; false with the reason in `error` when it cannot.
bool readPng(const std::string& path, picture& decoded, std::string& error);
bool decodePng(const std::string& bytes, picture& decoded, std::string& error);

// The picture as a camera delivers it: blue-green-red, bottom row first.
std::vector<std::uint8_t> asBottomUpBgr(const picture& decoded);

// Whether the picture is exactly one of the camera's frames as the grabber gets them, at its
// size; the frame's number in `number` when given.
::testing::AssertionResult showsCamerasFrame(const picture& decoded,
                                             const platform_testing::VirtualCamera& camera,
                                             std::uint32_t* number = nullptr);

double meanDifference(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b);

// A directory of its own under the temporary directory, removed with its files.
class scratchDirectory {
  public:
    scratchDirectory();
    ~scratchDirectory();
    scratchDirectory(const scratchDirectory&) = delete;
    scratchDirectory& operator=(const scratchDirectory&) = delete;
    std::string path(const std::string& name) const { return path_ + "/" + name; }
    std::vector<std::string> files() const; // names, sorted

  private:
    std::string path_;
};

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& bytes);

extern const std::string usage;

} // namespace tooltest
