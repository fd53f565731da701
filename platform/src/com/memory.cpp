/*
 * Allocates and frees task memory, strings and variants on the C heap. A string is one malloc
 * block handed out by an inner pointer, so freeing it and reading its length both step back to the
 * block's start first. Clearing a variant gives up the string or interface reference it holds
 * through those same routines.
 */
#include "win32/com.h"

#include <cstdlib>
#include <cstring>

LPVOID CoTaskMemAlloc(SIZE_T size) {
    return std::malloc(size ? size : 1); // a zero-sized block is still a distinct block
}

LPVOID CoTaskMemRealloc(LPVOID block, SIZE_T size) {
    if (block && size == 0) {
        std::free(block);
        return nullptr;
    }
    // A null block makes this a plain allocation; on failure the old block stays valid and still
    // belongs to the caller.
    return std::realloc(block, size ? size : 1);
}

void CoTaskMemFree(LPVOID block) {
    std::free(block);
}

// A BSTR points just past a 4-byte count of its bytes (terminator excluded), as on Windows.
namespace {

constexpr size_t kPrefix = sizeof(std::uint32_t);

std::uint32_t* prefixOf(BSTR text) {
    return reinterpret_cast<std::uint32_t*>(reinterpret_cast<char*>(text) - kPrefix);
}

} // namespace

BSTR SysAllocStringLen(const OLECHAR* text, UINT length) {
    size_t bytes = size_t{length} * sizeof(OLECHAR);
    if (bytes > 0xFFFFFFF0u)
        return nullptr;
    // For "ab" this is 4 + 4 + 2 = 10 bytes: prefix, text, terminator.
    auto* block = static_cast<char*>(std::malloc(kPrefix + bytes + sizeof(OLECHAR)));
    if (!block)
        return nullptr;
    auto prefix = static_cast<std::uint32_t>(bytes);
    std::memcpy(block, &prefix, kPrefix);
    BSTR result = reinterpret_cast<BSTR>(block + kPrefix);
    if (text)
        std::memcpy(result, text, bytes);
    else
        std::memset(result, 0, bytes);
    result[length] = u'\0';
    return result;
}

BSTR SysAllocString(const OLECHAR* text) {
    if (!text)
        return nullptr;
    // Stops at the first null, so text with embedded nulls needs SysAllocStringLen.
    UINT length = 0;
    while (text[length])
        ++length;
    return SysAllocStringLen(text, length);
}

void SysFreeString(BSTR text) {
    if (text)
        std::free(prefixOf(text));
}

UINT SysStringLen(BSTR text) {
    if (!text)
        return 0;
    std::uint32_t bytes;
    std::memcpy(&bytes, prefixOf(text), kPrefix);
    return bytes / sizeof(OLECHAR);
}

// Overwrites without releasing, so a variant that owns something goes through VariantClear
// instead.
void VariantInit(VARIANT* variant) {
    variant->vt = VT_EMPTY;
    variant->wReserved1 = variant->wReserved2 = variant->wReserved3 = 0;
    variant->llVal = 0;
}

HRESULT VariantClear(VARIANT* variant) {
    if (!variant)
        return E_INVALIDARG;
    switch (variant->vt) {
    case VT_BSTR:
        SysFreeString(variant->bstrVal);
        break;
    case VT_UNKNOWN:
        if (variant->punkVal)
            variant->punkVal->Release();
        break;
    case VT_DISPATCH:
        if (variant->pdispVal)
            variant->pdispVal->Release();
        break;
    default:
        break;
    }
    // Back to VT_EMPTY, so a second clear releases nothing twice.
    VariantInit(variant);
    return S_OK;
}
