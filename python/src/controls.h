// A camera's controls for the package's Camera.controls: the device's controls as dictionaries,
// set, switched to automatic and reset through the library, errors as `error`.
#pragma once

#include "device.h"

#include <pybind11/pybind11.h>

namespace camtap_python {

// Adds the control methods to the extension's Device: _controls(), _control(name),
// _set_control(name, value), _set_control_auto(name, on), _reset_controls(name=None); each
// control a dict of name, kind, value, minimum, maximum, step, default, auto (None without an
// automatic setting), read_only, inactive, menu ({value: entry}), unit, driver_unit and
// driver_value (None where the driver counts as the interface does).
void bindControls(pybind11::class_<Device>& device);

} // namespace camtap_python
