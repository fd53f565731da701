"""camtap's read against the library's GetPixels into a buffer of the caller's, at 1280 x 720,
in one run: two identical virtual cameras, one read by each, in alternating rounds.

    cmake --build build --target python_read_bench

Pull: back-to-back collections of the newest frame (the library's buffered mode, with the mode
of zeros camtap sets). Push, frame waiting: each collection after a pause that lets a frame
arrive (callback mode), timed alike from Python. Push, streaming: every frame of a 30 fps camera,
the processor time of the whole process a frame, one camera open at a time: the wall time is
the camera's, and a thread's own processor time would mislead (a read that sleeps wakes on a
timer, GetPixels on the capture thread's event, and the kernel charges the two wake-ups to
different threads). Each collection is one call of a compiled function from here, with its
arguments bound by functools.partial where it takes any (Camera.read is the device's own
method): the first code after a wake-up runs cold, and an extra Python call or a dictionary of
keywords costs microseconds there.
"""

import functools
import statistics
import time

import numpy

import camtap
import _camtap_testing as testing

WIDTH, HEIGHT = 1280, 720
ROUNDS, CALLS = 9, 100
PAUSED = 200
STREAMED = 90
STREAM_ROUNDS = 7


def camera():
    cam = testing.VirtualCamera()
    cam.width, cam.height, cam.frames_per_second = WIDTH, HEIGHT, 30.0
    return cam


def median_us(values):
    return statistics.median(values) * 1e6


def against_getpixels(times):
    """Each one's median in microseconds and its ratio to GetPixels' median."""
    base = statistics.median(times["GetPixels"])
    return {name: (median_us(values), statistics.median(values) / base)
            for name, values in times.items()}


def pull():
    reference = testing.GetPixelsLoop(0, push=False, mode_set=True)
    cam = camtap.Camera(1, push=False)
    out = camtap.Frame(cam.shape, numpy.uint8)
    times = {"GetPixels": [], "read": [], "read(out=)": []}
    for _ in range(ROUNDS):
        times["GetPixels"].append(reference.run(CALLS, True, True) / CALLS)
        begin = time.perf_counter()
        for _ in range(CALLS):
            cam.read()
        times["read"].append((time.perf_counter() - begin) / CALLS)
        begin = time.perf_counter()
        for _ in range(CALLS):
            cam.read(out=out)
        times["read(out=)"].append((time.perf_counter() - begin) / CALLS)
    reference.close()
    cam.close()
    return against_getpixels(times)


def push_waiting():
    reference = testing.GetPixelsLoop(0, push=True, mode_set=False)
    cam = camtap.Camera(1, push=True)
    out = camtap.Frame(cam.shape, numpy.uint8)
    gap = 1.5 / 30
    times = {"GetPixels": [], "read": [], "read(out=)": []}
    collect = {"GetPixels": functools.partial(reference.run, 1, True, True), "read": cam.read,
               "read(out=)": functools.partial(cam.read, 1.0, out)}
    # Each collection after the same pause, in turn, and timed the same way from here: waking
    # from a pause costs the first call after it tens of microseconds, whatever it calls.
    for _ in range(PAUSED):
        for name, call in collect.items():
            time.sleep(gap)
            begin = time.perf_counter()
            call()
            times[name].append(time.perf_counter() - begin)
    reference.close()
    cam.close()
    # Each turn's ratio to GetPixels in the same turn, then their median: the machine's state
    # drifts over the run, and a pair taken a moment apart shares it.
    base = times["GetPixels"]
    return {name: (median_us(values), statistics.median(v / b for v, b in zip(values, base)))
            for name, values in times.items()}


def push_streaming():
    # One camera open at a time: the processor time of the whole process is then the camera's
    # and the reader's.
    figures = {"GetPixels": [], "read": [], "read(out=)": []}
    for _ in range(STREAM_ROUNDS):
        for name in figures:
            if name == "GetPixels":
                reference = testing.GetPixelsLoop(0, push=True, mode_set=False)
                collect, close = functools.partial(reference.run, 1, True, True), reference.close
            else:
                cam = camtap.Camera(0, push=True)
                out = camtap.Frame(cam.shape, numpy.uint8) if name == "read(out=)" else None
                collect, close = functools.partial(cam.read, 1.0, out), cam.close
            collect()
            cpu = time.process_time()
            for _ in range(STREAMED):
                collect()
            figures[name].append((time.process_time() - cpu) / STREAMED)
            close()
    return against_getpixels(figures)


def main():
    assert testing.install_cameras([camera(), camera()])
    print(f"camtap read against GetPixels into the caller's buffer, {WIDTH} x {HEIGHT} RGB, "
          f"top row first")
    for title, measure in (("pull", pull), ("push, frame waiting", push_waiting),
                           ("push, streaming", push_streaming)):
        figures = measure()
        text = "  ".join(f"{name} {us:.1f} us ({ratio:.3f}x)"
                         for name, (us, ratio) in figures.items())
        print(f"{title:20} {text}")
    testing.reset()


if __name__ == "__main__":
    main()
