#include "core/classes.h"

namespace platform {

HRESULT createColourConverter(REFIID, void** object) {
    *object = nullptr;
    return E_NOTIMPL;
}

} // namespace platform
