"""A camera unplugged while it streams: lost, reads time out, and with replug=True it comes
back by itself."""

import time

import pytest

import camtap
import _camtap_testing as testing
from conftest import install, virtual_camera


def wait_for(condition, bound=10.0):
    end = time.monotonic() + bound
    while not condition() and time.monotonic() < end:
        time.sleep(0.002)
    return condition()


# Catches: a loss Python does not show, reads that go on handing out the last frame, replug
# ignored or applied without being asked for, and a replug setting a later camera in the same
# slot inherits.
@pytest.mark.parametrize("replug", [False, True])
@pytest.mark.parametrize("push", [True, False])
def test_an_unplugged_camera_is_lost_or_comes_back(replug, push):
    install(virtual_camera(friendly_name="Cam"))
    testing.fail_call("VirtualCamera::Unplug", 0, 4)
    with camtap.Camera(0, push=push, replug=replug) as camera:
        assert not camera.lost
        if replug:
            assert wait_for(lambda: camera.lost or camera.replugs == 1)
            assert wait_for(lambda: camera.replugs == 1)
            assert not camera.lost
            camera.read(timeout=5.0)
        else:
            assert wait_for(lambda: camera.lost)
            with pytest.raises(camtap.FrameTimeoutError):
                camera.read(timeout=0.2)
            assert camera.lost
            assert camera.replugs == 0
    testing.fail_call("VirtualCamera::Unplug", 0, 4)
    with camtap.Camera(0, push=push) as again:
        assert wait_for(lambda: again.lost)
        assert again.replugs == 0


# Catches: stall_timeout ignored (a hung camera never restarted), a restart not counted in
# .stalls or said more than once, frames that do not come back, a time-out that is not a
# number of seconds taken.
@pytest.mark.parametrize("push", [True, False])
def test_a_hung_camera_is_restarted_with_stall_timeout(push, capfd):
    install(virtual_camera(friendly_name="Cam"))
    camtap.set_verbose(True)
    try:
        with camtap.Camera(0, push=push, stall_timeout=0.3) as camera:
            camera.read(timeout=5.0)
            capfd.readouterr()
            testing.fail_call("VirtualCamera::Hang", 0, 2)
            assert wait_for(lambda: testing.call_count("VirtualCamera::Hang") == 1)

            def read_until_restarted():
                try:
                    camera.read(timeout=0.05)
                except camtap.FrameTimeoutError:
                    pass
                return camera.stalls >= 1

            assert wait_for(read_until_restarted)
            camera.read(timeout=5.0)
            assert camera.stalls == 1
        out = capfd.readouterr().out
    finally:
        camtap.set_verbose(False)
    assert out.count("ERROR: device 0 (Cam) stalled: no frame for 0.3 s; restarting its "
                     "stream\n") == 1, out
    with camtap.Camera(0, push=push) as unwatched:
        assert unwatched.stalls == 0
    for bad, error in ((-1, ValueError), (86401, ValueError), ("1", TypeError),
                       (True, TypeError)):
        with pytest.raises(error):
            camtap.Camera(0, stall_timeout=bad)
