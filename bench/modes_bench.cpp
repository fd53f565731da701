// What choosing a mode costs: per frame nothing, at the open the listing of the capabilities.
//
//   build/bench/modes_bench [--seconds S] [--rounds N] [--opens N]
//
// Per frame: a virtual 640x480 RGB24 camera at 120 fps that lists four more modes is collected
// for S seconds (after a warm-up), opened without a mode and with setMode naming its own format,
// in callback mode (GetPixels in a loop) and in buffered mode (hasNewFrame and GetPixels at
// 240 Hz). Rounds alternate the two so that both see the same machine; each figure is the
// median over the rounds of process CPU time per frame delivered and of the collecting
// thread's CPU time per frame. The ratio is the median of each round's ratio of the mode's run
// to the plain one that came just before it, with the quartiles of those ratios beside it.
//
// At the open: openDevice and closeDevice in callback mode on a camera whose start does not
// wait for a frame, N times each without a mode and with one, interleaved; medians and their
// ratio. Beside them describeDevice, which binds the filter and lists the modes without a run.
#include "camTap.h"
#include "win32/testing.h"

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int width = 640;
constexpr int height = 480;
constexpr double cameraFps = 120;

double processCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double threadCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

double quantile(std::vector<double> values, double q) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[static_cast<size_t>(q * (values.size() - 1) + 0.5)];
}

double median(const std::vector<double>& values) {
    return quantile(values, 0.5);
}

platform_testing::VirtualCamera benchCamera(bool startsAtOnce) {
    platform_testing::VirtualCamera camera = platform_testing::multiModeWebcam(u"Bench Webcam");
    camera.width = width;
    camera.height = height;
    camera.format = platform_testing::PixelFormat::RGB24;
    camera.framesPerSecond = cameraFps;
    camera.previewPin = true;
    camera.runAsync = startsAtOnce;
    return camera;
}

struct frameCost {
    double processUs; // process CPU per frame delivered, camera thread included
    double collectUs; // the collecting thread's CPU per frame
    long frames;
};

// One window of collection; frames are counted by the number in their picture.
frameCost collect(bool callbackMode, bool withMode, double seconds) {
    platform_testing::installCameras({benchCamera(false)});
    frameCost cost{0, 0, 0};
    {
        camTap capture;
        capture.setUseCallback(callbackMode);
        if (withMode) {
            capture.setMode(0, width, height, cameraFps, camTap::formatCode("BGR3"));
        }
        if (!capture.openDevice(0)) {
            std::fprintf(stderr, "modes_bench: the camera did not open\n");
            std::exit(1);
        }
        std::vector<std::uint8_t> frame(capture.frameSize(0));
        std::uint32_t last = UINT32_MAX;
        auto tick = Clock::now();
        const auto period = std::chrono::nanoseconds(1'000'000'000 / 240);
        auto round = [&](bool counting) {
            bool got = callbackMode ? capture.GetPixels(0, frame.data(), true, false)
                                    : capture.hasNewFrame(0) &&
                                          capture.GetPixels(0, frame.data(), true, false);
            std::uint32_t number = 0;
            if (got && platform_testing::readFrameNumber(frame.data(), width, height, &number) &&
                number != last) {
                last = number;
                cost.frames += counting ? 1 : 0;
            }
            if (!callbackMode) {
                tick += period;
                std::this_thread::sleep_until(tick);
            }
        };
        auto warmUntil = Clock::now() + std::chrono::milliseconds(500);
        while (Clock::now() < warmUntil) {
            round(false);
        }
        double processStart = processCpuSeconds();
        double threadStart = threadCpuSeconds();
        auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                        std::chrono::duration<double>(seconds));
        tick = Clock::now();
        while (Clock::now() < until) {
            round(true);
        }
        double process = processCpuSeconds() - processStart;
        double thread = threadCpuSeconds() - threadStart;
        if (cost.frames > 0) {
            cost.processUs = process / static_cast<double>(cost.frames) * 1e6;
            cost.collectUs = thread / static_cast<double>(cost.frames) * 1e6;
        }
        capture.closeDevice(0);
    }
    platform_testing::removeCameras();
    return cost;
}

struct openCost {
    double plainUs;
    double modeUs;
    double describeUs;
};

openCost timeOpens(int opens) {
    platform_testing::installCameras({benchCamera(true)});
    std::vector<double> plain;
    std::vector<double> mode;
    std::vector<double> describe;
    camTap capture;
    auto once = [&](bool withMode) {
        if (withMode) {
            capture.setMode(0, width, height, cameraFps, camTap::formatCode("BGR3"));
        } else {
            capture.clearMode(0);
        }
        auto start = Clock::now();
        if (!capture.openDevice(0)) {
            std::fprintf(stderr, "modes_bench: the camera did not open\n");
            std::exit(1);
        }
        capture.closeDevice(0);
        return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    };
    for (int i = 0; i < 10; ++i) {
        once(i % 2 == 0);
    }
    for (int i = 0; i < opens; ++i) {
        plain.push_back(once(false));
        mode.push_back(once(true));
        deviceDescription device;
        auto start = Clock::now();
        camTap::describeDevice(0, device);
        describe.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    platform_testing::removeCameras();
    return {median(plain), median(mode), median(describe)};
}

bool parse(int argc, char** argv, double& seconds, int& rounds, int& opens) {
    for (int i = 1; i < argc; ++i) {
        std::string option = argv[i];
        if (i + 1 >= argc) {
            return false;
        }
        const char* value = argv[++i];
        if (option == "--seconds") {
            seconds = std::atof(value);
        } else if (option == "--rounds") {
            rounds = std::atoi(value);
        } else if (option == "--opens") {
            opens = std::atoi(value);
        } else {
            return false;
        }
    }
    return seconds > 0 && rounds > 0 && opens > 0;
}

} // namespace

int main(int argc, char** argv) {
    double seconds = 1;
    int rounds = 15;
    int opens = 200;
    if (!parse(argc, argv, seconds, rounds, opens)) {
        std::fprintf(stderr, "usage: modes_bench [--seconds S] [--rounds N] [--opens N]\n");
        return 2;
    }
    verbose = false;
    std::printf("camTap mode choice: %dx%d RGB24 virtual camera at %.0f fps listing 5 modes\n",
                width, height, cameraFps);
    std::printf("%d rounds of %.1f s per run; %d opens each way\n", rounds, seconds, opens);
    std::printf("(ratios: the mode's run to the plain one of the same round; median and "
                "quartiles)\n\n");

    std::printf("%-10s %-6s %8s %22s %22s\n", "delivery", "mode", "frames", "process us/frame",
                "collector us/frame");
    for (bool callbackMode : {true, false}) {
        std::vector<double> process[2];
        std::vector<double> collector[2];
        std::vector<double> processRatio;
        std::vector<double> collectorRatio;
        long frames[2] = {0, 0};
        for (int round = 0; round < rounds; ++round) {
            for (int withMode = 0; withMode < 2; ++withMode) {
                frameCost cost = collect(callbackMode, withMode != 0, seconds);
                process[withMode].push_back(cost.processUs);
                collector[withMode].push_back(cost.collectUs);
                frames[withMode] += cost.frames;
            }
            processRatio.push_back(process[1].back() / process[0].back());
            collectorRatio.push_back(collector[1].back() / collector[0].back());
        }
        const char* delivery = callbackMode ? "callback" : "buffered";
        for (int withMode = 0; withMode < 2; ++withMode) {
            std::printf("%-10s %-6s %8ld %22.1f %22.1f\n", delivery, withMode ? "set" : "none",
                        frames[withMode], median(process[withMode]), median(collector[withMode]));
        }
        std::printf("%-10s %-6s %8s %7.2fx (%.2f-%.2f) %10.2fx (%.2f-%.2f)\n\n", delivery, "ratio",
                    "", median(processRatio), quantile(processRatio, 0.25),
                    quantile(processRatio, 0.75), median(collectorRatio),
                    quantile(collectorRatio, 0.25), quantile(collectorRatio, 0.75));
        std::fflush(stdout);
    }

    openCost open = timeOpens(opens);
    std::printf("open + close without a mode  %8.0f us (median)\n", open.plainUs);
    std::printf("open + close with a mode     %8.0f us (median), %.2fx\n", open.modeUs,
                open.modeUs / open.plainUs);
    std::printf("describeDevice               %8.0f us (median), %.2fx an open without a mode\n",
                open.describeUs, open.describeUs / open.plainUs);
    return 0;
}
