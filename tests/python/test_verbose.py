"""The library's messages: none unless asked for; when asked, the library's own lines in the
order they and Python's own were written."""

import textwrap

import pytest

import camtap
import _camtap_testing as testing
from conftest import install, run_python, teardown_lines, virtual_camera

BANNER = ["", "***** CAMTAP LIBRARY - 0.1991 - ZKQ07 *****", ""]


def setup_lines(name, callback=True, mode=None):
    lines = ["SETUP: Setting up device 0", f"SETUP: {name}",
             "SETUP: Couldn't find preview pin using SmartTee",
             "SETUP: Default Format is set to 160 by 120 "]
    if callback:
        lines.append("SETUP: Capture callback set")
    lines += ["SETUP: Device is setup and ready to capture.", ""]
    if mode:
        lines.append(f"SETUP: Mode chosen: {mode}")
    return lines


def test_quiet_unless_asked(capfd):
    install(virtual_camera(), virtual_camera(delivers=False))
    assert not camtap.is_verbose()
    camtap.devices()
    for push in (True, False):
        with camtap.Camera(0, push=push, size=(160, 120)) as camera:
            camera.read()
            camera.show_settings()
            assert testing.wait_for_property_frames(1, 10000)
            testing.close_all_property_frames()
        with camtap.Camera(1, push=push) as still, pytest.raises(camtap.FrameTimeoutError):
            still.read(timeout=0.05)
    for failing in (lambda: camtap.Camera(5), lambda: camtap.Camera(0, format="MJPG")):
        with pytest.raises(camtap.Error):
            failing()
    assert capfd.readouterr() == ("", "")


VERBOSE = textwrap.dedent("""
    import camtap
    from conftest import install, virtual_camera

    install(virtual_camera(friendly_name="Cam"))
    {before}
    camtap.set_verbose(True)
    print("verbose:", camtap.is_verbose())
    with camtap.Camera(0, {arguments}) as camera:
        print("read", camera.read().shape)
    camtap.set_verbose(False)
    print("verbose:", camtap.is_verbose())
    camtap.Camera(0).close()
""")


@pytest.mark.parametrize("before, arguments, banner, callback, mode", [
    ("", "", True, True, None),
    ("", "size=(160, 120), fps=30, format='RGB24'", True, True, "160 x 120 BGR3 at 30.00 fps"),
    # Buffered mode always sets a mode (the device's own size and rate), to time its frames.
    ("", "push=False", True, False, "160 x 120 BGR3 at 30.00 fps"),
    # A mode chosen by an earlier camera does not stay with the device; the library object
    # (and its banner) does.
    ("camtap.Camera(0, size=(160, 120)).close()", "", False, True, None),
])
def test_verbose_shows_the_librarys_lines_in_order(before, arguments, banner, callback, mode):
    child = run_python(VERBOSE.format(before=before, arguments=arguments))
    assert (child.stderr, child.returncode) == ("", 0)
    assert child.stdout.split("\n") == (
        ["verbose: True"] + (BANNER if banner else []) + setup_lines("Cam", callback, mode) +
        ["read (120, 160, 3)", ""] + teardown_lines(0, "Cam") + ["verbose: False", ""])
