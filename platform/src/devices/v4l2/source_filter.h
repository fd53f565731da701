// The source filter of a V4L2 capture node: one capture pin with IAMStreamConfig, an analog
// video input fed by a crossbar when the node has several inputs or a TV input, and one
// streaming thread per run that hands the driver's memory-mapped buffers downstream.
#pragma once

#include "devices/v4l2/sysfs.h"
#include "win32/platform.h"

namespace platform {

// A fresh filter for the node (BindToObject). Fails, with a line on stderr, when the node cannot
// be opened or offers no format the filter can deliver.
HRESULT createV4l2SourceFilter(const CaptureNode& node, REFIID iid, void** object);

} // namespace platform
