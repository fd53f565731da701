// Devices as Python sees them, and the watch of devices arriving and going.
#pragma once

#include "camTap.h"

#include <pybind11/pybind11.h>

namespace camtap_python {

// (index, name, path, node, modes, modes in short, the lines of its modes grouped, id, bus,
// port, vendor_id, product_id, serial, driver), each mode as (format, min_width, min_height,
// max_width, max_height, step_width, step_height, min_fps, max_fps, text).
pybind11::tuple describedDevice(int index, const deviceDescription& device);

// _camtap.DeviceWatch.
void bindDeviceWatch(pybind11::module_& module);

} // namespace camtap_python
