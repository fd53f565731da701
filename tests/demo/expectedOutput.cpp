#include "expectedOutput.h"

#include "win32/testing.h"

namespace demo_test {

std::string setup(int id, const std::string& name) {
    camtap_messages::OpenLines how;
    how.crossbarChecked = true;
    how.callback = false;
    return camtap_messages::setup(id, name, how);
}

std::string escLine() {
    return "ESC => quit program\n";
}

std::vector<std::string> cameraGraphFilters(const std::string& cameraName) {
    // Newest first, as the filter graph enumerates them: the builder's Smart Tee (the cameras
    // have no preview pin), the renderer, the grabber, the camera.
    return {"Smart Tee", "NullRenderer", "Sample Grabber", cameraName};
}

std::string defaultCameraName(int index) {
    std::u16string wide = platform_testing::defaultCamera(index).friendlyName;
    std::string name;
    for (char16_t c : wide) {
        name += char(c & 0xff);
    }
    return name;
}

} // namespace demo_test
