#include "core/classes.h"

namespace platform {

HRESULT createNullRenderer(REFIID, void** object) {
    *object = nullptr;
    return E_NOTIMPL;
}

} // namespace platform
