"""Reads from several threads: the GIL let go while a read waits, a close from another thread,
Ctrl-C in the main thread."""

import textwrap
import threading

import numpy
import pytest

import camtap
import _camtap_testing as testing
from conftest import install, run_python, virtual_camera, wait_until_sleeping


@pytest.mark.parametrize("push", [True, False], ids=["push", "pull"])
def test_other_threads_run_while_a_read_waits_and_can_close_it(push):
    install(virtual_camera(delivers=False))
    camera = camtap.Camera(0, push=push)
    ran = []

    def other():
        wait_until_sleeping(main)
        # Python code, which needs the GIL, while the main thread is in its read.
        ran.append(sum(range(1000)))
        camera.close()

    main = threading.get_native_id()
    thread = threading.Thread(target=other)
    thread.start()
    # Were the GIL kept, the other thread could not close the camera: the read would time out.
    with pytest.raises(camtap.CameraClosedError):
        camera.read(timeout=30)
    thread.join()
    assert ran == [499500]


@pytest.mark.parametrize("loop", ["read", "iterate"])
def test_a_close_ends_a_read_waiting_without_limit_in_another_thread(loop):
    install(virtual_camera(delivers=False))
    camera = camtap.Camera(0)
    outcome = []

    def reader():
        try:
            if loop == "read":
                camera.read(timeout=None)
            else:
                outcome.extend(frame.number for frame in camera.frames(timeout=None))
            outcome.append("returned")
        except camtap.CameraClosedError:
            outcome.append("closed")

    thread = threading.Thread(target=reader)
    thread.start()
    wait_until_sleeping(thread.native_id)
    camera.close()
    thread.join(60)
    assert not thread.is_alive()
    # A read raises; iteration just ends.
    assert outcome == (["closed"] if loop == "read" else ["returned"])


def test_threads_reading_one_camera_share_its_frames():
    install(virtual_camera(fps=120.0))
    numbers = []
    with camtap.Camera(0) as camera:
        def reader():
            numbers.extend(camera.read(timeout=10).number for _ in range(5))

        threads = [threading.Thread(target=reader) for _ in range(3)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
    # Each frame went to one reader only.
    assert len(numbers) == 15 and len(set(numbers)) == 15


def test_threads_reading_one_camera_each_keep_frames_of_their_own():
    cam = virtual_camera(160, 120, fps=120.0)
    install(cam)
    kept = [[] for _ in range(3)]
    with camtap.Camera(0) as camera:
        def reader(frames):
            for _ in range(5):
                frames.append(camera.read(timeout=10))
                # One dropped too: the camera may fill it again, for any thread.
                camera.read(timeout=10)

        threads = [threading.Thread(target=reader, args=(frames,)) for frames in kept]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
    frames = [frame for frames in kept for frame in frames]
    assert len({id(frame) for frame in frames}) == 15
    for frame in frames:
        picture = testing.expected_frame(cam, frame.number - 1)
        assert numpy.array_equal(frame[::-1, :, ::-1], picture)


def test_cameras_read_side_by_side_in_threads():
    install(virtual_camera(160, 120, fps=60.0), virtual_camera(320, 240, fps=60.0))
    shapes = {}

    def reader(index, push):
        with camtap.Camera(index, push=push) as camera:
            shapes[index] = [camera.read(timeout=10).shape for _ in range(5)]

    threads = [threading.Thread(target=reader, args=(0, True)),
               threading.Thread(target=reader, args=(1, False))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert shapes == {0: [(120, 160, 3)] * 5, 1: [(240, 320, 3)] * 5}


CTRL_C = textwrap.dedent("""
    import os, signal, threading
    import camtap
    from conftest import install, virtual_camera, wait_until_sleeping

    install(virtual_camera(delivers=False))
    camera = camtap.Camera(0, push={push})
    main = threading.get_native_id()

    def interrupt():
        wait_until_sleeping(main)
        os.kill(os.getpid(), signal.SIGINT)

    threading.Thread(target=interrupt).start()
    try:
        camera.read(timeout=20)
        print("frame")
    except KeyboardInterrupt:
        print("interrupted")
    except camtap.FrameTimeoutError:
        print("timed out")
    print("closed" if camera.closed else "still open")
    camera.close()
""")


@pytest.mark.parametrize("push", [True, False], ids=["push", "pull"])
def test_ctrl_c_interrupts_a_waiting_read(push):
    child = run_python(CTRL_C.format(push=push))
    assert (child.stdout, child.stderr, child.returncode) == ("interrupted\nstill open\n", "", 0)
