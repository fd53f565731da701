// The feeder's command line.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "modes.h"

namespace uvc_feeder {

// The defaults hold for options that are not given. udc, name and catalogue have none, and
// parseOptions() reports an error if one stays empty.
struct Options {
    std::string udc;
    std::string name;
    std::uint16_t vendor = 0x1d6b;
    std::uint16_t product = 0x0102;
    std::string serial;
    std::string manufacturer = "camTap";
    std::string productName = "camTap UVC feeder";
    std::vector<Format> catalogue;
    // Kept as the comma list that was given, not as parsed controls.
    std::string controls = "brightness,auto_exposure";
    std::string readyFile;
    std::string controlFifo;
    std::string logFile;
    bool logFrames = false;
    int maxPacket = 3072;
    std::string configfs = "/sys/kernel/config/usb_gadget";
};

// options is complete only when help is false and error is empty; otherwise it may hold just the
// part read before parsing stopped.
struct ParsedOptions {
    Options options;
    bool help = false;
    std::string error; // empty when the command line was good
};

ParsedOptions parseOptions(const std::vector<std::string>& args);
const char* usageText();

} // namespace uvc_feeder
