// Apartments, object creation, task memory, BSTR and VARIANT.
#include "runtime_fixture.h"

#include <cstring>
#include <optional>
#include <thread>
#include <vector>

namespace {

using runtime_test::ComScope;
using runtime_test::ComTest;
using runtime_test::hresultText;
using runtime_test::RuntimeTest;

// Whether this thread may create objects now.
HRESULT probeCreate() {
    // Uses a real creation as the probe and releases the object at once, so probing leaves no
    // reference behind. The pointer starts as null, which makes the check below valid after a
    // refused call too.
    void* object = nullptr;
    HRESULT hr = CoCreateInstance(CLSID_SystemDeviceEnum, nullptr, CLSCTX_INPROC_SERVER,
                                  IID_IUnknown, &object);
    if (object)
        static_cast<IUnknown*>(object)->Release();
    return hr;
}

// ---- Per-thread initialisation ----

enum class Op { InitMta, InitSta, CoInitialize, Uninit, Probe };

struct Step {
    Op op;
    // The step's call must return exactly this, S_FALSE included: a repeated initialisation is
    // told apart from the first one.
    HRESULT expected; // ignored for Uninit
};

struct ApartmentCase {
    const char* name;
    std::vector<Step> steps;
};

std::ostream& operator<<(std::ostream& os, const ApartmentCase& c) {
    return os << c.name;
}

// Takes the parameter through WithParamInterface because RuntimeTest is already the fixture.
// TestWithParam would bring in a second ::testing::Test base.
class ApartmentTest : public RuntimeTest, public ::testing::WithParamInterface<ApartmentCase> {};

// Each sequence runs on a fresh thread, with no other thread in an apartment.
TEST_P(ApartmentTest, InitialisationSequence) {
    const ApartmentCase& c = GetParam();
    std::vector<HRESULT> seen;
    // Initialisation belongs to a thread, so a new one starts with none. The lambda writes to seen
    // by reference, and the join must come before seen is read.
    std::thread([&] {
        for (const Step& step : c.steps) {
            switch (step.op) {
            case Op::InitMta:
                seen.push_back(CoInitializeEx(nullptr, COINIT_MULTITHREADED));
                break;
            case Op::InitSta:
                seen.push_back(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED));
                break;
            case Op::CoInitialize:
                seen.push_back(CoInitialize(nullptr));
                break;
            case Op::Uninit:
                CoUninitialize();
                // CoUninitialize returns nothing. Storing S_OK in its place keeps seen[i] in line
                // with steps[i].
                seen.push_back(S_OK);
                break;
            case Op::Probe:
                seen.push_back(probeCreate());
                break;
            }
        }
    }).join();
    // The loop below uses one index for both vectors, so it must not run if the lengths differ.
    ASSERT_EQ(seen.size(), c.steps.size());
    for (size_t i = 0; i < seen.size(); ++i)
        EXPECT_EQ(hresultText(seen[i]),
                  hresultText(c.steps[i].op == Op::Uninit ? S_OK : c.steps[i].expected))
            << "step " << i;
}

const HRESULT kNotInit = CO_E_NOTINITIALIZED;

// S_FALSE still counts as an initialisation. In MtaRepeatAndBalance the count goes 1, 2, 1, 0, so
// the probe still works after the first Uninit and fails after the second. In
// ExtraUninitIsHarmless the surplus calls must not take the count below zero, as the next InitMta
// has to return S_OK again.
INSTANTIATE_TEST_SUITE_P(
    Sequences, ApartmentTest,
    ::testing::Values(
        ApartmentCase{"NothingBeforeInit", {{Op::Probe, kNotInit}}},
        ApartmentCase{"MtaRepeatAndBalance",
                      {{Op::InitMta, S_OK},
                       {Op::InitMta, S_FALSE},
                       {Op::Probe, S_OK},
                       {Op::Uninit, S_OK},
                       {Op::Probe, S_OK},
                       {Op::Uninit, S_OK},
                       {Op::Probe, kNotInit}}},
        ApartmentCase{"StaThroughCoInitialize",
                      {{Op::CoInitialize, S_OK},
                       {Op::InitSta, S_FALSE},
                       {Op::Probe, S_OK},
                       {Op::Uninit, S_OK},
                       {Op::Uninit, S_OK},
                       {Op::Probe, kNotInit}}},
        // A refused mode change counts nothing: one uninit ends the thread's apartment.
        ApartmentCase{"ChangedModeIsNotCounted",
                      {{Op::InitMta, S_OK},
                       {Op::InitSta, RPC_E_CHANGED_MODE},
                       {Op::CoInitialize, RPC_E_CHANGED_MODE},
                       {Op::Uninit, S_OK},
                       {Op::Probe, kNotInit},
                       {Op::InitSta, S_OK},
                       {Op::InitMta, RPC_E_CHANGED_MODE},
                       {Op::Uninit, S_OK},
                       {Op::Probe, kNotInit}}},
        ApartmentCase{"ExtraUninitIsHarmless",
                      {{Op::Uninit, S_OK},
                       {Op::InitMta, S_OK},
                       {Op::Uninit, S_OK},
                       {Op::Uninit, S_OK},
                       {Op::InitMta, S_OK},
                       {Op::Uninit, S_OK}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RuntimeTest, ReservedArgumentMustBeNull) {
    int reserved = 0;
    // Both refused calls must leave the thread uninitialised, which the probe after them confirms.
    EXPECT_EQ(CoInitializeEx(&reserved, COINIT_MULTITHREADED), E_INVALIDARG);
    EXPECT_EQ(CoInitialize(&reserved), E_INVALIDARG);
    EXPECT_EQ(probeCreate(), CO_E_NOTINITIALIZED);
}

struct ImplicitCase {
    const char* name;
    int mainModel; // -1: main thread not initialised
    HRESULT otherThread;
};

std::ostream& operator<<(std::ostream& os, const ImplicitCase& c) {
    return os << c.name;
}

class ImplicitMtaTest : public RuntimeTest, public ::testing::WithParamInterface<ImplicitCase> {};

// A thread that never initialised is in the process-wide MTA while some thread holds it open.
TEST_P(ImplicitMtaTest, UninitialisedThreadJoinsTheMta) {
    const ImplicitCase& c = GetParam();
    // Each call probes from a new thread that never initialises. E_UNEXPECTED is not the expected
    // result of any case, so it cannot pass for a probe that ran.
    auto fromOtherThread = [] {
        HRESULT hr = E_UNEXPECTED;
        std::thread([&] { hr = probeCreate(); }).join();
        return hr;
    };
    {
        // The optional lets the scope exist only in some cases and still end at the closing brace,
        // before the second probe.
        std::optional<ComScope> com;
        // COINIT_MULTITHREADED is 0, so the test has to be >= 0. A plain truth test would skip the
        // Mta case and treat -1 as a model.
        if (c.mainModel >= 0) {
            com.emplace(static_cast<DWORD>(c.mainModel));
            ASSERT_EQ(com->result(), S_OK);
        }
        EXPECT_EQ(hresultText(fromOtherThread()), hresultText(c.otherThread));
    }
    // The main thread's initialisation is over by now, so every case expects a refusal here,
    // including Mta, where the first probe succeeded.
    EXPECT_EQ(hresultText(fromOtherThread()), hresultText(CO_E_NOTINITIALIZED))
        << "the MTA ends with its last initialisation";
}

// Only the Mta case lets the other thread create objects. A main thread in a single-threaded
// apartment opens no MTA for others to join, so Sta gives the same result as None.
INSTANTIATE_TEST_SUITE_P(MainThread, ImplicitMtaTest,
                         ::testing::Values(ImplicitCase{"None", -1, CO_E_NOTINITIALIZED},
                                           ImplicitCase{"Mta", COINIT_MULTITHREADED, S_OK},
                                           ImplicitCase{"Sta", COINIT_APARTMENTTHREADED,
                                                        CO_E_NOTINITIALIZED}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- CoCreateInstance ----

struct ClassCase {
    const char* name;
    CLSID classId;
    IID mainInterface;
};

std::ostream& operator<<(std::ostream& os, const ClassCase& c) {
    return os << c.name;
}

// The test creates objects without initialising the thread itself, so it relies on ComTest for
// that.
class ClassRegistryTest : public ComTest, public ::testing::WithParamInterface<ClassCase> {};

// Every registered class gives a fresh object for IUnknown and for its main interface, and the
// object is gone after its one reference is released.
TEST_P(ClassRegistryTest, CreatesForUnknownAndMainInterface) {
    const ClassCase& c = GetParam();
    for (const IID& iid : {IID_IUnknown, c.mainInterface}) {
        void* object = nullptr;
        ASSERT_EQ(
            hresultText(CoCreateInstance(c.classId, nullptr, CLSCTX_INPROC_SERVER, iid, &object)),
            hresultText(S_OK));
        ASSERT_NE(object, nullptr);
        // Only "more than before" is required, because one object may own others that are counted
        // too. The check at the end of the loop demands the exact starting count.
        EXPECT_GT(platform_testing::liveObjects(), startObjects());
        // The pointer may be for either interface. Every COM interface begins with the IUnknown
        // methods, so it can be used as IUnknown in both passes.
        auto* unknown = static_cast<IUnknown*>(object);
        void* again = nullptr;
        // Creation leaves one reference, this query makes it two, and releasing again brings it
        // back to one. The Release after that must therefore return 0.
        ASSERT_EQ(unknown->QueryInterface(c.mainInterface, &again), S_OK);
        static_cast<IUnknown*>(again)->Release();
        EXPECT_EQ(unknown->Release(), 0u);
        EXPECT_EQ(platform_testing::liveObjects(), startObjects()) << leftOver();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Classes, ClassRegistryTest,
    ::testing::Values(ClassCase{"SystemDeviceEnum", CLSID_SystemDeviceEnum, IID_ICreateDevEnum},
                      ClassCase{"FilterGraph", CLSID_FilterGraph, IID_IGraphBuilder},
                      ClassCase{"CaptureGraphBuilder2", CLSID_CaptureGraphBuilder2,
                                IID_ICaptureGraphBuilder2},
                      ClassCase{"SampleGrabber", CLSID_SampleGrabber, IID_ISampleGrabber},
                      ClassCase{"NullRenderer", CLSID_NullRenderer, IID_IBaseFilter},
                      ClassCase{"SmartTee", CLSID_SmartTee, IID_IBaseFilter},
                      ClassCase{"Colour", CLSID_Colour, IID_IBaseFilter},
                      ClassCase{"MjpegDec", CLSID_MjpegDec, IID_IBaseFilter}),
    [](const auto& info) { return std::string(info.param.name); });

struct RefusalCase {
    const char* name;
    CLSID classId;
    // When true, the call gets a live outer object, which the class must refuse.
    bool aggregate;
    DWORD context;
    IID iid;
    HRESULT expected;
};

std::ostream& operator<<(std::ostream& os, const RefusalCase& c) {
    return os << c.name;
}

class CreationRefusalTest : public ComTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(CreationRefusalTest, FailsAndLeavesNull) {
    const RefusalCase& c = GetParam();
    IUnknown* outer = nullptr;
    void* creator = nullptr;
    // The object is created in every case, though only the aggregation cases pass it on. It gives
    // them a real outer IUnknown instead of a made-up pointer.
    ASSERT_EQ(CoCreateInstance(CLSID_SystemDeviceEnum, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                               &creator),
              S_OK);
    if (c.aggregate)
        outer = static_cast<IUnknown*>(creator);
    void* object = &outer; // anything but null: the call must clear it
    EXPECT_EQ(hresultText(CoCreateInstance(c.classId, outer, c.context, c.iid, &object)),
              hresultText(c.expected));
    EXPECT_EQ(object, nullptr);
    // outer is only a second name for creator and holds no reference of its own, so one Release is
    // right in every case.
    static_cast<IUnknown*>(creator)->Release();
}

// Any value will do as long as no class is registered under it.
constexpr CLSID kUnknownClass = {
    0x12345678, 0x1234, 0x5678, {0x9A, 0xBC, 0xDE, 0xF0, 0x12, 0x34, 0x56, 0x78}};

// The expected codes tell the reasons apart. UnsupportedInterface names a registered class, so it
// must get past the class lookup and fail on the interface. OutOfProcessOnly names the same class,
// but its context excludes in-process servers, so the class counts as not registered.
INSTANTIATE_TEST_SUITE_P(
    Cases, CreationRefusalTest,
    ::testing::Values(RefusalCase{"UnknownClass", kUnknownClass, false, CLSCTX_INPROC_SERVER,
                                  IID_IUnknown, REGDB_E_CLASSNOTREG},
                      RefusalCase{"UnsupportedInterface", CLSID_SystemDeviceEnum, false,
                                  CLSCTX_INPROC_SERVER, IID_IMediaControl, E_NOINTERFACE},
                      RefusalCase{"Aggregation", CLSID_SystemDeviceEnum, true, CLSCTX_INPROC_SERVER,
                                  IID_IUnknown, CLASS_E_NOAGGREGATION},
                      RefusalCase{"AggregatedGraph", CLSID_FilterGraph, true, CLSCTX_INPROC_SERVER,
                                  IID_IUnknown, CLASS_E_NOAGGREGATION},
                      RefusalCase{"CategoryIsNoClass", CLSID_CVidCapClassManager, false,
                                  CLSCTX_INPROC_SERVER, IID_IUnknown, REGDB_E_CLASSNOTREG},
                      RefusalCase{"OutOfProcessOnly", CLSID_SystemDeviceEnum, false,
                                  CLSCTX_LOCAL_SERVER, IID_IUnknown, REGDB_E_CLASSNOTREG}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Task memory, BSTR, VARIANT ----

TEST_F(RuntimeTest, TaskMemoryKeepsContentAcrossRealloc) {
    auto* block = static_cast<char*>(CoTaskMemAlloc(8));
    ASSERT_NE(block, nullptr);
    // Seven characters and the terminating zero fill the 8 bytes exactly, so the string comparison
    // after the realloc also depends on the zero having been copied.
    std::memcpy(block, "camTap!", 8);
    // The block may move when it grows, so the old address must not be used after this.
    block = static_cast<char*>(CoTaskMemRealloc(block, 4096));
    ASSERT_NE(block, nullptr);
    EXPECT_STREQ(block, "camTap!");
    // The block is gone after this call, so no CoTaskMemFree follows; one would free it twice.
    EXPECT_EQ(CoTaskMemRealloc(block, 0), nullptr); // frees
    // A request for zero bytes still returns a real pointer, which has to be freed like any other.
    void* empty = CoTaskMemAlloc(0);
    EXPECT_NE(empty, nullptr);
    CoTaskMemFree(empty);
    CoTaskMemFree(nullptr);
}

struct BstrCase {
    const char* name;
    std::u16string text; // may hold zero units: SysAllocStringLen keeps them
    // Picks the allocating function. SysAllocString stops at the first zero unit, so a text with a
    // zero inside must set this.
    bool byLength;
};

std::ostream& operator<<(std::ostream& os, const BstrCase& c) {
    return os << c.name;
}

class BstrTest : public RuntimeTest, public ::testing::WithParamInterface<BstrCase> {};

// A BSTR carries its byte length in the four bytes before the text, and a terminating zero.
TEST_P(BstrTest, LengthPrefixAndTerminator) {
    const BstrCase& c = GetParam();
    BSTR text = c.byLength ? SysAllocStringLen(c.text.data(), static_cast<UINT>(c.text.size()))
                           : SysAllocString(c.text.c_str());
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(SysStringLen(text), c.text.size());
    std::uint32_t prefix;
    // The prefix lies in front of the address the caller holds, so the pointer is stepped back by
    // 4 bytes, not by 4 two-byte units.
    std::memcpy(&prefix, reinterpret_cast<char*>(text) - 4, 4);
    // The prefix counts bytes, while SysStringLen counts 16-bit units, and neither includes the
    // terminator. The EmbeddedZero text has 3 units, a prefix of 6, and its terminator at text[3].
    EXPECT_EQ(prefix, c.text.size() * 2);
    EXPECT_EQ(std::u16string(text, c.text.size()), c.text);
    EXPECT_EQ(text[c.text.size()], u'\0');
    SysFreeString(text);
}

// EmbeddedZero passes the length 3 to the string constructor. From the bare literal it would stop
// at the zero and hold only "a".
INSTANTIATE_TEST_SUITE_P(
    Texts, BstrTest,
    ::testing::Values(BstrCase{"Empty", u"", false}, BstrCase{"Name", u"FriendlyName", false},
                      BstrCase{"BeyondLatin1", u"Kam\u0101ra \u263A", false},
                      BstrCase{"EmbeddedZero", std::u16string(u"a\0b", 3), true},
                      BstrCase{"EmptyByLength", u"", true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RuntimeTest, BstrNullCases) {
    EXPECT_EQ(SysAllocString(nullptr), nullptr);
    EXPECT_EQ(SysStringLen(nullptr), 0u);
    SysFreeString(nullptr);
    // With no source text the call only reserves room for three units. Their content is
    // unspecified, so just the length and the terminator are checked.
    BSTR blank = SysAllocStringLen(nullptr, 3);
    ASSERT_NE(blank, nullptr);
    EXPECT_EQ(SysStringLen(blank), 3u);
    EXPECT_EQ(blank[3], u'\0');
    SysFreeString(blank);
}

// VariantClear frees a string and gives back an interface reference.
TEST_F(ComTest, VariantClearReleasesWhatItHolds) {
    // A fresh VARIANT holds arbitrary bytes. VariantInit must come first, since VariantClear
    // decides by vt what to free.
    VARIANT value;
    VariantInit(&value);
    EXPECT_EQ(value.vt, VT_EMPTY);

    value.vt = VT_BSTR;
    // The variant owns the string from here on. VariantClear frees it, so there is no
    // SysFreeString.
    value.bstrVal = SysAllocString(u"camTap");
    EXPECT_EQ(VariantClear(&value), S_OK);
    EXPECT_EQ(value.vt, VT_EMPTY);

    void* object = nullptr;
    ASSERT_EQ(CoCreateInstance(CLSID_SystemDeviceEnum, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                               &object),
              S_OK);
    value.vt = VT_UNKNOWN;
    // The reference from CoCreateInstance moves into the variant without an AddRef. VariantClear
    // gives up that only reference, so the live count goes from start + 1 back to start.
    value.punkVal = static_cast<IUnknown*>(object);
    EXPECT_EQ(platform_testing::liveObjects(), startObjects() + 1);
    EXPECT_EQ(VariantClear(&value), S_OK);
    EXPECT_EQ(value.vt, VT_EMPTY);
    EXPECT_EQ(platform_testing::liveObjects(), startObjects());

    // A plain number owns nothing, so clearing it only has to reset the type to VT_EMPTY.
    value.vt = VT_I4;
    value.lVal = 7;
    EXPECT_EQ(VariantClear(&value), S_OK);
    EXPECT_EQ(value.vt, VT_EMPTY);
    EXPECT_EQ(VariantClear(nullptr), E_INVALIDARG);
}

} // namespace
