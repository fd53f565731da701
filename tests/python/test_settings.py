"""show_settings: the device's own settings dialog, on a thread of its own."""

import pytest

import camtap
import _camtap_testing as testing
from conftest import install, virtual_camera


@pytest.mark.parametrize("push", [True, False], ids=["push", "pull"])
def test_show_settings_opens_the_devices_dialog_while_frames_go_on(push):
    install(virtual_camera(fps=60.0))
    with camtap.Camera(0, push=push) as camera:
        camera.show_settings()
        assert testing.wait_for_property_frames(1, 10000)
        # The library names a filter in no graph: no caption; the camera's two pages.
        assert testing.open_property_frames() == [("", 2)]
        numbers = [camera.read().number for _ in range(3)]
        assert numbers == sorted(numbers) and numbers[0] >= 1
    # Closing the camera leaves the dialog to its user.
    assert testing.open_property_frames() == [("", 2)]
    testing.close_all_property_frames()
    assert testing.open_property_frames() == []
