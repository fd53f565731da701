/*
 * Offers no filter: every request gets a null object and E_NOTIMPL.
 */
#include "core/classes.h"

namespace platform {

HRESULT createVirtualCameraFilter(const platform_testing::VirtualCamera&, int, REFIID, void** object) {
    *object = nullptr;
    return E_NOTIMPL;
}

} // namespace platform
