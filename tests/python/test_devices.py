"""camtap.devices() and what an open Camera says about its device."""

import warnings
from fractions import Fraction

import pytest

import camtap
import _camtap_testing as testing
from conftest import camera_path, install, virtual_camera


def mode(fmt, width, height, fps, text):
    return camtap.Mode(fmt, (width, height), (width, height), (0, 0),
                       pytest.approx(fps, rel=1e-4), pytest.approx(fps, rel=1e-4), text)


def test_lists_every_device_with_its_modes_in_index_order():
    install(virtual_camera(160, 120, "RGB24", 30.0, friendly_name="Left"),
            virtual_camera(320, 240, "YUY2", 15.0, friendly_name="Middle"),
            virtual_camera(640, 480, "MJPG", 60.0, friendly_name="Right"))
    assert camtap.devices() == [
        camtap.Device(0, "Left", camera_path(0), "",
                      [mode("BGR3", 160, 120, 30, "160 x 120 BGR3 at 30 fps")]),
        camtap.Device(1, "Middle", camera_path(1), "",
                      [mode("YUY2", 320, 240, 15, "320 x 240 YUY2 at 15 fps")]),
        camtap.Device(2, "Right", camera_path(2), "",
                      [mode("MJPG", 640, 480, 60, "640 x 480 MJPG at 60 fps")]),
    ]
    assert str(camtap.devices()[2].modes[0]) == "640 x 480 MJPG at 60 fps"


@pytest.mark.parametrize("fields, name", [
    ({"friendly_name": "Named"}, "Named"),
    ({"friendly_name": "K\u00fcche \u00b7 Kamera"}, "K\u00fcche \u00b7 Kamera"),
])
def test_names_a_device_as_the_system_does(fields, name):
    install(virtual_camera(**fields))
    assert [device.name for device in camtap.devices()] == [name]
    with camtap.Camera(0) as camera:
        assert camera.name == name


def test_names_a_device_without_a_friendly_name_by_its_description():
    install(virtual_camera(has_friendly_name=False, description="Described"))
    assert [device.name for device in camtap.devices()] == ["Described"]
    # The library binds a device by its friendly name only.
    with pytest.raises(camtap.OpenError, match=r"^device 0 \(Described\) could not be opened"):
        camtap.Camera(0)


def test_lists_nothing_without_devices():
    assert camtap.devices() == []


def test_listing_opens_nothing():
    install(virtual_camera(), virtual_camera())
    camtap.devices()
    assert testing.live_objects() == 0
    with camtap.Camera(1) as camera:
        assert [device.index for device in camtap.devices()] == [0, 1]
        assert not camera.closed


@pytest.mark.parametrize("how", ["index", "path", "device"])
def test_opens_a_device_by_index_path_or_listing(how):
    install(virtual_camera(160, 120, friendly_name="First"),
            virtual_camera(320, 240, friendly_name="Second"))
    target = {"index": 1, "path": camera_path(1), "device": camtap.devices()[1]}[how]
    with camtap.Camera(target) as camera:
        assert (camera.index, camera.name, camera.path, camera.size) == \
            (1, "Second", camera_path(1), (320, 240))


@pytest.mark.parametrize("cam, asked, size, fmt", [
    (virtual_camera(320, 240, "RGB24", 30.0), {}, (320, 240), "BGR3"),
    (virtual_camera(640, 480, "YUY2", 15.0), {}, (640, 480), "YUY2"),
    (virtual_camera(176, 144, "MJPG", 25.0), {}, (176, 144), "MJPG"),
    # A mode asked for: the library sets it; the camera reports what the device delivers.
    (virtual_camera(320, 240, "YUY2", 15.0), {"size": (320, 240), "fps": 15, "format": "YUYV"},
     (320, 240), "YUY2"),
    (virtual_camera(320, 240, "RGB24", 30.0), {"format": "RGB24"}, (320, 240), "BGR3"),
])
@pytest.mark.parametrize("push", [True, False])
def test_a_camera_tells_its_mode(cam, asked, size, fmt, push):
    install(cam)
    with camtap.Camera(0, push=push, **asked) as camera:
        assert (camera.size, camera.width, camera.height, camera.shape, camera.format) == \
            (size, size[0], size[1], (size[1], size[0], 3), fmt)
        assert camera.fps == pytest.approx(cam.frames_per_second, rel=1e-4)
        assert camera.push is push
        assert repr(camera) == (f"<camtap.Camera 0 (camTap Virtual Camera): "
                                f"{size[0]} x {size[1]} {fmt}, open>")
    assert repr(camera).endswith(", closed>")


WEBCAM = "device 0 (camTap Virtual Webcam)"


# The webcam offers 640x480 YUY2 at 30 (its own), 1280x720 MJPG at 30 and YUY2 at 10,
# 1920x1080 MJPG at 30 and 320x240 RGB24 at 60.
@pytest.mark.parametrize("asked, size, fmt, fps, nearest_to", [
    ({"size": (320, 240)}, (320, 240), "BGR3", 60, None),
    ({"size": (1280, 720), "fps": 10}, (1280, 720), "YUY2", 10, None),
    ({"format": "MJPG"}, (1280, 720), "MJPG", 30, None),
    # Nearest in area: 640x480 is 292,800 pixels off 1000x600, 1280x720 321,600.
    ({"size": (1000, 600)}, (640, 480), "YUY2", 30, "1000 x 600"),
    # A rate the current size does not reach: the nearest it does.
    ({"fps": 60}, (640, 480), "YUY2", 30, "60 fps"),
    ({"size": (1920, 1080), "fps": 24}, (1920, 1080), "MJPG", 30, "1920 x 1080 at 24 fps"),
])
@pytest.mark.parametrize("push", [True, False], ids=["push", "pull"])
def test_the_nearest_mode_by_default_and_exact_on_request(asked, size, fmt, fps, nearest_to,
                                                          push):
    install(testing.multi_mode_webcam())
    chosen = f"{size[0]} x {size[1]} {fmt} at {fps} fps"
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        with camtap.Camera(0, push=push, **asked) as camera:
            assert (camera.size, camera.format, camera.fps) == (size, fmt, fps)
            assert camera.read().shape == (size[1], size[0], 3)
    said = [(w.category, str(w.message), w.filename) for w in caught]
    if nearest_to is None:
        assert said == []
        with camtap.Camera(0, push=push, exact=True, **asked) as camera:
            assert (camera.size, camera.format) == (size, fmt)
    else:
        assert said == [(camtap.ModeWarning,
                         f"{WEBCAM} delivers {chosen}, the nearest it offers to {nearest_to}",
                         __file__)]
        with pytest.raises(camtap.ModeNotOfferedError) as raised:
            camtap.Camera(0, push=push, exact=True, **asked)
        assert str(raised.value).startswith(f"{WEBCAM} ")


@pytest.mark.parametrize("rate, fps, fraction", [
    (30.0, 30.0, Fraction(30)),
    (25.0, 25.0, Fraction(25)),
    (7.5, 7.5, Fraction(15, 2)),
    # NTSC's rate, an interval of 333667 x 100 ns, which 2997/100 would give as well.
    (30000 / 1001, 30000 / 1001, Fraction(30000, 1001)),
    (12.5, 12.5, Fraction(25, 2)),
])
def test_the_rate_as_the_device_states_it(rate, fps, fraction):
    install(virtual_camera(160, 120, "RGB24", rate))
    assert [(m.min_fps, m.max_fps) for m in camtap.devices()[0].modes] == [(fps, fps)]
    with camtap.Camera(0) as camera:
        assert (camera.fps, camera.frame_rate) == (fps, fraction)


def test_a_listing_is_short_and_grouped():
    cam = virtual_camera(160, 90, "YUY2", 30.0, friendly_name="Many")
    # (The modes are a copy: assigned whole, never appended to.)
    cam.modes = ([testing.CameraMode(testing.PixelFormat.YUY2, 160 * k, 90 * k, fps)
                  for k in range(2, 13) for fps in (30.0, 15.0)] +
                 [testing.CameraMode(testing.PixelFormat.MJPG, 640, 360, 30.0)])
    install(cam)
    device, = camtap.devices()
    assert len(device.modes) == 24
    assert repr(device) == (f"camtap.Device(0, 'Many', path={camera_path(0)!r}, node='', "
                            "modes=<24 modes: YUY2 160x90..1920x1080 (12 sizes), MJPG 640x360>)")
    assert str(device).split("\n") == (
        ["device 0 (Many)", "YUY2 (YUYV 4:2:2)", "  160 x 90: 30 fps"] +
        [f"  {160 * k} x {90 * k}: 30, 15 fps" for k in range(2, 13)] +
        ["MJPG (Motion-JPEG)", "  640 x 360: 30 fps"])
    assert repr(device.modes[0]) == "<camtap.Mode 160 x 90 YUY2 at 30 fps>"
