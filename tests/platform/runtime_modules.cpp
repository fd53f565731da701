// Functions looked up at run time: the served system modules by their names, each export by
// its own, and nothing else; a load counted and released once; faults on both lookups.
#include "runtime_fixture.h"

#include <string>
#include <vector>

namespace {

using runtime_test::RuntimeTest;

template <class Function> FARPROC asFarproc(Function* function) {
    return reinterpret_cast<FARPROC>(reinterpret_cast<void (*)()>(function));
}

struct LookupCase {
    const char* label;
    const char16_t* module;
    DWORD flags;
    const char* function;
    FARPROC expected; // null: the module or the function is not found
    bool loads;       // the module loads
};

class RuntimeModules : public RuntimeTest, public ::testing::WithParamInterface<LookupCase> {};

TEST_P(RuntimeModules, FindsOnlyWhatTheTableServes) {
    const LookupCase& c = GetParam();
    HMODULE module = LoadLibraryExW(c.module, nullptr, c.flags);
    EXPECT_EQ(module != nullptr, c.loads);
    if (!module)
        return;
    EXPECT_EQ(GetProcAddress(module, c.function), c.expected);
    EXPECT_EQ(FreeLibrary(module), TRUE);
}

const LookupCase kLookups[] = {
    {"register", u"cfgmgr32.dll", LOAD_LIBRARY_SEARCH_SYSTEM32, "CM_Register_Notification",
     asFarproc(&CM_Register_Notification), true},
    {"unregister", u"cfgmgr32.dll", 0, "CM_Unregister_Notification",
     asFarproc(&CM_Unregister_Notification), true},
    {"nameWithoutCaseOrExtension", u"CfgMgr32", 0, "CM_Register_Notification",
     asFarproc(&CM_Register_Notification), true},
    {"unknownFunction", u"cfgmgr32.dll", 0, "CM_Get_Device_IDW", nullptr, true},
    {"functionNameWithOtherCase", u"cfgmgr32.dll", 0, "cm_register_notification", nullptr, true},
    {"unknownModule", u"kernel32.dll", 0, "CM_Register_Notification", nullptr, false},
    {"modulePath", u"C:\\Windows\\System32\\cfgmgr32.dll", 0, "CM_Register_Notification", nullptr,
     false},
    {"moduleBesideTheProgram", u".\\cfgmgr32.dll", 0, "CM_Register_Notification", nullptr, false},
    {"unservedFlags", u"cfgmgr32.dll", 0x00000002u /* LOAD_LIBRARY_AS_DATAFILE */,
     "CM_Register_Notification", nullptr, false},
};

INSTANTIATE_TEST_SUITE_P(Lookups, RuntimeModules, ::testing::ValuesIn(kLookups),
                         [](const ::testing::TestParamInfo<LookupCase>& info) {
                             return std::string(info.param.label);
                         });

class RuntimeModuleLife : public RuntimeTest {};

// A function found is the platform's own, called through the pointer as a program calls it.
TEST_F(RuntimeModuleLife, FoundFunctionIsCallable) {
    HMODULE module = LoadLibraryExW(u"cfgmgr32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    ASSERT_NE(module, nullptr);
    using Unregister = CONFIGRET (*)(HCMNOTIFICATION);
    auto unregister = reinterpret_cast<Unregister>(
        reinterpret_cast<void (*)()>(GetProcAddress(module, "CM_Unregister_Notification")));
    ASSERT_NE(unregister, nullptr);
    EXPECT_EQ(unregister(nullptr), CM_Unregister_Notification(nullptr));
    EXPECT_EQ(FreeLibrary(module), TRUE);
}

// Each load is released once: a module freed as often as it was loaded is gone, and no lookup
// or release goes through its handle afterwards.
TEST_F(RuntimeModuleLife, CountsLoadsAndReleases) {
    HMODULE first = LoadLibraryExW(u"cfgmgr32.dll", nullptr, 0);
    HMODULE second = LoadLibraryExW(u"CFGMGR32.DLL", nullptr, 0);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(second, first);
    EXPECT_EQ(FreeLibrary(first), TRUE);
    EXPECT_NE(GetProcAddress(first, "CM_Register_Notification"), nullptr);
    EXPECT_EQ(FreeLibrary(second), TRUE);
    EXPECT_EQ(GetProcAddress(first, "CM_Register_Notification"), nullptr);
    EXPECT_EQ(FreeLibrary(first), FALSE);
    EXPECT_EQ(FreeLibrary(nullptr), FALSE);
    EXPECT_EQ(GetProcAddress(nullptr, "CM_Register_Notification"), nullptr);
}

// An ordinal (a value below 65536 in place of the name) is never read as a string.
TEST_F(RuntimeModuleLife, OrdinalIsNotFound) {
    HMODULE module = LoadLibraryExW(u"cfgmgr32.dll", nullptr, 0);
    ASSERT_NE(module, nullptr);
    EXPECT_EQ(GetProcAddress(module, reinterpret_cast<LPCSTR>(std::uintptr_t{1})), nullptr);
    EXPECT_EQ(FreeLibrary(module), TRUE);
}

// Both lookups fail as injected and are logged under their failCall names.
TEST_F(RuntimeModuleLife, InjectedFaultsAndTheLog) {
    platform_testing::failCall("GetProcAddress(CM_Register_Notification)", E_FAIL);
    HMODULE module = LoadLibraryExW(u"cfgmgr32.dll", nullptr, 0);
    ASSERT_NE(module, nullptr);
    EXPECT_EQ(GetProcAddress(module, "CM_Register_Notification"), nullptr);
    EXPECT_NE(GetProcAddress(module, "CM_Register_Notification"), nullptr); // once
    EXPECT_EQ(GetProcAddress(module, "CM_Nothing"), nullptr);
    EXPECT_EQ(FreeLibrary(module), TRUE);
    platform_testing::failCall("LoadLibraryExW(cfgmgr32.dll)", E_FAIL);
    EXPECT_EQ(LoadLibraryExW(u"cfgmgr32.dll", nullptr, 0), nullptr);
    EXPECT_EQ(LoadLibraryExW(u"nothing.dll", nullptr, 0), nullptr);

    std::vector<std::string> log;
    for (const platform_testing::LoggedCall& call : platform_testing::callLog())
        log.push_back(call.name + " " + call.detail + " " + runtime_test::hresultText(call.result));
    EXPECT_EQ(log,
              (std::vector<std::string>{
                  "LoadLibraryExW(cfgmgr32.dll) cfgmgr32.dll 0x00000000",
                  "GetProcAddress(CM_Register_Notification) CM_Register_Notification 0x80004005",
                  "GetProcAddress(CM_Register_Notification) CM_Register_Notification 0x00000000",
                  "GetProcAddress(unknown) CM_Nothing 0x8007007F",
                  "FreeLibrary cfgmgr32.dll 0x00000000",
                  "LoadLibraryExW(cfgmgr32.dll) cfgmgr32.dll 0x80004005",
                  "LoadLibraryExW(unknown) nothing.dll 0x8007007E",
              }));
}

} // namespace
