"""Camera.controls: the mapping of names to controls, assignment that switches automatic off
first and reports what the device took, exceptions naming the control, resets, and settings
set again when the slot is opened next."""

import pytest

import camtap
import _camtap_testing as testing
from conftest import install, virtual_camera


def cluster_camera():
    # A driver that drops a manual value sent while automatic is on: only the right order
    # reaches the value.
    return virtual_camera(friendly_name="Cluster Cam", focus_control=True,
                          white_balance_control=True, power_line_control=True,
                          mode_before_value=True)


@pytest.fixture
def camera():
    install(cluster_camera())
    with camtap.Camera(0) as opened:
        yield opened
        # The process's library keeps what was set for the slot's next open: forget it.
        if not opened.closed:
            opened.controls.reset()


def fields(control):
    return (control.name, control.kind, control.value, control.minimum, control.maximum,
            control.step, control.default, control.auto, control.inactive, control.unit)


def test_the_mapping_holds_every_control_in_order(camera):
    controls = camera.controls
    assert [fields(c) for c in controls.values()] == [
        ("brightness", "integer", 0, -100, 100, 1, 0, None, False, ""),
        ("contrast", "integer", 100, 0, 200, 1, 100, None, False, ""),
        ("hue", "integer", 0, -180, 180, 1, 0, None, False, ""),
        ("saturation", "integer", 100, 0, 200, 1, 100, None, False, ""),
        ("white_balance", "integer", 4600, 2800, 6500, 10, 4600, True, True, "K"),
        ("exposure", "integer", -5, -10, -1, 1, -5, True, True, "log2 s"),
        ("focus", "integer", 0, 0, 250, 5, 0, True, True, ""),
        ("power_line_frequency", "menu", 2, 0, 2, 1, 2, None, False, ""),
    ]
    assert list(controls) == [c.name for c in controls.values()]
    assert len(controls) == 8
    assert "focus" in controls and "zoom" not in controls and 3 not in controls
    assert controls["power_line_frequency"].menu == {0: "Disabled", 1: "50 Hz", 2: "60 Hz"}
    assert controls.get("zoom") is None


@pytest.mark.parametrize("name, value, expected, auto", [
    ("exposure", -7, -7, False),
    ("focus", 100, 100, False),
    ("focus", 102, 100, False),          # off the step: rounded by the device
    ("white_balance", 5005, 5010, False),
    ("brightness", -40, -40, None),      # no automatic setting
    ("power_line_frequency", 0, 0, None),
    ("focus", "auto", 0, True),
])
def test_assignment_reports_what_the_device_took(camera, name, value, expected, auto):
    camera.controls[name] = value
    control = camera.controls[name]
    assert (control.value, control.auto) == (expected, auto)
    assert camera.controls.set(name, value) == control


def test_automatic_off_keeps_the_value(camera):
    camera.controls["white_balance"] = 3000
    assert camera.controls.set_auto("white_balance").auto is True
    off = camera.controls.set_auto("white_balance", False)
    assert (off.value, off.auto, off.inactive) == (3000, False, False)


@pytest.mark.parametrize("name, value, error, message", [
    ("zoom", 1, camtap.UnknownControlError,
     'device 0 (Cluster Cam), control "zoom": the device has no such control'),
    ("focus", 300, camtap.ControlError,
     'device 0 (Cluster Cam), control "focus": 300 is outside its range 0..250'),
    ("power_line_frequency", 7, camtap.ControlError,
     'device 0 (Cluster Cam), control "power_line_frequency": 7 is not one of its menu\'s '
     'entries'),
    ("brightness", "auto", camtap.ControlError,
     'device 0 (Cluster Cam), control "brightness": it has no automatic setting'),
    ("focus", "manual", ValueError, 'a control is set to a whole number or "auto", not '
     "'manual'"),
    ("focus", 1.5, TypeError, 'control focus is set to a whole number or "auto"'),
])
def test_refusals_raise_naming_the_control(camera, name, value, error, message):
    before = camera.controls.values()
    with pytest.raises(error) as raised:
        camera.controls[name] = value
    assert str(raised.value) == message
    assert camera.controls.values() == before


def test_unknown_names_are_key_errors(camera):
    with pytest.raises(KeyError):
        camera.controls["zoom"]
    with pytest.raises(TypeError):
        camera.controls[3]


def test_a_closed_camera_raises(camera):
    controls = camera.controls
    camera.close()
    with pytest.raises(camtap.CameraClosedError):
        controls["focus"]
    with pytest.raises(camtap.CameraClosedError):
        controls["focus"] = 5


def test_reset_puts_back_the_defaults(camera):
    defaults = camera.controls.values()
    camera.controls["focus"] = 200
    camera.controls["brightness"] = 10
    camera.controls.reset("focus")
    assert camera.controls["focus"] == defaults[6]
    assert camera.controls["brightness"].value == 10
    camera.controls.reset()
    assert camera.controls.values() == defaults


def test_settings_come_back_at_the_next_open_of_the_slot():
    install(cluster_camera())
    with camtap.Camera(0) as first:
        first.controls["focus"] = 120
        first.controls["power_line_frequency"] = 1
        set_ = first.controls.values()
    # A replug puts the camera back to its defaults.
    testing.reset()
    install(cluster_camera())
    with camtap.Camera(0) as again:
        assert again.controls.values() == set_
        again.controls.reset()
