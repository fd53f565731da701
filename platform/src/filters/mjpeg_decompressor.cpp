#include "core/classes.h"

namespace platform {

HRESULT createMjpegDecompressor(REFIID, void** object) {
    *object = nullptr;
    return E_NOTIMPL;
}

} // namespace platform
