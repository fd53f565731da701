// PNG encoding of the camtap tool.
#pragma once

#include <string>
#include <vector>

namespace camtap_tool {

// Encodes width x height RGB pixels, top row first, rows packed, as an 8-bit RGB PNG in
// memory, so that the file it goes to is written in one go. On failure returns false with the
// reason in `error`.
bool encodePng(const unsigned char* rgb, int width, int height, std::vector<unsigned char>& png,
               std::string& error);

// The same for width x height 16-bit grey values (native order), top row first, rows packed, as
// a 16-bit grey PNG.
bool encodeGrey16Png(const unsigned short* grey, int width, int height,
                     std::vector<unsigned char>& png, std::string& error);

} // namespace camtap_tool
