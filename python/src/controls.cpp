/*
 * Gives the Python Device its control methods: list, read, set, switch to automatic and reset.
 * Each binding calls a helper that runs the library inside Device::withLibrary, with the library's
 * lock held and the GIL released, and collects plain deviceControl values. Only after that call
 * has returned, with the GIL held again, are they turned into dictionaries. A failure is thrown as
 * an error from inside the callback and passes through withLibrary, which retakes the GIL before
 * rethrowing it.
 */
#include "controls.h"

#include <pybind11/stl.h>

#include <optional>
#include <string>
#include <vector>

namespace py = pybind11;

namespace camtap_python {

namespace {

// Any kind without a case of its own is reported as "integer".
const char* kindName(int kind) {
    switch (kind) {
    case CONTROL_BOOLEAN:
        return "boolean";
    case CONTROL_MENU:
        return "menu";
    case CONTROL_BUTTON:
        return "button";
    default:
        return "integer";
    }
}

// Creates Python objects, so it must run with the GIL held, never inside a withLibrary callback.
py::dict asDict(const deviceControl& c) {
    py::dict fields;
    fields["name"] = c.name;
    fields["kind"] = kindName(c.kind);
    fields["value"] = c.value;
    fields["minimum"] = c.minimum;
    fields["maximum"] = c.maximum;
    fields["step"] = c.step;
    fields["default"] = c.defaultValue;
    // None means the control has no automatic setting, False that it has one switched off. Both
    // branches are wrapped in py::object because the conditional needs one common type.
    fields["auto"] = c.hasAuto ? py::object(py::bool_(c.autoOn)) : py::object(py::none());
    fields["read_only"] = c.readOnly;
    fields["inactive"] = c.inactive;
    py::dict menu;
    // Keyed by the entry's value, not its position, so gaps in the numbering survive. A control
    // without entries gets an empty dictionary.
    for (const deviceControlEntry& entry : c.menu) {
        menu[py::int_(entry.value)] = entry.name;
    }
    fields["menu"] = menu;
    fields["unit"] = c.unit;
    fields["driver_unit"] = c.driverUnit;
    fields["driver_value"] =
        c.driverUnit.empty() ? py::object(py::none()) : py::object(py::int_(c.driverValue));
    return fields;
}

// The library's reason as an exception: UnknownControlError when the device lists no control
// of that name, else ControlError.
[[noreturn]] void refused(camTap& library, int index, const std::string& name) {
    // Copied first, because listControls below may overwrite controlFailure. This runs inside a
    // withLibrary callback with the lock already held, so it uses the library directly: another
    // withLibrary would lock the same mutex twice.
    const std::string reason = library.controlFailure;
    std::vector<deviceControl> controls;
    bool known = false;
    if (library.listControls(index, controls)) {
        for (const deviceControl& c : controls) {
            known = known || c.name == name;
        }
    }
    throw error{known ? failure::controlRefused : failure::unknownControl, reason};
}

// The library's calls print nothing here (the module keeps `verbose` off unless asked); each
// runs under the library's lock without the GIL, and the dictionary is made with the GIL again.
std::vector<deviceControl> listed(Device& device) {
    std::vector<deviceControl> controls;
    device.withLibrary([&](camTap& library, int index) {
        if (!library.listControls(index, controls)) {
            throw error{failure::controlRefused, library.controlFailure};
        }
    });
    return controls;
}

deviceControl one(Device& device, const std::string& name) {
    deviceControl control;
    device.withLibrary([&](camTap& library, int index) {
        if (!library.getControl(index, name.c_str(), control)) {
            refused(library, index, name);
        }
    });
    return control;
}

// The library fills control in the same locked call that sets the value, so no other thread's
// change can come between setting and reporting.
deviceControl setValue(Device& device, const std::string& name, long long value) {
    deviceControl control;
    device.withLibrary([&](camTap& library, int index) {
        if (!library.setControl(index, name.c_str(), value, control)) {
            refused(library, index, name);
        }
    });
    return control;
}

deviceControl setAuto(Device& device, const std::string& name, bool on) {
    deviceControl control;
    device.withLibrary([&](camTap& library, int index) {
        if (!library.setControlAuto(index, name.c_str(), on, control)) {
            refused(library, index, name);
        }
    });
    return control;
}

void reset(Device& device, const std::optional<std::string>& name) {
    device.withLibrary([&](camTap& library, int index) {
        // Tests whether a name was given, not what it holds: None resets all controls, while an
        // empty string is still looked up as a name.
        if (name ? !library.resetControl(index, name->c_str()) : !library.resetControls(index)) {
            if (name) {
                refused(library, index, *name);
            }
            throw error{failure::controlRefused, library.controlFailure};
        }
    });
}

} // namespace

void bindControls(py::class_<Device>& device) {
    device
        .def("_controls",
             [](Device& d) {
                 py::list controls;
                 // listed() has finished, and the GIL is back, before the first dictionary is
                 // made.
                 for (const deviceControl& c : listed(d)) {
                     controls.append(asDict(c));
                 }
                 return controls;
             })
        .def(
            "_control", [](Device& d, const std::string& name) { return asDict(one(d, name)); },
            py::arg("name"))
        .def(
            "_set_control",
            [](Device& d, const std::string& name, long long value) {
                // pybind11 converts the value beforehand: a float, or an integer beyond 64 bits,
                // raises TypeError and never reaches the library.
                return asDict(setValue(d, name, value));
            },
            py::arg("name"), py::arg("value"))
        .def(
            "_set_control_auto",
            [](Device& d, const std::string& name, bool on) {
                return asDict(setAuto(d, name, on));
            },
            py::arg("name"), py::arg("on"))
        .def("_reset_controls", &reset, py::arg("name") = py::none());
}

} // namespace camtap_python
