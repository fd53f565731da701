// A V4L2 node's controls behind IAMVideoProcAmp, IAMCameraControl and the property frame's
// IPropertyControls, with the pages they appear on. The controls belong to the device: every
// filter instance works on the driver's values through a descriptor of its own, so a settings
// window's instance changes the picture of a graph that is already streaming. The descriptor is
// opened on first use and only for control calls: it neither streams nor holds the device.
#pragma once

#include "win32/platform.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace platform {

// The control ioctls of one node, as the kernel takes them. Returns 0, or the errno.
class ControlNode {
  public:
    virtual ~ControlNode() = default;
    virtual int control(unsigned long request, void* argument) = 0;
};

// The device file `path`, opened on the first call (non-blocking, so that events are drained
// without waiting); a node that cannot be opened answers every call with the open's errno.
std::unique_ptr<ControlNode> openControlNode(const std::string& path);

// The page a V4L2 control class's remaining controls appear on (one of ours per class).
GUID controlClassPage(std::uint32_t controlClass);

class V4l2Controls {
  public:
    // `owner` is the filter: the interfaces handed out count their references on it. `device`
    // names the node in messages on stderr.
    V4l2Controls(IUnknown& owner, std::string device, std::unique_ptr<ControlNode> node);
    ~V4l2Controls();
    V4l2Controls(const V4l2Controls&) = delete;
    V4l2Controls& operator=(const V4l2Controls&) = delete;

    // IID_IAMVideoProcAmp, IID_IAMCameraControl or IID_IPropertyControls with a reference on
    // the owner; E_NOINTERFACE for any other.
    HRESULT query(REFIID iid, void** object);
    // "Video Proc Amp" and "Camera Control" where the device has properties of that kind, then
    // one page per control class with controls that neither interface covers, in the driver's
    // order.
    std::vector<GUID> pages();

    class State;

  private:
    class ProcAmp;
    class CameraControl;
    class FrameControls;

    std::unique_ptr<State> state_;
    std::unique_ptr<ProcAmp> procAmp_;
    std::unique_ptr<CameraControl> cameraControl_;
    std::unique_ptr<FrameControls> frameControls_;
};

} // namespace platform
