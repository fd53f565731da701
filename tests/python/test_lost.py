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
