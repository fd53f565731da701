// The system modules a program may look functions up in at run time: a fixed table of what the
// platform implements, so that a lookup of a name it lacks fails as on an older Windows.
#include "core/tracing.h"
#include "win32/platform.h"

#include <array>
#include <atomic>
#include <cstring>
#include <string>

namespace platform {
namespace {

// HRESULT_FROM_WIN32 of ERROR_MOD_NOT_FOUND and ERROR_PROC_NOT_FOUND, for the call log.
constexpr HRESULT moduleNotFound = MAKE_HRESULT_FROM_BITS(0x8007007Eu);
constexpr HRESULT procedureNotFound = MAKE_HRESULT_FROM_BITS(0x8007007Fu);

// Any function pointer as GetProcAddress hands it out; void (*)() converts to and from every
// function type without a warning.
template <class Function> FARPROC exported(Function* function) {
    return reinterpret_cast<FARPROC>(reinterpret_cast<void (*)()>(function));
}

struct Export {
    const char* name;
    const char* fault; // the failCall name of its lookup
    FARPROC function;
};

struct SystemModule {
    const char16_t* name; // lower case, with its extension
    const char* fault;    // the failCall name of its load
    std::array<Export, 2> exports;
    std::atomic<long> loads{0}; // any thread: LoadLibraryExW calls not yet freed
};

std::array<SystemModule, 1>& modules() {
    static std::array<SystemModule, 1> table{{
        {u"cfgmgr32.dll",
         "LoadLibraryExW(cfgmgr32.dll)",
         {{{"CM_Register_Notification", "GetProcAddress(CM_Register_Notification)",
            exported(&CM_Register_Notification)},
           {"CM_Unregister_Notification", "GetProcAddress(CM_Unregister_Notification)",
            exported(&CM_Unregister_Notification)}}}},
    }};
    return table;
}

// The module a name means: compared without case, ".dll" added when it has no extension.
SystemModule* find(LPCWSTR name) {
    std::u16string wanted;
    for (const char16_t* c = name; *c; ++c) {
        if (*c == u'\\' || *c == u'/' || *c == u':')
            return nullptr; // a path: a file of its own, not the system's module
        wanted += (*c >= u'A' && *c <= u'Z') ? char16_t(*c - u'A' + u'a') : *c;
    }
    if (wanted.find(u'.') == std::u16string::npos)
        wanted += u".dll";
    for (SystemModule& module : modules()) {
        if (wanted == module.name)
            return &module;
    }
    return nullptr;
}

SystemModule* loaded(HMODULE handle) {
    for (SystemModule& module : modules()) {
        if (reinterpret_cast<HMODULE>(&module) == handle && module.loads.load() > 0)
            return &module;
    }
    return nullptr;
}

std::string narrow(LPCWSTR text) {
    std::string out;
    for (const char16_t* c = text; *c; ++c)
        out += *c < 0x80 ? char(*c) : '?';
    return out;
}

} // namespace
} // namespace platform

HMODULE LoadLibraryExW(LPCWSTR name, HANDLE reserved, DWORD flags) {
    if (!name || reserved || (flags & ~LOAD_LIBRARY_SEARCH_SYSTEM32) != 0)
        return nullptr;
    platform::SystemModule* module = platform::find(name);
    HRESULT result = platform::traced(module ? module->fault : "LoadLibraryExW(unknown)",
                                      platform::narrow(name).c_str(), [&] {
                                          if (!module)
                                              return platform::moduleNotFound;
                                          module->loads++;
                                          return S_OK;
                                      });
    return SUCCEEDED(result) && module ? reinterpret_cast<HMODULE>(module) : nullptr;
}

FARPROC GetProcAddress(HMODULE handle, LPCSTR name) {
    // A value below 65536 is an ordinal, which no served module has.
    if (!name || reinterpret_cast<std::uintptr_t>(name) < 0x10000u)
        return nullptr;
    platform::SystemModule* module = platform::loaded(handle);
    const platform::Export* found = nullptr;
    if (module) {
        for (const platform::Export& e : module->exports) {
            if (std::strcmp(e.name, name) == 0)
                found = &e;
        }
    }
    HRESULT result = platform::traced(found ? found->fault : "GetProcAddress(unknown)", name,
                                      [&] { return found ? S_OK : platform::procedureNotFound; });
    return SUCCEEDED(result) && found ? found->function : nullptr;
}

BOOL FreeLibrary(HMODULE handle) {
    platform::SystemModule* module = nullptr;
    for (platform::SystemModule& candidate : platform::modules()) {
        if (reinterpret_cast<HMODULE>(&candidate) == handle)
            module = &candidate;
    }
    std::string detail = module ? platform::narrow(module->name) : "unknown";
    HRESULT result = platform::traced("FreeLibrary", detail.c_str(), [&] {
        if (!module)
            return E_HANDLE;
        // Never below zero, however many threads free it at once.
        long loads = module->loads.load();
        while (loads > 0 && !module->loads.compare_exchange_weak(loads, loads - 1)) {
        }
        return loads > 0 ? S_OK : E_HANDLE;
    });
    return SUCCEEDED(result) ? TRUE : FALSE;
}
