/*
 * Gives the tests virtual cameras and the means to check their pictures. A Feeder runs the feeder
 * program as a child process, sends it commands through a FIFO, reads its log, and finds the video
 * node that the host side creates for the same dummy controller. Tests use one camera kept for the
 * whole process or start their own. A grabbed picture is checked by reading the frame number drawn
 * in it and computing that frame again. Waiting for the feeder or the node means polling against a
 * deadline.
 */
#include "uvc_bed.h"

#include "jpeg.h"
#include "jpegSamples.h"

#include <fcntl.h>
#include <libyuv.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

// POSIX leaves this declaration to the program. It stands outside the namespace so that it names
// the C library's variable; spawnProgram() hands it on to the child.
extern char** environ;

namespace uvctest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const char* const kSuiteControls = "brightness,contrast,saturation,hue,gain,power_line_frequency,"
                                   "auto_exposure,exposure_time";

std::vector<std::string> suiteModes() {
    return {"YUYV:640x480@30,15", "YUYV:320x240@30", "MJPG:640x480@30", "MJPG:1280x720@15"};
}

CameraSetup suiteCamera(const std::string& udc) {
    CameraSetup setup;
    setup.udc = udc;
    // Takes what follows the last dot, so "dummy_udc.0" becomes "camtap_0". Without a dot, rfind
    // gives npos, npos + 1 wraps to 0, and the whole name is used.
    setup.name = "camtap_" + udc.substr(udc.rfind('.') + 1);
    setup.modes = suiteModes();
    setup.controls = kSuiteControls;
    return setup;
}

// The first call starts the camera and later calls reuse the result. A failure is remembered too,
// so the remaining tests get the same message at once instead of waiting through another start.
Feeder* sharedCamera(std::string& error) {
    static Feeder feeder;
    static std::string failure;
    static bool started = false;
    if (!started) {
        started = true;
        // A failed start() leaves its directory and perhaps a running child behind, so stop() has
        // to clear them.
        if (!feeder.start(suiteCamera("dummy_udc.0"), failure))
            feeder.stop();
    }
    error = failure;
    return failure.empty() ? &feeder : nullptr;
}

bool bedRequired() {
    const char* value = std::getenv("CAMTAP_UVC_REQUIRED");
    return value && std::string(value) == "1";
}

// Returns the first thing that is missing, or an empty string when the bed can be used.
std::string missingBed() {
    if (geteuid() != 0)
        return "not root: the gadget side needs configfs";
    if (!fs::exists("/sys/class/udc/dummy_udc.0"))
        return "no dummy_udc.0: not in scripts/uvc-vm.sh's VM";
    if (!fs::exists("/sys/kernel/config/usb_gadget"))
        return "configfs has no usb_gadget (libcomposite not loaded, or configfs not mounted)";
    if (access(CAMTAP_UVC_FEEDER, X_OK) != 0)
        return std::string("no feeder at ") + CAMTAP_UVC_FEEDER;
    return "";
}

void UvcTest::SetUp() {
    SKIP_WITHOUT_UVC_BED();
    comResult_ = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
}

void UvcTest::TearDown() {
    // COM wants one CoUninitialize for each successful CoInitializeEx. SUCCEEDED also covers
    // S_FALSE, the answer on a thread that was already initialised.
    if (SUCCEEDED(comResult_))
        CoUninitialize();
}

namespace {

std::string readFirstLine(const fs::path& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// Tests the condition before the clock, so it is checked at least once even with 0 seconds, and a
// change during the last sleep still counts.
template <typename Predicate> bool waitUntil(int seconds, Predicate done) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

} // namespace

long loggedFrame(const std::string& line) {
    // The prefix is six characters long and strtol stops at the first non-digit, so "frame 120
    // ..." gives 120. Lines with another start give -1.
    return line.rfind("frame ", 0) == 0 ? std::strtol(line.c_str() + 6, nullptr, 10) : -1;
}

std::string hostNodeOf(const std::string& udc) {
    // dummy_udc.K pairs with the host controller dummy_hcd.K.
    std::string hcd = "/dummy_hcd." + udc.substr(udc.rfind('.') + 1) + "/";
    std::error_code ec;
    // With an error code instead of exceptions, a missing directory simply gives no entries and
    // the result is empty.
    for (const auto& entry : fs::directory_iterator("/sys/class/video4linux", ec)) {
        std::string name = entry.path().filename();
        if (name.rfind("video", 0) != 0)
            continue;
        // The class entries are symbolic links; only the resolved path names the host controller.
        // Nodes may vanish during the scan, so an entry that cannot be resolved is skipped.
        std::string real = fs::canonical(entry.path(), ec);
        if (ec || real.find(hcd) == std::string::npos)
            continue;
        // uvcvideo's metadata node has index 1.
        if (readFirstLine(entry.path() / "index") == "0")
            return "/dev/" + name;
    }
    return "";
}

std::string nodeName(const std::string& node) {
    return readFirstLine(fs::path("/sys/class/video4linux") / fs::path(node).filename() / "name");
}

// The position in camTap's list serves as the device number in the other calls; -1 means the node
// is not listed.
int deviceOfNode(const std::string& node) {
    std::vector<deviceDescription> devices;
    camTap::describeDevices(devices);
    for (size_t i = 0; i < devices.size(); ++i)
        if (devices[i].node == node)
            return static_cast<int>(i);
    return -1;
}

Feeder::~Feeder() {
    stop();
}

// Works in a fixed order: directory, FIFO, child, ready file, writing end of the FIFO, host node.
// A failure returns at once and leaves what exists so far to stop(), which also runs in the
// destructor and at the next start().
bool Feeder::start(const CameraSetup& setup, std::string& error) {
    stop();
    setup_ = setup;
    // mkdtemp writes the final name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/uvc-feeder.XXXXXX";
    if (!mkdtemp(pattern)) {
        error = std::string("mkdtemp: ") + std::strerror(errno);
        return false;
    }
    dir_ = pattern;
    std::string fifo = dir_ + "/control";
    if (mkfifo(fifo.c_str(), 0600) != 0) {
        error = std::string("mkfifo: ") + std::strerror(errno);
        return false;
    }
    std::vector<std::string> args = {
        CAMTAP_UVC_FEEDER, "--udc",          setup.udc,         "--name",      setup.name,
        "--vendor",        setup.vendor,     "--product",       setup.product, "--manufacturer",
        "camTap",          "--product-name", setup.productName, "--ready",     dir_ + "/ready",
        "--log",           dir_ + "/log",    "--control",       fifo,          "--log-frames"};
    if (!setup.serial.empty()) {
        args.push_back("--serial");
        args.push_back(setup.serial);
    }
    for (const std::string& mode : setup.modes) {
        args.push_back("--mode");
        args.push_back(mode);
    }
    if (!setup.controls.empty()) {
        args.push_back("--controls");
        args.push_back(setup.controls);
    }
    pid_ = spawnProgram(args, "", "", error);
    if (pid_ < 0)
        return false;
    bool exited = false;
    bool ready = waitUntil(30, [&] {
        int status = 0;
        // Notices a child that dies early, so the wait does not run its full 30 s. waitpid has
        // then reaped it, and pid_ is reset because stop() must not signal a number the system may
        // give to another process.
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            exited = true;
            pid_ = -1;
            return true;
        }
        return fs::exists(dir_ + "/ready");
    });
    if (exited || !ready) {
        error = exited ? "the feeder exited before it was ready (its stderr is above)"
                       : "the feeder was not ready within 30 s";
        return false;
    }
    // The feeder holds the reading end by now: a writer that opens it does not block.
    fifo_ = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fifo_ < 0) {
        error = std::string("open ") + fifo + ": " + std::strerror(errno);
        return false;
    }
    if (waitHostNode().empty()) {
        error = "uvcvideo gave the camera on " + setup.udc + " no node within 30 s";
        return false;
    }
    return true;
}

// Each part is checked before it is released, so this works after a partial start and when called
// twice. The child must have ended before its host node is waited for, and the directory with its
// log goes last.
void Feeder::stop() {
    if (fifo_ >= 0) {
        close(fifo_);
        fifo_ = -1;
    }
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        // The gadget is gone; so must its host node be before the next camera takes the UDC.
        waitHostGone();
    }
    if (!dir_.empty()) {
        std::error_code ec;
        fs::remove_all(dir_, ec);
        dir_.clear();
    }
}

bool Feeder::command(const std::string& line, std::string& error) {
    std::string text = line + "\n";
    // A short write counts as a failure too, since the feeder would get only part of the line.
    if (fifo_ < 0 || write(fifo_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        error = "cannot write '" + line + "' to the feeder: " + std::strerror(errno);
        return false;
    }
    return true;
}

// Reads the whole log again on each call. A test can note the number of lines before a command and
// pass it as from, to look only at what came after.
std::vector<std::string> Feeder::logLines() {
    std::vector<std::string> lines;
    std::ifstream in(dir_ + "/log");
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

// Returns the first matching line at index from or later, or nullopt once the time is up.
std::optional<std::string> Feeder::waitLog(const std::function<bool(const std::string&)>& match,
                                           std::size_t from, int seconds) {
    std::optional<std::string> found;
    waitUntil(seconds, [&] {
        std::vector<std::string> lines = logLines();
        for (std::size_t i = from; i < lines.size(); ++i)
            if (match(lines[i])) {
                found = lines[i];
                return true;
            }
        return false;
    });
    return found;
}

std::optional<std::string> Feeder::waitLogLine(const std::string& line, std::size_t from,
                                               int seconds) {
    return waitLog([&](const std::string& l) { return l == line; }, from, seconds);
}

std::string Feeder::waitHostNode(int seconds) {
    std::string node;
    waitUntil(seconds, [&] {
        node = hostNodeOf(setup_.udc);
        // The sysfs entry can show up before the device file exists or has its permissions, so a
        // name alone is not enough.
        return !node.empty() && access(node.c_str(), R_OK | W_OK) == 0;
    });
    return node;
}

bool Feeder::waitHostGone(int seconds) {
    return waitUntil(seconds, [&] { return hostNodeOf(setup_.udc).empty(); });
}

// Computes the picture that a grab of frame number should give. MJPG frames go through the
// feeder's own encoder and a reference decoder, so the losses of JPEG are part of the expectation.
// If encoding fails the result is empty.
std::vector<std::uint8_t> expectedFrame(bool mjpeg, std::uint32_t number,
                                        const uvc_feeder::PictureControls& controls, int width,
                                        int height, bool swapRedBlue, bool flipRows) {
    std::vector<std::uint8_t> yuyv = uvc_feeder::expectedYuyv(number, controls, width, height);
    if (mjpeg) {
        uvc_feeder::JpegEncoder encoder;
        std::vector<std::uint8_t> jpeg;
        std::string error;
        if (!encoder.encodeYuyv(yuyv.data(), width, height, jpeg, error))
            return {};
        return jpegsamples::referenceDecode(jpeg, swapRedBlue, flipRows);
    }
    // ARGB takes four bytes a pixel and the result three: 640x480 needs 1,228,800 and 921,600
    // bytes.
    std::vector<std::uint8_t> argb(static_cast<size_t>(width) * height * 4);
    libyuv::YUY2ToARGB(yuyv.data(), width * 2, argb.data(), width * 4, width, height);
    std::vector<std::uint8_t> out(static_cast<size_t>(width) * height * 3);
    // ARGB in memory is B, G, R, A: RGB24 is B, G, R. A negative height writes bottom-up.
    libyuv::ARGBToRGB24(argb.data(), width * 4, out.data(), width * 3, width,
                        flipRows ? height : -height);
    if (swapRedBlue)
        for (size_t i = 0; i + 2 < out.size(); i += 3)
            std::swap(out[i], out[i + 2]);
    return out;
}

std::optional<std::uint32_t> frameNumberOf(const std::vector<std::uint8_t>& frame, int width,
                                           int height, bool swapRedBlue, bool flipRows) {
    (void)swapRedBlue; // the bands are grey: red, green and blue alike
    // Keeps the lookup below inside the frame; a grab that is too small has no number.
    if (frame.size() < static_cast<size_t>(width) * height * 3)
        return std::nullopt;
    auto bands = uvc_feeder::decodeBands(width, height, [&](int x, int row) {
        int line = flipRows ? row : height - 1 - row;
        return static_cast<int>(frame[(static_cast<size_t>(line) * width + x) * 3 + 1]);
    });
    if (!bands)
        return std::nullopt;
    return bands->frame;
}

// Tries again every 50 ms, as an open device may not have a picture yet. False means that no
// attempt gave one.
bool grab(camTap& library, int device, std::vector<std::uint8_t>& frame, bool swapRedBlue,
          bool flipRows, int attempts) {
    frame.resize(static_cast<size_t>(library.frameSize(device)));
    for (int i = 0; i < attempts; ++i) {
        if (library.isDeviceOpen(device) &&
            library.GetPixels(device, frame.data(), swapRedBlue, flipRows))
            return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

pid_t spawnProgram(const std::vector<std::string>& args, const std::string& stdoutPath,
                   const std::string& stderrPath, std::string& error) {
    // argv needs writable char pointers. They point into this copy, which therefore has to live
    // until posix_spawn returns, and the loop must take its strings by reference.
    std::vector<std::string> copy = args;
    std::vector<char*> argv;
    for (std::string& a : copy)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Without a path, standard output is thrown away, while standard error stays the parent's, so
    // the feeder's messages appear in the test output.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO,
                                     stdoutPath.empty() ? "/dev/null" : stdoutPath.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (!stderrPath.empty())
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderrPath.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    // Does not search PATH, so the first argument must be a path to the program. The error comes
    // back as the return value, not in errno.
    int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        error = std::string("posix_spawn ") + argv[0] + ": " + std::strerror(rc);
        return -1;
    }
    return pid;
}

bool startOwnCamera(OwnCamera& camera, std::string& error) {
    if (!camera.feeder.start(suiteCamera(kOwnUdc), error))
        return false;
    // start() has already waited for the node, so this normally returns at once.
    camera.node = camera.feeder.waitHostNode();
    camera.device = deviceOfNode(camera.node);
    if (camera.device < 0) {
        error = camera.node + " is not in camTap's list";
        return false;
    }
    return true;
}

// The filter is not released here on any path, so the caller still holds it when QueryInterface
// fails.
HRESULT sourceInterface(camTap& library, int device, REFIID iid, IBaseFilter** filter,
                        void** object) {
    *object = nullptr;
    WCHAR wideName[255] = {};
    char name[255] = {};
    HRESULT hr = library.bindSourceFilter(filter, device, wideName, name);
    if (hr != S_OK)
        return hr;
    return (*filter)->QueryInterface(iid, object);
}

// Waits for changed controls to reach the picture. Each grab is compared with the frame of its own
// number, so a late or skipped frame does no harm. It tries 60 grabs and gives up early if one
// fails.
bool waitForPicture(camTap& library, int device, const uvc_feeder::PictureControls& controls,
                    int width, int height) {
    std::vector<std::uint8_t> frame;
    for (int attempt = 0; attempt < 60; ++attempt) {
        if (!grab(library, device, frame, false, false))
            return false;
        auto number = frameNumberOf(frame, width, height, false, false);
        if (number && frame == expectedFrame(false, *number, controls, width, height, false, false))
            return true;
    }
    return false;
}

StreamCapture::StreamCapture(int fd) : fd_(fd) {
    char path[] = "/tmp/uvc-output.XXXXXX";
    int file = mkstemp(path);
    if (file < 0)
        return;
    path_ = path;
    // Text still buffered belongs to the old destination and would otherwise land in the capture
    // file.
    std::fflush(nullptr);
    saved_ = dup(fd_);
    dup2(file, fd_);
    // fd_ now refers to the same open file, so this descriptor is no longer needed.
    close(file);
}

StreamCapture::~StreamCapture() {
    lines();
}

// The first call ends the capture: it flushes into the file, puts the old descriptor back, then
// reads and deletes the file. Later calls return the same lines.
std::vector<std::string> StreamCapture::lines() {
    if (saved_ >= 0) {
        std::fflush(nullptr);
        dup2(saved_, fd_);
        close(saved_);
        saved_ = -1;
        std::ifstream in(path_);
        for (std::string line; std::getline(in, line);)
            lines_.push_back(line);
        unlink(path_.c_str());
    }
    return lines_;
}

// The thread is detached because a body that hangs could not be joined. The shared pointer keeps
// the task alive after a timeout, but whatever the body refers to must outlive it as well. An
// exception in the body is stored in the future and counts as finished.
bool finishesWithin(int seconds, std::function<void()> body) {
    auto task = std::make_shared<std::packaged_task<void()>>(std::move(body));
    std::future<void> done = task->get_future();
    std::thread([task] { (*task)(); }).detach();
    return done.wait_for(std::chrono::seconds(seconds)) == std::future_status::ready;
}

} // namespace uvctest
