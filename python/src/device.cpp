#include "device.h"

#include <Python.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace py = pybind11;

namespace camtap_python {

// The process's library objects. camTap is not locked and a Python program uses its cameras
// from any thread, so every call into the library holds `lock`; nothing waits while holding
// it (a read polls for its frame outside it). The GIL is released before `lock` is taken, so
// that a long open does not stop the other Python threads.
class library {
  public:
    // Never destroyed: a Device may be freed during the interpreter's own teardown, after
    // shutDown, and still takes the lock.
    static library& instance() {
        static library* one = new library;
        return *one;
    }

    // The library object for a delivery mode, made on first use: a camTap fixes its mode at
    // its first open, and each camera chooses its own. Slot i of each serves device i.
    camTap* object(bool push) {
        std::unique_ptr<camTap>& slot = push ? pushObject : pullObject;
        if (!slot) {
            slot = std::make_unique<camTap>();
            slot->setUseCallback(push);
        }
        return slot.get();
    }

    std::mutex lock;
    // The rest is guarded by `lock`.
    std::unique_ptr<camTap> pushObject;
    std::unique_ptr<camTap> pullObject;
    std::vector<Device*> openDevices;
    bool shutDown = false;
};

namespace {

using clock = std::chrono::steady_clock;

// How often a waiting read asks whether its frame has come, and how often the main thread's
// read lets Python run its signal handlers (Ctrl-C).
const auto framePoll = std::chrono::milliseconds(1);
// Buffered mode asks the grabber itself, which fails (and says so while verbose) until the
// device's first frame: less often.
const auto bufferedPoll = std::chrono::milliseconds(10);
const auto signalPoll = std::chrono::milliseconds(20);

// The thread Python runs signal handlers on; a read elsewhere never sees KeyboardInterrupt.
unsigned long mainThread() {
    static const unsigned long ident =
        py::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>();
    return ident;
}

// The module's copy of the library's switch, read without the lock to decide on flushing.
std::atomic<bool> talking{false};

// While the library talks, its lines and Python's own should come out in the order written.
void flushPythonOutput() {
    if (!talking) {
        return;
    }
    py::object out = py::module_::import("sys").attr("stdout");
    if (!out.is_none()) {
        out.attr("flush")();
    }
}

void flushLibraryOutput() {
    if (talking) {
        std::fflush(stdout);
    }
}

std::string deviceCountText(int count) {
    if (count == 0) {
        return "no device is installed";
    }
    return count == 1 ? "1 device is installed" : std::to_string(count) + " devices are installed";
}

} // namespace

Device::Device(int index, const modeAsked& mode, const delivery& how)
    : index_(index), how_(how) {
    open(mode);
}

Device::Device(const std::string& path, const modeAsked& mode, const delivery& how)
    : path_(path), how_(how) {
    (void)mode;
    throw error{failure::noSuchDevice, "no device with the path " + path};
}

void Device::open(const modeAsked& mode) {
    (void)mode;
    flushPythonOutput();
    py::gil_scoped_release release;
    library& lib = library::instance();
    std::lock_guard<std::mutex> guard(lib.lock);
    if (lib.shutDown) {
        throw error{failure::closed, "camtap has shut down: the interpreter is exiting"};
    }
    camTap* object = lib.object(how_.push);
    int count = camTap::countDevices();
    if (index_ < 0 || index_ >= count) {
        throw error{failure::noSuchDevice, "no device " + std::to_string(index_) + ": " +
                                               deviceCountText(count)};
    }
    if (index_ >= MAX_DEVICES) {
        throw error{failure::noSuchDevice,
                    "device " + std::to_string(index_) + " is beyond the library's " +
                        std::to_string(MAX_DEVICES) + " slots"};
    }
    for (const Device* other : lib.openDevices) {
        if (other->index_ == index_) {
            throw error{failure::busy, "device " + std::to_string(index_) +
                                           " is in use by another camtap.Camera"};
        }
    }
    bool opened = object->openDevice(index_);
    flushLibraryOutput();
    if (!opened) {
        throw error{failure::openFailed,
                    "device " + std::to_string(index_) +
                        " could not be opened (camtap.set_verbose(True) shows the library's "
                        "account)"};
    }
    width_ = object->frameWidth(index_);
    height_ = object->frameHeight(index_);
    closed_ = false;
    lib.openDevices.push_back(this);
}

Device::~Device() {
    close();
}

void Device::close() {
    library& lib = library::instance();
    {
        // Most destructions find the device closed already; they need not give up the GIL.
        std::lock_guard<std::mutex> guard(lib.lock);
        if (closed_) {
            return;
        }
    }
    flushPythonOutput();
    py::gil_scoped_release release;
    std::lock_guard<std::mutex> guard(lib.lock);
    closeLocked();
    flushLibraryOutput();
}

void Device::closeLocked() {
    library& lib = library::instance();
    if (closed_) {
        return;
    }
    lib.object(how_.push)->closeDevice(index_);
    closed_ = true;
    std::erase(lib.openDevices, this);
}

bool Device::closed() {
    std::lock_guard<std::mutex> guard(library::instance().lock);
    return closed_;
}

std::pair<long long, unsigned long> Device::read(py::array& frame,
                                                 std::optional<double> timeout) {
    if (timeout && !(*timeout >= 0)) {
        throw py::value_error("timeout must be a number of seconds, 0 or more, or None");
    }
    if (!frame.dtype().is(py::dtype::of<std::uint8_t>()) || frame.ndim() != 3 ||
        frame.shape(0) != height_ || frame.shape(1) != width_ || frame.shape(2) != 3 ||
        !(frame.flags() & py::array::c_style) || !frame.writeable()) {
        throw py::value_error("a frame of this camera is a writable C-contiguous uint8 array "
                              "of shape (" +
                              std::to_string(height_) + ", " + std::to_string(width_) + ", 3)");
    }
    unsigned char* pixels = static_cast<unsigned char*>(frame.mutable_data());

    clock::time_point start = clock::now();
    clock::time_point deadline = clock::time_point::max();
    if (timeout && *timeout < 1e9) {
        deadline = start + std::chrono::duration_cast<clock::duration>(
                               std::chrono::duration<double>(*timeout));
    }
    bool checkSignals = PyThread_get_thread_ident() == mainThread();
    clock::time_point nextSignalCheck = start + signalPoll;
    auto poll = how_.push ? framePoll : bufferedPoll;

    enum class outcome { frame, closed, lost, timeout, interrupted };
    outcome result = outcome::timeout;
    long long time = -1;
    unsigned long number = 0;
    {
        py::gil_scoped_release release;
        library& lib = library::instance();
        for (;;) {
            {
                std::lock_guard<std::mutex> guard(lib.lock);
                if (closed_) {
                    result = outcome::closed;
                    break;
                }
                camTap* object = lib.object(how_.push);
                if (!object->isDeviceOpen(index_)) {
                    result = outcome::lost;
                    break;
                }
                // In callback mode a frame that waits is collected at once; GetPixels' own wait
                // of a second is never entered.
                if (object->hasNewFrame(index_) &&
                    object->GetPixels(index_, pixels, !how_.bgr, !how_.bottomUp)) {
                    result = outcome::frame;
                    break;
                }
            }
            clock::time_point now = clock::now();
            if (now >= deadline) {
                result = outcome::timeout;
                break;
            }
            std::this_thread::sleep_for(std::min<clock::duration>(poll, deadline - now));
            if (checkSignals && clock::now() >= nextSignalCheck) {
                py::gil_scoped_acquire acquire;
                if (PyErr_CheckSignals() != 0) {
                    result = outcome::interrupted;
                    break;
                }
                nextSignalCheck = clock::now() + signalPoll;
            }
        }
    }
    switch (result) {
    case outcome::frame:
        return {time, number};
    case outcome::closed:
        throw error{failure::closed, "the camera is closed"};
    case outcome::lost:
        throw error{failure::lost, "device " + std::to_string(index_) +
                                       " is no longer open: the device list changed"};
    case outcome::interrupted:
        throw py::error_already_set();
    case outcome::timeout:
        break;
    }
    throw error{failure::timeout, "no frame from device " + std::to_string(index_) + " within " +
                                      py::str(py::float_(timeout.value_or(0))).cast<std::string>() +
                                      " s"};
}

void Device::showSettings() {
    flushPythonOutput();
    py::gil_scoped_release release;
    library& lib = library::instance();
    std::lock_guard<std::mutex> guard(lib.lock);
    if (closed_) {
        throw error{failure::closed, "the camera is closed"};
    }
    lib.object(how_.push)->showSettings(index_);
    flushLibraryOutput();
}

void setVerbose(bool on) {
    py::gil_scoped_release release;
    std::lock_guard<std::mutex> guard(library::instance().lock);
    verbose = on;
    talking = on;
}

bool isVerbose() {
    py::gil_scoped_release release;
    std::lock_guard<std::mutex> guard(library::instance().lock);
    return verbose;
}

void shutDown() {
    flushPythonOutput();
    py::gil_scoped_release release;
    library& lib = library::instance();
    std::lock_guard<std::mutex> guard(lib.lock);
    while (!lib.openDevices.empty()) {
        lib.openDevices.back()->closeLocked();
    }
    lib.pushObject.reset();
    lib.pullObject.reset();
    lib.shutDown = true;
    flushLibraryOutput();
}

} // namespace camtap_python
