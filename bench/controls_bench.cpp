// Frames a device delivers while a loop sets one of its controls 100 times a second, against the
// same device left alone.
//
//   build/bench/controls_bench [--seconds S] [--rounds N] [--device D] [--control NAME]
//                              [--low A] [--high B]
//
// Without --device a virtual 640x480 RGB24 camera at 60 fps with focus, white balance and exposure
// clusters is installed and its brightness set (-50 and 50 by turns); with --device D the
// library's device D (a V4L2 camera, vivid in the VM) and --control NAME (default brightness)
// between --low and --high (default 0 and 255). The device is opened in buffered mode with a mode
// set, so that its frames carry their running numbers: each run counts the frames the device
// delivered in S seconds (the number of the last frame collected minus the first) and the ones it
// dropped. The loop polls at 1 kHz, collects each new frame and, with sets on, sets the control
// every 10 ms from the same thread (the library object is not locked). Rounds alternate plain and
// set runs so that both see the same machine; the figure is the median over the rounds of each
// set run's frames delivered divided by those of the plain run just before it, with the quartiles
// beside it, and the sets a second the set runs reached.
#include "camTap.h"
#include "win32/testing.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double quantile(std::vector<double> values, double q) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[static_cast<size_t>(q * (values.size() - 1) + 0.5)];
}

struct runResult {
    double delivered = 0; // frames the device delivered
    double dropped = 0;
    double sets = 0; // sets that succeeded
    bool failed = false;
};

struct options {
    double seconds = 3;
    int rounds = 5;
    int device = -1; // -1: a virtual camera
    std::string control = "brightness";
    long long low = -50, high = 50;
};

runResult run(camTap& library, int device, const options& o, bool withSets) {
    runResult result;
    std::vector<unsigned char> frame(static_cast<size_t>(library.frameSize(device)));
    unsigned long first = 0, last = 0;
    unsigned long droppedBefore = library.framesDropped(device);
    long long time = 0;
    const auto end = Clock::now() + std::chrono::duration<double>(o.seconds);
    auto nextSet = Clock::now();
    bool high = false;
    while (Clock::now() < end) {
        if (library.hasNewFrame(device) && library.GetPixels(device, frame.data(), false, false)) {
            unsigned long number = 0;
            if (library.frameTime(device, time, number)) {
                if (first == 0) {
                    first = number;
                }
                last = number;
            }
        }
        if (withSets && Clock::now() >= nextSet) {
            high = !high;
            if (library.setControl(device, o.control.c_str(), high ? o.high : o.low)) {
                result.sets++;
            } else {
                result.failed = true;
            }
            nextSet += std::chrono::milliseconds(10);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    result.delivered = first ? static_cast<double>(last - first) : 0;
    result.dropped = static_cast<double>(library.framesDropped(device) - droppedBefore);
    return result;
}

bool parse(int argc, char** argv, options& o) {
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string name = argv[i];
        const char* value = argv[i + 1];
        if (name == "--seconds") {
            o.seconds = std::atof(value);
        } else if (name == "--rounds") {
            o.rounds = std::atoi(value);
        } else if (name == "--device") {
            o.device = std::atoi(value);
        } else if (name == "--control") {
            o.control = value;
        } else if (name == "--low") {
            o.low = std::atoll(value);
        } else if (name == "--high") {
            o.high = std::atoll(value);
        } else {
            return false;
        }
    }
    return (argc % 2) == 1 && o.seconds > 0 && o.rounds > 0;
}

} // namespace

int main(int argc, char** argv) {
    options o;
    if (!parse(argc, argv, o)) {
        std::fprintf(stderr, "usage: controls_bench [--seconds S] [--rounds N] [--device D] "
                             "[--control NAME] [--low A] [--high B]\n");
        return 2;
    }
    int device = o.device;
    if (device < 0) {
        platform_testing::VirtualCamera camera;
        camera.friendlyName = u"Controls Bench Camera";
        camera.width = 640;
        camera.height = 480;
        camera.framesPerSecond = 60;
        camera.focusControl = true;
        camera.whiteBalanceControl = true;
        if (!platform_testing::installCameras({camera})) {
            return 1;
        }
        device = -2; // the last one listed, once COM is up
    } else if (o.control == "brightness" && o.low == -50 && o.high == 50) {
        o.low = 0;
        o.high = 255;
    }
    verbose = false;
    camTap library;
    if (device == -2) {
        device = camTap::countDevices() - 1;
    }
    library.setUseCallback(false);
    library.setMode(device, 0, 0, 0, 0); // timed frames: their running numbers count deliveries
    if (!library.openDevice(device)) {
        std::fprintf(stderr, "controls_bench: device %d did not open\n", device);
        return 1;
    }
    deviceControl control;
    if (!library.getControl(device, o.control.c_str(), control)) {
        std::fprintf(stderr, "controls_bench: %s\n", library.controlFailure.c_str());
        return 1;
    }
    run(library, device, o, false); // warm-up
    std::vector<double> ratios, plainFps, setFps, setsPerSecond, dropped;
    for (int round = 0; round < o.rounds; ++round) {
        runResult plain = run(library, device, o, false);
        runResult sets = run(library, device, o, true);
        if (sets.failed) {
            std::fprintf(stderr, "controls_bench: a set failed: %s\n",
                         library.controlFailure.c_str());
            return 1;
        }
        plainFps.push_back(plain.delivered / o.seconds);
        setFps.push_back(sets.delivered / o.seconds);
        setsPerSecond.push_back(sets.sets / o.seconds);
        dropped.push_back(sets.dropped - plain.dropped);
        ratios.push_back(plain.delivered > 0 ? sets.delivered / plain.delivered : 0);
    }
    deviceDescription description;
    camTap::describeDevice(device, description);
    std::printf("device %d (%s), %s between %lld and %lld, %d rounds of %.1f s\n", device,
                description.name.c_str(), o.control.c_str(), o.low, o.high, o.rounds, o.seconds);
    std::printf("frames delivered a second: %.2f plain, %.2f with sets (medians)\n",
                quantile(plainFps, 0.5), quantile(setFps, 0.5));
    std::printf("sets a second reached: %.1f (median)\n", quantile(setsPerSecond, 0.5));
    std::printf("frames dropped with sets minus plain, per run: %.0f (median)\n",
                quantile(dropped, 0.5));
    std::printf("ratio with sets / plain: %.3f (quartiles %.3f .. %.3f)\n", quantile(ratios, 0.5),
                quantile(ratios, 0.25), quantile(ratios, 0.75));
    library.closeDevice(device);
    return 0;
}
