// camtap._camtap: the extension under the package camtap, whose __init__.py builds the Python
// interface (Camera, Frame, devices, the exception classes) on it.
#include "controls.h"
#include "device.h"
#include "deviceWatch.h"
#include "modeText.h"

#include <pybind11/stl.h>

#include <exception>
#include <optional>
#include <string>
#include <variant>

namespace py = pybind11;
using namespace camtap_python;

namespace {

// The package's exception class for each kind of failure (defined in camtap/__init__.py).
const char* exceptionName(failure kind) {
    switch (kind) {
    case failure::noSuchDevice:
        return "NoSuchDeviceError";
    case failure::busy:
        return "DeviceBusyError";
    case failure::modeNotOffered:
        return "ModeNotOfferedError";
    case failure::closed:
        return "CameraClosedError";
    case failure::timeout:
        return "FrameTimeoutError";
    case failure::openFailed:
        return "OpenError";
    case failure::unknownControl:
        return "UnknownControlError";
    case failure::controlRefused:
        return "ControlError";
    case failure::lost:
        break;
    }
    return "Error";
}

void translate(std::exception_ptr thrown) {
    try {
        if (thrown) {
            std::rethrow_exception(thrown);
        }
    } catch (const error& e) {
        py::object type = py::module_::import("camtap").attr(exceptionName(e.kind));
        PyErr_SetString(type.ptr(), e.message.c_str());
    }
}

std::unique_ptr<Device> openDevice(const std::variant<int, std::string>& device, int width,
                                   int height, double fps, const std::string& format, bool exact,
                                   bool push, bool bgr, bool bottomUp, int output) {
    modeAsked mode{width, height, fps, format, exact};
    delivery how{push, bgr, bottomUp, output};
    if (const int* index = std::get_if<int>(&device)) {
        return std::make_unique<Device>(*index, mode, how);
    }
    return std::make_unique<Device>(std::get<std::string>(device), mode, how);
}

// The Device of a camtap._camtap.Device object; none before its constructor returned.
Device* deviceOf(PyObject* self) {
    try {
        return py::cast<Device*>(py::handle(self));
    } catch (const py::cast_error&) {
        return nullptr;
    }
}

// A frame a Device keeps for reuse may refer back to its camera (frame.camera = camera, say):
// the collector sees the frames, so that such a cycle is freed and the device closed.
void collectedWithItsFrames(PyHeapTypeObject* heapType) {
    PyTypeObject* type = &heapType->ht_type;
    type->tp_flags |= Py_TPFLAGS_HAVE_GC;
    type->tp_traverse = [](PyObject* self, visitproc visit, void* arg) {
        Py_VISIT(Py_TYPE(self));
        Device* device = deviceOf(self);
        return device ? device->traverseFrames(visit, arg) : 0;
    };
    type->tp_clear = [](PyObject* self) {
        if (Device* device = deviceOf(self)) {
            device->dropFrames();
        }
        return 0;
    };
}

} // namespace

PYBIND11_MODULE(_camtap, module) {
    module.doc() = "camTap's library objects and devices; use the package camtap.";
    // Quiet unless asked: a Python program's standard output is its own.
    setVerbose(false);
    py::register_exception_translator(translate);

    py::class_<Device> deviceClass =
        py::class_<Device>(module, "Device", py::custom_type_setup(collectedWithItsFrames))
            .def(py::init(&openDevice), py::arg("device"), py::arg("width"), py::arg("height"),
                 py::arg("fps"), py::arg("format"), py::arg("exact"), py::arg("push"),
                 py::arg("bgr"), py::arg("bottom_up"), py::arg("output") = CAMTAP_OUTPUT_RGB24)
            .def("close", &Device::close)
            .def_property_readonly("closed", &Device::closed)
            .def("read", &Device::read, py::arg("timeout") = 1.0, py::arg("out") = py::none(),
                 "The next frame: see camtap.Camera.read.")
            .def("show_settings", &Device::showSettings)
            .def_property_readonly("lost", &Device::lost)
            .def("set_replug", &Device::setReplug, py::arg("on"))
            .def_property_readonly("replugs", &Device::replugs)
            .def("set_stall_timeout", &Device::setStallTimeout, py::arg("milliseconds"))
            .def_property_readonly("stalls", &Device::stalls)
            .def_property_readonly("index", &Device::index)
            .def_property_readonly("name", &Device::name)
            .def_property_readonly("path", &Device::path)
            .def_property_readonly("node", &Device::node)
            .def_property_readonly("width", &Device::width)
            .def_property_readonly("height", &Device::height)
            .def_property_readonly("fps", &Device::fps)
            .def_property_readonly("rate", &Device::rate)
            .def_property_readonly("choice", &Device::choice)
            .def_property_readonly("format", &Device::format);
    bindControls(deviceClass);

    // Each device as (index, name, path, node, modes, modes in short, the lines of its modes
    // grouped, id, bus, port, vendor_id, product_id, serial, driver), each mode as (format,
    // min_width, min_height, max_width, max_height, step_width, step_height, min_fps, max_fps,
    // text).
    module.def("list_devices", [] {
        py::list devices;
        for (const listedDevice& device : listDevices()) {
            devices.append(describedDevice(device.index, device.description));
        }
        return devices;
    });
    bindDeviceWatch(module);

    // The positions of the devices with a frame waiting; see camtap.wait_any.
    module.def("wait_any", &waitAny, py::arg("devices"), py::arg("timeout") = py::none());

    module.def("set_verbose", &setVerbose, py::arg("on"));
    module.def("is_verbose", &isVerbose);
    module.def("shut_down", &shutDown);
}
