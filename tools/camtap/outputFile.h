// Writing the tool's picture to what the output name names, without harming what the name
// held before: a regular file is replaced only by a complete new one, and nothing the tool did
// not create is ever removed.
#pragma once

#include <string>
#include <vector>

namespace camtap_tool {

// True when `path` names the file open on descriptor `fd` (e.g. /dev/stdout for 1).
bool namesOpenFile(const std::string& path, int fd);

// Writes `bytes` to `path`:
// - the file open on `stream` (see namesOpenFile): written there, at its current offset;
// - a regular file, or no file yet (a symbolic link to a regular file counts as the file):
//   written to a temporary file in the same folder, which then replaces it by a rename, so
//   that a failure or an interruption leaves the old file or none, never a cut one; an
//   existing file keeps its permissions;
// - anything else (a device, a pipe): written in place; a failure leaves it as it is.
// On failure returns false with the system's reason in `error`; the temporary file is gone.
// `throughStream` tells whether the bytes went to `stream`.
bool writeOutput(const std::string& path, const std::vector<unsigned char>& bytes, int stream,
                 bool& throughStream, std::string& error);

} // namespace camtap_tool
