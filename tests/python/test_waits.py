"""camtap.wait_any: the cameras with a frame waiting, whichever delivery mode they use; none at
the time-out; the GIL released while waiting; closed cameras and bad input refused."""

import threading

import pytest

import camtap
from conftest import install, virtual_camera


def silent_and_live():
    install(virtual_camera(32, 24, friendly_name="Silent", delivers=False),
            virtual_camera(32, 24, friendly_name="Live"))


@pytest.mark.parametrize("live_push", [True, False])
def test_returns_the_camera_with_a_frame(live_push):
    silent_and_live()
    with camtap.Camera(0) as silent, camtap.Camera(1, push=live_push) as live:
        for _ in range(3):
            assert camtap.wait_any([silent, live], 5) == [live]
            live.read(5)
        assert camtap.wait_any([live, silent], 5) == [live]


def test_none_at_the_time_out():
    install(virtual_camera(32, 24, delivers=False), virtual_camera(32, 24, delivers=False))
    with camtap.Camera(0) as a, camtap.Camera(1) as b:
        assert camtap.wait_any([a, b], 0.3) == []
        assert camtap.wait_any([a, b], 0) == []


# The closing thread runs while the other waits: a wait that kept the GIL would block it until
# its time-out, and return no camera instead of raising.
def test_a_close_from_another_thread_ends_the_wait():
    install(virtual_camera(32, 24, delivers=False))
    cam = camtap.Camera(0)
    closer = threading.Timer(0.2, cam.close)
    closer.start()
    with pytest.raises(camtap.CameraClosedError):
        camtap.wait_any([cam], 60)
    closer.join()
    assert cam.closed
    with pytest.raises(camtap.CameraClosedError):
        camtap.wait_any([cam], 1)


def test_bad_input_is_refused():
    install(virtual_camera(32, 24))
    with camtap.Camera(0) as cam:
        with pytest.raises(ValueError):
            camtap.wait_any([cam], -1)
        with pytest.raises(ValueError):
            camtap.wait_any([], 1)
        with pytest.raises(TypeError):
            camtap.wait_any([cam, "camera"], 1)


# A read after a pause gets the newest frame: the frames that came meanwhile replaced the one
# waiting (the first of them would be one number after the last read).
def test_a_read_after_a_pause_gets_the_newest_frame():
    install(virtual_camera(32, 24, fps=60.0))
    with camtap.Camera(0) as cam:
        first = cam.read(5)
        threading.Event().wait(1.0)
        later = cam.read(5)
        assert later.number >= first.number + 3
