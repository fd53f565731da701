// The extension's core: the process's library objects and one open capture device. Python
// sees a Device only through camtap.Camera.
#pragma once

#include "camTap.h"
#include "framePacing.h"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace camtap_python {

// Why an operation failed; module.cpp raises the package's exception class of each kind.
enum class failure {
    noSuchDevice,
    busy,
    modeNotOffered,
    closed,
    timeout,
    openFailed,
    lost,
    unknownControl,
    controlRefused,
};

struct error {
    failure kind;
    std::string message;
};

// What the caller asked of the device; zeros and an empty format leave it to the device.
struct modeAsked {
    int width = 0;
    int height = 0;
    double fps = 0;
    std::string format;
    // True: a mode that is not exactly the one asked for fails; else the library's match rule
    // picks the nearest it offers.
    bool exact = false;
};

// How frames are delivered and laid out.
struct delivery {
    bool push = true;                 // the library's callback mode, else its buffered mode
    bool bgr = false;                 // blue-green-red, else red-green-blue
    bool bottomUp = false;            // bottom row first, else top row first
    int output = CAMTAP_OUTPUT_RGB24; // RAW or GREY: frames as the device sends them
};

// One device opened through the library. Every method may be called from any Python thread;
// they serialise on the library's lock, which none of them holds while waiting.
class Device {
  public:
    // Opens the device at `index` in the system's list. Called with the GIL held; releases it
    // while the library opens the device. Throws `error`.
    Device(int index, const modeAsked& mode, const delivery& how);
    // The device whose path is `path`, looked up when it is opened.
    Device(const std::string& path, const modeAsked& mode, const delivery& how);
    // Closes the device if still open.
    ~Device();
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    // Closes the device; a read waiting in another thread then fails as closed. Harmless when
    // closed already.
    void close();
    bool closed() const;

    // Waits up to `timeout` seconds (none: no limit) for a frame and writes it into `out`, a
    // writable C-contiguous uint8 array of shape (height, width, 3), or into a camtap.Frame of
    // the device's when `out` is None (one it handed out before and nothing refers to any
    // more, else a new one); returns the array. A camtap.Frame gets the frame's time (seconds
    // from the run's start) and number, None where unknown. Called with the GIL held; releases
    // it while waiting. Throws `error`, or py::error_already_set when a signal handler raised
    // (Ctrl-C).
    pybind11::object read(std::optional<double> timeout, pybind11::object out);

    // The collector's view of the frames the device keeps for reuse (a frame may refer back
    // to its camera). Called with the GIL held.
    int traverseFrames(visitproc visit, void* arg);
    void dropFrames();

    // Opens the device's own settings dialog on a thread of its own.
    void showSettings();

    // A lost device and replug: the library's isDeviceLost, setReplug and
    // replugCount for this camera's slot. The slot's replug goes off when the camera closes.
    bool lost();
    void setReplug(bool replug);
    unsigned long replugs();
    // The library's setStallTimeout and stallCount for this camera's slot; the time-out goes off
    // when the camera closes.
    void setStallTimeout(int milliseconds);
    unsigned long stalls();

    // For camtap.wait_any (waits.cpp), called without the GIL: counts a wait on the device and
    // hands out its library object; false (nothing counted) when it is closed. While a wait
    // counts, close() waits for it to end (each wait lasts a slice of at most 50 ms).
    bool beginWait(camTap*& object);
    void endWait();
    // Runs `work` with the device's library object and index, under the library's lock and
    // without the GIL; throws `error` (closed) when the camera is closed.
    void withLibrary(const std::function<void(camTap& library, int index)>& work);

    // What the device is and delivers, fixed once the constructor returns.
    int index() const { return index_; }
    const std::string& name() const { return name_; }
    const std::string& path() const { return path_; }
    const std::string& node() const { return node_; }
    int width() const { return width_; }
    int height() const { return height_; }
    double fps() const { return fps_; } // 0 when the device does not say
    // The rate as the device states it, numerator and denominator; 0/1 when it does not say.
    std::pair<long long, long long> rate() const { return rate_; }
    const std::string& format() const { return format_; }
    // What the library chose instead of the mode asked for ("device 0 (Cam) offers no 640 x
    // 480: chose 160 x 120 BGR3 at 30 fps"); empty when it delivers what was asked.
    const std::string& choice() const { return choice_; }
    const delivery& how() const { return how_; }

  private:
    // A frame of a RAW or GREY device as Python sees it (see camtap.Camera): a (height, width)
    // uint16 array of 16-bit grey, a (height, width) uint8 array of 8-bit grey, (height, width,
    // 2) uint8 of packed 4:2:2, (height, width, 3) of BGR3, bytes of MJPG, else a flat uint8
    // array of the bytes. Called with the GIL held.
    pybind11::object framePassedThrough(long bytes) const;

    // A frame for a read without `out`: a kept one that nothing else refers to, its attributes
    // cleared, else a new one, kept too.
    pybind11::object reusableFrame();

    void open(const modeAsked& mode);
    // The open itself; the library's lock is held.
    void openLocked(const modeAsked& mode);
    // Closes the device; the library's lock is held.
    void closeLocked();

    int index_ = -1;
    std::string name_;
    std::string path_;
    std::string node_;
    delivery how_;
    int width_ = 0;
    int height_ = 0;
    double fps_ = 0;
    std::pair<long long, long long> rate_{0, 1};
    std::string format_;
    std::string choice_;
    // Written under the library's lock (by open, close and the module's shut-down); read by
    // any thread, with or without it.
    std::atomic<bool> closed_{true};
    // Guarded by the library's lock: every reading thread updates it.
    framePacing pacing_;
    // Guarded by the library's lock: the waits of camtap.wait_any inside the library on it.
    int waiters_ = 0;
    bool closing_ = false; // a close waits for them to end
    // The frames read without `out` last, the longest handed out first: a read refills one
    // only this list refers to instead of allocating 2.7 MB anew (at 1280 x 720) each frame. A
    // few, since a loop still holds the previous frame while it reads the next. Guarded by the GIL:
    // touched by reading threads, close and the collector.
    std::vector<pybind11::object> frames_;
    // A RAW or GREY device's layout, fixed by the open, and the buffer a read copies its frame
    // into under the library's lock (guarded by it).
    frameLayout layout_{};
    std::vector<unsigned char> passed_;
    static constexpr size_t framesKept = 4;

    friend void shutDown();
};

// A device as describeDevices lists it.
struct listedDevice {
    int index;
    deviceDescription description;
};
// Every device the system lists, without opening any.
std::vector<listedDevice> listDevices();

// camtap.wait_any: the positions in `devices` of those with a frame waiting, after waiting up
// to `timeout` seconds (none: no limit) for the first. Called with the GIL held; releases it
// while waiting. Throws `error` (closed) or py::error_already_set (Ctrl-C).
std::vector<int> waitAny(const std::vector<Device*>& devices, std::optional<double> timeout);

// The library-wide message switch: the module keeps it off unless asked.
void setVerbose(bool on);
bool isVerbose();

// Closes every open device and destroys the library objects; later opens fail. Registered with
// atexit, so that no capture thread outlives the interpreter.
void shutDown();

} // namespace camtap_python
