// _camtap_testing: the platform's test-control interface for the Python tests and benchmark
// (virtual cameras, their expected pictures, faults, call counts, live objects, property
// frames), and the library's own GetPixels loop as the benchmark's reference. Built only with
// the tests; it shares the library and the platform with camtap._camtap.
#include "camTap.h"
#include "win32/testing.h"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

namespace py = pybind11;
namespace pt = platform_testing;

namespace {

// A picture as the camera delivers it (blue-green-red, bottom row first unless topDown), as
// a (height, width, 3) array.
py::array_t<std::uint8_t> expectedFrame(const pt::VirtualCamera& camera, std::uint32_t number,
                                        int input) {
    // The shape comes from the camera's own height and width while the bytes come from the
    // platform, so the two have to agree before anything is copied.
    std::vector<std::uint8_t> bytes = pt::expectedFrame(camera, number, input);
    py::array_t<std::uint8_t> picture({camera.height, camera.width, 3});
    // The array holds height x width x 3 bytes, 921600 for a 640 x 480 camera. A shorter vector
    // would make the copy below read past its end, a longer one would overrun the array.
    if (bytes.size() != static_cast<size_t>(picture.size())) {
        throw std::runtime_error("the expected frame has an unexpected size");
    }
    // The array owns its memory, so the picture outlives the local vector.
    std::memcpy(picture.mutable_data(), bytes.data(), bytes.size());
    return picture;
}

// The c_style flag makes pybind11 hand over contiguous rows, copying a strided or flipped view
// first, so data() can be read as one packed block. Returns the number found in the picture, or
// None.
py::object readFrameNumber(const py::array_t<std::uint8_t, py::array::c_style>& bgrBottomUp) {
    // The number of dimensions is tested first, because shape(2) throws an index error of its own
    // on an array with fewer than three.
    if (bgrBottomUp.ndim() != 3 || bgrBottomUp.shape(2) != 3) {
        throw std::invalid_argument("a frame is a (height, width, 3) array");
    }
    std::uint32_t number = 0;
    // NumPy's shape is (height, width, channels), so the width passed first is shape(1) and the
    // height shape(0).
    if (!pt::readFrameNumber(bgrBottomUp.data(), static_cast<int>(bgrBottomUp.shape(1)),
                             static_cast<int>(bgrBottomUp.shape(0)), &number)) {
        // None keeps "no number could be read" apart from a frame whose number is 0.
        return py::none();
    }
    return py::int_(number);
}

// The library collecting frames into one buffer of the caller's, as a C++ application does:
// the reference the Python read is measured against.
class getPixelsLoop {
  public:
    using clock = std::chrono::steady_clock;

    // `modeSet`: a mode of zeros set before the open, as camtap does in buffered mode.
    getPixelsLoop(int index, bool push, bool modeSet) : index_(index) {
        library_.setUseCallback(push);
        // Without modeSet the && skips setMode altogether, so the device is opened with no mode
        // call made before it.
        if (modeSet && !library_.setMode(index, 0, 0, 0, 0)) {
            throw std::runtime_error("setMode failed");
        }
        // A throw here leaves no object behind: the members already built are destroyed and Python
        // gets a RuntimeError.
        if (!library_.openDevice(index)) {
            throw std::runtime_error("device " + std::to_string(index) + " did not open");
        }
        // Sized once, after the open, for the frame size the library reports. GetPixels is given
        // only the pointer, so the buffer has to hold a whole frame.
        buffer_.resize(static_cast<size_t>(library_.frameSize(index)));
    }
    // Seconds for `count` collections one after the other.
    double run(int count, bool swapRedBlue, bool flipRows) {
        // The loop touches no Python object, so other Python threads may run meanwhile. If collect
        // throws, unwinding takes the GIL back before pybind11 turns the exception into a Python
        // one.
        py::gil_scoped_release release;
        clock::time_point begin = clock::now();
        for (int i = 0; i < count; ++i) {
            collect(swapRedBlue, flipRows);
        }
        // The total, not the time per frame: 300 collections that return 10.0 ran at 30 a second.
        return std::chrono::duration<double>(clock::now() - begin).count();
    }
    void close() { library_.closeDevice(index_); }

  private:
    // The first failure ends the whole run by an exception, so a time that run returns covers
    // exactly `count` successful collections.
    void collect(bool swapRedBlue, bool flipRows) {
        if (!library_.GetPixels(index_, buffer_.data(), swapRedBlue, flipRows)) {
            throw std::runtime_error("GetPixels failed");
        }
    }

    camTap library_;
    int index_;
    std::vector<unsigned char> buffer_;
};

} // namespace

// The name given here must match the extension file's name, since Python looks for an init
// function called PyInit__camtap_testing.
PYBIND11_MODULE(_camtap_testing, module) {
    py::enum_<pt::PixelFormat>(module, "PixelFormat")
        .value("RGB24", pt::PixelFormat::RGB24)
        .value("YUY2", pt::PixelFormat::YUY2)
        .value("MJPG", pt::PixelFormat::MJPG)
        .value("GREY", pt::PixelFormat::GREY)
        .value("Y16", pt::PixelFormat::Y16);

    // Python can set the four values only through the constructor; no attribute is bound, so a
    // different mode means a new object.
    py::class_<pt::CameraMode>(module, "CameraMode")
        .def(py::init([](pt::PixelFormat format, int width, int height, double fps) {
                 pt::CameraMode mode;
                 mode.format = format;
                 mode.width = width;
                 mode.height = height;
                 mode.framesPerSecond = fps;
                 return mode;
             }),
             py::arg("format"), py::arg("width"), py::arg("height"), py::arg("fps"));

    // Built with the platform's defaults, then adjusted attribute by attribute. pybind11/stl.h
    // converts STL containers by copying, so a container field must be assigned whole: appending
    // to the list read from it changes only the copy.
    py::class_<pt::VirtualCamera>(module, "VirtualCamera")
        .def(py::init<>())
        .def_readwrite("friendly_name", &pt::VirtualCamera::friendlyName)
        .def_readwrite("has_friendly_name", &pt::VirtualCamera::hasFriendlyName)
        .def_readwrite("description", &pt::VirtualCamera::description)
        .def_readwrite("device_path", &pt::VirtualCamera::devicePath)
        .def_readwrite("properties", &pt::VirtualCamera::properties)
        .def_readwrite("width", &pt::VirtualCamera::width)
        .def_readwrite("height", &pt::VirtualCamera::height)
        .def_readwrite("format", &pt::VirtualCamera::format)
        .def_readwrite("top_down", &pt::VirtualCamera::topDown)
        .def_readwrite("frames_per_second", &pt::VirtualCamera::framesPerSecond)
        .def_readwrite("preview_pin", &pt::VirtualCamera::previewPin)
        .def_readwrite("run_async", &pt::VirtualCamera::runAsync)
        .def_readwrite("delivers", &pt::VirtualCamera::delivers)
        .def_readwrite("property_pages", &pt::VirtualCamera::propertyPages)
        .def_readwrite("focus_control", &pt::VirtualCamera::focusControl)
        .def_readwrite("white_balance_control", &pt::VirtualCamera::whiteBalanceControl)
        .def_readwrite("power_line_control", &pt::VirtualCamera::powerLineControl)
        .def_readwrite("mode_before_value", &pt::VirtualCamera::modeBeforeValue)
        .def_readwrite("modes", &pt::VirtualCamera::modes);

    module.def("install_cameras", &pt::installCameras, py::arg("cameras"));
    module.def("remove_cameras", &pt::removeCameras);
    module.def("default_camera", &pt::defaultCamera, py::arg("index"));
    // The lambda fixes the call to one without arguments, so Python can pass none.
    module.def("multi_mode_webcam", [] { return pt::multiModeWebcam(); });
    module.def("reset", &pt::reset);
    module.def("expected_frame", &expectedFrame, py::arg("camera"), py::arg("number"),
               py::arg("input") = 0);
    module.def("read_frame_number", &readFrameNumber, py::arg("bgr_bottom_up"));
    // The bytes of the sample the camera sends for that frame, in its own format.
    module.def(
        "sample_frame",
        [](const pt::VirtualCamera& camera, std::uint32_t number) {
            // The length is passed explicitly, so zero bytes inside the sample do not cut it
            // short.
            std::vector<std::uint8_t> bytes = pt::sampleFrame(camera, number);
            return py::bytes(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        },
        py::arg("camera"), py::arg("number"));

    // A function pointer carries no default arguments, so the ones Python may leave out are stated
    // here.
    module.def("fail_call", &pt::failCall, py::arg("name"), py::arg("result"),
               py::arg("from_call") = 1, py::arg("once") = true);
    module.def("clear_faults", &pt::clearFaults);
    module.def("call_count", &pt::callCount, py::arg("name"));
    module.def("clear_call_log", &pt::clearCallLog);

    module.def("live_objects", &pt::liveObjects);
    module.def("live_object_names", &pt::liveObjectNames);

    module.def("set_invisible_property_frames", &pt::setInvisiblePropertyFrames,
               py::arg("invisible"));
    // Each frame becomes a (caption, page count) tuple, which spares a binding for PropertyFrame.
    // The list is a snapshot and does not follow frames opened or closed later.
    module.def("open_property_frames", [] {
        std::vector<py::tuple> frames;
        for (const pt::PropertyFrame& frame : pt::openPropertyFrames()) {
            frames.push_back(py::make_tuple(frame.caption, frame.pageCount));
        }
        return frames;
    });
    // The guard releases the GIL only around the C++ call, after the arguments are converted, so
    // other Python threads can go on while this one waits.
    module.def("wait_for_property_frames", &pt::waitForPropertyFrames, py::arg("count"),
               py::arg("timeout_ms"), py::call_guard<py::gil_scoped_release>());
    module.def("close_all_property_frames", &pt::closeAllPropertyFrames,
               py::call_guard<py::gil_scoped_release>());

    // run has no call guard because it releases the GIL itself; releasing it a second time on the
    // same thread would be an error.
    py::class_<getPixelsLoop>(module, "GetPixelsLoop")
        .def(py::init<int, bool, bool>(), py::arg("index"), py::arg("push"), py::arg("mode_set"))
        .def("run", &getPixelsLoop::run, py::arg("count"), py::arg("swap_red_blue"),
             py::arg("flip_rows"))

        .def("close", &getPixelsLoop::close);
}
