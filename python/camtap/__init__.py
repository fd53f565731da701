"""camTap for Python: frames from video capture devices as numpy arrays.

    import camtap
    with camtap.Camera(0) as camera:
        frame = camera.read()        # uint8, (height, width, 3), RGB, top row first
        print(frame.shape, frame.number, frame.time)

camtap.devices() lists the devices. The library's own messages are off unless
camtap.set_verbose(True); failures are exceptions whose text says why.
"""

import atexit
import collections.abc
import fractions
import numbers
import warnings
from typing import NamedTuple

import numpy


class Error(Exception):
    """A camtap failure; the message says why."""


class NoSuchDeviceError(Error, LookupError):
    """No device at that index or with that path."""


class DeviceBusyError(Error):
    """The device is open through another camtap.Camera of this process. (One that another
    process streams fails to open: OpenError.)"""


class ModeNotOfferedError(Error, ValueError):
    """The device offers no such size, rate or format."""


class ModeWarning(UserWarning):
    """The device delivers another mode than the one asked for: the nearest it offers."""


class OpenError(Error):
    """The device could not be opened."""


class CameraClosedError(Error, ValueError):
    """The camera is closed."""


class FrameTimeoutError(Error, TimeoutError):
    """No frame arrived in time."""


class ControlError(Error, ValueError):
    """A control refused what was asked: a value outside its range or not among its menu's
    entries, no automatic setting, read-only or inactive, or the device's own refusal. The
    message names the device, the control and the reason."""


class UnknownControlError(ControlError, KeyError):
    """The device has no control of that name."""

    def __str__(self):
        return str(self.args[0]) if self.args else ""


class Frame(numpy.ndarray):
    """A frame: a uint8 array of shape (height, width, 3) with its time and number.

    time: seconds from the start of the device's run to the frame's capture (None when the
    device does not say); number: the device's running count of frames, from 1 (None when
    unknown). Views and slices of a frame keep both; numpy.asarray(frame) is a plain array.
    """

    time = None
    number = None

    def __array_finalize__(self, obj):
        if obj is not None:
            self.time = getattr(obj, "time", None)
            self.number = getattr(obj, "number", None)


from . import _camtap  # noqa: E402  (the extension looks the exception classes up here)

atexit.register(_camtap.shut_down)


class Mode(NamedTuple):
    """A mode a device offers: a format over one size or a range of sizes, at one rate or a
    range of rates (0 when the device does not say). str(mode) reads "640 x 480 YUY2 at 30 fps".
    """

    format: str
    min_size: tuple
    max_size: tuple
    step: tuple
    min_fps: float
    max_fps: float
    text: str

    def __str__(self):
        return self.text

    def __repr__(self):
        return f"<camtap.Mode {self.text}>"


class Modes(list):
    """A device's modes: a list of Mode, shown in short ("<252 modes: YUY2 320x180..3840x2160
    (12 sizes), ...>"); str() groups them by format and size as `camtap formats` does."""

    def __init__(self, modes, short="", lines=()):
        super().__init__(modes)
        self.short = short
        self.lines = list(lines)

    def __repr__(self):
        count = len(self)
        return f"<{count} mode{'' if count == 1 else 's'}{': ' + self.short if self.short else ''}>"

    def __str__(self):
        return "\n".join(self.lines)


class Device(NamedTuple):
    """A device as the system lists it: its index, name, path, device file (node; empty where
    the system has none) and the modes it offers; then which device it is: its persistent id
    (Camera(id) opens it wherever it is listed), its bus ("usb", "platform", ...), its port on
    that bus, a USB device's vendor and product ids (0 when unknown), its serial and its driver
    ("" when unknown). Camera(device) opens it. str(device) shows its modes grouped as
    `camtap formats` does."""

    index: int
    name: str
    path: str
    node: str
    modes: list
    id: str = ""
    bus: str = ""
    port: str = ""
    vendor_id: int = 0
    product_id: int = 0
    serial: str = ""
    driver: str = ""

    def __repr__(self):
        return (f"camtap.Device({self.index}, {self.name!r}, path={self.path!r}, "
                f"node={self.node!r}, modes={self.modes!r})")

    def __str__(self):
        title = f"device {self.index}" + (f" ({self.name})" if self.name else "")
        return "\n".join([title] + [str(self.modes)] if self.modes else [title])


def _device(described):
    index, name, path, node, modes, short, lines, *identity = described
    return Device(index, name, path, node, Modes([
        Mode(m[0], (m[1], m[2]), (m[3], m[4]), (m[5], m[6]), m[7], m[8], m[9])
        for m in modes], short, lines), *identity)


def devices():
    """Every video capture device, in the order of their indexes, without opening any."""
    return [_device(described) for described in _camtap.list_devices()]


class DeviceChange(NamedTuple):
    """A device that arrived (arrived True) or went (False), described as devices() describes
    it; a removed device as it was, with the index it had."""

    arrived: bool
    device: Device


class DeviceWatch:
    """Devices arriving and going, as the system announces them (within a second; nothing polls
    the list). Iterating waits for each change in turn and ends once closed; next(timeout)
    waits at most `timeout` seconds and gives None then. The GIL is released while waiting.

        with camtap.watch() as changes:
            for change in changes:
                print("arrived" if change.arrived else "removed", change.device.id)
    """

    def __init__(self):
        self._watch = _camtap.DeviceWatch()

    def present(self):
        """The devices as the watch knows them now."""
        return [_device(described) for described in self._watch.present()]

    @property
    def changes(self):
        """Arrivals and removals since the watch began: it only grows."""
        return self._watch.changes

    def next(self, timeout=None):
        """The next change, or None after `timeout` seconds (None: no limit) or once closed."""
        told = self._watch.next(timeout)
        return None if told is None else DeviceChange(told[0], _device(told[1]))

    def __iter__(self):
        return self

    def __next__(self):
        change = self.next()
        if change is None:
            raise StopIteration
        return change

    def close(self):
        """Stops the watch; a wait in progress ends."""
        self._watch.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def watch():
    """A DeviceWatch, started: the devices present are its present(), then each change."""
    return DeviceWatch()


def wait_any(cameras, timeout=None):
    """The cameras among `cameras` with a frame waiting, in their order, after waiting up to
    `timeout` seconds (None: no limit) for the first; an empty list at the time-out. The GIL
    is released while waiting; a frame's arrival ends the wait. Raises CameraClosedError when
    one of them is or gets closed."""
    cameras = list(cameras)
    if not all(isinstance(camera, Camera) for camera in cameras):
        raise TypeError("wait_any waits on camtap.Camera objects")
    ready = _camtap.wait_any([camera._device for camera in cameras], timeout)
    return [cameras[i] for i in ready]


def set_verbose(on):
    """Let the library print its progress and error lines on standard output (off by default)."""
    _camtap.set_verbose(bool(on))


def is_verbose():
    return _camtap.is_verbose()


# The rates the library takes (camTap::setMode).
_SLOWEST_FPS = 1 / 3600
_FASTEST_FPS = 1000


class Control:
    """One control as the device reported it when it was read (or set).

    name, kind ("integer", "boolean", "menu", "button"), value, minimum, maximum, step,
    default; auto: True or False for a control with an automatic setting (whether it governs
    now), None without one; read_only, inactive; menu: {value: entry name}; unit ("log2 s" for
    exposure); driver_unit and driver_value where the driver counts otherwise ("100 us")."""

    __slots__ = ("name", "kind", "value", "minimum", "maximum", "step", "default", "auto",
                 "read_only", "inactive", "menu", "unit", "driver_unit", "driver_value")

    def __init__(self, fields):
        for name in self.__slots__:
            setattr(self, name, fields[name])

    def __eq__(self, other):
        if not isinstance(other, Control):
            return NotImplemented
        return all(getattr(self, n) == getattr(other, n) for n in self.__slots__)

    def __repr__(self):
        text = (f"<camtap.Control {self.name} ({self.kind}): {self.value} in "
                f"{self.minimum}..{self.maximum} step {self.step}, default {self.default}")
        if self.auto is not None:
            text += ", auto on" if self.auto else ", auto off"
        return text + ">"


class Controls(collections.abc.Mapping):
    """A camera's controls by name, read from the device on each access.

    controls["focus"] is a Control; controls["focus"] = 30 sets a manual value (switching the
    automatic setting off first) and controls["focus"] = "auto" switches it on. A value outside
    the range raises ControlError, an unknown name UnknownControlError (a KeyError); a value off
    the step is rounded by the device: read it back to see what it took."""

    def __init__(self, device):
        self._device = device

    def __getitem__(self, name):
        return Control(self._device._control(self._name(name)))

    def __setitem__(self, name, value):
        self.set(name, value)

    def set(self, name, value):
        """Sets value (an int, or "auto") and returns the Control as the device then reports it."""
        name = self._name(name)
        if isinstance(value, str):
            if value != "auto":
                raise ValueError(f'a control is set to a whole number or "auto", not {value!r}')
            return Control(self._device._set_control_auto(name, True))
        if not isinstance(value, numbers.Integral):
            raise TypeError(f"control {name} is set to a whole number or \"auto\"")
        return Control(self._device._set_control(name, int(value)))

    def set_auto(self, name, on=True):
        """Switches the control's automatic setting on or off; returns the Control."""
        return Control(self._device._set_control_auto(self._name(name), bool(on)))

    def reset(self, name=None):
        """Back to the default (and automatic on) for one control, or for every one."""
        self._device._reset_controls(None if name is None else self._name(name))

    def __iter__(self):
        return iter([fields["name"] for fields in self._device._controls()])

    def __len__(self):
        return len(self._device._controls())

    def __contains__(self, name):
        return isinstance(name, str) and name in iter(self)

    def values(self):
        return [Control(fields) for fields in self._device._controls()]

    def items(self):
        return [(c.name, c) for c in self.values()]

    @staticmethod
    def _name(name):
        if not isinstance(name, str):
            raise TypeError("a control's name is a str such as 'exposure'")
        return name

    def __repr__(self):
        return "<camtap.Controls " + ", ".join(self) + ">"


def _size(size):
    if size is None:
        return 0, 0
    width, height = size
    if not (isinstance(width, numbers.Integral) and isinstance(height, numbers.Integral)):
        raise TypeError("size is (width, height) in whole pixels")
    if width <= 0 or height <= 0:
        raise ValueError("size is (width, height), both above 0")
    return int(width), int(height)


class Camera:
    """An open capture device.

    Camera(device, size=None, fps=None, format=None, push=True, bgr=False, bottom_up=False,
           exact=False, output=None, replug=False, stall_timeout=None)

    device: the index in the system's list (as camtap.devices() numbers them), the device's
    path, its persistent id (an id that names two devices is refused, naming both), its device
    file ("/dev/video0", a link to it counts), its name (the first device of that name) or a
    camtap.Device. size (width, height), fps and format ("YUY2", "MJPG", ...) ask for a mode;
    None leaves each to the device. The device gives the mode it offers nearest to the one asked for (as the
    library's setMode chooses it; a format asked for is a must) and a ModeWarning says which
    when it is not the one asked for; exact=True makes that a ModeNotOfferedError. push=True: the device pushes each frame and read()
    waits for the next one; push=False: read() takes the device's newest frame at once (the
    same one again until a new one arrives). Frames are RGB with the top row first, or BGR
    (bgr=True) and bottom row first (bottom_up=True).

    output: "rgb" (the default) or "bgr" as above, or the frames as the device sends them:
    "raw" for its own format, "grey" for a grey format only (a device without one fails to
    open). Such a read returns a (height, width) uint16 array for Y10, Y12 and Y16 (values as
    the driver gives them), (height, width) uint8 for GREY, (height, width, 2) uint8 for YUYV
    and UYVY, (height, width, 3) uint8 for BGR3, bytes (the JPEG) for MJPG, and a flat uint8
    array of the frame's bytes for the other formats; it takes no out=.

    replug=True: when the device is unplugged (camera.lost turns True and reads time out) and
    comes back with the same persistent id at the same index, it is reopened in the same mode
    and reads go on; camera.replugs counts those reopenings. Without it a lost camera stays
    lost until it is closed and opened again.

    stall_timeout=seconds: a device that sends no frame for that long (without an error: a
    hung camera) is stalled: one line says so, its stream is stopped and started again in the
    same mode, and reads go on; camera.stalls counts those stalls. None (the default) or 0:
    not watched. Looked for while the camera is read or camera.lost is asked.

    A camera closes with close(), at the end of a with block, or when it is collected.
    """

    def __init__(self, device, size=None, fps=None, format=None, push=True, bgr=False,
                 bottom_up=False, exact=False, output=None, replug=False, stall_timeout=None):
        if isinstance(device, Device):
            device = device.path or device.index
        if isinstance(device, bool) or not isinstance(device, (numbers.Integral, str)):
            raise TypeError("device is an index (int), a device path (str) or a camtap.Device")
        if isinstance(device, str) and not device:
            raise ValueError("a device path is not empty")
        if isinstance(device, numbers.Integral):
            device = int(device)
        width, height = _size(size)
        if fps is not None and not fps > 0:
            raise ValueError("fps is a rate above 0")
        if fps is not None and not _SLOWEST_FPS <= fps <= _FASTEST_FPS:
            raise ValueError(f"fps is a rate from 1/3600 to 1000 frames a second, not {fps:g}")
        if format is not None and not isinstance(format, str):
            raise TypeError("format is a name such as 'YUY2' or 'MJPG'")
        if stall_timeout is not None and (isinstance(stall_timeout, bool) or
                                          not isinstance(stall_timeout, numbers.Real)):
            raise TypeError("stall_timeout is a number of seconds")
        if stall_timeout is not None and not 0 <= stall_timeout <= 86400:
            raise ValueError("stall_timeout is 0 (off) to 86400 seconds (a day)")
        outputs = {None: 0, "rgb": 0, "bgr": 0, "raw": 1, "grey": 2}
        if output not in outputs:
            raise ValueError("output is 'rgb', 'bgr', 'raw' or 'grey'")
        if output == "bgr":
            bgr = True
        elif output == "rgb":
            bgr = False
        self.output = output or ("bgr" if bgr else "rgb")
        self._device = _camtap.Device(device, width, height, float(fps or 0), format or "",
                                      bool(exact), bool(push), bool(bgr), bool(bottom_up),
                                      outputs[output])
        if self._device.choice:
            warnings.warn(self._device.choice, ModeWarning, stacklevel=2)
        self._shape = (self._device.height, self._device.width, 3)
        if replug:
            self._device.set_replug(True)
        if stall_timeout:
            # A time-out under a millisecond is the shortest the library takes.
            self._device.set_stall_timeout(max(1, round(stall_timeout * 1000)))
        self.push = bool(push)
        self.bgr = bool(bgr)
        self.bottom_up = bool(bottom_up)
        # The device's own read, bound here: a read after a wait runs cold, and the Python
        # call of the method below cost it some 2-4 % of the copy at 1280 x 720. A subclass's
        # own read stays its own.
        if type(self).read is Camera.read:
            self.read = self._device.read

    def read(self, timeout=1.0, out=None):
        """The next frame (see the class), waiting up to `timeout` seconds (None: no limit).

        out: a Frame (or a writable C-contiguous uint8 array) of this camera's shape to fill.
        Without it the camera fills again a frame it returned before that nothing refers to
        any more (a view, memoryview or buffer of it counts), else a new one: a frame kept is
        never written over. Raises FrameTimeoutError when no frame came in time and
        CameraClosedError when the camera is or gets closed (by another thread, say).
        """
        return self._device.read(timeout, out)

    def frames(self, timeout=1.0):
        """Frames as they come, until the camera is closed."""
        while True:
            try:
                yield self.read(timeout)
            except CameraClosedError:
                return

    def __iter__(self):
        return self.frames()

    @property
    def lost(self):
        """True once the device was unplugged (or its driver went) and it is not back."""
        return self._device.lost

    @property
    def replugs(self):
        """How often the device was reopened after it came back (replug=True)."""
        return self._device.replugs

    @property
    def stalls(self):
        """How often the device stalled and its stream was restarted (stall_timeout=)."""
        return self._device.stalls

    def show_settings(self):
        """Open the device's own settings dialog; it runs on a thread of its own."""
        self._device.show_settings()

    @property
    def controls(self):
        """The device's controls by name (see camtap.Controls). What is set through them is set
        again when the same device slot is opened next in this process."""
        return Controls(self._device)

    def close(self):
        self._device.close()

    @property
    def closed(self):
        return self._device.closed

    @property
    def index(self):
        return self._device.index

    @property
    def name(self):
        return self._device.name

    @property
    def path(self):
        return self._device.path

    @property
    def node(self):
        return self._device.node

    @property
    def fps(self):
        """The rate the device states for its format (30.0, 29.97002997...); None when it states none."""
        return self._device.fps or None

    @property
    def frame_rate(self):
        """The same rate as a fraction (Fraction(30, 1), Fraction(30000, 1001)); None without."""
        numerator, denominator = self._device.rate
        return fractions.Fraction(numerator, denominator) if numerator else None

    @property
    def format(self):
        """The device's format ("YUY2", "MJPG", "BGR3" for RGB24, ...); frames are RGB all the same."""
        return self._device.format

    @property
    def width(self):
        return self._shape[1]

    @property
    def height(self):
        return self._shape[0]

    @property
    def size(self):
        return self._shape[1], self._shape[0]

    @property
    def shape(self):
        return self._shape

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def __repr__(self):
        if not hasattr(self, "_device"):
            return "<camtap.Camera, not opened>"
        state = "closed" if self.closed else "open"
        return (f"<camtap.Camera {self.index} ({self.name}): {self.width} x {self.height} "
                f"{self.format}, {state}>")
