// Shared by the V4L2 source tests: a COM scope, the library's frames checked against vivid's
// horizontal colour bars, and waits that give a slow VM its time without timing anything.
#pragma once

#include "camTap.h"
#include "vivid_control.h"
#include "win32/platform.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace v4l2test {

class VividTest : public ::testing::Test {
  protected:
    void SetUp() override {
        SKIP_WITHOUT_VIVID();
        comResult_ = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    }
    void TearDown() override {
        if (SUCCEEDED(comResult_))
            CoUninitialize();
    }

  private:
    HRESULT comResult_ = E_FAIL;
};

// The eight bars of "Horizontal 100% Colorbar", top to bottom, as R, G, B.
struct Rgb {
    int r, g, b;
};
extern const Rgb kBars[8];

// Checks a frame as GetPixels hands it out against the bars: rows top-down when `flipRows`,
// red first when `swapRedBlue`. `grey`: the frame shows only the bars' brightness. "" when it
// matches, else what differs first.
std::string checkBars(const std::vector<std::uint8_t>& frame, int width, int height,
                      bool swapRedBlue, bool flipRows, bool grey);
// Every pixel close to one colour (as R, G, B), in either layout of the switches.
std::string checkSolid(const std::vector<std::uint8_t>& frame, bool swapRedBlue, Rgb colour);

// GetPixels until it hands out a frame; false after a bound generous for a slow VM.
bool grab(camTap& library, int device, std::vector<std::uint8_t>& frame, bool swapRedBlue,
          bool flipRows, int attempts = 50);

// Runs `body` on a thread and waits for it; false when it did not finish within `seconds`
// (the body is then left running: the test has failed anyway).
bool finishesWithin(int seconds, std::function<void()> body);

} // namespace v4l2test
