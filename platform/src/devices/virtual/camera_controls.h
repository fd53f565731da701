// A virtual camera filter's controls: IAMVideoProcAmp (brightness, contrast, hue, saturation,
// white balance with its automatic mode), IAMCameraControl (exposure and focus, each with its
// automatic mode) and the property frame's view of them all. All of them work on the installed
// camera's shared settings, so a settings window's filter changes the picture of the graph that
// is already running. Focus, white balance and the power line menu exist where the camera's
// configuration asks for them.
#pragma once

#include "win32/platform.h"
#include "win32/virtual_camera.h"

#include <memory>

namespace platform {

class VirtualCameraControls {
  public:
    // `owner` is the filter: the interfaces handed out count their references on it.
    VirtualCameraControls(IUnknown& owner, int cameraIndex,
                          const platform_testing::VirtualCamera& camera);
    ~VirtualCameraControls();
    VirtualCameraControls(const VirtualCameraControls&) = delete;
    VirtualCameraControls& operator=(const VirtualCameraControls&) = delete;

    // IID_IAMVideoProcAmp, IID_IAMCameraControl or IID_IPropertyControls with a reference on
    // the owner; E_NOINTERFACE for any other.
    HRESULT query(REFIID iid, void** object);

    struct Setup;

  private:
    class ProcAmp;
    class CameraControl;
    class FrameControls;

    std::unique_ptr<Setup> setup_; // fixed at construction; read from any thread
    std::unique_ptr<ProcAmp> procAmp_;
    std::unique_ptr<CameraControl> cameraControl_;
    std::unique_ptr<FrameControls> frameControls_;
};

} // namespace platform
