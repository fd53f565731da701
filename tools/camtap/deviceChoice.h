// Which device a command line names.
#pragma once

#include "camtapTool.h"

#include <cstdio>

namespace camtap_tool {

// The device the command line names: its index, or the one whose persistent id, device path,
// device node (a link to it counts) or name was given. Fails with the not-found line on `err`
// when there is none, and with the candidates when an id names several devices; a name several
// devices have gives the first, said on `err`.
bool findDevice(const options& parsed, int& device, std::FILE* err);

} // namespace camtap_tool
