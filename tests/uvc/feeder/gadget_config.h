// The gadget in configfs: one configuration with one UVC function, its formats, frames and
// controls; binding it to a UDC is plugging the camera in.
#pragma once

#include <cstdint>
#include <string>

#include "controls.h"
#include "options.h"

namespace uvc_feeder {

class GadgetConfig {
  public:
    GadgetConfig(const Options& options, const ControlBank& controls);

    // Removes a gadget left under the same name first. False with the reason.
    bool create(std::string& error);
    // Binds to the UDC, then finds the function's interfaces and its V4L2 node.
    bool bind(std::string& error);
    bool unbind(std::string& error);
    // Every step tried, whatever is left of the tree: also after a failed create().
    void remove();

    bool bound() const { return bound_; }
    std::uint8_t controlInterface() const { return controlInterface_; }
    std::uint8_t streamingInterface() const { return streamingInterface_; }
    const std::string& videoNode() const { return videoNode_; }

  private:
    bool writeControls(std::string& error);
    bool findVideoNode(std::string& error);

    const Options& options_;
    const ControlBank& controls_;
    std::string gadget_;   // configfs/NAME
    std::string function_; // gadget_/functions/uvc.0
    bool bound_ = false;
    std::uint8_t controlInterface_ = 0;
    std::uint8_t streamingInterface_ = 1;
    std::string videoNode_;
};

// What a bmControls attribute takes: each byte in decimal on a line of its own, as the
// attribute reads.
std::string bmControlsText(const std::vector<std::uint8_t>& bytes);

} // namespace uvc_feeder
