// COM: IUnknown, apartments, object creation, task memory, BSTR and VARIANT, monikers,
// property bags and the OLE property frame.
#pragma once

#include "win32/base.h"

#define STDMETHODCALLTYPE
// STDMETHODCALLTYPE is empty here, so the macro adds no calling convention:
// STDMETHOD(GetPages)(CAUUID* pages) becomes virtual HRESULT GetPages(CAUUID* pages). The
// parameter list and any = 0 stay with the declaration.
#define STDMETHOD(method) virtual HRESULT method
#define STDMETHOD_(type, method) virtual type method

// ---- Identifiers ----

inline constexpr IID IID_IUnknown = {
    0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr IID IID_IClassFactory = {
    0x00000001, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr IID IID_IDispatch = {
    0x00020400, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr IID IID_IPersist = {
    0x0000010C, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr IID IID_IPersistStream = {
    0x00000109, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr IID IID_IMoniker = {
    0x0000000F, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr IID IID_IEnumMoniker = {
    0x00000102, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr IID IID_IBindCtx = {
    0x0000000E, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr IID IID_IPropertyBag = {
    0x55272A00, 0x42CB, 0x11CE, {0x81, 0x35, 0x00, 0xAA, 0x00, 0x4B, 0xB8, 0x51}};
inline constexpr IID IID_IErrorLog = {
    0x3127CA40, 0x446E, 0x11CE, {0x81, 0x35, 0x00, 0xAA, 0x00, 0x4B, 0xB8, 0x51}};
inline constexpr IID IID_ISpecifyPropertyPages = {
    0xB196B28B, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};

// ---- IUnknown and friends ----

struct IUnknown {
    // A successful query hands out a new reference that the caller must release, as
    // openPropertyFrame does with pProp and pFilterUnk. These three methods come first in the
    // vtable and derived interfaces append theirs, so the declaration order is part of the binary
    // contract.
    virtual HRESULT QueryInterface(REFIID iid, void** object) = 0;
    virtual ULONG AddRef() = 0;
    virtual ULONG Release() = 0;

  protected:
    // Being non-virtual, it also takes no vtable slot, which keeps the slots to the interface's
    // own methods.
    ~IUnknown() = default; // objects are destroyed through Release, never through a base pointer
};
using LPUNKNOWN = IUnknown*;

struct ITypeInfo;
using DISPID = LONG;
struct DISPPARAMS;
struct EXCEPINFO;
struct VARIANT;

// Late-bound calls: GetIDsOfNames turns names into the DISPIDs that Invoke then takes.
struct IDispatch : IUnknown {
    virtual HRESULT GetTypeInfoCount(UINT* count) = 0;
    virtual HRESULT GetTypeInfo(UINT index, LCID locale, ITypeInfo** info) = 0;
    virtual HRESULT GetIDsOfNames(REFIID iid, LPOLESTR* names, UINT count, LCID locale,
                                  DISPID* ids) = 0;
    virtual HRESULT Invoke(DISPID id, REFIID iid, LCID locale, WORD flags, DISPPARAMS* params,
                           VARIANT* result, EXCEPINFO* exception, UINT* argumentError) = 0;

  protected:
    ~IDispatch() = default;
};

struct IPersist : IUnknown {
    virtual HRESULT GetClassID(CLSID* classId) = 0;

  protected:
    ~IPersist() = default;
};

struct IStream;
struct IBindCtx;

struct IPersistStream : IPersist {
    virtual HRESULT IsDirty() = 0;
    virtual HRESULT Load(IStream* stream) = 0;
    virtual HRESULT Save(IStream* stream, BOOL clearDirty) = 0;
    virtual HRESULT GetSizeMax(ULONGLONG* size) = 0;

  protected:
    ~IPersistStream() = default;
};

// ---- Apartments, creation, task memory ----

enum COINIT : DWORD {
    // The value is 0, so a bit test cannot find it; this model is the absence of
    // COINIT_APARTMENTTHREADED.
    COINIT_MULTITHREADED = 0x0,
    COINIT_APARTMENTTHREADED = 0x2,
    COINIT_DISABLE_OLE1DDE = 0x4,
    COINIT_SPEED_OVER_MEMORY = 0x8,
};
enum CLSCTX : DWORD {
    CLSCTX_INPROC_SERVER = 0x1,
    CLSCTX_INPROC_HANDLER = 0x2,
    CLSCTX_LOCAL_SERVER = 0x4,
    // 0x17 is 0x1 + 0x2 + 0x4 + 0x10; the last bit has no enumerator of its own here.
    CLSCTX_ALL = 0x17,
};

// Per-thread initialisation: S_OK the first time, S_FALSE on a repeat with the same model,
// RPC_E_CHANGED_MODE when the thread already chose the other model. Threads that never call it
// belong to the process-wide multithreaded apartment while that apartment exists.
HRESULT CoInitializeEx(LPVOID reserved, DWORD coInit);
// Same as CoInitializeEx with COINIT_APARTMENTTHREADED, so it fails with RPC_E_CHANGED_MODE on a
// thread that already joined the multithreaded apartment.
HRESULT CoInitialize(LPVOID reserved);
// Balances one successful initialisation, S_FALSE included; a call that failed with
// RPC_E_CHANGED_MODE must not be balanced.
void CoUninitialize();
HRESULT CoCreateInstance(REFCLSID classId, LPUNKNOWN outer, DWORD context, REFIID iid,
                         LPVOID* object);

// Task memory is the allocator both sides of an interface share, so a callee can allocate a block
// that its caller frees, such as the format block in deleteMediaType.
LPVOID CoTaskMemAlloc(SIZE_T size);
LPVOID CoTaskMemRealloc(LPVOID block, SIZE_T size);
// Null is accepted. openPropertyFrame relies on that: it zeroes its CAUUID first, so pElems is
// still null when GetPages fills in nothing.
void CoTaskMemFree(LPVOID block);

// ---- BSTR and VARIANT ----

using BSTR = OLECHAR*;
// A BSTR carries its length in front of the first character, so a plain wide string cannot stand
// in for one, and it goes back through SysFreeString rather than CoTaskMemFree.
BSTR SysAllocString(const OLECHAR* text);
BSTR SysAllocStringLen(const OLECHAR* text, UINT length);
void SysFreeString(BSTR text);
// Counts characters without the terminator, and embedded zeros are included; a null BSTR has
// length 0.
UINT SysStringLen(BSTR text);

using VARTYPE = WORD;
enum VARENUM : VARTYPE {
    VT_EMPTY = 0,
    VT_NULL = 1,
    VT_I2 = 2,
    VT_I4 = 3,
    VT_BSTR = 8,
    VT_DISPATCH = 9,
    VT_BOOL = 11,
    VT_UNKNOWN = 13,
    VT_UI4 = 19,
};
using VARIANT_BOOL = std::int16_t;

// `vt` tells which union member is live: VT_BSTR means bstrVal, VT_I4 means lVal. The four WORDs
// fill 8 bytes, so the union starts at offset 8.
struct VARIANT {
    VARTYPE vt;
    WORD wReserved1;
    WORD wReserved2;
    WORD wReserved3;
    union {
        LONG lVal;
        ULONG ulVal;
        std::int16_t iVal;
        // True is -1 in a VARIANT_BOOL, not TRUE (1), so compare it with 0.
        VARIANT_BOOL boolVal;
        BSTR bstrVal;
        IUnknown* punkVal;
        IDispatch* pdispVal;
        LONGLONG llVal;
    };
};
using VARIANTARG = VARIANT;

// Needed before the first VariantClear: clearing acts on `vt`, and a stray VT_BSTR there would
// free a garbage pointer.
void VariantInit(VARIANT* variant);
// Frees the BSTR or releases the interface that `vt` names, then leaves VT_EMPTY.
HRESULT VariantClear(VARIANT* variant);

// ---- Monikers and property bags ----

struct IErrorLog;
struct IEnumString;
struct IRunningObjectTable;
// One 64-bit count of 100 ns units in two halves: (high << 32) | low.
struct FILETIME {
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
};

// Declared ahead because the enumerator hands out monikers and IMoniker::Enum hands out an
// enumerator.
struct IMoniker;

struct IEnumMoniker : IUnknown {
    // Returns S_FALSE when fewer than `count` were left. SUCCEEDED accepts that too, so a loop
    // must test for S_OK to end. The monikers handed out are references to release.
    virtual HRESULT Next(ULONG count, IMoniker** monikers, ULONG* fetched) = 0;
    virtual HRESULT Skip(ULONG count) = 0;
    virtual HRESULT Reset() = 0;
    virtual HRESULT Clone(IEnumMoniker** clone) = 0;

  protected:
    ~IEnumMoniker() = default;
};

// The inherited slots come first: 3 from IUnknown, 1 from IPersist and 4 from IPersistStream, so
// BindToObject is slot 8 counted from 0.
struct IMoniker : IPersistStream {
    virtual HRESULT BindToObject(IBindCtx* context, IMoniker* left, REFIID iid, void** object) = 0;
    // For a capture device's moniker this yields the property bag, so its name can be read without
    // creating the filter, which is what BindToObject does.
    virtual HRESULT BindToStorage(IBindCtx* context, IMoniker* left, REFIID iid, void** object) = 0;
    virtual HRESULT Reduce(IBindCtx* context, DWORD howFar, IMoniker** left,
                           IMoniker** reduced) = 0;
    virtual HRESULT ComposeWith(IMoniker* right, BOOL onlyIfNotGeneric, IMoniker** composite) = 0;
    virtual HRESULT Enum(BOOL forward, IEnumMoniker** enumerator) = 0;
    virtual HRESULT IsEqual(IMoniker* other) = 0;
    virtual HRESULT Hash(DWORD* hash) = 0;
    virtual HRESULT IsRunning(IBindCtx* context, IMoniker* left, IMoniker* newlyRunning) = 0;
    virtual HRESULT GetTimeOfLastChange(IBindCtx* context, IMoniker* left, FILETIME* time) = 0;
    virtual HRESULT Inverse(IMoniker** inverse) = 0;
    virtual HRESULT CommonPrefixWith(IMoniker* other, IMoniker** prefix) = 0;
    virtual HRESULT RelativePathTo(IMoniker* other, IMoniker** relative) = 0;
    // The name is task memory that the caller frees with CoTaskMemFree.
    virtual HRESULT GetDisplayName(IBindCtx* context, IMoniker* left, LPOLESTR* name) = 0;
    virtual HRESULT ParseDisplayName(IBindCtx* context, IMoniker* left, LPOLESTR name, ULONG* eaten,
                                     IMoniker** out) = 0;
    virtual HRESULT IsSystemMoniker(DWORD* kind) = 0;

  protected:
    ~IMoniker() = default;
};

struct IPropertyBag : IUnknown {
    // Fills `value` (VT_BSTR for the device properties); negative when the property is absent.
    virtual HRESULT Read(LPCOLESTR name, VARIANT* value, IErrorLog* errorLog) = 0;
    virtual HRESULT Write(LPCOLESTR name, VARIANT* value) = 0;

  protected:
    ~IPropertyBag() = default;
};

// ---- Property pages ----

struct CAUUID {
    ULONG cElems;
    GUID* pElems; // task memory, freed by the caller with CoTaskMemFree
};

struct ISpecifyPropertyPages : IUnknown {
    // Yields class ids, not page objects; openPropertyFrame passes them on to
    // OleCreatePropertyFrame, which creates the pages, and frees the array after that call
    // returns.
    virtual HRESULT GetPages(CAUUID* pages) = 0;

  protected:
    ~ISpecifyPropertyPages() = default;
};

// Modal: shows a window titled "<caption> Properties" with one tab per page and returns only
// once the user (or the test-control interface) has closed it. Fails at once without a display.
HRESULT OleCreatePropertyFrame(HWND owner, UINT x, UINT y, LPCOLESTR caption, ULONG objectCount,
                               LPUNKNOWN* objects, ULONG pageCount, LPCLSID pageClassIds,
                               LCID locale, DWORD reserved, LPVOID reservedPointer);
