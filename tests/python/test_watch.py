"""camtap.watch(): devices arriving and going, each change once, in order, as devices() would
describe the device (a removed one as it was)."""

import threading

import pytest

import camtap
import _camtap_testing as testing
from conftest import install, virtual_camera

LEFT = dict(friendly_name="Left Cam", device_path="\\\\?\\root#watch_cam#left")
RIGHT = dict(friendly_name="Right Cam", device_path="\\\\?\\root#watch_cam#right")
IDS = {"Left Cam": "root\\watch_cam\\left", "Right Cam": "root\\watch_cam\\right"}


def told(change):
    return (change.arrived, change.device.index, change.device.name, change.device.id)


# Catches: a change missed, told twice or out of order, a removal without the device's
# identity, an index that is not the device's place in the list, the counter out of step.
@pytest.mark.parametrize("before, after, expected", [
    ([], [LEFT], [(True, 0, "Left Cam", IDS["Left Cam"])]),
    ([LEFT, RIGHT], [RIGHT], [(False, 0, "Left Cam", IDS["Left Cam"])]),
    ([LEFT], [RIGHT], [(False, 0, "Left Cam", IDS["Left Cam"]),
                       (True, 0, "Right Cam", IDS["Right Cam"])]),
    ([LEFT], [LEFT, RIGHT], [(True, 1, "Right Cam", IDS["Right Cam"])]),
], ids=["arrival", "removal", "replaced", "besideAnother"])
def test_changes_in_order(before, after, expected):
    install(*[virtual_camera(**c) for c in before])
    with camtap.watch() as changes:
        assert [d.name for d in changes.present()] == [c["friendly_name"] for c in before]
        install(*[virtual_camera(**c) for c in after])
        got = [changes.next(timeout=10) for _ in expected]
        assert [told(c) for c in got if c] == expected
        assert changes.changes == len(expected)
        # Nothing more: the next change is a new one.
        install(*[virtual_camera(**c) for c in after], virtual_camera(friendly_name="Spare"))
        last = changes.next(timeout=10)
        assert last is not None and (last.arrived, last.device.name) == (True, "Spare")
        assert changes.changes == len(expected) + 1


# Catches: an iteration that does not end when the watch is closed from another thread, and a
# wait that holds the GIL (the closing thread could not run).
def test_iteration_ends_when_closed():
    watch = camtap.watch()
    seen = []
    reader = threading.Thread(target=lambda: seen.extend(told(c) for c in watch), daemon=True)
    reader.start()
    install(virtual_camera(**LEFT))
    for _ in range(1000):
        if watch.changes == 1:
            break
        threading.Event().wait(0.01)
    watch.close()
    reader.join(30)
    assert not reader.is_alive()
    assert seen == [(True, 0, "Left Cam", IDS["Left Cam"])]


# Catches: a system without the notification calls that crashes, or raises without saying what
# it lacks.
def test_a_system_without_the_notification_calls():
    testing.fail_call("GetProcAddress(CM_Register_Notification)", -2147467259)  # E_FAIL
    with pytest.raises(RuntimeError) as raised:
        camtap.watch()
    assert str(raised.value) == ("devices cannot be watched: CM_Register_Notification is not "
                                 "available on this system")
    testing.clear_faults()
    with camtap.watch() as changes:
        assert changes.present() == []
