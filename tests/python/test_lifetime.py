"""A camera's device is closed however the camera goes: close, with, collection, the
interpreter's exit."""

import gc
import textwrap

import numpy
import pytest

import camtap
import _camtap_testing as testing
from conftest import install, run_python, teardown_lines, virtual_camera


def dropped(camera):
    del camera


def dropped_in_a_cycle(camera):
    camera.itself = camera


def referred_to_by_a_dropped_frame(camera):
    # The frame, kept by the camera for its next read, refers to the camera in turn.
    camera.read().camera = camera


def left_in_a_function(camera):
    def read():
        return camera.read()
    read()


def closed_by_with(camera):
    with camera:
        camera.read()


@pytest.mark.parametrize("leave", [dropped, dropped_in_a_cycle, referred_to_by_a_dropped_frame,
                                   left_in_a_function, closed_by_with])
@pytest.mark.parametrize("push", [True, False], ids=["push", "pull"])
def test_a_camera_let_go_leaves_no_device_open(leave, push):
    install(virtual_camera())
    leave(camtap.Camera(0, push=push))
    gc.collect()
    assert testing.live_object_names() == []
    # Nor is the device still taken.
    with camtap.Camera(0, push=push) as camera:
        assert camera.read() is not None


def test_a_camera_in_use_stays_open():
    install(virtual_camera())
    camera = camtap.Camera(0)
    gc.collect()
    assert testing.live_objects() > 0
    assert camera.read() is not None
    camera.close()
    assert testing.live_object_names() == []


def test_a_frame_outlives_its_camera():
    cam = virtual_camera(160, 120)
    install(cam)
    with camtap.Camera(0, bgr=True, bottom_up=True) as camera:
        frame = camera.read()
    gc.collect()
    assert numpy.array_equal(frame, testing.expected_frame(cam, frame.number - 1))


AT_EXIT = textwrap.dedent("""
    import threading
    import camtap
    from conftest import install, virtual_camera

    install(virtual_camera(friendly_name="A"), virtual_camera(friendly_name="B"))
    camtap.set_verbose(True)
    pushed = camtap.Camera(0)
    pulled = camtap.Camera(1, push=False)

    def read_on():
        while True:
            pushed.read()

    reader = threading.Thread(target=read_on, daemon=True)
    reader.start()
    pulled.read()
    print("leaving", flush=True)
""")


def test_the_interpreters_exit_closes_every_device():
    child = run_python(AT_EXIT)
    assert (child.stderr, child.returncode) == ("", 0)
    lines = child.stdout.split("\n")
    # Open devices are closed in the order they were opened, a reading thread still running.
    after = lines[lines.index("leaving") + 1:]
    assert after == [""] + teardown_lines(0, "A") + [""] + teardown_lines(1, "B") + [""]


PARKED = textwrap.dedent("""
    import atexit, threading, time

    # Runs after camtap's own exit handler, and lets other threads have the GIL meanwhile.
    atexit.register(time.sleep, 0.5)
    import camtap
    from conftest import install, virtual_camera, wait_until_sleeping

    install(virtual_camera(delivers=False))
    camera = camtap.Camera(0)

    def read():
        try:
            camera.read(timeout=None)
        except camtap.CameraClosedError:
            print("returned into an interpreter on its way out", flush=True)

    reader = threading.Thread(target=read, daemon=True)
    reader.start()
    wait_until_sleeping(reader.native_id)
""")


def test_a_daemon_thread_reading_at_exit_never_returns_into_python():
    child = run_python(PARKED)
    assert (child.stdout, child.stderr, child.returncode) == ("", "", 0)


LATE = textwrap.dedent("""
    import atexit

    def open_late():
        try:
            camtap.Camera(0)
        except camtap.CameraClosedError as e:
            print(e)

    # Registered before camtap's own, so run after it.
    atexit.register(open_late)
    import camtap
    from conftest import install, virtual_camera
    install(virtual_camera())
""")


def test_no_camera_opens_once_the_interpreter_is_exiting():
    child = run_python(LATE)
    assert (child.stdout, child.stderr, child.returncode) == \
        ("camtap has shut down: the interpreter is exiting\n", "", 0)
