#include "deviceWatch.h"

#include "modeText.h"

#include <pybind11/stl.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

namespace py = pybind11;

namespace camtap_python {

namespace {

// A rate as the device states it (30, not 30.00003 from its interval of 333333 x 100 ns).
double statedRate(double fps) {
    long long numerator = 0;
    long long denominator = 1;
    if (!camtap_text::rateFraction(fps, numerator, denominator)) {
        return fps;
    }
    return static_cast<double>(numerator) / static_cast<double>(denominator);
}

// The library's watch with its changes queued for Python. The callback runs on the
// notification thread and touches only the queue, never Python (it holds no GIL).
class watchQueue {
  public:
    watchQueue() {
        if (!watch_.start(&watchQueue::told, this)) {
            throw std::runtime_error(watch_.failure);
        }
    }
    ~watchQueue() { close(); }

    void close() {
        py::gil_scoped_release unlocked;
        watch_.stop();
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
        added_.notify_all();
    }

    // The next change as (arrived, device tuple), waiting up to `timeout` seconds (None: no
    // limit) with the GIL released; None at the time-out or once closed.
    py::object next(std::optional<double> timeout) {
        std::optional<deviceChange> change;
        {
            py::gil_scoped_release unlocked;
            std::unique_lock<std::mutex> lock(mutex_);
            auto ready = [&] { return closed_ || !changes_.empty(); };
            if (timeout) {
                added_.wait_for(lock, std::chrono::duration<double>(*timeout > 0 ? *timeout : 0),
                                ready);
            } else {
                added_.wait(lock, ready);
            }
            if (!changes_.empty()) {
                change = std::move(changes_.front());
                changes_.pop_front();
            }
        }
        if (!change) {
            return py::none();
        }
        return py::make_tuple(change->arrived, describedDevice(change->index, change->device));
    }

    py::list present() {
        py::list devices;
        std::vector<deviceDescription> now = watch_.present();
        for (size_t i = 0; i < now.size(); i++) {
            devices.append(describedDevice(static_cast<int>(i), now[i]));
        }
        return devices;
    }

    unsigned long changes() const { return watch_.changes(); }

  private:
    static void told(const deviceChange& change, void* context) {
        auto* self = static_cast<watchQueue*>(context);
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->changes_.push_back(change);
        self->added_.notify_all();
    }

    deviceWatch watch_;
    std::mutex mutex_;
    std::condition_variable added_;
    std::deque<deviceChange> changes_; // mutex_: filled by the notification thread
    bool closed_ = false;              // mutex_
};

} // namespace

py::tuple describedDevice(int index, const deviceDescription& d) {
    py::list modes;
    for (const deviceMode& mode : d.modes) {
        modes.append(py::make_tuple(camtap_text::formatText(mode.format), mode.minWidth,
                                    mode.minHeight, mode.maxWidth, mode.maxHeight, mode.stepWidth,
                                    mode.stepHeight, statedRate(mode.minFps),
                                    statedRate(mode.maxFps), camtap_text::modeText(mode)));
    }
    py::list lines;
    for (const std::string& line : camtap_text::modeLines(d.modes)) {
        lines.append(line);
    }
    return py::make_tuple(index, d.name, d.path, d.node, modes, camtap_text::modesInShort(d.modes),
                          lines, d.id, d.bus, d.port, d.vendorId, d.productId, d.serial, d.driver);
}

void bindDeviceWatch(py::module_& module) {
    py::class_<watchQueue>(module, "DeviceWatch")
        .def(py::init<>())
        .def("close", &watchQueue::close)
        .def("next", &watchQueue::next, py::arg("timeout") = py::none())
        .def("present", &watchQueue::present)
        .def_property_readonly("changes", &watchQueue::changes);
}

} // namespace camtap_python
