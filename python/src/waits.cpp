// camtap.wait_any: a wait on several cameras for the first frame, the GIL released. The library
// wakes the wait when a frame arrives; it waits in slices of at most 50 ms so that a close from
// another thread, or Ctrl-C, is seen within one.
#include "device.h"

#include <chrono>

namespace py = pybind11;

namespace camtap_python {

namespace {

using clock = std::chrono::steady_clock;

constexpr int sliceMs = 50;

} // namespace

std::vector<int> waitAny(const std::vector<Device*>& devices, std::optional<double> timeout) {
    // Written as a negation so that NaN, which fails every comparison, is refused along with
    // negative numbers.
    if (timeout && !(*timeout >= 0)) {
        throw py::value_error("timeout must be a number of seconds, 0 or more, or None");
    }
    if (devices.empty()) {
        throw py::value_error("wait_any needs at least one camera");
    }
    clock::time_point deadline = clock::time_point::max();
    // A timeout of 1e9 seconds or more, infinity included, keeps the far deadline: converting a
    // huge double to clock ticks could overflow.
    if (timeout && *timeout < 1e9) {
        deadline = clock::now() + std::chrono::duration_cast<clock::duration>(
                                      std::chrono::duration<double>(*timeout));
    }
    std::vector<int> ready;
    bool closed = false;
    std::vector<camTap*> objects(devices.size());
    std::vector<int> ids(devices.size());
    for (;;) {
        {
            py::gil_scoped_release release;
            // Counts the devices whose beginWait succeeded; if one fails, only those before it are
            // given endWait below.
            size_t counted = 0;
            for (; counted < devices.size(); ++counted) {
                if (!devices[counted]->beginWait(objects[counted])) {
                    closed = true;
                    break;
                }
                ids[counted] = devices[counted]->index();
            }
            if (!closed) {
                clock::duration left = deadline - clock::now();
                long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(left).count();
                // With 120 ms left the slices are 50, 50 and about 20 ms; a timeout of 0 still
                // makes one pass, with a slice of 0.
                int slice = static_cast<int>(std::max(0LL, std::min<long long>(ms, sliceMs)));
                int first = camTap::waitForFrames(objects.data(), ids.data(),
                                                  static_cast<int>(devices.size()), slice);
                if (first >= 0) {
                    // The wait names one device only, so each is asked again without waiting; the
                    // positions come out in ascending order.
                    for (size_t i = 0; i < devices.size(); ++i) {
                        if (objects[i]->waitForFrame(ids[i], 0)) {
                            ready.push_back(static_cast<int>(i));
                        }
                    }
                } else if (first == -2) {
                    closed = true; // lost in the meantime
                }
            }
            // Pairs every successful beginWait before anything below can throw or return.
            for (size_t i = 0; i < counted; ++i) {
                devices[i]->endWait();
            }
        }
        if (closed) {
            throw error{failure::closed, "a camera waited on is closed"};
        }
        // At the deadline the list returned is empty.
        if (!ready.empty() || clock::now() >= deadline) {
            return ready;
        }
        // Needs the GIL, held again here; a signal handler that raised, as for Ctrl-C, ends the
        // wait with its exception.
        if (PyErr_CheckSignals() != 0) {
            throw py::error_already_set();
        }
    }
}

} // namespace camtap_python
