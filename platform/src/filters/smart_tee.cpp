#include "core/classes.h"

namespace platform {

HRESULT createSmartTee(REFIID, void** object) {
    *object = nullptr;
    return E_NOTIMPL;
}

} // namespace platform
