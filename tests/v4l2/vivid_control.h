// The V4L2 tests' hold on the vivid driver: its nodes, its controls (test pattern, injected
// faults, unplug) and formats set from a second file descriptor, the device list as the
// platform shows it, and what this process still has open or mapped of video nodes.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vividctl {

// The capture node of vivid instance `instance` (its sysfs name vivid-00N-vid-cap), or "".
std::string captureNode(int instance);
// Whether vivid's capture nodes are there (inside the VM).
bool present();

// Sets a control found by its name: a menu control by the name of its item, a button by
// pressing it, any other by value. False (with the reason on stderr) when it cannot.
bool setMenu(const std::string& node, const std::string& control, const std::string& item);
bool setValue(const std::string& node, const std::string& control, std::int64_t value);
bool press(const std::string& node, const std::string& control);

struct Format {
    std::uint32_t pixelformat = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t bytesperline = 0;
    std::uint32_t sizeimage = 0;
};
// S_FMT on a fd of its own (closed again); bytesperline 0 lets the driver choose.
std::optional<Format> setFormat(const std::string& node, std::uint32_t fourcc, std::uint32_t width,
                                std::uint32_t height, std::uint32_t bytesperline = 0);
std::optional<Format> currentFormat(const std::string& node);
int currentInput(const std::string& node);
bool setInput(const std::string& node, int input);

// Unloads and loads vivid again with the VM's parameters: the way back after "Disconnect".
bool reload();

// The device's position in the video capture category, by its DevicePath; -1 if not listed.
int deviceIndex(const std::string& devicePath);
std::string devicePathOf(int instance); // v4l2:platform:vivid-00N/vivid-00N-vid-cap
// The list position of vivid instance N's capture node: deviceIndex(devicePathOf(N)).
int deviceOf(int instance);

// File descriptors of this process open on /dev/video*, and mappings of them.
int openVideoDescriptors();
int videoMappings();

// A clean picture on the node: the named test pattern, no text, no faults armed, the driver's
// clock not wrapping.
void cleanPicture(const std::string& node, const std::string& pattern = "Horizontal 100% Colorbar");

} // namespace vividctl

#define SKIP_WITHOUT_VIVID_CONTROL()                                                               \
    do {                                                                                           \
        if (!vividctl::present())                                                                  \
            GTEST_SKIP() << "needs the kernel's vivid driver; run the suite in the VM: "           \
                            "scripts/vivid-vm.sh build/tests/v4l2_tests";                          \
    } while (0)

namespace vividctl {

// Seconds per frame, as numerator/denominator, of the node's streaming parameters.
struct Interval {
    std::uint32_t numerator = 0, denominator = 0;
};
std::optional<Interval> currentInterval(const std::string& node);
bool setInterval(const std::string& node, Interval interval);
// What the node lists: formats, their discrete sizes, and the intervals of each.
struct Listed {
    std::uint32_t fourcc;
    std::uint32_t width, height;
    std::vector<Interval> intervals;
};
std::vector<Listed> listed(const std::string& node);

} // namespace vividctl
