// Which device a command line names.
#pragma once

#include "camtapTool.h"

#include <cstdio>

namespace camtap_tool {

// The device the command line names: its index, or the one whose device node (a link to it
// counts) or device path was given. Fails with the not-found line on `err` when there is none.
bool findDevice(const options& parsed, int& device, std::FILE* err);

} // namespace camtap_tool
