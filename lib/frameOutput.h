// How a device's own format is handed out as it arrives: its layout read from the media type.
#pragma once

#include "camTap.h"

// The layout of frames of `mediaType` passed through as they come: the format code, the visible
// picture, the row stride, the grey depth, and the fewest (*shortest) and most (maxBytes) bytes
// a frame takes. bytes is left 0. False, with nothing written, for a type without a video
// format block, without a size, or whose subtype has no format code.
bool passThroughLayout(const AM_MEDIA_TYPE* mediaType, frameLayout& layout, long* shortest);

// Asks the decoders in `graph` for `quality` (a CAMTAP_DECODE_* value). False, with one line
// (while verbose), when none offers the choice.
bool applyDecodeQuality(IGraphBuilder* graph, int deviceId, int quality);
