"""Every failure as its exception, with the reason in its text."""

import math

import numpy
import pytest

import camtap
import _camtap_testing as testing
from conftest import camera_path, install, virtual_camera

E_FAIL = -2147467259  # 0x80004005


@pytest.mark.parametrize("count, device, message", [
    (0, 0, "no device 0: no device is installed"),
    (1, 1, "no device 1: 1 device is installed"),
    (2, 2, "no device 2: 2 devices are installed"),
    (2, -1, "no device -1: 2 devices are installed"),
    (2, "\\\\?\\root#nothing#0", "no device has the path \\\\?\\root#nothing#0: 2 devices are installed"),
    (0, camera_path(0), f"no device has the path {camera_path(0)}: no device is installed"),
    # A file that is there is taken for a device node, which no virtual camera has.
    (1, "/dev/null", "no device has the node /dev/null: 1 device is installed"),
    # The library has twenty slots, one per device index.
    (21, 20, "device 20 is beyond the library's 20 slots"),
])
def test_no_such_device(count, device, message):
    install(*[virtual_camera() for _ in range(count)])
    with pytest.raises(camtap.NoSuchDeviceError) as raised:
        camtap.Camera(device)
    assert str(raised.value) == message
    assert isinstance(raised.value, LookupError) and isinstance(raised.value, camtap.Error)


@pytest.mark.parametrize("first, second", [
    ({"push": True}, {"push": True}),
    ({"push": True}, {"push": False}),
    ({"push": False}, {"push": True}),
    ({"push": False}, {"push": False}),
    ({}, {"size": (160, 120)}),
])
@pytest.mark.parametrize("by_path", [False, True], ids=["by index", "by path"])
def test_a_device_in_use_is_busy(first, second, by_path):
    install(virtual_camera(), virtual_camera(friendly_name="Second"))
    with camtap.Camera(1, **first):
        with pytest.raises(camtap.DeviceBusyError) as raised:
            camtap.Camera(camera_path(1) if by_path else 1, **second)
        assert str(raised.value) == "device 1 (Second) is in use by another camtap.Camera"
        # Another device is not.
        with camtap.Camera(0, **second):
            pass
    # Free again once closed.
    with camtap.Camera(1, **second):
        pass


@pytest.mark.parametrize("asked, message", [
    ({"size": (640, 480)}, "offers no 640 x 480"),
    ({"format": "MJPG"}, "offers no MJPG"),
    ({"fps": 60}, "offers no 60 fps"),
    ({"size": (160, 120), "format": "YUY2", "fps": 30}, "offers no 160 x 120 YUY2 at 30 fps"),
    ({"size": (160, 120), "fps": 29}, "offers no 160 x 120 at 29 fps"),
])
def test_a_mode_the_device_does_not_offer_exactly(asked, message):
    install(virtual_camera(160, 120, "RGB24", 30.0, friendly_name="Cam"))
    with pytest.raises(camtap.ModeNotOfferedError) as raised:
        camtap.Camera(0, exact=True, **asked)
    assert str(raised.value) == f"device 0 (Cam) {message}; it offers BGR3 160x120"
    assert isinstance(raised.value, ValueError)


def test_a_format_the_device_does_not_offer_is_refused_without_exact():
    install(virtual_camera(160, 120, "RGB24", 30.0, friendly_name="Cam"))
    with pytest.raises(camtap.ModeNotOfferedError) as raised:
        camtap.Camera(0, size=(160, 120), format="MJPG")
    assert str(raised.value) == "device 0 (Cam) offers no 160 x 120 MJPG; it offers BGR3 160x120"


def many_sizes_camera():
    """A camera of 12 YUY2 sizes at 30 fps and one MJPG size: the short form's fixture."""
    sizes = [(160 * k, 90 * k) for k in range(1, 13)]
    cam = virtual_camera(*sizes[0], "YUY2", 30.0, friendly_name="Many")
    cam.modes = ([testing.CameraMode(testing.PixelFormat.YUY2, w, h, fps) for w, h in sizes[1:]
                  for fps in (30.0, 15.0)] +
                 [testing.CameraMode(testing.PixelFormat.MJPG, 640, 360, 30.0)])
    return cam


def test_the_message_names_formats_and_sizes_in_short():
    install(many_sizes_camera())
    with pytest.raises(camtap.ModeNotOfferedError) as raised:
        camtap.Camera(0, format="RGB24")
    assert str(raised.value) == ("device 0 (Many) offers no BGR3; it offers "
                                 "YUY2 160x90..1920x1080 (12 sizes), MJPG 640x360")


def test_a_rate_within_a_hundredth_is_offered():
    install(virtual_camera(160, 120, "RGB24", 30.0))
    with camtap.Camera(0, fps=29.8) as camera:
        assert camera.fps == pytest.approx(30, rel=1e-4)


@pytest.mark.parametrize("name, shown", [
    ("H264", "H264"),
    # The library reads a name up to its first NUL: RGB24 with something after it is no name.
    ("RGB24\x00junk", "RGB24\\x00junk"),
    ("YUY2\x00", "YUY2\\x00"),
])
def test_an_unknown_format_name(name, shown):
    install(virtual_camera())
    with pytest.raises(ValueError) as raised:
        camtap.Camera(0, format=name)
    assert str(raised.value) == (f"camtap knows no format '{shown}' (formats are named as "
                                 "camtap.devices() shows them, e.g. 'YUY2', 'MJPG')")


@pytest.mark.parametrize("arguments, error, message", [
    ((True,), TypeError, "device is an index (int), a device path (str) or a camtap.Device"),
    ((1.0,), TypeError, "device is an index (int), a device path (str) or a camtap.Device"),
    (("",), ValueError, "a device path is not empty"),
    ((0, (0, 120)), ValueError, "size is (width, height), both above 0"),
    ((0, (160, -1)), ValueError, "size is (width, height), both above 0"),
    ((0, (160.0, 120)), TypeError, "size is (width, height) in whole pixels"),
    ((0, None, 0), ValueError, "fps is a rate above 0"),
    ((0, None, math.nan), ValueError, "fps is a rate above 0"),
    ((0, None, 1e-9), ValueError, "fps is a rate from 1/3600 to 1000 frames a second, not 1e-09"),
    ((0, None, 1000.5), ValueError,
     "fps is a rate from 1/3600 to 1000 frames a second, not 1000.5"),
    ((0, None, None, 5), TypeError, "format is a name such as 'YUY2' or 'MJPG'"),
])
def test_arguments_that_name_no_device_or_mode(arguments, error, message):
    install(virtual_camera())
    with pytest.raises(error) as raised:
        camtap.Camera(*arguments)
    assert str(raised.value) == message


@pytest.mark.parametrize("call", [
    "ICaptureGraphBuilder2::RenderStream",
    "IMediaControl::Run",
    "CoCreateInstance(CLSID_SampleGrabber)",
])
def test_a_device_that_fails_to_open(call):
    install(virtual_camera(friendly_name="Cam"))
    testing.fail_call(call, E_FAIL)
    with pytest.raises(camtap.OpenError) as raised:
        camtap.Camera(0)
    assert str(raised.value) == ("device 0 (Cam) could not be opened (camtap.set_verbose(True) "
                                 "shows the library's account)")
    testing.clear_faults()
    # The failed open left the device free.
    with camtap.Camera(0) as camera:
        assert camera.read() is not None


@pytest.mark.parametrize("use", [
    lambda camera: camera.read(),
    lambda camera: camera.read(timeout=0),
    lambda camera: camera.read(out=numpy.zeros(camera.shape, numpy.uint8)),
    lambda camera: camera.show_settings(),
], ids=["read", "read at once", "read into", "show_settings"])
def test_a_closed_camera(use):
    install(virtual_camera())
    camera = camtap.Camera(0)
    camera.close()
    with pytest.raises(camtap.CameraClosedError) as raised:
        use(camera)
    assert str(raised.value) == "the camera is closed"
    assert isinstance(raised.value, ValueError) and camera.closed
    camera.close()  # again: nothing happens


@pytest.mark.parametrize("timeout, text", [(0, "0"), (0.05, "0.05"), (0.25, "0.25")])
@pytest.mark.parametrize("push", [True, False], ids=["push", "pull"])
def test_no_frame_in_time(timeout, text, push):
    install(virtual_camera(friendly_name="Still", delivers=False))
    with camtap.Camera(0, push=push) as camera:
        with pytest.raises(camtap.FrameTimeoutError) as raised:
            camera.read(timeout=timeout)
    assert str(raised.value) == f"no frame from device 0 (Still) within {text} s"
    assert isinstance(raised.value, TimeoutError)


@pytest.mark.parametrize("timeout", [-1, -0.001, math.nan])
def test_a_time_out_that_is_no_time(timeout):
    install(virtual_camera())
    with camtap.Camera(0) as camera:
        with pytest.raises(ValueError) as raised:
            camera.read(timeout=timeout)
    assert str(raised.value) == "timeout must be a number of seconds, 0 or more, or None"
