#include "device.h"

#include "modeText.h"

#include <Python.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

namespace py = pybind11;
using camtap_text::formatText;
using camtap_text::rateText;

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
    // Notified under `lock` when a wait on a device ends (Device::endWait).
    std::condition_variable waitEnded;
    // The rest is guarded by `lock`.
    std::unique_ptr<camTap> pushObject;
    std::unique_ptr<camTap> pullObject;
    std::vector<Device*> openDevices;
    bool shutDown = false;
};

namespace {

using clock = std::chrono::steady_clock;

// Buffered mode asks the library for the newest frame, which fails (and says so while verbose)
// only until the device's first one: a read looks again at this pace.
const auto bufferedLook = std::chrono::milliseconds(10);
// How often the main thread's read lets Python run its signal handlers (Ctrl-C), at the least.
const auto signalLook = std::chrono::milliseconds(50);
// How far a delivered rate may lie from the one asked for (29.97 for 30, say).
const double rateSlack = 0.01;

// The thread Python runs signal handlers on; a read elsewhere never sees KeyboardInterrupt.
unsigned long mainThread() {
    static const unsigned long ident =
        py::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>();
    return ident;
}

// camtap.Frame, the class of the frames read. Kept for the process: a py::object destroyed at
// its exit would outlive the interpreter.
py::handle frameClass() {
    static PyObject* frame =
        py::object(py::module_::import("camtap").attr("Frame")).release().ptr();
    return frame;
}

// The names of a frame's attributes, interned once: each read sets them, and an interned name
// finds the type's attribute cache where a name made anew each time would walk the classes.
struct frameAttributeNames {
    PyObject* time;
    PyObject* number;
};
const frameAttributeNames& frameAttributes() {
    static const frameAttributeNames names{PyUnicode_InternFromString("time"),
                                           PyUnicode_InternFromString("number")};
    if (!names.time || !names.number) {
        throw py::error_already_set();
    }
    return names;
}

void setAttribute(py::handle object, PyObject* name, py::handle value) {
    if (PyObject_SetAttr(object.ptr(), name, value.ptr()) != 0) {
        throw py::error_already_set();
    }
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

// Runs `work` with the GIL given up and takes the GIL back in the normal flow, never in a
// destructor: in a daemon thread at the interpreter's exit, taking the GIL ends the thread
// (pthread_exit), and that unwinding must not pass a destructor (it would terminate).
template <class Work> auto withoutGil(Work&& work) -> decltype(work()) {
    using result = decltype(work());
    PyThreadState* state = PyEval_SaveThread();
    std::exception_ptr failure;
    std::optional<std::conditional_t<std::is_void_v<result>, bool, result>> value;
    try {
        if constexpr (std::is_void_v<result>) {
            work();
        } else {
            value.emplace(work());
        }
    } catch (...) {
        failure = std::current_exception();
    }
    PyEval_RestoreThread(state);
    if (failure) {
        std::rethrow_exception(failure);
    }
    if constexpr (!std::is_void_v<result>) {
        return std::move(*value);
    }
}

// A thread that is not the main one, reading while the module shuts down at the interpreter's
// exit, is a daemon thread (the others were joined before): it sleeps until the process ends
// instead of taking the GIL of an interpreter being finalised.
[[noreturn]] void park() {
    for (;;) {
        std::this_thread::sleep_for(std::chrono::hours(24));
    }
}

std::string deviceCountText(int count) {
    if (count == 0) {
        return "no device is installed";
    }
    return count == 1 ? "1 device is installed" : std::to_string(count) + " devices are installed";
}

// Whether `got` (one size, one rate) is what was asked for; a rate within rateSlack counts,
// and a device that names no rate takes any.
bool delivers(const deviceMode& got, const modeAsked& asked, unsigned long format) {
    bool size = asked.width == 0 || (got.minWidth == asked.width && got.minHeight == asked.height);
    bool rate = asked.fps == 0 || got.maxFps <= 0 ||
                std::abs(got.maxFps - asked.fps) <= asked.fps * rateSlack;
    return size && rate && (format == 0 || got.format == format);
}

// Whether the match rule gives exactly what was asked for at some size the device lists (the
// size asked for, else any: the device's current one is known only once it is open).
bool offeredExactly(const std::vector<deviceMode>& modes, const modeAsked& asked,
                    unsigned long format) {
    std::vector<std::pair<int, int>> sizes;
    if (asked.width != 0) {
        sizes.emplace_back(asked.width, asked.height);
    } else {
        for (const deviceMode& mode : modes) {
            sizes.emplace_back(mode.minWidth, mode.minHeight);
        }
    }
    for (const auto& [width, height] : sizes) {
        deviceMode chosen;
        if (camTap::matchMode(modes, width, height, asked.fps, format, chosen) &&
            delivers(chosen, asked, format)) {
            return true;
        }
    }
    return false;
}

// A name as Python would show it inside quotes: control characters escaped.
std::string printable(const std::string& text) {
    std::string shown;
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7F) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            shown += escaped;
        } else {
            shown += static_cast<char>(c);
        }
    }
    return shown;
}

// The code of a format name; a name the library does not know (or with a NUL inside, which
// the library would read only up to) is a ValueError.
unsigned long formatOf(const std::string& name) {
    unsigned long format =
        name.find('\0') == std::string::npos ? camTap::formatCode(name.c_str()) : 0;
    if (format == 0) {
        throw py::value_error("camtap knows no format '" + printable(name) +
                              "' (formats are named as camtap.devices() shows them, e.g. "
                              "'YUY2', 'MJPG')");
    }
    return format;
}

// "1280 x 720 MJPG at 30 fps" with only the parts asked for.
std::string askedText(const modeAsked& asked, unsigned long format) {
    std::string text;
    if (asked.width != 0) {
        text = std::to_string(asked.width) + " x " + std::to_string(asked.height);
    }
    if (format != 0) {
        text += (text.empty() ? "" : " ") + formatText(format);
    }
    if (asked.fps != 0) {
        text += (text.empty() ? "" : " at ") + rateText(asked.fps) + " fps";
    }
    return text;
}

std::string deviceText(int index, const std::string& name) {
    std::string text = "device " + std::to_string(index);
    return name.empty() ? text : text + " (" + name + ")";
}

// The file a name leads to, its links followed; empty when there is none.
std::string fileOf(const std::string& name) {
    std::error_code failed;
    std::filesystem::path file = std::filesystem::canonical(name, failed);
    return failed ? std::string() : file.string();
}

// The position of the device `path` names: its id, its path, its device file (a link to it
// counts) or its name.
int indexOfPath(const std::string& path) {
    std::string note;
    int found = camTap::findDevice(path, note);
    if (found < 0 && !note.empty()) {
        throw error{failure::noSuchDevice, note};
    }
    if (found >= 0) {
        return found;
    }
    std::string file = fileOf(path);
    throw error{failure::noSuchDevice, "no device has the " +
                                           std::string(file.empty() ? "path " : "node ") + path +
                                           ": " + deviceCountText(camTap::countDevices())};
}

// Whether `frame` is a writable C-contiguous uint8 array of shape (height, width, 3).
bool fitsFrame(py::handle frame, int height, int width) {
    if (!py::isinstance<py::array>(frame)) {
        return false;
    }
    py::array array = py::reinterpret_borrow<py::array>(frame);
    return array.dtype().num() == py::detail::npy_api::NPY_UBYTE_ && array.ndim() == 3 &&
           array.shape(0) == height && array.shape(1) == width && array.shape(2) == 3 &&
           (array.flags() & py::array::c_style) && array.writeable();
}

// Whether a weak reference to `object` is alive (the head of its list is set).
bool weaklyReferenced(PyObject* object) {
    Py_ssize_t offset = Py_TYPE(object)->tp_weaklistoffset;
    return offset > 0 &&
           *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(object) + offset) != nullptr;
}

} // namespace

Device::Device(int index, const modeAsked& mode, const delivery& how) : index_(index), how_(how) {
    open(mode);
}

Device::Device(const std::string& path, const modeAsked& mode, const delivery& how)
    : path_(path), how_(how) {
    open(mode);
}

void Device::open(const modeAsked& mode) {
    flushPythonOutput();
    withoutGil([&] {
        library& lib = library::instance();
        std::lock_guard<std::mutex> guard(lib.lock);
        openLocked(mode);
        flushLibraryOutput();
    });
}

void Device::openLocked(const modeAsked& mode) {
    library& lib = library::instance();
    if (lib.shutDown) {
        throw error{failure::closed, "camtap has shut down: the interpreter is exiting"};
    }
    camTap* object = lib.object(how_.push);
    if (!path_.empty()) {
        index_ = indexOfPath(path_);
    }
    int count = camTap::countDevices();
    if (index_ < 0 || index_ >= count) {
        throw error{failure::noSuchDevice,
                    "no device " + std::to_string(index_) + ": " + deviceCountText(count)};
    }
    if (index_ >= MAX_DEVICES) {
        throw error{failure::noSuchDevice, "device " + std::to_string(index_) +
                                               " is beyond the library's " +
                                               std::to_string(MAX_DEVICES) + " slots"};
    }
    for (const Device* other : lib.openDevices) {
        if (other->index_ == index_) {
            throw error{failure::busy,
                        deviceText(index_, other->name_) + " is in use by another camtap.Camera"};
        }
    }
    deviceDescription description;
    if (camTap::describeDevice(index_, description)) {
        name_ = description.name;
        path_ = description.path;
        node_ = description.node;
    }

    unsigned long format = mode.format.empty() ? 0 : formatOf(mode.format);
    bool asked = mode.width != 0 || mode.fps != 0 || format != 0;
    deviceMode nearest;
    if (asked && !description.modes.empty() &&
        (!camTap::matchMode(description.modes, mode.width, mode.height, mode.fps, format,
                            nearest) ||
         (mode.exact && !offeredExactly(description.modes, mode, format)))) {
        throw error{failure::modeNotOffered, deviceText(index_, name_) + " offers no " +
                                                 askedText(mode, format) + "; it offers " +
                                                 camtap_text::modesInShort(description.modes)};
    }
    // Buffered mode times its frames only with a mode set; zeros keep the device's size and
    // rate. A slot keeps its mode across closes, so one not asked for is cleared.
    if (asked || !how_.push) {
        if (!object->setMode(index_, mode.width, mode.height, mode.fps, format)) {
            throw py::value_error("the library takes no mode " + askedText(mode, format));
        }
    } else {
        object->clearMode(index_);
    }

    object->setOutput(index_, how_.output);
    // A read gets the newest frame, not the first that came after the last read.
    object->setNewestFrame(index_, true);
    bool opened = object->openDevice(index_);
    flushLibraryOutput();
    if (!opened) {
        throw error{failure::openFailed,
                    deviceText(index_, name_) +
                        " could not be opened (camtap.set_verbose(True) shows the library's "
                        "account)"};
    }
    unsigned long delivered = 0;
    if (!object->getMode(index_, width_, height_, fps_, delivered)) {
        width_ = object->frameWidth(index_);
        height_ = object->frameHeight(index_);
    }
    format_ = delivered ? formatText(delivered) : "";
    long long numerator = 0;
    long long denominator = 1;
    if (camtap_text::rateFraction(fps_, numerator, denominator)) {
        rate_ = {numerator, denominator};
        fps_ = static_cast<double>(numerator) / static_cast<double>(denominator);
    }
    deviceMode got{delivered, width_, height_, width_, height_, 0, 0, fps_, fps_};
    choice_.clear();
    if (!delivers(got, mode, format)) {
        if (mode.exact) {
            object->closeDevice(index_);
            flushLibraryOutput();
            throw error{failure::modeNotOffered, deviceText(index_, name_) + " delivers " +
                                                     camtap_text::modeText(got) +
                                                     " when asked for " + askedText(mode, format)};
        }
        choice_ = deviceText(index_, name_) + " delivers " + camtap_text::modeText(got) +
                  ", the nearest it offers to " + askedText(mode, format);
    }
    if (how_.output != CAMTAP_OUTPUT_RGB24) {
        object->getFrameLayout(index_, layout_);
        passed_.assign(static_cast<size_t>(layout_.maxBytes), 0);
    }
    if (how_.push && fps_ > 0) {
        pacing_ = framePacing(
            std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(1 / fps_)));
    }
    closed_ = false;
    closing_ = false;
    lib.openDevices.push_back(this);
}

Device::~Device() {
    close();
}

void Device::close() {
    // A closed camera reads no more frames.
    dropFrames();
    // Most destructions find the device closed already; they need not give up the GIL.
    if (closed_) {
        return;
    }
    library& lib = library::instance();
    flushPythonOutput();
    withoutGil([&] {
        std::unique_lock<std::mutex> guard(lib.lock);
        // No wait starts on it from now on; those under way end within a slice.
        closing_ = true;
        lib.waitEnded.wait(guard, [&] { return waiters_ == 0; });
        closeLocked();
        flushLibraryOutput();
    });
}

bool Device::beginWait(camTap*& object) {
    library& lib = library::instance();
    std::lock_guard<std::mutex> guard(lib.lock);
    if (closed_ || closing_) {
        return false;
    }
    ++waiters_;
    object = lib.object(how_.push);
    return true;
}

void Device::endWait() {
    library& lib = library::instance();
    std::lock_guard<std::mutex> guard(lib.lock);
    --waiters_;
    lib.waitEnded.notify_all();
}

void Device::closeLocked() {
    library& lib = library::instance();
    if (closed_) {
        return;
    }
    lib.object(how_.push)->closeDevice(index_);
    lib.object(how_.push)->setReplug(index_, false);
    lib.object(how_.push)->setStallTimeout(index_, 0);
    closed_ = true;
    std::erase(lib.openDevices, this);
}

bool Device::closed() const {
    return closed_;
}

py::object Device::reusableFrame() {
    // Frames let go here are destroyed once the list is whole again: a destructor may run
    // Python code (a weak reference's callback, say) that reads from this camera.
    std::vector<py::object> dropped;
    py::object frame;
    for (auto kept = frames_.begin(); kept != frames_.end();) {
        // Exact under the GIL: a name, a container, a view's base, a memoryview or a buffer
        // taken with np.frombuffer each count; the caller's frame is never written over.
        if (Py_REFCNT(kept->ptr()) > 1) {
            ++kept;
            continue;
        }
        if (weaklyReferenced(kept->ptr()) || !fitsFrame(*kept, height_, width_)) {
            // Weakly referenced: it dies now, as it would have without the list. Reshaped or
            // made read-only in place: no frame of this camera any more.
            dropped.push_back(std::move(*kept));
            kept = frames_.erase(kept);
            continue;
        }
        frame = std::move(*kept);
        frames_.erase(kept);
        break;
    }
    bool reused = bool(frame);
    if (!reused) {
        frame = frameClass()(py::make_tuple(height_, width_, 3), py::dtype::of<std::uint8_t>());
        if (frames_.size() >= framesKept) {
            // All held by their readers: the oldest is theirs alone from now on.
            dropped.push_back(std::move(frames_.front()));
            frames_.erase(frames_.begin());
        }
    }
    frames_.push_back(frame);
    if (reused) {
        // Nothing a reader set on the frame before carries over; time and number are set anew.
        py::object attributes =
            py::reinterpret_steal<py::object>(PyObject_GenericGetDict(frame.ptr(), nullptr));
        if (!attributes) {
            throw py::error_already_set();
        }
        const frameAttributeNames& names = frameAttributes();
        if (PyDict_Size(attributes.ptr()) != PyDict_Contains(attributes.ptr(), names.time) +
                                                 PyDict_Contains(attributes.ptr(), names.number)) {
            PyDict_Clear(attributes.ptr());
        }
    }
    return frame;
}

py::object Device::framePassedThrough(long bytes) const {
    const frameLayout& l = layout_;
    const unsigned char* data = passed_.data();
    if (l.stride == 0) {
        return py::bytes(reinterpret_cast<const char*>(data), static_cast<size_t>(bytes));
    }
    auto rows = [&](int perPixel, size_t itemSize, py::dtype type) {
        std::vector<py::ssize_t> shape = {l.height, static_cast<py::ssize_t>(l.width)};
        if (perPixel > 1) {
            shape.push_back(perPixel);
        }
        py::array array(type, shape);
        size_t rowBytes = static_cast<size_t>(l.width) * perPixel * itemSize;
        auto* to = static_cast<unsigned char*>(array.mutable_data());
        for (int y = 0; y < l.height; ++y) {
            std::memcpy(to + rowBytes * y, data + static_cast<size_t>(l.stride) * y, rowBytes);
        }
        return py::object(array);
    };
    if (l.bitDepth > 8) {
        return rows(1, 2, py::dtype::of<std::uint16_t>());
    }
    if (l.bitDepth == 8) {
        return rows(1, 1, py::dtype::of<std::uint8_t>());
    }
    if (l.format == camTap::formatCode("YUY2") || l.format == camTap::formatCode("UYVY")) {
        return rows(2, 1, py::dtype::of<std::uint8_t>());
    }
    if (l.format == camTap::formatCode("BGR3")) {
        return rows(3, 1, py::dtype::of<std::uint8_t>());
    }
    py::array_t<std::uint8_t> flat(static_cast<py::ssize_t>(bytes));
    std::memcpy(flat.mutable_data(), data, static_cast<size_t>(bytes));
    return flat;
}

int Device::traverseFrames(visitproc visit, void* arg) {
    for (const py::object& frame : frames_) {
        Py_VISIT(frame.ptr());
    }
    return 0;
}

void Device::dropFrames() {
    // Emptied before the frames go: their destruction may run Python code that reads.
    std::vector<py::object> dropped;
    dropped.swap(frames_);
}

py::object Device::read(std::optional<double> timeout, py::object out) {
    if (timeout && !(*timeout >= 0)) {
        throw py::value_error("timeout must be a number of seconds, 0 or more, or None");
    }
    bool passThrough = how_.output != CAMTAP_OUTPUT_RGB24;
    if (passThrough && !out.is_none()) {
        throw py::value_error("a camera of output 'raw' or 'grey' reads into no out= array");
    }
    py::object frame = passThrough ? py::none() : out.is_none() ? reusableFrame() : out;
    if (!out.is_none() && !fitsFrame(frame, height_, width_)) {
        throw py::value_error("a frame of this camera is a writable C-contiguous uint8 array "
                              "of shape (" +
                              std::to_string(height_) + ", " + std::to_string(width_) + ", 3)");
    }
    unsigned char* pixels =
        passThrough
            ? nullptr
            : static_cast<unsigned char*>(py::reinterpret_borrow<py::array>(frame).mutable_data());
    long passedBytes = 0;

    clock::time_point start = clock::now();
    clock::time_point deadline = clock::time_point::max();
    // Beyond a few decades the wait has no limit (and the sum would overflow).
    if (timeout && *timeout < 1e9) {
        deadline = start + std::chrono::duration_cast<clock::duration>(
                               std::chrono::duration<double>(*timeout));
    }
    bool checkSignals = PyThread_get_thread_ident() == mainThread();
    clock::time_point nextSignalCheck = start + signalLook;

    enum class outcome { frame, closed, lost, timeout, interrupted };
    outcome result = outcome::timeout;
    long long time = -1;
    unsigned long number = 0;
    withoutGil([&] {
        library& lib = library::instance();
        for (;;) {
            clock::time_point look;
            {
                std::lock_guard<std::mutex> guard(lib.lock);
                if (closed_) {
                    if (lib.shutDown && !checkSignals) {
                        park();
                    }
                    result = outcome::closed;
                    break;
                }
                camTap* object = lib.object(how_.push);
                if (!object->isDeviceOpen(index_)) {
                    result = outcome::lost;
                    break;
                }
                // In callback mode only a frame that waits is collected: GetPixels' own wait of
                // a second is never entered.
                bool got = passThrough
                               ? object->copyFrame(index_, passed_.data(),
                                                   static_cast<long>(passed_.size()), passedBytes)
                               : object->hasNewFrame(index_) &&
                                     object->GetPixels(index_, pixels, !how_.bgr, !how_.bottomUp);
                if (got) {
                    if (!object->frameTime(index_, time, number)) {
                        time = -1;
                        number = 0;
                    }
                    if (how_.push) {
                        pacing_.collected(clock::now(), time, number);
                    }
                    result = outcome::frame;
                    break;
                }
                clock::time_point now = clock::now();
                look = how_.push ? pacing_.nextLook(now) : now + bufferedLook;
            }
            if (clock::now() >= deadline) {
                result = outcome::timeout;
                break;
            }
            look = std::min(look, deadline);
            // Signals are seen at the first wake-up after a check is due, at the latest one
            // more check time later: a sleep until the next frame is not cut for them.
            if (checkSignals) {
                look = std::min(look, nextSignalCheck + signalLook);
            }
            std::this_thread::sleep_until(look);
            if (checkSignals && clock::now() >= nextSignalCheck) {
                py::gil_scoped_acquire acquire;
                if (PyErr_CheckSignals() != 0) {
                    result = outcome::interrupted;
                    break;
                }
                nextSignalCheck = clock::now() + signalLook;
            }
        }
    });
    switch (result) {
    case outcome::frame:
        if (passThrough) {
            return framePassedThrough(passedBytes);
        }
        if (py::isinstance(frame, frameClass())) {
            const frameAttributeNames& names = frameAttributes();
            setAttribute(frame, names.time,
                         time >= 0 ? py::object(py::float_(time / 1e7)) : py::none());
            setAttribute(frame, names.number,
                         number != 0 ? py::object(py::int_(number)) : py::none());
        }
        return frame;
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
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%g", timeout.value_or(0));
    throw error{failure::timeout,
                "no frame from " + deviceText(index_, name_) + " within " + seconds + " s"};
}

void Device::showSettings() {
    flushPythonOutput();
    withoutGil([&] {
        library& lib = library::instance();
        std::lock_guard<std::mutex> guard(lib.lock);
        if (closed_) {
            throw error{failure::closed, "the camera is closed"};
        }
        lib.object(how_.push)->showSettings(index_);
        flushLibraryOutput();
    });
}

void Device::withLibrary(const std::function<void(camTap& library, int index)>& work) {
    withoutGil([&] {
        library& lib = library::instance();
        std::lock_guard<std::mutex> guard(lib.lock);
        if (closed_) {
            throw error{failure::closed, "the camera is closed"};
        }
        work(*lib.object(how_.push), index_);
    });
}

bool Device::lost() {
    return withoutGil([&] {
        library& lib = library::instance();
        std::lock_guard<std::mutex> guard(lib.lock);
        bool gone = !closed_ && lib.object(how_.push)->isDeviceLost(index_);
        flushLibraryOutput();
        return gone;
    });
}

void Device::setReplug(bool replug) {
    withLibrary([&](camTap& object, int index) { object.setReplug(index, replug); });
}

unsigned long Device::replugs() {
    return withoutGil([&] {
        library& lib = library::instance();
        std::lock_guard<std::mutex> guard(lib.lock);
        return closed_ ? 0ul : lib.object(how_.push)->replugCount(index_);
    });
}

void Device::setStallTimeout(int milliseconds) {
    withLibrary([&](camTap& object, int index) {
        if (!object.setStallTimeout(index, milliseconds)) {
            throw py::value_error("stall_timeout is 0 (off) or up to a day in seconds");
        }
    });
}

unsigned long Device::stalls() {
    return withoutGil([&] {
        library& lib = library::instance();
        std::lock_guard<std::mutex> guard(lib.lock);
        return closed_ ? 0ul : lib.object(how_.push)->stallCount(index_);
    });
}

std::vector<listedDevice> listDevices() {
    return withoutGil([] {
        std::lock_guard<std::mutex> guard(library::instance().lock);
        std::vector<deviceDescription> devices;
        camTap::describeDevices(devices);
        std::vector<listedDevice> listed;
        for (size_t i = 0; i < devices.size(); i++) {
            listed.push_back({static_cast<int>(i), std::move(devices[i])});
        }
        return listed;
    });
}

void setVerbose(bool on) {
    withoutGil([&] {
        std::lock_guard<std::mutex> guard(library::instance().lock);
        verbose = on;
        talking = on;
    });
}

bool isVerbose() {
    return withoutGil([] {
        std::lock_guard<std::mutex> guard(library::instance().lock);
        return verbose;
    });
}

void shutDown() {
    flushPythonOutput();
    withoutGil([] {
        library& lib = library::instance();
        std::unique_lock<std::mutex> guard(lib.lock);
        lib.waitEnded.wait(guard, [&] {
            return std::all_of(lib.openDevices.begin(), lib.openDevices.end(),
                               [](const Device* device) { return device->waiters_ == 0; });
        });
        // In the order they were opened.
        while (!lib.openDevices.empty()) {
            lib.openDevices.front()->closeLocked();
        }
        lib.pushObject.reset();
        lib.pullObject.reset();
        lib.shutDown = true;
        flushLibraryOutput();
    });
}

} // namespace camtap_python
