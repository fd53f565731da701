#pragma once

#include "win32/platform.h"

// The frame size of a device's current format, read from its format block.
// True when `mediaType` is there and carries a VIDEOINFOHEADER or VIDEOINFOHEADER2 block of at
// least that header's size, with a width that is not negative and a frame of
// width x |height| x 3 bytes that an int can count. Then *width and *height get the size (the
// height as a count of rows) and *topDown tells whether the block's height was negative (rows
// stored top row first). Otherwise nothing is written.
bool readVideoFormatSize(const AM_MEDIA_TYPE* mediaType, int* width, int* height, bool* topDown);
// The format code of a media subtype (RGB24 is 'BGR3', FOURCC subtypes their FOURCC with
// 'YUYV' and 'IYUV' as 'YUY2' and 'I420'); 0 for any other.
unsigned long formatOfSubtype(const GUID& subtype);
// The frame interval (100 ns units) the format block names; 0 without a block or an interval.
LONGLONG frameIntervalOf(const AM_MEDIA_TYPE* mediaType);
// Puts a size and, unless 0, a frame interval into the format block, the whole picture as the
// source and target rectangles, and the image and sample size that go with them. False, with
// nothing changed, for a type without a block readVideoFormatSize would read.
bool writeVideoFormat(AM_MEDIA_TYPE* mediaType, int width, int height, LONGLONG interval);
// Frees a task-memory media type with its format block and pUnk; null is nothing to free.
void deleteMediaType(AM_MEDIA_TYPE* mediaType);
