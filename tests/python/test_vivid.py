"""The module on real V4L2 devices: the kernel's vivid driver, in the VM of
scripts/run-python-vivid-tests.sh. Elsewhere every test is skipped (failed where
CAMTAP_VIVID_REQUIRED=1 says vivid is loaded)."""

import os
import subprocess
import sys
import textwrap
import warnings
from fractions import Fraction

import numpy
import pytest

import camtap

REQUIRED = os.environ.get("CAMTAP_VIVID_REQUIRED") == "1"


def vivid_devices():
    return [device for device in camtap.devices() if device.name.startswith("vivid")]


@pytest.fixture
def vivid():
    devices = vivid_devices()
    if not devices:
        if REQUIRED:
            pytest.fail("vivid is loaded, but camtap lists no vivid device")
        pytest.skip("needs the kernel's vivid driver (scripts/run-python-vivid-tests.sh)")
    return devices


# The checks of the other files stand on virtual cameras; these devices are real.
@pytest.fixture(autouse=True)
def clean_platform():
    yield


def test_vivid_devices_are_listed_with_their_modes(vivid):
    for device in vivid:
        assert device.path and device.node.startswith("/dev/video") and device.modes
        for mode in device.modes:
            assert f" {mode.format}" in str(mode)
            assert str(mode).startswith(f"{mode.min_size[0]} x {mode.min_size[1]} ")


@pytest.mark.parametrize("push", [True, False], ids=["push", "pull"])
def test_frames_from_vivid(vivid, push):
    with camtap.Camera(vivid[0], push=push) as camera:
        frames = [camera.read(timeout=10) for _ in range(3)]
    for frame in frames:
        assert frame.shape == (camera.height, camera.width, 3)
        # Colour bars: not one flat colour.
        assert len(numpy.unique(frame.reshape(-1, 3), axis=0)) > 4
    numbers = [frame.number for frame in frames]
    assert numbers == (sorted(set(numbers)) if push else sorted(numbers))


def fixed_modes(device):
    return [mode for mode in device.modes if mode.min_size == mode.max_size]


def test_a_mode_chosen_on_vivid(vivid):
    device = vivid[0]
    with camtap.Camera(device) as camera:
        current = camera.size
    mode = next(m for m in fixed_modes(device) if m.min_size != current)
    with camtap.Camera(device, size=mode.min_size, format=mode.format) as camera:
        assert (camera.size, camera.format) == (mode.min_size, mode.format)
        assert camera.read(timeout=10).shape == (mode.min_size[1], mode.min_size[0], 3)


def test_a_size_vivid_does_not_offer(vivid):
    device = vivid[0]
    with pytest.raises(camtap.ModeNotOfferedError, match=r"offers no 123 x 77; it offers ") as raised:
        camtap.Camera(device, size=(123, 77), exact=True)
    # Formats and sizes in short, not every mode.
    formats = {mode.format for mode in device.modes}
    assert str(raised.value).count(",") == len(formats) - 1
    assert len(str(raised.value)) < 100 * len(formats)


def test_the_readme_example_takes_the_nearest_size(vivid):
    device = vivid[0]
    sizes = {mode.min_size for mode in fixed_modes(device)}
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        with camtap.Camera(device, size=(320, 240)) as camera:
            frame = camera.read(timeout=10)
    assert camera.size in sizes and frame.shape == (camera.height, camera.width, 3)
    said = [str(w.message) for w in caught if w.category is camtap.ModeWarning]
    rate = f"{camera.fps:.2f}".rstrip("0").rstrip(".")
    assert said == ([] if (320, 240) in sizes else
                    [f"device {device.index} ({device.name}) delivers {camera.width} x "
                     f"{camera.height} {camera.format} at {rate} fps, the nearest it offers "
                     f"to 320 x 240"])


def test_vivid_by_its_node_and_by_a_link_to_it(vivid, tmp_path):
    device = vivid[0]
    link = tmp_path / "camera"
    link.symlink_to(device.node)
    for name in (device.node, str(link)):
        with camtap.Camera(name) as camera:
            assert (camera.index, camera.path, camera.node) == (device.index, device.path,
                                                                device.node)
            assert camera.read(timeout=10) is not None


def test_vivid_rates_as_the_device_states_them(vivid):
    for device in vivid:
        for mode in device.modes:
            for rate in (mode.min_fps, mode.max_fps):
                assert rate == float(Fraction(rate).limit_denominator(1001)), (device.name, mode)
    with camtap.Camera(vivid[0]) as camera:
        assert camera.fps == float(camera.frame_rate)
        assert camera.frame_rate.denominator in (1, 2, 1001) or camera.frame_rate < 1


def test_vivid_listing_is_short(vivid):
    for device in vivid:
        assert len(repr(device)) < 400 + 100 * len({mode.format for mode in device.modes})
        lines = str(device).split("\n")
        assert lines[0] == f"device {device.index} ({device.name})"


HOLD = textwrap.dedent("""
    import sys, camtap
    camera = camtap.Camera({path!r})
    camera.read(timeout=10)
    print("open", flush=True)
    sys.stdin.readline()
""")


def test_a_device_streaming_in_another_process(vivid):
    device = vivid[0]
    holder = subprocess.Popen([sys.executable, "-c", HOLD.format(path=device.path)],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline() == "open\n"
        with pytest.raises(camtap.OpenError, match=r"could not be opened"):
            camtap.Camera(device)
    finally:
        holder.communicate("\n", timeout=60)
    assert holder.returncode == 0
    # Free again once the other process let it go.
    with camtap.Camera(device) as camera:
        assert camera.read(timeout=10) is not None


def test_controls_on_vivid(vivid):
    # Every value put back as found: vivid keeps its controls for the other tests.
    with camtap.Camera(vivid[0]) as camera:
        controls = camera.controls
        found = {name: controls[name] for name in ("brightness", "gain", "boolean")}
        try:
            assert (found["brightness"].minimum, found["brightness"].maximum) == (0, 255)
            assert found["gain"].auto is not None
            controls["brightness"] = 200
            assert controls["brightness"].value == 200
            controls["gain"] = 77  # automatic off first, then the value
            assert (controls["gain"].value, controls["gain"].auto) == (77, False)
            with pytest.raises(camtap.ControlError, match='control "brightness": 300 is outside'):
                controls["brightness"] = 300
            with pytest.raises(camtap.ControlError, match="read-only"):
                controls["read_only_integer_32_bits"] = 1
            controls["boolean"] = 1 - found["boolean"].value
            assert controls["boolean"].value == 1 - found["boolean"].value
        finally:
            controls["brightness"] = found["brightness"].value
            controls["boolean"] = found["boolean"].value
            controls["gain"] = found["gain"].value
            if found["gain"].auto:
                controls["gain"] = "auto"
