// Win32 base declarations: integer types, HRESULT, GUID, handles, synchronisation and threads.
#pragma once

#include <cstddef>
#include <cstdint>

// Integer types with their Windows widths (LONG is 32-bit on Windows, unlike Linux's long).
using BYTE = std::uint8_t;
using WORD = std::uint16_t;
using DWORD = std::uint32_t;
using UINT = unsigned int;
using INT = int;
using BOOL = int;
using LONG = std::int32_t;
using ULONG = std::uint32_t;
using LONGLONG = std::int64_t;
using ULONGLONG = std::uint64_t;
using DWORDLONG = std::uint64_t;
using DWORD_PTR = std::uintptr_t;
using LONG_PTR = std::intptr_t;
using UINT_PTR = std::uintptr_t;
using SIZE_T = std::size_t;
using HRESULT = std::int32_t;
using LCID = DWORD;
using LPVOID = void*;
using LPCVOID = const void*;

// Wide characters are UTF-16 code units, as on Windows.
using WCHAR = char16_t;
using LPWSTR = WCHAR*;
using LPCWSTR = const WCHAR*;
using LPSTR = char*;
using LPCSTR = const char*;
using OLECHAR = WCHAR;
using LPOLESTR = OLECHAR*;
using LPCOLESTR = const OLECHAR*;
// Wide literals are spelled OLESTR("..."), as on Windows, so that one spelling serves both.
#define OLESTR(str) u##str

using HANDLE = void*;
using HWND = struct HWND__*;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

inline const HANDLE INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-1));

// ---- HRESULT ----

constexpr bool SUCCEEDED(HRESULT hr) {
    return hr >= 0;
}
constexpr bool FAILED(HRESULT hr) {
    return hr < 0;
}
constexpr HRESULT MAKE_HRESULT_FROM_BITS(std::uint32_t bits) {
    return static_cast<HRESULT>(bits);
}

constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;
constexpr HRESULT E_NOTIMPL = MAKE_HRESULT_FROM_BITS(0x80004001u);
constexpr HRESULT E_NOINTERFACE = MAKE_HRESULT_FROM_BITS(0x80004002u);
constexpr HRESULT E_POINTER = MAKE_HRESULT_FROM_BITS(0x80004003u);
constexpr HRESULT E_ABORT = MAKE_HRESULT_FROM_BITS(0x80004004u);
constexpr HRESULT E_FAIL = MAKE_HRESULT_FROM_BITS(0x80004005u);
constexpr HRESULT E_UNEXPECTED = MAKE_HRESULT_FROM_BITS(0x8000FFFFu);
constexpr HRESULT E_ACCESSDENIED = MAKE_HRESULT_FROM_BITS(0x80070005u);
constexpr HRESULT E_HANDLE = MAKE_HRESULT_FROM_BITS(0x80070006u);
constexpr HRESULT E_OUTOFMEMORY = MAKE_HRESULT_FROM_BITS(0x8007000Eu);
constexpr HRESULT E_INVALIDARG = MAKE_HRESULT_FROM_BITS(0x80070057u);
constexpr HRESULT RPC_E_CHANGED_MODE = MAKE_HRESULT_FROM_BITS(0x80010106u);
constexpr HRESULT CO_E_NOTINITIALIZED = MAKE_HRESULT_FROM_BITS(0x800401F0u);
constexpr HRESULT REGDB_E_CLASSNOTREG = MAKE_HRESULT_FROM_BITS(0x80040154u);
constexpr HRESULT CLASS_E_NOAGGREGATION = MAKE_HRESULT_FROM_BITS(0x80040110u);
constexpr HRESULT DISP_E_MEMBERNOTFOUND = MAKE_HRESULT_FROM_BITS(0x80020003u);
// Win32 ERROR_FILE_NOT_FOUND as an HRESULT: what a property bag answers for an absent property.
constexpr HRESULT HRESULT_ERROR_FILE_NOT_FOUND = MAKE_HRESULT_FROM_BITS(0x80070002u);

// ---- GUID ----

struct GUID {
    DWORD Data1;
    WORD Data2;
    WORD Data3;
    BYTE Data4[8];
};
using IID = GUID;
using CLSID = GUID;
using REFGUID = const GUID&;
using REFIID = const IID&;
using REFCLSID = const CLSID&;
using LPCLSID = CLSID*;

constexpr bool IsEqualGUID(REFGUID a, REFGUID b) {
    if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3)
        return false;
    for (int i = 0; i < 8; ++i)
        if (a.Data4[i] != b.Data4[i])
            return false;
    return true;
}
constexpr bool IsEqualIID(REFIID a, REFIID b) {
    return IsEqualGUID(a, b);
}
constexpr bool IsEqualCLSID(REFCLSID a, REFCLSID b) {
    return IsEqualGUID(a, b);
}
constexpr bool operator==(const GUID& a, const GUID& b) {
    return IsEqualGUID(a, b);
}

inline constexpr GUID GUID_NULL = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};

struct RECT {
    LONG left;
    LONG top;
    LONG right;
    LONG bottom;
};

struct SECURITY_ATTRIBUTES;
using LPSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES*;

// ---- Synchronisation ----

// A recursive lock, as a Win32 critical section is. The platform owns what `impl` points to
// between InitializeCriticalSection and DeleteCriticalSection.
struct CRITICAL_SECTION {
    void* impl;
};
using LPCRITICAL_SECTION = CRITICAL_SECTION*;

void InitializeCriticalSection(LPCRITICAL_SECTION section);
void EnterCriticalSection(LPCRITICAL_SECTION section);
BOOL TryEnterCriticalSection(LPCRITICAL_SECTION section);
void LeaveCriticalSection(LPCRITICAL_SECTION section);
void DeleteCriticalSection(LPCRITICAL_SECTION section);

constexpr DWORD INFINITE = 0xFFFFFFFFu;
constexpr DWORD WAIT_OBJECT_0 = 0x00000000u;
constexpr DWORD WAIT_ABANDONED = 0x00000080u;
constexpr DWORD WAIT_TIMEOUT = 0x00000102u;
constexpr DWORD WAIT_FAILED = 0xFFFFFFFFu;

// Events; the name, if any, is ignored (no cross-process objects here).
HANDLE CreateEventA(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset, BOOL initialState,
                    LPCSTR name);
HANDLE CreateEventW(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset, BOOL initialState,
                    LPCWSTR name);
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);
// Waits on an event (timeouts measured on a monotonic clock) or a thread handle.
DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);
BOOL CloseHandle(HANDLE handle);
void Sleep(DWORD milliseconds);
DWORD GetCurrentThreadId();
DWORD GetTickCount();

// ---- Threads ----

using LPTHREAD_START_ROUTINE = DWORD (*)(LPVOID parameter);
// A joinable thread; its handle is signalled when the routine returns and must be closed.
HANDLE CreateThread(LPSECURITY_ATTRIBUTES attributes, SIZE_T stackSize,
                    LPTHREAD_START_ROUTINE start, LPVOID parameter, DWORD creationFlags,
                    DWORD* threadId);
// The C runtime's detached thread start: the thread closes its own handle when `start` returns.
// Returns (uintptr_t)-1 on failure.
std::uintptr_t _beginthread(void (*start)(void*), unsigned stackSize, void* argument);

// ---- Text ----

constexpr UINT CP_UTF8 = 65001;
// UTF-16 to UTF-8 only (CP_UTF8, flags 0, no default character); a lone surrogate becomes
// U+FFFD. With `wideLength` -1 the text ends at its zero, which is converted too. With
// `bytes` 0 returns the size needed; otherwise the bytes written, or 0 when they do not fit or
// the arguments are not of that kind (GetLastError is not offered here).
int WideCharToMultiByte(UINT codePage, DWORD flags, const WCHAR* wide, int wideLength, LPSTR out,
                        int bytes, LPCSTR defaultChar, BOOL* usedDefaultChar);
