// Writing the tool's picture to what the output name names, without harming what the name
// held before: a regular file is replaced only by a complete new one, and nothing the tool did
// not create is ever removed.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace camtap_tool {

// What a write that has to wait (a FIFO nobody reads yet, a reader that stops reading) asks of
// its caller, and what it tells back.
struct outputWait {
    std::function<void()> waiting; // called once, when the write starts waiting for a reader
    std::function<bool()> stopped; // asked while it waits: true gives the write up
    bool cut = false;              // set when a stop left a part of the bytes written
};

// True when `path` names the file open on descriptor `fd` (e.g. /dev/stdout for 1).
bool namesOpenFile(const std::string& path, int fd);

// Writes `bytes` to `path`:
// - the file open on `stream` (see namesOpenFile): written there, at its current offset;
// - a regular file, or no file yet (a symbolic link to a regular file counts as the file):
//   written to a temporary file in the same folder, which then replaces it by a rename, so
//   that a failure or an interruption leaves the old file or none, never a cut one; an
//   existing file keeps its permissions;
// - a symbolic link to no file: the file it names is created so, when the link (and each
//   link after it) is the user's own or its folder's owner's; a link another user left in a
//   shared folder such as /tmp is refused, as the kernel's protected_symlinks would;
// - a FIFO: opened without blocking, waiting (see `wait`) until a reader opens it and while
//   the reader is slow, so that `wait.stopped` can give the write up;
// - anything else (a device): written in place; a failure leaves it as it is.
// On failure returns false with the system's reason in `error`; the temporary file is gone.
// `throughStream` tells whether the bytes went to `stream`.
bool writeOutput(const std::string& path, const std::vector<unsigned char>& bytes, int stream,
                 bool& throughStream, std::string& error, outputWait& wait);

} // namespace camtap_tool
