/*
 * Decides how the camera answers each class request: with data, with a stall, or by waiting for a
 * data stage. setup() checks the direction, splits the request into interface, entity and
 * selector, and hands it to the control or the streaming side. A SET_CUR takes two calls: setup()
 * records the target in the pending fields, and data() then applies the bytes to it. Refusals
 * leave their code in error_, which the request error code control reports to the host.
 */
#include "requests.h"

#include <linux/usb/video.h>

namespace uvc_feeder {

// An unknown code still gives a string, so log lines can be built without a null check.
const char* requestName(std::uint8_t request) {
    switch (request) {
    case UVC_SET_CUR:
        return "SET_CUR";
    case UVC_GET_CUR:
        return "GET_CUR";
    case UVC_GET_MIN:
        return "GET_MIN";
    case UVC_GET_MAX:
        return "GET_MAX";
    case UVC_GET_RES:
        return "GET_RES";
    case UVC_GET_LEN:
        return "GET_LEN";
    case UVC_GET_INFO:
        return "GET_INFO";
    case UVC_GET_DEF:
        return "GET_DEF";
    default:
        return "UNKNOWN";
    }
}

// Both objects are held by reference and must outlive the handler.
RequestHandler::RequestHandler(ProbeCommit& probeCommit, ControlBank& controls)
    : probeCommit_(probeCommit), controls_(controls) {}

// Until this is called, control is taken to be interface 0 and streaming interface 1.
void RequestHandler::setInterfaces(std::uint8_t control, std::uint8_t streaming) {
    controlInterface_ = control;
    streamingInterface_ = streaming;
}

// Dropping the pending target keeps a data stage that follows a refusal from reaching a control.
SetupReply RequestHandler::stall(RequestError error) {
    error_ = error;
    pending_ = Pending::None;
    return SetupReply{true, {}};
}

SetupReply RequestHandler::setup(const usb_ctrlrequest& request, std::vector<std::string>& events) {
    // A new setup abandons a SET_CUR whose data never came.
    pending_ = Pending::None;
    const std::uint8_t recipient = request.bRequestType & USB_RECIP_MASK;
    const bool in = (request.bRequestType & USB_DIR_IN) != 0;
    const std::uint8_t code = request.bRequest;
    // A SET_CUR reads data from the host, every GET_* sends it.
    if (recipient != USB_RECIP_INTERFACE || in != (code != UVC_SET_CUR))
        return stall(RequestError::InvalidRequest);
    // The low byte of wIndex is the interface and the high byte the entity: 0x0200 is entity 2 on
    // interface 0. Entity 0 is the interface itself.
    const std::uint8_t interface = request.wIndex & 0xff;
    const std::uint8_t entity = request.wIndex >> 8;
    const std::uint8_t selector = request.wValue >> 8;
    SetupReply reply;
    if (interface == controlInterface_)
        reply = controlInterface(entity, selector, code, request.wLength, events);
    else if (interface == streamingInterface_ && entity == 0)
        reply = streamingInterface(selector, code, request.wLength);
    else
        return stall(RequestError::InvalidUnit);
    if (!reply.stall) {
        error_ = RequestError::None;
        if (code == UVC_SET_CUR)
            reply.data.assign(request.wLength, 0);
    }
    return reply;
}

SetupReply RequestHandler::controlInterface(std::uint8_t entity, std::uint8_t selector,
                                            std::uint8_t request, std::uint16_t length,
                                            std::vector<std::string>& events) {
    if (entity == 0) {
        if (selector != UVC_VC_REQUEST_ERROR_CODE_CONTROL)
            return stall(RequestError::InvalidControl);
        // Reading the error code leaves it as it was: the host reads it after a stall.
        const RequestError error = error_;
        if (request == UVC_GET_CUR)
            return SetupReply{false, {static_cast<std::uint8_t>(error)}};
        // Bit 0 alone: the error code can be read but not set.
        if (request == UVC_GET_INFO)
            return SetupReply{false, {0x01}};
        return stall(RequestError::InvalidRequest);
    }
    // Checked before the lookup so that an unknown entity is reported as a wrong unit, not as a
    // wrong control.
    if (entity != static_cast<std::uint8_t>(Entity::CameraTerminal) &&
        entity != static_cast<std::uint8_t>(Entity::ProcessingUnit))
        return stall(RequestError::InvalidUnit);
    const ControlDefinition* definition = findControl(static_cast<Entity>(entity), selector);
    // A control that exists but was not declared is refused just like an unknown one.
    if (definition == nullptr || !controls_.declared(*definition))
        return stall(RequestError::InvalidControl);
    // Compared by address, so setStalledControl() must be given the same definition object that
    // findControl() returns. Coming before the switch, the fault also hits GET_INFO and GET_LEN.
    if (definition == stalled_) {
        events.push_back(std::string("faulted stall-control ") + definition->name + " " +
                         requestName(request));
        return stall(RequestError::InvalidControl);
    }
    switch (request) {
    case UVC_SET_CUR:
        // Only the length can be judged now; the value is checked in data(), once its bytes are
        // here.
        if (length != definition->size)
            return stall(RequestError::InvalidRequest);
        pending_ = Pending::Control;
        pendingControl_ = definition;
        return SetupReply{};
    case UVC_GET_INFO:
        return SetupReply{false, {0x03}}; // GET and SET supported
    case UVC_GET_LEN:
        // The length is two bytes, low byte first: a size of 4 goes out as 4, 0.
        return SetupReply{false, {static_cast<std::uint8_t>(definition->size), 0}};
    default: {
        std::vector<std::uint8_t> value = controls_.get(*definition, request);
        // An empty value is how the bank says that it has no answer to this request.
        if (value.empty())
            return stall(RequestError::InvalidRequest);
        return SetupReply{false, std::move(value)};
    }
    }
}

SetupReply RequestHandler::streamingInterface(std::uint8_t selector, std::uint8_t request,
                                              std::uint16_t length) {
    if (selector != UVC_VS_PROBE_CONTROL && selector != UVC_VS_COMMIT_CONTROL)
        return stall(RequestError::InvalidControl);
    // This holds for reads too, so a reply is packed to 48 bytes at most.
    if (length > StreamingControl::kMaxSize)
        return stall(RequestError::InvalidRequest);
    switch (request) {
    case UVC_SET_CUR:
        // Commit has no MIN/MAX/DEF, but SET_CUR and GET_CUR on both.
        pending_ = Pending::Streaming;
        // The data stage brings only bytes, so the choice between probe and commit has to be kept
        // from here.
        pendingSelector_ = selector;
        return SetupReply{};
    case UVC_GET_INFO:
        return SetupReply{false, {0x03}};
    case UVC_GET_LEN:
        // UVC 1.1's size: the function's control header says bcdUVC 1.10.
        return SetupReply{false, {34, 0}};
    default: {
        // ProbeCommit::get() would answer these for commit as well, so the refusal has to be made
        // here.
        if (selector == UVC_VS_COMMIT_CONTROL && request != UVC_GET_CUR)
            return stall(RequestError::InvalidRequest);
        std::vector<std::uint8_t> out;
        if (!probeCommit_.get(selector, request, length, out))
            return stall(RequestError::InvalidRequest);
        return SetupReply{false, std::move(out)};
    }
    }
}

// Call this after setup() has accepted a SET_CUR; with nothing pending the bytes are ignored.
void RequestHandler::data(const std::uint8_t* bytes, std::size_t length,
                          std::vector<std::string>& events) {
    // The target is taken and cleared first, so one setup allows one write.
    const Pending pending = pending_;
    pending_ = Pending::None;
    if (pending == Pending::Streaming) {
        probeCommit_.set(pendingSelector_, bytes, length);
        return;
    }
    if (pending != Pending::Control)
        return;
    std::int32_t value = 0;
    switch (controls_.set(*pendingControl_, bytes, length, value)) {
    case ControlBank::SetOutcome::Accepted:
        // A brightness of 20 is logged as "set brightness 20", and a refused 65 as "rejected
        // brightness 65".
        events.push_back(std::string("set ") + pendingControl_->name + " " + std::to_string(value));
        break;
    case ControlBank::SetOutcome::OutOfRange:
        // The status stage has passed: the value is refused by keeping the old one, and the
        // error code tells the host so if it asks.
        error_ = RequestError::OutOfRange;
        events.push_back(std::string("rejected ") + pendingControl_->name + " " +
                         std::to_string(value));
        break;
    case ControlBank::SetOutcome::WrongLength:
        // The length announced in setup() was right, but the data that arrived can still differ
        // from it.
        error_ = RequestError::InvalidRequest;
        events.push_back(std::string("rejected ") + pendingControl_->name + " length " +
                         std::to_string(length));
        break;
    }
}

} // namespace uvc_feeder
