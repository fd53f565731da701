#include "core/classes.h"

namespace platform {

HRESULT createCaptureGraphBuilder(REFIID, void** object) {
    *object = nullptr;
    return E_NOTIMPL;
}

} // namespace platform
