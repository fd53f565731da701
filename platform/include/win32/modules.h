// Functions looked up at run time, as a program does for calls that only newer systems have.
// No file is ever loaded: the platform serves a fixed table of the system modules it
// implements, by their names (case-insensitive, ".dll" implied), from the system directory.
#pragma once

#include "win32/base.h"

#ifndef WINAPI
#define WINAPI
#endif

using HMODULE = struct HINSTANCE__*;
// As on Windows: a pointer to call only after casting it to the function's own type.
using FARPROC = std::intptr_t(WINAPI*)();

constexpr DWORD LOAD_LIBRARY_SEARCH_SYSTEM32 = 0x00000800u;

// Served modules: "cfgmgr32.dll" (CM_Register_Notification, CM_Unregister_Notification).
// Flags 0 or LOAD_LIBRARY_SEARCH_SYSTEM32; a name with a directory is never a system module.
// Null for anything else. Each load is counted and released once by FreeLibrary.
HMODULE LoadLibraryExW(LPCWSTR name, HANDLE reserved, DWORD flags);
// Null for a function the module does not export, an ordinal, or a module not loaded.
FARPROC GetProcAddress(HMODULE module, LPCSTR name);
// FALSE for a handle that is not a loaded module.
BOOL FreeLibrary(HMODULE module);
