// PNG output of the camtap tool.
#pragma once

#include <string>

namespace camtap_tool {

// Writes width x height RGB pixels, top row first, rows packed, as an 8-bit RGB PNG. On
// failure returns false with the reason in `error`.
bool writePng(const std::string& path, const unsigned char* rgb, int width, int height,
              std::string& error);

} // namespace camtap_tool
