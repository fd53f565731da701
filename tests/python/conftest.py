"""What the Python module's tests share: the package from the build tree, a clean platform for
each test (and a check that the test left no platform object alive), virtual cameras, and a
way to see that a thread is asleep in a read."""

import gc
import os
import platform
import subprocess
import sys
import time

import pytest

import camtap
import _camtap_testing as testing

PACKAGE = os.environ.get("CAMTAP_PYTHON_PACKAGE")


def pytest_report_header():
    return f"camtap from {os.path.dirname(camtap.__file__)}"


def pytest_configure():
    # An installed camtap earlier on the path would be tested instead of the build's.
    if PACKAGE and os.path.realpath(os.path.dirname(camtap.__file__)) != os.path.realpath(PACKAGE):
        raise pytest.UsageError(f"camtap imported from {camtap.__file__}, not from {PACKAGE}")


@pytest.fixture(autouse=True)
def clean_platform():
    testing.reset()
    testing.set_invisible_property_frames(True)
    yield
    gc.collect()
    testing.close_all_property_frames()
    # A settings thread lets its filter go just after its dialog closed.
    end = time.monotonic() + 10
    while testing.live_objects() != 0 and time.monotonic() < end:
        time.sleep(0.001)
    left = testing.live_object_names()
    testing.reset()
    assert left == [], "the test left platform objects alive"


def virtual_camera(width=160, height=120, format="RGB24", fps=30.0, **fields):
    camera = testing.VirtualCamera()
    camera.width = width
    camera.height = height
    camera.format = getattr(testing.PixelFormat, format)
    camera.frames_per_second = fps
    for name, value in fields.items():
        setattr(camera, name, value)
    return camera


def install(*cameras):
    assert testing.install_cameras(list(cameras))
    return cameras


def camera_path(index):
    return "\\\\?\\root#camtap_virtual_camera#" + str(index)


# The system call a thread sleeps in while a read waits (sleep_until on the steady clock).
SLEEP_CALLS = {"x86_64": 230, "aarch64": 115}  # clock_nanosleep


def wait_until_sleeping(thread_id, bound=60.0):
    """Returns once the thread with native id `thread_id` is asleep in clock_nanosleep, as a
    read is between its looks for a frame; fails after `bound` seconds (a hung test)."""
    call = SLEEP_CALLS[platform.machine()]
    end = time.monotonic() + bound
    while time.monotonic() < end:
        with open(f"/proc/self/task/{thread_id}/syscall") as f:
            fields = f.read().split()
        if fields and fields[0] == str(call):
            return
        time.sleep(0.001)
    pytest.fail(f"thread {thread_id} never slept in clock_nanosleep")


def run_python(script, **env):
    """Runs `script` in a fresh interpreter with this one's environment (and `env`), this
    folder on its path; returns the finished process with its output."""
    environment = dict(os.environ, **env)
    here = os.path.dirname(os.path.abspath(__file__))
    environment["PYTHONPATH"] = os.pathsep.join([here, environment.get("PYTHONPATH", "")])
    return subprocess.run([sys.executable, "-c", script], env=environment, capture_output=True,
                          text=True, timeout=120)


def teardown_lines(index, name):
    """What the library prints when it closes a device that was open."""
    return [f"SETUP: Disconnecting device {index}", "SETUP: freeing Grabber Callback",
            "SETUP: freeing Grabber  ", "SETUP: freeing Control   ",
            "SETUP: freeing Media Type  ", "SETUP: removing filter Smart Tee...",
            "SETUP: filter removed Smart Tee  ", "SETUP: removing filter NullRenderer...",
            "SETUP: filter removed NullRenderer  ", "SETUP: removing filter Sample Grabber...",
            "SETUP: filter removed Sample Grabber  ", f"SETUP: removing filter {name}...",
            f"SETUP: filter removed {name}  ", "SETUP: freeing Capture Graph ",
            "SETUP: freeing Main Graph ", f"SETUP: Device {index} disconnected and freed", ""]
