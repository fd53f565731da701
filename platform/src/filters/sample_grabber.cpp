#include "core/classes.h"

namespace platform {

HRESULT createSampleGrabber(REFIID, void** object) {
    *object = nullptr;
    return E_NOTIMPL;
}

} // namespace platform
