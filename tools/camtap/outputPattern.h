// The -o name: its frame-number pattern and its extension.
#pragma once

#include <string>

namespace camtap_tool {

// The extension of the file `path` names, without its dot; false when it has none (a leading
// dot is part of a hidden file's name, not an extension).
bool extensionOf(const std::string& path, std::string& extension);

// True when `path` has no extension or ends in .png, in any case.
bool namesPng(const std::string& path);

} // namespace camtap_tool
