"""Frames as the device sends them: Camera(output="raw" | "grey") returns each format as its
own array (16-bit grey as uint16, 8-bit grey as uint8, YUYV as pairs) or, for MJPG, the JPEG's
bytes, equal to the sample the camera sent; grey output on a colour camera fails to open."""

import numpy
import pytest

import camtap
import _camtap_testing as testing
from conftest import install, virtual_camera


def sent_frame(camera, sample):
    """The number of the camera's frame whose sample is exactly `sample`, or None."""
    for number in range(600):
        if testing.sample_frame(camera, number) == sample:
            return number
    return None


# Each case catches a read that converts, cuts or reorders the sample, or gives it the wrong
# type or shape.
@pytest.mark.parametrize("format,output,push,dtype,shape", [
    ("Y16", "grey", True, numpy.uint16, (30, 40)),
    ("Y16", "raw", False, numpy.uint16, (30, 40)),
    ("GREY", "grey", True, numpy.uint8, (30, 40)),
    ("YUY2", "raw", True, numpy.uint8, (30, 40, 2)),
    ("YUY2", "raw", False, numpy.uint8, (30, 40, 2)),
])
def test_arrays_hold_the_samples(format, output, push, dtype, shape):
    (camera,) = install(virtual_camera(40, 30, format))
    with camtap.Camera(0, output=output, push=push) as cam:
        assert cam.output == output
        for _ in range(2):
            frame = cam.read(5)
            assert isinstance(frame, numpy.ndarray)
            assert frame.dtype == dtype
            assert frame.shape == shape
            # Little-endian 16-bit values: their bytes are the sample's.
            assert sent_frame(camera, frame.astype(frame.dtype.newbyteorder("<")).tobytes()) \
                is not None


@pytest.mark.parametrize("push", [True, False])
def test_mjpeg_is_the_jpegs_bytes(push):
    (camera,) = install(virtual_camera(64, 48, "MJPG"))
    with camtap.Camera(0, output="raw", push=push) as cam:
        jpeg = cam.read(5)
        assert isinstance(jpeg, bytes)
        assert jpeg[:2] == b"\xff\xd8"
        assert sent_frame(camera, jpeg) is not None


def test_grey_output_on_a_colour_camera_fails_to_open():
    install(virtual_camera(40, 30, "YUY2"))
    with pytest.raises(camtap.OpenError):
        camtap.Camera(0, output="grey")


def test_bad_outputs_and_out_arrays_are_refused():
    install(virtual_camera(40, 30, "Y16"))
    with pytest.raises(ValueError):
        camtap.Camera(0, output="yuv")
    with camtap.Camera(0, output="raw") as cam:
        with pytest.raises(ValueError):
            cam.read(5, out=numpy.zeros((30, 40), numpy.uint16))
    # The default stays RGB: the colour converter's picture of the 16-bit values.
    with camtap.Camera(0) as cam:
        assert cam.read(5).shape == (30, 40, 3)
        assert cam.output == "rgb"
