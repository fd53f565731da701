#include "core/classes.h"

namespace platform {

HRESULT createFilterGraph(REFIID, void** object) {
    *object = nullptr;
    return E_NOTIMPL;
}

} // namespace platform
