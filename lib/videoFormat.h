#pragma once

#include "win32/platform.h"

// The frame size of a device's current format, read from its format block.
// True when `mediaType` carries a VIDEOINFOHEADER or VIDEOINFOHEADER2 block of at least that
// header's size, with a width that is not negative and a frame of width x |height| x 3 bytes
// that an int can count. Then *width and *height get the size (the height as a count of rows)
// and *topDown tells whether the block's height was negative (rows stored top row first).
// Otherwise nothing is written.
bool readVideoFormatSize(const AM_MEDIA_TYPE* mediaType, int* width, int* height, bool* topDown);
