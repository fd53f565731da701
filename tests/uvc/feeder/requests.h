// The class requests the host sends the camera: probe and commit on the streaming interface,
// the controls and the request error code on the control interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <linux/usb/ch9.h>
#include <string>
#include <vector>

#include "controls.h"
#include "probe_commit.h"

namespace uvc_feeder {

// What to answer a setup request with: a protocol stall, or data (for SET_CUR, wLength bytes
// that only open the data stage).
struct SetupReply {
    bool stall = false;
    std::vector<std::uint8_t> data;
};

// The request error codes UVC defines.
enum class RequestError : std::uint8_t {
    None = 0x00,
    OutOfRange = 0x04,
    InvalidUnit = 0x05,
    InvalidControl = 0x06,
    InvalidRequest = 0x07,
};

class RequestHandler {
  public:
    RequestHandler(ProbeCommit& probeCommit, ControlBank& controls);

    void setInterfaces(std::uint8_t control, std::uint8_t streaming);
    // Requests on this control (none: nullptr) are answered with a stall, as a faulty camera does.
    void setStalledControl(const ControlDefinition* definition) { stalled_ = definition; }

    // Log lines (such as "faulted stall-control brightness") go to events.
    SetupReply setup(const usb_ctrlrequest& request, std::vector<std::string>& events);
    // The data stage of the SET_CUR setup() last accepted; "set NAME VALUE" goes to events.
    void data(const std::uint8_t* bytes, std::size_t length, std::vector<std::string>& events);

    RequestError lastError() const { return error_; }

  private:
    SetupReply stall(RequestError error);
    SetupReply controlInterface(std::uint8_t entity, std::uint8_t selector, std::uint8_t request,
                                std::uint16_t length, std::vector<std::string>& events);
    SetupReply streamingInterface(std::uint8_t selector, std::uint8_t request,
                                  std::uint16_t length);

    ProbeCommit& probeCommit_;
    ControlBank& controls_;
    std::uint8_t controlInterface_ = 0;
    std::uint8_t streamingInterface_ = 1;
    const ControlDefinition* stalled_ = nullptr;
    RequestError error_ = RequestError::None;
    // The target of the SET_CUR whose data stage is awaited.
    enum class Pending { None, Control, Streaming } pending_ = Pending::None;
    const ControlDefinition* pendingControl_ = nullptr;
    std::uint8_t pendingSelector_ = 0;
};

const char* requestName(std::uint8_t request);

} // namespace uvc_feeder
