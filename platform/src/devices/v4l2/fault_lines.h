// What a V4L2 device's own faults are told as: one line naming the device, what happened and
// what to do about it.
#pragma once

#include "devices/v4l2/formats.h"

#include <string>
#include <sys/types.h>
#include <vector>

namespace platform {

// STREAMON's ENOSPC: the USB controller cannot reserve the mode's bandwidth. The rate is the
// format's interval ("at 30 fps", left out when unknown); the figure is the frame's bytes at
// that rate (for MJPG its largest frame: an upper bound).
std::string bandwidthLine(const std::string& device, const std::string& node,
                          const FrameFormat& format);

// DQBUF's EIO or EPROTO `times` times in a row with no frame between (`error` the last): the
// link to the device is failing, and the stream is restarted.
std::string glitchLine(const std::string& device, const std::string& node, int times, int error);

struct Holder {
    pid_t pid;
    std::string program; // its comm
};

// The processes under `procRoot` but `self` with `node` open, by pid; the ones this user may not
// look into are missed.
std::vector<Holder> programsUsing(const std::string& node, const std::string& procRoot, pid_t self);

// EBUSY: another program holds the device; named when /proc shows it. The line ends with the
// system's reason, as the platform's other lines do.
std::string busyLine(const std::string& device, const std::string& node, const char* call,
                     const std::vector<Holder>& holders);

// What failed and the system's reason, one line; for EBUSY the busy line with the programs
// under /proc (this process left out) that hold the node.
std::string faultLine(const std::string& device, const std::string& node, const char* what,
                      int error);

} // namespace platform
