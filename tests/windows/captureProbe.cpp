// One capture job per run over the library's public class, for the suite that runs it under
// Wine (the Windows build) and on the platform (the Linux build) against the same vivid nodes:
// the library's messages and the probe's own lines on standard output, frames written as raw
// files into the current directory for the suite to compare with a direct V4L2 capture.
//
//   captureProbe list
//   captureProbe frames callback|buffered DEVICE...  frame-D-S-F.rgb for swapRedBlue S, flipRows F
//   captureProbe reopen DEVICE
//   captureProbe open DEVICE                          one open, one frame, one close
//   captureProbe unplug callback|buffered DEVICE     writes "streaming", waits for "unplugged"
//   captureProbe cycles DEVICE COUNT
//   captureProbe settings DEVICE
//   captureProbe describe DEVICE                      the modes the device lists
//   captureProbe mode DEVICE WIDTH HEIGHT FPS FORMAT  frames as "frames" does, in the mode chosen
//   captureProbe controls DEVICE NAME=VALUE...       the controls listed, then each one set
//   captureProbe replug DEVICE                       replug on; "streaming", waits for
//                                                    "unplugged", then "looked" and waits for
//                                                    "close"
//   captureProbe watch                               the device watch started and stopped
//
// Exit status 0 when the job went as the suite expects it to on a sound system, 1 otherwise;
// the suite compares the whole output either way.
#include "camTap.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Bounds on waits for the suite's files and for a device's frames, so that a probe that cannot
// go on ends instead of hanging the VM; they are guards, not measures.
const int fileWaitSteps = 1200;
const auto fileWaitStep = std::chrono::milliseconds(50);
const int frameAttempts = 30;
// Steps of fileWaitStep that a replug is given (5 s): a guard, long beside the library's five
// looks a second; Wine, which never replugs, spends all of it.
const int replugSteps = 100;

bool fileExists(const char* name) {
    std::ifstream file(name);
    return file.good();
}

bool waitForFile(const char* name) {
    for (int i = 0; i < fileWaitSteps; i++) {
        if (fileExists(name)) {
            return true;
        }
        std::this_thread::sleep_for(fileWaitStep);
    }
    printf("probe: no file %s\n", name);
    return false;
}

void touch(const char* name) {
    std::ofstream file(name);
}

// One frame into `frame`; in buffered mode the grabber may hold no sample yet right after the
// graph started, which the library reports and the probe tries again.
bool grab(camTap& capture, int device, std::vector<unsigned char>& frame, bool swap, bool flip) {
    frame.assign(capture.frameSize(device), 0);
    for (int i = 0; i < frameAttempts; i++) {
        if (capture.GetPixels(device, frame.data(), swap, flip)) {
            return true;
        }
    }
    return false;
}

bool writeFile(const std::string& name, const std::vector<unsigned char>& bytes) {
    std::ofstream file(name, std::ios::binary);
    file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<long>(bytes.size()));
    return static_cast<bool>(file);
}

int list() {
    camTap capture;
    int count = camTap::enumerateDevices(false);
    printf("probe: %d device(s) listed, %d counted\n", count, camTap::countDevices());
    return count == camTap::countDevices() ? 0 : 1;
}

// One frame of the open device in each switch combination, into frame-D-S-F.rgb.
bool writeFrames(camTap& capture, int device) {
    printf("probe: device %d delivers %d x %d, %d bytes\n", device, capture.frameWidth(device),
           capture.frameHeight(device), capture.frameSize(device));
    bool good = true;
    std::vector<unsigned char> frame;
    for (int swap = 0; swap < 2; swap++) {
        for (int flip = 0; flip < 2; flip++) {
            bool got = grab(capture, device, frame, swap, flip);
            std::string name = "frame-" + std::to_string(device) + "-" + std::to_string(swap) +
                               "-" + std::to_string(flip) + ".rgb";
            got = got && writeFile(name, frame);
            printf("probe: device %d swapRedBlue %d flipRows %d: %s\n", device, swap, flip,
                   got ? "frame" : "no frame");
            good = good && got;
        }
    }
    return good;
}

// Every listed device open at once, then one frame of each in each switch combination.
int frames(bool callback, const std::vector<int>& devices) {
    camTap capture;
    capture.setUseCallback(callback);
    for (int device : devices) {
        if (!capture.openDevice(device)) {
            printf("probe: device %d did not open\n", device);
            return 1;
        }
    }
    bool good = true;
    for (int device : devices) {
        good = writeFrames(capture, device) && good;
    }
    for (int device : devices) {
        capture.closeDevice(device);
    }
    return good ? 0 : 1;
}

int describe(int device) {
    deviceDescription description;
    if (!camTap::describeDevice(device, description)) {
        printf("probe: no device %d\n", device);
        return 1;
    }
    printf("probe: %s, %d mode(s)\n", description.name.c_str(),
           static_cast<int>(description.modes.size()));
    for (const deviceMode& mode : description.modes) {
        printf("probe: mode %s %d x %d to %d x %d step %d x %d, %.3f to %.3f fps\n",
               camTap::formatName(mode.format), mode.minWidth, mode.minHeight, mode.maxWidth,
               mode.maxHeight, mode.stepWidth, mode.stepHeight, mode.minFps, mode.maxFps);
    }
    return 0;
}

int mode(int device, int width, int height, double fps, const char* formatName) {
    camTap capture;
    if (!capture.setMode(device, width, height, fps, camTap::formatCode(formatName))) {
        printf("probe: mode refused\n");
        return 1;
    }
    if (!capture.openDevice(device)) {
        printf("probe: device %d did not open\n", device);
        return 1;
    }
    int gotWidth = 0;
    int gotHeight = 0;
    double gotFps = 0;
    unsigned long format = 0;
    bool reported = capture.getMode(device, gotWidth, gotHeight, gotFps, format);
    printf("probe: mode %s: %d x %d %s at %.2f fps\n", reported ? "reported" : "not reported",
           gotWidth, gotHeight, camTap::formatName(format), gotFps);
    bool good = writeFrames(capture, device) && reported;
    capture.closeDevice(device);
    return good ? 0 : 1;
}

void report(camTap& capture, int device, const char* step) {
    std::vector<unsigned char> frame;
    bool open = capture.isDeviceOpen(device);
    bool got = open && grab(capture, device, frame, false, false);
    printf("probe: after %s: %s, %d x %d, %s\n", step, open ? "open" : "closed",
           capture.frameWidth(device), capture.frameHeight(device), got ? "frame" : "no frame");
}

int reopen(int device) {
    camTap capture;
    bool opened = capture.openDevice(device);
    report(capture, device, "open");
    capture.closeDevice(device);
    report(capture, device, "close");
    bool reopenedClosed = capture.reopenDevice(device);
    report(capture, device, "reopen of a closed device");
    bool openedAgain = capture.openDevice(device);
    report(capture, device, "open again");
    bool reopened = capture.reopenDevice(device);
    report(capture, device, "reopen");
    capture.closeDevice(device);
    return opened && !reopenedClosed && openedAgain && reopened ? 0 : 1;
}

int openOnce(int device) {
    camTap capture;
    bool opened = capture.openDevice(device);
    report(capture, device, "open");
    capture.closeDevice(device);
    return opened ? 0 : 1;
}

// Opens the device, says whether it streams, and waits for the suite to pull the plug; false
// when it did not open or the suite never said.
bool streamUntilUnplugged(camTap& capture, int device, std::vector<unsigned char>& frame,
                          bool& streaming) {
    if (!capture.openDevice(device)) {
        return false;
    }
    streaming = grab(capture, device, frame, false, false);
    printf("probe: %s before the unplug\n", streaming ? "frames" : "no frame");
    touch("streaming");
    return waitForFile("unplugged");
}

// Streams until the suite has pulled the plug, then collects what still comes and closes.
int unplug(bool callback, int device) {
    camTap capture;
    capture.setUseCallback(callback);
    std::vector<unsigned char> frame;
    bool streaming = false;
    if (!streamUntilUnplugged(capture, device, frame, streaming)) {
        return 1;
    }
    // Frames already on their way may still come; then the device goes quiet.
    bool sound = true;
    if (callback) {
        int stillDelivering = 0;
        while (stillDelivering < frameAttempts && capture.GetPixels(device, frame.data(), 0, 0)) {
            stillDelivering++;
        }
        sound = stillDelivering < frameAttempts;
        printf("probe: %s after the unplug\n", sound ? "quiet" : "still delivering");
    } else {
        // A library that learnt of the loss hands no frame out again; one that did not keeps
        // the grabber's last frame.
        bool kept = capture.GetPixels(device, frame.data(), 0, 0);
        sound = kept != capture.isDeviceLost(device);
        printf("probe: %s\n", kept ? "last frame kept" : "no frame after the unplug");
    }
    auto start = std::chrono::steady_clock::now();
    capture.closeDevice(device);
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    fprintf(stderr, "probe: closing took %lld ms\n", static_cast<long long>(took.count()));
    printf("probe: closed, %s\n", capture.isDeviceOpen(device) ? "still open" : "not open");
    return streaming && sound ? 0 : 1;
}

// Streams with replug on while the suite pulls the plug, then tells what the library made of it
// within the guard: the reopenings, frames again. The device stays open until the suite has
// looked at its node.
int replug(int device) {
    camTap capture;
    capture.setReplug(device, true);
    std::vector<unsigned char> frame;
    bool streaming = false;
    if (!streamUntilUnplugged(capture, device, frame, streaming)) {
        return 1;
    }
    // isDeviceLost is what learns of the loss and, with replug on, reopens the device.
    bool resumed = false;
    for (int i = 0; i < replugSteps && !resumed; i++) {
        capture.isDeviceLost(device);
        resumed = capture.replugCount(device) > 0 && grab(capture, device, frame, false, false);
        if (!resumed) {
            std::this_thread::sleep_for(fileWaitStep);
        }
    }
    printf("probe: %lu reopening(s), %s\n", capture.replugCount(device),
           resumed ? "frames again" : "no frames again");
    touch("looked");
    bool told = waitForFile("close");
    capture.closeDevice(device);
    return streaming && told ? 0 : 1;
}

int cycles(int device, int count) {
    camTap capture;
    int delivered = 0;
    std::vector<unsigned char> frame;
    for (int i = 0; i < count; i++) {
        if (capture.openDevice(device) && grab(capture, device, frame, false, false)) {
            delivered++;
        }
        capture.closeDevice(device);
    }
    printf("probe: %d of %d cycles delivered a frame\n", delivered, count);
    return delivered == count ? 0 : 1;
}

// The dialog's thread must end on its own: the probe's main thread goes first, and a process
// ends only with its last thread.
int settings(int device) {
    camTap capture;
    if (!capture.openDevice(device)) {
        return 1;
    }
    capture.showSettings(device);
    std::vector<unsigned char> frame;
    bool got = grab(capture, device, frame, false, false);
    printf("probe: %s beside the settings dialog\n", got ? "frames" : "no frame");
    capture.closeDevice(device);
    printf("probe: closed\n");
    fflush(stdout);
#ifdef _WIN32
    ExitThread(got ? 0 : 1);
#else
    return got ? 0 : 1;
#endif
}

// Every control the library finds, then each setting with what the device reported; a frame
// after the sets shows that the stream went on.
int controls(int device, const std::vector<std::string>& settings) {
    camTap capture;
    if (!capture.openDevice(device)) {
        printf("probe: device %d did not open\n", device);
        return 1;
    }
    std::vector<deviceControl> listed;
    capture.listControls(device, listed);
    for (const deviceControl& c : listed) {
        printf("probe: control %s %lld..%lld step %lld default %lld%s\n", c.name.c_str(), c.minimum,
               c.maximum, c.step, c.defaultValue,
               c.hasAuto ? (c.autoOn ? " auto on" : " auto off") : "");
    }
    bool allSet = true;
    for (const std::string& setting : settings) {
        size_t equals = setting.find('=');
        std::string name = setting.substr(0, equals);
        long long value = std::atoll(setting.c_str() + equals + 1);
        deviceControl reported;
        if (capture.setControl(device, name.c_str(), value, reported)) {
            printf("probe: set %s=%lld: reported %lld\n", name.c_str(), value, reported.value);
        } else {
            printf("probe: set %s=%lld refused\n", name.c_str(), value);
            allSet = false;
        }
    }
    std::vector<unsigned char> frame;
    bool got = grab(capture, device, frame, false, false);
    printf("probe: %s after the sets\n", got ? "frames" : "no frame");
    capture.closeDevice(device);
    return allSet && got ? 0 : 1;
}

// The library's device watch, started and stopped: what it found, or why it refused.
int watch() {
    deviceWatch devices;
    if (!devices.start(nullptr, nullptr)) {
        printf("probe: not watching: %s\n", devices.failure.c_str());
        return 1;
    }
    printf("probe: watching, %d device(s) present\n", static_cast<int>(devices.present().size()));
    devices.stop();
    return 0;
}

int usage() {
    fprintf(stderr, "usage: captureProbe list | frames MODE DEVICE... | reopen DEVICE | "
                    "open DEVICE | unplug MODE DEVICE | cycles DEVICE COUNT | settings DEVICE | "
                    "describe DEVICE | mode DEVICE WIDTH HEIGHT FPS FORMAT | "
                    "controls DEVICE NAME=VALUE... | replug DEVICE | watch\n");
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    // Every line reaches the file at once, even from a probe the suite has to stop.
    setvbuf(stdout, nullptr, _IONBF, 0);
    if (argc < 2) {
        return usage();
    }
    std::string job = argv[1];
    auto number = [&](int i) { return i < argc ? std::atoi(argv[i]) : -1; };
    auto isCallback = [&] { return argc > 2 && std::strcmp(argv[2], "callback") == 0; };
    if (job == "list") {
        return list();
    }
    if (job == "frames" && argc > 3) {
        std::vector<int> devices;
        for (int i = 3; i < argc; i++) {
            devices.push_back(number(i));
        }
        return frames(isCallback(), devices);
    }
    if (job == "reopen" && argc == 3) {
        return reopen(number(2));
    }
    if (job == "open" && argc == 3) {
        return openOnce(number(2));
    }
    if (job == "unplug" && argc == 4) {
        return unplug(isCallback(), number(3));
    }
    if (job == "cycles" && argc == 4) {
        return cycles(number(2), number(3));
    }
    if (job == "settings" && argc == 3) {
        return settings(number(2));
    }
    if (job == "describe" && argc == 3) {
        return describe(number(2));
    }
    if (job == "mode" && argc == 7) {
        return mode(number(2), number(3), number(4), std::atof(argv[5]), argv[6]);
    }
    if (job == "controls" && argc >= 3) {
        return controls(number(2), std::vector<std::string>(argv + 3, argv + argc));
    }
    if (job == "replug" && argc == 3) {
        return replug(number(2));
    }
    if (job == "watch" && argc == 2) {
        return watch();
    }
    return usage();
}
