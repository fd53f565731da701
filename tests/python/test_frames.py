"""Frames: the virtual camera's picture in every layout and delivery mode, their numbers and
times, iteration, and reading into an array of the caller's."""

import gc
import time
import weakref

import numpy
import pytest

import camtap
import _camtap_testing as testing
from conftest import install, virtual_camera


def delivered_layout(frame, bgr, bottom_up):
    """The frame as the camera delivers it: blue-green-red, bottom row first."""
    bgr_frame = frame if bgr else frame[..., ::-1]
    return numpy.ascontiguousarray(bgr_frame if bottom_up else bgr_frame[::-1])


def expected_picture(cam, picture_number):
    """The camera's picture for a frame, blue-green-red with the bottom row first."""
    picture = testing.expected_frame(cam, picture_number)
    return picture[::-1] if cam.top_down else picture


CAMERAS = {
    "RGB24": virtual_camera(160, 120, "RGB24"),
    "RGB24 top-down": virtual_camera(160, 120, "RGB24", top_down=True),
    "odd size": virtual_camera(161, 121, "RGB24"),
    "YUY2": virtual_camera(160, 120, "YUY2"),
    "MJPG": virtual_camera(160, 120, "MJPG"),
}
# Converted formats show the picture up to rounding and compression (mean difference per byte).
LOSS = {"YUY2": 4.0, "MJPG": 6.0}
LAYOUTS = [(False, False), (True, False), (False, True), (True, True)]


@pytest.mark.parametrize("bgr, bottom_up", LAYOUTS,
                         ids=["RGB top-first", "BGR top-first", "RGB bottom-first",
                              "BGR bottom-first"])
@pytest.mark.parametrize("name", CAMERAS)
@pytest.mark.parametrize("push", [True, False], ids=["push", "pull"])
def test_a_frame_is_the_cameras_picture(name, bgr, bottom_up, push):
    cam = CAMERAS[name]
    install(cam)
    with camtap.Camera(0, push=push, bgr=bgr, bottom_up=bottom_up) as camera:
        frame = camera.read()
    assert isinstance(frame, camtap.Frame)
    assert (frame.dtype, frame.shape) == (numpy.uint8, (cam.height, cam.width, 3))
    delivered = delivered_layout(frame, bgr, bottom_up)
    # The picture's counter starts at 0; the device numbers its frames from 1.
    assert testing.read_frame_number(delivered) == frame.number - 1
    expected = expected_picture(cam, frame.number - 1)
    if name in LOSS:
        difference = numpy.abs(delivered.astype(int) - expected.astype(int)).mean()
        assert difference < LOSS[name]
    else:
        assert numpy.array_equal(delivered, expected)


def test_the_top_left_of_an_rgb_frame_is_the_red_block():
    install(virtual_camera(160, 120))
    with camtap.Camera(0) as camera:
        frame = camera.read()
    # Red top-left, blue top-right, green bottom-left, white bottom-right.
    assert [frame[0, 0].tolist(), frame[0, -1].tolist(), frame[-1, 0].tolist(),
            frame[-1, -1].tolist()] == [[255, 0, 0], [0, 0, 255], [0, 255, 0], [255, 255, 255]]


@pytest.mark.parametrize("push", [True, False], ids=["push", "pull"])
def test_frames_come_numbered_and_timed_in_order(push):
    install(virtual_camera(160, 120, fps=60.0))
    with camtap.Camera(0, push=push) as camera:
        frames = [camera.read() for _ in range(5)]
    numbers = [frame.number for frame in frames]
    times = [frame.time for frame in frames]
    assert all(isinstance(n, int) and n >= 1 for n in numbers)
    assert all(isinstance(t, float) and t >= 0 for t in times)
    if push:
        # Each frame once: strictly increasing.
        assert numbers == sorted(set(numbers))
        assert times == sorted(set(times))
    else:
        # The newest frame, perhaps the same one again.
        assert numbers == sorted(numbers) and times == sorted(times)


def test_push_waits_for_the_next_frame_and_pull_takes_the_newest_again():
    # One frame an hour: the first comes at the start, the next never during the test.
    install(virtual_camera(fps=1 / 3600), virtual_camera(fps=1 / 3600))
    with camtap.Camera(0, push=True) as pushed, camtap.Camera(1, push=False) as pulled:
        assert pushed.read().number == 1
        with pytest.raises(camtap.FrameTimeoutError):
            pushed.read(timeout=0)
        first, again = pulled.read(), pulled.read(timeout=0)
        assert (first.number, again.number) == (1, 1)
        assert numpy.array_equal(first, again)


def test_iteration_yields_frames_until_the_camera_closes():
    install(virtual_camera(160, 120, fps=60.0))
    camera = camtap.Camera(0)
    numbers = []
    for frame in camera:
        numbers.append(frame.number)
        if len(numbers) == 3:
            camera.close()
    assert len(numbers) == 3 and numbers == sorted(set(numbers))



def test_a_subclass_read_is_the_one_reads_and_iteration_call():
    install(virtual_camera(160, 120, fps=60.0))

    class Counting(camtap.Camera):
        calls = 0

        def read(self, timeout=1.0, out=None):
            Counting.calls += 1
            return super().read(timeout, out)

    with Counting(0) as camera:
        first = camera.read()
        frames = [frame.number for _, frame in zip(range(2), camera)]
    assert Counting.calls == 3
    assert first.number < frames[0] < frames[1]

@pytest.mark.parametrize("make", [
    lambda shape: camtap.Frame(shape, numpy.uint8),
    lambda shape: numpy.zeros(shape, numpy.uint8),
], ids=["Frame", "ndarray"])
def test_read_fills_the_callers_array(make):
    cam = virtual_camera(160, 120)
    install(cam)
    with camtap.Camera(0) as camera:
        out = make(camera.shape)
        frame = camera.read(out=out)
        assert frame is out
        number = testing.read_frame_number(delivered_layout(out, False, False))
        assert numpy.array_equal(delivered_layout(out, False, False),
                                 expected_picture(cam, number))
        if isinstance(out, camtap.Frame):
            assert out.number == number + 1
        # Filled again by the next frame.
        camera.read(out=out)
        assert testing.read_frame_number(delivered_layout(out, False, False)) > number


@pytest.mark.parametrize("out", [
    numpy.zeros((120, 160, 3), numpy.uint16),
    numpy.zeros((120, 160, 4), numpy.uint8),
    numpy.zeros((160, 120, 3), numpy.uint8),
    numpy.zeros((120, 160), numpy.uint8),
    numpy.zeros((120, 320, 3), numpy.uint8)[:, ::2],
    numpy.zeros((120, 160, 3), numpy.uint8, order="F"),
    numpy.frombuffer(bytes(120 * 160 * 3), numpy.uint8).reshape(120, 160, 3),
], ids=["uint16", "four channels", "transposed", "two dimensions", "strided", "Fortran order",
        "read-only"])
def test_read_refuses_an_array_that_does_not_fit(out):
    install(virtual_camera(160, 120))
    before = out.copy()
    with camtap.Camera(0) as camera:
        with pytest.raises(ValueError, match=r"^a frame of this camera is a writable "
                                             r"C-contiguous uint8 array of shape \(120, 160, 3\)$"):
            camera.read(out=out)
    assert numpy.array_equal(out, before)


def test_a_frame_keeps_its_time_and_number_in_views():
    install(virtual_camera(160, 120))
    with camtap.Camera(0) as camera:
        frame = camera.read()
    view = frame[10:20, ::2]
    assert (view.number, view.time) == (frame.number, frame.time)
    assert type(numpy.asarray(frame)) is numpy.ndarray


# Frames read without out= are refilled once nothing refers to them any more.

def picture(cam, number):
    """The frame numbered `number` (from 1) as read: RGB, top row first."""
    return delivered_layout(expected_picture(cam, number - 1), False, False)


def next_frame(camera, after):
    """The first frame numbered above `after`: pull mode gives the newest again till then."""
    end = time.monotonic() + 60
    while time.monotonic() < end:
        frame = camera.read()
        if frame.number > after:
            return frame
        del frame
        time.sleep(0.001)
    pytest.fail(f"no frame after {after}")


HOLDERS = {
    "the frame": lambda frame: frame,
    "a slice": lambda frame: frame[5:50, ::3],
    "numpy.asarray": numpy.asarray,
    "a memoryview": memoryview,
    "numpy.frombuffer": lambda frame: numpy.frombuffer(frame, numpy.uint8),
    "a list": lambda frame: [frame],
}


def held_pixels(held):
    return numpy.asarray(held[0] if isinstance(held, list) else held).ravel()


@pytest.mark.parametrize("hold", HOLDERS.values(), ids=HOLDERS.keys())
@pytest.mark.parametrize("push", [True, False], ids=["push", "pull"])
def test_a_frame_something_refers_to_is_never_written_over(hold, push):
    cam = virtual_camera(160, 120, fps=60.0)
    install(cam)
    kept = []
    with camtap.Camera(0, push=push) as camera:
        number = 0
        for i in range(12):
            frame = next_frame(camera, number)
            number = frame.number
            if i % 3 == 0:
                kept.append((number, hold(frame)))
            # Only what `hold` made refers to the frame now.
            del frame
    for number, held in kept:
        assert numpy.array_equal(held_pixels(held), held_pixels(hold(picture(cam, number))))


def test_a_loop_over_frames_fills_the_same_two_arrays(monkeypatch):
    made = []
    finalize = camtap.Frame.__array_finalize__

    def counted(frame, obj):
        if obj is None:
            made.append(id(frame))
        finalize(frame, obj)

    cam = virtual_camera(160, 120, fps=60.0)
    install(cam)
    monkeypatch.setattr(camtap.Frame, "__array_finalize__", counted)
    numbers = []
    with camtap.Camera(0) as camera:
        for frame in camera:
            assert numpy.array_equal(frame, picture(cam, frame.number))
            numbers.append(frame.number)
            if len(numbers) == 20:
                break
    assert numbers == sorted(set(numbers))
    # The one the loop holds and the one being read into.
    assert len(made) == 2


def test_the_frames_a_camera_keeps_for_reuse_are_few():
    install(virtual_camera(160, 120, fps=60.0))
    with camtap.Camera(0) as camera:
        held = [camera.read() for _ in range(12)]
        del held
        gc.collect()
        left = [o for o in gc.get_objects() if type(o) is camtap.Frame]
        assert 1 <= len(left) <= 4
        # Read into again, the camera's frames being nobody else's.
        ids = {id(frame) for frame in left}
        del left
        assert {id(camera.read()) for _ in range(5)} <= ids


def test_a_refilled_frame_carries_nothing_of_its_reader_before():
    cam = virtual_camera(160, 120, fps=60.0)
    install(cam)
    with camtap.Camera(0) as camera:
        frame = camera.read()
        first, frame_id = frame.number, id(frame)
        frame.note = "seen"
        frame[:] = 0
        del frame
        again = camera.read()
    assert id(again) == frame_id and again.number > first
    assert not hasattr(again, "note")
    assert numpy.array_equal(again, picture(cam, again.number))


def made_read_only(frame):
    frame.flags.writeable = False


def flattened(frame):
    frame.shape = (-1,)


@pytest.mark.parametrize("change", [made_read_only, flattened])
def test_a_frame_changed_in_place_is_not_read_into_again(change):
    install(virtual_camera(160, 120, fps=60.0))
    with camtap.Camera(0) as camera:
        frame = camera.read()
        change(frame)
        del frame
        again = camera.read()
    assert again.flags.writeable and again.flags.c_contiguous
    assert again.shape == (120, 160, 3)


def test_a_frame_only_weakly_referred_to_goes_when_dropped():
    install(virtual_camera(160, 120, fps=60.0))
    with camtap.Camera(0) as camera:
        frame = camera.read()
        watched = weakref.ref(frame)
        del frame
        camera.read()
        assert watched() is None
